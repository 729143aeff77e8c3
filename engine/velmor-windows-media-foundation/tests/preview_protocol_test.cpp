// The sample protocol of the preview readers, driven by a scripted source reader: deadlines on a
// virtual clock, cancellations and their acknowledgement, budgets, media-type changes, interlacing
// and the software reopen.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/preview_fixture.hpp"
#include <velmor_playback_contract/media_error.hpp>

namespace velmor::windows_media_foundation {
namespace {

using namespace std::chrono_literals;
using testing::Media;
using testing::media;

// Both kinds of deadline carry this code, a sample not delivered within 5 s and a cancellation not
// acknowledged within 1 s. Just the message tells them apart, which is why expect_timeout also
// looks for a text.
constexpr com::HRESULT kTimeout = com::hresult(0x800705B4U);

using Frame = std::expected<std::reference_wrapper<const PreviewFrame>, MediaError>;

// The read blocks until the virtual clock moves, and the test thread is the one that moves it, so
// the read needs its own thread. A deferred launch would not start before get(), and the clock
// would find nobody waiting. The reader is captured by reference and must outlive the future.
std::future<Frame> read_async(PreviewReader& reader, std::int64_t t) {
  return std::async(std::launch::async, [&reader, t] { return read_preview_sample_at(reader, t); });
}

void expect_timeout(const Frame& frame, const std::string& text) {
  // A fatal assertion leaves just this helper, which keeps error() from being called on a frame
  // that did arrive.
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind(), MediaError::Kind::Native);
  EXPECT_EQ(frame.error().stage(), playback_contract::MediaFoundationStage::Decode);
  EXPECT_EQ(frame.error().windows_error().code, kTimeout);
  EXPECT_NE(frame.error().message().find(text), std::string::npos) << frame.error().message();
}

// Members are built in the order written and destroyed in reverse, so the platform is started
// before the manager and the track need it and stops after them. Tests rely on reads beyond the
// last scripted entry delivering a normal sample.
class PreviewProtocol : public ::testing::Test {
 protected:
  testing::PlatformStarted platform;
  DecodeDeviceManager manager = testing::make_manager();
  PreviewTrack track = testing::first_video_track(media(Media::h264_small));
  std::shared_ptr<mf::ReaderScript> script = std::make_shared<mf::ReaderScript>();

  // Install the script, through VirtualTime or Scripted, before calling this, so that the reader
  // is created under it. Opening this way issues no sample read, so read counts start at the first
  // read_preview_sample_at.
  PreviewReader open(bool software) {
    auto reader = open_preview_reader(track, manager, software);
    EXPECT_TRUE(reader) << reader.error().message();
    return std::move(*reader);
  }
};

TEST_F(PreviewProtocol, UndeliveredSampleTimesOutThenTheCancellationMustBeAcknowledged) {
  script->add_read({.deliver = false});
  script->add_flush({.acknowledge = false});
  testing::VirtualTime time(script);
  PreviewReader reader = open(true);

  auto first = read_async(reader, 0);
  // The first argument is the number of waiters to expect before the clock moves. Moving it
  // earlier could pass the deadline before the read has set it.
  time.advance_when_waiting(1, 5s);
  expect_timeout(first.get(), "Media Foundation did not deliver the requested video sample");
  EXPECT_EQ(script->read_calls(), 1u);
  EXPECT_EQ(script->flush_calls(), 1u);

  // The slot stays cancelled: every read waits 1 s for OnFlush, then fails, issuing no read.
  for (int i = 0; i < 2; ++i) {
    auto next = read_async(reader, 0);
    time.advance_when_waiting(1, 1s);
    expect_timeout(next.get(), "Media Foundation did not acknowledge sample cancellation");
  }
  // Still the single read from the start: with its cancellation unacknowledged, the reader must
  // not issue another.
  EXPECT_EQ(script->read_calls(), 1u);
}

TEST_F(PreviewProtocol, LateSampleIsReleasedAndTheAcknowledgedReaderGoesOn) {
  // The sample is due at 5.5 s, half a second after the read gives up at 5 s, so it arrives when
  // nobody wants it any more.
  script->add_read({.delay = 5500ms});
  testing::VirtualTime time(script);
  PreviewReader reader = open(true);

  auto first = read_async(reader, 0);
  time.advance_when_waiting(2, 5s);  // the reader and the delayed delivery
  expect_timeout(first.get(), "Media Foundation did not deliver the requested video sample");

  auto next = read_async(reader, 0);
  time.advance_when_waiting(2, 500ms);  // the late sample lands in a cancelled slot, then OnFlush
  auto frame = next.get();
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->get().time, 0);
  // The script keeps weak references, so an expired first entry proves that the reader let go of
  // the late sample. The second entry is the one behind the frame just returned.
  const auto delivered = script->delivered_samples();
  ASSERT_GE(delivered.size(), 2u);
  EXPECT_TRUE(delivered[0].expired()) << "the late sample is still held";
}

