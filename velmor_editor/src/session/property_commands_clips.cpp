// Structural clip commands: delete, move, trim, split and place, of one clip or of a selection. Each asks
// the layout planner for a preview on the published layout and publishes it as one edit.
#include <set>
#include <string_view>

#include "../commands/text.hpp"
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/layout/layout_blade_edit.hpp>
#include <velmor_timeline/layout/layout_cascade_delete_edit.hpp>
#include <velmor_timeline/layout/layout_connected_movement.hpp>
#include <velmor_timeline/layout/layout_connected_side_move.hpp>
#include <velmor_timeline/layout/layout_connection_anchor.hpp>
#include <velmor_timeline/layout/layout_connection_selection.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>
#include <velmor_timeline/layout/layout_primary_drop.hpp>
#include <velmor_timeline/layout/layout_primary_edit.hpp>
#include <velmor_timeline/layout/layout_target.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor {

namespace {

using timeline::ElementHandle;
using timeline::ElementId;
namespace layout = timeline::layout;

// The two id makers are also passed as functions to the layout planners, which call them when an
// edit needs new elements or connections.
ElementId newElementId() { return ElementId(project::randomUuidV4()); }
timeline::ConnectionId newConnectionId() { return timeline::ConnectionId(project::randomUuidV4()); }

// Runs a planning step, turning the kernel's and the planner's refusals into command rejections.
template <class Plan>
auto planned(std::string_view modelMessage, std::string_view layoutMessage, Plan&& plan) {
  // Only these two kinds of failure are translated. Anything else, such as a CommandRejected
  // thrown inside the plan, goes through with its own code and message.
  try {
    return plan();
  } catch (const timeline::TimelineModelException&) {
    throw CommandRejected("invalidEdit", std::string(modelMessage));
  } catch (const layout::LayoutException&) {
    throw CommandRejected("invalidEdit", std::string(layoutMessage));
  }
}

// The planners need the projection of the layout that is currently published. A sequence without
// one cannot be planned against, so this throws and does not return an empty scene.
const layout::TimelineLayoutSceneProjection& publishedProjection(TimelineLayoutEngine& engine) {
  const layout::TimelineLayoutComponentsRef components = engine.currentComponents();
  if (!components) throw timeline::StateFailure("Sequence has no published layout");
  return components->sceneProjection();
}

using detail::trimmed;

// A preview that fails to publish is closed, so it holds no kernel writer.
void publishOrCancel(EditorSession& session, const SequenceId& sequence, LayoutConnectionEditPreview& preview) {
  try {
    // After a successful publication the preview is left alone. On a failure the original
    // exception is thrown again after the cancel, so the caller sees the real cause.
    session.publishLayout(sequence, preview);
  } catch (...) {
    preview.cancel();
    throw;
  }
}

constexpr std::string_view kInvalidEdit = "Edit is invalid for this timeline";
constexpr std::string_view kLayoutNotKept = "Edit cannot preserve timeline layout";

// The clip a delete, move or trim starts from, on the sequence's current version.
struct ClipEditTarget {
  EditorTimelineAccess access;
  // The handle and the owner were looked up in this version. Later queries about them go through
  // it too, so they stay consistent with each other.
  timeline::TimelineVersionRef version;
  ElementHandle handle;
  // Says whether the clip is held by a storyline or by a connection. It may be empty, so each use
  // tests it before looking at the kind.
  std::optional<timeline::ElementOwner> owner;
};

// CommandRejected "missingClip".
ClipEditTarget clipEditTarget(EditorSession& session, const SequenceId& sequence, const std::string& clipId) {
  EditorTimelineAccess access = session.timeline(sequence);
  timeline::TimelineVersionRef version = access.kernel.current();
  const timeline::TimelineQuery& query = version->sharedQuery();
  const std::optional<ElementHandle> handle = query.elementById(ElementId(clipId));
  if (!handle) throw CommandRejected("missingClip", "Clip does not exist");
  std::optional<timeline::ElementOwner> owner = query.ownerOf(*handle);
  return ClipEditTarget{access, std::move(version), *handle, std::move(owner)};
}

}  // namespace

