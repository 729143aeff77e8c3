/*
 * Checks the capability report from two sides: the reply a session gives to the capabilities
 * request, and the functions capability_status and capability_report called directly. The reply is
 * compared whole, so a feature that is added, dropped or changed in status fails the first test.
 * The direct tests show that the two functions do not know the same names: render.frame is unknown
 * to the first, yet belongs to the second's finished report.
 */
#include <velmor_ffi/lib/capability_report.hpp>

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/session_fixture.hpp"

namespace velmor::ffi {
namespace {

using nlohmann::json;
using testing::request_for;

TEST(CapabilityReport, TheReplyHoldsExactlyTheFortyOneFeatures) {
  const json features = {
      {"analysis.stabilization", "available"},
      {"analysis.tracking", "notImplemented"},
      {"audio.automation", "conditional"},
      {"audio.preservePitchRetime", "conditional"},
      {"audio.retime", "conditional"},
      {"media.cache", "notImplemented"},
      {"media.caption", "conditional"},
      {"media.caption.cea608", "notImplemented"},
      {"media.caption.itt", "notImplemented"},
      {"media.caption.srt", "available"},
      {"media.filmstrip", "notImplemented"},
      {"media.imageProbe", "available"},
      {"media.probe", "conditional"},
      {"media.proxy", "conditional"},
      {"media.tasks", "conditional"},
      {"media.thumbnail", "conditional"},
      {"media.trackSelection", "available"},
      {"media.waveform", "conditional"},
      {"plan.compositingGroups", "conditional"},
      {"plan.generatedShapes", "available"},
      {"plan.generatedText", "available"},
      {"plan.images", "conditional"},
      {"plan.mediaLayers", "conditional"},
      {"plan.timelineExecution", "conditional"},
      {"platform.capabilities", "available"},
      {"playback.adaptive", "conditional"},
      {"playback.configure", "conditional"},
      {"playback.diagnostics", "notImplemented"},
      {"playback.exactSeek", "available"},
      {"playback.interactiveTransform", "available"},
      {"playback.lifecycle", "notImplemented"},
      {"playback.patch", "conditional"},
      {"playback.preview", "conditional"},
      {"playback.rate", "available"},
      {"playback.recovery", "available"},
      {"playback.scopes", "notImplemented"},
      {"playback.skimming", "available"},
      {"render.export", "conditional"},
      {"render.frame", "notImplemented"},  // served, yet reported as the table gives it
      {"render.prepare", "notImplemented"},
      {"render.toneMapping", "conditional"},
  };
  // Guards the table itself: a name listed twice would collapse into one key and lower the count.
  ASSERT_EQ(features.size(), 41U);
  testing::SessionFixture fixture;
  const auto text = fixture.reply_text(0, R"({"contractVersion":1,"method":"capabilities"})");
  EXPECT_EQ(json::parse(text), (json{{"value", {{"contractVersion", 1}, {"features", features}}}}));
  // The order of keys in the request must not matter; the reply has to be the same byte for byte.
  EXPECT_EQ(fixture.reply_text(0, R"({"method":"capabilities","contractVersion":1})"), text);
  // Comparing parsed JSON ignores key order, so the raw text is checked too: contractVersion
  // stands before features.
  EXPECT_TRUE(text.starts_with(R"({"value":{"contractVersion":1,"features":{"analysis.stabilization":)")) << text;
}

TEST(CapabilityReport, OnlyTheEnvelopeMayAccompanyTheRequest) {
  testing::SessionFixture fixture;
  // A sessionId passes, while a field the method does not know is refused with a message that
  // names the method, not the field.
  EXPECT_TRUE(fixture.ask(0, request_for("capabilities", {{"sessionId", "s"}})).contains("value"));
  EXPECT_EQ(fixture.ask(0, request_for("capabilities", {{"verbose", true}})).at("error").at("message"),
            "Invalid runtime parameter: capabilities");
}

TEST(CapabilityReport, StatusOfTableIds) {
  // These ids differ from the names in the reply: playback.recover is known here, but
  // playback.recovery, which the reply uses, is not.
  EXPECT_EQ(capability_status("playback.recover"), "available");
  EXPECT_EQ(capability_status("media.thumbnails"), "conditional");
  EXPECT_EQ(capability_status("render.frame"), "unknownCapability");  // added by the completion only
  EXPECT_EQ(capability_status("playback.recovery"), "unknownCapability");
  EXPECT_EQ(capability_status(""), "unknownCapability");
}

TEST(CapabilityReport, CompletionAddsMissingCapabilitiesAndKeepsListedOnes) {
  const auto report = capability_report({{"contractVersion", 1}, {"features", {{"render.frame", "available"}}}});
  const auto& features = report.at("features");
  EXPECT_EQ(features.at("render.frame"), "available");
  EXPECT_EQ(features.at("playback.preview"), "notImplemented");
  EXPECT_EQ(features.size(), 26U);  // one per distinct capability of the contract's methods
  // An array where the features object belongs throws instead of giving an error reply.
  EXPECT_THROW((void)capability_report({{"features", json::array()}}), std::logic_error);
}

}  // namespace
}  // namespace velmor::ffi