TEST_F(PreviewProtocol, FailedFlushFailsEveryLaterReadWithItsError) {
  script->add_read({.deliver = false});
  // Here the flush call itself fails, unlike a flush that starts but is not acknowledged. The
  // first read still reports its own timeout, and the flush error shows from the next read on.
  script->add_flush({.result = com::E_FAIL});
  testing::VirtualTime time(script);
  PreviewReader reader = open(true);

  auto first = read_async(reader, 0);
  time.advance_when_waiting(1, 5s);
  expect_timeout(first.get(), "Media Foundation did not deliver the requested video sample");
  for (int i = 0; i < 2; ++i) {
    // Called directly, with nobody advancing the clock: the stored error has to come back at once,
    // since a read that waited would hang the test.
    auto later = read_preview_sample_at(reader, 0);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind(), MediaError::Kind::Native);
    EXPECT_EQ(later.error().windows_error().code, com::E_FAIL);
  }
  EXPECT_EQ(script->read_calls(), 1u);
}

TEST_F(PreviewProtocol, FailingEventCompletesTheRequestAndAnotherStreamsSampleDoesNot) {
  script->add_read({.event_status = com::E_FAIL});
  // A sample from stream 7 does not answer the request, so the read stays pending until its 5 s
  // deadline.
  script->add_read({.stream = 7});
  testing::VirtualTime time(script);
  PreviewReader reader = open(true);

  // No clock movement is needed, because an event with a failing status completes the request
  // immediately.
  auto failed = read_preview_sample_at(reader, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), MediaError::Kind::Native);
  EXPECT_EQ(failed.error().windows_error().code, com::E_FAIL);

  auto waiting = read_async(reader, 0);
  time.advance_when_waiting(1, 5s);
  expect_timeout(waiting.get(), "Media Foundation did not deliver the requested video sample");

  auto recovered = read_async(reader, 0);  // the flush is acknowledged; reading goes on
  auto frame = recovered.get();
  EXPECT_TRUE(frame) << frame.error().message();
}

TEST_F(PreviewProtocol, InterruptStopsTheReadBeforeAndWhileItWaits) {
  script->add_read({.deliver = false});
  testing::VirtualTime time(script);
  PreviewReader reader = open(true);
  std::atomic<bool> cancel{true};
  // With the flag already set, the read has to return before it touches the source reader, so the
  // read count stays at zero.
  auto before = read_preview_sample_at(reader, 0, true, &cancel);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), MediaError::Kind::Interrupted);
  EXPECT_EQ(script->read_calls(), 0u) << "the reader was not touched";

  cancel = false;
  // The flag is raised once the script has counted a read, which puts the cancellation after the
  // request was issued. From there the clock moves in 2 ms steps, since the waiting read looks at
  // the flag between slices of virtual time.
  auto waiting = std::async(std::launch::async, [&] { return read_preview_sample_at(reader, 0, true, &cancel); });
  while (script->read_calls() == 0) std::this_thread::yield();
  cancel = true;
  // The next wait slice sees the flag (the read may also see it before it waits).
  while (waiting.wait_for(0s) != std::future_status::ready) {
    time.advance(2ms);
    std::this_thread::yield();
  }
  auto interrupted = waiting.get();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().kind(), MediaError::Kind::Interrupted);
  EXPECT_EQ(script->flush_calls(), 1u) << "the abandoned read is cancelled";
}

