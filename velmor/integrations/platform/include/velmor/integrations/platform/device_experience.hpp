#pragma once
// The device class that selects desktop or phone layouts and themes, and the two capability flags
// that gate file features. On this platform the class is always desktop and both flags are true.
//
// `deviceExperienceProvider` holds the detector's fallback; the application's entry overrides it
// with the value detected at start-up, before the first frame.

#include <ostream>
#include <string>
#include <string_view>

#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::integrations::platform {

enum class DeviceExperience { desktop, phone };

// "DeviceExperience.desktop", "DeviceExperience.phone".
[[nodiscard]] std::string_view deviceExperienceText(DeviceExperience experience) noexcept;
std::ostream& operator<<(std::ostream& out, DeviceExperience experience);

struct DisplaySize {
  double width = 0;
  double height = 0;
};

class DeviceExperienceDetector {
 public:
  // The first view's display size (zero without a display) and pixel ratio (1 without one).
  [[nodiscard]] static async::Task<DeviceExperience> detect(DisplaySize size, double devicePixelRatio);
  [[nodiscard]] static DeviceExperience fallback() noexcept { return DeviceExperience::desktop; }
};

struct PlatformCapabilities {
  bool canImportFiles = true;  // media import and assistant attachments are offered
  bool isDesktop = true;       // desktop media browser, "show in file manager", native drop regions
  friend bool operator==(const PlatformCapabilities&, const PlatformCapabilities&) = default;
};

[[nodiscard]] const providers::Provider<DeviceExperience>& deviceExperienceProvider();
[[nodiscard]] const providers::Provider<PlatformCapabilities>& platformCapabilitiesProvider();

}  // namespace velmor::integrations::platform