// Deletes one clip through the cascade planner. The preview is made and published as one step, so
// the timeline keeps its old state if planning is refused.
void EditorPropertyCommands::deleteClip(const SequenceId& sequence, const DeleteClip& command) {
  session_.checkOpen(sequence);
  const ClipEditTarget target = clipEditTarget(session_, sequence, command.clipId());
  LayoutConnectionEditPreview preview = planned(kInvalidEdit, kLayoutNotKept, [&] {
    const timeline::TimelineQuery& query = target.version->sharedQuery();
    // A clip held by a connection is removed by deleting that connection. Otherwise it is named by
    // its index in its storyline.
    const auto* connection = target.owner ? std::get_if<timeline::ConnectionId>(&*target.owner) : nullptr;
    const layout::LayoutCascadeDeleteEdit plan =
        connection != nullptr ? layout::LayoutCascadeDeleteEdit::connection(*connection)
                              : layout::LayoutCascadeDeleteEdit::serialRange(query.positionOf(target.handle).index,
                                                                             query.positionOf(target.handle).storyline);
    return plan.preview(target.access.layout, target.access.kernel, publishedProjection(target.access.layout));
  });
  publishOrCancel(session_, sequence, preview);
}

// Moves a clip to another index within the primary storyline; connected clips are refused. The
// index in the command is the position the clip has after the move.
void EditorPropertyCommands::moveClip(const SequenceId& sequence, const MoveClip& command) {
  session_.checkOpen(sequence);
  const ClipEditTarget target = clipEditTarget(session_, sequence, command.clipId());
  const timeline::TimelineQuery& query = target.version->sharedQuery();
  const timeline::StorylineHandle primary = target.version->roots().primaryStoryline;
  const std::int64_t count = query.storylineLength(primary);
  const auto* storyline = target.owner ? std::get_if<timeline::StorylineHandle>(&*target.owner) : nullptr;
  // The null test comes first, because the next test reads through the pointer. With four clips
  // the valid final indexes are 0 to 3.
  if (storyline == nullptr || *storyline != primary || command.index() < 0 || command.index() >= count) {
    throw CommandRejected("invalidIndex", "Move requires a primary clip and valid final index");
  }
  const std::int64_t current = query.positionOf(target.handle).index;
  const std::int64_t final = command.index();
  // A move to the present position publishes nothing, so it adds no edit.
  if (current == final) return;
  // The destination is counted before the member is taken out.
  const std::int64_t destination = current < final ? final + 1 : final;
  // In A B C D, moving A from 0 to final index 2 uses destination 3: A goes in before D, and
  // taking out the old one leaves B C A D. Moving D from 3 to 1 uses destination 1 unchanged and
  // gives A D B C.
  LayoutConnectionEditPreview preview = planned(kInvalidEdit, kLayoutNotKept, [&] {
    return layout::kLayoutIntervalEdit.preview(
        [&](timeline::TimelineTransaction& transaction) {
          // Takes one member at the current index and puts it at the destination in the same
          // storyline, so one splice is both the removal and the insertion.
          transaction.splice(1, primary, destination, primary, current);
        },
        target.access.layout, target.access.kernel, publishedProjection(target.access.layout));
  });
  publishOrCancel(session_, sequence, preview);
}

// Sets a clip's duration by moving its leading or trailing edge, as the command says. The duration
// is the new total length, not the amount cut off.
void EditorPropertyCommands::trimClip(const SequenceId& sequence, const TrimClip& command) {
  session_.checkOpen(sequence);
  const ClipEditTarget target = clipEditTarget(session_, sequence, command.clipId());
  const std::int64_t duration = ticks(command.duration());
  // The query returns the duration that the media allows. If that differs from the request, the
  // trim is refused and not quietly shortened. The test for less than one tick comes first, so an
  // empty or negative duration does not reach the query.
  if (duration < 1 || target.version->sharedQuery().constrainMediaTrimDuration(target.handle, duration,
                                                                               command.leading()) != duration) {
    throw CommandRejected("sourceRange", "Trim exceeds available media");
  }
  std::optional<LayoutConnectionEditPreview> preview = planned(kInvalidEdit, kLayoutNotKept, [&] {
    return layout::kLayoutIntervalEdit.previewTrim(
        newElementId, duration, command.leading() ? layout::LayoutTrimEdge::leading : layout::LayoutTrimEdge::trailing,
        target.handle, target.access.layout, target.access.kernel, publishedProjection(target.access.layout));
  });
  // The planner can return no preview, and then there is nothing to publish and the command ends
  // without an edit.
  if (!preview) return;
  publishOrCancel(session_, sequence, *preview);
}

