#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::editor {

namespace detail {

namespace {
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
  if (const std::shared_ptr<EditDiagnosticScope> scope = currentEditScope(); scope && scope->session == &session) {
    project::Json widened = scope->context;
    for (const auto& [key, value] : context.items()) widened[key] = value;
    const auto outer = scope->context.find("entryPoint");
    if (outer != scope->context.end() && outer->is_string() && !outer->get<std::string>().empty()) {
      widened["entryPoint"] = *outer;
    }
    scope->context = widened;
    return withDiagnosticContext(current, std::move(widened));
  }
  project::Json built = currentDiagnosticContext();
  for (const auto& [key, value] : context.items()) built[key] = value;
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
  scope->failureReported = true;
  project::Json context = scope->context;
  context["versionAfter"] = session.version();
  try {
    std::rethrow_exception(error);
  } catch (const CommandRejected& rejected) {
    context["errorCode"] = rejected.code();
  } catch (...) {}
  session.reportFailure(scope->operation, error, stackTrace, context);
}

project::Json editCommandDiagnosticContext(const EditorCommand& command) {
  project::Json context = project::Json::object();
  if (command.expectedVersion()) context["expectedVersion"] = *command.expectedVersion();
  if (const auto* timed = dynamic_cast<const TimedClipCommand*>(&command)) {
    context["clipIds"] = project::Json::array({timed->clipId()});
    context["at"] = timed->at().toJson();
  } else if (const auto* trim = dynamic_cast<const TrimClip*>(&command)) {
    context["clipIds"] = project::Json::array({trim->clipId()});
    context["duration"] = trim->duration().toJson();
    context["leading"] = trim->leading();
  } else if (const auto* clip = dynamic_cast<const ClipEditCommand*>(&command)) {
    context["clipIds"] = project::Json::array({clip->clipId()});
  } else if (const auto* many = dynamic_cast<const DeleteClips*>(&command)) {
    context["clipIds"] = many->clipIds();
  } else if (const auto* split = dynamic_cast<const SplitClips*>(&command)) {
    context["clipIds"] = split->clipIds();
    context["at"] = split->at().toJson();
  } else if (const auto* merge = dynamic_cast<const MergeCaptions*>(&command)) {
    context["captionIds"] = merge->captionIds();
  } else if (const auto* splitCaption = dynamic_cast<const SplitCaption*>(&command)) {
    context["captionId"] = splitCaption->captionId();
    context["offset"] = splitCaption->offset().toJson();
  } else if (const auto* setCaption = dynamic_cast<const SetCaption*>(&command)) {
    context["captionId"] = setCaption->captionId();
  }
  return context;
}

project::Json diagnosticContextFor(const EditorCommand& command) {
  project::Json context{{"entryPoint", "command"}};
  const project::Json keys = editCommandDiagnosticContext(command);
  for (const auto& [key, value] : keys.items()) context[key] = value;
  return context;
}

}  // namespace velmor::editor
