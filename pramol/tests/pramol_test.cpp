/*
 * Tests the configuration and status maps on their own, and the facade against the plug-in over a
 * PluginHost. The map tests need no host, because a bad policy already fails in the facade's
 * constructor. The facade tests talk through host.appEnd(), register the plug-in when they need
 * it, and spin until a reply or an event is there. Calls go through `completed`, which returns a
 * call's result or rethrows its failure in the test body.
 */
#include <pramol/pramol.hpp>

#include <gtest/gtest.h>
#include <pramol/pramol_plugin.hpp>

#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_ui_engine/app_channel.hpp>
#include <velmor_ui_engine/method_channel.hpp>
#include <velmor_velopack/program.hpp>

namespace velmor::pramol {
namespace {

using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

// Waits without a coroutine: it spins until the future is done, then calls await_resume by hand,
// which yields the value or rethrows the stored exception. That is why EXPECT_THROW works around
// it.
template <class T>
T completed(async::SharedFuture<T> future) {
  EXPECT_TRUE(plugin_testing::spinUntil([&] { return future.isCompleted(); }));
  auto awaiter = future.operator co_await();
  if constexpr (std::is_void_v<T>) {
    awaiter.await_resume();
  } else {
    return awaiter.await_resume();
  }
}
// Wraps the task in a shared future so that the overload above can wait for it.
template <class T>
T completed(async::Task<T> task) {
  return completed(async::SharedFuture<T>::from(std::move(task)));
}

// The smallest policy that passes validation; the other fields keep their defaults, which the
// first test checks.
WindowsUpdateConfiguration policy(QUrl url) {
  WindowsUpdateConfiguration configuration;
  configuration.source = std::make_shared<GiteaUpdateSource>(std::move(url));
  configuration.expectedPackageId = "Velmor";
  configuration.preferenceNamespace = "Velmor";
  return configuration;
}

// A missing key gives a marker text instead of null, so a test that expects a null value fails
// when the key is not there at all.
const ChannelValue& at(const ChannelMap& map, const char* key) {
  static const ChannelValue missing("<missing>");
  const ChannelValue* value = map.find(key);
  return value != nullptr ? *value : missing;
}

TEST(PramolConfigurationMaps, ReadyCarriesTheWindowsPolicyAndTheConstantMacOSOne) {
  Pramol facade(policy(QUrl("https://git.example.com:3000/velmor/velmor/")));
  const ChannelMap& ready = facade.readyMap();
  const ChannelMap& windows = std::get<ChannelMap>(at(ready, "windows"));
  const ChannelMap& source = std::get<ChannelMap>(at(windows, "source"));
  EXPECT_EQ(at(source, "type"), ChannelValue("gitea"));
  // The port and the trailing slash are sent as given; the slash is removed only from the copy
  // that the path check uses.
  EXPECT_EQ(at(source, "url"), ChannelValue("https://git.example.com:3000/velmor/velmor/"));
  EXPECT_EQ(at(source, "includePrereleases"), ChannelValue(false));
  EXPECT_EQ(at(source, "allowLocalHttp"), ChannelValue(false));
  EXPECT_EQ(at(windows, "expectedPackageId"), ChannelValue("Velmor"));
  EXPECT_EQ(at(windows, "channel"), ChannelValue());
  // The default interval of 86'400 seconds is expected as a 32-bit value.
  EXPECT_EQ(at(windows, "automaticCheckIntervalSeconds"), ChannelValue(std::int32_t{86400}));
  EXPECT_EQ(at(windows, "maximumDeltas"), ChannelValue(std::int32_t{10}));
  EXPECT_EQ(at(windows, "allowDowngrade"), ChannelValue(false));
  EXPECT_EQ(at(windows, "preferenceNamespace"), ChannelValue("Velmor"));
  EXPECT_EQ(at(ready, "macos"), ChannelValue(ChannelMap{{"feedUrl", ChannelValue()},
                                                        {"automaticCheckIntervalSeconds", ChannelValue()},
                                                        {"allowLocalHttp", false}}));
  // The temporary facade lives until the end of the full expression, so the reference into its map
  // is still valid during the comparison.
  EXPECT_EQ(at(Pramol(std::nullopt).readyMap(), "windows"), ChannelValue()) << "no policy, no Windows map";
}

TEST(PramolConfigurationMaps, BadGiteaAddressesAndIdentitiesFailWhenTheFacadeIsBuilt) {
  // The first six break an address rule and the last four the path rule. Both plain HTTP addresses
  // fail on their scheme, the loopback one too.
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://git.example.com/o/r?x=1", "url"},
      {"https://git.example.com/o/r#top", "url"},
      {"https://me@git.example.com/o/r", "url"},
      {"https://git.example.com:0/o/r", "url"},
      {"http://git.example.com/o/r", "url"},
      {"http://127.0.0.1:3000/o/r", "url"},
      {"https://git.example.com/o", "repositoryUrl"},
      {"https://git.example.com/o/r/x", "repositoryUrl"},
      {"https://git.example.com/o/r.git", "repositoryUrl"},
      {"https://git.example.com/o/r.git/", "repositoryUrl"},
  };
  for (const auto& c : cases) {
    try {
      Pramol facade(policy(QUrl(c.url)));
      ADD_FAILURE() << c.url << " was accepted";
    } catch (const PramolArgumentError& error) {
      EXPECT_EQ(error.name(), c.name) << c.url;
      // The error carries the address as QUrl writes it fully encoded, so each case is spelled in
      // a form that survives this unchanged.
      EXPECT_EQ(error.invalidValue(), c.url);
      EXPECT_STREQ(error.what(), std::string(c.name) == "url" ? "url: Use HTTPS or explicitly enabled loopback HTTP"
                                                              : "repositoryUrl: Use an origin-root repository URL");
    }
  }
  // The source is valid here, so only the leading hyphen of the identity can cause the failure.
  auto wrongIdentity = policy(QUrl("https://git.example.com/o/r"));
  wrongIdentity.expectedPackageId = "-Velmor";
  EXPECT_THROW(Pramol{wrongIdentity}, PramolArgumentError);
  try {
    Pramol facade(wrongIdentity);
  } catch (const PramolArgumentError& error) {
    // This error has no argument name, so its message comes without the "name: " prefix. The
    // EXPECT_THROW above already proves that the constructor throws.
    EXPECT_STREQ(error.what(), "Invalid Windows update policy");
  }
}

// Leaves out some keys on purpose, such as "canCheck" and "build", to see their defaults next to
// values that are present.
TEST(UpdateStatusMaps, AbsentValuesDefaultUnknownPhasesAreIdleAndWrongTypesFail) {
  const auto status = UpdateStatus::fromMap(ChannelMap{{"configured", true},
                                                       {"phase", "ready"},
                                                       {"version", "0.1.3"},
                                                       {"progress", ChannelValue(std::int64_t{40})},
                                                       {"releaseNotesHtml", "<p>x</p>"},
                                                       {"packageSize", ChannelValue(std::int64_t{5})}});
  EXPECT_TRUE(status.configured);
  EXPECT_FALSE(status.canCheck);
  EXPECT_EQ(status.phase, UpdatePhase::ready);
  EXPECT_EQ(status.progress, 40);
  EXPECT_EQ(status.build, "");
  EXPECT_EQ(UpdateStatus::fromMap(ChannelMap{{"phase", "paused"}}).phase, UpdatePhase::idle);
  EXPECT_EQ(UpdateStatus::fromMap(ChannelMap{}), UpdateStatus{});
  // Each map holds a single wrong value, so the throw can come from that key alone. It includes
  // keys whose values are not kept, and near misses: 1 is not a bool and 1.5 is not an integer.
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, ChannelValue>>{{"configured", "yes"},
                                                         {"progress", ChannelValue(1.5)},
                                                         {"packageSize", "1"},
                                                         {"supportsDownload", ChannelValue(std::int32_t{1})},
                                                         {"releaseNotesMarkdown", ChannelValue(std::int32_t{5})},
                                                         {"phase", ChannelValue(true)}})
    EXPECT_THROW((void)UpdateStatus::fromMap(ChannelMap{{key, value}}), UpdateStatusTypeError) << key;
}

