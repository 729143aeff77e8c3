/*
 * Runs the update controller through whole operations: checking, downloading, installing and the
 * automatic checks. Calls go in over the channel and mostly answer at once, while the work goes on
 * in a worker, so the tests wait with settle() and then compare the status, the request counts of
 * the loopback server, the stored preferences and the files on disk. The failure tests stall the
 * feed, stop a worker from starting or lose posted messages to reach states that are hard to meet
 * otherwise. The last test works on a bare controller state without the plug-in.
 */
#include <pramol/update_controller.hpp>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include <QElapsedTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "support/pramol_fixture.hpp"

namespace pramol {
namespace {

namespace fs = std::filesystem;
using testing_support::flagAt;
using testing_support::integerAt;
using testing_support::outcome;
using testing_support::PramolFixture;
using testing_support::PublishedRelease;
using testing_support::textAt;
using ui::ChannelList;
using ui::ChannelMap;
using ui::ChannelValue;

// Must be the path that publish() serves, because stalls and request counts go by path.
const std::string kFeed = "/feed/releases.linux.json";
const std::string kPackage = "/feed/Velmor-0.1.4-full.tar.zst";

// An empty list goes with either value of `restart`; a filled one with restart false is what the
// refusal test passes.
ChannelMap installOptions(bool restart, ChannelList arguments = {}) {
  return ChannelMap{{"silent", true}, {"restart", restart}, {"restartArguments", arguments}};
}

// Both helpers expect registerPlugin() to have been called, and downloaded() needs install() as
// well. They use EXPECT and not ASSERT because an ASSERT cannot be used in a function that returns
// a value.
struct UpdateControllerFixture : PramolFixture {
  // Ready on the loopback feed, initialised and settled.
  ChannelMap ready() {
    EXPECT_EQ(outcome(call("ready", readyArguments())), "ok");
    return settle();
  }
  // Checked and downloaded: phase ready.
  ChannelMap downloaded() {
    publish();
    ready();
    // "ok" means only that the check has started. Without the settle() that follows, the download
    // would meet a controller that is still busy.
    EXPECT_EQ(outcome(call("check")), "ok");
    EXPECT_EQ(textAt(settle(), "phase"), "available");
    EXPECT_EQ(outcome(call("download")), "ok");
    return settle();
  }
};

using UpdateControllerInstall = UpdateControllerFixture;

TEST_F(UpdateControllerInstall, WithoutAMarkerOrWithAnotherIdentityUpdatesStayUnconfigured) {
  registerPlugin();
  const ChannelMap unmarked = ready();
  EXPECT_FALSE(flagAt(unmarked, "configured"));
  EXPECT_EQ(textAt(unmarked, "phase"), "idle");
  EXPECT_EQ(textAt(unmarked, "error"), "") << "no marker is no error";

  // A configuration cannot be changed once accepted, so the second half needs a new plug-in before
  // "ready" can succeed again.
  host.destroyPlugins();
  // The marker now says "Other" while readyArguments() still expects "Velmor". Unlike a missing
  // marker, this leaves an error text.
  install("Other");
  registerPlugin();
  const ChannelMap other = ready();
  EXPECT_FALSE(flagAt(other, "configured"));
  EXPECT_EQ(textAt(other, "phase"), "idle");
  EXPECT_EQ(textAt(other, "error"), "Unexpected installed package identity");
}

TEST_F(UpdateControllerInstall, ACheckFindsTheReleaseAndADownloadMakesItReady) {
  install();
  registerPlugin();
  const ChannelMap configured = ready();
  EXPECT_TRUE(flagAt(configured, "configured"));
  EXPECT_TRUE(flagAt(configured, "canCheck"));
  EXPECT_FALSE(flagAt(configured, "automaticChecks")) << "off until the user turns them on";
  EXPECT_EQ(server.requests(kFeed), 0) << "no automatic check while they are off";
  EXPECT_EQ(outcome(call("download")), "noUpdate: Check for updates before downloading");

  // An empty list is a successful check: the phase becomes "current" and the time is stored, but
  // there is still nothing to download.
  server.serve(kFeed, R"({"releases": []})");
  EXPECT_EQ(outcome(call("check")), "ok");
  EXPECT_EQ(textAt(settle(), "phase"), "current");
  EXPECT_EQ(preference(u"LastCheck"), now) << "a good check is remembered";
  EXPECT_EQ(outcome(call("download")), "noUpdate: Check for updates before downloading");

  publish();
  ASSERT_EQ(outcome(call("check")), "ok");
  const ChannelMap available = settle();
  EXPECT_EQ(textAt(available, "phase"), "available");
  EXPECT_EQ(textAt(available, "availableVersion"), "0.1.4");
  EXPECT_EQ(textAt(available, "releaseNotesMarkdown"), "**Faster**");
  EXPECT_EQ(integerAt(available, "packageSize"), 200000);
  EXPECT_EQ(outcome(call("validateInstall")), "notDownloaded: Download an update before installing");

  ASSERT_EQ(outcome(call("download")), "ok");
  // Has to come before settle(), which discards events. The settle() after the check has dropped
  // the older ones, so this event belongs to the download.
  const auto progress = waitForStatus([](const ChannelMap& s) { return textAt(s, "phase") == "downloading"; });
  ASSERT_TRUE(progress);
  EXPECT_FALSE(flagAt(*progress, "canCheck")) << "busy";
  const ChannelMap ready = settle();
  EXPECT_EQ(textAt(ready, "phase"), "ready");
  EXPECT_EQ(integerAt(ready, "progress"), 100);
  EXPECT_EQ(outcome(call("validateInstall")), "ok");
  EXPECT_TRUE(fs::exists(packages() / "Velmor-0.1.4-full.tar.zst"));

  // A check under way makes every operation wait, also in phase ready.
  server.stall(kFeed);
  // The stalled feed keeps the check running for as long as the test needs, so the refusal below
  // does not depend on timing.
  ASSERT_EQ(outcome(call("check")), "ok");
  EXPECT_EQ(outcome(call("validateInstall")), "unavailable: Updates are unavailable or busy");
  // The stall must be lifted before settle(), which would otherwise wait on the held request.
  server.releaseStalls();
  EXPECT_EQ(textAt(settle(), "phase"), "ready") << "the downloaded release still waits";
}

TEST_F(UpdateControllerInstall, WrongOrAlteredPackagesNeverCountAsDownloaded) {
  // The helper is installed here so that the later install cannot fail merely because it is
  // missing.
  install("Velmor", VELMOR_UPDATE_APPLY);
  registerPlugin();
  PublishedRelease wrong;
  // Has the 64 hex digits of a SHA-256 but is not the digest of the content.
  wrong.sha256 = std::string(64, '0');
  publish(wrong);
  ready();
  ASSERT_EQ(outcome(call("check")), "ok");
  settle();
  ASSERT_EQ(outcome(call("download")), "ok");
  const ChannelMap refused = settle();
  // The release stays on offer after a bad download, and no partial file is left in the packages
  // folder.
  EXPECT_EQ(textAt(refused, "phase"), "available");
  EXPECT_EQ(textAt(refused, "error"), "Downloaded package does not match its SHA-256 digest");
  EXPECT_TRUE(fs::is_empty(packages()));

  publish();
  // The same version is published again with its true digest; the new check is what makes the
  // controller read the changed feed.
  ASSERT_EQ(outcome(call("check")), "ok");
  settle();
  ASSERT_EQ(outcome(call("download")), "ok");
  ASSERT_EQ(textAt(settle(), "phase"), "ready");
  // Bad options are refused before the package is touched, so the install further down still
  // starts from phase "ready".
  EXPECT_EQ(outcome(call("install", installOptions(false, {"x"}))), "invalidInstallOptions: Arguments require restart");
  {
    // Overwrites one byte at offset 5. The content is all 'p', so 'X' is a real change, and the
    // length stays at 200000 bytes, which leaves only the hash to show it.
    const int fd = ::open((packages() / "Velmor-0.1.4-full.tar.zst").c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "X", 1, 5), 1);
    ::close(fd);
  }
  // The package is hashed again before it counts: the altered one is deleted, never handed over.
  EXPECT_EQ(outcome(call("install", installOptions(true))), "installFailed: Downloaded update is missing");
  EXPECT_FALSE(fs::exists(packages() / "Velmor-0.1.4-full.tar.zst"));
  EXPECT_FALSE(fs::exists(root / "versions/0.1.4")) << "nothing was extracted";
  // With the package gone the phase falls back to "idle", not to "available" as after a refused
  // download.
  EXPECT_EQ(textAt(settle(), "phase"), "idle");
}

TEST_F(UpdateControllerInstall, ARefusedApplyAnswersInstallFailedAndKeepsTheReleaseReady) {
  install();  // no helper beside the program
  registerPlugin();
  ASSERT_EQ(textAt(downloaded(), "phase"), "ready");
  const std::string failed = outcome(call("install", installOptions(true)));
  EXPECT_EQ(failed,
            "installFailed: The update helper is missing: " + (root / "versions/0.1.3/velmor-update-apply").string());
  const ChannelMap after = settle();
  EXPECT_EQ(textAt(after, "phase"), "ready");
  // The status repeats the reply's message without its code: the 15 characters of "installFailed:
  // " are cut off.
  EXPECT_EQ(textAt(after, "error"), failed.substr(std::string("installFailed: ").size()));
}

TEST_F(UpdateControllerInstall, APackageFromAnEarlierRunIsReadyRightAfterReady) {
  install();
  registerPlugin();
  downloaded();
  // Ends the first plug-in but keeps the folder, as a restart of the program would. Automatic
  // checks are off, so what the second one reports comes without a new check.
  host.destroyPlugins();
  registerPlugin();
  const ChannelMap again = ready();
  EXPECT_EQ(textAt(again, "phase"), "ready");
  EXPECT_EQ(textAt(again, "availableVersion"), "0.1.4");
  EXPECT_EQ(textAt(again, "releaseNotesMarkdown"), "**Faster**");
  EXPECT_EQ(integerAt(again, "packageSize"), 200000);
  // The feed was already read for the download, so later requests are counted from here.
  const int checks = server.requests(kFeed);
  ASSERT_EQ(outcome(call("automaticChecks", true)), "ok");
  settle();
  EXPECT_EQ(server.requests(kFeed), checks) << "no automatic check in phase ready";
}

using UpdateControllerAutomaticChecks = UpdateControllerFixture;

TEST_F(UpdateControllerAutomaticChecks, TurningThemOnChecksAtOnceOnlyWhenACheckIsDue) {
  install();
  registerPlugin();
  server.serve(kFeed, R"({"releases": []})");
  ready();
  // With the clock at 1700000000 and an interval of 86400, a last check at 1699913600 is due and
  // one at 1699913601 is not. A time in the future counts as due, so a clock that was set back
  // does not hold up the checks.
  const struct {
    std::optional<std::uint32_t> lastCheck;
    bool checks;
    const char* why;
  } cases[] = {
      {std::nullopt, true, "never checked"},
      {0, true, "LastCheck 0"},
      {now + 100, true, "LastCheck later than now"},
      {now - 86400, true, "the interval old"},
      {now - 86399, false, "a second short of the interval"},
  };
  for (const auto& c : cases) {
    // Each case starts from off, so that the call below really turns the checks on. LastCheck is
    // written after that, replacing what the check of the case before may have stored.
    ASSERT_EQ(outcome(call("automaticChecks", false)), "ok");
    setPreference(u"LastCheck", c.lastCheck);
    const int before = server.requests(kFeed);
    ASSERT_EQ(outcome(call("automaticChecks", true)), "ok");
    settle();
    // The server counts over the whole test, so only the difference belongs to this case.
    EXPECT_EQ(server.requests(kFeed) - before, c.checks ? 1 : 0) << c.why;
  }
  EXPECT_EQ(preference(u"AutomaticChecks"), 1u);
  EXPECT_TRUE(flagAt(status(), "automaticChecks"));
  // A string in place of the boolean gets the same answer as a preference that could not be saved.
  EXPECT_EQ(outcome(call("automaticChecks", "yes")), "preferences: Could not save update preference");
}

TEST_F(UpdateControllerAutomaticChecks, AFailedCheckLeavesLastCheckAndTheTimerTriesAgain) {
  install();
  // Written before the plug-in exists, so that its initialisation finds the checks turned on and,
  // with a last check at 5, long due. Nothing is served yet, which makes that check fail with a
  // 404.
  setPreference(u"AutomaticChecks", 1);
  setPreference(u"LastCheck", 5);
  registerPlugin();
  ASSERT_EQ(outcome(call("ready", readyArguments())), "ok");
  const ChannelMap failed = settle();
  EXPECT_EQ(server.requests(kFeed), 1) << "due at start-up: checked after the initialise";
  EXPECT_EQ(textAt(failed, "phase"), "idle");
  EXPECT_EQ(textAt(failed, "error"), server.url(kFeed) + " answered HTTP 404");
  EXPECT_EQ(preference(u"LastCheck"), 5u) << "a failed check is not remembered";

  // Sends the timer message by hand instead of waiting for the real timer, then lets a check it
  // may have started finish.
  auto tick = [&] {
    velmor::win32::SendMessageW(velmor::win32::windowFor(&host.top), velmor::win32::WM_TIMER, kAutomaticCheckTimer, 0);
    return settle();
  };
  tick();
  EXPECT_EQ(server.requests(kFeed), 2) << "the timer retries";
  server.serve(kFeed, R"({"releases": []})");
  EXPECT_EQ(textAt(tick(), "phase"), "current");
  EXPECT_EQ(preference(u"LastCheck"), now);
  tick();
  EXPECT_EQ(server.requests(kFeed), 3) << "not due again yet";
  // Moves the clock by exactly one interval past the stored LastCheck, the first moment at which a
  // check is due again.
  now += 86400;
  tick();
  EXPECT_EQ(server.requests(kFeed), 4) << "a day later";
}

using UpdateControllerFailures = UpdateControllerFixture;

TEST_F(UpdateControllerFailures, AStalledFeedEndsAtItsTimeOut) {
  install();
  registerPlugin();
  server.stall(kFeed);
  // Cut from 10000 to 300 milliseconds so that the time-out comes soon while the server keeps the
  // request open.
  ASSERT_EQ(outcome(call("ready", readyArguments([](ChannelMap&, ChannelMap& source) {
                           source.set("timeoutMilliseconds", ChannelValue(std::int32_t{300}));
                         }))),
            "ok");
  settle();
  ASSERT_EQ(outcome(call("check")), "ok");
  const ChannelMap ended = settle();
  EXPECT_EQ(textAt(ended, "phase"), "idle");
  EXPECT_NE(textAt(ended, "error").find("timed out"), std::string::npos) << textAt(ended, "error");
}

TEST_F(UpdateControllerFailures, AWorkerThatEndsAfterShutdownPostsNothing) {
  install();
  registerPlugin();
  server.stall(kFeed);
  ready();
  ASSERT_EQ(outcome(call("check")), "ok");
  // Waits until the request has reached the server; otherwise the plug-in might be destroyed
  // before the worker is inside it.
  ASSERT_TRUE(velmor::plugin_testing::spinUntil([&] { return server.requests(kFeed) == 1; }));
  host.destroyPlugins();
  int posted = 0;
  // Added after the shutdown, so it counts only status messages that are handled from then on.
  host.RegisterTopLevelWindowProcDelegate([&](velmor::win32::HWND, velmor::win32::UINT message, velmor::win32::WPARAM,
                                              velmor::win32::LPARAM) -> std::optional<velmor::win32::LRESULT> {
    if (message == statusChangedMessage()) ++posted;
    return std::nullopt;
  });
  (void)host.take("pramol");
  server.releaseStalls();
  ASSERT_TRUE(velmor::plugin_testing::spinUntil([&] { return server.answered(kFeed) == 1; }));
  QElapsedTimer clock;
  clock.start();
  // The answer has been sent, but the worker may still be finishing. Handling messages for another
  // 200 ms gives a late post the time to show up.
  velmor::plugin_testing::spinUntil([&] { return clock.elapsed() > 200; });
  EXPECT_EQ(posted, 0);
  EXPECT_TRUE(host.take("pramol").empty());
}

TEST_F(UpdateControllerFailures, AWorkerThatCannotStartEndsTheOperationAsAFailure) {
  install();
  registerPlugin();
  ready();
  // Set after ready() has settled, so the failure strikes the worker of the check and not one from
  // the initialisation. The call still answers "ok"; the failure shows in the status.
  testing::failNextWorkerStarts(1);
  ASSERT_EQ(outcome(call("check")), "ok");
  const ChannelMap failed = settle();
  EXPECT_TRUE(flagAt(failed, "canCheck")) << "not left busy";
  EXPECT_EQ(textAt(failed, "phase"), "idle");
  EXPECT_EQ(textAt(failed, "error"), "Update operation failed");
}

TEST_F(UpdateControllerFailures, ASecondInstallFirstAnswersTheOlderWaitingReply) {
  install();
  registerPlugin();
  downloaded();
  // Both state-change messages of the first install are lost, so its reply still waits when the
  // worker has finished.
  velmor::win32::testing::failNextPosts(2);
  std::optional<ui::Envelope> first;
  // Sent without waiting, since this reply is held back until a state-change message arrives. An
  // empty reply would be stored as a success envelope, so `first` is set whatever comes back.
  host.callAsync("pramol", "install", installOptions(true),
                 [&](std::optional<ui::Envelope> reply) { first = reply.value_or(ui::Envelope()); });
  // Status is asked for directly, because the lost messages cannot announce that the worker has
  // finished.
  ASSERT_TRUE(velmor::plugin_testing::spinUntil([&] { return !textAt(status(), "error").empty(); }));
  EXPECT_FALSE(first) << "waiting for its state-change message";
  const std::string second = outcome(call("install", installOptions(true)));
  // Both calls must have an answer by now: the second install has to settle the older reply and
  // not replace it unanswered.
  ASSERT_TRUE(first);
  EXPECT_NE(outcome(*first).find("installFailed: The update helper is missing"), std::string::npos) << outcome(*first);
  EXPECT_NE(second.find("installFailed: The update helper is missing"), std::string::npos) << second;
}

TEST(UpdateControllerProgress, AReportAbove100IsStoredAs100AndPosted) {
  // Qt needs its application object before the first widget is made.
  velmor::plugin_testing::scaledApplication();
  QWidget window;
  const auto handle = velmor::win32::windowFor(&window);
  int posted = 0;
  velmor::win32::SetWindowProcedure(
      handle, [&](velmor::win32::HWND, velmor::win32::UINT message, velmor::win32::WPARAM, velmor::win32::LPARAM) {
        if (message == statusChangedMessage()) ++posted;
        return velmor::win32::LRESULT{0};
      });
  UpdateController::State state(handle);
  UpdateController::reportProgress(&state, 250);
  EXPECT_EQ(state.progress, 100);
  UpdateController::reportProgress(&state, 40);
  // A lower value replaces a higher one: the report is capped at 100 but not kept from going back.
  EXPECT_EQ(state.progress, 40);
  // The messages are posted, not sent, so they are counted only once the event loop has handled
  // them.
  ASSERT_TRUE(velmor::plugin_testing::spinUntil([&] { return posted == 2; }));
  // Stands in for the controller's shutdown; a report that comes later must not post to the
  // window.
  state.alive = 0;
  UpdateController::reportProgress(&state, 50);
  // Lets the event loop run once more, so that a wrongly posted third message would be counted
  // before the comparison.
  velmor::plugin_testing::spinUntil([] { return true; });
  QCoreApplication::processEvents();
  EXPECT_EQ(posted, 2) << "nothing is posted once the controller is gone";
}

}  // namespace
}  // namespace pramol
