/*
 * Pins down which export requests are refused, with which error, and which rule speaks first when
 * several are broken. Each check starts from a request known to be acceptable, changes it and
 * passes it to the validator, which returns an error or nothing. A scratch folder supplies the
 * destinations that depend on the disk. The closing tests cover the helpers beside it: the
 * assessment form of the same check, the conversion of times to ticks and the parsing of detail
 * strings.
 */
#include <velmor_windows/export_validation.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <support/media_fixtures.hpp>
#include <support/plan_pieces.hpp>
#include <support/test_canvas_source.hpp>

#include <velmor_ffi/platform_details.hpp>

namespace velmor::render_windows::export_validation_test {
namespace {

namespace fs = std::filesystem;
using ffi::AudioOutput;
using ffi::ExportRequest;
using playback_contract::ErrorCode;
using playback_contract::ErrorDomain;
using playback_contract::Time;
using playback_contract::TimeRange;

// A folder made new for each test, so nothing an earlier process left can be in it.
struct TempDir {
  // Declared before path, which is initialized from it, and kept as a member so that the folder
  // lasts as long as the tests use it.
  ffmpeg::testing::TempDir fresh;
  fs::path path = fresh.path();
  TempDir() {
    // Sets up three names that are already taken: a file, a folder and a symbolic link.
    std::ofstream(path / "taken.mp4") << "x";
    fs::create_directories(path / "folder");
    // The link's target is never created. A plain exists() follows the link and reports false, so
    // the case that uses it passes only if the validator looks at the link itself.
    fs::create_symlink(path / "nowhere", path / "dangling.mp4");
  }
};

// Everything but the id keeps its default, and the "with audio" case shows that those defaults are
// accepted.
AudioOutput output(std::string id) {
  AudioOutput out;
  out.id = std::move(id);
  return out;
}

// A 2 s 1080p plan with one media layer, exported whole to a new file.
ExportRequest good_request(const TempDir& dir, bool with_audio = false) {
  // The baseline for every case. Since it is accepted as it stands, a refusal comes from the
  // change made to it.
  ExportRequest request;
  request.plan = runtime::testing::session_plan(2, {"v"}, 1, {1920, 1080});
  if (with_audio) {
    request.plan.audio_layers.push_back(testing::audio_layer());
    // The layer and the output are added together, because an output without any layer is refused.
    request.audio_outputs.push_back(output("mix"));
  }
  request.destination = (dir.path / "out.mp4").string();
  request.video = ffi::VideoOutput{};
  return request;
}

// One row of the table: a change to the good request and the answer expected for it. The folder is
// passed along for changes that need a real path.
struct Case {
  const char* name;
  bool with_audio;
  std::function<void(ExportRequest&, const TempDir&)> change;
  const char* message;  // nullptr: accepted
  // Most refusals carry this code, so only rows about unsupported features name another.
  ErrorCode code = ErrorCode::invalidArgument;
};

// Runs every case against the validator and compares the exact message and code. Cases that break
// two rules at once fix the order, since only the first refusal is returned.
TEST(ExportValidation, RulesInTheirOrder) {
  TempDir dir;
  const char* kDimensions = "Video output needs even dimensions within 2..8192";
  const char* kCadence = "Invalid output cadence";
  const char* kRange = "Export range outside timeline";
  const char* kFormat = "render.audioFormat is not implemented on Windows";
  const char* kParent = "Export needs an existing local parent directory";
  const char* kExists = "Destination already exists; export never overwrites a file";
  // These helpers return the change itself, so they capture by value: the closure runs after the
  // helper's own arguments are gone.
  auto size = [](double w, double h) {
    return [w, h](ExportRequest& r, const TempDir&) { r.video->size = playback_contract::Size{w, h}; };
  };
  auto cadence = [](Time t) { return [t](ExportRequest& r, const TempDir&) { r.video->frame_duration = t; }; };
  auto range = [](TimeRange t) { return [t](ExportRequest& r, const TempDir&) { r.range = t; }; };
  auto at = [](const char* name) {
    return [name](ExportRequest& r, const TempDir& d) { r.destination = (d.path / name).string(); };
  };
  // Limits are tried from both sides where that matters. A cadence of 1/20,000,000 s is half a 100
  // ns tick and comes to none; 4,294,967,296 is one more than 32 bits hold. A range from 1 s
  // lasting 1.0000001 s ends one tick past the 2 s plan, while one lasting exactly 1 s is
  // accepted.
  const Case cases[] = {
      {"defaults", false, [](auto&, auto&) {}, nullptr},
      {"with audio", true, [](auto&, auto&) {}, nullptr},
      {"bad plan", false, [](ExportRequest& r, auto&) { r.plan.frame_duration = Time{0, 1}; },
       "invalid playback value: frame duration must be positive"},
      {"mov before outputs", false,
       [](ExportRequest& r, auto&) {
         // Breaks two rules at once: with the video gone there is no output either, yet the
         // container is the one reported.
         r.container = ffi::MovieContainer::mov;
         r.video.reset();
       },
       "render.container.mov is not implemented on Windows", ErrorCode::unsupported},
      {"no output", false, [](ExportRequest& r, auto&) { r.video.reset(); }, "Export requires a video or audio output"},
      {"audio without layers, bad size too", false,
       [](ExportRequest& r, auto&) {
         // The size of 3x3 is odd and would be refused too, but the missing audio layer must be
         // named first.
         r.audio_outputs.push_back(output("mix"));
         r.video->size = playback_contract::Size{3, 3};
       },
       "Audio output requires at least one audio layer"},
      {"prores", false, [](ExportRequest& r, auto&) { r.video->codec = ffi::VideoCodec::proRes422; },
       "render.videoCodec is not implemented on Windows", ErrorCode::unsupported},
      {"alpha", false, [](ExportRequest& r, auto&) { r.video->alpha = ffi::AlphaPolicy::preserve; },
       "render.alpha is not implemented on Windows", ErrorCode::unsupported},
      {"2x2", false, size(2, 2), nullptr},
      {"1921x1080", false, size(1921, 1080), kDimensions},
      {"0x0", false, size(0, 0), kDimensions},
      {"8194x2", false, size(8194, 2), kDimensions},
      {"1920.5x1080", false, size(1920.5, 1080), kDimensions},
      {"plan size when none given", false, [](ExportRequest& r, auto&) { r.plan.render_size = {1921, 1080}; },
       kDimensions},
      {"cadence 1/30", false, cadence({1, 30}), nullptr},
      {"cadence under a tick", false, cadence({1, 20'000'000}), kCadence},
      {"cadence numerator 0", false, cadence({0, 30}), kCadence},
      {"cadence numerator 2^32", false, cadence({4'294'967'296LL, 30}), kCadence},
      {"bitrate 0", false, [](ExportRequest& r, auto&) { r.video->bit_rate = 0; }, "Invalid video bitrate"},
      {"bitrate 2^32", false, [](ExportRequest& r, auto&) { r.video->bit_rate = 4'294'967'296ULL; },
       "Invalid video bitrate"},
      {"preferred representation", false,
       [](ExportRequest& r, auto&) { r.media_selection = ffi::MediaSelection::preferredRepresentation; },
       "render.preferredRepresentation is not implemented on Windows", ErrorCode::unsupported},
      {"two outputs", true, [](ExportRequest& r, auto&) { r.audio_outputs.push_back(output("b")); },
       "render.multipleAudioOutputs is not implemented on Windows", ErrorCode::unsupported},
      {"group", true, [](ExportRequest& r, auto&) { r.audio_outputs[0].group = "g"; }, kFormat, ErrorCode::unsupported},
      {"pcm", true, [](ExportRequest& r, auto&) { r.audio_outputs[0].codec = ffi::AudioCodec::pcm; }, kFormat,
       ErrorCode::unsupported},
      {"44100", true, [](ExportRequest& r, auto&) { r.audio_outputs[0].sample_rate = 44100; }, kFormat,
       ErrorCode::unsupported},
      {"mono", true, [](ExportRequest& r, auto&) { r.audio_outputs[0].layout = {ffi::AudioLayout::Kind::mono, 1}; },
       kFormat, ErrorCode::unsupported},
      {"empty id", true, [](ExportRequest& r, auto&) { r.audio_outputs[0].id.clear(); }, "Empty audio output identity"},
      {"zero-duration plan", false,
       [](ExportRequest& r, auto&) {
         // The layer is removed along with the duration, so the empty range is what the validator
         // has left to object to.
         r.plan.duration = Time{0, 1};
         r.plan.visual_layers.clear();
       },
       kRange},
      {"range to the end", false, range({{1, 1}, {1, 1}}), nullptr},
      {"range a tick past the end", false, range({{1, 1}, {10'000'001, 10'000'000}}), kRange},
      {"negative start", false, range({{-1, 1}, {1, 1}}), kRange},
      {"zero denominator", false, range({{0, 0}, {1, 1}}), kRange},
      {"end not representable", false, range({{INT64_MAX, 1}, {1, 1}}),
       "invalid playback value: exact time arithmetic overflowed"},
      {"existing file", false, at("taken.mp4"), kExists},
      {"existing folder", false, at("folder"), kExists},
      {"dangling link", false, at("dangling.mp4"), kExists},
      {"missing folder", false, at("missing/out.mp4"), kParent},
      {"relative", false, [](ExportRequest& r, auto&) { r.destination = "out.mp4"; }, kParent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no change carries over into the next. The folder is shared,
    // which works because validating writes nothing to it.
    auto request = good_request(dir, c.with_audio);
    c.change(request, dir);
    auto refused = validate_export_request(request);
    if (c.message == nullptr) {
      EXPECT_FALSE(refused) << refused->message;
      continue;
    }
    // Has to stop the test on failure, since the lines below read the error through the
    // pointer-like result.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, c.message);
    EXPECT_EQ(refused->code, c.code);
    EXPECT_FALSE(refused->retryable);
  }
  // Many cases, the accepted ones among them, name this path as their destination, so the check
  // shows that validation never creates or reserves the file.
  EXPECT_FALSE(fs::exists(dir.path / "out.mp4"));
}

// Looks at the parts of an error the table leaves out: the domain and the details that name the
// missing capability.
TEST(ExportValidation, DomainsAndCapabilityDetails) {
  TempDir dir;
  auto request = good_request(dir);
  request.container = ffi::MovieContainer::mov;
  auto refused = validate_export_request(request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->domain, ErrorDomain::render);
  EXPECT_EQ(refused->platform_details,
            (std::map<std::string, std::string>{{"capability", "render.container.mov"}, {"reason", "notImplemented"}}));
  // The plan's own refusals are converted, with domain playback.
  request.plan.visual_layers.modify(0).blend_mode = playback_contract::SharedJson(nlohmann::json("multiply"));
  // The container is still mov here, yet the plan's refusal is the one that comes back, so the
  // plan is checked before the container.
  refused = validate_export_request(request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->domain, ErrorDomain::playback);
  EXPECT_EQ(refused->code, ErrorCode::unsupported);
  EXPECT_EQ(refused->platform_details.at("capability"), "preview.blendMode");
}

// The assessment wraps the validator's single answer in a list, which therefore holds no issue or
// exactly one.
TEST(ExportValidation, AssessmentHasOneIssueAtMost) {
  TempDir dir;
  auto accepted = evaluate_render_request(good_request(dir));
  EXPECT_TRUE(accepted.issues.empty());
  // The limitations do not depend on the verdict: the refused request below must list the same
  // ones.
  EXPECT_EQ(accepted.limitations, (std::vector<std::uint8_t>{0, 1, 2}));
  auto request = good_request(dir);
  request.video.reset();  // and no audio: the first rule only
  // A second fault that the validator would also refuse, there to show that the list does not
  // collect them all.
  request.destination = "relative";
  auto refused = evaluate_render_request(request);
  ASSERT_EQ(refused.issues.size(), 1U);
  EXPECT_EQ(refused.issues[0].message, "Export requires a video or audio output");
  EXPECT_EQ(refused.limitations, accepted.limitations);
}

// Converts a fraction of seconds, given as numerator and denominator, to 100 ns ticks, and returns
// an error instead of wrapping or dividing by zero.
TEST(ExportTimeTicks, ConvertsExactlyOrRefuses) {
  EXPECT_EQ(export_time_ticks(1, 3), 3'333'333);
  // The fraction is cut towards zero on both sides; rounding down would give -3,333,334.
  EXPECT_EQ(export_time_ticks(-1, 3), -3'333'333);
  // Scaling by 10,000,000 and dividing by the same number must return the smallest 64-bit value
  // unchanged, although the product between the two steps does not fit in 64 bits.
  EXPECT_EQ(export_time_ticks(INT64_MIN, 10'000'000), INT64_MIN);
  // 2^62 seconds would be about 4.6e25 ticks, far beyond 64 bits. The message tells which end of
  // the range was passed, so the next line checks the negative side.
  EXPECT_EQ(export_time_ticks(std::int64_t{1} << 62, 1).error().message, "number too large to fit in target type");
  EXPECT_EQ(export_time_ticks(-(std::int64_t{1} << 62), 1).error().message, "number too small to fit in target type");
  auto zero = export_time_ticks(1, 0);
  EXPECT_EQ(zero.error().message, "Zero time denominator");
  EXPECT_EQ(zero.error().domain, ErrorDomain::render);
}

TEST(DetailPairs, LastPairWinsAndPiecesWithoutEqualsDrop) {
  // Pairs are split at semicolons and then at the first equals sign only, so "c=x=y" keeps "x=y"
  // as its value. "b" has no equals sign and is dropped, and the later "a=2" replaces "a=1".
  EXPECT_EQ(ffi::parse_platform_details("a=1;b;c=x=y;a=2"),
            (std::map<std::string, std::string>{{"a", "2"}, {"c", "x=y"}}));
}

}  // namespace
}  // namespace velmor::render_windows::export_validation_test
