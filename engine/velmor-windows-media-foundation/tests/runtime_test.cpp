/*
 * Checks the wording of the error types and what a start_media_foundation guard does to two
 * counts: COM initializations on the calling thread and Media Foundation startups. The runtime
 * tests run on a thread of their own, take a baseline of the startup count, let guards go out of
 * scope and compare. Failures are injected through hooks that hold until one MFStartup or
 * MFShutdown call consumes them, so a test that arms a hook must also spend it.
 */
#include <velmor_windows_media_foundation/runtime.hpp>

#include <thread>

#include <gtest/gtest.h>

#include <velmor_com/apartment.hpp>
#include <velmor_com/error_info.hpp>
#include <velmor_media_foundation/core.hpp>

namespace velmor::windows_media_foundation {
namespace {

using playback_contract::MediaFoundationStage;
using playback_contract::MediaFoundationStep;

// Each case runs on a fresh thread, so its apartment starts empty.
template <class F>
void on_new_thread(F f) {
  // Joining at once keeps the calling test waiting, so captures by reference would stay valid and
  // failures land in the right test. An ASSERT inside `f` leaves just `f`.
  std::thread(f).join();
}

TEST(ErrorTexts, ReadAsTheirDisplayForms) {
  auto info = std::make_shared<const com::ErrorInfo>("general", "restricted\r\n");
  auto startup =
      MediaFoundationStartupError::call_failed(MediaFoundationStep::Startup, com::WindowsError{com::E_FAIL, nullptr});
  // `text` is built while the table is initialized. The MF_E_INVALIDMEDIATYPE row compares 33
  // characters, the 31 of the fixed prefix plus "Th", so the rest of that description may vary.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {MediaError::missing_audio_track(std::nullopt).message(), "media source has no audio track"},
      {MediaError::missing_audio_track(3).message(), "audio track 3 does not exist"},
      {MediaError::missing_video_track(12).message(), "video track 12 does not exist"},
      {MediaError::software("bad").message(), "FFmpeg: bad"},
      {MediaError::probe_fallback(MediaError::source_unavailable("/m.mp4"), "no demuxer").message(),
       "MF: media source is unavailable: /m.mp4; FFmpeg: no demuxer"},
      // A code the table lacks reads as the code alone.
      {MediaError::native(MediaFoundationStage::Decode, {com::hresult(0x0000000AU), nullptr}).message(),
       "Media Foundation Decode failed: 0x0000000A"},
      // The restricted description wins, its trailing CR LF trimmed.
      {MediaError::native(MediaFoundationStage::Open, {com::E_FAIL, info}).message(),
       "Media Foundation Open failed: restricted (0x80004005)"},
      {MediaError::startup(startup).message(),
       "Media Foundation startup failed: Media Foundation Startup failed: Unspecified error (0x80004005)"},
      {MediaFoundationStartupError::com_setup({}).message(), "Media Foundation COM setup failed: COM requires Windows"},
      {PlayerError::event_failed(com::hresult(0x0000000AU)).message(),
       "Media Foundation playback event failed: HRESULT 0x0000000A"},
      {PlayerError::make(PlayerError::Kind::TimedOut, "seek completion").message(),
       "Media Foundation seek completion timed out"},
      {TranscodeError::profile_rejected(3).message(),
       "Windows cannot execute the proxy profile: TranscodeFailureReason(3)"},
      {TranscodeError::call_failed(TranscodeStage::Encode, {com::MF_E_INVALIDMEDIATYPE, nullptr})
           .message()
           .substr(0, 33),
       "media transcode Encode failed: Th"},
      {TranscodeError::make(TranscodeError::Kind::Cancelled).message(), "media transcode was cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Copying must give the copy its own inner error, hence the differing native_error() pointers,
// while the immutable ErrorInfo stays one shared object. ASSERT_NE also stops the test if both
// pointers are null, before the dereference below.
TEST(ErrorTexts, ACopySharesTheErrorInformationAndDuplicatesTheInnerError) {
  auto info = std::make_shared<const com::ErrorInfo>("d");
  auto original = MediaError::probe_fallback(MediaError::native(MediaFoundationStage::Open, {com::E_FAIL, info}), "x");
  auto copy = original;
  EXPECT_EQ(copy.message(), original.message());
  ASSERT_NE(copy.native_error(), original.native_error());
  EXPECT_EQ(copy.native_error()->windows_error().info, info);
}

TEST(MediaFoundationRuntime, NestedGuardsKeepTheOuterStartedAndAnExistingApartment) {
  on_new_thread([] {
    ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED), com::S_OK);
    // Later checks are relative to this reading, so startups still open elsewhere in the run do
    // not disturb them.
    const auto before = mf::media_foundation_startup_count();
    {
      auto outer = start_media_foundation();
      ASSERT_TRUE(outer.has_value());
      {
        auto inner = start_media_foundation();
        ASSERT_TRUE(inner.has_value());
        // One from the CoInitializeEx above and one from either guard: 1 + 2 = 3.
        EXPECT_EQ(com::apartment_init_count(), 3U);
      }
      EXPECT_TRUE(outer->media_foundation_started());
      // The inner guard is gone and its startup with it, which leaves the outer guard's single
      // one.
      EXPECT_EQ(mf::media_foundation_startup_count(), before + 1);
      EXPECT_EQ(mf::require_started(), com::S_OK);
    }
    EXPECT_EQ(mf::media_foundation_startup_count(), before);
    EXPECT_EQ(com::current_apartment(), com::COINIT_MULTITHREADED);  // the thread's own stays
    // Balances the CoInitializeEx at the top; the guards have already released theirs.
    com::CoUninitialize();
  });
}

TEST(MediaFoundationRuntime, AnApartmentThreadedThreadGetsComSetupAndNoStartup) {
  on_new_thread([] {
    // A thread in this mode refuses a later request for the multithreaded one with 0x80010106, the
    // code expected in the message below.
    ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED), com::S_OK);
    mf::fail_next_startup(com::E_FAIL);  // would show if MFStartup were reached
    auto guard = start_media_foundation();
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().kind, MediaFoundationStartupError::Kind::ComSetup);
    EXPECT_EQ(guard.error().message(),
              "Media Foundation COM setup failed: COM initialization failed: Cannot change thread mode after it is "
              "set. (0x80010106)");
    // Getting E_FAIL here proves the guard stopped before MFStartup. The call also uses the hook
    // up, so no later test meets it.
    EXPECT_EQ(mf::MFStartup(mf::MF_VERSION), com::E_FAIL);  // the hook is still armed
    EXPECT_EQ(com::apartment_init_count(), 1U);
    com::CoUninitialize();
  });
}

