/*
 * Tests the media queries probe, thumbnail, thumbnails and waveform, from JSON parameters to JSON
 * reply. A query turns the media URI into a local path, decodes the remaining parameters, checks
 * them against limits, calls the media services and encodes the result or the error. Scripted
 * services stand in for real decoding: a test sets their results beforehand and afterwards reads
 * which parameters arrived. The queries skip the contract check, so tests that rely on its
 * defaults run their parameters through normalised first. The last two tests call the parameter
 * decoders directly.
 */
#include <velmor_ffi/lib/media_queries.hpp>

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/scripted_media_services.hpp"
#include <velmor_ffi/contract_document.hpp>
#include <velmor_ffi/lib/media_parameters.hpp>
#include <velmor_ffi/parameter_validation.hpp>

namespace velmor::ffi {
namespace {

using media::MediaTrackKind;
using nlohmann::json;
using testing::media_time;
using testing::ScriptedMediaServices;

// Tests compare the whole object, so a changed domain, retryable flag or platformDetails fails
// them as well as a changed code or message.
json error(const std::string& code, const std::string& message) {
  return {{"code", code},
          {"domain", "platform"},
          {"message", message},
          {"platformDetails", json::object()},
          {"retryable", false}};
}

// Takes the first object by value, so the caller's copy stays as it was; where both have a key,
// the second one wins.
json merged(json a, const json& b) {
  a.update(b);
  return a;
}

json media_parameter(const std::string& uri) { return {{"media", {{"id", "m"}, {"uri", uri}}}}; }

// The parameters as the contract check leaves them: validated, defaults filled in.
json normalised(const std::string& method, json parameters) {
  auto valid = validate_parameters(parameters, method_entry(method)->at("parameters"), method);
  // The error text is only evaluated when the expectation fails, so reading error() here is valid.
  // A failure does not stop the test, hence the null result below instead of dereferencing a
  // missing value.
  EXPECT_TRUE(valid) << valid.error().dump();
  return valid ? *valid : json();
}

// Builds the times 0/30, 1/30, 2/30 and so on. Numerators are written as decimal strings and
// denominators as numbers, the form in which replies carry times too.
json times(std::size_t count) {
  json list = json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back({{"numerator", std::to_string(i)}, {"denominator", 30}});
  return list;
}

// Leaves the height unset, so probe reports it as null unless the test fills it in.
media::MediaTrack video_track(std::int32_t id, std::optional<std::string> primaries,
                              std::optional<std::string> transfer) {
  media::MediaTrack track;
  track.kind = MediaTrackKind::video;
  track.id = id;
  track.color_primaries = std::move(primaries);
  track.transfer_function = std::move(transfer);
  track.width = 1920;
  return track;
}

media::ThumbnailResult thumbnail(std::optional<media::MediaRational> actual) {
  media::ThumbnailResult result;
  result.requested_time = media_time(0);
  result.actual_time = actual;
  result.width = 160;
  result.height = 90;
  // These three bytes are "TWFu" in Base64, the text the reply is expected to carry.
  result.data = {'M', 'a', 'n'};
  return result;
}

class MediaQueriesTest : public ::testing::Test {
 protected:
  // Calls the handler without the contract check, so malformed or oversized parameters reach the
  // handler's own checks and no defaults are filled in.
  DispatchOutcome query(const std::string& method, const json& parameters) {
    return handle_media_query(services, method, parameters);
  }
  ScriptedMediaServices services;
};

TEST_F(MediaQueriesTest, MediaUrisBecomeLocalPaths) {
  ASSERT_TRUE(query("probe", media_parameter("file:///home/u/a%20b.mov")));
  // The path has its percent escapes decoded: %20 arrives as a space.
  EXPECT_EQ(services.probed_path, "/home/u/a b.mov");
  json sequence = media_parameter("file:///seq/0001.png");
  sequence["media"]["imageSequence"] = {{"uris", {"file:///seq/0002.png"}}};
  ASSERT_TRUE(query("probe", sequence));
  EXPECT_EQ(services.probed_path, "/seq/0001.png") << "only the uri is read";
  // Cleared so that the last expectation can tell whether one of the refused probes below still
  // reached the service.
  services.probed_path.reset();

  struct Case {
    json parameters;
    json reply;
  };
  // Two kinds of refusal: a URI that has a scheme but names no local file is unsupported, while
  // text without a scheme is an invalid URI. The drive path falls in the first group, as its "C:"
  // stands where a scheme would. A file URI with a host such as server is not local either. A uri
  // that is not a string counts as missing.
  const Case cases[] = {
      {media_parameter("C:\\clips\\a.mov"), error("unsupported", "Media requires a local file URI")},
      {media_parameter("http://localhost/a.mov"), error("unsupported", "Media requires a local file URI")},
      {media_parameter("file://server/share/x.mp4"), error("unsupported", "Media requires a local file URI")},
      {media_parameter("a.mov"), error("invalidArgument", "Invalid media URI")},
      {media_parameter(""), error("invalidArgument", "Invalid media URI")},
      {json{{"media", {{"uri", 5}}}}, error("invalidArgument", "Missing media URI")},
      {json::object(), error("invalidArgument", "Missing media URI")},
  };
  for (const auto& c : cases) {
    // The three methods must give the same answer, so that a bad URI does not depend on which
    // query carried it.
    for (const char* method : {"probe", "thumbnail", "waveform"}) {
      auto reply = query(method, c.parameters);
      ASSERT_FALSE(reply) << method << " " << c.parameters.dump();
      EXPECT_EQ(reply.error(), c.reply) << method << " " << c.parameters.dump();
    }
  }
  EXPECT_FALSE(services.probed_path) << "nothing reached the services";
}

TEST_F(MediaQueriesTest, ProbeDescribesTracksAndNamesColourSpaces) {
  services.probed.container = "mov";
  // 90000000/10000000 is nine seconds, and the reply must show it reduced to 9/1.
  services.probed.duration = media_time(90000000, 10000000);
  // A colour space is named only when primaries and transfer function together match a known pair.
  // Track 2 gets null because the match is case-sensitive, and track 5 because it has no
  // primaries.
  services.probed.tracks = {video_track(1, "bt709", "bt709"),     video_track(2, "bt709", "BT709"),
                            video_track(3, "bt2020", "st2084"),   video_track(4, "display-p3", "srgb"),
                            video_track(5, std::nullopt, "srgb"), video_track(6, "bt2020", "hlg")};
  services.probed.tracks[1].height = 1080;
  services.probed.tracks[2].rotation = 90;
  media::MediaTrack audio;
  audio.kind = MediaTrackKind::audio;
  audio.id = 7;
  audio.start = media_time(1, 2);
  audio.duration = media_time(9);
  media::MediaTrack data;
  // A track that is neither video nor audio must not show up in the reply's counts or lists.
  data.kind = MediaTrackKind::other;
  services.probed.tracks.push_back(audio);
  services.probed.tracks.push_back(data);
  auto info = query("probe", media_parameter("file:///a.mov"));
  ASSERT_TRUE(info);
  // The per-track lists run in parallel, so index 2 is track 3 in each of them: rec2020PQ,
  // rotation 90, no height. Values that are not known stay in place as null, since leaving them
  // out would shift the entries after them.
  EXPECT_EQ(*info, json::parse(R"({
      "audioTrackCount": 1, "audioTrackIds": [7],
      "audioTracks": [{"duration": {"denominator": 1, "numerator": "9"}, "start": {"denominator": 2, "numerator": "1"}}],
      "duration": {"denominator": 1, "numerator": "9"}, "isProtected": false,
      "videoColorSpaces": ["rec709", null, "rec2020PQ", "displayP3", null, "rec2020HLG"],
      "videoDisplayRotations": [0, 0, 90, 0, 0, 0],
      "videoDisplaySizes": [{"height": null, "width": 1920}, {"height": 1080, "width": 1920},
                            {"height": null, "width": 1920}, {"height": null, "width": 1920},
                            {"height": null, "width": 1920}, {"height": null, "width": 1920}],
      "videoTrackCount": 6, "videoTrackIds": [1, 2, 3, 4, 5, 6]})"));

  services.probed.container = "image";
  services.probed.tracks = {video_track(0, std::nullopt, std::nullopt)};
  services.probed.tracks[0].height = 480;
  info = query("probe", media_parameter("file:///a.png"));
  ASSERT_TRUE(info);
  // For an image the track has no id to select by, so null takes its place, while the track is
  // still counted and keeps its size.
  EXPECT_EQ((*info)["videoTrackIds"], json::parse("[null]"));
  EXPECT_EQ((*info)["videoTrackCount"], 1);
  EXPECT_EQ((*info)["audioTrackCount"], 0);
  EXPECT_EQ((*info)["audioTracks"], json::array());
  EXPECT_EQ((*info)["videoDisplaySizes"], json::parse(R"([{"height": 480, "width": 1920}])"));
}

TEST_F(MediaQueriesTest, ServiceFailuresAnswerAsMediaErrors) {
  // The kind missingTrack becomes the code resourceMissing, and the detail text "track=2" is split
  // into a platformDetails member with a string value. The domain is media here, unlike the
  // platform domain of parameter errors.
  services.error = media::MediaServiceError{.message = "media source has no video track",
                                            .detail = "track=2",
                                            .retryable = false,
                                            .kind = media::MediaServiceErrorKind::missingTrack};
  auto reply = query("probe", media_parameter("file:///a.mov"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), json::parse(R"({"code": "resourceMissing", "domain": "media",
      "message": "media source has no video track", "platformDetails": {"track": "2"}, "retryable": false})"));
  // The engine's own process-wide services: a missing file is unavailable.
  reply = handle_media_query(global_media_services(), "waveform", normalised("waveform", media_parameter("file:///a")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error()["message"], "media source is unavailable: /a");
  EXPECT_EQ(reply.error()["code"], "unavailable");
}

TEST_F(MediaQueriesTest, ThumbnailDefaultsReachTheServiceAndOneObjectComesBack) {
  services.thumbnails = {thumbnail(media_time(1, 30))};
  // Only the media is given, so the size, format, quality and track selection checked below are
  // defaults. With no time in the request, the service is asked for the single time 0.
  auto reply = query("thumbnail", normalised("thumbnail", media_parameter("file:///a.mov")));
  ASSERT_TRUE(reply) << reply.error().dump();
  const auto& asked = *services.thumbnail_parameters;
  EXPECT_EQ(asked.source, "/a.mov");
  ASSERT_EQ(asked.times.size(), 1U);
  EXPECT_EQ(asked.times[0], media_time(0));
  EXPECT_EQ(asked.maximum_width, 640U);
  EXPECT_EQ(asked.maximum_height, 360U);
  EXPECT_EQ(asked.format, media::ThumbnailFormat::jpeg);
  EXPECT_EQ(asked.quality, 0.82);
  EXPECT_TRUE(asked.track_selection.is_default());
  EXPECT_EQ(*reply, json::parse(R"({"actualTime": {"denominator": 30, "numerator": "1"}, "data": "TWFu",
      "format": "jpeg", "height": 90, "requestedTime": {"denominator": 1, "numerator": "0"}, "width": 160})"));

  // The plural method answers with an array even for one time, where thumbnail returns the bare
  // object.
  reply =
      query("thumbnails", normalised("thumbnails", merged(media_parameter("file:///a.mov"), {{"times", times(1)}})));
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_TRUE(reply->is_array());
  EXPECT_EQ(reply->size(), 1U);
}

TEST_F(MediaQueriesTest, ThumbnailBudgetAndResultChecks) {
  // Sets the limits' inputs by hand and skips normalised, so the refusals below come from the
  // handler and not from the contract check.
  const auto thumbnails = [&](std::size_t count, int width) {
    json parameters = media_parameter("file:///a.mov");
    parameters["times"] = times(count);
    parameters["maximumWidth"] = width;
    parameters["maximumHeight"] = 360;
    return query("thumbnails", parameters);
  };
  const json budget = error("invalidArgument", "Thumbnail request exceeds budget");
  // The limits are inclusive: 128 times and a width of 2048 pass together, and one more of either
  // is refused. An empty list of times is refused with the same error.
  EXPECT_TRUE(thumbnails(128, 2048));
  EXPECT_EQ(thumbnails(129, 640).error(), budget);
  EXPECT_EQ(thumbnails(0, 640).error(), budget);
  EXPECT_EQ(thumbnails(1, 2049).error(), budget);

  // One thumbnail without an actual time fails the whole request, even though the other one is
  // complete.
  services.thumbnails = {thumbnail(media_time(0)), thumbnail(std::nullopt)};
  EXPECT_EQ(thumbnails(2, 640).error(), error("malformedData", "Thumbnail has no actual frame time"));
  services.thumbnails.clear();
  // No results is a valid empty list for thumbnails, but an error for thumbnail, which has no
  // object to return.
  EXPECT_EQ(*thumbnails(1, 640), json::array());
  auto single = query("thumbnail", normalised("thumbnail", media_parameter("file:///a.mov")));
  EXPECT_EQ(single.error(), error("failed", "No thumbnail"));
}

TEST_F(MediaQueriesTest, WaveformLimitsAndValues) {
  const auto waveform = [&](int buckets, int levels) {
    json parameters = media_parameter("file:///a.wav");
    parameters["baseBucketCount"] = buckets;
    parameters["levelCount"] = levels;
    return query("waveform", parameters);
  };
  const json limits = error("invalidArgument", "Waveform exceeds runtime limits");
  // Both values are at their inclusive maximum. The two refusals that follow each exceed one limit
  // while the other value stays within its own.
  EXPECT_TRUE(waveform(32768, 16));
  EXPECT_EQ(waveform(32769, 16).error(), limits);
  EXPECT_EQ(waveform(8192, 17).error(), limits);

  services.waveform.track_id = -3;
  // The start is counted in units of 100 nanoseconds: 15000000 / 10000000 gives the 1.5 seconds in
  // the reply.
  services.waveform.source_start = 15000000;
  services.waveform.sample_rate = 48000;
  services.waveform.channel_count = 1;
  // Larger than 32 bits can hold, so a narrowed frame count would show up in the reply.
  services.waveform.frame_count = 5000000000ULL;
  // The channel's two lists are written one after the other into a single flat array, three values
  // each. NaN and infinity have no JSON form and become null in place, which keeps the positions
  // of the others. 0.1F prints as 0.10000000149011612 because it is widened to double.
  services.waveform.levels = {
      {.samples_per_bucket = 256,
       .channels = {{{-0.5F, 0.25F, std::numeric_limits<float>::quiet_NaN()}, {0.1F, INFINITY, 0.0F}}}}};
  auto reply = waveform(8192, 8);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json::parse(R"({"channelCount": 1, "frameCount": 5000000000,
      "levels": [{"channels": [[-0.5, 0.25, null, 0.10000000149011612, null, 0.0]], "samplesPerBucket": 256}],
      "sampleRate": 48000, "sourceStartSeconds": 1.5, "trackId": -3})"));
}

// Each row: the parameters given to the thumbnail decoder, and its error (null: decodes).
TEST(MediaParameters, ThumbnailDecoderTable) {
  const json base = {{"source", "/a"}, {"times", times(1)}, {"maximumWidth", 640}, {"maximumHeight", 360}};
  // Replaces members on a copy of base, so the rows do not affect one another. A null change
  // leaves the member present with a null value; it does not remove it.
  const auto with = [&](json changes) {
    json parameters = base;
    for (auto& [key, value] : changes.items()) parameters[key] = value;
    return parameters;
  };
  const auto time = [](json numerator, json denominator) {
    return json{{"times", json::array({{{"numerator", numerator}, {"denominator", denominator}}})}};
  };
  const json no = nullptr;
  struct Case {
    json parameters;
    json error;
  };
  // A numerator may be a decimal string or an integer, up to 2^64 - 1; a sign is accepted only as
  // a plus before digits, and leading zeros do no harm. A value of another type, such as true,
  // counts as missing. A denominator must be an integer number within 32 bits, and zero gets an
  // error of its own with a different code. A width of 2049 decodes and an empty list of times
  // does too, because the budget is checked by the query handler and not here.
  const Case cases[] = {
      {base, no},
      {with(time("+12", 1)), no},
      {with(time("0007", 1)), no},
      {with(time("18446744073709551615", 1)), no},
      {with(time("18446744073709551616", 1)), error("malformedData", "Invalid nonnegative media time")},
      {with(time("-1", 1)), error("malformedData", "Invalid nonnegative media time")},
      {with(time("+", 1)), error("malformedData", "Invalid nonnegative media time")},
      {with(time("-", 1)), error("malformedData", "Invalid nonnegative media time")},
      {with(time("", 1)), error("malformedData", "Invalid nonnegative media time")},
      {with(time(" 1", 1)), error("malformedData", "Invalid nonnegative media time")},
      {with(time("1.5", 1)), error("malformedData", "Invalid nonnegative media time")},
      {with(time(5, 1)), no},
      {with(time(5.0, 1)), error("malformedData", "Invalid nonnegative media time")},
      {with(time(-5, 1)), error("malformedData", "Invalid nonnegative media time")},
      {with(time(true, 1)), error("malformedData", "Missing media time numerator")},
      {with(time("1", 4294967295ULL)), no},
      {with(time("1", 4294967296ULL)), error("malformedData", "Invalid media time denominator")},
      {with(time("1", "1")), error("malformedData", "Invalid media time denominator")},
      {with(time("1", 1.0)), error("malformedData", "Invalid media time denominator")},
      {with(time("1", 0)), error("invalidArgument", "media timescale must be positive")},
      {with({{"times", json::array()}}), no},
      {with({{"times", nullptr}}), error("invalidArgument", "Missing thumbnail times")},
      {with({{"source", 5}}), error("invalidArgument", "Missing local media source")},
      {with({{"maximumWidth", 0}}), error("invalidArgument", "maximumWidth must be positive")},
      {with({{"maximumWidth", 4294967296ULL}}), error("invalidArgument", "maximumWidth must be positive")},
      {with({{"maximumWidth", 2049}}), no},
      {with({{"maximumHeight", nullptr}}), error("invalidArgument", "maximumHeight must be positive")},
      {with({{"format", "PNG"}}), error("invalidArgument", "Thumbnail format must be jpeg or png")},
      {with({{"format", nullptr}}), error("invalidArgument", "Thumbnail format must be jpeg or png")},
      {with({{"quality", 2}}), no},
      {with({{"quality", nullptr}}), error("invalidArgument", "quality must be a number")},
      {with({{"tolerance", {{"numerator", "x"}, {"denominator", 1}}}}),
       error("malformedData", "Invalid nonnegative media time")},
      // The first failure in decoding order wins: times, then format, then maximumWidth.
      {merged(with(time("x", 1)), {{"format", "gif"}, {"maximumWidth", 0}}),
       error("malformedData", "Invalid nonnegative media time")},
      {with({{"format", "gif"}, {"maximumWidth", 0}}),
       error("invalidArgument", "Thumbnail format must be jpeg or png")},
  };
  for (const Case& c : cases) {
    auto decoded = decode_thumbnail_parameters(c.parameters);
    if (c.error.is_null()) {
      // As above, error() is only read when decoding failed unexpectedly, because the message is
      // evaluated on failure alone.
      EXPECT_TRUE(decoded) << c.parameters.dump() << " " << decoded.error().dump();
    } else {
      ASSERT_FALSE(decoded) << c.parameters.dump();
      EXPECT_EQ(decoded.error(), c.error) << c.parameters.dump();
    }
  }
  // 6/4 must come out reduced as 3/2, and a quality of 2 is passed on without being clamped.
  auto decoded = decode_thumbnail_parameters(merged(with(time("6", 4)), {{"format", "png"}, {"quality", 2}}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->times[0], media_time(3, 2));
  EXPECT_EQ(decoded->format, media::ThumbnailFormat::png);
  EXPECT_EQ(decoded->quality, 2.0);
  // Zero is reduced as well: 0/7 becomes 0/1, so zero times compare equal whatever their
  // denominator was.
  EXPECT_EQ(decode_thumbnail_parameters(with(time("0", 7)))->times[0], media_time(0, 1));
}

TEST(MediaParameters, TrackSelectionAndWaveformDecoders) {
  // A missing selection means the default one, but the explicit null further down is refused.
  EXPECT_TRUE(decode_track_selection(json::object())->is_default());
  // Track ids are signed, so a negative one is kept as given.
  EXPECT_EQ(*decode_track_selection({{"trackSelection", {{"kind", "id"}, {"id", -4}}}}),
            (media::WireSelection{media::WireSelection::Id{-4}}));
  auto refused = decode_track_selection({{"trackSelection", nullptr}});
  ASSERT_FALSE(refused);
  // Only the start of the message is compared, as the rest holds the reason for the refusal.
  EXPECT_TRUE(refused.error()["message"].get<std::string>().starts_with("Invalid track selection: "))
      << refused.error().dump();
  EXPECT_EQ(decode_waveform_parameters({{"source", "/a"}, {"levelCount", 8}}).error(),
            error("invalidArgument", "baseBucketCount must be positive"));
  // The source and the bucket count are both missing here, and the error names the source, so that
  // is checked first.
  EXPECT_EQ(decode_waveform_parameters({{"levelCount", 8}}).error(),
            error("invalidArgument", "Missing local media source"));
}

}  // namespace
}  // namespace velmor::ffi
