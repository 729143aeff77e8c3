/*
 * Drives the video scope and snapshot methods of a playback session, mostly as JSON requests
 * through ask() and in one test by calling the routes themselves. A test sets a configuration,
 * publishes a single-colour frame through the canvas's publisher, then samples, so the expected
 * counts can be worked out by hand. Configuration and latest frame are session state that carries
 * over from one request to the next, which makes the order of calls within a test matter.
 */
#include <numeric>
#include <string>

#include <gtest/gtest.h>

#include "support/session_fixture.hpp"
#include "support/test_frames.hpp"
#include <velmor_ffi/error_object.hpp>
#include <velmor_ffi/lib/session_methods.hpp>

namespace velmor::ffi::scope_methods_test {
namespace {

using nlohmann::json;
using testing::request_for;
using testing::SessionFixture;

// The reply of a call that has nothing to return. Sampling gives the same reply when there is
// nothing to measure, so comparing with it also checks for "no scopes".
const json kOk = {{"value", nullptr}};

const json kDefaults = {{"histogramBinCount", 256},
                        {"waveformWidth", 256},
                        {"waveformHeight", 128},
                        {"vectorscopeSize", 128},
                        {"maximumSampleCount", 200000}};

// Passing null here switches the scopes off again.
json configure(json configuration) {
  return request_for("configureVideoScopes", {{"configuration", std::move(configuration)}});
}

// Each sampled pixel lands in one bin of a histogram, so its bins must add up to
// sampledPixelCount.
std::uint64_t sum(const json& counts) {
  std::uint64_t total = 0;
  for (const auto& count : counts) total += count.get<std::uint64_t>();
  return total;
}

class ScopeMethodsTest : public testing::SessionTest {
 protected:
  // A frame of one colour, as the presenter publishes it (BGRA).
  void publish(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) const {
    auto frame = testing::make_test_frame(width, height);
    auto pixels = frame->texture()->pixels();
    // Four bytes make one pixel, hence the step of 4. The pixels are written before the frame is
    // published, because publishing hands it over.
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = b;
      pixels[i + 1] = g;
      pixels[i + 2] = r;
      pixels[i + 3] = 255;
    }
    publish_frame(*canvas().publisher(), std::move(frame));
  }
};

TEST_F(ScopeMethodsTest, NullWhileOffOrBeforeAFrameThenTheScopesOfTheLatestFrame) {
  EXPECT_EQ(ask(request_for("sampleVideoScopes")), kOk);
  ASSERT_EQ(ask(configure(kDefaults)), kOk);
  EXPECT_EQ(ask(request_for("sampleVideoScopes")), kOk) << "nothing published yet";

  publish(1920, 1080, 10, 200, 30);
  const json scopes = ask(request_for("sampleVideoScopes"))["value"];
  // 129600 is 480 x 270, every fourth pixel both ways. Every third would give 640 x 360 = 230400,
  // above the maximumSampleCount of 200000.
  EXPECT_EQ(scopes["sampledPixelCount"], 129600);
  for (const char* histogram : {"lumaHistogram", "redHistogram", "greenHistogram", "blueHistogram"}) {
    EXPECT_EQ(scopes[histogram].size(), 256U) << histogram;
    EXPECT_EQ(sum(scopes[histogram]), 129600U) << histogram;
  }
  // 256 x 128 waveform cells, and below them 128 x 128 vectorscope cells, both sent as flat
  // arrays.
  EXPECT_EQ(scopes["waveform"].size(), 32768U);
  EXPECT_EQ(scopes["vectorscope"].size(), 16384U);
  std::vector<std::string> keys;
  for (const auto& [key, value] : scopes.items()) keys.push_back(key);
  // Object keys iterate in sorted order, so this comparison pins the exact set of members: an
  // added or missing one fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"blueHistogram", "greenHistogram", "lumaHistogram", "redHistogram",
                                            "sampledPixelCount", "vectorscope", "waveform"}));

  // A newer frame is measured afresh, not answered from the cache.
  publish(128, 128, 255, 0, 0);
  const json red = ask(request_for("sampleVideoScopes"))["value"];
  // 128 x 128 = 16384 pixels is under the limit, so every pixel counts. With one colour they all
  // share one luma bin and one vectorscope cell, at row 127, column 49 of the 128-wide grid.
  EXPECT_EQ(red["sampledPixelCount"], 16384);
  EXPECT_EQ(red["lumaHistogram"][53], 16384);
  EXPECT_EQ(red["vectorscope"][127 * 128 + 49], 16384);

  ASSERT_EQ(ask(configure(nullptr)), kOk);
  EXPECT_EQ(ask(request_for("sampleVideoScopes")), kOk);
}