// Points the program path at a place that does not exist, so the plug-in finds no marker and stays
// unconfigured. The plug-ins are destroyed before the path is reset, so they do not outlive the
// setting they ran with.
struct PramolFacadeFixture : ::testing::Test {
  PramolFacadeFixture() { velopack::testing::setProgramPath("/nonexistent/velmor"); }
  ~PramolFacadeFixture() override {
    host.destroyPlugins();
    velopack::testing::setProgramPath({});
  }
  plugin_testing::PluginHost host;
};

using PramolFacade = PramolFacadeFixture;

TEST_F(PramolFacade, ReadyGoesOnceAndTheStatusChangesArriveAsEvents) {
  ::pramol::registerPramol(&host);
  Pramol facade(policy(QUrl("https://git.example.com/velmor/velmor")), &host.appEnd());
  std::vector<UpdateStatus> events;
  auto listening = facade.events().listen([&](const UpdateStatus& status) { events.push_back(status); });
  const auto first = facade.initialize();
  completed(first);
  // The status change is a separate call from the plug-in, so it is waited for on its own and not
  // assumed to be there once "ready" is answered.
  ASSERT_TRUE(plugin_testing::spinUntil([&] { return !events.empty() && events.back().phase == UpdatePhase::idle; }));
  EXPECT_FALSE(events.back().configured) << "this test program has no marker beside it";
  // Returns the stored future of the first call, so nothing is sent.
  completed(facade.initialize());  // a second "ready" would be refused as alreadyInitialized
  const UpdateStatus status = completed(facade.status());
  EXPECT_EQ(status.version, "0.1.3");
  EXPECT_EQ(status.build, "4");

  // The outer optional tells whether a reply has come at all; the inner one is empty when the app
  // end does not implement the method.
  std::optional<std::optional<ui_engine::Envelope>> other;
  // Calls from the plug-in's side into the handler that the facade installed, which accepts only
  // "statusChanged".
  ui_engine::MethodChannel(*host.messenger(), "pramol").InvokeMethod("other", ChannelValue(), [&](auto reply) {
    other = std::move(reply);
  });
  ASSERT_TRUE(plugin_testing::spinUntil([&] { return other.has_value(); }));
  EXPECT_FALSE(other->has_value()) << "another method is not implemented";

  // Shows a refusal crossing the channel: the plug-in's code and message come back in the
  // ChannelException.
  try {
    completed(facade.check());
    ADD_FAILURE() << "check was accepted unconfigured";
  } catch (const ui_engine::ChannelException& refused) {
    EXPECT_EQ(refused.code(), "unavailable");
    EXPECT_EQ(refused.message(), "Updates are unavailable or busy");
  }
}

