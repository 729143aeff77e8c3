#pragma once
// What the screens that show model downloads read: one immutable snapshot of the processing
// resources per change of the repository (every received chunk included), and the confirmation the
// user gives before a download is cancelled.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <vector>

#include <velmor/integrations/runtime/processing_resources.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

class QWidget;

namespace velmor::integrations::runtime {

struct ProcessingResourcesSnapshot {
  std::vector<ProcessingResourceInstall> installs;  // one per catalogue package, in its order
  std::set<ProcessingCapability> paused;
  std::map<ProcessingCapability, std::int64_t> rates;  // every catalogue capability; 0 unless downloading
  bool subtitleDownloading = false;
  bool subtitlePaused = false;
  std::int64_t subtitleDownloadedBytes = 0;
  std::int64_t subtitleTotalBytes = 0;
  std::int64_t subtitleBytesPerSecond = 0;  // 0 while paused

  [[nodiscard]] static ProcessingResourcesSnapshot of(const ProcessingResourceRepository& repository);
  friend bool operator==(const ProcessingResourcesSnapshot&, const ProcessingResourcesSnapshot&) = default;
};

// Lists every field.
std::ostream& operator<<(std::ostream& out, const ProcessingResourcesSnapshot& snapshot);

// The snapshot of one repository, replaced on each of its notifications (an equal one tells no one).
class ProcessingResources final : public providers::Notifier<ProcessingResourcesSnapshot> {
 public:
  explicit ProcessingResources(std::shared_ptr<ProcessingResourceRepository> repository)
      : repository_(std::move(repository)) {}
  ProcessingResourcesSnapshot build(providers::Ref& ref) override;

 private:
  std::shared_ptr<ProcessingResourceRepository> repository_;
};

// Keyed by the repository; disposed when nobody watches it.
extern const providers::Family<ProcessingResourceRepository*, providers::NotifierProvider<ProcessingResources>>
    processingResourcesProvider;

// The 400-pixel dialog "Cancel download?" over the window of `context`: true only when the user
// chose "Cancel download"; "Continue downloading" and every other way of closing it give false.
[[nodiscard]] async::Task<bool> confirmResourceDownloadCancellation(QWidget* context);

}  // namespace velmor::integrations::runtime

template <>
struct std::hash<velmor::integrations::runtime::ProcessingResourcesSnapshot> {
  std::size_t operator()(const velmor::integrations::runtime::ProcessingResourcesSnapshot& s) const noexcept;
};
