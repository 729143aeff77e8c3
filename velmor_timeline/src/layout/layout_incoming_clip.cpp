/*
 * Previews a clip dragged in from outside the timeline. Construction inserts the clip once at the
 * end of the primary storyline in a forked edit, and every placement forks again from that seed,
 * so calls don't build on one another. A placement either moves the clip within the primary
 * storyline or links it to an anchor there, then hands the composed version to the layout engine.
 * All of it rests on the kernel version current at construction; once that changes, placing
 * throws.
 */
#include <velmor_timeline/layout/layout_incoming_clip.hpp>

#include <string>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_connected_movement.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_tail_move.hpp>
#include <velmor_timeline/layout/layout_target.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline::layout {

namespace {

RationalTime incomingTicks(std::int64_t t) { return TimelineClock::fromTicks(t); }

// The published components' projection of the kernel's current version.
TimelineLayoutSceneProjection publishedComponentProjection(TimelineLayoutEngine& engine, TimelineKernel& kernel) {
  const TimelineLayoutComponentsRef components = engine.currentComponents();
  const std::optional<LayoutVersion> layout = engine.current();
  // Matching versions are not enough: the layout's scene must also be the very one the components
  // were solved from, or the projection could describe another layout.
  if (!components || !layout || components->version() != kernel.current() ||
      !layout->scene().isIdenticalTo(components->solvedScene())) {
    throw StateFailure("Primary components require the exact published component base");
  }
  return components->sceneProjection();
}

}  // namespace

LayoutIncomingClip::LayoutIncomingClip(bool audio, ConnectionId connectionId, ElementDto payload,
                                       TimelineLayoutEngine& engine, ElementId gapId, TimelineKernel& kernel)
    : kernel_(&kernel),
      engine_(&engine),
      payload_(std::move(payload)),
      connectionId_(std::move(connectionId)),
      gapId_(std::move(gapId)),
      audio_(audio),
      base_(kernel.current()),
      projection_(publishedComponentProjection(engine, kernel)),
      seed_(base_),
      source_(0, 0) {
  // Runs after the initialisers, so a stale component base throws before any edit is forked. Until
  // the insert assigns them, seed_ is just base_ and source_ a dummy handle.
  const StorylineHandle primary = base_->roots().primaryStoryline;
  const std::int64_t count = base_->sharedQuery().storylineLength(primary);
  seed_ = detail::runForkedEdit(kernel, base_,
                                [&](TimelineTransaction& t) { source_ = t.insertPayload(payload_, count, primary); });
}

LayoutConnectionEditPreview LayoutIncomingClip::place(std::int64_t requestedTop, std::optional<ConnectionSide> side,
                                                      std::int64_t start) const {
  TimelineKernel& kernel = *kernel_;
  if (kernel.current() != base_) throw StateFailure("Timeline changed during incoming drag");
  if (start < 0) throw ArgumentFailure("start", "must not be negative", std::to_string(start));
  const TimelineQuery& query = base_->sharedQuery();
  const StorylineHandle primary = base_->roots().primaryStoryline;
  const std::int64_t n = query.storylineLength(primary);
  // With an empty primary storyline the seed already holds the clip as its sole element, so side,
  // start and requestedTop have no effect.
  if (n == 0) return detail::prepareConnectionVersion(*engine_, kernel, projection_, seed_);

  const std::int64_t d = seed_->sharedQuery().element(source_).duration();
  bool audioOutsideOverlaps = false;
  // Audio asked to go above is linked below instead, and the flag passes that case on to the
  // movement step.
  if (side == ConnectionSide::above && audio_) {
    side = ConnectionSide::below;
    audioOutsideOverlaps = true;
  }
  const TimelineVersionRef finished = detail::runForkedEdit(kernel, seed_, [&](TimelineTransaction& t) {
    if (!side) {
      const LayoutPrimaryDropTarget target =
          kTimelineLayoutTargetResolver.resolveOpenedPrimaryDropTarget(start, projection_);
      // The constructor inserted the clip at index n, the base length, so that is where it is
      // taken from.
      t.splice(1, primary, target.index, primary, n);
      return;
    }
    const std::int64_t span = query.storylineSpan(primary);
    const std::int64_t end = checked::add_or_throw(start, d, LayoutOverflow{"incoming end"});
    const std::optional<StorylineAnchorPoint> point = query.storylineAnchorPoint(primary, start, end, start);
    if (start < span && !point) throw LayoutStructuralError("Incoming clip has no anchor");
    ElementHandle anchor = source_;
    std::int64_t anchorTime = 0;
    std::int64_t targetTime = 0;
    // Past the end there is nothing to anchor to, so a tail gap is added that reaches the clip's
    // end. With span 100, start 130 and duration 20, the gap is 50 long and the anchor time 30.
    if (start >= span) {
      const std::int64_t gap = checked::add_or_throw(start - span, d, LayoutOverflow{"incoming gap"});
      anchor = detail::appendConnectionTailGap(gap, gapId_, n + 1, kernel, primary, t);
      anchorTime = start - span;
    } else {
      anchor = point->anchor;
      anchorTime = point->anchorTime;
      // An anchor point later than the start falls inside the clip: start 40 and tick 45 link at 5
      // ticks into it.
      targetTime = point->tick - start;
    }
    t.link(LinkArgs{anchor, incomingTicks(anchorTime), connectionId_,
                    ConnectionOrderBoundary{std::nullopt, std::nullopt, -1}, *side, source_,
                    incomingTicks(targetTime)});
  });
  const TimelineVersionRef placement = kernel.composePreview(seed_, finished);
  if (!side) return detail::prepareConnectionVersion(*engine_, kernel, projection_, placement);
  return detail::preparePrimaryMovement(*engine_, kernel, projection_, {{LayoutBodyId::element(source_), requestedTop}},
                                        placement, audioOutsideOverlaps);
}

}  // namespace velmor::timeline::layout
