// Runtime sessions over the scripted plug-in: attaching, snapshots, commands, skims and close.
#include <chrono>

#include "support/session_fixture.hpp"
#include <velmor_async/async_error.hpp>

namespace velmor::native_bridge::runtime_session_test {
namespace {

using testing::event;
using testing::ScriptedAnswer;
using testing::snapshotMap;
using testing::watch;
using Strings = std::vector<std::string>;

// Gives a one-second, 64 by 36 plan at 30 frames a second with revision 1. Only the visual layers
// vary between tests, since the tests that use it look at which calls a plan leads to, not at the
// plan's contents.
ExecutionPlan plan(std::vector<VisualLayerRef> layers = {}) {
  return ExecutionPlan(ExecutionPlanFields{.audioLayers = {},
                                           .duration = MediaTime(1, 1),
                                           .frameDuration = MediaTime(1, 30),
                                           .media = {},
                                           .renderSize = RenderSize(64, 36),
                                           .toneMapping = RenderToneMapping::none(),
                                           .visualLayers = std::move(layers),
                                           .revision = 1});
}

// A layer made of text alone: it names no media, and its source and timeline ranges both cover the
// whole second of the plan. Putting it in a plan is what makes a load ask for capabilities first.
VisualLayerRef textLayer() {
  const MediaRange range(MediaTime(0, 1), MediaTime(1, 1));
  return std::make_shared<const VisualLayer>(
      VisualLayerFields{.id = "t",
                        .mediaId = "",
                        .sourceRange = range,
                        .timelineRange = range,
                        .text = RenderText(RenderSize(64, 36), "#FFFFFF", "hi", 10, 0)});
}

// Each case starts from a map that decodes and changes one key, so a failure can be put down to
// that key alone. The second half checks what two of the tolerated values turn into.
TEST(RuntimeSnapshotDecoding, FieldsAreCheckedByTheirRules) {
  struct Case {
    const char* name;
    // Holds the keys to overwrite. Two values are instructions rather than data: null removes the
    // key, and discarded stores a null.
    WireMap change;
    bool decodes;
  } cases[] = {
      {"state that names no playback state", {{"state", "stopped"}}, false},
      {"revision as decimal text", {{"revision", "12"}}, true},
      {"revision null before any plan", {{"revision", WireMap::value_t::discarded}}, true},
      {"observation with a fraction", {{"observation", 12.5}}, false},
      {"no rate", {{"rate", nullptr}}, false},
      {"lifecycle that is no map is none", {{"lifecycle", "x"}}, true},
      {"lifecycle without a version", {{"lifecycle", {{"suspensions", WireMap::array()}}}}, false},
  };
  for (const auto& c : cases) {
    WireMap map = snapshotMap("ready");
    for (const auto& [key, value] : c.change.items()) {
      // A plain null has to mean removal here, because the "no rate" case is about an absent key
      // and not about a key that holds null.
      if (value.is_null()) {
        map.erase(key);
      } else if (value.is_discarded()) {
        // Discarded serves as a marker because null is already taken. It lets the revision case
        // send a real null, which must decode.
        map[key] = nullptr;
      } else {
        map[key] = value;
      }
    }
    if (c.decodes) {
      EXPECT_NO_THROW((void)RuntimeSnapshot::fromMap(map)) << c.name;
    } else {
      EXPECT_THROW((void)RuntimeSnapshot::fromMap(map), WireArgumentError) << c.name;
    }
  }
  // Not throwing says nothing about the result, so the values are read as well: the text "12"
  // becomes the number 12, and a lifecycle that is text leaves the optional empty.
  WireMap map = snapshotMap("ready");
  map["revision"] = "12";
  map["lifecycle"] = "x";
  const auto snapshot = RuntimeSnapshot::fromMap(map);
  EXPECT_EQ(snapshot.revision, 12);
  EXPECT_FALSE(snapshot.lifecycle.has_value());
}

struct RuntimeSessions : testing::SessionFixture {};

// The plug-in's reply alone does not complete the creation; the session is handed over once the
// "attached" event has come through its event stream.
TEST_F(RuntimeSessions, CreateSessionWaitsForAttached) {
  plugin->script("createSession",
                 {ScriptedAnswer::rawReply(testing::channel({{"sessionId", "3"}, {"nativePreview", false}}))});
  plugin->serveSession("3");
  auto out = watch(runtime.createSession(executor));
  executor.runUntilIdle();
  // The reply has been handled by now, but no event has been emitted, so the creation must still
  // be pending.
  EXPECT_FALSE(out->done);
  EXPECT_EQ(plugin->calls().front().request, (WireMap{{"contractVersion", 1}}));
  plugin->emit("3", event(snapshotMap("idle", 1)));  // snapshots before "attached" count
  plugin->emit("3", event({{"type", "attached"}}));
  executor.runUntilIdle();
  ASSERT_TRUE(out->done && out->value) << out->failure;
  EXPECT_EQ((*out->value)->id(), "3");
  EXPECT_FALSE((*out->value)->nativePreview());
  // Observation 1 arrived before "attached" and is still the latest snapshot, so the session takes
  // in snapshots while its creation is pending.
  EXPECT_EQ((*out->value)->latestSnapshot()->observation, 1);
}

// Walks up to the exact limit: still pending at 9999 ms, timed out at 10000 ms once one more
// millisecond has passed.
TEST_F(RuntimeSessions, NoAttachedWithinTenSecondsClosesAndTimesOut) {
  plugin->script("createSession", {ScriptedAnswer::rawReply(testing::channel({{"sessionId", "3"}}))});
  plugin->serveSession("3");
  auto out = watch(runtime.createSession(executor));
  executor.advance(std::chrono::milliseconds(9999));
  EXPECT_FALSE(out->done);
  executor.advance(std::chrono::milliseconds(1));
  // The clock step fires the timer; this run lets the clean-up that follows, including the close
  // call, finish before the checks.
  executor.runUntilIdle();
  ASSERT_TRUE(out->done);
  try {
    // The error code can only be read from the typed exception, so the stored pointer is thrown
    // again. Any other type lands in the last handler and fails the test with its text.
    std::rethrow_exception(out->error);
  } catch (const async::AsyncException& e) {
    EXPECT_EQ(e.code(), async::AsyncErrorCode::timeout);
  } catch (...) {
    ADD_FAILURE() << "not a time-out: " << out->failure;
  }
  // The native session already exists when the wait runs out. The creation therefore has to close
  // it and stop listening, as the caller never receives a session it could close.
  EXPECT_EQ(plugin->operations(), (Strings{"createSession", "close"}));
  EXPECT_EQ(plugin->calls().back().request, (WireMap{{"contractVersion", 1}, {"sessionId", "3"}}));
  EXPECT_FALSE(plugin->listening("3"));
}

// A snapshot that cannot be decoded ends a pending creation. One bad event has three effects: the
// caller gets the decoding error, the native session is closed, and a single diagnostic names the
// session.
TEST_F(RuntimeSessions, EventFailureBeforeAttachedFailsTheCreation) {
  plugin->script("createSession", {ScriptedAnswer::rawReply(testing::channel({{"sessionId", "3"}}))});
  plugin->serveSession("3");
  auto out = watch(runtime.createSession(executor));
  // Lets the creation get as far as listening to session 3, so that the event below has a
  // receiver.
  executor.runUntilIdle();
  plugin->emit("3", event({{"state", "bogus"}}));
  executor.runUntilIdle();
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->failure, "Invalid runtime snapshot: state");
  EXPECT_EQ(plugin->operations(), (Strings{"createSession", "close"}));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].operation, "sessionEvent");
  EXPECT_EQ(reported[0].context, (WireMap{{"nativeSessionId", "3"}}));
}

