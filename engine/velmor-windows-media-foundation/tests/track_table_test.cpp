/*
 * Tests how a native probe and an FFmpeg probe of one file become a single track table, and the
 * decisions later taken from its tracks. Builder functions make matching native and FFmpeg streams
 * whose rates, channels and times differ on purpose, so a result shows which side supplied it.
 * Join passes such a pair to join_track_tables; an empty software_reason means the native table
 * was kept, a set one says why FFmpeg's replaced it. Further tests use real media, then cover
 * track mapping, decode path, codec names, fallback errors and file identity.
 */
#include <velmor_windows_media_foundation/track_table.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include "support/probe_media.hpp"
#include <velmor_windows_media_foundation/native_probe.hpp>

namespace velmor::windows_media_foundation {
namespace {

using ffmpeg::ProbedStreamKind;
using playback_contract::MediaFoundationStage;
using testing::probe_media;
using testing::ProbeMedia;

// The default codec and size equal those of video_stream, so an unmodified pair counts as the same
// stream. The duration is one second in 100 ns ticks.
NativeTrack video_track(std::uint32_t index, std::string codec = "h264", std::uint32_t w = 320, std::uint32_t h = 240) {
  NativeTrack t;
  t.kind = TrackKind::Video;
  t.codec = std::move(codec);
  t.stream_index = index;
  t.width = t.display_width = w;
  t.height = t.display_height = h;
  t.duration = 10'000'000;
  return t;
}
// 44100 Hz mono stands against the 48000 Hz stereo of audio_stream, so a changed format can be
// traced to FFmpeg.
NativeTrack audio_track(std::uint32_t index, std::string codec = "aac") {
  NativeTrack t;
  t.kind = TrackKind::Audio;
  t.codec = std::move(codec);
  t.stream_index = index;
  t.sample_rate = 44100;
  t.channels = 1;
  t.duration = 10'000'000;
  return t;
}
SoftwareStream video_stream(std::uint32_t index, std::string codec = "h264", std::uint32_t w = 320,
                            std::uint32_t h = 240) {
  SoftwareStream s;
  s.kind = ProbedStreamKind::video;
  s.index = index;
  s.codec_name = std::move(codec);
  s.width = w;
  s.height = h;
  s.color_primaries = s.color_transfer = s.color_space = 2;
  return s;
}
// Start 250,000 and duration 9,000,000 differ from the native track's 0 and 10,000,000, which lets
// the timing tests see whose values were used.
SoftwareStream audio_stream(std::uint32_t index, std::string codec = "aac") {
  SoftwareStream s;
  s.kind = ProbedStreamKind::audio;
  s.index = index;
  s.codec_name = std::move(codec);
  s.sample_rate = 48000;
  s.channels = 2;
  s.start = 250'000;
  s.duration = 9'000'000;
  s.color_primaries = s.color_transfer = s.color_space = 2;
  return s;
}
NativeProbe native_of(std::vector<NativeTrack> tracks, std::string container = "mp4") {
  NativeProbe p;
  p.path = "clip";
  p.container = std::move(container);
  p.duration = 10'000'000;
  // The probe's flags follow from its tracks: one audio or video track makes it timed, one
  // protected track makes it protected. An empty list sets neither, which is how the "no timed
  // media" cases arise.
  for (const auto& t : tracks) {
    p.has_timed_media |= t.kind == TrackKind::Audio || t.kind == TrackKind::Video;
    p.is_protected |= t.is_protected;
  }
  // Moved after the loop, which still reads `tracks`.
  p.tracks = std::move(tracks);
  return p;
}
// The file duration of 9,500,000 matches neither the native 10,000,000 nor the audio stream's
// 9,000,000, so the three sources stay distinguishable.
SoftwareProbe software_of(std::vector<SoftwareStream> streams, std::string format = "mov,mp4,m4a,3gp,3g2,mj2") {
  return SoftwareProbe{std::move(format), std::move(streams), 9'500'000};
}

// The join with an FFmpeg probe that counts its calls.
struct Join {
  int ffmpeg_calls = 0;
  std::expected<NativeTrackTable, MediaError> operator()(std::expected<NativeProbe, MediaError> native,
                                                         SoftwareProbeResult software) {
    // The FFmpeg side is passed as a callable, so a prepared result or failure can stand in for a
    // real probe.
    return join_track_tables("clip", std::move(native), [&] {
      ++ffmpeg_calls;
      return software;
    });
  }
};

MediaError open_refusal() { return MediaError::native(MediaFoundationStage::Open, com::WindowsError{com::E_FAIL, {}}); }

TEST(TrackTable, AnOpenRefusalGivesTheSoftwareTableOfARealFfmpegProbe) {
  const auto& file = probe_media(ProbeMedia::h264_aac_mp4);
  auto software = ffmpeg::probe_media_file(file);
  ASSERT_TRUE(software);
  auto table = join_track_tables(file, std::unexpected(open_refusal()), [&] { return software; });
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->software_reason);
  EXPECT_EQ(table->software_reason->message(), "Media Foundation Open failed: Unspecified error (0x80004005)");
  EXPECT_FALSE(table->probe.is_protected);
  EXPECT_TRUE(table->probe.has_timed_media);
  ASSERT_EQ(table->probe.tracks.size(), 2U);
  for (const auto& t : table->probe.tracks) {
    EXPECT_TRUE(t.software);
    EXPECT_FALSE(t.is_protected);
  }
  // ffprobe prints stream ids in hexadecimal, such as 0x1, hence base 16 in the comparison below.
  const auto ids = testing::ffprobe_lines(file, "stream=id");
  EXPECT_EQ(table->probe.tracks[0].container_track_id, std::stoul(ids[0], nullptr, 16));
  // 1080 is not a multiple of 16, so H.264 codes 1088 rows and crops them; the table has to report
  // the cropped height.
  EXPECT_EQ(table->probe.tracks[0].display_height, 1080U);
  EXPECT_EQ(table->probe.tracks[0].primaries, std::nullopt);  // unspecified
}

// The failing stage decides what happens. A StreamEnumeration or PresentationMetadata failure
// turns to FFmpeg, and if that fails too the error carries both texts. A DecoderConfiguration
// failure is returned unchanged even though FFmpeg could read the file. A probe that succeeds
// without timed media is treated like a failure with its own reason text.
TEST(TrackTable, NativeFailuresAndEmptyProbes) {
  const auto stage_error = [](MediaFoundationStage stage) {
    return MediaError::native(stage, com::WindowsError{com::E_FAIL, {}});
  };
  const SoftwareProbeResult ffmpeg_ok = software_of({audio_stream(0)});
  const SoftwareProbeResult ffmpeg_failed = std::unexpected(std::string("Invalid data found when processing input"));
  NativeProbe untimed = native_of({});
  NativeProbe zero = native_of({audio_track(0)});
  // The audio track leaves has_timed_media true, so the zero duration alone is what sends this
  // probe to FFmpeg.
  zero.duration = 0;
  struct Case {
    std::string name;
    std::expected<NativeProbe, MediaError> native;
    SoftwareProbeResult software;
    std::string text;  // the reason of a software table, or the error
    bool software_table;
  };
  const std::vector<Case> cases{
      {"listing failure, FFmpeg reads it", std::unexpected(stage_error(MediaFoundationStage::StreamEnumeration)),
       ffmpeg_ok, "Media Foundation StreamEnumeration failed: Unspecified error (0x80004005)", true},
      {"metadata failure, FFmpeg fails too", std::unexpected(stage_error(MediaFoundationStage::PresentationMetadata)),
       ffmpeg_failed,
       "MF: Media Foundation PresentationMetadata failed: Unspecified error (0x80004005); FFmpeg: Invalid data found "
       "when processing input",
       false},
      {"decoder failure is its own", std::unexpected(stage_error(MediaFoundationStage::DecoderConfiguration)),
       ffmpeg_ok, "Media Foundation DecoderConfiguration failed: Unspecified error (0x80004005)", false},
      {"no timed media", untimed, ffmpeg_ok, "Native probe found no timed audio/video", true},
      {"zero duration", zero, ffmpeg_ok, "Native probe found no timed audio/video", true},
      {"no timed media, FFmpeg fails", untimed, ffmpeg_failed,
       "MF: Native probe found no timed audio/video; FFmpeg: Invalid data found when processing input", false},
  };
  for (const auto& c : cases) {
    auto table = Join{}(c.native, c.software);
    if (c.software_table) {
      ASSERT_TRUE(table) << c.name;
      ASSERT_TRUE(table->software_reason) << c.name;
      EXPECT_EQ(table->software_reason->message(), c.text) << c.name;
    } else {
      ASSERT_FALSE(table) << c.name;
      EXPECT_EQ(table.error().message(), c.text) << c.name;
    }
  }
}

// The native table stays when its streams can be matched with FFmpeg's by count, codec and video
// size. A stream that FFmpeg alone sees, another audio codec, or 640x360 against 320x240 switches
// to the software table. Two AAC tracks on both sides still agree, and "pcm" accepts "pcm_s16le".
TEST(TrackTable, ConsistencyDecidesBetweenTheNativeAndTheSoftwareTable) {
  struct Case {
    std::string name;
    std::vector<NativeTrack> native;
    std::vector<SoftwareStream> software;
    bool native_kept;
  };
  const std::vector<Case> cases{
      {"same streams", {video_track(0), audio_track(1)}, {video_stream(0), audio_stream(1)}, true},
      {"an audio stream more", {video_track(0)}, {video_stream(0), audio_stream(1)}, false},
      {"audio codecs differ", {audio_track(0, "mp3")}, {audio_stream(0, "aac")}, false},
      {"two AAC on both sides", {audio_track(0), audio_track(1)}, {audio_stream(0), audio_stream(1)}, true},
      {"FFmpeg sees video, native none", {audio_track(0)}, {audio_stream(0), video_stream(1)}, false},
      {"video shapes differ", {video_track(0, "h264", 640, 360)}, {video_stream(0)}, false},
      {"pcm against pcm_s16le", {audio_track(0, "pcm")}, {audio_stream(0, "pcm_s16le")}, true},
  };
  for (const auto& c : cases) {
    auto table = Join{}(native_of(c.native), software_of(c.software));
    ASSERT_TRUE(table) << c.name;
    // software_reason is an optional, so the negation asks whether it is empty, which marks a kept
    // native table.
    EXPECT_EQ(!table->software_reason, c.native_kept) << c.name;
    if (!c.native_kept) {
      EXPECT_EQ(table->software_reason->message(), "Native track table cannot identify the software streams") << c.name;
    }
  }
}

TEST(TrackTable, AudioFormatComesFromTheOneMatchingFfmpegStream) {
  auto single = Join{}(native_of({video_track(0), audio_track(1)}), software_of({video_stream(0), audio_stream(1)}));
  ASSERT_TRUE(single);
  // With one AAC stream on either side the match is certain, so FFmpeg's 48000 Hz stereo replaces
  // the native 44100 Hz mono.
  EXPECT_EQ(single->probe.tracks[1].sample_rate, 48000U);
  EXPECT_EQ(single->probe.tracks[1].channels, 2U);
  EXPECT_EQ(single->probe.tracks[1].start, 0);  // not a lone audio track

  auto two = Join{}(native_of({audio_track(0), audio_track(1)}), software_of({audio_stream(0), audio_stream(1)}));
  ASSERT_TRUE(two);
  // Either AAC stream could belong to either track, so the native rate stays instead of being
  // taken from a guess.
  for (const auto& t : two->probe.tracks) EXPECT_EQ(t.sample_rate, 44100U);
}

TEST(TrackTable, LoneAudioTiming) {
  struct Case {
    std::string container, codec, format, ffmpeg_codec;
    std::int64_t start, duration;
    std::uint64_t probe_duration;
  };
  // Expected values by container. MP3 and FLAC take FFmpeg's start, stream duration and file
  // duration: 250,000, 9,000,000 and 9,500,000. WAV takes the two durations but keeps start 0. MP4
  // keeps the native timing throughout: 0, 10,000,000 and 10,000,000.
  const std::vector<Case> cases{
      {"mp3", "mp3", "mp3", "mp3", 250'000, 9'000'000, 9'500'000},
      {"wav", "pcm", "wav", "pcm_s16le", 0, 9'000'000, 9'500'000},
      {"flac", "flac", "flac", "flac", 250'000, 9'000'000, 9'500'000},
      {"mp4", "aac", "mov,mp4,m4a,3gp,3g2,mj2", "aac", 0, 10'000'000, 10'000'000},
  };
  for (const auto& c : cases) {
    auto table = Join{}(native_of({audio_track(0, c.codec)}, c.container),
                        software_of({audio_stream(0, c.ffmpeg_codec)}, c.format));
    ASSERT_TRUE(table) << c.container;
    EXPECT_FALSE(table->software_reason) << c.container;
    EXPECT_EQ(table->probe.tracks[0].start, c.start) << c.container;
    EXPECT_EQ(table->probe.tracks[0].duration, c.duration) << c.container;
    EXPECT_EQ(table->probe.duration, c.probe_duration) << c.container;
  }
}

TEST(TrackTable, ProtectedFilesSkipTheChecksButHevcStillNeedsFfmpeg) {
  NativeTrack locked = audio_track(0, "mp3");
  locked.is_protected = true;
  // Codec and stream count both disagree here, which would give an unprotected file the software
  // table. Protection keeps the native one, and start 0 and 44100 Hz show that neither timing nor
  // format was taken from FFmpeg, although MP3 would otherwise take both.
  auto kept = Join{}(native_of({locked}, "mp3"), software_of({audio_stream(0, "aac"), audio_stream(1)}, "mp3"));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->software_reason);
  EXPECT_EQ(kept->probe.tracks[0].start, 0);
  EXPECT_EQ(kept->probe.tracks[0].sample_rate, 44100U);

  NativeTrack hevc = video_track(0, "hevc");
  hevc.is_protected = true;
  // HEVC needs FFmpeg's signalling to settle Dolby Vision, so without it the file is refused,
  // protected or not. The H.264 track below passes with the same failed probe.
  auto refused = Join{}(native_of({hevc}), std::unexpected(std::string("no")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Unsupported Dolby Vision configuration");
  EXPECT_TRUE(Join{}(native_of({video_track(0)}), std::unexpected(std::string("no"))))
      << "FFmpeg is only needed for HEVC";
}

TEST(TrackTable, HevcSignallingFromTheMappedFfmpegStream) {
  // The join turns transfer 16 into "st2084" and primaries 9 and space 9 into "bt2020", and marks
  // the track as HDR.
  SoftwareStream pq = video_stream(0, "hevc");
  pq.color_transfer = 16;
  pq.color_primaries = 9;
  pq.color_space = 9;
  NativeTrack native = video_track(0, "hevc");
  // Set to a wrong value first, so the check for "bt2020" proves that FFmpeg's matrix overrides a
  // native one.
  native.matrix = "bt709";
  auto hdr = Join{}(native_of({native}), software_of({pq}));
  ASSERT_TRUE(hdr);
  const auto& t = hdr->probe.tracks[0];
  EXPECT_TRUE(t.hdr);
  EXPECT_EQ(t.transfer, "st2084");
  EXPECT_EQ(t.primaries, "bt2020");
  EXPECT_EQ(t.matrix, "bt2020");
  EXPECT_FALSE(t.dolby_vision);

  // Native indices 0 and 1 face FFmpeg indices 1 and 2. Index 0 has no partner, and equal codec
  // and size leave nothing else to tell the streams apart.
  auto unmapped = Join{}(native_of({video_track(0, "hevc"), video_track(1, "hevc")}),
                         software_of({video_stream(1, "hevc"), video_stream(2, "hevc")}));
  ASSERT_TRUE(unmapped);  // inconsistent: the software table, which maps itself
  EXPECT_TRUE(unmapped->software_reason);
}

// Runs both probes on a real file. In contrast to the plain HDR track above, the matrix has to end
// up empty while primaries and transfer are set.
TEST(TrackTable, DolbyVisionFixtureEndsAsPqBt2020WithoutMatrix) {
  auto table = build_native_track_table(ffmpeg::testing::media(ffmpeg::testing::Media::dovi_5));
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_FALSE(table->software_reason);
  const auto& t = table->probe.tracks.at(0);
  EXPECT_TRUE(t.dolby_vision);
  EXPECT_TRUE(t.hdr);
  EXPECT_EQ(t.primaries, "bt2020");
  EXPECT_EQ(t.transfer, "st2084");
  EXPECT_EQ(t.matrix, std::nullopt);
}

TEST(TrackTable, RealFilesKeepTheirNativeTables) {
  for (auto which : {ProbeMedia::h264_aac_mp4, ProbeMedia::vp9_mkv, ProbeMedia::mp3, ProbeMedia::wav,
                     ProbeMedia::ac3_mp4, ProbeMedia::mpeg_ts, ProbeMedia::mov_text_mp4}) {
    const auto& file = probe_media(which);
    auto table = build_native_track_table(file);
    ASSERT_TRUE(table) << file << ": " << table.error().message();
    // The streamed message is evaluated just when the check fails, that is when software_reason
    // holds a value, so the dereference never meets an empty optional.
    EXPECT_FALSE(table->software_reason) << file << ": " << table->software_reason->message();
  }
  auto mp3 = build_native_track_table(probe_media(ProbeMedia::mp3));
  auto ffmpeg_mp3 = ffmpeg::probe_media_file(probe_media(ProbeMedia::mp3));
  // Repeats the lone-audio rule on a real MP3: the table must carry the very start and durations
  // that FFmpeg reports for the file.
  EXPECT_EQ(mp3->probe.tracks[0].start, static_cast<std::int64_t>(ffmpeg_mp3->streams[0].start));
  EXPECT_EQ(mp3->probe.tracks[0].duration, static_cast<std::int64_t>(ffmpeg_mp3->streams[0].duration));
  EXPECT_EQ(mp3->probe.duration, ffmpeg_mp3->duration);

  ffmpeg::testing::TempDir dir;
  // The path is an existing directory, not an absent file; it still has to be reported as an
  // unavailable source.
  auto missing = build_native_track_table(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), MediaError::Kind::SourceUnavailable);
}

// An equal stream index and shape decides first, then a shape that fits one stream alone; anything
// else is an ambiguity error. In `shifted`, track 0 finds no FFmpeg index 0 and two streams of its
// own shape.
TEST(VideoTrackMapping, IdentityShapeAndAmbiguity) {
  const std::vector<NativeTrack> pair{video_track(0), video_track(1)};
  EXPECT_EQ(map_native_video_tracks(pair, software_of({video_stream(0), video_stream(1)}), 1), 1);
  auto shifted = map_native_video_tracks(pair, software_of({video_stream(1), video_stream(2)}), 0);
  ASSERT_FALSE(shifted);
  EXPECT_EQ(shifted.error().message(), "Ambiguous native/FFmpeg video track mapping");

  const std::vector<NativeTrack> distinct{video_track(0), video_track(1, "h264", 160, 120)};
  // Native track 1 is 160x120 and fits the stream with index 2. The result is 0 because it counts
  // FFmpeg's video streams alone: neither the stream index 2 nor the list position 1, which
  // includes the audio stream.
  EXPECT_EQ(map_native_video_tracks(
                distinct, software_of({audio_stream(0), video_stream(2, "h264", 160, 120), video_stream(5)}), 1),
            0);
  // Both FFmpeg streams are 320x240 and neither has index 1, so the 160x120 track has no
  // candidate.
  EXPECT_FALSE(map_native_video_tracks(distinct, software_of({video_stream(3), video_stream(4)}), 1));

  auto missing = map_native_video_tracks(pair, software_of({}), 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "video track 5 does not exist");
}

// An SDR VP9 track gives true once it reaches 3840 columns or 2160 rows: 3840x1600 is enough,
// 3839x2159 is not. HDR or missing sizes turn VP9 to false. Protection is an error even with Dolby
// Vision set, and so is an HDR software track, while a plain software track gives true.
TEST(TrackDecisions, VideoDecodePath) {
  auto track = [](std::string codec, std::uint32_t w, std::uint32_t h) {
    return video_track(0, std::move(codec), w, h);
  };
  NativeTrack hdr_vp9 = track("vp9", 3840, 2160);
  hdr_vp9.hdr = true;
  NativeTrack locked_dv = track("hevc", 1920, 1080);
  locked_dv.is_protected = locked_dv.dolby_vision = true;
  NativeTrack dv = track("hevc", 1920, 1080);
  dv.dolby_vision = dv.hdr = true;
  NativeTrack hdr_software = track("hevc", 1920, 1080);
  hdr_software.hdr = hdr_software.software = true;
  NativeTrack sizeless = track("vp9", 0, 0);
  // The helper fills in the four sizes, so they are cleared to model a track that reports none.
  sizeless.width = sizeless.height = sizeless.display_width = sizeless.display_height = std::nullopt;
  NativeTrack tall = track("vp9", 1920, 1080);
  tall.height = 2160;  // coded height counts too
  NativeTrack software = track("h264", 640, 360);
  software.software = true;
  struct Case {
    std::string name;
    NativeTrack track;
    std::expected<bool, std::string> want;
  };
  const std::vector<Case> cases{
      {"VP9 3840x1600", track("vp9", 3840, 1600), true},
      {"VP9 3839x2159", track("vp9", 3839, 2159), false},
      {"HDR VP9 4K", hdr_vp9, false},
      {"VP9 without sizes", sizeless, false},
      {"VP9 coded 2160 rows", tall, true},
      {"protected Dolby Vision", locked_dv, std::unexpected("Protected video cannot use canvas decoding")},
      {"Dolby Vision", dv, true},
      {"HDR software", hdr_software, std::unexpected("FFmpeg HDR fallback requires a precision-preserving pixel path")},
      {"software", software, true},
      {"MPEG-2", track("mpeg2video", 720, 576), true},
      {"avc1 GUID", track("mf-guid:31637661-0000-0010-8000-00AA00389B71", 64, 64), true},
      {"H.264", track("h264", 1920, 1080), false},
  };
  for (const auto& c : cases) {
    auto got = choose_video_decode_path(c.track);
    // Asks whether a value is expected, not whether it is true; rows that want false take this
    // branch too.
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), MediaError::Kind::UnsupportedVideoConfiguration) << c.name;
      EXPECT_EQ(got.error().message(), c.want.error()) << c.name;
    }
  }
}

