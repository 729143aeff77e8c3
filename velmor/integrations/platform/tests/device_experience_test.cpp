/*
 * Checks that the detector answers desktop for an empty display as well as a phone-sized one, and
 * that the providers give their defaults until a container overrides them.
 */
#include <velmor/integrations/platform/device_experience.hpp>

#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::integrations::platform {
namespace {

DeviceExperience detected(DisplaySize size, double ratio) {
  // No executor is run here: detect finishes without waiting for anything, so its future is
  // expected to be complete at once and await_resume can be called directly. A detector that
  // really suspended would need something to drive it first.
  const auto future = async::SharedFuture<DeviceExperience>::from(DeviceExperienceDetector::detect(size, ratio));
  auto awaiter = future.operator co_await();
  return awaiter.await_resume();
}

TEST(DeviceExperienceDetector, AnswersDesktopWhateverTheDisplay) {
  EXPECT_EQ(detected({0, 0}, 1), DeviceExperience::desktop);
  EXPECT_EQ(detected({390, 844}, 3), DeviceExperience::desktop);
  EXPECT_EQ(deviceExperienceText(DeviceExperience::desktop), "DeviceExperience.desktop");
  EXPECT_EQ(deviceExperienceText(DeviceExperience::phone), "DeviceExperience.phone");
}

TEST(DeviceExperienceProviders, GiveTheFallbackUntilTheEntryOverridesIt) {
  async::ManualExecutor executor;
  providers::ProviderContainer plain(executor);
  EXPECT_EQ(plain.read(deviceExperienceProvider()), DeviceExperience::desktop);
  EXPECT_EQ(plain.read(platformCapabilitiesProvider()), (PlatformCapabilities{true, true}));
  // The override belongs to this container alone; the shared provider object is not changed by it.
  providers::ProviderContainer overridden(executor,
                                          {deviceExperienceProvider().overrideWithValue(DeviceExperience::phone)});
  EXPECT_EQ(overridden.read(deviceExperienceProvider()), DeviceExperience::phone);
}

}  // namespace
}  // namespace velmor::integrations::platform