TEST_F(ScopeMethodsTest, ConfigurationValuesAreBoundedAndZeroIsRefused) {
  publish(64, 64, 1, 2, 3);
  json eight = kDefaults;
  eight["histogramBinCount"] = 8;
  ASSERT_EQ(ask(configure(eight)), kOk);
  // A request for 8 bins is raised to 16, and the one for 5000 below is lowered to 1024; neither
  // is refused.
  EXPECT_EQ(ask(request_for("sampleVideoScopes"))["value"]["lumaHistogram"].size(), 16U);
  json large = kDefaults;
  large["histogramBinCount"] = 5000;
  ASSERT_EQ(ask(configure(large)), kOk);
  EXPECT_EQ(ask(request_for("sampleVideoScopes"))["value"]["lumaHistogram"].size(), 1024U);

  // Given to the route directly, past the contract's own minimum.
  auto entry = fixture.registry.find(id);
  ASSERT_TRUE(entry);
  // A route works on a session that its caller has already locked, so the test takes the lock
  // itself and keeps it for all the direct calls below.
  auto lock = (*entry)->session.lock();
  ASSERT_TRUE(lock);
  SessionCall call{.entry = **entry, .lock = *lock, .session_id = id};
  // 4294967296 is 2^32, which would become 0 if cut to 32 bits. It has to be refused like zero,
  // negative, fractional and null values, with the same message.
  for (const json& bad : {json(0), json(4294967296ULL), json(-1), json(2.5), json(nullptr)}) {
    json zero = kDefaults;
    zero["histogramBinCount"] = bad;
    json request = {{"configuration", zero}};
    const auto reply = find_session_route("configureVideoScopes")(call, request);
    ASSERT_FALSE(reply) << bad;
    EXPECT_EQ(reply.error()["message"], "histogramBinCount must be positive") << bad;
  }
  // A refused configuration keeps the one in force.
  json request = {};
  const auto still = find_session_route("sampleVideoScopes")(call, request);
  ASSERT_TRUE(still);
  // 1024 comes from the earlier request for 5000 bins, so none of the refused values replaced it.
  EXPECT_EQ((*still)["lumaHistogram"].size(), 1024U);
}

TEST_F(ScopeMethodsTest, SnapshotReportsStateRevisionAndCounters) {
  json snapshot = ask(request_for("snapshot"))["value"];
  EXPECT_EQ(snapshot, json::parse(R"({"droppedVideoFrameCount":"0","maximumVideoFrameGapAfterFrame":"0",
      "maximumVideoFrameGapMs":0.0,"message":null,"position":{"denominator":1,"numerator":"0"},
      "presentedVideoFrameCount":"0","rate":0.0,"revision":null,"state":"idle"})"));
  EXPECT_EQ(snapshot["position"], ask(request_for("currentTime"))["value"]);

  ASSERT_EQ(ask(request_for("load", {{"plan", testing::plan_json("1")}})), (json{{"value", "1"}}));
  // RecordingCanvas reports this state in place of its own, which lets the test show a failure
  // without a real decoder.
  canvas().state = CanvasPlaybackState{
      .kind = CanvasPlaybackState::Kind::failed,
      .revision = 1,
      .failure = RuntimeError{.message = "Decoder lost", .detail = {}, .retryable = true, .code = ErrorCode::failed}};
  snapshot = ask(request_for("snapshot"))["value"];
  EXPECT_EQ(snapshot["state"], "failed");
  EXPECT_EQ(snapshot["message"], "Decoder lost");
  EXPECT_EQ(snapshot["revision"], "1");
}

TEST_F(ScopeMethodsTest, AClosedCanvasRefusesScopes) {
  // Only the canvas is closed. The session stays in the registry, so the refusal is about the
  // closed session and not an unknown id.
  canvas().close();
  for (const auto& request : {request_for("sampleVideoScopes"), configure(kDefaults), request_for("snapshot")}) {
    EXPECT_EQ(ask(request)["error"]["message"], "Playback session is closed") << request.dump();
  }
}

}  // namespace
}  // namespace velmor::ffi::scope_methods_test