// The native name comes first, FFmpeg's second. "pcm" accepts the integer names by prefix, even a
// bare "pcm_", but leaves pcm_f32le to "pcm-float". One native name can cover several FFmpeg
// codecs: "mpeg-audio" fits mp2 and mp3, and a single GUID fits both h263 and flv1.
TEST(TrackDecisions, CodecNamesMatch) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases{
      {"h264", "h264", true},
      {"pcm", "pcm_s16le", true},
      {"pcm", "pcm_", true},
      {"pcm", "pcm_f32le", false},
      {"pcm-float", "pcm_f32le", true},
      {"pcm-float", "pcm_s16le", false},
      {"wma2", "wmav2", true},
      {"mpeg4video", "mpeg4", true},
      {"mpeg-audio", "mp2", true},
      {"mpeg-audio", "mp3", true},
      {"mpeg-audio", "aac", false},
      {"mf-guid:48323633-767A-494D-B478-F29D25DC9037", "h263", true},
      {"mf-guid:48323633-767A-494D-B478-F29D25DC9037", "flv1", true},
      {"mf-guid:6E637061-0000-0010-8000-00AA00389B71", "prores", true},  // "apcn" on the standard base
      {"mf-guid:00000055-0000-0010-8000-00AA00389B71", "mp3", true},
      {"mf-guid:8D2FD10B-5841-4A6B-8905-588FEC1ADED9", "vorbis", true},
      {"aac", "mp3", false},
  };
  for (const auto& [native, ffmpeg_name, want] : cases)
    EXPECT_EQ(codec_names_match(native, ffmpeg_name), want) << native << " ~ " << ffmpeg_name;
}

