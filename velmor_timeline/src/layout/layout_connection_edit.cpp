/*
 * Turns a transaction edit, or a ready kernel version, into a preview that pairs the new version
 * with a prepared layout. Preparation demands the published projection, runs the edit on a fork,
 * projects the result and prepares the layout from it. Publication happens in commit alone, kernel
 * first and layout second. The preview remembers the base it was built on, and a commit after the
 * kernel has moved on is refused.
 */
#include <velmor_timeline/layout/layout_connection_edit.hpp>

#include <velmor_timeline/layout/layout_scene_builder.hpp>
#include <velmor_timeline/layout/layout_update.hpp>

namespace velmor::timeline::layout {

namespace {

const char* const kNotPublished = "connection edit requires the exact published projection";

// The published layout, checked against projection and the kernel's current version.
LayoutVersion requirePublished(TimelineLayoutEngine& engine, TimelineKernel& kernel,
                               const TimelineLayoutSceneProjection& projection) {
  std::optional<LayoutVersion> layout = engine.current();
  if (!detail::isPublishedProjection(engine, layout, projection) || kernel.current() != projection.version()) {
    throw StateFailure(kNotPublished);
  }
  return *layout;
}

}  // namespace

LayoutApplyResult LayoutConnectionEditPreview::commit() {
  if (closed_ || kernel_->current() != kernelBase_) {
    throw StateFailure("connection preview is closed or its base is stale");
  }
  prepared_.validateBase();
  // What publishPreview and publish would refuse is refused here, before the kernel records
  // anything, so a failure leaves kernel and engine both on the old version.
  const TimelineVersionRef& version = projected_.version();
  if (kernel_->writerActive()) throw StateFailure("cannot publish a preview with an active writer");
  if (!version->preview() || version->baseRevision() != kernelBase_->revision() ||
      !version->belongsWith(*kernelBase_)) {
    throw StateFailure("preview does not belong to the current Kernel base");
  }
  // The layout must have been prepared for the very version about to be published, otherwise
  // kernel and layout would end up on different versions.
  if (prepared_.result().layout().kernel() != version) {
    throw StateFailure("prepared Layout cannot publish before its Kernel version");
  }
  // The kernel goes first because the prepared layout refers to this version, which has to be
  // current when the layout is published.
  kernel_->publishPreview(version);
  LayoutApplyResult result = prepared_.publish();
  // Set last, so an exception from a check above leaves the preview open and it can still be
  // cancelled.
  closed_ = true;
  return result;
}

void LayoutConnectionEditPreview::cancel() noexcept {
  prepared_.cancel();
  closed_ = true;
}

// Gives the prepared layout to a caller that still works on the base layout this preview started
// from. The result is a reference into the preview, so it must not be kept longer than the
// preview.
const LayoutVersion& LayoutConnectionEditPreview::interactionLayoutFor(const LayoutVersion& layout) const {
  if (!layout.isIdenticalTo(layoutBase_) || kernel_->current() != kernelBase_) {
    throw StateFailure("interaction preview belongs to another or stale base");
  }
  return prepared_.result().layout();
}

namespace detail {

TimelineVersionRef runForkedEdit(TimelineKernel& kernel, const TimelineVersionRef& version,
                                 const LayoutTransactionEdit& edit) {
  TimelineTransaction transaction = kernel.forkVersion(version);
  try {
    edit(transaction);
  } catch (...) {
    // A throwing edit is rolled back before the exception travels on, so the fork is not left
    // open.
    transaction.rollback();
    throw;
  }
  return transaction.finishPreview();
}

bool isPublishedProjection(TimelineLayoutEngine& engine, const std::optional<LayoutVersion>& layout,
                           const TimelineLayoutSceneProjection& projection) {
  if (!layout || layout->kernel() != projection.version()) return false;
  // With components, the layout's scene is the solved one and differs from the projection's, so
  // both are matched against the current components. Without them the layout uses the projection's
  // scene directly. Both comparisons go by identity, so an equal but separately built projection
  // is refused.
  if (const TimelineLayoutComponentsRef components = engine.currentComponents()) {
    return components->sceneProjection().isIdenticalTo(projection) &&
           layout->scene().isIdenticalTo(components->solvedScene());
  }
  return layout->scene().isIdenticalTo(projection.scene());
}

LayoutConnectionEditPreview prepareConnectionEdit(const LayoutTransactionEdit& edit, TimelineLayoutEngine& engine,
                                                  TimelineKernel& kernel,
                                                  const TimelineLayoutSceneProjection& projection,
                                                  const LayoutConnectionEditOptions& options) {
  (void)requirePublished(engine, kernel, projection);
  // The published check above runs before the fork, so no edit runs on a stale projection.
  // prepareConnectionVersion repeats it after the callbacks have run.
  const TimelineVersionRef version = runForkedEdit(kernel, projection.version(), edit);
  LayoutConnectionVersionOptions next;
  if (options.resolveComponentExpanded) {
    if (auto expanded = options.resolveComponentExpanded(version)) next.componentExpanded = std::move(*expanded);
  }
  next.componentInvalidated = options.componentInvalidated;
  next.validate = options.validate;
  return prepareConnectionVersion(engine, kernel, projection, version, next);
}

LayoutConnectionEditPreview prepareConnectionVersion(TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                     const TimelineLayoutSceneProjection& projection,
                                                     const TimelineVersionRef& version,
                                                     const LayoutConnectionVersionOptions& options) {
  LayoutVersion layout = requirePublished(engine, kernel, projection);
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, projection.version(), version);
  const TimelineLayoutSceneProjection projected =
      options.projected ? *options.projected : kTimelineLayoutSceneBuilder.updateProjection(projection, update);
  // Runs before anything is prepared, so a throw here needs no cleanup, unlike validatePrepared
  // below.
  if (options.validate) options.validate(projected);
  const TimelineLayoutComponentsRef components = engine.currentComponents();
  // Staged components can be taken as they are only when nothing is to be expanded or invalidated
  // and they were built on this very projection. Otherwise the current components are prepared
  // again, or, if the engine has none, the plain scene is.
  const bool reuse = components && options.advancedComponents && options.componentExpanded.empty() &&
                     options.componentInvalidated.empty() &&
                     options.advancedComponents->sceneProjection().isIdenticalTo(projected);
  LayoutPreparedUpdate prepared =
      reuse ? TimelineLayoutEngineInternals::prepareAdvancedComponents(engine, kernel, *options.advancedComponents,
                                                                       update)
      : components
          ? engine.prepareComponents(options.componentExpanded, options.componentInvalidated, kernel, projected, update)
          : TimelineLayoutEngineInternals::prepare(engine, layout.policy(), projected.scene(), update);
  if (options.validatePrepared) {
    try {
      options.validatePrepared(prepared.components() ? prepared.components()->solvedScene() : projected.scene());
    } catch (...) {
      // The prepared update is cancelled before rethrowing, since no preview exists yet that could
      // do it.
      prepared.cancel();
      throw;
    }
  }
  return LayoutConnectionEditPreview(kernel, projection.version(), std::move(layout), std::move(prepared), projected);
}

}  // namespace detail
}  // namespace velmor::timeline::layout
