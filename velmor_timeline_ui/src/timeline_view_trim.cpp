// The drag kinds' shared state, the trim and the keyframe drag.
#include <cmath>

#include "timeline_view_drags.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>

namespace velmor::timeline_ui::detail {

namespace {

// Takes the scene projection that an edit is planned against, and throws when no layout has been
// published for the kernel root.
layout::TimelineLayoutSceneProjection publishedProjection(layout::TimelineLayoutEngine& engine) {
  const layout::TimelineLayoutComponentsRef components = engine.currentComponents();
  if (!components) throw timeline::StateFailure("current Kernel root has no published Layout");
  return components->sceneProjection();
}

}  // namespace

// Returns the version by value, so a drag can keep its starting version while the engine moves on.
layout::LayoutVersion publishedVersion(layout::TimelineLayoutEngine& engine) {
  std::optional<layout::LayoutVersion> version = engine.current();
  if (!version) throw timeline::StateFailure("current Kernel root has no published Layout");
  return *version;
}

// Policy violations get a type prefix and their own message; any other exception is reported by
// what() unchanged.
std::string failureText(const std::exception& error) {
  if (const auto* policy = dynamic_cast<const layout::LayoutPolicyViolation*>(&error)) {
    return "LayoutPolicyViolation: " + policy->message();
  }
  return error.what();
}

// Hands over the prepared edit once. prepared_ is emptied before the edit commits, so a second
// call returns nothing, and a commit that throws leaves no edit behind to be cancelled or
// committed again.
std::optional<layout::LayoutApplyResult> DragCommon::commit() {
  if (!prepared_) return std::nullopt;
  layout::LayoutConnectionEditPreview edit = std::move(*prepared_);
  prepared_.reset();
  return edit.commit();
}

// Can be called repeatedly: without a prepared edit it does nothing.
void DragCommon::cancel() noexcept {
  if (prepared_) prepared_->cancel();
  prepared_.reset();
}

// Reports whether the input equals that of the last call, and records it when it does not. The
// camera is compared too, because scrolling or zooming under a still pointer changes the tick it
// points at. Since input is recorded before it is processed, a rejected position is not tried
// again until something changes.
bool DragCommon::repeats(const TimelineCamera& camera, TimelinePoint position, const TimelineViewportRect& viewport) {
  const bool same = lastCamera_ && *lastCamera_ == camera && position == lastPointer_ &&
                    viewport.width() == lastViewport_.width() && viewport.height() == lastViewport_.height();
  if (same) return true;
  lastCamera_ = camera;
  lastPointer_ = position;
  lastViewport_ = viewport;
  return false;
}

// ---- Trim ---------------------------------------------------------------------------------------------

TimelineTrim::TimelineTrim(const TimelineCamera& camera, std::function<timeline::ElementId()> createElementId,
                           TimelineTrimEdge edge, layout::TimelineLayoutEngine& engine, TimelineIdentity identity,
                           TimelinePoint position, const TimelineViewportRect& viewport)
    : DragCommon(publishedVersion(engine), position, viewport),
      engine_(engine),
      projection_(publishedProjection(engine)),
      identity_(std::move(identity)),
      edge_(edge),
      createElementId_(std::move(createElementId)),
      anchor_(TimelineViewportDragAnchor::capture(camera, 0, 0, viewport, position.x, position.y)) {}

// Both forms of an element identity lead to the same handle; an identity that is neither a handle
// nor a body throws.
ElementHandle TimelineTrim::element() const {
  if (const auto* handle = std::get_if<ElementHandle>(&identity_)) return *handle;
  if (const auto* body = std::get_if<layout::LayoutBodyId>(&identity_)) return body->source();
  throw timeline::StateFailure("trim requires an element");
}

// Replaces the previous preview with one for the new pointer position. A repeated input returns
// first and so keeps the existing preview and message; otherwise the old preview is cancelled
// before anything can fail, so a rejected position leaves nothing to commit.
void TimelineTrim::update(const TimelineCamera& camera, TimelinePoint position, const TimelineViewportRect& viewport) {
  if (repeats(camera, position, viewport)) return;
  cancel();
  message_.reset();
  failure_ = nullptr;
  // Leaving the timeline vertically, or having no area to drag in, ends with a message and no
  // preview. Horizontal overshoot is clamped below instead.
  if (!(viewport.width() > 0) || !(viewport.height() > 0) || position.y < 0 || position.y >= viewport.height()) {
    message_ = kOutsideTimeline;
    return;
  }
  // A pointer past the left or right side keeps trimming as if it were at that side, just inside
  // the right end.
  const double x = std::clamp(position.x, 0.0, viewport.width() - kPointerInset);
  // These exception types mean that the requested trim is not possible and become a rejection the
  // user can see; other types propagate.
  try {
    prepare(camera, viewport, x, position.y);
  } catch (const timeline::TimelineModelException& e) {
    reject(e.what(), std::current_exception());
  } catch (const layout::LayoutPolicyViolation& e) {
    reject(failureText(e), std::current_exception());
  } catch (const layout::LayoutStructuralError& e) {
    reject(e.what(), std::current_exception());
  } catch (const timeline::ArgumentFailure& e) {
    reject(e.what(), std::current_exception());
  } catch (const timeline::RangeFailure& e) {
    reject(e.what(), std::current_exception());
  }
}

// Measures from the anchor captured at the start of the drag and from the duration in base_, not
// from the last preview, so rounding does not add up over many moves. prepared_ is assigned last
// and stays empty if a step throws.
void TimelineTrim::prepare(const TimelineCamera& camera, const TimelineViewportRect& viewport, double x, double y) {
  const std::int64_t d = anchor_.resolve(camera, viewport, x, y).timeDelta;
  // Back at the starting tick there is nothing to change, so commit() will return no result.
  if (d == 0) return;
  const ElementHandle trimmed = element();
  const std::int64_t duration = base_.kernel()->sharedQuery().element(trimmed).duration();
  // Moving right lengthens a trailing trim and shortens a leading one. For duration 100 and a
  // delta of 15, the request is 115 trailing or 85 leading; overflow throws.
  const std::int64_t requested = edge_ == TimelineTrimEdge::trailing
                                     ? checked::add_or_throw(duration, d, layout::LayoutOverflow{"trim duration"})
                                     : checked::sub_or_throw(duration, d, layout::LayoutOverflow{"trim duration"});
  const layout::LayoutTrimEdge edge =
      edge_ == TimelineTrimEdge::leading ? layout::LayoutTrimEdge::leading : layout::LayoutTrimEdge::trailing;
  prepared_ = layout::kLayoutIntervalEdit.previewTrim(createElementId_, requested, edge, trimmed, engine_,
                                                      engine_.kernel(), projection_);
}

// ---- Keyframe drag -------------------------------------------------------------------------------------

TimelineKeyframeDrag::TimelineKeyframeDrag(const TimelineCamera& camera, layout::TimelineLayoutEngine& engine,
                                           const TimelineKeyframeHit& hit, TimelinePoint position,
                                           const TimelineViewportRect& viewport)
    : DragCommon(publishedVersion(engine), position, viewport),
      engine_(engine),
      move_(layout::LayoutKeyframeMove::capture(hit.element, hit.offset, publishedProjection(engine))),
      anchor_(TimelineViewportDragAnchor::capture(camera, hit.elementStart + hit.offset, 0, viewport, position.x,
                                                  position.y)),
      offset_(hit.offset),
      initialTick_(hit.elementStart + hit.offset) {}

// Works like the trim update, but has no outside test and does not clamp the pointer. Layout
// exceptions and argument failures become rejections.
void TimelineKeyframeDrag::update(const TimelineCamera& camera, std::int64_t frameTicks, TimelinePoint position,
                                  const TimelineViewportRect& viewport) {
  if (repeats(camera, position, viewport)) return;
  cancel();
  message_.reset();
  failure_ = nullptr;
  // Reset to the captured offset first, so that a zero delta or a rejection shows the keyframe
  // back where the drag began.
  offset_ = move_.offset();
  try {
    const std::int64_t d = anchor_.resolve(camera, viewport, position.x, position.y).timeDelta;
    if (d == 0) return;
    const std::int64_t requested = checked::add_or_throw(move_.offset(), d, layout::LayoutOverflow{"keyframe drag"});
    // The raw request is the captured offset plus the delta, such as 40 + 13 = 53;
    // constrainOffset() has the final say, and may use frameTicks to do so.
    const std::int64_t o = move_.constrainOffset(requested, frameTicks);
    prepared_ = move_.preview(engine_, o);
    // Set after preview() has succeeded, so offset_ does not show a position that has no prepared
    // edit.
    offset_ = o;
  } catch (const layout::LayoutException& e) {
    reject(failureText(e), std::current_exception());
  } catch (const timeline::ArgumentFailure& e) {
    reject(e.what(), std::current_exception());
  }
}

}  // namespace velmor::timeline_ui::detail
