/*
 * Checks the scrub device against a null audio backend that logs its calls and can be told to fail
 * some of them. The fixture installs the backend, a test body runs on a helper thread with COM,
 * and the log is then compared with the expected order of stops, resets, writes and starts. Timing
 * spans are checked through trace files: the helper lists the folder before the thread starts and
 * reads the files that are new once it has ended. Further cases cover grain length, refused
 * grains, failed openings and a thread without COM.
 */
#include <velmor_windows_audio/scrub_device.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <velmor_com/apartment.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::windows_audio {
namespace {

using core_audio::AudioCall;
using core_audio::AudioCallKind;
namespace fs = std::filesystem;

// Timing spans go to a trace folder that is read once per process: set before any test runs, by
// the process that runs them (a program's cases may run in processes forked from one that made
// nothing). It is made new, so no earlier process of the same id left its span files there.
class ScrubTraceFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    made_.emplace("velmor-scrub-device-traces");
    ::setenv("VELMOR_PREVIEW_TRACE_DIR", made_->path().c_str(), 1);
  }
  void TearDown() override { made_.reset(); }
  // Valid between SetUp and TearDown, while the folder exists.
  [[nodiscard]] const fs::path& path() const { return made_->path(); }

 private:
  // Optional so that the folder is made in SetUp and removed in TearDown, not during static
  // initialisation and exit.
  std::optional<test_folder::TemporaryFolder> made_;
};
// GoogleTest takes ownership of the environment and deletes it; this pointer just gives the helper
// access to the path. Registration happens during static initialisation, before the tests are run.
const ScrubTraceFolder* const scrub_trace_folder =
    static_cast<ScrubTraceFolder*>(::testing::AddGlobalTestEnvironment(new ScrubTraceFolder));
const fs::path& trace_folder() { return scrub_trace_folder->path(); }

// Runs `body` on a thread with COM, as the scrub output thread does, and answers the names of
// the spans it recorded (a thread's trace file is complete once it has ended).
template <class F>
std::vector<std::string> on_output_thread(F body) {
  // Files left by earlier tests in the same process are remembered, so their spans are not counted
  // again.
  std::set<fs::path> before;
  for (const auto& e : fs::directory_iterator(trace_folder())) before.insert(e.path());
  std::thread([&] {
    (void)com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
    body();
    com::CoUninitialize();
  }).join();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(trace_folder())) {
    if (before.contains(e.path())) continue;
    std::ifstream in(e.path());
    // A span is three fields separated by blanks; the start and duration are read only to step
    // over them.
    std::string start, name, ms;
    while (in >> start >> name >> ms) names.push_back(name);
  }
  return names;
}

class ScrubDeviceTest : public ::testing::Test {
 protected:
  // The backend is set for the whole process, so it must be in place before a device opens.
  // GoogleTest builds a new fixture for each test, which gives every test its own log and faults.
  void SetUp() override { core_audio::set_audio_backend(backend); }
  void TearDown() override { core_audio::set_audio_backend(nullptr); }

  // Filters the log by kind and keeps the order in which the calls were made.
  std::vector<AudioCall> calls(AudioCallKind kind) const {
    std::vector<AudioCall> found;
    for (auto& c : backend->calls())
      if (c.kind == kind) found.push_back(c);
    return found;
  }

  // Declared before the backend, which is constructed from it; members are initialised in order of
  // declaration.
  std::shared_ptr<core_audio::ManualClock> clock = std::make_shared<core_audio::ManualClock>();
  std::shared_ptr<core_audio::NullAudioBackend> backend = std::make_shared<core_audio::NullAudioBackend>(clock);
};