// The observation number decides whether a snapshot is newer than the one held. Stale ones are
// dropped without an error, while malformed ones reach the error callback.
TEST_F(RuntimeSessions, SnapshotsAreAcceptedInObservationOrder) {
  auto session = open();
  std::vector<std::optional<std::int64_t>> seen;
  std::vector<std::string> failures;
  auto listening = session->events().listen([&](const RuntimeSnapshot& s) { seen.push_back(s.observation); },
                                            [&](std::exception_ptr e) {
                                              try {
                                                // An exception pointer gives no access to its
                                                // message, so it is thrown again and caught to
                                                // record the text.
                                                std::rethrow_exception(e);
                                              } catch (const std::exception& x) {
                                                failures.push_back(x.what());
                                              }
                                            });
  // Traced in order: 5 is accepted, the second 5 and the 4 are not newer and are dropped, 6 is
  // accepted, the snapshot without a number is accepted as well, and the bare state fails on its
  // missing position.
  for (const auto& map : {snapshotMap("ready", 5), snapshotMap("ready", 5), snapshotMap("ready", 4),
                          snapshotMap("ready", 6), snapshotMap("ready"), WireMap{{"state", "ready"}}}) {
    plugin->emit("3", event(map));
  }
  executor.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::optional<std::int64_t>>{5, 6, std::nullopt}));
  EXPECT_EQ(failures, (Strings{"Invalid runtime snapshot: position"}));
  // The accepted snapshot without a number has replaced number 6, and the malformed map after it
  // changed nothing.
  EXPECT_FALSE(session->latestSnapshot()->observation.has_value());
}

