// The program preview's attachment to the engine and its close, on the scripted engine.

#include <gtest/gtest.h>

#include "preview_fixture.hpp"
#include <velmor_execution/editor_execution.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>

namespace velmor::preview::testing {
namespace {

using namespace std::chrono_literals;

// Attaching is a strict sequence on the engine: capabilities, then a session, a probe, the plan
// load and last a seek. Comparing the whole vector makes an extra, missing or reordered call fail
// the test.
TEST(PreviewAttachmentTest, InitializeLoadsThePlanAndSeeksToThePlayhead) {
  PreviewFixture f;
  f.start();
  const PreviewController& p = *f.preview;
  EXPECT_TRUE(p.ready());
  EXPECT_FALSE(p.busy());
  EXPECT_FALSE(p.failure());
  // Durations count timeline ticks, kSecond to the second, so the fixture's default timeline lasts
  // ten seconds.
  EXPECT_EQ(p.durationTicks(), 10 * kSecond);
  EXPECT_EQ(f.session().preview(), f.preview.get()) << "registered as the session's preview";
  EXPECT_EQ(f.engine->operations(),
            (std::vector<std::string>{"capabilities", "createSession", "probe", "load", "seek"}));
  EXPECT_EQ(f.revision(), 1);
}

// At shutdown the owners go in no fixed order: a preview left open may outlive its session.
TEST(PreviewAttachmentTest, APreviewThatOutlivesItsSessionGoesWithoutTouchingIt) {
  PreviewFixture f;
  f.start();
  ASSERT_EQ(f.session().preview(), f.preview.get());
  f.m.f.session->dispose();
  // The session is destroyed while the preview still points at it from its own side. The preview's
  // destructor therefore cannot count on a live session to unregister from.
  f.m.f.session.reset();
  f.preview.reset();  // used to call into the destroyed session
  // Running the executor after both are gone also gives continuations that were still queued a
  // chance to run, so a late use of either object would show here.
  f.runUntilIdle();
  EXPECT_EQ(f.preview, nullptr);
}

TEST(PreviewAttachmentTest, PlaybackPreviewMustBeAvailableOrConditional) {
  struct Case {
    // An empty optional means that the engine does not list the feature at all, which must be
    // refused just like "notImplemented".
    std::optional<std::string> availability;
    bool accepted;
  };
  for (const Case& c :
       {Case{"available", true}, Case{"conditional", true}, Case{"notImplemented", false}, Case{std::nullopt, false}}) {
    const std::string name = c.availability.value_or("absent");
    PreviewFixture f;
    if (c.availability) {
      f.engine->features["playback.preview"] = *c.availability;
    } else {
      f.engine->features.erase("playback.preview");
    }
    const auto out = watch(f.preview->initialize());
    f.executor().runUntil([&] { return out->done; });
    if (c.accepted) {
      EXPECT_EQ(out->failure, "") << name;
      EXPECT_TRUE(f.preview->ready()) << name;
      continue;
    }
    // The assertion has to come first, because rethrowing a null exception pointer is undefined
    // behaviour.
    ASSERT_TRUE(out->error) << name;
    try {
      std::rethrow_exception(out->error);
    } catch (const native_bridge::RuntimeException& e) {
      EXPECT_EQ(e.code(), "unsupported") << name;
      EXPECT_EQ(e.message(), "Native preview is unavailable") << name;
      EXPECT_EQ(e.domain(), "platform") << name;
      EXPECT_FALSE(e.retryable()) << name;
    }
    // The refusal comes before createSession, so no engine session is left to close.
    EXPECT_EQ(f.engine->sessionsCreated(), 0U) << name;
  }
}

// For tone mapping, unlike playback.preview, "conditional" is not enough: only "available" puts
// the headroom(4, 1) map in the plan, while "conditional" loads the plan with none. Both cases
// still attach and load once.
TEST(PreviewAttachmentTest, ToneMappingFollowsItsCapability) {
  for (const char* availability : {"available", "conditional"}) {
    PreviewFixture f;
    f.engine->features["render.toneMapping"] = availability;
    f.start();
    const std::vector<Call> loads = f.engine->callsOf("load");
    ASSERT_EQ(loads.size(), 1U) << availability;
    const WireMap expected = std::string(availability) == "available"
                                 ? native_bridge::RenderToneMapping::headroom(4, 1).toMap()
                                 : native_bridge::RenderToneMapping::none().toMap();
    EXPECT_EQ(loads[0].request["plan"]["toneMapping"], expected) << availability;
  }
}

TEST(PreviewAttachmentTest, CloseWhileTheCapabilitiesAreAskedCreatesNoSession) {
  PreviewFixture f;
  // A held answer stays pending until release, so the close arrives while initialize is suspended
  // on its first engine call.
  f.engine->script("capabilities", {Answer::hold()});
  const auto initialized = watch(f.preview->initialize());
  f.runUntilIdle();
  const auto closed = watch(f.preview->close());
  f.runUntilIdle();
  f.engine->release("capabilities");
  f.executor().runUntil([&] { return initialized->done && closed->done; });
  // An initialize overtaken by a close ends quietly; the close is not reported to its caller as a
  // failure.
  EXPECT_EQ(initialized->failure, "");
  EXPECT_EQ(closed->failure, "");
  EXPECT_EQ(f.engine->sessionsCreated(), 0U);
  EXPECT_EQ(f.session().preview(), nullptr) << "close unregisters the preview";
  // Closing is final. A later initialize fails with a state error instead of attaching again.
  const auto again = watch(f.preview->initialize());
  f.runUntilIdle();
  EXPECT_EQ(again->failure, "Bad state: Preview is closed");
}

// Here the engine already has the creation request when the close arrives, so a session still
// comes into being. Initialize must hand it back: one created, one closed, nothing attached and no
// plan loaded.
TEST(PreviewAttachmentTest, CloseWhileTheSessionIsCreatedClosesItAtOnce) {
  PreviewFixture f;
  f.engine->script("createSession", {Answer::hold()});
  const auto initialized = watch(f.preview->initialize());
  f.runUntilIdle();
  const auto closed = watch(f.preview->close());
  f.runUntilIdle();
  EXPECT_FALSE(closed->done) << "the close waits for the attachment";
  f.engine->release("createSession");
  f.executor().runUntil([&] { return initialized->done && closed->done; });
  EXPECT_EQ(initialized->failure, "");
  EXPECT_EQ(closed->failure, "");
  EXPECT_EQ(f.engine->sessionsCreated(), 1U);
  EXPECT_EQ(f.engine->sessionsClosed(), 1U);
  EXPECT_EQ(f.preview->execution(), nullptr) << "no execution is attached";
  EXPECT_TRUE(f.engine->callsOf("load").empty());
}

TEST(PreviewAttachmentTest, AFailingStepLetsTheLaterStepsRun) {
  PreviewFixture f;
  f.start();
  // The unanswered pause gives the close something in flight to wait for.
  f.engine->script("pause", {Answer::hold()});
  const auto paused = watch(f.preview->controlPreview(kSequence, PreviewAction::pause, std::nullopt));
  f.runUntilIdle();
  const auto closed = watch(f.preview->close());
  f.runUntilIdle();
  f.engine->release("pause", Answer::error("deviceLost", "The device went away"));
  f.executor().runUntil([&] { return closed->done; });
  // The close keeps the error of the failed wait, goes on to close the engine session and only
  // then fails with that error. The text shows domain, code and message.
  EXPECT_EQ(closed->failure, "RuntimeException(playback/deviceLost): The device went away");
  EXPECT_EQ(f.engine->sessionsClosed(), 1U) << "the engine session is closed after the failing wait";
  EXPECT_TRUE(paused->done);
}

TEST(PreviewAttachmentTest, CloseEndsAtItsDeadlineWhenTheEngineNeverAnswers) {
  PreviewFixture f;
  f.engine->script("load", {Answer::hold()});
  const auto initialized = watch(f.preview->initialize());
  f.runUntilIdle();
  ASSERT_EQ(f.engine->held("load"), 1U);
  const auto closed = watch(f.preview->close());
  // 9,900 ms and then 100 ms add up to the ten-second deadline: the close is still waiting just
  // before it and gives up once it is reached.
  f.advance(9'900ms);
  EXPECT_FALSE(closed->done);
  f.advance(100ms);
  f.executor().runUntil([&] { return closed->done; });
  EXPECT_EQ(closed->failure, "Bad state: Preview close timed out");
  EXPECT_EQ(f.engine->sessionsClosed(), 1U) << "the engine session is closed all the same";
  EXPECT_EQ(f.engine->operations().back(), "close");
}

}  // namespace
}  // namespace velmor::preview::testing