// The codec comparison ignores case, as "AC3" shows, and does not extend to "eac3". Protection
// overrides the AC-3 rule, and the software flag is enough by itself for a codec that would
// otherwise stay native.
TEST(TrackDecisions, FfmpegAudio) {
  NativeTrack ac3 = audio_track(0, "AC3");
  NativeTrack locked = audio_track(0, "ac3");
  locked.is_protected = true;
  NativeTrack software = audio_track(0, "aac");
  software.software = true;
  EXPECT_TRUE(requires_ffmpeg_audio(ac3));
  EXPECT_FALSE(requires_ffmpeg_audio(audio_track(0, "eac3")));
  EXPECT_FALSE(requires_ffmpeg_audio(locked));
  EXPECT_TRUE(requires_ffmpeg_audio(software));
  EXPECT_FALSE(requires_ffmpeg_audio(audio_track(0, "aac")));
}

// Native errors qualify by stage: Open, DecoderConfiguration and Decode. Invalid-media errors
// qualify by their exact text, so one added full stop turns the answer to false; rewording such a
// message where it is raised would disable its fallback. An Open error wrapped in probe_fallback
// no longer counts, since FFmpeg has already failed by then.
TEST(TrackDecisions, FallbackErrors) {
  const auto stage = [](MediaFoundationStage s) { return MediaError::native(s, com::WindowsError{com::E_FAIL, {}}); };
  const std::vector<std::pair<MediaError, bool>> cases{
      {stage(MediaFoundationStage::Open), true},
      {stage(MediaFoundationStage::DecoderConfiguration), true},
      {stage(MediaFoundationStage::Decode), true},
      {stage(MediaFoundationStage::Startup), false},
      {stage(MediaFoundationStage::PresentationMetadata), false},
      {stage(MediaFoundationStage::StreamEnumeration), false},
      {MediaError::invalid_decoded_media("no video sample"), true},
      {MediaError::invalid_decoded_media("no native audio samples"), true},
      {MediaError::invalid_decoded_media("native audio samples have a timestamp gap"), true},
      {MediaError::invalid_decoded_media("native audio layout changed after PCM output"), true},
      {MediaError::invalid_decoded_media("native video samples have a shifted timestamp"), true},
      {MediaError::invalid_decoded_media("no video frame exists at the requested source time"), true},
      {MediaError::invalid_decoded_media("native video samples have a shifted timestamp."), false},
      {MediaError::probe_fallback(stage(MediaFoundationStage::Open), "x"), false},
      {MediaError::source_unavailable("clip"), false},
      {media_foundation_timeout_error("Media Foundation did not deliver the requested video sample"), true},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(is_native_fallback_error(error), want) << error.message();
}

// The text travels as COM error information and takes the place of the system description, in
// front of 0x800705B4, the HRESULT for a timeout.
TEST(TrackDecisions, TimeoutErrorCarriesItsMessageInTheErrorSlot) {
  auto error = media_foundation_timeout_error("Media Foundation did not acknowledge sample cancellation");
  EXPECT_EQ(error.stage(), MediaFoundationStage::Decode);
  EXPECT_EQ(error.message(),
            "Media Foundation Decode failed: Media Foundation did not acknowledge sample cancellation (0x800705B4)");
  // A leftover entry could be picked up by the next unrelated COM failure on this thread and
  // describe it wrongly.
  EXPECT_EQ(com::GetErrorInfo(), nullptr) << "the slot was taken into the error";
  // An empty message produces no error information at all, not an object with an empty
  // description.
  EXPECT_EQ(media_foundation_timeout_error("").windows_error().info, nullptr);
}

TEST(FileIdentityTest, AReplacedFileHasAnotherIdentity) {
  ffmpeg::testing::TempDir dir;
  const auto path = dir.path() / "clip.mp4";
  std::ofstream(path) << "first";
  auto first = read_file_identity(path);
  ASSERT_TRUE(first);
  // Reading twice must agree, otherwise the inequality after the replacement would prove nothing.
  EXPECT_EQ(*read_file_identity(path), *first);
  // Written while the first file still exists, so the two cannot share a file id. Deleting first
  // and creating afterwards might let the file system reuse it.
  const auto replacement = dir.path() / "new.mp4";
  std::ofstream(replacement) << "second";
  std::filesystem::rename(replacement, path);
  auto second = read_file_identity(path);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  // Both files lie in one directory, so the volume matches and the difference has to come from the
  // rest of the identity.
  EXPECT_EQ(second->volume_serial_number, first->volume_serial_number);

  auto missing = read_file_identity(dir.path() / "gone.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), MediaError::Kind::SourceUnavailable);
}

}  // namespace
}  // namespace velmor::windows_media_foundation