// Splits a selection at one time, or deletes it when no time is given. The ids, the clips and the
// split time are checked for the whole selection before planning, so one bad clip refuses the
// batch and leaves the others unchanged.
void EditorPropertyCommands::editClips(const SequenceId& sequence, const std::vector<std::string>& clipIds,
                                       const std::optional<CommandTime>& at) {
  session_.checkOpen(sequence);
  std::set<std::string> distinct;
  for (const std::string& id : clipIds) {
    // The loop stops at the first blank or repeated id, which leaves the set smaller than the
    // list, and the size comparison below then rejects it. For a, b, a the set holds two ids
    // against three.
    if (trimmed(id).empty() || !distinct.insert(id).second) break;
  }
  // An empty list needs its own test, since its size equals that of the empty set.
  if (clipIds.empty() || clipIds.size() > 1024 || distinct.size() != clipIds.size()) {
    throw CommandRejected("invalidSelection", "Expected 1\u20131024 distinct clip IDs");
  }
  EditorTimelineAccess access = session_.timeline(sequence);
  const timeline::TimelineVersionRef version = access.kernel.current();
  const timeline::TimelineQuery& query = version->sharedQuery();
  std::vector<ElementHandle> clips;
  clips.reserve(clipIds.size());
  // The handles keep the order of the ids and come from the version that is later given to the
  // planner. Handles and version must belong together.
  for (const std::string& id : clipIds) {
    const std::optional<ElementHandle> handle = query.elementById(ElementId(id));
    if (!handle) throw CommandRejected("missingClip", "Clip does not exist");
    clips.push_back(*handle);
  }
  std::optional<std::int64_t> tick;
  if (at) {
    tick = ticks(*at);
    for (const std::string& id : clipIds) {
      const ClipContext context = clipContext(sequence, ElementId(id), false);
      // localTime throws for a time outside a clip, and this adds the case at its start. For clips
      // at 0 to 100 and 50 to 150, tick 75 lies inside both, while tick 50 is refused because it
      // is the start of the second.
      if (localTime(context, *at) == 0) {
        throw CommandRejected("invalidTime", "Split must be inside every selected clip");
      }
    }
  }
  const timeline::StorylineHandle primary = version->roots().primaryStoryline;
  // The selection is planned as a single preview, so it is published as one edit and not clip by
  // clip.
  LayoutConnectionEditPreview preview = planned("Invalid batch edit", "Batch cannot preserve layout", [&] {
    const layout::TimelineLayoutSceneProjection& projection = publishedProjection(access.layout);
    if (tick) {
      // The id makers go in as functions, because the number of new elements depends on how many
      // clips the blade cuts.
      return layout::LayoutBladeEdit::selectionAtTime(newConnectionId, newElementId, clips, primary, *tick, version)
          .preview(access.layout, access.kernel, projection);
    }
    return layout::LayoutCascadeDeleteEdit::selection(clips, primary, version)
        .preview(access.layout, access.kernel, projection);
  });
  publishOrCancel(session_, sequence, preview);
}

// Splits one clip at a position on the timeline. dispatch has already checked that the position
// lies inside the clip; a new caller must do the same.
void EditorPropertyCommands::splitClip(const SequenceId& sequence, const ElementId& clip, std::int64_t tick) {
  session_.checkOpen(sequence);
  EditorTimelineAccess access = session_.timeline(sequence);
  const timeline::TimelineVersionRef version = access.kernel.current();
  const std::optional<ElementHandle> handle = version->sharedQuery().elementById(clip);
  if (!handle) throw CommandRejected("missingClip", "Clip does not exist");
  // The blade planner works on a selection, so the single clip is passed as a list of one, along
  // the same path as a batch split.
  const std::vector<ElementHandle> selection{*handle};
  LayoutConnectionEditPreview preview =
      layout::LayoutBladeEdit::selectionAtTime(newConnectionId, newElementId, selection,
                                               version->roots().primaryStoryline, tick, version)
          .preview(access.layout, access.kernel, publishedProjection(access.layout));
  publishOrCancel(session_, sequence, preview);
}

