/*
 * Tests the audio client interfaces, the null and WAV devices and the pull stream. Tests that open
 * a client first install a backend for their duration, go through the COM-style calls, and check
 * the returned codes, the calls the backend recorded or the samples it mixed. Pull stream tests
 * hand their backend straight to PullStream::open. Where frame counts must be exact, time comes
 * from a manual clock that the test advances; the last test runs on the system clock and so needs
 * a deadline.
 */
#include <velmor_core_audio/core_audio.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include <velmor_com/apartment.hpp>
#include <velmor_core_audio/pull_stream.hpp>

namespace velmor::core_audio {
namespace {

using namespace std::chrono_literals;

// Declared first in a test, it is destroyed last, after the COM objects the test holds.
struct ComThread {
  ComThread() { EXPECT_TRUE(com::succeeded(com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED))); }
  ~ComThread() { com::CoUninitialize(); }
};

// A backend for the test's duration, then the default again.
template <class B>
struct UseBackend {
  std::shared_ptr<B> backend;
  explicit UseBackend(std::shared_ptr<B> b) : backend(std::move(b)) { set_audio_backend(backend); }
  // Null makes audio_backend() build its default when next asked, so no test leaves its device to
  // the next one.
  ~UseBackend() { set_audio_backend(nullptr); }
};

struct Client {
  std::shared_ptr<IAudioClient> audio;
  std::shared_ptr<IAudioRenderClient> render;
};

std::shared_ptr<IMMDevice> default_endpoint() {
  std::shared_ptr<IUnknown> object;
  // EXPECT, not ASSERT: gtest's ASSERT macros need a function that returns void.
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &object),
            com::S_OK);
  auto enumerator = interface_cast<IMMDeviceEnumerator>(object);
  std::shared_ptr<IMMDevice> endpoint;
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &endpoint), com::S_OK);
  return endpoint;
}

// An initialised client as the scrub device opens one: 200 ms, the engine's format.
Result<Client> open_client(IMMDevice& endpoint) {
  std::shared_ptr<IUnknown> object;
  if (auto hr = endpoint.Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, &object); com::failed(hr))
    return std::unexpected(hr);
  Client c{interface_cast<IAudioClient>(object), nullptr};
  auto format = engine_stream_format();
  // The duration is in units of 100 ns: 2,000,000 of them are 200 ms, or 9,600 frames at 48,000 a
  // second.
  if (auto hr = c.audio->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                    2'000'000, 0, &format, nullptr);
      com::failed(hr))
    return std::unexpected(hr);
  std::shared_ptr<IUnknown> service;
  if (auto hr = c.audio->GetService(IID_IAudioRenderClient, &service); com::failed(hr)) return std::unexpected(hr);
  c.render = interface_cast<IAudioRenderClient>(service);
  return c;
}

// Writes `frames` frames of constant `value` through GetBuffer/ReleaseBuffer.
HRESULT write_constant(Client& c, std::uint32_t frames, float value) {
  std::uint8_t* data = nullptr;
  if (auto hr = c.render->GetBuffer(frames, &data); com::failed(hr)) return hr;
  auto* f = reinterpret_cast<float*>(data);
  std::fill(f, f + 2 * frames, value);
  return c.render->ReleaseBuffer(frames, 0);
}

TEST(CoreAudioClasses, CreationNeedsComAndKnowsOnlyTheEnumerator) {
  std::shared_ptr<IUnknown> object;
  // No ComThread exists yet, so creation must fail.
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &object),
            com::CO_E_NOTINITIALIZED);
  ComThread com;
  struct Case {
    GUID clsid;
    GUID iid;
    bool outer;
    HRESULT want;
  } cases[] = {
      {IID_IAudioClient, IID_IMMDeviceEnumerator, false, com::REGDB_E_CLASSNOTREG},
      {CLSID_MMDeviceEnumerator, IID_IAudioClient, false, com::E_NOINTERFACE},
      {CLSID_MMDeviceEnumerator, IID_IMMDeviceEnumerator, true, com::CLASS_E_NOAGGREGATION},
      {CLSID_MMDeviceEnumerator, IID_IMMDeviceEnumerator, false, com::S_OK},
  };
  // The case that succeeds comes last, so `object` holds the enumerator after the loop.
  for (const auto& c : cases) {
    IUnknown outer;
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer ? &outer : nullptr, CLSCTX_ALL, c.iid, &object), c.want);
    EXPECT_EQ(object != nullptr, c.want == com::S_OK);
  }
  auto enumerator = interface_cast<IMMDeviceEnumerator>(object);
  std::shared_ptr<IMMDevice> endpoint;
  // Asking for a capture device must fail and also leave the pointer null.
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eMultimedia, &endpoint), com::E_NOTFOUND);
  EXPECT_EQ(endpoint, nullptr);
}

