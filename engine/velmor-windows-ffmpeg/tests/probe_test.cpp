// The probe against ffprobe on media made by ffmpeg, and the fixed values where the probe measures.

#include <velmor_windows_ffmpeg/probe.hpp>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_base/json.hpp>

namespace velmor::ffmpeg {
namespace {

using nlohmann::json;
using testing::Media;
using testing::media;

// Compares the probe's results with what ffprobe prints for the same files, converted to the
// probe's units of 100 ns. The helpers run ffprobe and parse its times and fractions; the main
// test then rebuilds each stream's expected start, duration and rate from that output. Files with
// no usable stated duration are checked against summed packet durations or known lengths, and
// refusals against their exact texts.
nlohmann::json ffprobe(const std::filesystem::path& file, std::initializer_list<std::string> what) {
  std::vector<std::string> argv{"ffprobe", "-v", "error"};
  argv.insert(argv.end(), what);
  argv.insert(argv.end(), {"-of", "json", file.string()});
  return json::parse(testing::run_checked(argv));
}

// "1.400000" seconds as microseconds; ffprobe prints exact microseconds.
std::int64_t microseconds(const json& value) {
  // A missing time arrives as JSON null and counts as 0.
  if (!value.is_string()) return 0;
  const std::string text = value.get<std::string>();
  const auto dot = text.find('.');
  // "1.400000" gives 1 × 1,000,000 + 400,000 = 1,400,000.
  return std::stoll(text.substr(0, dot)) * 1'000'000 + std::stoll(text.substr(dot + 1, 6));
}

std::pair<std::int64_t, std::int64_t> rational(const std::string& text) {
  const auto slash = text.find('/');
  return {std::stoll(text.substr(0, slash)), std::stoll(text.substr(slash + 1))};
}

std::optional<double> rate_of(const json& stream) {
  // The average rate is preferred. The second field is tried when the first is missing, 0/0, not
  // positive or above 1000, and if neither fits there is no rate.
  for (const char* key : {"avg_frame_rate", "r_frame_rate"}) {
    const auto [num, den] = rational(stream.value(key, "0/0"));
    if (den != 0 && num > 0 && static_cast<double>(num) / den <= 1000) return static_cast<double>(num) / den;
  }
  return std::nullopt;
}

TEST(ProbeMediaFile, AgreesWithFfprobe) {
  for (const Media m :
       {Media::h264_20s, Media::two_video_mkv, Media::late_video, Media::mpeg_ts, Media::vp9_4k, Media::prores_proxy,
        Media::pcm48_stereo, Media::flac48_stereo, Media::aac44_stereo, Media::ac3_51_mp4, Media::vorbis44_mono,
        Media::opus_stereo, Media::pcm_hole_mkv, Media::audio_ts}) {
    const auto file = media(m);
    SCOPED_TRACE(file.filename().string());
    auto probe = probe_media_file(file);
    ASSERT_TRUE(probe) << probe.error();
    const json info = ffprobe(file, {"-show_format", "-show_streams"});
    const json& format = info["format"];
    EXPECT_EQ(probe->format_name, format["format_name"].get<std::string>());
    const std::int64_t start_us = microseconds(format.value("start_time", json()));
    const std::int64_t container_us = microseconds(format.value("duration", json()));
    // Microseconds times 10 are ticks. A duration below 1 µs counts as not stated.
    const std::uint64_t container = container_us >= 1 ? static_cast<std::uint64_t>(container_us) * 10 : 0;

    const json& streams = info["streams"];
    ASSERT_EQ(probe->streams.size(), streams.size());
    std::uint64_t overall = container;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const json& s = streams[i];
      const ProbedStream& p = probe->streams[i];
      SCOPED_TRACE("stream " + std::to_string(i));
      EXPECT_EQ(p.index, s["index"].get<std::uint32_t>());
      EXPECT_EQ(p.codec_name, s["codec_name"].get<std::string>());
      const std::string type = s["codec_type"];
      const ProbedStreamKind kind = type == "video"      ? ProbedStreamKind::video
                                    : type == "audio"    ? ProbedStreamKind::audio
                                    : type == "subtitle" ? ProbedStreamKind::subtitle
                                                         : ProbedStreamKind::other;
      EXPECT_EQ(p.kind, kind);
      const auto [num, den] = rational(s["time_base"]);
      std::uint64_t start = 0;
      if (s.contains("start_pts")) {
        // The 128-bit product keeps a large timestamp times 10,000,000 from overflowing. Starts
        // are relative to the container's: pts 126,000 at 1/90000 is 14,000,000 ticks, and a
        // container start of 1,400,000 µs takes that to 0. A stream that begins earlier is clamped
        // to 0.
        const __int128 t = static_cast<__int128>(s["start_pts"].get<std::int64_t>()) * num * 10'000'000 / den -
                           static_cast<__int128>(start_us) * 10;
        start = t < 0 ? 0 : static_cast<std::uint64_t>(t);
      }
      EXPECT_EQ(p.start, start);
      const std::int64_t duration_ts = s.value("duration_ts", std::int64_t{0});
      // A stream without a positive duration of its own takes the container's.
      const std::uint64_t duration =
          duration_ts > 0 ? static_cast<std::uint64_t>(static_cast<__int128>(duration_ts) * num * 10'000'000 / den)
                          : container;
      EXPECT_EQ(p.duration, duration);
      // The file lasts until its latest stream ends, so a late stream can make it longer than the
      // container states.
      overall = std::max(overall, start + duration);
      if (kind == ProbedStreamKind::video) {
        EXPECT_EQ(p.width, s["width"].get<std::uint32_t>());
        EXPECT_EQ(p.height, s["height"].get<std::uint32_t>());
        // Both sides are optional: where ffprobe gives no usable rate, the probe must report none
        // either.
        EXPECT_EQ(p.frame_rate, rate_of(s));
      } else {
        EXPECT_FALSE(p.width || p.frame_rate);
      }
      if (kind == ProbedStreamKind::audio) {
        // ffprobe prints the sample rate as a string but the channel count as a number.
        EXPECT_EQ(p.sample_rate, std::stoul(s["sample_rate"].get<std::string>()));
        EXPECT_EQ(p.channels, s["channels"].get<std::uint32_t>());
      }
      const json tags = s.value("tags", json::object());
      if (tags.contains("language")) {
        EXPECT_EQ(p.language, tags["language"].get<std::string>());
      } else {
        EXPECT_FALSE(p.language);
      }
    }
    EXPECT_EQ(probe->duration, overall);
  }
}

TEST(ProbeMediaFile, KeepsStoredLanguagesAndAlpha) {
  auto probe = probe_media_file(media(Media::ac3_51_mp4));
  ASSERT_TRUE(probe) << probe.error();
  // The language comes through as the three-letter code stored in the file.
  EXPECT_EQ(probe->streams[0].language, "deu");
  EXPECT_EQ(probe->streams[0].channels, 6u);
  EXPECT_FALSE(probe->streams[0].has_alpha);
}

std::uint64_t packet_duration_sum(const std::filesystem::path& file) {
  const json info = ffprobe(file, {"-show_packets", "-show_streams"});
  const auto [num, den] = rational(info["streams"][0]["time_base"]);
  std::int64_t sum = 0;
  // Summed in time-base units and converted once, so truncation costs less than one tick overall
  // instead of up to one per packet. The sum covers all packets but uses the first stream's time
  // base, so it suits files with a single stream.
  for (const json& packet : info["packets"]) sum += packet["duration"].get<std::int64_t>();
  return static_cast<std::uint64_t>(static_cast<__int128>(sum) * num * 10'000'000 / den);
}

TEST(ProbeMediaFile, MeasuresFilesThatStateNoUsableDuration) {
  auto raw_video = probe_media_file(media(Media::raw_h264_4s));
  ASSERT_TRUE(raw_video) << raw_video.error();
  EXPECT_EQ(raw_video->format_name, "h264");
  // 4 s at 10,000,000 ticks per second.
  EXPECT_EQ(raw_video->duration, 40'000'000u);
  EXPECT_EQ(raw_video->streams[0].frame_rate, 25.0);

  for (const Media m : {Media::aac_adts, Media::ac3_raw}) {
    auto raw_audio = probe_media_file(media(m));
    ASSERT_TRUE(raw_audio) << raw_audio.error();
    EXPECT_EQ(raw_audio->streams[0].duration, packet_duration_sum(media(m))) << media(m).filename();
    // The duration counts from zero, so the stream's start is part of it.
    EXPECT_EQ(raw_audio->duration, raw_audio->streams[0].start + raw_audio->streams[0].duration);
  }

  // The container states the first part's duration only; decoding measures both.
  auto chained = probe_media_file(media(Media::chained_ogg));
  ASSERT_TRUE(chained) << chained.error();
  // 5 s give or take 0.05 s. Here and for the single part below the tolerance is one percent.
  EXPECT_NEAR(static_cast<double>(chained->duration), 50'000'000.0, 500'000.0);
  auto part = probe_media_file(media(Media::chained_ogg_part));
  ASSERT_TRUE(part) << part.error();
  EXPECT_NEAR(static_cast<double>(part->duration), 30'000'000.0, 300'000.0);
}

TEST(ProbeMediaFile, RefusesWithExactTexts) {
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {media(Media::subtitles_only), "no timed audio/video streams"},
      {media(Media::dovi_7), "unsupported Dolby Vision profile or configuration"},
      {"/nonexistent/a.mp4", "No such file or directory"},
  };
  // The whole text is compared, so rewording an error breaks this test. The last case expects the
  // system's own message for a missing file.
  for (const auto& [file, text] : cases) {
    auto probe = probe_media_file(file);
    ASSERT_FALSE(probe) << file;
    EXPECT_EQ(probe.error(), text) << file;
  }
  // Profile 5 is accepted and flagged, unlike the Dolby Vision file refused above.
  auto dovi = probe_media_file(media(Media::dovi_5));
  ASSERT_TRUE(dovi) << dovi.error();
  EXPECT_TRUE(dovi->streams[0].dolby_vision_profile5);
}

TEST(CodecNameForTag, LooksUpBothTablesInTheAskedOrder) {
  // The first letter goes into the lowest byte, so "avc1" becomes 0x31637661. The array size of 5
  // is four letters and the terminating zero; a literal of another length does not compile.
  constexpr auto fourcc = [](const char(&c)[5]) {
    return static_cast<std::uint32_t>(c[0]) | static_cast<std::uint32_t>(c[1]) << 8 |
           static_cast<std::uint32_t>(c[2]) << 16 | static_cast<std::uint32_t>(c[3]) << 24;
  };
  EXPECT_EQ(video_codec_name_for_tag(fourcc("avc1"), true), "h264");
  EXPECT_EQ(video_codec_name_for_tag(fourcc("H264"), false), "h264");
  EXPECT_EQ(video_codec_name_for_tag(fourcc("zzzz"), true), std::nullopt);
  EXPECT_EQ(audio_codec_name_for_tag(0x2000, false), "ac3");  // the RIFF tag of AC-3
  EXPECT_EQ(audio_codec_name_for_tag(fourcc("mp4a"), true), "aac");
  // A tag found in neither table gives no name rather than a guess, for audio as for video.
  EXPECT_EQ(audio_codec_name_for_tag(0xfffe0000u, true), std::nullopt);
}

}  // namespace
}  // namespace velmor::ffmpeg
