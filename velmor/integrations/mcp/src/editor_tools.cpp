/*
 * Gives a sequence of an editing session one shared tool dispatcher, and runs the commands sent to
 * that sequence. editorToolsFor finds or makes the dispatcher and counts a holder; each call is
 * paired with releaseEditorTools, which disposes of the dispatcher when the last holder leaves.
 * Disposing of the session drops its whole table at once. EditorCommandHost answers selection
 * commands itself from the timeline view, refuses vocal separation and passes other commands to
 * its base class. The tables are one static map without a lock, so calls must not overlap on
 * different threads.
 */
#include <velmor/integrations/mcp/editor_tools.hpp>

#include <algorithm>
#include <map>
#include <numeric>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_editor/session/command_service.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_tools/command_decoder.hpp>

namespace velmor::integrations::mcp {

namespace {

using editor::CommandRejected;
using editor::EditorOperation;
using timeline::ElementHandle;
using timeline::SequenceId;

constexpr std::int64_t kToolTicksPerSecond = 1'411'200'000;

// One session's dispatchers by sequence id text, and each dispatcher's holders.
struct SessionTools {
  std::map<std::string, std::shared_ptr<tools::EditorToolDispatcher>> dispatchers;
  // Counts the editorToolsFor calls not yet released. The raw pointer is only a key:
  // releaseEditorTools erases the count before it lets the dispatcher go.
  std::unordered_map<const tools::EditorToolDispatcher*, std::size_t> references;
};

// Keyed by the editing session's id (a random UUID, the part of its version before the colon):
// unlike the session's address, no later session has it.
std::unordered_map<std::string, SessionTools>& sessionTables() {
  static std::unordered_map<std::string, SessionTools> tables;
  return tables;
}

// The version must contain a colon: without one, find returns npos and resize throws
// std::length_error.
std::string sessionKey(const editor::EditorSession& session) {
  std::string version = session.version();
  version.resize(version.find(':'));
  return version;
}

// Writes ticks as a reduced fraction of a second. For 705'600'000 ticks the divisor is
// 705'600'000, giving "1" over 2; zero ticks give "0" over 1. The divisor is never zero because
// the tick rate is not, and a negative offset keeps its sign in the numerator.
editor::Json reducedOffset(std::int64_t ticks) {
  const std::int64_t divisor = std::gcd(ticks, kToolTicksPerSecond);
  return {{"numerator", std::to_string(ticks / divisor)}, {"denominator", kToolTicksPerSecond / divisor}};
}

}  // namespace

std::shared_ptr<tools::EditorToolDispatcher> editorToolsFor(std::shared_ptr<EditorToolSession> session,
                                                            const SequenceId& sequence) {
  editor::EditorSession& editing = session->editor();
  // Comes before the tables are touched, so a sequence that is refused leaves no entry behind.
  editing.commands().ensureOpen(sequence);
  const std::string key = sessionKey(editing);
  auto& tables = sessionTables();
  auto found = tables.find(key);
  if (found == tables.end()) {
    found = tables.emplace(key, SessionTools{}).first;
    // Registered once per table, when the session's first dispatcher is asked for. The callback
    // holds the key rather than the session, and looks the table up again when it runs.
    editing.onDispose([key] {
      auto& all = sessionTables();
      const auto entry = all.find(key);
      if (entry == all.end()) return;
      const SessionTools tools = std::move(entry->second);
      // The table leaves the map before the dispatchers are disposed of, so a lookup made during
      // disposal no longer finds them.
      all.erase(entry);
      for (const auto& [id, dispatcher] : tools.dispatchers) dispatcher->dispose().detach();
    });
  }
  SessionTools& tools = found->second;
  // A first request inserts a null pointer, filled just below through this reference. Later
  // requests for the same sequence get the same dispatcher.
  std::shared_ptr<tools::EditorToolDispatcher>& dispatcher = tools.dispatchers[sequence.value()];
  if (!dispatcher) {
    dispatcher = std::make_shared<tools::EditorToolDispatcher>(
        std::make_shared<detail::EditorCommandHost>(std::move(session), sequence));
  }
  ++tools.references[dispatcher.get()];
  return dispatcher;
}

// Gives up one holder. With two holders the count drops to 1 and the dispatcher lives on; with one
// it is removed and disposed of. A dispatcher that has no count, as after the session's disposal
// removed the table, goes straight to disposal.
async::Task<void> releaseEditorTools(const EditorToolSession& session,
                                     std::shared_ptr<tools::EditorToolDispatcher> dispatcher) {
  auto& tables = sessionTables();
  const auto found = tables.find(sessionKey(const_cast<EditorToolSession&>(session).editor()));
  if (found != tables.end()) {
    SessionTools& tools = found->second;
    const auto count = tools.references.find(dispatcher.get());
    if (count != tools.references.end() && count->second > 1) {
      --count->second;
      co_return;
    }
    if (count != tools.references.end()) tools.references.erase(count);
    // Removed before the wait below, so an editorToolsFor call made meanwhile builds a new
    // dispatcher instead of handing out one that is being disposed of.
    std::erase_if(tools.dispatchers, [&](const auto& entry) { return entry.second == dispatcher; });
  }
  async::Task<void> disposing = dispatcher->dispose();
  co_await std::move(disposing);
}

// Gives 0 for a session without a table as well as for a dispatcher that has been fully released.
std::size_t editorToolHolders(const EditorToolSession& session, const tools::EditorToolDispatcher& dispatcher) {
  const auto& tables = sessionTables();
  const auto found = tables.find(sessionKey(const_cast<EditorToolSession&>(session).editor()));
  if (found == tables.end()) return 0;
  const auto count = found->second.references.find(&dispatcher);
  return count == found->second.references.end() ? 0 : count->second;
}

namespace detail {

// The base class is initialized first, so it reads the editor through session and copies sequence
// before the members move both away.
EditorCommandHost::EditorCommandHost(std::shared_ptr<EditorToolSession> session, SequenceId sequence)
    : editor::EditorSessionCommandHost(session->editor(), sequence, tools::decodeEditorCommand),
      session_(std::move(session)),
      sequence_(std::move(sequence)) {}

std::vector<EditorOperation> EditorCommandHost::supportedOperations() const {
  std::vector<EditorOperation> operations =
      editor::EditorSessionCommands(session_->editor()).supportedCommandOperations();
  std::erase(operations, EditorOperation::startVocalSeparation);
  // Each selection operation is erased and then appended, so it is listed exactly once whether or
  // not the session's commands already include it.
  for (const EditorOperation selection : {EditorOperation::querySelection, EditorOperation::setSelection}) {
    std::erase(operations, selection);
    operations.push_back(selection);
  }
  return operations;
}

// Vocal separation is refused before anything else is looked at. The two selection operations are
// run here because they need the timeline view, so this method makes its own checks for them: open
// sequence, cancellation, availability and version.
async::Task<editor::CommandResult> EditorCommandHost::execute(std::shared_ptr<const editor::EditorCommand> command,
                                                              editor::CommandContext context) {
  const EditorOperation operation = command->operation();
  if (operation == EditorOperation::startVocalSeparation) {
    throw CommandRejected("unsupported", "Vocal separation is temporarily unavailable");
  }
  if (operation != EditorOperation::querySelection && operation != EditorOperation::setSelection) {
    async::Task<editor::CommandResult> running = editor::EditorSessionCommandHost::execute(command, std::move(context));
    co_return co_await std::move(running);
  }
  editor::EditorSession& editing = session_->editor();
  editing.commands().ensureOpen(sequence_);
  if (context.isCancelled && context.isCancelled()) throw CommandRejected("cancelled", "Cancelled before execution");
  const std::vector<EditorOperation> supported = supportedOperations();
  if (std::find(supported.begin(), supported.end(), operation) == supported.end()) {
    throw CommandRejected("unsupported", "Operation is not available");
  }
  // A command without an expected version skips this check. One that names a version must match
  // the session's current one exactly.
  if (command->expectedVersion() && *command->expectedVersion() != editing.version()) {
    throw CommandRejected("staleVersion", "Read the current state before editing");
  }
  co_return selection(*command);
}

// Serves both selection commands: a query goes straight to the result, a change is first checked
// in full. The view is touched only after every id has resolved, so one bad id leaves the old
// selection as it was.
editor::CommandResult EditorCommandHost::selection(const editor::EditorCommand& command) {
  editor::EditorSession& editing = session_->editor();
  timeline_ui::TimelineViewController& view = session_->view(sequence_);
  // A copy keeps the kernel version (and so its query) alive whatever the view moves on to.
  const timeline::layout::LayoutVersion version = view.version();  // brings the editing root up to date
  const timeline::TimelineQuery& query = version.kernel()->sharedQuery();
  if (const auto* set = dynamic_cast<const editor::SetSelection*>(&command)) {
    if (view.interactionInProgress()) throw CommandRejected("busy", "Finish the current gesture first");
    const std::vector<std::string>& ids = set->clipIds();
    // Duplicates show up as a smaller set: three ids with one repeated give a set of 2 against a
    // list of 3. An empty list passes and sets an empty selection.
    if (ids.size() > 1024 || std::unordered_set<std::string>(ids.begin(), ids.end()).size() != ids.size()) {
      throw CommandRejected("invalidArguments", "Invalid clip selection");
    }
    std::vector<ElementHandle> handles;
    handles.reserve(ids.size());
    for (const std::string& id : ids) {
      // A text that is no identifier names no clip: refused like an unknown id, before any change.
      std::optional<ElementHandle> handle;
      try {
        timeline::validateIdentifierText(id);
        handle = query.elementById(timeline::ElementId(id));
      } catch (const timeline::ArgumentFailure&) {}
      // A handle alone is not enough: the element must also have an owner in this version of the
      // timeline.
      if (!handle || !query.ownerOf(*handle)) throw CommandRejected("missingClip", "Selected clip does not exist");
      handles.push_back(*handle);
    }
    std::vector<timeline_ui::TimelineIdentity> identities;
    identities.reserve(handles.size());
    const editor::EditorCaptionEditing captions(editing);
    for (const ElementHandle handle : handles) {
      // The order of these cases matters. A caption component takes precedence over the element's
      // own body, and the bare handle is left for elements that are not live.
      if (auto component = captions.captionComponentFor(sequence_, handle)) {
        identities.emplace_back(*component);
      } else if (query.isLive(handle)) {
        identities.emplace_back(timeline::layout::LayoutBodyId::element(handle));
      } else {
        identities.emplace_back(handle);
      }
    }
    view.setSelection(identities);
  }
  // The answer is read back from the view instead of being built from the requested ids, so it
  // reports the selection the view really holds.
  return selectionResult(view);
}

editor::CommandResult EditorCommandHost::selectionResult(timeline_ui::TimelineViewController& view) {
  const timeline::layout::LayoutVersion version = view.version();
  const timeline::TimelineQuery& query = version.kernel()->sharedQuery();
  const std::vector<timeline_ui::TimelineIdentity> selected = view.selectedIdentities();
  editor::Json clipIds = editor::Json::array();
  // Several identities can lead to the same element. Its id is listed once, at the place where it
  // first appears.
  std::unordered_set<std::string> seen;
  for (const timeline_ui::TimelineIdentity& identity : selected) {
    std::optional<ElementHandle> handle;
    if (const auto* element = std::get_if<ElementHandle>(&identity)) {
      handle = *element;
    } else if (const auto* body = std::get_if<timeline::layout::LayoutBodyId>(&identity)) {
      // The root is current (read above): an element's own body is its element; the view resolves
      // the others (caption cues).
      handle = body->isElement() ? std::optional(body->source()) : view.elementForIdentity(identity);
    }
    // Identities that resolve to no element, or to one without an owner, are left out rather than
    // failing the whole query.
    if (!handle || !query.ownerOf(*handle)) continue;
    const std::string& id = query.element(*handle).id().value();
    if (seen.insert(id).second) clipIds.push_back(id);
  }
  // During a keyframe drag the mark being dragged is reported in place of the selected keyframe.
  const std::optional<timeline_ui::TimelineSelectedKeyframe> keyframe =
      view.hasActiveKeyframeDrag() ? view.activeKeyframeMark() : view.selectedKeyframe();
  // Stays null in the reply when no keyframe is selected or its element has no owner.
  editor::Json keyframeData = nullptr;
  if (keyframe && query.ownerOf(keyframe->element)) {
    keyframeData = {{"clipId", query.element(keyframe->element).id().value()},
                    {"offset", reducedOffset(keyframe->tick)}};
  }
  editor::Json data{{"sequenceId", sequence_.value()},
                    {"active", session_->activeSequenceId() == std::optional(sequence_)},
                    {"clipIds", std::move(clipIds)},
                    {"keyframe", std::move(keyframeData)}};
  return editor::CommandResult(editor::CommandStatus::succeeded, "UI selection",
                               {.version = session_->editor().version(), .data = std::move(data)});
}

}  // namespace detail

}  // namespace velmor::integrations::mcp