// Puts a clip at a time on the primary storyline, or above or below it. The route depends on where
// the clip is now: a drop into the primary storyline, a detachment from it, a shift of a
// connection on its own side, or a change of side. The routes fill one preview, which is published
// at the end.
void EditorPropertyCommands::placeClip(const SequenceId& sequence, const ElementId& clip, std::int64_t tick,
                                       ClipPlacement side) {
  session_.checkOpen(sequence);
  EditorTimelineAccess access = session_.timeline(sequence);
  const timeline::TimelineVersionRef version = access.kernel.current();
  const timeline::TimelineQuery& query = version->sharedQuery();
  const std::optional<ElementHandle> handle = query.elementById(clip);
  if (!handle) throw CommandRejected("missingClip", "Clip does not exist");
  const layout::TimelineLayoutSceneProjection& projection = publishedProjection(access.layout);
  const std::optional<timeline::ElementOwner> owner = query.ownerOf(*handle);
  // A clip without an owner counts as not connected, and for a side placement it takes the detach
  // route below.
  const bool connected = owner && std::holds_alternative<timeline::ConnectionId>(*owner);

  std::optional<LayoutConnectionEditPreview> preview;
  if (side == ClipPlacement::primary) {
    // The tick is not used as an exact start here. The resolver turns it into a drop target on the
    // primary storyline, and the clip goes to that target.
    const layout::LayoutPrimaryDropEdit drop(
        {*handle}, layout::kTimelineLayoutTargetResolver.resolveOpenedPrimaryDropTarget(tick, projection));
    preview = drop.preview(access.layout, access.kernel, projection);
  } else {
    const timeline::ConnectionSide to =
        side == ClipPlacement::above ? timeline::ConnectionSide::above : timeline::ConnectionSide::below;
    if (!connected) {
      // The clip keeps the first connected lane's distance from the primary lane on its side.
      const std::int64_t top = to == timeline::ConnectionSide::above ? access.connectedOffset - access.primaryHeight
                                                                     : access.primaryHeight + access.connectedOffset;
      // With a primary height of 80 and a connected offset of 60, top is 60 - 80 = -20 above and
      // 80 + 60 = 140 below. The clip leaves the primary storyline, so it is given a new
      // connection id.
      preview = layout::kLayoutPrimaryDetachEdit.preview(newConnectionId(), newElementId, access.layout, access.kernel,
                                                         projection, top, to, *handle, tick);
    } else {
      const std::vector<layout::LayoutBodyId> bodies{layout::LayoutBodyId::element(*handle)};
      const layout::LayoutConnectionSelection selection = layout::LayoutConnectionSelection::build(projection, bodies);
      // The planners for connected clips take a shift and not a position: a clip starting at 100
      // and placed at 130 moves by 30, and placed at 80 by -20.
      const std::int64_t delta = tick - query.absoluteStart(*handle);
      // If the bounds would alter the shift, the placement is refused, so the clip does not land
      // at a time other than the one asked for.
      if (selection.constrainTimeDelta(delta) != delta) {
        throw CommandRejected("invalidTime", "Placement exceeds timeline bounds");
      }
      const std::optional<timeline::ConnectionOrderLocation> location = query.connectionOrderLocation(*handle);
      if (location && location->side == to) {
        // On the same side with no shift the clip is already in place. This return stands inside
        // the same-side branch because a change of side is still an edit when the shift is 0.
        if (delta == 0) return;
        // The side stays, so the connection is moved as a whole, and its anchor is resolved for
        // the shifted position.
        preview = layout::kLayoutRigidConnectionMove.preview(
            access.layout, access.kernel, {}, layout::kLayoutConnectionAnchorResolver.resolve(selection, delta),
            selection, delta);
      } else {
        // Used when the clip sits on the other side, or when no order location is found for it.
        // Side and time then change in one edit.
        preview = layout::kLayoutConnectedSideMove.preview(to, access.layout, access.kernel, selection, delta);
      }
    }
  }
  // A planner may have produced no preview, and then the placement ends without publishing.
  if (!preview) return;
  publishOrCancel(session_, sequence, *preview);
}

}  // namespace velmor::editor