TEST_F(PreviewProtocol, EmptyDeliveriesAreSkippedUpToTheBudget) {
  struct Case {
    std::size_t empty;
    bool fails;
  };
  // After 1023 empty deliveries the 1024th read may still bring the sample. With 1024 empty ones
  // the budget is used up, and the count shows that no further read is tried.
  for (const Case c : {Case{1023, false}, Case{1024, true}}) {
    // A fresh script for each case starts the read count at zero.
    auto counted = std::make_shared<mf::ReaderScript>();
    counted->add_read({.empty = true}, c.empty);
    testing::Scripted scripted(counted);
    PreviewReader reader = open(true);
    auto frame = read_preview_sample_at(reader, 0);
    if (c.fails) {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().text(), "reader returned too many empty samples");
      EXPECT_EQ(counted->read_calls(), 1024u);
    } else {
      EXPECT_TRUE(frame) << c.empty << ": " << frame.error().message();
    }
  }
}

TEST_F(PreviewProtocol, StepBudgetFailsTheReadAndTheNextReadGoesOnFromThere) {
  // Reading towards 5000 takes the sample at 0 and 4096 steps, which ends at 4096, still short of
  // the target, so the budget fails the read. The next read goes on with 4097 to 4106; the
  // following sample lies far beyond 6000, so 4106 is the frame for that time.
  for (std::int64_t ts = 0; ts <= 4096; ++ts) script->add_read({.timestamp = ts, .synthetic = true});
  for (std::int64_t ts = 4097; ts <= 4106; ++ts) script->add_read({.timestamp = ts, .synthetic = true});
  script->add_read({.timestamp = 1'000'000'000, .synthetic = true});
  testing::Scripted scripted(script);
  PreviewReader reader = open(true);

  auto failed = read_preview_sample_at(reader, 5000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "video preroll exceeded budget");
  EXPECT_EQ(script->read_calls(), 4097u);  // the current sample and 4,096 steps
  // The seek count has to stay the same: the failed read leaves the reader at 4096, from where
  // 6000 is reached by reading on.
  const std::uint64_t seeks = reader.seeks;

  auto next = read_preview_sample_at(reader, 6000);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->get().time, 4106);
  EXPECT_EQ(reader.seeks, seeks);
}

// Starts from the reader's current type, so the frame size and, if given, the matrix are what
// changes. It needs an open reader, which is why the tests queue these reads after opening.
std::shared_ptr<mf::MediaType> changed_type(PreviewReader& reader, std::uint32_t width, std::uint32_t height,
                                            std::optional<std::uint32_t> matrix = std::nullopt) {
  auto type = reader.source_reader->GetCurrentMediaType(reader.stream);
  EXPECT_TRUE(type);
  (void)mf::MFSetAttributeSize(**type, mf::MF_MT_FRAME_SIZE, width, height);
  if (matrix) (void)(*type)->SetUINT32(mf::MF_MT_YUV_MATRIX, *matrix);
  return *type;
}

TEST_F(PreviewProtocol, NewFrameSizeIsTakenForYuvOutputOnly) {
  struct Case {
    const char* name;
    bool software;  // software: RGB32 output; GPU: NV12
    std::uint32_t width;
    std::uint32_t height;
    bool accepted;
  };
  // NV12 takes a larger frame up to 8192 on a side, and 8193 is one too many. 320 x 224 is refused
  // because it cannot hold the 240 visible lines. RGB32 refuses the same 352 x 256 that NV12
  // accepts.
  const std::vector<Case> cases = {
      {"NV12 larger", false, 352, 256, true},      {"NV12 8192", false, 8192, 8192, true},
      {"NV12 8193 wide", false, 8193, 256, false}, {"NV12 below the aperture", false, 320, 224, false},
      {"RGB32 larger", true, 352, 256, false},
  };
  for (const auto& c : cases) {
    auto steps = std::make_shared<mf::ReaderScript>();
    testing::Scripted scripted(steps);
    PreviewReader reader = open(c.software);
    steps->add_read({.new_type = changed_type(reader, c.width, c.height)});
    auto frame = read_preview_sample_at(reader, 0);
    EXPECT_EQ(frame.has_value(), c.accepted) << c.name;
    if (!c.accepted && !frame) {
      EXPECT_EQ(frame.error().text(), "preview.dynamicMediaType") << c.name;
    }
    if (c.accepted) {
      EXPECT_EQ(reader.width, 320u) << c.name << ": a GPU reader keeps its surfaces' size";
    }
  }
}

TEST_F(PreviewProtocol, YuvMatrixIsFixedByTheFirstSample) {
  {
    testing::Scripted scripted(script);
    PreviewReader reader = open(false);
    EXPECT_FALSE(reader.bt709);  // 240 lines without a matrix: BT.601
    // No sample has been read yet, so the new matrix still replaces the one assumed when the
    // reader was opened.
    script->add_read({.new_type = changed_type(reader, 320, 240, mf::MFVideoTransferMatrix_BT709)});
    ASSERT_TRUE(read_preview_sample_at(reader, 0));
    EXPECT_TRUE(reader.bt709) << "taken before the first sample";
    script->add_read({.new_type = changed_type(reader, 320, 240, mf::MFVideoTransferMatrix_BT601)});
    // The later time makes the reader move past its first frame and meet the second type change.
    // The size is the same as before, so it is the matrix that gets refused.
    auto refused = read_preview_sample_at(reader, 400'000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "preview.dynamicMediaType");
  }
}

TEST_F(PreviewProtocol, InterlacedGpuNv12ReopensInSoftwareOnce) {
  // Eight interlaced samples are more than either reader gets to use, so the software reader meets
  // one as well and the single reopen ends in an error.
  script->add_read({.interlaced = true}, 8);
  testing::Scripted scripted(script);
  PreviewReader reader = open(false);
  ASSERT_TRUE(reader.yuv_output);
  auto frame = read_preview_sample_at(reader, 0);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), "preview.interlacedGpuVideo");
  EXPECT_TRUE(reader.software_mode);
  EXPECT_EQ(script->read_calls(), 2u);  // one on the GPU reader, one on the software reader
  // The failure set carries its own mutex, which has to be held while its keys are read directly.
  std::lock_guard lock(manager.failures->mutex);
  EXPECT_TRUE(manager.failures->keys.empty()) << "only P010 failures are remembered";
}