TEST(MediaFoundationRuntime, ARefusedStartupLeavesComAsItWasAndARefusedShutdownStillReleasesCom) {
  on_new_thread([] {
    mf::fail_next_startup(com::E_OUTOFMEMORY);
    auto guard = start_media_foundation();
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().message(),
              "Media Foundation Startup failed: Not enough memory resources are available to complete this "
              "operation. (0x8007000E)");
    // COM is initialized before MFStartup, so a refused startup has to undo it; the thread ends up
    // without an apartment again.
    EXPECT_EQ(com::current_apartment(), std::nullopt);

    const auto before = mf::media_foundation_startup_count();
    {
      auto started = start_media_foundation();
      ASSERT_TRUE(started.has_value());
      // Armed after the guard has started, so the guard's own shutdown at the closing brace is the
      // call that fails.
      mf::fail_next_shutdown(com::E_FAIL);
    }
    EXPECT_EQ(com::current_apartment(), std::nullopt);
    EXPECT_EQ(mf::media_foundation_startup_count(), before + 1);  // the refused shutdown left its count
    // Makes up for the refused shutdown. It succeeds because the hook is spent, and brings the
    // count back to `before`.
    ASSERT_EQ(mf::MFShutdown(), com::S_OK);
  });
}

}  // namespace
}  // namespace velmor::windows_media_foundation
