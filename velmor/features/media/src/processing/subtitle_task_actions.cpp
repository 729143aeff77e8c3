/*
 * Runs the user's actions on a subtitle task: applying the original or translated captions to a
 * clip, retrying and cancelling. Each action is packed as a step and handed to run, which lets one
 * step through at a time, retains the session's views meanwhile and turns the outcome into either
 * feedback or a failure in the state. Separately, candidates lists the timeline elements that
 * captions can be applied to. The notifier finds its session through its key, and run throws if
 * that session has gone.
 */
#include <velmor/features/media/subtitle_task_actions.hpp>

#include <fmt/format.h>

#include <velmor/errors/app_failure.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_timeline/model/dto.hpp>

namespace velmor::features::media {

using errors::AppErrorCode;
using errors::AppException;
using errors::AppFailure;

std::string toString(SubtitleActionKind kind) {
  switch (kind) {
    case SubtitleActionKind::original:
      return "SubtitleActionKind.original";
    case SubtitleActionKind::translation:
      return "SubtitleActionKind.translation";
    case SubtitleActionKind::retry:
      return "SubtitleActionKind.retry";
    case SubtitleActionKind::cancel:
      return "SubtitleActionKind.cancel";
  }
  return "SubtitleActionKind.original";
}

std::string SubtitleActionFeedback::toString() const {
  return fmt::format("SubtitleActionFeedback(kind: {}, cueCount: {})", media::toString(kind),
                     cueCount ? std::to_string(*cueCount) : std::string("null"));
}

namespace {

// The failure's kind, code and text, for comparing and printing.
struct CauseForm {
  // Keeps apart failures of different types that happen to share a code and a text.
  std::string kind;
  std::string code;
  std::string text;
  friend bool operator==(const CauseForm&, const CauseForm&) = default;
};

// Rethrowing is the way to look inside an exception_ptr. The types with a code are tried before
// the general std::exception, so that the code is kept; a null cause gives three empty strings.
CauseForm formOf(const std::exception_ptr& cause) {
  try {
    if (cause) std::rethrow_exception(cause);
  } catch (const editor::CommandRejected& rejected) {
    return {"CommandRejected", rejected.code(), rejected.message()};
  } catch (const AppException& failure) {
    return {"AppException", std::string(errors::name(failure.failure().code())), failure.what()};
  } catch (const std::exception& other) {
    return {"exception", {}, other.what()};
  } catch (...) {
    return {"unknown", {}, {}};
  }
  return {};
}

}  // namespace

// Two exception_ptr values are equal only when they refer to the same exception object, so causes
// are compared by kind, code and text. The same failure raised twice then counts as equal.
bool operator==(const SubtitleActionException& a, const SubtitleActionException& b) {
  return a.kind == b.kind && formOf(a.cause) == formOf(b.cause);
}

std::string SubtitleActionException::toString() const {
  const CauseForm form = formOf(cause);
  // With code "a" and text "b" this prints "a: b"; without a code it prints the text alone.
  return fmt::format("SubtitleActionException(kind: {}, cause: {})", media::toString(kind),
                     form.code.empty() ? form.text : form.code + ": " + form.text);
}

std::ostream& operator<<(std::ostream& out, const SubtitleTaskKey& key) {
  return out << "(" << key.session << ", " << key.taskId << ")";
}

SubtitleTaskActions::SubtitleTaskActions(SubtitleTaskKey key) : key_(std::move(key)) {}

SubtitleTaskActions::~SubtitleTaskActions() { *mounted_ = false; }

SubtitleActionsState SubtitleTaskActions::build(providers::Ref& ref) {
  ref_.emplace(ref);
  *mounted_ = true;
  ref.onDispose([mounted = mounted_] { *mounted = false; });
  return {};
}

// The step is taken by value on purpose: it then lives in this coroutine's frame, and the captures
// of the lambda coroutine it starts stay valid until that coroutine has finished.
async::Task<void> SubtitleTaskActions::run(SubtitleActionKind kind, Step step) {
  // An action asked for while another is running is dropped without an error, and that includes
  // cancel.
  if (state().loading) co_return;
  providers::KeepAliveLink keep = ref_->keepAlive();
  const std::shared_ptr<EditorTimelineSession> session = key_.session.lock();
  if (session == nullptr) throw AppException(AppFailure(AppErrorCode::timelineSessionClosed));
  const std::function<void()> release = session->retainViews();
  const std::shared_ptr<bool> mounted = mounted_;
  // A fresh state, so the feedback or failure of the previous action disappears as soon as the
  // next one begins.
  SubtitleActionsState loading;
  loading.loading = true;
  setState(loading);
  SubtitleActionsState outcome;
  try {
    // Calling the step inside the try block also catches what it throws before it first suspends.
    auto stepping = step(*session);
    outcome.feedback = SubtitleActionFeedback{kind, co_await std::move(stepping)};
  } catch (...) {
    outcome.failure = SubtitleActionException{kind, std::current_exception()};
  }
  // The notifier may have been disposed during the await, so the shared flag is asked before this
  // is used; the views are released either way.
  if (*mounted) setState(std::move(outcome));
  release();
}

namespace {

// The first new caption, selected in the sequence's view.
void selectFirstCaption(EditorTimelineSession& session, const timeline::SequenceId& sequence,
                        const project::Json& captionIds) {
  // The ids come from a command's loose JSON result; anything but an array that begins with a
  // string leaves the selection as it was.
  if (!captionIds.is_array() || captionIds.empty() || !captionIds.front().is_string()) return;
  timeline_ui::TimelineViewController& view = session.view(sequence);
  const timeline::layout::LayoutVersion version = view.version();
  std::optional<timeline::ElementHandle> handle;
  try {
    // An id that the timeline rejects as malformed throws, and one it does not know gives an empty
    // handle. Neither fails the action, since the selection is a convenience after the captions
    // are in.
    handle = version.kernel()->sharedQuery().elementById(timeline::ElementId(captionIds.front().get<std::string>()));
  } catch (const timeline::ArgumentFailure&) {
    return;
  }
  if (!handle) return;
  const editor::EditorCaptionEditing captions(session);
  if (const auto component = captions.captionComponentFor(sequence, *handle)) view.setSelection({*component});
}

}  // namespace

async::Task<void> SubtitleTaskActions::apply(SubtitleJob job, std::string clipId, std::string expectedVersion,
                                             bool translated) {
  // Everything the step needs is captured by value, because it may run on after apply has
  // returned. The expected version goes into the command unchanged.
  Step step = [job, clipId = std::move(clipId), expectedVersion = std::move(expectedVersion),
               translated](EditorTimelineSession& session) -> async::Task<std::optional<std::int64_t>> {
    // The job and its recognition must be non-null here, as candidates checks for its own use. The
    // reference stays good because the captured job owns the recognition.
    const editor::EditorTranscriptionTask& recognition = *job->recognition;
    std::shared_ptr<const editor::EditorCommand> command;
    if (translated) {
      // Missing parts are sent as an empty id, an empty path or stream 0 and not rejected here;
      // the verdict is left to the command.
      const std::string taskId = job->translation ? job->translation->taskId : std::string();
      const std::string source = recognition.source ? native_bridge::processingPathOf(*recognition.source) : "";
      const std::int64_t audioStream = recognition.command ? recognition.command->audioStream() : 0;
      command = std::make_shared<const editor::ApplySubtitleTranslation>(taskId, clipId, source, audioStream,
                                                                         recognition.sourceStartMs, expectedVersion);
    } else {
      command = std::make_shared<const editor::ApplyTranscription>(recognition.taskId, clipId, expectedVersion);
    }
    auto executing = editor::EditorSessionCommands(session).executeCommand(job->sequence, command);
    const editor::EditorSessionCommandResult result = co_await std::move(executing);
    // A result such as {"captionIds": ["c1", "c2"], "cueCount": 2} selects c1 and returns 2.
    // Without data the empty object makes both lookups miss, and the action succeeds with no
    // count.
    const project::Json data = result.data ? *result.data : project::Json::object();
    if (const auto ids = data.find("captionIds"); ids != data.end()) selectFirstCaption(session, job->sequence, *ids);
    const auto count = data.find("cueCount");
    if (count == data.end() || !count->is_number_integer()) co_return std::nullopt;
    co_return count->get<std::int64_t>();
  };
  return run(translated ? SubtitleActionKind::translation : SubtitleActionKind::original, std::move(step));
}

async::Task<void> SubtitleTaskActions::retry(SubtitleJob job) {
  return run(
      SubtitleActionKind::retry, [job](EditorTimelineSession& session) -> async::Task<std::optional<std::int64_t>> {
        // SubtitleJob points to a constant task while the workflow takes a mutable one, hence the
        // cast.
        auto retrying = session.subtitleWorkflows().retry(std::const_pointer_cast<editor::SubtitleBackgroundTask>(job));
        co_await std::move(retrying);
        co_return std::nullopt;
      });
}

async::Task<void> SubtitleTaskActions::cancel(SubtitleJob job) {
  return run(SubtitleActionKind::cancel,
             [job](EditorTimelineSession& session) -> async::Task<std::optional<std::int64_t>> {
               auto cancelling =
                   session.subtitleWorkflows().cancel(std::const_pointer_cast<editor::SubtitleBackgroundTask>(job));
               co_await std::move(cancelling);
               // Cancelling creates no captions, so the feedback carries no count.
               co_return std::nullopt;
             });
}

// Gives an empty list, not an error, when the session has gone, the sequence is no longer in it or
// the recognition lacks its command.
std::vector<SubtitleCandidate> SubtitleTaskActions::candidates(const SubtitleJob& job, bool translated) const {
  std::vector<SubtitleCandidate> found;
  const std::shared_ptr<EditorTimelineSession> session = key_.session.lock();
  if (session == nullptr || !job || !job->recognition || !job->recognition->command ||
      !session->hasSequence(job->sequence)) {
    return found;
  }
  const editor::EditorTranscriptionTask& recognition = *job->recognition;
  const timeline::TimelineDto timeline = session->timeline(job->sequence).kernel.exportDto();
  for (const timeline::ElementDto& element : timeline.elements()) {
    if (!element.payloadRef()) continue;
    const std::optional<execution::EditorMediaBinding> binding = session->mediaBinding(element.payloadRef()->value());
    // The audio stream must match as well as the media: for a task on stream 1, a clip of the same
    // file bound to track 0 is passed over.
    if (!binding || binding->audioTrackIndex != recognition.command->audioStream()) continue;
    // A translation is matched by the source's URI and an original by the media id. Without a
    // recorded source no element fits a translation.
    const bool fits = translated ? recognition.source && binding->media.uri() == *recognition.source
                                 : binding->media.id() == recognition.command->mediaId();
    if (fits) found.push_back({element.id().value(), element.name()});
  }
  return found;
}

// The key is copied into the inner lambda, since the reference given to the outer one need not
// outlive the call.
const providers::Family<SubtitleTaskKey, providers::NotifierProvider<SubtitleTaskActions>> subtitleTaskActionsProvider(
    "subtitleTaskActionsProvider", [](const SubtitleTaskKey& key) {
      return std::make_unique<providers::NotifierProvider<SubtitleTaskActions>>(
          "subtitleTaskActionsProvider", [key] { return std::make_unique<SubtitleTaskActions>(key); }, true);
    });

}  // namespace velmor::features::media