TEST_F(ScrubDeviceTest, GrainsAlternateBetweenTheTwoClientsAndThePreviousOnePlaysOn) {
  auto spans = on_output_thread([&] {
    ScrubDevice device;
    scrub_device_initialize(device);
    ASSERT_TRUE(device.is_open());
    scrub_device_initialize(device);  // open already: nothing
    std::vector<float> grain(2 * 5'280, 0.5F);
    for (int i = 0; i < 3; ++i) scrub_device_play(device, grain);
    // Three grains take the turn from 0 to 1, to 0 and to 1 again.
    EXPECT_EQ(device.next_client(), 1U);
  });
  // Initialising twice leaves one span, because an open device returns before the span begins.
  EXPECT_EQ(spans, (std::vector<std::string>{"audio.scrub.device.initialize", "audio.scrub.device.play",
                                             "audio.scrub.device.play", "audio.scrub.device.play"}));
  std::vector<std::uint32_t> streams;
  for (const auto& c : calls(AudioCallKind::Start)) streams.push_back(c.stream);
  EXPECT_EQ(streams, (std::vector<std::uint32_t>{0, 1, 0}));
  // Grain 2 stops and resets client 1 only: client 0 is never stopped between its own grains.
  std::vector<std::pair<AudioCallKind, std::uint32_t>> order;
  for (const auto& c : backend->calls())
    if (c.kind != AudioCallKind::Open && c.kind != AudioCallKind::Close) order.emplace_back(c.kind, c.stream);
  using K = AudioCallKind;
  EXPECT_EQ(order, (std::vector<std::pair<K, std::uint32_t>>{{K::Stop, 0},
                                                             {K::Reset, 0},
                                                             {K::Write, 0},
                                                             {K::Start, 0},
                                                             {K::Stop, 1},
                                                             {K::Reset, 1},
                                                             {K::Write, 1},
                                                             {K::Start, 1},
                                                             {K::Stop, 0},
                                                             {K::Reset, 0},
                                                             {K::Write, 0},
                                                             {K::Start, 0}}));
  // The device is destroyed at the end of the thread body, so both closes are in the log by now.
  auto closes = calls(AudioCallKind::Close);
  ASSERT_EQ(closes.size(), 2U);
  EXPECT_EQ(closes[0].stream, 0U);  // client 0 released first
}

TEST_F(ScrubDeviceTest, AGrainFillsTheWholeBufferOrIsCutToIt) {
  struct Case {
    const char* name;
    std::size_t frames;
    // Frames of the grain expected in the buffer. It holds 9,600, so 5,280 fit whole and 12,000
    // are cut to 9,600.
    std::size_t written_grain_frames;
  } cases[] = {{"short", 5'280, 5'280}, {"one frame", 1, 1}, {"long", 12'000, 9'600}};
  on_output_thread([&] {
    ScrubDevice device;
    scrub_device_initialize(device);
    for (const auto& c : cases) {
      // Drops the calls of opening and of earlier cases, so that exactly one write is expected
      // below.
      backend->clear_calls();
      scrub_device_play(device, std::vector<float>(2 * c.frames, 0.25F));
      auto writes = calls(AudioCallKind::Write);
      ASSERT_EQ(writes.size(), 1U) << c.name;
      const auto& s = writes[0].samples;
      // The write covers the full buffer of 19,200 floats even for a grain of one frame.
      ASSERT_EQ(s.size(), 2U * 9'600) << c.name;
      auto grain_end = s.begin() + static_cast<std::ptrdiff_t>(2 * c.written_grain_frames);
      EXPECT_TRUE(std::all_of(s.begin(), grain_end, [](float v) { return v == 0.25F; })) << c.name;
      EXPECT_TRUE(std::all_of(grain_end, s.end(), [](float v) { return v == 0.0F; })) << c.name;
    }
  });
}

TEST_F(ScrubDeviceTest, AGrainOfNoOrHalfFramesIsRefusedAndNothingIsWritten) {
  on_output_thread([&] {
    ScrubDevice device;
    scrub_device_initialize(device);
    backend->clear_calls();
    // Zero floats hold no frame, and three hold one and a half.
    for (std::size_t floats : {0U, 3U}) {
      auto written = write_pcm_grain(device, std::vector<float>(floats, 0.5F));
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), "PCM grain must contain interleaved stereo frames");
    }
    EXPECT_TRUE(backend->calls().empty());
    // The refusal comes before the turn passes, unlike a write that fails in the backend.
    EXPECT_EQ(device.next_client(), 0U);
  });
}

TEST_F(ScrubDeviceTest, ASecondClientThatFailsReleasesTheFirstAndTheDeviceStaysClosed) {
  // Stream 0 opens and stream 1 fails, which leaves one client acquired when the error is
  // returned.
  backend->set_fault([](AudioCallKind kind, std::uint32_t stream) {
    return kind == AudioCallKind::Open && stream == 1 ? com::AUDCLNT_E_DEVICE_INVALIDATED : com::S_OK;
  });
  auto spans = on_output_thread([&] {
    ScrubDevice device;
    // Called directly to see the error text, which scrub_device_initialize drops.
    auto opened = init_wasapi_render_client();
    ASSERT_FALSE(opened);
    // The text must carry the HRESULT in hexadecimal; this is AUDCLNT_E_DEVICE_INVALIDATED.
    EXPECT_NE(opened.error().find("0x88890004"), std::string::npos) << opened.error();
    scrub_device_initialize(device);
    EXPECT_FALSE(device.is_open());
    // A closed device records no span and calls nothing.
    backend->clear_calls();
    scrub_device_play(device, std::vector<float>(2, 0.5F));
    scrub_device_stop(device);
  });
  EXPECT_TRUE(backend->calls().empty());
  // The span begins before the opening is tried, so a failed attempt is recorded too. The direct
  // call above records none.
  EXPECT_EQ(spans, std::vector<std::string>{"audio.scrub.device.initialize"});
}

TEST_F(ScrubDeviceTest, StopStopsAndResetsBothClientsAndAFailedWriteStillAlternates) {
  on_output_thread([&] {
    ScrubDevice device;
    scrub_device_initialize(device);
    // The fault is set after opening, so both clients exist and just the write is refused.
    backend->set_fault([](AudioCallKind kind, std::uint32_t) {
      return kind == AudioCallKind::Write ? com::AUDCLNT_E_DEVICE_INVALIDATED : com::S_OK;
    });
    auto written = write_pcm_grain(device, std::vector<float>(2, 0.5F));
    EXPECT_FALSE(written);
    // The turn had passed before the write failed, so the next grain would go to client 1.
    EXPECT_EQ(device.next_client(), 1U);
    EXPECT_TRUE(device.is_open());
    // Lifted so that the log below shows a plain stop on both clients, including the one whose
    // write failed.
    backend->set_fault(nullptr);
    backend->clear_calls();
    scrub_device_stop(device);
  });
  std::vector<std::pair<AudioCallKind, std::uint32_t>> order;
  // Closes are left out because the device is destroyed inside the thread body, after the stop.
  for (const auto& c : backend->calls())
    if (c.kind != AudioCallKind::Close) order.emplace_back(c.kind, c.stream);
  using K = AudioCallKind;
  EXPECT_EQ(order,
            (std::vector<std::pair<K, std::uint32_t>>{{K::Stop, 0}, {K::Reset, 0}, {K::Stop, 1}, {K::Reset, 1}}));
}

// The thread does not call CoInitializeEx, so creating the device enumerator fails and no client
// is made.
TEST(ScrubDeviceWithoutCom, OpeningFailsAndTheDeviceStaysClosed) {
  std::thread([] {
    ScrubDevice device;
    scrub_device_initialize(device);
    EXPECT_FALSE(device.is_open());
  }).join();
}

}  // namespace
}  // namespace velmor::windows_audio
