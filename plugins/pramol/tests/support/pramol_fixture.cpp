/*
 * Builds the surroundings in which the tests run the plug-in and gives them short ways to drive
 * it. The constructor redirects process-wide state (configuration folder, clock, program path)
 * into a temporary folder of its own, and the destructor resets the clock, the program path and
 * the worker failures. A test usually calls install() and publish() as needed, then
 * registerPlugin(), sends calls, and uses settle() or waitForStatus() to let the background work
 * finish. The free functions at the end read status maps and replies without throwing on a missing
 * or mistyped value.
 */
#include "pramol_fixture.hpp"

#include <fstream>
#include <unistd.h>

#include <pramol/pramol_plugin.hpp>

#include <velmor_base/json.hpp>
#include <velmor_registry/registry.hpp>
#include <velmor_velopack/package_digest.hpp>
#include <velmor_velopack/program.hpp>

namespace pramol::testing_support {

using ui::ChannelMap;
using ui::ChannelValue;

constexpr std::u16string_view kKey = u"Software\\Velmor\\Velmor\\Updates";

PramolFixture::PramolFixture() {
  // The process id and the test name keep tests that run side by side out of each other's folders;
  // remains of an earlier run under the same name are cleared first.
  folder = fs::temp_directory_path() / ("pramol-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(folder);
  root = folder / "install";
  fs::create_directories(folder / "config");
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  // The hook reads `now` at each call, so a test moves time by assigning to it. It captures this
  // object, which is why the destructor has to take it out again.
  testing::setClock([this] { return now; });
  // Until install() is called, the program seems to lie in a folder that does not exist, and so
  // has no marker beside it.
  velmor::velopack::testing::setProgramPath(folder / "not-installed" / "velmor");
}

// The plug-in goes first and its leftover messages are handled while the clock and program path
// still hold; only then are the hooks reset.
PramolFixture::~PramolFixture() {
  host.destroyPlugins();
  host.settle();
  testing::setClock({});
  // Clears a failure that was asked for but not used up, which would otherwise hit the next test.
  testing::failNextWorkerStarts(0);
  velmor::velopack::testing::setProgramPath({});
  std::error_code ignored;
  // The overload with an error code keeps a failed clean-up from throwing out of the destructor.
  fs::remove_all(folder, ignored);
}

void PramolFixture::install(const std::string& id, const fs::path& helper) {
  const fs::path version = root / "versions" / "0.1.3";
  fs::create_directories(version);
  std::ofstream(version / "velmor") << "program";
  std::ofstream(version / "sq.version") << R"({"id": ")" + id + R"(", "version": "0.1.3"})";
  // The link target is relative to `root`. Creating the link a second time throws, so a test can
  // install only once.
  fs::create_directory_symlink("versions/0.1.3", root / "current");
  if (!helper.empty()) fs::copy_file(helper, version / "velmor-update-apply");
  velmor::velopack::testing::setProgramPath(version / "velmor");
}

void PramolFixture::registerPlugin() { registerPramol(&host); }

std::string PramolFixture::packageDigest(const std::string& content) const {
  velmor::velopack::Sha256 hasher;
  hasher.update(std::as_bytes(std::span(content.data(), content.size())));
  return hasher.finish();
}

// Feed and package are served under "/feed", the address readyArguments() gives. A digest set in
// the release replaces the real one, which lets a test announce a package that does not match; the
// size is still the content's.
void PramolFixture::publish(const PublishedRelease& release) {
  const std::string file = "Velmor-" + release.version + "-full.tar.zst";
  nlohmann::json feed;
  feed["releases"] = nlohmann::json::array({nlohmann::json{
      {"id", "Velmor"},
      {"version", release.version},
      {"file", file},
      {"size", release.content.size()},
      {"sha256", release.sha256.empty() ? packageDigest(release.content) : release.sha256},
      {"notes", release.notes},
  }});
  server.serve("/feed/releases.linux.json", feed.dump());
  server.serve("/feed/" + file, release.content);
}

ChannelMap PramolFixture::readyArguments(const std::function<void(ChannelMap&, ChannelMap&)>& change) const {
  ChannelMap source{{"type", "web"},
                    {"url", server.url("/feed")},
                    {"allowLocalHttp", true},
                    {"timeoutMilliseconds", ChannelValue(std::int32_t{10000})}};
  ChannelMap windows{{"expectedPackageId", "Velmor"},
                     {"channel", ChannelValue()},
                     {"preferenceNamespace", "Velmor"},
                     {"automaticCheckIntervalSeconds", ChannelValue(std::int32_t{86400})},
                     {"maximumDeltas", ChannelValue(std::int32_t{10})},
                     {"allowDowngrade", false}};
  if (change) change(windows, source);
  windows.set("source", source);
  return ChannelMap{{"windows", windows}, {"macos", ChannelMap{{"allowLocalHttp", false}}}};
}

ui::Envelope PramolFixture::call(const std::string& method, const ChannelValue& arguments) {
  auto reply = host.call("pramol", method, arguments);
  // An empty reply means the method is not implemented. It becomes an error envelope so that
  // callers have one kind of result to look at.
  if (!reply) return std::unexpected(ui::ChannelError{"notImplemented", std::nullopt, {}, std::nullopt});
  return *reply;
}

ChannelMap PramolFixture::status() {
  const auto reply = call("status");
  // A failed call gives an empty map, in which textAt() then finds "<absent>".
  return reply && reply->is<ChannelMap>() ? std::get<ChannelMap>(*reply) : ChannelMap();
}

std::optional<ChannelMap> PramolFixture::waitForStatus(const std::function<bool(const ChannelMap&)>& matches) {
  std::optional<ChannelMap> found;
  velmor::plugin_testing::spinUntil([&] {
    // Taking the events uses them up, including those that do not match or that follow the match
    // in the same batch, so a later wait sees only newer ones.
    for (const auto& event : host.take("pramol")) {
      if (event.method != "statusChanged" || !event.arguments.is<ChannelMap>()) continue;
      const auto& map = std::get<ChannelMap>(event.arguments);
      if (!found && matches(map)) found = map;
    }
    return found.has_value();
  });
  return found;
}

// Also throws away the events collected so far, so a waitForStatus() for a passing phase has to
// come before this call.
ChannelMap PramolFixture::settle() {
  auto running = [](const ChannelMap& status) {
    const std::string phase = textAt(status, "phase");
    return phase == "checking" || phase == "downloading" || phase == "installing";
  };
  // Hides the fixture's clock of the same name: in here it is the last status read.
  ChannelMap now;
  // Idle twice, with the posted messages handled in between: a change message still queued may
  // start the next operation.
  velmor::plugin_testing::spinUntil([&] {
    host.settle();
    if (running(status())) return false;
    host.settle();
    now = status();
    return !running(now);
  });
  (void)host.take("pramol");
  return now;
}

std::optional<std::uint32_t> PramolFixture::preference(std::u16string_view name) const {
  return velmor::registry::getDword(kKey, name);
}

void PramolFixture::setPreference(std::u16string_view name, std::optional<std::uint32_t> value) const {
  // Zero is a value and is stored; only an empty optional removes the entry.
  if (value) {
    ASSERT_TRUE(velmor::registry::setDword(kKey, name, *value));
    return;
  }
  // Absent: the whole key file without that value.
  const auto file = velmor::registry::keyFile(kKey);
  std::ifstream in(*file);
  // Parsing without exceptions turns a missing or broken file into a non-object, for which "{}" is
  // written below.
  auto object = nlohmann::json::parse(in, nullptr, false);
  if (object.is_object()) object.erase(std::string(name.begin(), name.end()));
  std::ofstream(*file, std::ios::trunc) << (object.is_object() ? object.dump() : "{}");
}

std::string textAt(const ChannelMap& map, std::string_view key) {
  const ChannelValue* value = map.find(key);
  return value != nullptr && value->is<std::string>() ? std::get<std::string>(*value) : std::string("<absent>");
}

// False also stands for a missing key or a value of another type, so only a true result proves
// that the field is there.
bool flagAt(const ChannelMap& map, std::string_view key) {
  const ChannelValue* value = map.find(key);
  return value != nullptr && value->is<bool>() && std::get<bool>(*value);
}

std::int64_t integerAt(const ChannelMap& map, std::string_view key) {
  const ChannelValue* value = map.find(key);
  return value == nullptr ? -999 : value->integerOr(-999);
}

std::string outcome(const ui::Envelope& envelope) {
  if (envelope) return "ok";
  return envelope.error().code + ": " + envelope.error().message.value_or("");
}

}  // namespace pramol::testing_support
