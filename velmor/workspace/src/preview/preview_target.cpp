/*
 * Switches a timeline's preview between the program and a single source asset. PreviewTarget shows
 * at most one source controller at a time; opening another closes the former, and the closes form
 * a chain that a new source waits for before it initialises. Opens, closes and commands can
 * overlap, so opening and control check after their waits that the target is open and their
 * controller still the shown one. The provider part builds a target per timeline and returns it to
 * the program when that timeline is no longer the active one, while PreviewNavigation republishes
 * the target's state.
 */
#include <velmor/workspace/preview_target.hpp>

#include <algorithm>
#include <typeinfo>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor/workspace/preview_controller_registry.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_format.hpp>

namespace velmor::workspace {

using preview::SourcePreviewController;

namespace {

std::string errorText(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "unknown";
  }
  return {};
}

// Waits for both, their failures ignored.
async::Task<void> afterBoth(async::SharedFuture<> earlier, async::SharedFuture<> closing,
                            std::shared_ptr<SourcePreviewController> controller) {
  try {
    co_await earlier;
  } catch (...) {}
  try {
    co_await closing;
  } catch (...) {}
  try {
    // Disposal comes last, when the controller's own close has ended in success or failure.
    auto disposing = controller->dispose();
    co_await disposing;
  } catch (...) {}
}

}  // namespace

// An opening source has `opening` set, an open one neither flag nor error, and a failed one only
// the error.
PreviewTargetState PreviewTargetState::source(std::shared_ptr<const project::AssetDocument> asset,
                                              std::shared_ptr<SourcePreviewController> controller, bool opening,
                                              std::exception_ptr error) {
  PreviewTargetState state;
  state.asset_ = std::move(asset);
  state.controller_ = std::move(controller);
  state.opening_ = opening;
  state.error_ = std::move(error);
  return state;
}

std::optional<std::string> PreviewTargetState::mediaId() const {
  if (isTimeline() || !asset_) return std::nullopt;
  return asset_->id();
}

bool operator==(const PreviewTargetState& a, const PreviewTargetState& b) {
  if (a.isTimeline() || b.isTimeline()) return a.isTimeline() == b.isTimeline();
  // Assets and controllers are compared by pointer, so a reopened asset makes a different state.
  // Errors also match by type and text, which makes two throws of the same failure equal.
  return a.asset_ == b.asset_ && a.controller_ == b.controller_ && a.opening_ == b.opening_ &&
         (a.error_ == b.error_ || (a.error_ && b.error_ && errorText(a.error_) == errorText(b.error_)));
}

PreviewTarget::PreviewTarget(CreateSource createSource, PauseTimeline pauseTimeline)
    : createSource_(std::move(createSource)), pauseTimeline_(std::move(pauseTimeline)) {}

PreviewTarget::~PreviewTarget() { dispose(); }

bool PreviewTarget::holds(const std::shared_ptr<SourcePreviewController>& controller) const noexcept {
  // Compares the pointer and not the media id, since the same asset may have been reopened with a
  // new controller.
  return !*closed_ && state_.controller() == controller;
}

void PreviewTarget::closeController(std::shared_ptr<SourcePreviewController> controller) {
  async::SharedFuture<> closing = controller->close();
  // The close has already begun; only the waiting is chained. The old chain becomes the `earlier`
  // of the new one, so awaiting closeChain_ covers all closes started so far.
  closeChain_ = async::SharedFuture<>::from(afterBoth(closeChain_, std::move(closing), std::move(controller)));
}

async::SharedFuture<> PreviewTarget::openSource(project::AssetDocument asset) {
  if (*closed_) {
    return async::SharedFuture<>::failed(std::make_exception_ptr(timeline::StateFailure("Preview target is closed")));
  }
  // Asking again for the shown asset returns the future of its first opening, finished or not,
  // unless its controller reports a failure; then it is closed and opened anew.
  if (state_.mediaId() == asset.id() && state_.controller()->failure() == nullptr) return openResult_;
  if (state_.controller()) closeController(state_.controller());
  const std::string mediaId = asset.id();
  auto shown = std::make_shared<const project::AssetDocument>(std::move(asset));
  // Playback resumes at the last tick reported for the asset: a stored 480 starts it at 480, an
  // asset without one at 0.
  const auto found = positions_.find(mediaId);
  std::weak_ptr<bool> alive = closed_;
  std::shared_ptr<SourcePreviewController> controller =
      createSource_(*shown, found == positions_.end() ? 0 : found->second, [this, alive, mediaId](std::int64_t tick) {
        const std::shared_ptr<bool> closed = alive.lock();
        if (closed) positions_[mediaId] = tick;
      });
  // Set before the coroutine starts, because opening checks through holds that state_ has its
  // controller.
  state_ = PreviewTargetState::source(shown, controller, true);
  toggleAction = [controller] { return controller->togglePlayback(); };
  openResult_ = async::SharedFuture<>::from(opening(controller, shown));
  notifyListeners();
  return openResult_;
}

