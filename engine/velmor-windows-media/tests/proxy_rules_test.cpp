/*
 * Checks the rules that turn a proxy request into a plan or a refusal, with sources whose tracks
 * are scripted by the test. check_proxy_rules settles size, audio track and losses; evaluate_proxy
 * weighs those losses against the allowed ones and answers with a decision; plan_proxy refuses
 * when an unapproved loss is left. Refusal texts are compared word for word, so a reworded message
 * has to change here as well. Some rows break more than one rule at once, and the message they
 * expect fixes the order of the checks.
 */
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "support/scripted_sources.hpp"
#include <velmor_media/proxies.hpp>

namespace velmor::media {
namespace {

using testing::ScriptedSources;
using windows_media_foundation::TrackKind;
using Loss = CapabilityLoss;
using Selection = ProxyAudioSelection::Kind;

// The detail string expected on refusals about what the platform profile can do. Bad arguments and
// a missing video track carry no detail at all.
constexpr std::string_view kProfileDetail = "reason=unsupportedProfile;capability=media.proxy";

NativeTrack track(TrackKind kind, std::uint32_t id) { return testing::scripted_track(kind, id); }
NativeTrack video(std::uint32_t id, std::uint32_t width, std::uint32_t height, bool hdr = false) {
  return testing::scripted_video(id, width, height, hdr);
}

// What an accepted row must plan. The order of losses counts, since the vectors are compared
// whole, and an empty audio_track also means that include_audio must be false.
struct Expected {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Loss> losses;
  std::optional<std::int32_t> audio_track;
};

// What a refused row must report. With profile_detail set the error's detail must equal
// kProfileDetail, otherwise it must be empty.
struct Refusal {
  std::string message;
  MediaServiceErrorKind kind;
  bool profile_detail;
};

// One request and its outcome. An empty video_track leaves the choice of video to the rules, and
// name is printed with each failed check because the rows share one loop.
struct RuleCase {
  const char* name;
  std::vector<NativeTrack> tracks;
  double scale;
  ProxyCodec codec;
  ProxyAudioSelection audio;
  std::optional<std::int32_t> video_track;
  std::variant<Expected, Refusal> outcome;
};

TEST(ProxyRules, TheRulesInOrderAsOneTable) {
  const NativeTrack hd = video(1, 1920, 1080);
  const NativeTrack aac = track(TrackKind::Audio, 2);
  const NativeTrack aac2 = track(TrackKind::Audio, 3);
  const NativeTrack subtitle = track(TrackKind::Subtitle, 4);
  // Same ID 2 as the plain audio track, but flagged software. The row using it keeps an ordinary
  // video track, so the refusal shows that a flag on an audio track is enough to rule out the
  // native transcoder.
  auto software = aac;
  software.software = true;
  auto alpha = hd;
  alpha.has_alpha = true;
  // Keeps its width of 1920, so the width check passes and the refusal has to come from the
  // height.
  auto unsized = hd;
  unsized.display_height = 0;
  // A default-built selection. The rows expect it to keep the first audio track and to report any
  // further one as a loss rather than refuse.
  const auto all = ProxyAudioSelection{};
  const auto none = ProxyAudioSelection{.kind = Selection::none, .track_ids = {}};
  const auto ids = [](std::vector<std::int32_t> list) {
    return ProxyAudioSelection{.kind = Selection::trackIDs, .track_ids = std::move(list)};
  };
  // Defaults fit the commonest refusal in the table, an unsupported profile with its detail. The
  // missing video track overrides both the kind and the detail.
  const auto refused = [](std::string message, MediaServiceErrorKind kind = MediaServiceErrorKind::unsupported,
                          bool detail = true) { return Refusal{std::move(message), kind, detail}; };
  const auto bad_argument = [&](std::string message) {
    return refused(std::move(message), MediaServiceErrorKind::invalidArgument, false);
  };
  // NaN compares false with both ends of (0, 1], so a check that merely looks for scale <= 0 or
  // scale > 1 would let it through. This row holds the rule to refusing it.
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto inf = std::numeric_limits<double>::infinity();
  constexpr auto h264 = ProxyCodec::h264;
  constexpr auto hevc = ProxyCodec::hevc;

  // Sizes follow from scale, then rounding up to even: 1080 * 0.5 = 540 stays, 1919 becomes 1920.
  // For HEVC both sides must also divide by 16, which 540 (33.75 * 16) and 1080 (67.5 * 16) do
  // not, while 1280 and 720 do. The repeated audio ID is 3, which that source lacks, yet the
  // duplicate is what gets reported, so uniqueness is checked before the IDs are matched to
  // tracks. Dropped audio, a second video and a subtitle count as the same loss, listed once and
  // after HDR.
  const RuleCase cases[] = {
      {"half of 1080p", {hd, aac}, 0.5, h264, all, {}, Expected{960, 540, {}, 2}},
      {"odd sizes round up to even", {video(1, 1919, 1079), aac}, 1.0, h264, all, {}, Expected{1920, 1080, {}, 2}},
      {"a tiny scale gives 2 by 2", {hd}, 0.001, h264, none, {}, Expected{2, 2, {}, std::nullopt}},
      {"4K at a quarter for h264", {video(1, 3840, 2160)}, 0.25, h264, all, {}, Expected{960, 540, {}, std::nullopt}},
      {"540 is no multiple of 16 for hevc",
       {hd, aac},
       0.5,
       hevc,
       all,
       {},
       refused("the Windows HEVC profile requires 16-pixel-aligned proxy dimensions")},
      {"1080 is none either",
       {hd},
       1.0,
       hevc,
       all,
       {},
       refused("the Windows HEVC profile requires 16-pixel-aligned proxy dimensions")},
      {"hevc at 1280 by 720", {video(1, 1280, 720)}, 1.0, hevc, all, {}, Expected{1280, 720, {}, std::nullopt}},
      {"scale 0", {hd}, 0.0, h264, all, {}, bad_argument("proxy scale must be in (0, 1]")},
      {"scale -0", {hd}, -0.0, h264, all, {}, bad_argument("proxy scale must be in (0, 1]")},
      {"scale -0.5", {hd}, -0.5, h264, all, {}, bad_argument("proxy scale must be in (0, 1]")},
      {"scale 1.5", {hd}, 1.5, h264, all, {}, bad_argument("proxy scale must be in (0, 1]")},
      {"scale NaN", {hd}, nan, h264, all, {}, bad_argument("proxy scale must be in (0, 1]")},
      {"scale infinity", {hd}, inf, h264, all, {}, bad_argument("proxy scale must be in (0, 1]")},
      {"audio none drops a track", {hd, aac}, 0.5, h264, none, {}, Expected{960, 540, {Loss::additionalTracks}, {}}},
      {"audio all keeps only the first",
       {hd, aac, aac2},
       0.5,
       h264,
       all,
       {},
       Expected{960, 540, {Loss::additionalTracks}, 2}},
      {"the default audio track by ID",
       {hd, aac, aac2},
       0.5,
       h264,
       ids({2}),
       {},
       Expected{960, 540, {Loss::additionalTracks}, 2}},
      {"two audio IDs",
       {hd, aac, aac2},
       0.5,
       h264,
       ids({2, 3}),
       {},
       refused("Windows MediaTranscoder can only retain the default audio track")},
      {"a second audio track by ID",
       {hd, aac, aac2},
       0.5,
       h264,
       ids({3}),
       {},
       refused("Windows MediaTranscoder can only retain the default audio track")},
      {"no audio IDs",
       {hd, aac},
       0.5,
       h264,
       ids({}),
       {},
       bad_argument("explicit proxy audio track IDs must be nonempty and unique")},
      {"a repeated audio ID",
       {hd, aac},
       0.5,
       h264,
       ids({3, 3}),
       {},
       bad_argument("explicit proxy audio track IDs must be nonempty and unique")},
      {"HDR, alpha and a subtitle",
       {video(1, 1920, 1080, true), aac, subtitle},
       0.5,
       h264,
       all,
       {},
       Expected{960, 540, {Loss::hdr, Loss::additionalTracks}, 2}},
      {"alpha", {alpha}, 0.5, h264, all, {}, Expected{960, 540, {Loss::alpha}, {}}},
      {"a second video track",
       {hd, video(5, 640, 360)},
       0.5,
       h264,
       all,
       {},
       Expected{960, 540, {Loss::additionalTracks}, {}}},
      {"a track needing FFmpeg, not the video",
       {hd, software},
       0.5,
       h264,
       all,
       {},
       refused("This container requires FFmpeg decoding; native proxy transcoding is unavailable")},
      {"no video track",
       {aac},
       0.5,
       h264,
       all,
       {},
       refused("media source has no video track", MediaServiceErrorKind::missingTrack, false)},
      {"a video track that does not exist",
       {hd},
       0.5,
       h264,
       all,
       7,
       bad_argument("selected proxy video track does not exist")},
      {"the second video track",
       {hd, video(5, 640, 360)},
       0.5,
       h264,
       all,
       5,
       refused("Windows MediaTranscoder can only select the default video track")},
      {"the first video track by ID", {hd}, 0.5, h264, all, 1, Expected{960, 540, {}, {}}},
      {"ProRes",
       {hd},
       0.5,
       ProxyCodec::proRes422Proxy,
       all,
       {},
       refused("Windows MediaTranscoder has no ProRes 422 Proxy profile")},
      {"no width",
       {track(TrackKind::Video, 1)},
       0.5,
       h264,
       all,
       {},
       bad_argument("proxy source does not declare a video width")},
      {"a zero height", {unsized}, 0.5, h264, all, {}, bad_argument("proxy source does not declare a video height")},
  };
  // One registry serves the whole table; add gives back the path under which a row's tracks can be
  // found.
  ScriptedSources sources;
  const auto context = sources.context();
  for (const auto& c : cases) {
    TranscodeRequest request;
    request.source = sources.add(c.tracks);
    // Rows can share this name because checking the rules writes no file. If something created it,
    // later rows would be refused for an existing destination.
    request.destination = (sources.folder() / "proxy.mp4").native();
    request.profile = ProxyProfile{.codec = c.codec, .scale = c.scale, .audio_selection = c.audio};
    request.video_track_id = c.video_track;
    const auto plan = check_proxy_rules(request, context);
    if (const auto* expected = std::get_if<Expected>(&c.outcome)) {
      // The streamed text is evaluated only when the assertion fails, so error() is not touched on
      // a plan that holds a value.
      ASSERT_TRUE(plan) << c.name << ": " << plan.error().message;
      EXPECT_EQ(plan->width, expected->width) << c.name;
      EXPECT_EQ(plan->height, expected->height) << c.name;
      EXPECT_EQ(plan->losses, expected->losses) << c.name;
      EXPECT_EQ(plan->audio_track, expected->audio_track) << c.name;
      // The flag and the optional ID state the same fact twice; this keeps them from drifting
      // apart.
      EXPECT_EQ(plan->include_audio, expected->audio_track.has_value()) << c.name;
      EXPECT_EQ(plan->codec, c.codec) << c.name;
      // The plan carries the resolved path, not the spelling in the request, so the expected value
      // is made canonical too.
      EXPECT_EQ(plan->source, std::filesystem::canonical(request.source)) << c.name;
      continue;
    }
    // The variant has two alternatives and the other was ruled out above, so this get cannot
    // throw.
    const auto& refusal = std::get<Refusal>(c.outcome);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().message, refusal.message) << c.name;
    EXPECT_EQ(plan.error().kind, refusal.kind) << c.name;
    // The same request would be refused again, so none of these errors may invite a retry.
    EXPECT_FALSE(plan.error().retryable) << c.name;
    EXPECT_EQ(plan.error().detail, refusal.profile_detail ? std::optional<std::string>(kProfileDetail) : std::nullopt)
        << c.name;
    // Evaluation never fails: the refusal is its reason.
    const auto decision = evaluate_proxy(context, request);
    // The same request goes through the evaluation, which has to turn the error into an
    // unsupported decision with the identical text.
    EXPECT_EQ(decision.kind, BackendDecision::Kind::unsupported) << c.name;
    EXPECT_EQ(decision.reason, refusal.message) << c.name;
  }
}

// Works on its own copy, so the caller's path keeps its slashes. Every slash is replaced,
// including a leading one, which is why the absolute form above all needs its first slash put back
// by the caller.
std::string with_backslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

TEST(ProxyRules, DestinationsAreCheckedBeforeTheSourceAndMustDifferFromIt) {
  ScriptedSources sources;
  const auto context = sources.context();
  const auto source = std::filesystem::canonical(sources.add({video(1, 1920, 1080)})).native();
  const auto existing = sources.folder() / "taken.mp4";
  // The temporary stream closes at the end of this statement, so the file exists before any row is
  // checked.
  std::ofstream(existing) << "x";
  // Names a file that is not created. A row with this source that still gets a destination error
  // proves the destination was checked first.
  const auto missing = (sources.folder() / "missing.mp4").native();
  // The source itself, written so that no file of that name exists: backslashes separate
  // components too, absolute or relative to the current folder.
  const auto absolute_backslashed = "/" + with_backslashes(source.substr(1));
  // Parent components are not resolved, so the relative form is taken from the source's folder.
  const auto folder = std::filesystem::path(source).parent_path();
  // For a source /a/b/c.mov this gives b\c.mov, which means the source when the current folder is
  // /a.
  const auto relative_backslashed =
      with_backslashes(folder.filename().native() + "/" + std::filesystem::path(source).filename().native());
  // The current folder belongs to the whole process, so it is remembered here and put back after
  // the loop.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.parent_path());
  struct Case {
    std::string source;
    std::string destination;
    const char* message;  // none: the source is looked at
  };
  // A folder with a trailing slash counts as existing, not as lacking a name, whereas "/" and a
  // final ".." count as lacking one. Giving the source itself as destination reports that it
  // exists, because that check runs before the comparison with the source. The backslashed
  // spellings name no existing file, so they get past it and reach the comparison.
  const Case cases[] = {
      {missing, "", "proxy destination must include a file name"},
      {missing, "/", "proxy destination must include a file name"},
      {missing, (sources.folder() / "..").native(), "proxy destination must include a file name"},
      {missing, existing.native(), "proxy destination already exists"},
      {missing, sources.folder().native(), "proxy destination already exists"},
      {missing, sources.folder().native() + "/", "proxy destination already exists"},
      {missing, (sources.folder() / "new.mp4").native(), nullptr},
      {source, source, "proxy destination already exists"},
      {source, absolute_backslashed, "proxy destination must differ from its source"},
      {source, relative_backslashed, "proxy destination must differ from its source"},
  };
  for (const auto& c : cases) {
    TranscodeRequest request;
    request.source = c.source;
    request.destination = c.destination;
    request.profile.scale = 0.5;
    const auto plan = check_proxy_rules(request, context);
    // Rows without a message fail as well: their destination is fine, and the missing source is
    // then what stops them.
    ASSERT_FALSE(plan) << c.destination;
    if (c.message == nullptr) {
      EXPECT_EQ(plan.error().message, "media source is unavailable: " + c.source) << c.destination;
      EXPECT_EQ(plan.error().kind, MediaServiceErrorKind::unavailable) << c.destination;
      continue;
    }
    EXPECT_EQ(plan.error().message, c.message) << c.destination;
    EXPECT_EQ(plan.error().kind, MediaServiceErrorKind::invalidArgument) << c.destination;
  }
  std::filesystem::current_path(previous);
}

// The losses found by the rules minus the allowed ones decide the outcome. For the HDR source with
// a subtitle these are hdr and additionalTracks; allowing hdr leaves additionalTracks, so the
// decision stays a lossy fallback, and allowing both makes it preferred with an empty list.
TEST(ProxyRules, AllowedLossesDecideBetweenPreferredAndLossyFallback) {
  ScriptedSources sources;
  const auto context = sources.context();
  const auto sdr = sources.add({video(1, 1920, 1080), track(TrackKind::Audio, 2)});
  const auto hdr_subtitles =
      sources.add({video(1, 1920, 1080, true), track(TrackKind::Audio, 2), track(TrackKind::Subtitle, 3)});
  // Captures sources by reference for its folder. The shared destination works because neither
  // evaluating nor planning creates the file.
  const auto request = [&](const std::string& source, ProxyAudioSelection::Kind audio, std::vector<Loss> allowed) {
    TranscodeRequest r;
    r.source = source;
    r.destination = (sources.folder() / "proxy.mp4").native();
    r.profile.scale = 0.5;
    r.profile.audio_selection.kind = audio;
    r.allowed_losses = std::move(allowed);
    return r;
  };
  using Kind = BackendDecision::Kind;
  // plan_error is null where plan_proxy must accept the request; otherwise it is the full message,
  // with the remaining losses in the order in which the decision lists them.
  struct Case {
    TranscodeRequest request;
    Kind kind;
    std::vector<Loss> losses;
    const char* plan_error;
  };
  // The last row allows the two losses in the opposite order from that in which they are reported,
  // so approval must not depend on order.
  const Case cases[] = {
      {request(sdr, Selection::all, {}), Kind::preferred, {}, nullptr},
      {request(sdr, Selection::none, {}),
       Kind::lossyFallback,
       {Loss::additionalTracks},
       "proxy would lose unapproved capabilities: [AdditionalTracks]"},
      {request(sdr, Selection::none, {Loss::additionalTracks}), Kind::preferred, {}, nullptr},
      {request(hdr_subtitles, Selection::all, {}),
       Kind::lossyFallback,
       {Loss::hdr, Loss::additionalTracks},
       "proxy would lose unapproved capabilities: [Hdr, AdditionalTracks]"},
      {request(hdr_subtitles, Selection::all, {Loss::hdr}),
       Kind::lossyFallback,
       {Loss::additionalTracks},
       "proxy would lose unapproved capabilities: [AdditionalTracks]"},
      {request(hdr_subtitles, Selection::all, {Loss::additionalTracks, Loss::hdr}), Kind::preferred, {}, nullptr},
  };
  for (const auto& c : cases) {
    const auto decision = evaluate_proxy(context, c.request);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.losses, c.losses);
    // Planning must agree with the decision just made: preferred gives a plan, while a lossy
    // fallback is an error here.
    const auto plan = plan_proxy(c.request, context);
    if (c.plan_error == nullptr) {
      ASSERT_TRUE(plan) << plan.error().message;
      continue;
    }
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, c.plan_error);
    EXPECT_EQ(plan.error().kind, MediaServiceErrorKind::unsupported);
    EXPECT_EQ(plan.error().detail, std::string(kProfileDetail));
  }

  // A missing source evaluates to unsupported, not an error.
  const auto missing = request((sources.folder() / "nothing.mov").native(), Selection::all, {});
  const auto decision = evaluate_proxy(context, missing);
  EXPECT_EQ(decision.kind, Kind::unsupported);
  EXPECT_EQ(decision.reason, "media source is unavailable: " + missing.source);
}

TEST(ProxyRules, ScaledDimensionsRoundHalfAwayAndStayEven) {
  struct Case {
    std::uint32_t dimension;
    double scale;
    std::uint32_t expected;
  };
  // 5 * 0.5 = 2.5 tells the rounding modes apart: away from zero gives 3 and then the even 4,
  // whereas rounding to the nearest even would give 2. A result of 0 is raised to 2, the smallest
  // size allowed.
  const Case cases[] = {{1920, 0.5, 960}, {1079, 1.0, 1080}, {1920, 0.001, 2}, {5, 0.5, 4}, {3, 0.5, 2}, {0, 1.0, 2}};
  for (const auto& c : cases) EXPECT_EQ(scale_proxy_dimension(c.dimension, c.scale), c.expected) << c.dimension;
  // The largest 32-bit value is odd, and rounding it up to even gives 4294967296, one past the
  // range. It must be refused, not wrapped to 0.
  const auto huge = scale_proxy_dimension(4'294'967'295U, 1.0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "scaled proxy dimensions exceed native limits");
  // One less is already even and still fits, so the limit itself is accepted.
  EXPECT_EQ(scale_proxy_dimension(4'294'967'294U, 1.0), 4'294'967'294U);
}

}  // namespace
}  // namespace velmor::media
