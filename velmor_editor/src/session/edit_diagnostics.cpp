/*
 * Builds the diagnostic context of a running edit and shares it with whoever reports on that edit.
 * editContext() opens a scope, carried by pointer in the async context, or widens the scope
 * already open for the same session, so nested edits report under the outer operation.
 * reportEditFailure() reads that scope and marks it, so that a failure is reported once. The
 * remaining functions pick out of a command the ids and times that such a context should name.
 */
#include <velmor_editor/session/edit_diagnostics.hpp>

#include <velmor_editor/commands/command_types.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::editor {

namespace detail {

namespace {
// Scopes are stored and found by this one key, so writer and reader must share the same object. As
// a local static it is built on first use, whatever the order of static initialisation.
const async::ContextKey<std::shared_ptr<EditDiagnosticScope>>& scopeKey() {
  static const async::ContextKey<std::shared_ptr<EditDiagnosticScope>> key;
  return key;
}
}  // namespace

std::shared_ptr<EditDiagnosticScope> currentEditScope() {
  const auto* scope = async::Context::current().find(scopeKey());
  return scope != nullptr ? *scope : nullptr;
}

async::Context editContext(EditorSession& session, const std::string& operation, const SequenceId& sequence,
                           const project::Json& context, const std::optional<std::string>& operationId) {
  const async::Context current = async::Context::current();
  // A scope of another session is not widened. A new one is built below and hides it in the
  // returned context.
  if (const std::shared_ptr<EditDiagnosticScope> scope = currentEditScope(); scope && scope->session == &session) {
    project::Json widened = scope->context;
    for (const auto& [key, value] : context.items()) widened[key] = value;
    const auto outer = scope->context.find("entryPoint");
    // The outer entry point wins: a "command" edit that runs a nested "property" edit still
    // reports "command". An empty or non-text value does not count.
    if (outer != scope->context.end() && outer->is_string() && !outer->get<std::string>().empty()) {
      widened["entryPoint"] = *outer;
    }
    // Written through the shared pointer, so later reports of the outer edit carry the added keys
    // too.
    scope->context = widened;
    return withDiagnosticContext(current, std::move(widened));
  }
  project::Json built = currentDiagnosticContext();
  for (const auto& [key, value] : context.items()) built[key] = value;
  // These keys come after the caller's context, which therefore cannot replace them.
  built["timelineId"] = session.document().id();
  built["sequenceId"] = sequence.value();
  built["editOperation"] = operation;
  built["operationId"] = operationId.value_or(project::randomUuidV4());
  built["versionBefore"] = session.version();
  auto scope = std::make_shared<EditDiagnosticScope>(EditDiagnosticScope{&session, operation, built});
  return withDiagnosticContext(current, std::move(built)).with(scopeKey(), std::move(scope));
}

}  // namespace detail

void reportEditFailure(EditorSession& session, const std::exception_ptr& error, const std::string& stackTrace) {
  const std::shared_ptr<detail::EditDiagnosticScope> scope = detail::currentEditScope();
  if (!scope || scope->session != &session || scope->failureReported) return;
  // The same exception may pass through several nested edits, each of which may report it. The
  // flag is set before the report, so the first one counts and the rest return early.
  scope->failureReported = true;
  project::Json context = scope->context;
  context["versionAfter"] = session.version();
  try {
    std::rethrow_exception(error);
  } catch (const CommandRejected& rejected) {
    // Only a rejected command carries a code; for other exceptions the key stays out.
    context["errorCode"] = rejected.code();
  } catch (...) {}
  session.reportFailure(scope->operation, error, stackTrace, context);
}

namespace {

void addClip(project::Json& context, const ClipEditCommand& command) {
  context["clipIds"] = project::Json::array({command.clipId()});
}

void addTimedClip(project::Json& context, const TimedClipCommand& command) {
  addClip(context, command);
  context["at"] = command.at().toJson();
}

}  // namespace

project::Json editCommandDiagnosticContext(const EditorCommand& command) {
  using enum EditorOperation;
  project::Json context = project::Json::object();
  if (command.expectedVersion()) context["expectedVersion"] = *command.expectedVersion();
  switch (command.operation()) {
    case setTransform:
    case split:
    case place:
    case alignClip:
    case editKeyframe:
    case editMask:
      // commandAs names the same operations as the case labels above, so the two lists have to be
      // changed together.
      addTimedClip(context,
                   commandAs<TimedClipCommand, setTransform, split, place, alignClip, editKeyframe, editMask>(command));
      break;
    case trim: {
      const TrimClip& trimClip = commandAs<trim>(command);
      addClip(context, trimClip);
      context["duration"] = trimClip.duration().toJson();
      context["leading"] = trimClip.leading();
      break;
    }
    case delete_:
    case move:
    case setAudio:
    case setSpeed:
    case editKeyframes:
      addClip(context, commandAs<ClipEditCommand, delete_, move, setAudio, setSpeed, editKeyframes>(command));
      break;
    case deleteMany:
      context["clipIds"] = commandAs<deleteMany>(command).clipIds();
      break;
    case splitMany:
      context["clipIds"] = commandAs<splitMany>(command).clipIds();
      context["at"] = commandAs<splitMany>(command).at().toJson();
      break;
    case mergeCaptions:
      context["captionIds"] = commandAs<mergeCaptions>(command).captionIds();
      break;
    case splitCaption:
      context["captionId"] = commandAs<splitCaption>(command).captionId();
      context["offset"] = commandAs<splitCaption>(command).offset().toJson();
      break;
    case setCaption:
      context["captionId"] = commandAs<setCaption>(command).captionId();
      break;
    // These name no edited clip or caption.
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_SESSION_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_PROCESSING_TASK_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_MEDIA_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_APPLICATION_COMMANDS)
    case listCaptions:
    case queryCaption:
    case exportCaptions:
    case importCaptions:
    case createCaptionTrack:
    case addCaptions:
    case addCaptionTranslations:
    case applyTranscription:
    case applySubtitleTranslation:
    case applyVocalSeparation:
    case setCanvas:
    case undo:
    case redo:
      break;
  }
  return context;
}

// The keys taken from the command do not include "entryPoint", so the value set here survives the
// merge.
project::Json diagnosticContextFor(const EditorCommand& command) {
  project::Json context{{"entryPoint", "command"}};
  const project::Json keys = editCommandDiagnosticContext(command);
  for (const auto& [key, value] : keys.items()) context[key] = value;
  return context;
}

}  // namespace velmor::editor
