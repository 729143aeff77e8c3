#pragma once
// Proxies: the rules that turn a request into a `ProxyPlan`, the proxy job (transcode, probe,
// verify), and the background proxy tasks of a media-services context.
//
// Everything here runs on its caller's thread except the task workers: one detached thread per
// task, named "velmor-" + the task ID, holding its own `ProxyContext` copy, so a session's task
// registry, queue and assessment registry outlive the session until its last worker ends. At most
// 2 jobs of a context hold a run slot, admitted strictly in start order; at most 130 tasks wait or
// run; the registry keeps the 256 most recently finished. No function holds two of the context's
// locks at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_media/media_records.hpp>
#include <velmor_media/media_service_error.hpp>
#include <velmor_media/media_service_store.hpp>
#include <velmor_windows_media_foundation/proxy_transcode.hpp>

namespace velmor::media {

inline constexpr std::uint64_t kMaximumRunningProxyJobs = 2;
inline constexpr std::uint64_t kMaximumPendingProxyJobs = 128;
inline constexpr std::chrono::milliseconds kProxyQueueWaitStep{50};

// The transcoder's shape (run_proxy_transcode's): source, destination as written, hevc, width,
// height, include audio, job.
using ProxyTranscoder = std::function<std::expected<std::filesystem::path, windows_media_foundation::TranscodeError>(
    std::string_view, std::string_view, bool, std::uint32_t, std::uint32_t, bool, const TranscodeJob&)>;

// The shared objects the proxy operations work on; copies share them.
struct ProxyContext {
  AssessmentRegistryRef assessment_registry;
  std::shared_ptr<MediaTaskRegistry> task_registry;
  std::shared_ptr<ProxyQueue> proxy_queue;
  std::shared_ptr<std::atomic<std::uint64_t>> task_counter;
  ProxyTranscoder transcode;  // run_proxy_transcode unless a test puts another in
};

struct ProxyPlan {
  std::filesystem::path source;             // canonical
  std::vector<CapabilityLoss> losses;       // in the order hdr, alpha, additionalTracks
  std::optional<std::int32_t> audio_track;  // present exactly when include_audio
  std::int32_t video_track = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ProxyCodec codec = ProxyCodec::h264;
  bool include_audio = false;
  bool source_is_hdr = false;
};

// "Hdr", "Alpha", "ColorMetadata", "AdditionalTracks": the names messages use.
[[nodiscard]] std::string_view capability_loss_display_name(CapabilityLoss loss) noexcept;

// d × s rounded half away from zero, at least 2, made even by adding 1; invalidArgument "scaled
// proxy dimensions exceed native limits" beyond 4,294,967,294.
[[nodiscard]] MediaResult<std::uint32_t> scale_proxy_dimension(std::uint32_t dimension, double scale);

// The rules in order, stopping at the first refusal; may wait for the source's assessment.
[[nodiscard]] MediaResult<ProxyPlan> check_proxy_rules(const TranscodeRequest& request, const ProxyContext& context);
// The rules, then every loss not allowed refuses the plan.
[[nodiscard]] MediaResult<ProxyPlan> plan_proxy(const TranscodeRequest& request, const ProxyContext& context);
// Never fails: a refusal is unsupported with the refusing message as its reason.
[[nodiscard]] BackendDecision evaluate_proxy(const ProxyContext& context, const TranscodeRequest& request);

// The transcoder's error as a service error: message and detail its text.
[[nodiscard]] MediaServiceError transcode_service_error(const windows_media_foundation::TranscodeError& error);

struct VerifiedProxy {
  std::map<std::int32_t, std::int32_t> track_mapping;  // source track ID -> proxy track ID
  std::uint64_t byte_count = 0;
};
// The checks of a written proxy (its probe, then its file) against its plan.
[[nodiscard]] MediaResult<VerifiedProxy> verify_generated_proxy(const ProxyPlan& plan, const MediaInfo& probe);

// Plan, transcode, probe and verify; a written file that fails the probe or the checks is deleted.
[[nodiscard]] MediaResult<MediaRepresentation> run_proxy_job(const ProxyContext& context,
                                                             const TranscodeRequest& request, const TranscodeJob& job);
// The job with a job handle nobody else sees.
[[nodiscard]] MediaResult<MediaRepresentation> create_proxy(const ProxyContext& context,
                                                            const TranscodeRequest& request);

// "startProxy": plans at once, queues the task and starts its worker; answers "windows-proxy-N".
[[nodiscard]] MediaResult<std::string> run_proxy_task_queue(const ProxyContext& context,
                                                            const TranscodeRequest& request);
// None for an ID that no task has.
[[nodiscard]] MediaResult<std::optional<MediaTaskSnapshot>> media_task_snapshot(const ProxyContext& context,
                                                                                std::string_view id);
// Flags a queued or running task; its worker sets the final state. A finished task is left alone.
[[nodiscard]] MediaResult<void> cancel_media_task(const ProxyContext& context, std::string_view id);

// Engine shutdown: every live proxy job is cancelled, no worker starts any more, and the workers
// are joined, waiting up to `deadline` for them to end. True when none runs any more.
bool shutdown_proxy_tasks(std::chrono::milliseconds deadline = std::chrono::seconds(2));

namespace detail {
// For tests: the full names of the proxy workers that are still registered (running or not yet
// reaped), in start order.
[[nodiscard]] std::vector<std::string> proxy_worker_names();
}  // namespace detail

}  // namespace velmor::media
