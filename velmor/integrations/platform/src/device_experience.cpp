/*
 * Tells which device experience and platform capabilities apply, as an asynchronous detector, two
 * providers and a text form. The detector and the experience provider both take their answer from
 * DeviceExperienceDetector::fallback(), so they agree unless a container overrides the provider.
 */
#include <velmor/integrations/platform/device_experience.hpp>

namespace velmor::integrations::platform {

std::string_view deviceExperienceText(DeviceExperience experience) noexcept {
  return experience == DeviceExperience::phone ? "DeviceExperience.phone" : "DeviceExperience.desktop";
}

std::ostream& operator<<(std::ostream& out, DeviceExperience experience) {
  return out << deviceExperienceText(experience);
}

async::Task<DeviceExperience> DeviceExperienceDetector::detect(DisplaySize, double) {
  // Every display of this platform is a desktop one, whatever its size and ratio.
  co_return fallback();
}

const providers::Provider<DeviceExperience>& deviceExperienceProvider() {
  // The function-local static is built on the first call and shared by later ones, so readers and
  // overrides refer to the same provider object.
  static const providers::Provider<DeviceExperience> provider(
      "deviceExperienceProvider", [](providers::Ref&) { return DeviceExperienceDetector::fallback(); });
  return provider;
}

const providers::Provider<PlatformCapabilities>& platformCapabilitiesProvider() {
  static const providers::Provider<PlatformCapabilities> provider(
      "platformCapabilitiesProvider", [](providers::Ref&) { return PlatformCapabilities{}; });
  return provider;
}

}  // namespace velmor::integrations::platform