// A refresh completes with the snapshot the session holds after the reply, not with the reply
// itself. The reply carries observation 4 against the 7 already accepted, so the caller gets 7 and
// "playing" instead of "paused".
TEST_F(RuntimeSessions, RefreshReturnsTheNewerAcceptedSnapshot) {
  auto session = open();
  plugin->emit("3", event(snapshotMap("playing", 7)));
  // Observation 7 must be accepted before the refresh is sent, or the reply would have nothing
  // newer to lose against.
  executor.runUntilIdle();
  plugin->script("snapshot", {ScriptedAnswer::value(snapshotMap("paused", 4))});
  auto out = watch(session->refresh());
  executor.runUntilIdle();
  ASSERT_TRUE(out->value) << out->failure;
  EXPECT_EQ(out->value->observation, 7);
  EXPECT_EQ(out->value->state, PlaybackState::playing);
}

// Pins the seek request down to its text. A time of 3/2 travels with its numerator as the text "3"
// and its denominator as the number 2.
TEST_F(RuntimeSessions, SeekSendsItsExactRequest) {
  auto session = open();
  auto out = watch(session->seek(MediaTime(3, 2)));
  executor.runUntilIdle();
  ASSERT_TRUE(out->done) << out->failure;
  const auto& call = plugin->calls().back();
  const auto* map = call.arguments.as<ui_engine::ChannelMap>();
  ASSERT_NE(map, nullptr);
  // The keys are gathered in entry order, so the comparison checks the order of the envelope as
  // well as its contents.
  Strings keys;
  for (const auto& entry : map->entries()) keys.push_back(*entry.first.as<std::string>());
  EXPECT_EQ(keys, (Strings{"sessionId", "method", "background", "request"}));
  EXPECT_EQ(
      *map->find("request")->as<std::string>(),
      R"({"contractVersion":1,"sessionId":"3","time":{"numerator":"3","denominator":2},"policy":"exact","method":"seek"})");
}