// The look-ahead misses its 5 s deadline on the GPU reader, and the same read call then reopens in
// software and returns a frame. The caller sees no error; what remains is software_mode on the
// reader and the format recorded in the manager.
TEST_F(PreviewProtocol, TimedOutGpuP010ReaderReopensInSoftwareAndIsRemembered) {
  const PreviewTrack hdr = testing::first_video_track(media(Media::hevc_pq));
  ASSERT_TRUE(hdr.track.hdr);
  script->add_read({});                  // the open's first sample
  script->add_read({.deliver = false});  // the look-ahead never comes
  testing::VirtualTime time(script);
  // Unlike open_preview_reader, this call reads a first sample itself, so the first scripted entry
  // is used up here.
  auto reader = open_preview_source(hdr, manager);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_TRUE(reader->p010_output);
  ASSERT_FALSE(reader->software_mode);

  auto frame = std::async(std::launch::async, [&] { return read_preview_sample_at(*reader, 0); });
  time.advance_when_waiting(1, 5s);
  auto got = frame.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(reader->software_mode);
  // The software reader still hands out a P010 texture, so the fallback does not change the frame
  // format.
  EXPECT_TRUE(std::get<ffmpeg::TextureFrame>(got->get().frame).p010);
  EXPECT_TRUE(gpu_decode_failed_before(manager, hdr.track));
  // The next open of that format goes straight to software.
  auto again = open_preview_source(hdr, manager);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->software_mode);
}

TEST(GpuDecodeFailures, TheThirtyThirdRecordEmptiesTheSet) {
  // The first two members can be null because recording and looking up failures need just the
  // shared set.
  DecodeDeviceManager manager{nullptr, nullptr, std::make_shared<GpuDecodeFailureSet>()};
  NativeTrack track;
  track.codec = "hevc";
  // The width is part of the key, so 32 widths make 32 separate records and fill the set exactly.
  for (std::uint32_t w = 1; w <= 32; ++w) {
    track.width = w;
    remember_gpu_decode_failure(manager, track);
  }
  EXPECT_EQ(manager.failures->keys.size(), 32u);
  track.width = 1;  // already present: the set is emptied all the same
  remember_gpu_decode_failure(manager, track);
  // The full set is emptied before the new key goes in, so that key is the one left. The other 31
  // formats are forgotten.
  EXPECT_EQ(manager.failures->keys.size(), 1u);
  EXPECT_TRUE(gpu_decode_failed_before(manager, track));
}

}  // namespace
}  // namespace velmor::windows_media_foundation
