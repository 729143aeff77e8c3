/*
 * Prepares edits of the Primary storyline as previews and publishes them. Detaching turns a serial
 * member into a connected clip in two forked passes: the first links it to a provisional anchor so
 * that the storyline closes up, the second places it against the resulting times. Payload edits
 * follow another path: preview applies the edit to a fork, prepareProjectedComponents derives the
 * layout for it, and commit publishes the Kernel version before the Layout that refers to it. Each
 * stage checks again that the Kernel still stands at the version the edit was made for.
 */
#include <velmor_timeline/layout/layout_primary_edit.hpp>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_connected_movement.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>
#include <velmor_timeline/layout/layout_primary_mixed.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>
#include <velmor_timeline/layout/layout_update.hpp>

namespace velmor::timeline::layout {

namespace {

RationalTime primaryTicks(std::int64_t t) { return TimelineClock::fromTicks(t); }

}  // namespace

LayoutConnectionEditPreview LayoutPrimaryDetachEdit::preview(
    const ConnectionId& connectionId, const LayoutNewGapId& newId, TimelineLayoutEngine& engine, TimelineKernel& kernel,
    const TimelineLayoutSceneProjection& projection, std::int64_t requestedTop, ConnectionSide side,
    ElementHandle element, std::int64_t targetStart, const LayoutConnectionEditPreview* previousEdit) const {
  // Positions and times below come from the projection's version, so the Kernel must still be at
  // that version.
  const std::optional<LayoutVersion> layout = engine.current();
  if (!detail::isPublishedProjection(engine, layout, projection) || kernel.current() != projection.version()) {
    throw StateFailure("Primary detach requires the exact published projection");
  }
  const TimelineVersionRef base = projection.version();
  const TimelineQuery& query = base->sharedQuery();
  const LayoutBodyId body = LayoutBodyId::element(element);
  const StorylinePosition position = query.positionOf(element);
  const StorylineHandle storyline = projection.definition();
  if (position.storyline.slot() != storyline.slot() || query.storylineTimeDomain(storyline) != TimeDomain::serial ||
      query.element(element).structure() == ElementStructure::gap) {
    throw LayoutStructuralError("detach requires an opened serial content member");
  }
  const ElementHandle one[] = {element};
  detail::requireUnconnectedPrimaryTransfer(query, one);
  const std::int64_t members = query.storylineLength(storyline);
  // Detaching the sole member leaves just a tail gap to hang on. That gap is planned from tick 0,
  // so a negative start has no anchor.
  if (members < 2 && targetStart < 0) {
    throw LayoutPolicyViolation("no remaining Primary member can anchor this clip", {body});
  }
  bool audioOutsideOverlaps = false;
  // An audio-only clip asked to go above is put below instead, and the flag hands this change of
  // side on to the layout step.
  if (side == ConnectionSide::above && projection.media() && projection.media()->forElement(element).isAudioOnly()) {
    side = ConnectionSide::below;
    audioOutsideOverlaps = true;
  }
  if (const TimelineLayoutComponentsRef components = engine.currentComponents();
      components && components->isExpanded(body)) {
    throw LayoutPolicyViolation("detach requires a collapsed source", {body});
  }
  std::optional<ElementHandle> provisional;
  if (members >= 2) {
    // Takes the next member, or the previous one when the clip is last: among three members, index
    // 1 uses 2 and index 2 uses 1. With one member there is no neighbour and the first pass
    // appends a gap as anchor.
    provisional = query.elementAt(storyline, position.index + 1 < members ? position.index + 1 : position.index - 1);
  }
  const std::int64_t duration = query.element(element).duration();

  // The anchor and the zero offsets are placeholders. Linking takes the clip out of the serial
  // order, and the final anchor can be looked up only after the remaining members have moved up.
  const TimelineVersionRef first = detail::runForkedEdit(kernel, base, [&](TimelineTransaction& t) {
    const ElementHandle anchor =
        provisional ? *provisional : detail::appendConnectionTailGap(duration, newId(), members, kernel, storyline, t);
    t.link(LinkArgs{anchor, primaryTicks(0), connectionId, ConnectionOrderBoundary{std::nullopt, std::nullopt, -1},
                    side, element, primaryTicks(0)});
  });
  const TimelineQuery& firstQuery = first->sharedQuery();
  const std::optional<LayoutTailGapProgress> progress =
      detail::planTailGap(*layout, newId, duration, previousEdit, firstQuery, targetStart, storyline,
                          members == 1 ? std::optional<std::int64_t>(0) : std::nullopt);
  // The plan may settle on another start than the requested one. The end and the anchor below
  // derive from it, so this has to come first.
  if (progress) targetStart = progress->desiredStart;
  const std::int64_t end = checked::add_or_throw(targetStart, duration, LayoutOverflow{"detached end"});
  const std::optional<StorylineAnchorPoint> point =
      firstQuery.storylineAnchorPoint(storyline, targetStart, end, targetStart);
  // A missing anchor is accepted for now if a tail gap is planned, since the gap may cover the
  // start. The second pass decides.
  if (!point && !progress) throw LayoutPolicyViolation("drop has no legal post-ripple anchor", {body});

  const TimelineVersionRef second = detail::runForkedEdit(kernel, first, [&](TimelineTransaction& t) {
    std::optional<ElementHandle> gap;
    if (progress) gap = detail::applyTailGap(t, kernel, firstQuery, storyline, *progress);
    // The clip starts at or after the gap's start and hangs on the gap itself: with a gap from 500
    // and a start of 620 the anchor offset is 120.
    if (gap && targetStart >= progress->gapStart) {
      const std::int64_t at = checked::sub_or_throw(targetStart, progress->gapStart, LayoutOverflow{"gap anchor"});
      t.setConnectionPlacement(*gap, primaryTicks(at), connectionId, primaryTicks(0));
      return;
    }
    // Before the gap with nowhere to hang: refused like a detach without any anchor.
    if (!point) throw LayoutPolicyViolation("drop has no legal post-ripple anchor", {body});
    // If the anchor point lies at tick 300 and the clip starts at 280, the attachment sits 20
    // ticks into the clip.
    t.setConnectionPlacement(
        point->anchor, primaryTicks(point->anchorTime), connectionId,
        primaryTicks(checked::sub_or_throw(point->tick, targetStart, LayoutOverflow{"detached target point"})));
  });
  // The second version was forked from the first, so the two are composed into one before the
  // layout is prepared.
  const TimelineVersionRef version = kernel.composePreview(first, second);
  LayoutConnectionEditPreview result = detail::preparePrimaryMovement(
      engine, kernel, projection, {{body, requestedTop}}, version, audioOutsideOverlaps, previousEdit);
  result.setTailGap(progress);
  return result;
}

// Throws unless the preview can still become the next Kernel version: not yet published, Kernel
// unmoved, no writer active, and the version a preview built on exactly that base.
void LayoutPrimaryEditPreview::checkPublishable() const {
  if (state_->closed) throw StateFailure("Primary preview is closed");
  if (state_->kernel->current() != state_->target.version) {
    throw LayoutStructuralError("Primary target belongs to another Kernel version");
  }
  if (state_->kernel->writerActive()) throw StateFailure("cannot publish a preview with an active writer");
  const TimelineVersionRef& version = state_->version;
  const TimelineVersionRef& base = state_->target.version;
  if (!version->preview() || version->baseRevision() != base->revision() || !version->belongsWith(*base)) {
    throw StateFailure("preview does not belong to the current Kernel base");
  }
}

TimelineVersionRef LayoutPrimaryEditPreview::publishKernel() {
  checkPublishable();
  // closed is set after this call returns, so a publish that throws leaves the preview open, while
  // a successful one makes a second attempt fail in checkPublishable.
  TimelineVersionRef published = state_->kernel->publishPreview(state_->version);
  state_->closed = true;
  return published;
}

LayoutPrimaryLayoutPreview LayoutPrimaryEditPreview::prepareProjectedComponents(TimelineLayoutEngine& engine) const {
  const TimelineLayoutComponentsRef components = engine.currentComponents();
  const std::optional<LayoutVersion> layout = engine.current();
  TimelineKernel& kernel = *state_->kernel;
  // The projection is updated from the current components rather than built anew, so these must
  // belong to the target version and their solved scene must be the one in the current layout.
  if (state_->closed || !components || !layout || kernel.current() != state_->target.version ||
      components->version() != state_->target.version || !layout->scene().isIdenticalTo(components->solvedScene())) {
    throw StateFailure("Primary components require the exact published component base");
  }
  // Difference between the target version and the preview; both the projection and the prepared
  // components are derived from it.
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, state_->target.version, state_->version);
  const TimelineLayoutSceneProjection projected =
      kTimelineLayoutSceneBuilder.updateProjection(components->sceneProjection(), update);
  return LayoutPrimaryLayoutPreview(*this, engine.prepareComponents({}, {}, kernel, projected, update));
}