// A play waits for the seek ahead of it, and a later play or pause cancels it meanwhile. A
// cancelled play completes without an error, because the newer command has taken its place.
TEST_F(RuntimeSessions, PlaysOvertakenBeforeTheirTurnAreDropped) {
  auto session = open();
  // Holding the seek unanswered keeps the play waiting, which is the only time at which it can be
  // overtaken.
  plugin->script("seek", {ScriptedAnswer::hold()});
  (void)session->seek(MediaTime(1, 1));
  auto play = watch(session->play());
  auto pause = watch(session->pause());
  executor.runUntilIdle();
  // The pause has gone out although the seek is still unanswered, so a pause does not wait as a
  // play does.
  EXPECT_EQ(sent(), (Strings{"seek", "pause"}));
  plugin->release("seek", ScriptedAnswer::value(nullptr));
  executor.runUntilIdle();
  EXPECT_TRUE(play->done && play->failure.empty());
  EXPECT_EQ(sent(), (Strings{"seek", "pause"}));

  (void)session->seek(MediaTime(2, 1));
  // Now a play overtakes a play: the first is dropped, the second is sent after the seek is
  // answered, and both complete.
  auto first = watch(session->play());
  auto second = watch(session->play());
  executor.runUntilIdle();
  plugin->release("seek", ScriptedAnswer::value(nullptr));
  executor.runUntilIdle();
  EXPECT_TRUE(first->done && second->done);
  EXPECT_EQ(sent(), (Strings{"seek", "pause", "seek", "play"}));
}

// While one skim is in flight only the newest waiting position is kept. With 1/10 under way, 3/10
// replaces 2/10, so three requests lead to two calls.
TEST_F(RuntimeSessions, SkimsCoalesceToTheNewestPosition) {
  auto session = open();
  // This one scripted hold applies to both skims that are sent, which is why the test releases
  // twice.
  plugin->script("skim", {ScriptedAnswer::hold()});
  auto t1 = watch(session->skim(MediaTime(1, 10)));
  executor.runUntilIdle();
  auto t2 = watch(session->skim(MediaTime(2, 10)));
  auto t3 = watch(session->skim(MediaTime(3, 10)));
  executor.runUntilIdle();
  plugin->release("skim", ScriptedAnswer::value(nullptr));
  executor.runUntilIdle();
  // Even the first skim is pending after its own call was answered, since the callers complete
  // together once the newest position has been served.
  EXPECT_FALSE(t1->done || t2->done || t3->done);
  plugin->release("skim", ScriptedAnswer::value(nullptr));
  executor.runUntilIdle();
  EXPECT_TRUE(t1->done && t2->done && t3->done);
  // The first of the three calls is the one that created the session, so the skims are at index 1
  // and 2.
  ASSERT_EQ(plugin->calls().size(), 3u);
  EXPECT_EQ(plugin->calls()[1].request["time"], MediaTime(1, 10).toMap());
  EXPECT_EQ(plugin->calls()[2].request["time"], MediaTime(3, 10).toMap());
}

// Ending a skim run lets the call in flight finish, drops the position still waiting, and turns
// away new skims until the end has been answered.
TEST_F(RuntimeSessions, EndSkimmingWaitsForTheSkimInFlightAndRefusesNewSkims) {
  auto session = open();
  plugin->script("skim", {ScriptedAnswer::hold()});
  (void)session->skim(MediaTime(1, 10));
  executor.runUntilIdle();
  (void)session->skim(MediaTime(2, 10));
  auto end = watch(session->endSkimming(MediaTime(5, 10)));
  // Comes after the end was asked for but before it could be sent, and is refused straight away
  // without reaching the plug-in.
  auto refused = watch(session->skim(MediaTime(3, 10)));
  executor.runUntilIdle();
  EXPECT_EQ(refused->failure, "RuntimeException(platform/invalidState): Skimming is unavailable");
  EXPECT_EQ(sent(), (Strings{"skim"}));
  plugin->release("skim", ScriptedAnswer::value(nullptr));
  executor.runUntilIdle();
  EXPECT_TRUE(end->done && end->failure.empty()) << end->failure;
  // The waiting position 2/10 was never sent; the end follows directly on the skim that was in
  // flight.
  EXPECT_EQ(sent(), (Strings{"skim", "endSkimming"}));
  // Replaces the hold with an answer so that the next skim can complete, which shows that skimming
  // is open again after the end.
  plugin->script("skim", {ScriptedAnswer::value(nullptr)});
  auto again = watch(session->skim(MediaTime(4, 10)));
  executor.runUntilIdle();
  EXPECT_TRUE(again->done && again->failure.empty());
}

