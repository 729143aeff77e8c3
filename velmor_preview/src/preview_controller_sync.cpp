// Keeping the engine's plan in step with the timeline: synchronisation runs with their retries,
// media probing, unavailable media and the recording of failures.

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <velmor_execution/editor_execution.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_event.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::preview {

namespace {

using native_bridge::RuntimeException;

constexpr std::array<std::string_view, 4> kMediaFailureCodes{"resourceMissing", "malformedData", "invalidArgument",
                                                             "failed"};

bool isMediaFailureCode(std::string_view code) {
  return std::find(kMediaFailureCodes.begin(), kMediaFailureCodes.end(), code) != kMediaFailureCodes.end();
}

// The type of a stored exception can be tested only by rethrowing it. The result points at the
// exception object, so callers keep `error` while they read it; null stands for a failure of
// another type.
const RuntimeException* runtimeFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RuntimeException& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

[[maybe_unused]] std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

// A run starts when the kernel version, the canvas or the settings object differs from the values
// recorded last. An unchanged timeline returns early, so callers need not know whether anything
// changed.
void PreviewController::timelineChanged() {
  if (closed_) return;
  const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
  TimelineViewController* next = sequence ? viewFor_(*sequence) : nullptr;
  if (!sequence || next == nullptr) {
    resetWithoutSequence();
    return;
  }
  const execution::ProjectCanvas canvas = editorSession_.canvas();
  // Compared by address, so a replaced settings object counts as a change even with equal
  // contents.
  const void* settings = &editorSession_.settings().value();
  const bool editing = transforming() || (transforms_ && transforms_->hasContext()) || keyframePreviewActive_;
  // A change from outside ends an open edit, since its frozen frame belongs to the old state. The
  // edit's own commits arrive with publishingInteractive_ set and pass by. The deferred run can be
  // dropped, as each of the three conditions also makes the comparison below start a full one.
  if (!publishingInteractive_ && editing &&
      (next != view_ || next->version().kernel() != syncedVersion_ || canvas != syncedCanvas_)) {
    reportInterruptedEdits();
    invalidateTransform();
    resyncDeferred_ = false;
  }
  std::optional<async::SharedFuture<>> skimEnd;
  // bindView resets syncedVersion_, so a newly bound view is synchronised even if its version
  // equals the recorded one.
  if (next != view_) bindView(next, skimEnd);
  const timeline::TimelineVersionRef version = next->version().kernel();
  if (version == syncedVersion_ && canvas == syncedCanvas_ && settings == syncedSettings_) return;
  syncedVersion_ = version;
  syncedCanvas_ = canvas;
  syncedSettings_ = settings;
  // The state is already recorded above, so a repeated call returns early and resyncDeferred_ is
  // what remembers the missing run. cancelTransform starts it when the edit ends.
  if (publishingInteractive_) {
    resyncDeferred_ = true;
    return;
  }
  durationTicks_ = editorSession_.sequenceDurationTicks(*sequence);
  setSyncFuture(skimEnd ? async::SharedFuture<>::from(synchronizeAfter(std::move(*skimEnd)))
                        : async::SharedFuture<>::from(synchronize(0, 0)));
}

void PreviewController::bindView(TimelineViewController* next, std::optional<async::SharedFuture<>>& skimEnd) {
  clearCanvasEditing();
  scrubbing_ = false;
  pendingSeekTick_.reset();
  skimEnd = finishSkimming();
  // The listener id belongs to the old view, so it has to be removed before view_ is replaced.
  if (view_ != nullptr && viewListener_ != 0) view_->playheadChanges().removeListener(viewListener_);
  view_ = next;
  viewListener_ = next->playheadChanges().addListener([this] { viewChanged(); });
  syncedVersion_.reset();
  seekAfterSync_ = true;
  observedPositionTick_ = next->playheadTick();
}

void PreviewController::resetWithoutSequence() {
  scrubbing_ = false;
  pendingSeekTick_.reset();
  const std::optional<async::SharedFuture<>> skimEnd = finishSkimming();
  // Makes a run in flight stale: synchronize() then leaves ready_ and busy_ alone, which is why
  // busy_ is cleared here.
  ++syncGeneration_;
  ++playbackGeneration_;
  playRequested_ = false;
  if (view_ != nullptr && viewListener_ != 0) view_->playheadChanges().removeListener(std::exchange(viewListener_, 0));
  view_ = nullptr;
  syncedVersion_.reset();
  durationTicks_ = 0;
  observedPositionTick_ = 0;
  ready_ = busy_ = playing_ = resyncDeferred_ = false;
  failure_ = nullptr;
  clearCanvasEditing();
  invalidateTransform();
  if (runtimeSession_) {
    // The coroutine takes its state as parameters, which live in its frame. Captures would be lost
    // with the closure at the end of this statement, while the coroutine may still be waiting.
    setSyncFuture(async::SharedFuture<>::from(
        [](PreviewController& self, std::optional<async::SharedFuture<>> skimEnd) -> async::Task<void> {
          try {
            if (skimEnd) co_await *skimEnd;
            co_await self.runtimeSession_->pause();
          } catch (...) {
            // A sequence may have come back during the wait; the failed pause then belongs to a
            // past state and is not reported.
            const bool stillGone = !self.activeSequence_ || !self.activeSequence_();
            if (!self.closed_ && stillGone) self.fail(std::current_exception());
          }
        }(*this, skimEnd)));
  }
  notify();
}

async::Task<void> PreviewController::synchronizeAfter(async::SharedFuture<> skimEnd) {
  try {
    co_await skimEnd;
  } catch (...) {
    // A skimming end that failed leaves the plan to the synchronisation all the same.
  }
  if (closed_) co_return;
  co_await synchronize(0, 0);
}

// The newest run owns ready_ and busy_. If run 6 starts while run 5 waits for the engine, run 5
// finds syncGeneration_ at 6 and drops its result or error. The two counters carry the retries
// made so far from handleSyncFailure into the next run.
async::Task<void> PreviewController::synchronize(int cancelledAttempts, int sourceFailureAttempts) {
  const std::int64_t generation = ++syncGeneration_;
  ready_ = false;
  busy_ = true;
  failure_ = nullptr;
  notify();
  std::exception_ptr error;
  std::optional<execution::ExecutionSyncResult> result;
  try {
    result = co_await execution_->synchronize();
  } catch (...) {
    error = std::current_exception();
  }
  const bool current = !closed_ && generation == syncGeneration_;
  if (!error && current && result->disposition == execution::ExecutionSyncDisposition::applied) {
    ready_ = true;
    failure_ = nullptr;
    if (const auto& latest = runtimeSession_->latestSnapshot()) onSnapshot(*latest);
    // The flag is cleared in an applied run, so a wanted seek outlasts failed and superseded ones.
    // With an empty sequence it is cleared without a seek.
    if (seekAfterSync_) {
      seekAfterSync_ = false;
      if (durationTicks_ > 0) queueSeek(positionTick());
    }
  }
  if (error && current) {
    bool retried = false;
    try {
      retried = co_await handleSyncFailure(error, cancelledAttempts, sourceFailureAttempts);
    } catch (...) {
      if (generation == syncGeneration_) busy_ = false;
      notify();
      throw;
    }
    // The nested run has already settled busy_ and notified.
    if (retried) co_return;
  }
  if (generation == syncGeneration_) {
    busy_ = false;
    notify();
  }
}

// True when a new run took over (and has finished); false when the failure was recorded.
async::Task<bool> PreviewController::handleSyncFailure(std::exception_ptr error, int cancelledAttempts,
                                                       int sourceFailureAttempts) {
  const RuntimeException* runtime = runtimeFailure(error);
  // Counts 0 and 1 start another run and 2 does not, so three cancelled runs in a row end the
  // retries. The source count is passed on unchanged.
  if (runtime != nullptr && runtime->isCancelled() && cancelledAttempts < 2) {
    co_await synchronize(cancelledAttempts + 1, sourceFailureAttempts);
    co_return true;
  }
  if (isSourceFailure(error)) {
    // `runtime` is not null and "mediaID" is a string: isSourceFailure has tested both.
    const std::string mediaId = runtime->nativeDetails().at("mediaID").get<std::string>();
    if (sourceFailureAttempts < 1) {
      co_await synchronize(0, sourceFailureAttempts + 1);
      co_return true;
    }
    // Ends the cycle for one medium. Run 1 fails and is repeated, run 2 fails and marks the
    // medium, run 3 starts with fresh counters. Should runs 3 and 4 still name it, it is already
    // in the map and the failure is recorded.
    if (!unavailableMedia_.contains(mediaId)) {
      markUnavailable(mediaId, runtime->code());
      co_await synchronize(0, 0);
      co_return true;
    }
  }
  fail(error);
  co_return false;
}

// "sourceFailure" arrives as the text "true", not as a boolean. A medium that is no asset of the
// project is not marked, whatever the details say.
bool PreviewController::isSourceFailure(const std::exception_ptr& error) const {
  const RuntimeException* runtime = runtimeFailure(error);
  if (runtime == nullptr || !isMediaFailureCode(runtime->code())) return false;
  const native_bridge::WireMap& details = runtime->nativeDetails();
  const auto media = details.find("mediaID");
  const auto source = details.find("sourceFailure");
  if (media == details.end() || !media->is_string() || source == details.end() || !source->is_string()) return false;
  return source->get<std::string>() == "true" && editorSession_.hasAsset(media->get<std::string>());
}

void PreviewController::markUnavailable(const std::string& mediaId, const std::string& code) {
  unavailableMedia_[mediaId] = code;
  editorSession_.setUnavailableAssets(unavailableMedia_);
}

// Callers with the same URI share one probe, while results are stored by media id: two ids on one
// URI cost one probe and fill two sets of entries.
async::Task<std::optional<native_bridge::MediaInfo>> PreviewController::probeMedia(
    native_bridge::MediaReference media) {
  auto found = probes_.find(media.uri());
  if (found == probes_.end()) {
    found =
        probes_.emplace(media.uri(), async::SharedFuture<native_bridge::MediaInfo>::from(runtime_.probe(media))).first;
  }
  // Copied out of the map, since retry() may clear probes_ during the wait.
  const async::SharedFuture<native_bridge::MediaInfo> probe = found->second;
  std::optional<native_bridge::MediaInfo> info;
  std::exception_ptr error;
  try {
    info = co_await probe;
  } catch (...) {
    error = std::current_exception();
  }
  if (closed_) co_return std::nullopt;
  if (!error) {
    std::vector<CanvasSize>& sizes = videoDisplaySizes_[media.id()];
    sizes.clear();
    for (const native_bridge::RenderSize& size : info->videoDisplaySizes)
      sizes.push_back({size.width(), size.height()});
    videoTrackIds_[media.id()] = info->videoTrackIds;
    colorSpacesByMedia_[media.id()] = info->videoColorSpaces;
    // Layers without a known source size were cached as giving no visual. Without the reset they
    // would stay away until the tick or the canvas changed.
    visualCacheKey_.reset();
    co_return info;
  }
  const RuntimeException* runtime = runtimeFailure(error);
  if (runtime == nullptr) std::rethrow_exception(error);
  // The entry may by now be a newer probe for the same URI, so it is removed only when finished
  // and failed. The next call then probes again.
  if (const auto it = probes_.find(media.uri());
      it != probes_.end() && it->second.isCompleted() && it->second.hasFailed())
    probes_.erase(it);
  if (!isMediaFailureCode(runtime->code())) std::rethrow_exception(error);
  markUnavailable(media.id(), runtime->code());
  co_return std::nullopt;
}

std::optional<std::int64_t> PreviewController::appliedRevision() const {
  if (!execution_ || !execution_->applied()) return std::nullopt;
  return execution_->applied()->plan().revision();
}

void PreviewController::fail(std::exception_ptr error) {
  failWithContext(std::move(error), execution_ ? execution_->diagnosticContext() : native_bridge::WireMap::object());
}

void PreviewController::failWithContext(std::exception_ptr error, native_bridge::WireMap context) {
  if (closed_) return;
  if (!context.is_object()) context = native_bridge::WireMap::object();
  context["timelineId"] = editorSession_.document().id();
  context["nativeSessionId"] = runtimeSession_ ? native_bridge::WireMap(runtimeSession_->id()) : nullptr;
  if (!context.contains("executionRevision")) {
    const std::optional<std::int64_t> revision = appliedRevision();
    context["executionRevision"] = revision ? native_bridge::WireMap(*revision) : nullptr;
  }
  const native_bridge::DiagnosticSink& sink = runtime_.transport().diagnosticsSink();
  if (sink) {
    // `error` is copied into the event and not moved, as failure_ takes it further down.
    native_bridge::reportDiagnostic(sink,
                                    native_bridge::DiagnosticEvent{.component = "preview",
                                                                   .operation = "failure",
                                                                   .error = error,
                                                                   .stackTrace = std::nullopt,
                                                                   .severity = native_bridge::DiagnosticSeverity::error,
                                                                   .context = std::move(context)});
  } else {
#ifndef NDEBUG
    // Engine texts carry local paths: only debug builds print them.
    fmt::print(stderr, "Native preview failed: {}\n", errorText(error));
#endif
  }
  ready_ = false;
  // The pause is requested at once and the coroutine merely waits for it. Its failure is
  // swallowed, so that one failure does not record a second.
  if (playing_ && runtimeSession_) {
    playing_ = false;
    failurePause_ = async::SharedFuture<>::from([](async::SharedFuture<> pause) -> async::Task<void> {
      try {
        co_await pause;
      } catch (...) {}
    }(runtimeSession_->pause()));
  }
  // Set before invalidateTransform, which can notify: listeners called from there already find the
  // failure.
  failure_ = std::move(error);
  invalidateTransform();
  resyncDeferred_ = false;
  notify();
}

async::Task<void> PreviewController::retry() {
  if (closed_ || busy_ || view_ == nullptr) co_return;
  seekAfterSync_ = true;
  probes_.clear();
  unavailableMedia_.clear();
  if (execution_) execution_->invalidateMedia();
  editorSession_.setUnavailableAssets({});
  // Makes the comparison in timelineChanged fail, which starts a run for an unchanged timeline.
  syncedVersion_.reset();
  timelineChanged();
  co_await async::SharedFuture<>(syncFuture_);
}

// Returns once a synchronisation has ended without syncSerial_ moving and no seek is draining.
// Failures count as an end. After a seek the loop starts over, since another run may have begun
// meanwhile.
async::Task<void> PreviewController::waitForPendingPreview() {
  while (true) {
    const std::uint64_t serial = syncSerial_;
    try {
      co_await async::SharedFuture<>(syncFuture_);
    } catch (...) {}
    if (serial != syncSerial_) continue;
    if (!seekDrain_) co_return;
    try {
      co_await async::SharedFuture<>(*seekDrain_);
    } catch (...) {}
  }
}

std::vector<std::string> PreviewController::unavailableAtPlayhead() const {
  std::vector<std::string> names;
  if (!execution_ || !execution_->applied()) return names;
  const execution::CompiledExecution& applied = *execution_->applied();
  std::int64_t tick = positionTick();
  // The ranges below exclude their end, so a playhead at the end would match nothing: with 1000
  // ticks, 1000 is read as 999.
  if (durationTicks_ >= 1 && tick >= durationTicks_) tick = durationTicks_ - 1;
  const double t = static_cast<double>(tick) / static_cast<double>(kTicksPerSecond);
  // The occurrences come from the applied plan, so their ids are looked up in the version it was
  // compiled from.
  const timeline::TimelineQuery& query = applied.input().version()->sharedQuery();
  for (const native_bridge::UnavailableMediaOccurrence& occurrence : applied.unavailable()) {
    const double start = occurrence.timelineRange.start().seconds();
    if (!(start <= t && t < start + occurrence.timelineRange.duration().seconds())) continue;
    const auto handle = query.elementById(timeline::ElementId(occurrence.elementId));
    if (!handle || !query.ownerOf(*handle)) continue;
    const auto& name = query.element(*handle).name();
    std::string shown = name ? *name : occurrence.elementId;
    if (std::find(names.begin(), names.end(), shown) == names.end()) names.push_back(std::move(shown));
  }
  return names;
}

}  // namespace velmor::preview
