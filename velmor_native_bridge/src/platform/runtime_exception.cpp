/*
 * Builds the runtime's exception, either from an error sent by the platform or from fixed local
 * cases such as a closed session. The code, domain, message and details are stored separately and
 * also joined into the text that what() returns. Platform details are read leniently: a member of
 * the wrong type falls back to a default instead of raising a second error.
 */
#include <velmor_native_bridge/platform/runtime_exception.hpp>

#include <utility>

namespace velmor::native_bridge {

namespace {
std::string describe(const std::string& code, const std::string& message, const std::string& domain,
                     const WireMap& details) {
  std::string text = "RuntimeException(" + domain + "/" + code + "): " + message;
  if (details.is_object() && !details.empty()) text += " " + detailsText(details);
  return text;
}
}  // namespace

// Renders for reading, not for parsing: strings lose their quotes at any depth, so the array
// [1,"a",null] becomes [1, a, null]. Strings don't reach dump, which by default throws on invalid
// UTF-8.
std::string detailsText(const WireMap& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    std::string text = "{";
    bool first = true;
    for (const auto& [key, entry] : value.items()) {
      if (!first) text += ", ";
      first = false;
      text += key + ": " + detailsText(entry);
    }
    return text + "}";
  }
  if (value.is_array()) {
    std::string text = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) text += ", ";
      text += detailsText(value[i]);
    }
    return text + "]";
  }
  return value.dump();
}

// The base class is initialised first, so describe reads the arguments before the members move
// them away. Details that aren't an object are replaced by an empty one.
RuntimeException::RuntimeException(std::string code, std::string message, std::string domain, bool retryable,
                                   WireMap nativeDetails)
    : std::runtime_error(describe(code, message, domain, nativeDetails)),
      code_(std::move(code)),
      message_(std::move(message)),
      domain_(std::move(domain)),
      retryable_(retryable),
      nativeDetails_(nativeDetails.is_object() ? std::move(nativeDetails) : WireMap::object()) {}

RuntimeException RuntimeException::fromPlatform(const std::string& code, const std::optional<std::string>& message,
                                                const WireMap& details) {
  const WireMap empty = WireMap::object();
  // Lets the lookups below run on an empty object when the details are null or of another type.
  const WireMap& d = details.is_object() ? details : empty;
  std::string domain = "platform";
  if (const auto it = d.find("domain"); it != d.end() && it->is_string()) domain = it->get<std::string>();
  const auto retry = d.find("retryable");
  // Only a real boolean true counts; the number 1 or the text "true" leaves the error not
  // retryable.
  const bool retryable = retry != d.end() && retry->is_boolean() && retry->get<bool>();
  WireMap native = WireMap::object();
  if (const auto it = d.find("platformDetails"); it != d.end() && it->is_object()) native = *it;
  // A missing message is replaced by the code, but an empty one is kept.
  return RuntimeException(code, message.value_or(code), std::move(domain), retryable, std::move(native));
}

RuntimeException RuntimeException::closed() { return RuntimeException("closed", "Session is closed"); }

RuntimeException RuntimeException::cancelled() {
  return RuntimeException("cancelled", "Execution preparation cancelled");
}

RuntimeException RuntimeException::skimmingUnavailable() {
  return RuntimeException("invalidState", "Skimming is unavailable");
}

RuntimeException RuntimeException::generatedTextUnavailable() {
  return RuntimeException("unsupported", "Generated text is unavailable on this platform");
}

RuntimeException RuntimeException::recoveryFailed() {
  return RuntimeException("invalidState", "Playback recovery did not restore availability", "playback");
}

// Repeats the method name in the details, so a caller can read it from capability without picking
// apart the message.
RuntimeException RuntimeException::notImplemented(const std::string& method) {
  return RuntimeException("unsupported", "Runtime method " + method + " is not implemented", "platform", false,
                          WireMap{{"reason", "notImplemented"}, {"capability", method}});
}

}  // namespace velmor::native_bridge
