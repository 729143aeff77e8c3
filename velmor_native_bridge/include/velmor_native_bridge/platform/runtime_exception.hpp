#pragma once
// RuntimeException: the failure of every engine call and of the runtime client's own refusals.
//
// Five immutable fields: code, message (the code when the source gives none), domain ("platform"
// when the source gives none), retryable (true only when the source says exactly true) and the
// engine's platform details, copied. Text form:
//   RuntimeException(<domain>/<code>): <message>[ {<key>: <value>, ...}]

#include <optional>
#include <stdexcept>
#include <string>

#include <velmor_native_bridge/model/wire_error.hpp>

namespace velmor::native_bridge {

class RuntimeException : public std::runtime_error {
 public:
  // `nativeDetails` must be an object (anything else is kept as the empty object).
  RuntimeException(std::string code, std::string message, std::string domain = "platform", bool retryable = false,
                   WireMap nativeDetails = WireMap::object());

  // A channel-level error {code, message, details}: domain, retryable and "platformDetails" are
  // read from details when it is an object.
  [[nodiscard]] static RuntimeException fromPlatform(const std::string& code, const std::optional<std::string>& message,
                                                     const WireMap& details);

  // The client's own refusals.
  [[nodiscard]] static RuntimeException closed();               // platform/closed "Session is closed"
  [[nodiscard]] static RuntimeException cancelled();            // platform/cancelled "Execution preparation cancelled"
  [[nodiscard]] static RuntimeException skimmingUnavailable();  // platform/invalidState
  [[nodiscard]] static RuntimeException generatedTextUnavailable();  // platform/unsupported
  [[nodiscard]] static RuntimeException recoveryFailed();            // playback/invalidState
  // platform/unsupported "Runtime method <method> is not implemented": the channel has no handler.
  [[nodiscard]] static RuntimeException notImplemented(const std::string& method);

  [[nodiscard]] const std::string& code() const noexcept { return code_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::string& domain() const noexcept { return domain_; }
  [[nodiscard]] bool retryable() const noexcept { return retryable_; }
  [[nodiscard]] const WireMap& nativeDetails() const noexcept { return nativeDetails_; }
  [[nodiscard]] bool isCancelled() const noexcept { return code_ == "cancelled"; }

 private:
  std::string code_;
  std::string message_;
  std::string domain_;
  bool retryable_;
  WireMap nativeDetails_;
};

// The text form of a map or value as the exception shows its details: {key: value, ...}, lists
// as [a, b], texts without quotes.
[[nodiscard]] std::string detailsText(const WireMap& value);

}  // namespace velmor::native_bridge