TEST(CoreAudioClient, InitializeTakesOnlyTheEngineFormatInSharedMode) {
  ComThread com;
  UseBackend use(std::make_shared<NullAudioBackend>(std::make_shared<ManualClock>()));
  auto endpoint = default_endpoint();
  auto format = engine_stream_format();
  auto mono = format;
  mono.nChannels = 1;
  struct Case {
    AUDCLNT_SHAREMODE mode;
    const WAVEFORMATEX* format;
    HRESULT want;
  } cases[] = {
      {AUDCLNT_SHAREMODE_SHARED, &mono, com::AUDCLNT_E_UNSUPPORTED_FORMAT},
      {AUDCLNT_SHAREMODE_EXCLUSIVE, &format, com::AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED},
      {AUDCLNT_SHAREMODE_SHARED, nullptr, com::E_POINTER},
  };
  for (const auto& c : cases) {
    // A fresh client each time, so one refusal cannot affect the next case.
    std::shared_ptr<IUnknown> object;
    ASSERT_EQ(endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, &object), com::S_OK);
    auto client = interface_cast<IAudioClient>(object);
    EXPECT_EQ(client->Initialize(c.mode, 0, 2'000'000, 0, c.format, nullptr), c.want);
    std::uint32_t frames = 0;
    // A refused Initialize must leave the client uninitialised, not half set up.
    EXPECT_EQ(client->GetBufferSize(&frames), com::AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->Start(), com::AUDCLNT_E_NOT_INITIALIZED);
  }
  auto client = open_client(*endpoint);
  ASSERT_TRUE(client);
  std::uint32_t frames = 0;
  EXPECT_EQ(client->audio->GetBufferSize(&frames), com::S_OK);
  EXPECT_EQ(frames, 9'600U);
  // Even a valid format is refused the second time.
  EXPECT_EQ(client->audio->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 2'000'000, 0, &format, nullptr),
            com::AUDCLNT_E_ALREADY_INITIALIZED);
  std::shared_ptr<IUnknown> wrong;
  EXPECT_EQ(client->audio->GetService(IID_IAudioClient, &wrong), com::E_NOINTERFACE);
}

