/*
 * Turns the loosely typed maps sent by the UI into checked configuration and install options, and
 * holds the text helpers for identities, phase names and product versions. Parsing stops at the
 * first broken rule: the readers return an empty optional when all is well and otherwise the
 * message, often just the key's name. readSource runs before readPolicy, so a bad address is
 * reported ahead of a bad channel. The values are collected in a local object, so a failed parse
 * hands back no half-filled result.
 */
#include <optional>
#include <regex>

#include <pramol/update_types.hpp>

namespace pramol {
namespace {

using velmor::ui_engine::ChannelList;
using velmor::ui_engine::ChannelMap;
using velmor::ui_engine::ChannelValue;
using Parse = std::expected<UpdateConfiguration, std::string>;

// Addresses longer than this are refused before any pattern sees them (the patterns' matcher
// recurses per character).
constexpr std::size_t kLongestAddress = 2048;

const std::string* textOf(const ChannelValue* value) {
  // A missing key, a value of another type and a text with an embedded NUL all give null. The NUL
  // matters because UpdaterSession passes these texts on through c_str(), where they would be cut
  // short.
  if (value == nullptr) return nullptr;
  const std::string* text = value->as<std::string>();
  if (text == nullptr || text->find('\0') != std::string::npos) return nullptr;
  return text;
}

// A pointer keeps "absent or not a bool" (null) apart from a genuine false.
const bool* flagOf(const ChannelValue* value) { return value == nullptr ? nullptr : value->as<bool>(); }

// An integer of the codec (a double is not one) within [low, high].
bool integerIn(const ChannelValue* value, std::int64_t low, std::int64_t high, std::int32_t& out) {
  if (value == nullptr || !value->isInteger()) return false;
  const std::int64_t v = value->integerOr(0);
  // The range is tested in 64 bits before narrowing, so 4294967297 is refused and does not turn
  // into 1. On failure out keeps its earlier value, such as the default.
  if (v < low || v > high) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

bool wholeMatch(const std::string& text, const std::regex& expression) {
  return text.size() <= kLongestAddress && std::regex_match(text, expression);
}

const std::regex& pattern(int which) {
  static const std::regex patterns[] = {
      std::regex(R"(https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9_./%~-]*)?)", std::regex::ECMAScript),
      std::regex(R"(http://(localhost|127\.0\.0\.1):[0-9]+(/[A-Za-z0-9_./%~-]*)?)", std::regex::ECMAScript),
      std::regex(R"(https?://[^/:]+:([0-9]+)(/.*)?)", std::regex::ECMAScript),
      std::regex(R"(https?://[^/]+/[A-Za-z0-9_.~-]+/[A-Za-z0-9_.~-]+/?)", std::regex::ECMAScript),
      std::regex(R"(\.git/?$)", std::regex::ECMAScript),
  };
  return patterns[which];
}
// The values index the array in pattern(), so both lists must keep the same order.
enum Pattern { kHttps, kLoopbackHttp, kPort, kGiteaPath, kGitSuffix };

std::optional<std::string> checkAddress(const std::string& url, bool allowLocalHttp, bool gitea) {
  const bool https = wholeMatch(url, pattern(kHttps));
  const bool loopback = allowLocalHttp && wholeMatch(url, pattern(kLoopbackHttp));
  if (!https && !loopback) return "Use HTTPS or explicitly enabled loopback HTTP";
  std::smatch found;
  if (std::regex_match(url, found, pattern(kPort))) {
    const std::string digits = found[1].str();
    if (digits.size() > 5 || std::stoi(digits) < 1 || std::stoi(digits) > 65535) return "Invalid port";
  }
  if (gitea && (!wholeMatch(url, pattern(kGiteaPath)) || std::regex_search(url, pattern(kGitSuffix))))
    return "Invalid Gitea repository URL";
  return std::nullopt;
}

// Steps 4 to 9: the source map.
std::optional<std::string> readSource(const ChannelMap& source, UpdateConfiguration& configuration) {
  const std::string* type = textOf(source.find("type"));
  if (type == nullptr) return "type";
  if (*type != "web" && *type != "gitea") return "Unknown update source";
  configuration.gitea = *type == "gitea";
  const std::string* url = textOf(source.find("url"));
  if (url == nullptr) return "url";
  const bool* allowLocalHttp = flagOf(source.find("allowLocalHttp"));
  if (allowLocalHttp == nullptr) return "allowLocalHttp";
  if (auto refused = checkAddress(*url, *allowLocalHttp, configuration.gitea)) return refused;
  configuration.url = *url;
  if (configuration.gitea) {
    const bool* prereleases = flagOf(source.find("includePrereleases"));
    if (prereleases == nullptr) return "includePrereleases";
    // The timeout is read for a "web" source only; a Gitea source keeps the default.
    configuration.includePrereleases = *prereleases;
  } else if (!integerIn(source.find("timeoutMilliseconds"), 1, 3'600'000, configuration.timeoutMilliseconds)) {
    return "timeoutMilliseconds";
  }
  return std::nullopt;
}

// Steps 10 and 11: an optional text; a present value that is no text fails with the key.
std::optional<std::string> readOptionalText(const ChannelMap& windows, const char* key, std::string& out,
                                            bool& present) {
  const ChannelValue* value = windows.find(key);
  // Absent and null both mean "not set" and leave out untouched. The flag lets readPolicy tell
  // that from an empty text that was really sent.
  present = value != nullptr && !value->isNull();
  if (!present) return std::nullopt;
  const std::string* text = textOf(value);
  if (text == nullptr) return key;
  out = *text;
  return std::nullopt;
}

// Steps 10 to 16: the Windows map without its source.
std::optional<std::string> readPolicy(const ChannelMap& windows, UpdateConfiguration& configuration) {
  bool hasId = false;
  bool hasChannel = false;
  if (auto failed = readOptionalText(windows, "expectedPackageId", configuration.expectedPackageId, hasId))
    return failed;
  if (auto failed = readOptionalText(windows, "channel", configuration.channel, hasChannel)) return failed;
  // Empty stands for "not set" in UpdateConfiguration, so an empty text sent on purpose is
  // refused; otherwise the identity test would silently be skipped later.
  if (hasId && configuration.expectedPackageId.empty()) return "expectedPackageId";
  if (hasChannel && configuration.channel.empty()) return "channel";
  const std::string* ns = textOf(windows.find("preferenceNamespace"));
  if (ns == nullptr) return "preferenceNamespace";
  configuration.preferenceNamespace = *ns;
  // The namespace becomes one part of a registry path in preferenceKeyFor. The identity rule keeps
  // backslashes out, so it cannot add levels to that path.
  if ((hasId && !matchesIdentity(configuration.expectedPackageId)) ||
      (hasChannel && !matchesIdentity(configuration.channel)) || !matchesIdentity(*ns))
    return "Invalid identity, channel or preference namespace";
  if (!integerIn(windows.find("automaticCheckIntervalSeconds"), 60, 2'592'000,
                 configuration.automaticCheckIntervalSeconds))
    return "automaticCheckIntervalSeconds";
  if (!integerIn(windows.find("maximumDeltas"), -1, 100, configuration.maximumDeltas)) return "maximumDeltas";
  const bool* downgrade = flagOf(windows.find("allowDowngrade"));
  if (downgrade == nullptr) return "allowDowngrade";
  configuration.allowDowngrade = *downgrade;
  return std::nullopt;
}

}  // namespace

bool matchesIdentity(std::string_view text) noexcept {
  // The ranges are spelled out so that the answer does not depend on the locale, and bytes outside
  // ASCII are refused.
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alnum(text[0])) return false;
  for (const char c : text) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

Parse parseUpdateConfiguration(const ChannelValue& argument) {
  const ChannelMap* map = argument.as<ChannelMap>();
  if (map == nullptr) return std::unexpected("Expected a configuration map");
  UpdateConfiguration configuration;
  const ChannelValue* windows = map->find("windows");
  // No Windows section is a valid answer, not an error: enabled stays false, and
  // UpdaterSession::initialise then creates no manager.
  if (windows == nullptr || windows->isNull()) return configuration;
  const ChannelMap* windowsMap = windows->as<ChannelMap>();
  // Null is carried from step to step, so a section of the wrong type, a missing source and a
  // source that is no map meet in one test.
  const ChannelValue* source = windowsMap == nullptr ? nullptr : windowsMap->find("source");
  const ChannelMap* sourceMap = source == nullptr ? nullptr : source->as<ChannelMap>();
  if (sourceMap == nullptr) return std::unexpected("Expected a configuration map");
  if (auto failed = readSource(*sourceMap, configuration)) return std::unexpected(*failed);
  if (auto failed = readPolicy(*windowsMap, configuration)) return std::unexpected(*failed);
  configuration.enabled = true;
  return configuration;
}

std::expected<InstallOptions, std::string> parseInstallOptions(const ChannelValue& argument) {
  const ChannelMap* map = argument.as<ChannelMap>();
  if (map == nullptr) return std::unexpected("Expected a configuration map");
  InstallOptions options;
  const bool* silent = flagOf(map->find("silent"));
  if (silent == nullptr) return std::unexpected("silent");
  const bool* restart = flagOf(map->find("restart"));
  if (restart == nullptr) return std::unexpected("restart");
  const ChannelValue* arguments = map->find("restartArguments");
  const ChannelList* list = arguments == nullptr ? nullptr : arguments->as<ChannelList>();
  // The list is required even when there is nothing to pass; an empty list is accepted. One bad
  // item refuses the whole call.
  if (list == nullptr) return std::unexpected("Expected restart arguments");
  for (const ChannelValue& item : *list) {
    const std::string* text = textOf(&item);
    if (text == nullptr) return std::unexpected("Invalid restart argument");
    options.restartArguments.push_back(*text);
  }
  if (!*restart && !options.restartArguments.empty()) return std::unexpected("Arguments require restart");
  options.silent = *silent;
  options.restart = *restart;
  return options;
}

std::string_view phaseName(UpdatePhase phase) noexcept {
  static constexpr std::string_view kNames[] = {"idle",        "checking", "current",   "available",
                                                "downloading", "ready",    "installing"};
  // kNames follows the order of UpdatePhase, so a new phase needs its name at the same place. A
  // value beyond the table, including a negative one that turns huge in the cast, reads as "idle".
  const auto index = static_cast<std::size_t>(phase);
  return index < std::size(kNames) ? kNames[index] : "idle";
}

ProgramVersion splitProductVersion(std::string_view productVersion) {
  // Only the first plus sign splits: "1.2.0+7+x" gives version "1.2.0" and build "7+x".
  const std::size_t plus = productVersion.find('+');
  if (plus == std::string_view::npos) return {std::string(productVersion), {}};
  return {std::string(productVersion.substr(0, plus)), std::string(productVersion.substr(plus + 1))};
}

}  // namespace pramol
