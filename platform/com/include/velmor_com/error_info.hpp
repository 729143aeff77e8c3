#pragma once
// The thread's error information: the description a failing call leaves behind for its caller.
//
// Each thread holds at most one `ErrorInfo`. `SetErrorInfo` replaces it; `GetErrorInfo` hands it
// over and clears the slot, so one failure is read once. `RoOriginateErrorW` originates a failure
// with a restricted description (the text meant for the caller's diagnostics), as the platform's
// runtime does.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <velmor_com/hresult.hpp>

namespace velmor::com {

class ErrorInfo {
 public:
  ErrorInfo(std::string description, std::string restricted_description = {}, HRESULT error = S_OK)
      : description_(std::move(description)),
        restricted_description_(std::move(restricted_description)),
        error_(error) {}

  // The general description (IErrorInfo::GetDescription).
  [[nodiscard]] const std::string& GetDescription() const noexcept { return description_; }
  // The restricted description (IRestrictedErrorInfo); empty when none was given.
  [[nodiscard]] const std::string& GetRestrictedDescription() const noexcept { return restricted_description_; }
  // The HRESULT the information was originated with; S_OK when it was set without one.
  [[nodiscard]] HRESULT error() const noexcept { return error_; }

 private:
  std::string description_;
  std::string restricted_description_;
  HRESULT error_;
};

// Replaces the thread's error information (null clears it).
void SetErrorInfo(std::shared_ptr<const ErrorInfo> info) noexcept;
// Takes the thread's error information, leaving none; null when there is none.
[[nodiscard]] std::shared_ptr<const ErrorInfo> GetErrorInfo() noexcept;
// Sets error information whose restricted description is `message` (and whose description is the
// system text of `error`, when there is one). False, and nothing set, for a success value.
bool RoOriginateErrorW(HRESULT error, std::string_view message);

}  // namespace velmor::com