TEST(CoreAudioClient, BuffersAreHandedOutInOrderAndWithinTheFreeSpace) {
  ComThread com;
  // The clock is never advanced here, so nothing can play between the calls.
  UseBackend use(std::make_shared<NullAudioBackend>(std::make_shared<ManualClock>()));
  auto client = open_client(*default_endpoint());
  ASSERT_TRUE(client);
  std::uint8_t* data = nullptr;
  EXPECT_EQ(client->render->GetBuffer(9'601, &data), com::AUDCLNT_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(client->render->GetBuffer(6'000, &data), com::S_OK);
  // The 6,000 frames are still handed out, so a second request is out of order however small.
  EXPECT_EQ(client->render->GetBuffer(1, &data), com::AUDCLNT_E_OUT_OF_ORDER);
  // One frame more than was handed out. The refusal keeps the buffer out, so the correct release
  // below still works.
  EXPECT_EQ(client->render->ReleaseBuffer(6'001, 0), com::AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(client->render->ReleaseBuffer(6'000, AUDCLNT_BUFFERFLAGS_SILENT), com::S_OK);
  std::uint32_t padding = 0;
  EXPECT_EQ(client->audio->GetCurrentPadding(&padding), com::S_OK);
  EXPECT_EQ(padding, 6'000U);
  // 6,000 held and 3,601 asked for make 9,601, one over. Nothing is handed out, so the release
  // after it is out of order.
  EXPECT_EQ(client->render->GetBuffer(3'601, &data), com::AUDCLNT_E_BUFFER_TOO_LARGE);
  EXPECT_EQ(client->render->ReleaseBuffer(1, 0), com::AUDCLNT_E_OUT_OF_ORDER);

  auto calls = use.backend->calls();
  // Only the open and the one good release are on the list; the refused calls end before they
  // reach the backend.
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[1].kind, AudioCallKind::Write);
  EXPECT_EQ(calls[1].samples, std::vector<float>(12'000, 0.0F));  // the silent flag wins over the contents
}

TEST(NullDevice, PlaysFortyEightThousandFramesASecondOfItsClockWhileStarted) {
  ComThread com;
  auto clock = std::make_shared<ManualClock>();
  UseBackend use(std::make_shared<NullAudioBackend>(clock));
  auto client = open_client(*default_endpoint());
  ASSERT_TRUE(client);
  ASSERT_EQ(write_constant(*client, 9'600, 0.5F), com::S_OK);
  auto padding = [&] {
    std::uint32_t p = 0;
    EXPECT_EQ(client->audio->GetCurrentPadding(&p), com::S_OK);
    return p;
  };
  clock->advance(50ms);
  EXPECT_EQ(padding(), 9'600U);  // not started
  EXPECT_EQ(client->audio->Reset(), com::S_OK);
  EXPECT_EQ(padding(), 0U);
  ASSERT_EQ(write_constant(*client, 9'600, 0.5F), com::S_OK);
  EXPECT_EQ(client->audio->Start(), com::S_OK);
  EXPECT_EQ(client->audio->Start(), com::AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(client->audio->Reset(), com::AUDCLNT_E_NOT_STOPPED);
  clock->advance(100ms);
  // 100 ms plays 4,800 of the 9,600 frames.
  EXPECT_EQ(padding(), 4'800U);
  EXPECT_EQ(client->audio->Stop(), com::S_OK);
  EXPECT_EQ(client->audio->Stop(), com::S_FALSE);
  // A stopped stream ignores the clock, and its 4,800 frames wait for the next start.
  clock->advance(1s);
  EXPECT_EQ(padding(), 4'800U);
  EXPECT_EQ(client->audio->Start(), com::S_OK);
  // 48,000 frames fall due but only 4,800 are held, so the stream runs dry and the padding stops
  // at zero.
  clock->advance(1s);
  EXPECT_EQ(padding(), 0U);

  std::vector<AudioCallKind> kinds;
  for (const auto& c : use.backend->calls()) kinds.push_back(c.kind);
  using K = AudioCallKind;
  // Refused and redundant calls are recorded too; padding queries are not.
  EXPECT_EQ(kinds, (std::vector{K::Open, K::Write, K::Reset, K::Write, K::Start, K::Start, K::Reset, K::Stop, K::Stop,
                                K::Start}));
  EXPECT_EQ(use.backend->calls()[5].result, com::AUDCLNT_E_NOT_STOPPED);
}

TEST(NullDevice, AFaultFailsTheCallItNamesAndRecordsIt) {
  ComThread com;
  UseBackend use(std::make_shared<NullAudioBackend>(std::make_shared<ManualClock>()));
  // Ids count from 0, so stream 1 is the second one opened.
  use.backend->set_fault([](AudioCallKind kind, std::uint32_t stream) {
    return kind == AudioCallKind::Open && stream == 1 ? com::AUDCLNT_E_DEVICE_INVALIDATED : com::S_OK;
  });
  auto endpoint = default_endpoint();
  auto first = open_client(*endpoint);
  ASSERT_TRUE(first);
  auto second = open_client(*endpoint);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), com::AUDCLNT_E_DEVICE_INVALIDATED);
  auto calls = use.backend->calls();
  // The failed open is listed as well, with the id it would have had.
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[1].stream, 1U);
  EXPECT_EQ(calls[1].result, com::AUDCLNT_E_DEVICE_INVALIDATED);
}

TEST(WavFileDevice, MixesEachStreamAtTheInstantItPlaysAndStopsWhereItWasStopped) {
  ComThread com;
  auto clock = std::make_shared<ManualClock>();
  // The process id keeps test runs side by side from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("velmor-core-audio-" + std::to_string(::getpid()) + ".wav");
  {
    UseBackend use(std::make_shared<WavFileAudioBackend>(path, clock));
    auto endpoint = default_endpoint();
    auto a = open_client(*endpoint);
    auto b = open_client(*endpoint);
    ASSERT_TRUE(a && b);
    clock->advance(10ms);  // frame 480
    ASSERT_EQ(write_constant(*a, 960, 0.25F), com::S_OK);
    ASSERT_EQ(a->audio->Start(), com::S_OK);
    clock->advance(10ms);  // frame 960: b starts under a's second half
    ASSERT_EQ(write_constant(*b, 960, 0.5F), com::S_OK);
    ASSERT_EQ(b->audio->Start(), com::S_OK);
    clock->advance(5ms);  // frame 1,200: b stops a quarter in
    // Only 240 of b's 960 frames have played; the other 720 never enter the mix.
    ASSERT_EQ(b->audio->Stop(), com::S_OK);
    clock->advance(1s);

    auto mix = use.backend->mixed_samples();
    // The mix ends with a's last frame, 480 + 960 = 1,440, although the clock is a second further
    // on.
    ASSERT_EQ(mix.size(), 2U * 1'440);
    auto at = [&](std::size_t frame) { return mix[2 * frame]; };
    EXPECT_EQ(at(479), 0.0F);
    EXPECT_EQ(at(480), 0.25F);
    EXPECT_EQ(at(959), 0.25F);
    // 0.25 + 0.5: these values are exact in binary, so plain equality holds.
    EXPECT_EQ(at(960), 0.75F);
    EXPECT_EQ(at(1'199), 0.75F);
    EXPECT_EQ(at(1'200), 0.25F);
    EXPECT_EQ(at(1'439), 0.25F);
    ASSERT_EQ(use.backend->flush(), com::S_OK);
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  // A 44-byte header and 1,440 frames of 8 bytes.
  ASSERT_EQ(bytes.size(), 44U + 1'440 * 8);
  EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
  std::uint16_t tag = 0;
  std::memcpy(&tag, bytes.data() + 20, 2);
  EXPECT_EQ(tag, 3);
  float sample = 0;
  // Frame 960 again, where both streams sound, this time read back from the file.
  std::memcpy(&sample, bytes.data() + 44 + 960 * 8, 4);
  EXPECT_EQ(sample, 0.75F);
}

// A source counting up: frame k holds k in both channels.
struct Ramp {
  // Shared between copies, so a test can watch the count of the copy that open() takes.
  std::shared_ptr<std::uint64_t> next = std::make_shared<std::uint64_t>(0);
  std::size_t operator()(std::span<float> out) const {
    for (std::size_t i = 0; i < out.size(); i += 2) out[i] = out[i + 1] = static_cast<float>((*next)++);
    return out.size() / 2;
  }
};

TEST(PullStream, PositionIsFramesPlayedMinusTheOutputsLatency) {
  auto clock = std::make_shared<ManualClock>();
  auto backend = std::make_shared<WavFileAudioBackend>(std::filesystem::temp_directory_path() / "unused.wav", clock);
  // 10 ms of latency, which is only reported: it does not move frames in the mix.
  backend->set_device_latency_frames(480);
  Ramp ramp;
  auto stream = PullStream::open(ramp, {}, backend);
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->position(), 0U);
  ASSERT_EQ((*stream)->start(), com::S_OK);
  EXPECT_EQ((*stream)->pulled(), 4'800U);  // the device fills its buffer at once
  clock->advance(1s);
  // 52,800 pulled, less 4,800 held and 480 of latency.
  EXPECT_EQ((*stream)->position(), 48'000U - 480);
  EXPECT_EQ((*stream)->pulled(), 48'000U + 4'800);
  ASSERT_EQ((*stream)->stop(), com::S_OK);
  clock->advance(1s);
  EXPECT_EQ((*stream)->position(), 48'000U - 480);

  // A flush drops the buffered 4,800 frames unheard; the next frames play at once.
  ASSERT_EQ((*stream)->flush(), com::S_OK);
  // The 4,800 frames move from held to dropped, so the position does not jump.
  EXPECT_EQ((*stream)->position(), 48'000U - 480);
  (*stream)->set_volume(0.5F);
  // Volume is applied when frames are pulled, so it had to be set before this start fills the
  // buffer.
  ASSERT_EQ((*stream)->start(), com::S_OK);
  clock->advance(100ms);
  // 62,400 pulled, less 4,800 dropped, 4,800 held and 480 of latency, is 52,320.
  EXPECT_EQ((*stream)->position(), 52'800U - 480);

  auto mix = backend->mixed_samples();
  // Two seconds of clock, then the 100 ms played after the restart.
  ASSERT_EQ(mix.size(), 2U * (96'000 + 4'800));
  EXPECT_EQ(mix[2 * 47'999], 47'999.0F);         // played continuously while started
  EXPECT_EQ(mix[2 * 48'000], 0.0F);              // stopped for a second
  // Source frames 48,000 to 52,799 were dropped, so 52,800 comes next and is played as 26,400.
  EXPECT_EQ(mix[2 * 96'000], 52'800.0F * 0.5F);  // after the flush: the frames after the dropped ones, halved
  backend->set_device_latency_frames(0);
  // Resets the unique_ptr, which destroys the stream while it is running: the destructor stops it,
  // then closes it.
  stream->reset();
  auto calls = backend->calls();
  ASSERT_GE(calls.size(), 2U);
  EXPECT_EQ(calls[calls.size() - 2].kind, AudioCallKind::Stop);
  EXPECT_EQ(calls.back().kind, AudioCallKind::Close);
}

TEST(PullStream, ANullDeviceOnTheSystemClockIsPlayedByTheStreamsThread) {
  auto backend = std::make_shared<NullAudioBackend>();
  Ramp ramp;
  auto stream = PullStream::open(ramp, {}, backend);
  ASSERT_TRUE(stream);
  // No later call here touches the stream, so only its polling thread can advance the device.
  ASSERT_EQ((*stream)->start(), com::S_OK);
  // An upper bound, so a stalled thread fails the test instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (*ramp.next < 3 * 4'800 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Starting pulls 4,800 frames at once; the other 9,600 take 200 ms of playing, which start()
  // alone cannot give.
  EXPECT_GE(*ramp.next, 3U * 4'800);
}

}  // namespace
}  // namespace velmor::core_audio
