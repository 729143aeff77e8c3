/*
 * Sets up and takes down the shared state of the preview reader tests. VirtualTime installs its
 * clock before the reader script and clears both on destruction, so its scope must enclose the
 * readers it is meant to affect.
 */
#include "support/preview_fixture.hpp"

#include <thread>

#include <gtest/gtest.h>

#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::windows_media_foundation::testing {

PlatformStarted::PlatformStarted() { EXPECT_EQ(mf::MFStartup(mf::MF_VERSION), com::S_OK); }
PlatformStarted::~PlatformStarted() { (void)mf::MFShutdown(); }

DecodeDeviceManager make_manager() {
  auto device = gpu::D3D11CreateDevice(nullptr);
  EXPECT_TRUE(device);
  auto manager = create_decode_device_manager(*device);
  EXPECT_TRUE(manager);
  return *manager;
}

PreviewTrack first_video_track(const std::filesystem::path& file) {
  auto table = build_native_track_table(file);
  EXPECT_TRUE(table) << table.error().message();
  auto track = select_native_video_track(*table, 0);
  EXPECT_TRUE(track) << track.error().message();
  return *track;
}

VirtualTime::VirtualTime(std::shared_ptr<mf::ReaderScript> script) : clock_(std::make_shared<gpu::VirtualWaitClock>()) {
  mf::set_wait_clock(clock_);
  mf::script_new_readers(std::move(script));
}

VirtualTime::~VirtualTime() {
  mf::script_new_readers(nullptr);
  mf::set_wait_clock(nullptr);
}

// Spins without a time limit, so `threads` must not exceed the number that will really block.
// Stepping the clock before they wait would make the outcome depend on thread scheduling.
void VirtualTime::advance_when_waiting(std::uint32_t threads, std::chrono::nanoseconds step) {
  while (clock_->waiting() < threads) std::this_thread::yield();
  clock_->advance(step);
}

}  // namespace velmor::windows_media_foundation::testing
