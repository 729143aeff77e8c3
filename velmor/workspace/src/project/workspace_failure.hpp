#pragma once
// The workspace's failures: the application error of a code, with a detail where there is one.

#include <optional>
#include <string>
#include <utility>

#include <velmor/errors/app_failure.hpp>

namespace velmor::workspace {

[[noreturn]] inline void fail(errors::AppErrorCode code, std::optional<std::string> detail = std::nullopt) {
  throw errors::AppException(errors::AppFailure(code, std::move(detail)));
}

}  // namespace velmor::workspace