// A target that is no file URI is refused before anything is sent. With a file URI the reply's
// text becomes the result.
TEST_F(RuntimeSessions, ExportNeedsAFileUriAndGoesInTheBackground) {
  auto session = open();
  auto refused = watch(session->exportMovie(plan(), "content://media/1"));
  executor.runUntilIdle();
  EXPECT_EQ(refused->failure, "Export needs a file URI");
  EXPECT_TRUE(sent().empty());
  plugin->script("export", {ScriptedAnswer::value("file:///tmp/out.mp4")});
  auto written = watch(session->exportMovie(plan(), "file:///tmp/out.mp4"));
  executor.runUntilIdle();
  EXPECT_EQ(written->value, "file:///tmp/out.mp4");
  const auto* map = plugin->calls().back().arguments.as<ui_engine::ChannelMap>();
  // The flag sits in the envelope beside the request text, not inside it.
  EXPECT_EQ(*map->find("background")->as<bool>(), true);
}

// A plan without text layers is loaded with no question asked. With one, capabilities are read
// first and the load depends on the answer.
TEST_F(RuntimeSessions, GeneratedTextAsksForTheCapabilityOnlyWithTextLayers) {
  auto session = open();
  plugin->script("load", {ScriptedAnswer::value("1")});
  auto plain = watch(session->load(plan()));
  executor.runUntilIdle();
  // The plug-in answers with the text "1", and the load gives it back as a number.
  EXPECT_EQ(plain->value, 1);
  EXPECT_EQ(sent(), (Strings{"load"}));
  // The feature is reported as "conditional", which does not count as available. The load then
  // fails on this side, so no second "load" shows up among the sent calls.
  plugin->script(
      "capabilities",
      {ScriptedAnswer::value({{"contractVersion", 1}, {"features", {{"plan.generatedText", "conditional"}}}})});
  auto text = watch(session->load(plan({textLayer()})));
  executor.runUntilIdle();
  EXPECT_EQ(text->failure, "RuntimeException(platform/unsupported): Generated text is unavailable on this platform");
  EXPECT_EQ(sent(), (Strings{"load", "capabilities"}));
}

// Closing twice completes both callers on a single request.
TEST_F(RuntimeSessions, CloseIsSentOnceAndRefusesLaterCalls) {
  auto session = open();
  auto first = session->close();
  auto second = session->close();
  executor.runUntilIdle();
  EXPECT_TRUE(first.isCompleted() && !first.hasFailed());
  EXPECT_TRUE(second.isCompleted());
  EXPECT_EQ(sent(), (Strings{"close"}));
  EXPECT_EQ(plugin->calls().back().request, (WireMap{{"contractVersion", 1}, {"sessionId", "3"}}));
  auto seek = watch(session->seek(MediaTime(1, 1)));
  auto skim = watch(session->skim(MediaTime(1, 1)));
  executor.runUntilIdle();
  // Later calls fail without reaching the plug-in, each in its own way: a seek says the session is
  // closed, while a skim fails its own check and says skimming is unavailable.
  EXPECT_EQ(seek->failure, "RuntimeException(platform/closed): Session is closed");
  EXPECT_EQ(skim->failure, "RuntimeException(platform/invalidState): Skimming is unavailable");
  EXPECT_EQ(sent(), (Strings{"close"}));
}

// This call uses a channel method of its own instead of the "request" envelope, and the reply map
// is the result as it stands, with no "value" key to unwrap.
TEST_F(RuntimeSessions, PreviewDiagnosticsGoDirect) {
  auto session = open();
  plugin->script("previewDiagnostics", {ScriptedAnswer::rawReply(testing::channel({{"frames", 3}}))});
  auto out = watch(session->previewDiagnostics());
  executor.runUntilIdle();
  EXPECT_EQ(out->value, (WireMap{{"frames", 3}}));
  EXPECT_EQ(plugin->calls().back().channelMethod, "previewDiagnostics");
}

}  // namespace
}  // namespace velmor::native_bridge::runtime_session_test