LayoutApplyResult LayoutPrimaryLayoutPreview::commit() {
  // Both halves are checked before either is published, so a stale Layout or Kernel base is
  // refused while the Kernel is still unchanged.
  prepared_.validateBase();
  edit_.checkPublishable();
  // The prepared Layout must have been solved for this edit's version, because publishing the
  // Kernel makes that version the one the Layout refers to.
  if (prepared_.result().layout().kernel() != edit_.version()) {
    throw StateFailure("prepared Layout cannot publish before its Kernel version");
  }
  (void)edit_.publishKernel();
  return prepared_.publish();
}

LayoutPrimaryEditPreview LayoutPrimaryPayloadEdit::preview(TimelineKernel& kernel) const {
  const TimelineVersionRef version =
      detail::runForkedEdit(kernel, target_.version, [this](TimelineTransaction& t) { apply(t, TimelineClock{}); });
  return LayoutPrimaryEditPreview(kernel, target_, version);
}

void LayoutPrimaryInsertEdit::apply(TimelineTransaction& transaction, const TimelineClock& clock) const {
  // The target's position was resolved for a particular duration, so a payload of another length
  // must not use it.
  if (clock.toTicks(payload_.duration()) != target().duration) {
    throw ArgumentFailure("insert payload duration differs from resolved target");
  }
  (void)transaction.insertEditAtTime(payload_, splitId_, clock.fromTicks(target().position.tick), gapId_,
                                     target().storyline);
}

}  // namespace velmor::timeline::layout
