#pragma once
// What the two halves of the projects notifier share: the build's own state and small helpers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "../project/workspace_failure.hpp"
#include <velmor/errors/app_failure.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/stream.hpp>

namespace velmor::workspace {

struct Projects::Run {
  providers::AliveToken token;
  // Completes once the state has its first value; fails as the build failed.
  async::SharedFuture<> loaded;
  std::shared_ptr<ProjectWorkspace> workspace;
  // Raised by every gated operation and every navigation that changes the shown timeline.
  std::uint64_t navigation = 0;
  struct PendingOpen {
    std::string projectId;
    std::string timelineId;
    async::SharedFuture<bool> result;
    std::uint64_t serial = 0;
  };
  std::optional<PendingOpen> pendingOpen;
  std::uint64_t pendingSerial = 0;
  // The tail of the queue that stores the last opened timeline.
  async::SharedFuture<> rememberTail = async::SharedFuture<>::ready();
  async::StreamSubscription<ProjectAssetsChanged> assetChanges;
};

namespace projects_detail {

// Leading and trailing white space removed.
[[nodiscard]] std::string trimmed(const std::string& text);

}  // namespace projects_detail

}  // namespace velmor::workspace