TEST_F(PramolFacade, AfterDisposalCallsFailAndStatusChangesChangeNothing) {
  ::pramol::registerPramol(&host);
  Pramol facade(std::nullopt, &host.appEnd());
  int events = 0;
  bool done = false;
  // Listening before "ready": the initialisation's status changes can arrive while it is awaited.
  auto listening = facade.events().listen([&](const UpdateStatus&) { ++events; }, {}, [&] { done = true; });
  completed(facade.initialize());
  ASSERT_TRUE(plugin_testing::spinUntil([&] { return events > 0; })) << "a status change arrives";
  facade.dispose();
  // Checked without spinning, so the done callback must have run by the time `dispose` returns.
  EXPECT_TRUE(done) << "the stream closes";
  // `initialize` is no coroutine and throws straight from the call. The other two throw inside
  // their coroutine, so their result has to be taken through `completed`.
  EXPECT_THROW((void)facade.initialize(), PramolStateError);
  EXPECT_THROW(completed(facade.status()), PramolStateError);
  EXPECT_THROW(completed(facade.install()), PramolStateError);
  std::optional<std::optional<ui_engine::Envelope>> reply;
  // Disposal has removed the handler by now; the test asks only that the plug-in's side still gets
  // some reply and is not left waiting.
  ui_engine::MethodChannel(*host.messenger(), "pramol")
      .InvokeMethod("statusChanged", ChannelMap{{"phase", "ready"}}, [&](auto answer) { reply = std::move(answer); });
  ASSERT_TRUE(plugin_testing::spinUntil([&] { return reply.has_value(); })) << "answered";
}

TEST_F(PramolFacade, WithoutThePlugInReadyFailsAsAMissingPlugInAndIsSentAgainNextTime) {
  Pramol facade(std::nullopt, &host.appEnd());
  // The failure removes the handler and leaves a failed future behind, which the later
  // `initialize` drops before it sends "ready" again.
  EXPECT_THROW(completed(facade.initialize()), ui_engine::MissingHandlerException);
  EXPECT_THROW(completed(facade.status()), ui_engine::MissingHandlerException);
  // The length 3 is needed: built from the literal alone, the string would end at the NUL and hold
  // just "a". With no plug-in registered, a call that was really sent would give
  // MissingHandlerException instead.
  EXPECT_THROW(completed(facade.install({std::string("a\0b", 3)})), PramolArgumentError)
      << "refused before anything is sent";
  ::pramol::registerPramol(&host);
  // The same facade as before, now with the plug-in registered, so success here proves that the
  // failed attempt was not kept.
  completed(facade.initialize());
  EXPECT_FALSE(completed(facade.status()).configured);
  // Here sendReady throws by itself, before it installs a handler or touches the null messenger.
  EXPECT_THROW(completed(Pramol(std::nullopt, nullptr).initialize()), ui_engine::MissingHandlerException)
      << "no messenger is no plug-in";
}

}  // namespace
}  // namespace velmor::pramol
