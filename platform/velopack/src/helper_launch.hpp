#pragma once
// Starts the apply helper and waits for its answer: it checks the request and the package, locks
// the install against a second apply and then waits for this process on its own; its exit status
// 0 means it took the task, anything else comes with its message.

#include <expected>
#include <filesystem>
#include <string>

#include <velmor_velopack/apply_request.hpp>

namespace velmor::velopack::detail {

[[nodiscard]] std::expected<void, std::string> launchApplyHelper(const std::filesystem::path& helper,
                                                                 const ApplyRequest& request);

}  // namespace velmor::velopack::detail
