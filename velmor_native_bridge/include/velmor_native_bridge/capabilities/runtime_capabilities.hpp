#pragma once
// What the engine says it supports: its contract version and a feature table of availability
// names ("playback.preview", "media.trackSelection", "plan.generatedText", ...).

#include <cstdint>
#include <map>
#include <string>

#include <velmor_native_bridge/model/wire_error.hpp>

namespace velmor::native_bridge {

enum class CapabilityAvailability { available, conditional, notImplemented, unknownCapability };

class RuntimeCapabilities {
 public:
  RuntimeCapabilities(std::int64_t contractVersion, std::map<std::string, std::string> features)
      : contractVersion_(contractVersion), features_(std::move(features)) {}

  // The reply must be a map with an integer "contractVersion" and a "features" map of texts; any
  // other shape throws nlohmann's type error.
  [[nodiscard]] static RuntimeCapabilities fromReply(const WireMap& reply);

  [[nodiscard]] std::int64_t contractVersion() const noexcept { return contractVersion_; }
  [[nodiscard]] const std::map<std::string, std::string>& features() const noexcept { return features_; }
  // The availability whose name is exactly the feature's text; unknownCapability otherwise.
  [[nodiscard]] CapabilityAvailability query(const std::string& capability) const;

 private:
  std::int64_t contractVersion_;
  std::map<std::string, std::string> features_;
};

}  // namespace velmor::native_bridge
