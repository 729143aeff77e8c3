#pragma once
// BackgroundRemovalController: one download-and-start of a background removal for one clip. It
// downloads the matting model first when asked, configures the session's background removal
// service with the processing worker and the model, and queues one task; the task itself runs in
// the service. One run at a time: `start` is ignored while the state is downloading or starting.
//
//   idle, started, cancelled, failed —start(download)→ downloading —model there→ starting
//   —task queued→ started;  downloading —cancelled→ cancelled;  —download failed→ failed(download);
//   starting —refused by the service→ failed(rejected, its message); —anything else→ failed(start)
//
// A run holds a views lease on the timeline session and keeps its provider alive; both are let go
// on every path. A cancel or a disposal that comes while the model downloads keeps the task from
// starting even when the download completes. UI thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include <velmor/features/media/processing_targets.hpp>
#include <velmor/integrations/runtime/processing_resources.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::media {

using integrations::runtime::ProcessingResourceRepository;

enum class BackgroundRemovalFailure : std::uint8_t { download, start, rejected };

struct RemovalIdle {
  friend bool operator==(const RemovalIdle&, const RemovalIdle&) = default;
};
struct RemovalDownloading {
  friend bool operator==(const RemovalDownloading&, const RemovalDownloading&) = default;
};
struct RemovalStarting {
  friend bool operator==(const RemovalStarting&, const RemovalStarting&) = default;
};
struct RemovalStarted {
  friend bool operator==(const RemovalStarted&, const RemovalStarted&) = default;
};
struct RemovalCancelled {
  friend bool operator==(const RemovalCancelled&, const RemovalCancelled&) = default;
};
struct RemovalFailed {
  BackgroundRemovalFailure failure = BackgroundRemovalFailure::start;
  std::optional<std::string> message;
  friend bool operator==(const RemovalFailed&, const RemovalFailed&) = default;
};

using BackgroundRemovalState =
    std::variant<RemovalIdle, RemovalDownloading, RemovalStarting, RemovalStarted, RemovalCancelled, RemovalFailed>;

// "BackgroundRemovalFailure.download", …
[[nodiscard]] std::string toString(BackgroundRemovalFailure failure);
// "BackgroundRemovalState.idle()", …, "BackgroundRemovalState.failed(failure: …, message: …)".
[[nodiscard]] std::string toString(const BackgroundRemovalState& state);
// Downloading or starting.
[[nodiscard]] bool busy(const BackgroundRemovalState& state) noexcept;

struct BackgroundRemovalKey {
  TimelineSessionKey session;
  detail::BackgroundRemovalClipTarget target;
  friend bool operator==(const BackgroundRemovalKey&, const BackgroundRemovalKey&) = default;
};
std::ostream& operator<<(std::ostream& out, const BackgroundRemovalKey& key);

}  // namespace velmor::features::media

template <>
struct std::hash<velmor::features::media::BackgroundRemovalKey> {
  std::size_t operator()(const velmor::features::media::BackgroundRemovalKey& key) const noexcept {
    return std::hash<velmor::features::media::TimelineSessionKey>{}(key.session) * 31 +
           velmor::features::media::detail::hashOf(key.target);
  }
};

namespace velmor::features::media {

class BackgroundRemovalController final : public providers::Notifier<BackgroundRemovalState> {
 public:
  explicit BackgroundRemovalController(BackgroundRemovalKey key);
  ~BackgroundRemovalController() override;

  BackgroundRemovalState build(providers::Ref& ref) override;

  [[nodiscard]] const BackgroundRemovalKey& key() const noexcept { return key_; }
  // AppException(timelineSessionClosed) before anything changes when no lease can be taken.
  async::Task<void> start(std::shared_ptr<ProcessingResourceRepository> repository, bool download = false);
  void togglePause(ProcessingResourceRepository& repository);
  // On the run's repository, else on `repository`.
  void cancel(const std::shared_ptr<ProcessingResourceRepository>& repository);
  [[nodiscard]] bool cancelRequested() const noexcept;

  struct Core;

 private:
  BackgroundRemovalKey key_;
  std::shared_ptr<Core> core_;
  std::optional<providers::Ref> ref_;
};

// "backgroundRemovalControllerProvider", by (timeline session, target); disposed when unwatched
// and no run keeps it.
extern const providers::Family<BackgroundRemovalKey, providers::NotifierProvider<BackgroundRemovalController>>
    backgroundRemovalControllerProvider;

}  // namespace velmor::features::media