async::Task<void> PreviewTarget::opening(std::shared_ptr<SourcePreviewController> controller,
                                         std::shared_ptr<const project::AssetDocument> asset) {
  const std::shared_ptr<bool> closed = closed_;
  std::exception_ptr failure;
  try {
    // A copy, since closeChain_ may be replaced by another close during the wait.
    auto previous = closeChain_;
    co_await previous;
    // The flag comes first: holds reads members, which may be gone after the wait.
    if (*closed || !holds(controller)) throw timeline::StateFailure("Source preview changed");
    auto initialising = controller->initialize(pauseTimeline_());
    co_await initialising;
    if (*closed || !holds(controller)) throw timeline::StateFailure("Source preview changed");
    if (controller->failure()) throw timeline::StateFailure("Source preview failed");
    state_ = PreviewTargetState::source(asset, controller, false);
    notifyListeners();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  diagnostics::AppDiagnostics::failure("preview", "openSource", failure, std::nullopt,
                                       diagnostics::DiagnosticValue::object({{"mediaId", asset->id()}}));
  // The failure goes into the state only while this source is still shown; otherwise it would
  // overwrite its successor.
  if (!*closed && holds(controller) && state_.mediaId() == asset->id()) {
    state_ = PreviewTargetState::source(asset, controller, false, failure);
    notifyListeners();
  }
  std::rethrow_exception(failure);
}

// The state turns to the timeline at once, and the returned future ends with the close. With no
// source open it is the chain as it stands, so earlier closes are still waited for.
async::SharedFuture<> PreviewTarget::closeSource() {
  const std::shared_ptr<SourcePreviewController> controller = state_.controller();
  state_ = PreviewTargetState::timeline();
  toggleAction = nullptr;
  if (!*closed_) notifyListeners();
  if (controller) closeController(controller);
  return closeChain_;
}

async::Task<void> PreviewTarget::showAsset(project::AssetDocument asset) {
  try {
    auto opening = openSource(std::move(asset));
    co_await opening;
  } catch (...) {}
}

async::Task<void> PreviewTarget::showTimeline() {
  try {
    auto closing = closeSource();
    co_await closing;
  } catch (...) {}
}

async::Task<void> PreviewTarget::control(std::string mediaId, editor::SourcePreviewAction action,
                                         std::optional<editor::CommandTime> at) {
  if (state_.mediaId() != mediaId)
    throw editor::CommandRejected("sourceUnavailable", "Open the addressed source first");
  const std::shared_ptr<SourcePreviewController> controller = state_.controller();
  const std::shared_ptr<bool> closed = closed_;
  // Waits for an opening in progress, so a command sent right after openSource reaches an
  // initialised controller.
  auto opened = openResult_;
  std::exception_ptr openFailure;
  try {
    co_await opened;
  } catch (...) {
    openFailure = std::current_exception();
  }
  // An opening overtaken by another source is a change of source, not a failure of this one.
  if (openFailure && !*closed && holds(controller)) std::rethrow_exception(openFailure);
  if (*closed || !holds(controller) || state_.mediaId() != mediaId) {
    // Rejected before the controller was asked to do anything; a change found after control is a
    // StateFailure instead.
    throw editor::CommandRejected("sourceChanged", "Source preview changed");
  }
  auto controlling = controller->control(action, at);
  co_await controlling;
  if (*closed || !holds(controller)) throw timeline::StateFailure("Source changed during control");
}

void PreviewTarget::dispose() {
  if (*closed_) return;
  *closed_ = true;
  if (const std::shared_ptr<SourcePreviewController> controller = state_.controller()) {
    // Listeners are not told. The chained close works on its own copies and can end after the
    // target has gone.
    state_ = PreviewTargetState::timeline();
    toggleAction = nullptr;
    closeController(controller);
  }
}

// ---- Providers -----------------------------------------------------------------------------------

namespace {

// The frame duration is that of the active sequence; without a cached session or a matching
// sequence it is that of 30 fps.
timeline::RationalTime sourceFrameDuration(Projects& projects, const TimelineKey& key) {
  const std::shared_ptr<EditorTimelineSession> session = projects.cachedTimelineSession(key.projectId, key.timelineId);
  if (session && session->activeSequenceId()) {
    const auto& sequences = session->document().sequences();
    const auto found = std::find_if(sequences.begin(), sequences.end(), [&](const timeline::TimelineDto& s) {
      return s.id() == *session->activeSequenceId();
    });
    if (found != sequences.end()) return found->format().frameDuration();
  }
  return timeline::TimelineFormat::fps30().frameDuration();
}

// Uses `container` again after the first wait, so the container has to outlive this coroutine. The
// program's controller is only looked up, never built just to be paused.
async::Task<void> pauseProgram(providers::ProviderContainer* container, TimelineKey key) {
  Projects& projects = container->notifier(projectsProvider);
  auto opening = projects.openTimelineSession(key.projectId, key.timelineId);
  const std::shared_ptr<EditorTimelineSession> session = co_await std::move(opening);
  const std::optional<SequenceId> active = session->activeSequenceId();
  const auto program = container->read(previewControllerRegistryProvider)->cached({key.projectId, key.timelineId});
  if (!active || !program) co_return;
  const std::optional<editor::EditorPreviewState> preview = program->queryPreview(*active);
  if (!preview || !preview->available) co_return;
  auto pausing = program->controlPreview(*active, editor::PreviewAction::pause, std::nullopt);
  co_await std::move(pausing);
}

std::shared_ptr<PreviewTarget> makeTarget(providers::Ref& ref, const TimelineKey& key) {
  providers::ProviderContainer* container = &ref.container();
  auto target = std::make_shared<PreviewTarget>(
      [container, key](const project::AssetDocument& asset, std::int64_t start, std::function<void(std::int64_t)> at) {
        Projects& projects = container->notifier(projectsProvider);
        const std::shared_ptr<native_bridge::VelmorRuntime> runtime = container->read(runtimeConnectionProvider);
        // `asset` is copied into the media callback because the parameter is a reference that is
        // good only for this call.
        return std::make_shared<SourcePreviewController>(
            container->executor(), sourceFrameDuration(projects, key),
            [container, key, asset](std::function<async::Task<void>(native_bridge::MediaReference)> action) {
              return container->notifier(projectsProvider)
                  .withAssetMedia<void>(key.projectId, asset, std::move(action));
            },
            start, std::move(at), *runtime);
      },
      [container, key] { return async::SharedFuture<>::from(pauseProgram(container, key)); });
  auto watching = std::make_shared<providers::Subscription>(
      container->listen(projectsProvider, [target, key](const auto*, const Projects::Value& value) {
        if (!value.value) return;
        const ProjectState& state = *value.value;
        const bool shown = state.activeProject && state.activeProject->id == key.projectId && state.timeline &&
                           state.timeline->id() == key.timelineId;
        if (!shown && !target->state().isTimeline()) (void)target->closeSource();
      }));
  ref.onDispose([target, watching] {
    // The subscription ends first, so no project change reaches the target during its disposal.
    watching->close();
    target->dispose();
  });
  return target;
}

}  // namespace

const providers::Family<TimelineKey, providers::Provider<std::shared_ptr<PreviewTarget>>> previewTargetProvider(
    "previewTargetProvider", [](const TimelineKey& key) {
      return std::make_unique<providers::Provider<std::shared_ptr<PreviewTarget>>>(
          "previewTargetProvider", [key](providers::Ref& ref) { return makeTarget(ref, key); });
    });

PreviewTargetState PreviewNavigation::build(providers::Ref& ref) {
  target_ = ref.watch(previewTargetProvider(key_));
  const providers::AliveToken token = ref.token();
  const providers::ChangeNotifier::ListenerId id = target_->addListener([this, token] {
    // The token stops a late notification from setting the state of a notifier that is no longer
    // alive.
    if (token.alive()) setState(target_->state());
  });
  // Captures its own copy of target_, so the listener is removed from the target it was added to
  // even if a rebuild has replaced the member.
  ref.onDispose([target = target_, id] { target->removeListener(id); });
  return target_->state();
}

// The task handles its own failures, so it can run detached.
void PreviewNavigation::showTimeline() { target_->showTimeline().detach(); }

void PreviewNavigation::showAsset(project::AssetDocument asset) { target_->showAsset(std::move(asset)).detach(); }

const providers::Family<TimelineKey, providers::NotifierProvider<PreviewNavigation>> previewNavigationProvider(
    "previewNavigationProvider", [](const TimelineKey& key) {
      return std::make_unique<providers::NotifierProvider<PreviewNavigation>>(
          "previewNavigationProvider", [key] { return std::make_unique<PreviewNavigation>(key); });
    });

}  // namespace velmor::workspace
