/*
 * Tests the messages the plug-in takes on the "pramol" channel, in two ways. The parser tests hand
 * maps straight to parseUpdateConfiguration and parseInstallOptions and compare the error text,
 * with "" standing for acceptance. The PramolChannel tests send calls through the fixture's host
 * to the registered plug-in and compare outcome(), which folds a reply into "ok" or "code:
 * message". Order matters in those: the first accepted "ready" settles the configuration for good,
 * so refused calls are tried before it and a second "ready" after it.
 */
#include <gtest/gtest.h>
#include <pramol/pramol_plugin.hpp>
#include <pramol/update_types.hpp>

#include "support/pramol_fixture.hpp"
#include <velmor_plugin_test/random_messages.hpp>

namespace pramol {
namespace {

using testing_support::flagAt;
using testing_support::integerAt;
using testing_support::outcome;
using testing_support::PramolFixture;
using testing_support::textAt;
using ui::ChannelList;
using ui::ChannelMap;
using ui::ChannelValue;

// Pins the integer width of a case, since some rows pass a 64-bit or floating-point number for the
// same field on purpose.
ChannelValue int32(std::int32_t value) { return ChannelValue(value); }

// A map of `entries` with `changes` applied: a null value of a key in `removed` drops it.
ChannelMap mapOf(std::vector<std::pair<std::string, ChannelValue>> entries,
                 const std::vector<std::pair<std::string, ChannelValue>>& changes,
                 const std::vector<std::string>& removed) {
  // A change to a key that is already there replaces its value in place, so "url" keeps its
  // position; a key the defaults lack, such as "includePrereleases", is appended.
  for (const auto& [key, value] : changes) {
    bool found = false;
    for (auto& entry : entries) {
      if (entry.first == key) {
        entry.second = value;
        found = true;
      }
    }
    if (!found) entries.emplace_back(key, value);
  }
  ChannelMap map;
  for (const auto& [key, value] : entries) {
    // Removal runs last and looks at the key alone, so it also drops a key that `changes` has just
    // set, whatever its value.
    if (std::find(removed.begin(), removed.end(), key) == removed.end()) map.set(key, value);
  }
  return map;
}

// One row of the table: `source` and `windows` are edits to the valid defaults in configurationOf,
// so a row names just what differs from an accepted configuration. `removed` is applied to both
// maps; their default keys do not overlap, so removing "type" touches the source alone.
struct ConfigurationCase {
  std::vector<std::pair<std::string, ChannelValue>> source;
  std::vector<std::pair<std::string, ChannelValue>> windows;
  std::vector<std::string> removed;
  std::string expected;  // "" accepts
};

// Builds the whole "ready" argument for a row. With no edits the result must be accepted, as the
// first row checks; otherwise an error in another row could come from the defaults instead of its
// edit.
ChannelValue configurationOf(const ConfigurationCase& c) {
  const ChannelMap source = mapOf({{"type", "web"},
                                   {"url", "https://updates.example.com/velmor"},
                                   {"allowLocalHttp", false},
                                   {"timeoutMilliseconds", int32(60000)}},
                                  c.source, c.removed);
  // A null "channel" is a valid default. The rows below show that "beta" is accepted too, while an
  // empty string is refused.
  auto windows = mapOf({{"expectedPackageId", "Velmor"},
                        {"channel", ChannelValue()},
                        {"preferenceNamespace", "Velmor"},
                        {"automaticCheckIntervalSeconds", int32(86400)},
                        {"maximumDeltas", int32(10)},
                        {"allowDowngrade", false}},
                       c.windows, c.removed);
  // The source goes in after the removals, so a row can spoil its fields but cannot take the
  // nested map away through `removed`.
  windows.set("source", source);
  return ChannelMap{{"windows", windows}};
}

TEST(PramolConfiguration, TheReadyMapsRulesInTheirOrder) {
  const ChannelValue gitea("gitea");
  const std::string https = "Use HTTPS or explicitly enabled loopback HTTP";
  const ConfigurationCase cases[] = {
      {{}, {}, {}, ""},
      {{{"url", "http://127.0.0.1:8080/x"}}, {}, {}, https},
      {{{"url", "http://127.0.0.1:8080/x"}, {"allowLocalHttp", true}}, {}, {}, ""},
      {{{"url", "http://localhost:8080"}, {"allowLocalHttp", true}}, {}, {}, ""},
      {{{"url", "http://127.0.0.1/x"}, {"allowLocalHttp", true}}, {}, {}, https},
      {{{"url", "http://example.com:80/x"}, {"allowLocalHttp", true}}, {}, {}, https},
      {{{"url", "https://h/a b"}}, {}, {}, https},
      {{{"url", "https://h:0/x"}}, {}, {}, "Invalid port"},
      {{{"url", "https://h:65536/x"}}, {}, {}, "Invalid port"},
      {{{"url", "https://h:000443/x"}}, {}, {}, "Invalid port"},
      {{{"url", "https://h:443/x"}}, {}, {}, ""},
      {{{"url", "https://h:65535"}}, {}, {}, ""},
      {{{"type", gitea}, {"url", "https://git.example.com/velmor/velmor"}, {"includePrereleases", false}},
       {},
       {"timeoutMilliseconds"},
       ""},
      {{{"type", gitea}, {"url", "https://git.example.com/velmor/velmor/"}, {"includePrereleases", true}}, {}, {}, ""},
      {{{"type", gitea}, {"url", "https://git.example.com/velmor"}, {"includePrereleases", false}},
       {},
       {},
       "Invalid Gitea repository URL"},
      {{{"type", gitea}, {"url", "https://git.example.com/a/b/c"}, {"includePrereleases", false}},
       {},
       {},
       "Invalid Gitea repository URL"},
      {{{"type", gitea}, {"url", "https://git.example.com/a/b.git"}, {"includePrereleases", false}},
       {},
       {},
       "Invalid Gitea repository URL"},
      {{{"type", gitea}, {"url", "https://git.example.com/a/b.git/"}, {"includePrereleases", false}},
       {},
       {},
       "Invalid Gitea repository URL"},
      {{{"type", gitea}, {"url", "https://git.example.com/a/b"}}, {}, {}, "includePrereleases"},
      {{}, {}, {"timeoutMilliseconds"}, "timeoutMilliseconds"},
      {{{"timeoutMilliseconds", int32(0)}}, {}, {}, "timeoutMilliseconds"},
      {{{"type", "ftp"}}, {}, {}, "Unknown update source"},
      {{}, {}, {"type"}, "type"},
      {{{"url", int32(5)}}, {}, {}, "url"},
      {{{"url", ChannelValue(std::string("https://h/\0x", 12))}}, {}, {}, "url"},
      {{}, {}, {"allowLocalHttp"}, "allowLocalHttp"},
      {{}, {{"expectedPackageId", ""}}, {}, "expectedPackageId"},
      {{}, {{"expectedPackageId", int32(1)}}, {}, "expectedPackageId"},
      {{}, {{"expectedPackageId", "-x"}}, {}, "Invalid identity, channel or preference namespace"},
      {{}, {{"expectedPackageId", "Velmor_1.2-x"}}, {}, ""},
      {{}, {{"channel", ""}}, {}, "channel"},
      {{}, {{"channel", "beta"}}, {}, ""},
      {{}, {{"preferenceNamespace", ".x"}}, {}, "Invalid identity, channel or preference namespace"},
      {{}, {}, {"preferenceNamespace"}, "preferenceNamespace"},
      {{}, {{"maximumDeltas", int32(-1)}}, {}, ""},
      {{}, {{"maximumDeltas", int32(100)}}, {}, ""},
      {{}, {{"maximumDeltas", int32(-2)}}, {}, "maximumDeltas"},
      {{}, {{"maximumDeltas", int32(101)}}, {}, "maximumDeltas"},
      {{}, {{"automaticCheckIntervalSeconds", int32(59)}}, {}, "automaticCheckIntervalSeconds"},
      {{}, {{"automaticCheckIntervalSeconds", int32(60)}}, {}, ""},
      {{}, {{"automaticCheckIntervalSeconds", ChannelValue(60.0)}}, {}, "automaticCheckIntervalSeconds"},
      {{},
       {{"automaticCheckIntervalSeconds", ChannelValue(std::int64_t{2592001})}},
       {},
       "automaticCheckIntervalSeconds"},
      {{}, {}, {"allowDowngrade"}, "allowDowngrade"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseUpdateConfiguration(configurationOf(c));
    // Success becomes "", so a single comparison covers both kinds of row and a wrongly refused
    // one shows its message.
    const std::string got = parsed ? "" : parsed.error();
    // The case number is the distance of `c` from the start of the array, counted from 0. It holds
    // only while `c` is a reference into `cases`, not a copy.
    EXPECT_EQ(got, c.expected) << "case " << (&c - cases);
    if (parsed) {
      EXPECT_TRUE(parsed->enabled);
    }
  }
  // A null or absent "windows" is no error: it parses as a configuration with updates switched
  // off.
  EXPECT_FALSE(parseUpdateConfiguration(ChannelMap{{"windows", ChannelValue()}})->enabled);
  EXPECT_FALSE(parseUpdateConfiguration(ChannelMap{})->enabled);
  // By contrast, a null argument, a number under "windows" and an empty map there are errors, and
  // all three give the same general message instead of a field name.
  for (const ChannelValue& wrong : {ChannelValue(), ChannelValue(ChannelMap{{"windows", int32(1)}}),
                                    ChannelValue(ChannelMap{{"windows", ChannelMap{}}})})
    EXPECT_EQ(parseUpdateConfiguration(wrong).error(), "Expected a configuration map");
}

TEST(PramolConfiguration, InstallOptionsRules) {
  // The list of restart arguments must be present even when it is empty, and may hold entries only
  // if restart is true. A flag must be a real boolean, so "yes" is refused with the name of its
  // field.
  const struct {
    ChannelValue options;
    std::string expected;
  } cases[] = {
      {ChannelMap{{"silent", true}, {"restart", true}, {"restartArguments", ChannelList{"a"}}}, ""},
      {ChannelMap{{"silent", true}, {"restart", false}, {"restartArguments", ChannelList{}}}, ""},
      {ChannelMap{{"silent", true}, {"restart", false}, {"restartArguments", ChannelList{"a"}}},
       "Arguments require restart"},
      {ChannelList{}, "Expected a configuration map"},
      {ChannelMap{{"restart", true}, {"restartArguments", ChannelList{}}}, "silent"},
      {ChannelMap{{"silent", true}, {"restart", "yes"}, {"restartArguments", ChannelList{}}}, "restart"},
      {ChannelMap{{"silent", true}, {"restart", true}}, "Expected restart arguments"},
      {ChannelMap{{"silent", true}, {"restart", true}, {"restartArguments", ChannelList{int32(1)}}},
       "Invalid restart argument"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseInstallOptions(c.options);
    EXPECT_EQ(parsed ? "" : parsed.error(), c.expected) << "case " << (&c - cases);
  }
  // The text splits at "+": "0.1.3+4" gives version 0.1.3 and build 4, and without a "+" the build
  // is empty.
  EXPECT_EQ(splitProductVersion("0.1.3+4").version, "0.1.3");
  EXPECT_EQ(splitProductVersion("0.1.3+4").build, "4");
  EXPECT_EQ(splitProductVersion("0.1.3").build, "");
}

using PramolChannel = PramolFixture;

TEST_F(PramolChannel, StatusBeforeReadyThenAReadyWithoutWindowsLeavesUpdatesUnavailable) {
  registerPlugin();
  // Status must answer before any "ready", with every field filled in.
  const ChannelMap before = status();
  EXPECT_FALSE(flagAt(before, "configured"));
  EXPECT_FALSE(flagAt(before, "canCheck"));
  EXPECT_FALSE(flagAt(before, "automaticChecks"));
  EXPECT_TRUE(flagAt(before, "supportsDownload"));
  EXPECT_EQ(textAt(before, "phase"), "idle");
  EXPECT_EQ(textAt(before, "version"), "0.1.3");
  EXPECT_EQ(textAt(before, "build"), "4");
  // textAt gives "<absent>" for a missing key, so "" proves that the key is there and holds an
  // empty string.
  EXPECT_EQ(textAt(before, "availableVersion"), "");
  EXPECT_EQ(textAt(before, "error"), "");
  // A missing number would read as -999, so these zeros are real values too.
  EXPECT_EQ(integerAt(before, "packageSize"), 0);
  EXPECT_EQ(integerAt(before, "progress"), 0);

  EXPECT_EQ(outcome(call("ready", int32(1))), "invalidConfiguration: Expected a configuration map");
  EXPECT_EQ(outcome(call("ready", ChannelMap{{"macos", ChannelMap{}}})), "ok") << "a refused ready fixes nothing";
  settle();
  // These calls carry no arguments, yet "install" answers "unavailable" and not
  // "invalidInstallOptions": availability is checked before the options.
  for (const char* method : {"check", "download", "validateInstall", "install"})
    EXPECT_EQ(outcome(call(method)), "unavailable: Updates are unavailable or busy") << method;
  EXPECT_EQ(outcome(call("automaticChecks", true)), "preferences: Could not save update preference");
  // The accepted "ready" counts as the initialisation although it left updates off, so even
  // complete arguments come too late.
  EXPECT_EQ(outcome(call("ready", readyArguments())),
            "alreadyInitialized: Native configuration is immutable after initialization");
  // An unknown method has a code but no message, which leaves the text ending in a colon and a
  // space.
  EXPECT_EQ(outcome(call("uninstall")), "notImplemented: ");
  EXPECT_FALSE(flagAt(status(), "configured"));
}

TEST_F(PramolChannel, TruncatedAndRandomMessagesAreRefusedAndChangeNothing) {
  install();
  registerPlugin();
  const std::vector<std::string> methods = {"status",   "ready",           "automaticChecks", "check",
                                            "download", "validateInstall", "install"};
  for (const auto& message : velmor::plugin_testing::truncatedCalls(methods, 11))
    ASSERT_TRUE(host.sendRefused("pramol", message)) << "took a message of " << message.size() << " bytes";
  // An accepted "ready" is possible only once, so this success shows that none of the damaged
  // messages got through as one.
  EXPECT_EQ(outcome(call("ready", readyArguments())), "ok") << "still uninitialised";
}

}  // namespace
}  // namespace pramol
