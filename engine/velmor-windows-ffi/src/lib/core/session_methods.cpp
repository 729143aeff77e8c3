/*
 * Maps each method name to its scope and handler, and implements the playback, plan and preview
 * handlers. A typical handler decodes its parameters, then checks that the session is open, then
 * calls the canvas, so bad input is reported even on a closed session and changes nothing. Plan
 * changes run through the contract library together with the session's installed plan and its
 * canvas, and reply with the resulting revision. Global methods use no session lock and find their
 * media services through the registry.
 */
#include <velmor_ffi/lib/session_methods.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "handler_support.hpp"
#include "session_handlers.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_ffi/error_object.hpp>
#include <velmor_ffi/lib/capability_report.hpp>
#include <velmor_ffi/lib/caption_files.hpp>
#include <velmor_ffi/lib/media_queries.hpp>
#include <velmor_playback_contract/contract_error.hpp>
#include <velmor_playback_contract/playback_patch.hpp>
#include <velmor_playback_contract/playback_plan.hpp>
#include <velmor_playback_contract/session_plan.hpp>
#include <velmor_playback_contract/time_json.hpp>

namespace velmor::ffi {
namespace {

using detail::closed_reply;
using detail::is_closed;
using detail::null_reply;
using detail::parameter;
using detail::runtime_failure;
using detail::string_is;
using detail::take_parameter;
using nlohmann::json;
using playback_contract::InstalledPlan;
using playback_contract::parse_time_value;
using playback_contract::PlanInstallResult;
using playback_contract::PlaybackContractError;
using playback_contract::PlaybackPlan;
using playback_contract::revision_value;
using playback_contract::runtime_error_from_contract_error;
using playback_contract::session_apply_patch;
using playback_contract::session_install_plan;
using playback_contract::time_value;

// Parse errors are turned into JSON error objects here, so the seek and skim handlers only pass
// them on.
std::expected<Time, json> time_parameter(json& request) {
  auto time = parse_time_value(take_parameter(request, "time"));
  if (!time) return std::unexpected(runtime_error_object(std::move(time.error())));
  return *time;
}

// Accepts zero or anything from 0.25 to 4 with both ends included: 0, 0.25 and 4 pass, while 0.2,
// 5 and -1 are refused.
std::expected<float, json> decode_rate(const json& value) {
  if (!value.is_number()) return std::unexpected(error_object(ErrorCode::invalidArgument, "Missing rate"));
  const auto rate = value.get<double>();
  // The finite test is needed for NaN, which compares false with both limits and would otherwise
  // get through.
  if (!std::isfinite(rate) || (rate != 0.0 && (rate < 0.25 || rate > 4.0))) {
    return std::unexpected(error_object(ErrorCode::invalidArgument, "Rate must be zero or between 0.25 and 4"));
  }
  // Narrowing to float can shift the value slightly: 1.1 becomes about 1.10000002.
  return static_cast<float>(rate);
}

// A value that is not a number is an invalid argument, while a fractional or oversized one is
// reported as not implemented. So 1920 and 1920.0 pass and 1920.5 does not.
std::expected<std::uint32_t, json> decode_preview_dimension(const json& value) {
  if (!value.is_number()) return std::unexpected(error_object(ErrorCode::invalidArgument, "Invalid preview size"));
  const auto dimension = value.get<double>();
  if (!std::isfinite(dimension) || dimension > 2147483647.0 || std::trunc(dimension) != dimension) {
    return std::unexpected(not_implemented_error_object("Preview dimensions require whole pixels within Int32 range",
                                                        "playback.configure.resolution"));
  }
  // Negative whole numbers become 0, so -5 gives 0, whereas -5.5 was already refused above. The
  // clamp must precede the cast, since converting a negative double to an unsigned type is
  // undefined.
  return dimension < 0.0 ? 0U : static_cast<std::uint32_t>(dimension);
}

// Width is decoded first, so when both sides are bad the reply speaks of the width.
std::expected<PreviewSize, json> decode_preview_size(const json& value) {
  auto width = decode_preview_dimension(parameter(value, "width"));
  if (!width) return std::unexpected(std::move(width.error()));
  auto height = decode_preview_dimension(parameter(value, "height"));
  if (!height) return std::unexpected(std::move(height.error()));
  return PreviewSize{*width, *height};
}

// Members differ in strictness: quality and media mode fall back on a default, the resolution
// limit may be null, and the update frequency and fallback policy must be present with the right
// type.
std::expected<PreviewConfiguration, json> decode_preview_configuration(const json& configuration) {
  PreviewConfiguration decoded;
  const auto& quality = parameter(configuration, "quality");
  // Any other value, misspelt or missing, selects balanced; the media mode below falls back to
  // automatic in the same way.
  decoded.quality = string_is(quality, "quality")       ? PreviewQuality::quality
                    : string_is(quality, "performance") ? PreviewQuality::performance
                                                        : PreviewQuality::balanced;
  const auto& mode = parameter(configuration, "mediaMode");
  decoded.media_mode = string_is(mode, "proxy")      ? PreviewMediaMode::proxy
                       : string_is(mode, "original") ? PreviewMediaMode::original
                                                     : PreviewMediaMode::automatic;
  // With null, maximum_resolution keeps its default. A given size must have two valid dimensions.
  if (const auto& size = parameter(configuration, "maximumResolution"); !size.is_null()) {
    auto bound = decode_preview_size(size);
    if (!bound) return std::unexpected(std::move(bound.error()));
    decoded.maximum_resolution = *bound;
  }
  const auto& frequency = parameter(configuration, "positionUpdateFrequency");
  // Only the type is checked; the number goes on to the canvas as it is.
  if (!frequency.is_number()) return std::unexpected(error_object(ErrorCode::invalidArgument, "Missing frequency"));
  decoded.position_update_frequency = frequency.get<double>();
  const auto& fallback = parameter(configuration, "allowsProxyFallbackToOriginal");
  if (!fallback.is_boolean()) {
    return std::unexpected(error_object(ErrorCode::invalidArgument, "Missing fallback policy"));
  }
  decoded.allows_proxy_fallback_to_original = fallback.get<bool>();
  return decoded;
}

DispatchOutcome play(NativeSession& session, json&) {
  if (is_closed(session)) return closed_reply();
  return null_reply(session.canvas->play());
}

DispatchOutcome pause(NativeSession& session, json&) {
  if (is_closed(session)) return closed_reply();
  return null_reply(session.canvas->pause());
}

DispatchOutcome recover(NativeSession& session, json&) {
  if (is_closed(session)) return closed_reply();
  return null_reply(session.canvas->recover());
}

// Keeps "no plan" apart from a plan whose revision is 0: the first gives nullopt.
std::optional<std::uint64_t> installed_revision(const InstalledPlan& installed) {
  if (!installed) return std::nullopt;
  return installed->revision;
}

// A broken contract rule or the canvas's refusal, as the reply.
DispatchOutcome install_failure(playback_contract::PlanInstallFailure&& failure) {
  // The failure holds one of two error types. Once the contract error is ruled out, std::get
  // relies on the other being there and would throw if it were not.
  if (auto* contract = std::get_if<PlaybackContractError>(&failure)) {
    return std::unexpected(runtime_error_object(runtime_error_from_contract_error(std::move(*contract))));
  }
  return runtime_failure(std::move(std::get<RuntimeError>(failure)));
}

// The installed plan's revision text, or the failure; the session's plan changed only on success.
DispatchOutcome install_reply(PlanInstallResult<std::reference_wrapper<const PlaybackPlan>>&& installed) {
  if (!installed) return install_failure(std::move(installed.error()));
  // The revision is read from the plan now installed, not from the request, so the client learns
  // the number that took effect.
  return revision_value(installed->get().revision, json());
}

// Shared by load and apply_snapshot, which differ only in the revision they install the plan
// under.
std::expected<PlaybackPlan, json> plan_parameter(json& request) {
  auto plan = playback_contract::deserialize_playback_plan(take_parameter(request, "plan"));
  if (!plan) return std::unexpected(runtime_error_object(std::move(plan.error())));
  return std::move(*plan);
}

// Marked as not retryable, since the same load would meet the same full counter again.
RuntimeError revision_exhausted_error() {
  return RuntimeError{.message = "Revision exhausted",
                      .detail = std::nullopt,
                      .retryable = false,
                      .code = ErrorCode::resourceExhausted};
}

// Whatever revision the request carried, the plan becomes the installed one plus one.
DispatchOutcome load(NativeSession& session, json& request) {
  // Decoding comes first, so a malformed plan is refused with its parse error whether or not the
  // session is open.
  auto plan = plan_parameter(request);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (is_closed(session)) return closed_reply();
  // With nothing installed the first load becomes revision 1, and after revision 7 it becomes 8.
  // At the largest 64-bit value the checked addition yields nothing and the load fails, where a
  // plain addition would wrap to 0.
  auto next = checked::add(installed_revision(session.installed_plan).value_or(0), std::uint64_t{1});
  if (!next) return runtime_failure(revision_exhausted_error());
  plan->revision = *next;
  return install_reply(session_install_plan(session.installed_plan, std::move(*plan), *session.canvas));
}

DispatchOutcome apply_snapshot(NativeSession& session, json& request) {
  auto plan = plan_parameter(request);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (is_closed(session)) return closed_reply();
  // Unlike load, keeps the revision the plan arrived with and leaves it to session_install_plan to
  // accept or refuse it.
  return install_reply(session_install_plan(session.installed_plan, std::move(*plan), *session.canvas));
}

DispatchOutcome apply_patch(NativeSession& session, json& request) {
  auto patch = playback_contract::deserialize_playback_patch(take_parameter(request, "patch"));
  if (!patch) return std::unexpected(runtime_error_object(std::move(patch.error())));
  if (is_closed(session)) return closed_reply();
  // The patch is applied against the installed plan, so its result depends on what earlier loads,
  // snapshots and patches left there.
  return install_reply(session_apply_patch(session.installed_plan, std::move(*patch), *session.canvas));
}

// Read directly, no closed check: a closed session still answers its last revision.
DispatchOutcome revision(NativeSession& session, json&) {
  return revision_value(installed_revision(session.installed_plan), json());
}

DispatchOutcome current_time(NativeSession& session, json&) {
  if (is_closed(session)) return closed_reply();
  // Position and rate each come from a fresh canvas snapshot; nothing is kept in the session
  // between calls.
  auto snapshot = session.canvas->query_snapshot();
  if (!snapshot) return runtime_failure(std::move(snapshot.error()));
  return time_value(snapshot->position);
}

DispatchOutcome playback_rate(NativeSession& session, json&) {
  if (is_closed(session)) return closed_reply();
  auto snapshot = session.canvas->query_snapshot();
  if (!snapshot) return runtime_failure(std::move(snapshot.error()));
  return static_cast<double>(snapshot->rate);
}

// Has no successful reply: an open session gets a not-implemented error that names the adaptive
// playback capability.
DispatchOutcome evaluate_adaptive_playback(NativeSession& session, json&) {
  if (is_closed(session)) return closed_reply();
  // The canvas can report itself closed while the session is not marked so; both cases give the
  // same closed reply.
  if (session.canvas->playback_state().kind == CanvasPlaybackState::Kind::closed) return closed_reply();
  return runtime_failure(playback_contract::not_implemented_error("playback.adaptive"));
}

DispatchOutcome set_rate(NativeSession& session, json& request) {
  auto rate = decode_rate(parameter(request, "rate"));
  if (!rate) return std::unexpected(std::move(rate.error()));
  if (is_closed(session)) return closed_reply();
  return null_reply(session.canvas->set_rate(*rate));
}

DispatchOutcome seek(NativeSession& session, json& request) {
  auto time = time_parameter(request);
  if (!time) return std::unexpected(std::move(time.error()));
  // Only the exact word "fast" selects the fast seek. Any other policy passes true as the second
  // argument to the canvas.
  const bool fast = string_is(parameter(request, "policy"), "fast");
  if (is_closed(session)) return closed_reply();
  return null_reply(session.canvas->seek(*time, !fast));
}

DispatchOutcome skim(NativeSession& session, json& request) {
  auto time = time_parameter(request);
  if (!time) return std::unexpected(std::move(time.error()));
  if (is_closed(session)) return closed_reply();
  return null_reply(session.canvas->skim(*time));
}

DispatchOutcome begin_skimming(NativeSession& session, json& request) {
  // Any mode other than "audible" starts skimming with false, and no mode is refused here.
  const bool audible = string_is(parameter(request, "mode"), "audible");
  if (is_closed(session)) return closed_reply();
  return null_reply(session.canvas->begin_skimming(audible));
}

DispatchOutcome end_skimming(NativeSession& session, json& request) {
  // Ending needs a valid time as well; if it does not parse, the canvas is not told that skimming
  // is over.
  auto time = time_parameter(request);
  if (!time) return std::unexpected(std::move(time.error()));
  if (is_closed(session)) return closed_reply();
  return null_reply(session.canvas->end_skimming(*time));
}

DispatchOutcome configure_preview(NativeSession& session, json& request) {
  // The configuration is decoded in full before the canvas gets it, so one bad member leaves the
  // preview settings untouched.
  auto configuration = decode_preview_configuration(parameter(request, "configuration"));
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  if (is_closed(session)) return closed_reply();
  return null_reply(session.canvas->configure_preview(*configuration));
}

// Reads neither argument, so a closed session gets the same null reply as an open one.
DispatchOutcome clear_derived_media_cache(NativeSession&, json&) { return json(); }

// A route that needs only the locked session.
template <DispatchOutcome (*Handler)(NativeSession&, json&)>
DispatchOutcome on_session(SessionCall& call, json& request) {
  // The wrapped handler is a template argument, so each instantiation is an ordinary function
  // whose address fits the table. The dispatcher already holds the session lock, and native()
  // gives access to the session behind it.
  return Handler(call.native(), request);
}

// The media services of a request: the session's own when it names a living session, else the
// process-wide ones. No session lock is taken.
media::MediaServices& media_services_for(const GlobalCall& call, std::shared_ptr<SharedMediaContext>& held) {
  // An id of 0 names no session. A failed lookup, or an entry without a context or services, is
  // not an error and falls through to the process-wide services.
  if (call.session_id != 0) {
    if (auto entry = call.registry.find(call.session_id);
        entry && (*entry)->media_context && (*entry)->media_context->services) {
      // The returned reference points into this context. Storing the shared pointer in the
      // caller's variable keeps the services alive even if the session is destroyed during the
      // query.
      held = (*entry)->media_context;
      return *held->services;
    }
  }
  return global_media_services();
}

DispatchOutcome capabilities(const GlobalCall&, const json&) { return capabilities_reply(); }

// A reference template parameter needs an object with static storage, which is why the method
// names are constants at namespace scope and not literals in the table.
template <std::string_view const& Method>
DispatchOutcome media_query(const GlobalCall& call, const json& request) {
  // Must live until the query has returned, as it may be the last owner of the services in use.
  std::shared_ptr<SharedMediaContext> held;
  return handle_media_query(media_services_for(call, held), Method, request);
}

template <std::string_view const& Method>
DispatchOutcome caption_file(const GlobalCall&, const json& request) {
  return handle_caption_request(Method, request);
}

// Each constant serves as both the table key and the template argument, so the handler is told the
// very name that its row matched.
constexpr std::string_view kProbe = "probe", kThumbnail = "thumbnail", kThumbnails = "thumbnails",
                           kWaveform = "waveform", kReadCaptionFile = "readCaptionFile",
                           kWriteCaptionFile = "writeCaptionFile";

// In the rows below the global handler comes before the session handler, so session rows put
// nullptr in the third place. A row with neither, such as "currentPlan" or "filmstrip", is known
// but is answered as not implemented by the dispatcher.
constexpr MethodScope global = MethodScope::global;
constexpr MethodScope session = MethodScope::session;

// In the contract document's order.
constexpr MethodRow kMethods[] = {
    {"capabilities", global, capabilities},
    {"createSession", global},
    {"close", session},
    {kProbe, global, media_query<kProbe>},
    {kThumbnail, global, media_query<kThumbnail>},
    {kThumbnails, global, media_query<kThumbnails>},
    {kWaveform, global, media_query<kWaveform>},
    {kReadCaptionFile, global, caption_file<kReadCaptionFile>},
    {kWriteCaptionFile, global, caption_file<kWriteCaptionFile>},
    {"load", session, nullptr, on_session<load>},
    {"applySnapshot", session, nullptr, on_session<apply_snapshot>},
    {"applyPatch", session, nullptr, on_session<apply_patch>},
    {"play", session, nullptr, on_session<play>},
    {"pause", session, nullptr, on_session<pause>},
    {"recover", session, nullptr, on_session<recover>},
    {"snapshot", session, nullptr, detail::snapshot},
    {"currentPlan", session},
    {"revision", session, nullptr, on_session<revision>},
    {"currentTime", session, nullptr, on_session<current_time>},
    {"playbackRate", session, nullptr, on_session<playback_rate>},
    {"previewDiagnostics", session},
    {"lifecycle", session},
    {"evaluateAdaptivePlayback", session, nullptr, on_session<evaluate_adaptive_playback>},
    {"sampleVideoScopes", session, nullptr, detail::sample_video_scopes},
    {"setRate", session, nullptr, on_session<set_rate>},
    {"seek", session, nullptr, on_session<seek>},
    {"skim", session, nullptr, on_session<skim>},
    {"endSkimming", session, nullptr, on_session<end_skimming>},
    {"beginSkimming", session, nullptr, on_session<begin_skimming>},
    {"prepareInteractiveTransform", session, nullptr, detail::prepare_interactive_transform},
    {"beginInteractiveTransform", session, nullptr, detail::begin_interactive_transform},
    {"updateInteractiveTransform", session, nullptr, detail::update_interactive_transform},
    {"endInteractiveTransform", session, nullptr, detail::end_interactive_transform},
    {"configurePreview", session, nullptr, on_session<configure_preview>},
    {"configureVideoScopes", session, nullptr, detail::configure_video_scopes},
    {"handleSystemEvent", session},
    {"export", session, nullptr, detail::export_movie},
    {"evaluateProxy", session, nullptr, detail::evaluate_proxy},
    {"createProxy", session, nullptr, detail::create_proxy},
    {"startProxy", session, nullptr, detail::start_proxy},
    {"track", session},
    {"renderEvaluate", session, nullptr, detail::render_evaluate},
    {"renderPrepare", session, nullptr, detail::render_prepare},
    {"renderFrame", session, nullptr, detail::render_frame},
    {"startExport", session, nullptr, detail::start_export},
    {"stabilize", session, nullptr, detail::stabilize},
    {"clearDerivedMediaCache", session, nullptr, on_session<clear_derived_media_cache>},
    {"mediaTask", session, nullptr, detail::media_task},
    {"cancelMediaTask", session, nullptr, detail::cancel_media_task},
    {"filmstrip", global},
};

}  // namespace

std::span<const MethodRow> method_table() noexcept { return kMethods; }

// A linear search with exact, case-sensitive comparison. The pointer leads into a constant table
// with static storage, so callers may keep it.
const MethodRow* find_method(std::string_view method) noexcept {
  for (const auto& row : kMethods) {
    if (row.method == method) return &row;
  }
  return nullptr;
}

// Null has several meanings here: an unknown name, a global method, or a session method without a
// handler. Callers that must tell these apart need find_method.
SessionRoute find_session_route(std::string_view method) noexcept {
  const MethodRow* row = find_method(method);
  return row == nullptr ? nullptr : row->session;
}

}  // namespace velmor::ffi
