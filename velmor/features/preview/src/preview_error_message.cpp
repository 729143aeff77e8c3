/*
 * Turns a caught exception of unknown type into one text for the user. The exception is thrown
 * again and sorted by type; application failures and native runtime errors are sorted further by
 * what they carry, and data or programming errors share one message. Whatever matches no handler
 * gets the general failure text, so the caller always has something to show.
 */
#include <velmor/features/preview/preview_error_message.hpp>

#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <variant>

#include <velmor/errors/app_failure.hpp>
#include <velmor/l10n/app_messages.hpp>
#include <velmor_base/json.hpp>
#include <velmor_editor/session/media_preparation.hpp>
#include <velmor_execution/execution_error.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::features::preview {

namespace {

using native_bridge::RuntimeException;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The native details' entry as text: a number compares by its decimal form.
std::string detailText(const RuntimeException& failure, const char* key) {
  const native_bridge::WireMap& details = failure.nativeDetails();
  // An absent key gives an empty text, which matches none of the values compared below. A string
  // is returned without the quotes that dump() would add.
  if (!details.is_object() || !details.contains(key)) return {};
  const native_bridge::WireMap& value = details.at(key);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

QString runtimeMessage(const RuntimeException& failure, const l10n::AppLocalizations& l10n) {
  const std::string& code = failure.code();
  if (code == "unsupported") return l10n.previewUnsupportedConfiguration();
  if (code == "invalidArgument") {
    // These two cases share the code invalidArgument and differ only in their wording, so the
    // fragments must match the runtime's messages exactly; otherwise the raw message is shown as a
    // parameter error.
    if (contains(failure.message(), "HDR to SDR requires explicit tone mapping")) return l10n.previewHdrUnsupported();
    if (contains(failure.message(), "Audio source interval exceeds track")) return l10n.previewAudioOutOfRange();
    return l10n.previewParameterError(QString::fromStdString(failure.message()));
  }
  if (code == "resourceMissing") return l10n.previewResourceMissing();
  // Another platform's composition refusal, kept as the engine contract names it.
  if (code == "playback/failed" && detailText(failure, "nativeDomain") == "AVFoundationErrorDomain" &&
      detailText(failure, "nativeCode") == "-11841") {
    return l10n.previewInvalidComposition();
  }
  // Also reached by playback/failed with another domain or code.
  return l10n.previewFailed();
}

}  // namespace

QString previewErrorMessage(const std::exception_ptr& failure, const l10n::AppLocalizations& l10n) {
  // std::rethrow_exception must not be given a null pointer.
  if (failure == nullptr) return l10n.previewFailed();
  try {
    std::rethrow_exception(failure);
  } catch (const errors::AppException& e) {
    return l10n::LocalizedAppMessages::failureMessage(l10n, e.failure());
  } catch (const editor::EditorMediaException& e) {
    // There is no default case, so a compiler can warn about an unhandled enumerator; the return
    // after the switch covers such a value.
    switch (e.error()) {
      case editor::EditorMediaError::invalidTrack:
        return l10n.previewInvalidTrack();
      case editor::EditorMediaError::unsupportedColorInterpretation:
        return l10n.colorBackendUnsupported();
    }
    return l10n.previewFailed();
  } catch (const execution::ExecutionException& e) {
    return e.code() == execution::ExecutionErrorCode::missingMedia ? l10n.previewMissingBinding()
                                                                   : l10n.previewUnsupportedEdits();
  } catch (const RuntimeException& e) {
    return runtimeMessage(e, l10n);
  } catch (const timeline::ArgumentFailure&) {
    return l10n.previewInvalidData();
  } catch (const timeline::RangeFailure&) {
    return l10n.previewInvalidData();
  } catch (const timeline::IndexFailure&) {
    return l10n.previewInvalidData();
  } catch (const timeline::StateFailure&) {
    return l10n.previewInvalidData();
  } catch (const std::logic_error&) {
    // Handlers are tried from top to bottom, so a type derived from std::logic_error needs its
    // handler above this one. This one also takes std::invalid_argument and std::out_of_range. The
    // standard exception types below do not derive from it and need handlers of their own.
    return l10n.previewInvalidData();
  } catch (const nlohmann::json::type_error&) {
    return l10n.previewInvalidData();
  } catch (const std::bad_cast&) {
    return l10n.previewInvalidData();
  } catch (const std::bad_variant_access&) {
    return l10n.previewInvalidData();
  } catch (const std::bad_optional_access&) {
    return l10n.previewInvalidData();
  } catch (const std::bad_function_call&) {
    return l10n.previewInvalidData();
  } catch (const std::string& text) {
    // Thrown text is shown as it is, without translation.
    return QString::fromStdString(text);
  } catch (const char* text) {
    return QString::fromUtf8(text);
  } catch (const QString& text) {
    return text;
  } catch (...) {
    return l10n.previewFailed();
  }
}

}  // namespace velmor::features::preview
