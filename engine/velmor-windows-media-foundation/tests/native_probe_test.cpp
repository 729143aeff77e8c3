/*
 * Checks how a media source is described before playback, first on MP4 boxes built in memory, then
 * on generated media files. The byte helpers nest from the inside out: put32 and put64 feed full
 * and box, trak assembles one track from a TrackSpec, and movie joins tracks into the payload of a
 * movie box for parse_mp4_movie_tracks. The Mp4File fixture writes the same bytes to disk, which
 * adds the file-level limits. Table tests cover the codec, colour and container names that the
 * probe tests at the end then expect from whole files. Times are in units of 100 ns, so one second
 * is 10,000,000.
 */
#include <velmor_windows_media_foundation/native_probe.hpp>

#include <algorithm>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/probe_media.hpp"

namespace velmor::windows_media_foundation {
namespace {

using testing::probe_media;
using testing::ProbeMedia;
using Bytes = std::vector<std::uint8_t>;

// MP4 integers are big-endian, so the top byte goes out first: 0x00010000 becomes 00 01 00 00.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// The high half goes first to keep the big-endian order: 1 << 62 is written as 40 followed by
// seven zero bytes.
void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v >> 32));
  put32(b, static_cast<std::uint32_t>(v));
}
// The size field counts its own four bytes and the four of the type, so a 4-byte payload gives a
// size of 12. The type must be exactly four characters: the fixed 8 assumes it, and nothing here
// checks the length.
Bytes box(std::string_view type, const Bytes& payload) {
  Bytes b;
  put32(b, static_cast<std::uint32_t>(payload.size() + 8));
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// An empty part adds no bytes, which lets a caller leave out a box by passing empty Bytes in its
// place.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A version-0 full box: version and flags, then 32-bit fields.
Bytes full(std::initializer_list<std::uint32_t> fields) {
  // Parentheses matter here: they ask for four zero bytes, while braces would make a two-byte
  // vector holding 4 and 0.
  Bytes b(4, 0);
  for (auto f : fields) put32(b, f);
  return b;
}

// The defaults describe a video track of 2000 / 1000 = 2 s, so tests change just the field they
// are about and otherwise expect a duration of 20,000,000.
struct TrackSpec {
  std::uint32_t id = 1;
  std::string handler = "vide";
  std::uint32_t timescale = 1000;
  std::uint32_t duration = 2000;
  Bytes stsd_payload = {0, 0, 0, 0, 0, 0, 0, 1, 'a', 'v', 'c', '1'};
  // Left unset, trak writes no edts box at all. That differs from edits({}), which writes an edit
  // list with zero entries.
  std::optional<Bytes> elst;  // the elst payload
};

Bytes trak(const TrackSpec& t) {
  // The zero field after version and flags puts the handler type at payload offset 8, between that
  // field and the zero word appended below.
  Bytes hdlr = full({0});
  hdlr.insert(hdlr.end(), t.handler.begin(), t.handler.end());
  put32(hdlr, 0);
  // With two time stamps skipped, the timescale sits at payload offset 12 and the duration at 16.
  // The sample description lies three boxes down, in minf, stbl and stsd, so a reader has to
  // descend through each.
  const Bytes mdia = cat({box("mdhd", full({0, 0, t.timescale, t.duration})), box("hdlr", hdlr),
                          box("minf", box("stbl", box("stsd", t.stsd_payload)))});
  // The track ID is the third field, at payload offset 12 after version, flags and two time
  // stamps. The box ends one word later, which the parser accepts.
  Bytes body = cat({box("tkhd", full({0, 0, t.id, 0})), box("mdia", mdia)});
  if (t.elst) body = cat({body, box("edts", box("elst", *t.elst))});
  return box("trak", body);
}

// Returns the contents of a movie box without its own header, the form parse_mp4_movie_tracks
// takes; the file tests wrap it in a moov box. This timescale applies to edit segment durations,
// while each track's own timescale applies to its media duration.
Bytes movie(std::uint32_t movie_timescale, std::initializer_list<TrackSpec> tracks) {
  Bytes out = box("mvhd", full({0, 0, movie_timescale, 0}));
  for (const auto& t : tracks) out = cat({out, trak(t)});
  return out;
}

// Entries of a version-0 edit list: (segment duration, media time).
Bytes edits(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
  // The entry count comes first and is taken from the list, so a test that wants count and data to
  // disagree has to cut the bytes afterwards.
  Bytes b = full({static_cast<std::uint32_t>(entries.size())});
  for (auto [segment, media_time] : entries) {
    put32(b, segment);
    // A media time of 0xFFFFFFFF is -1 as a signed value and marks an empty edit: a gap in which
    // no media plays.
    put32(b, media_time);
    put32(b, 0x00010000);  // media rate 1.0
  }
  return b;
}

// Without an edit list the media header decides: 96000 / 48000 = 2 s, or 20,000,000. In the edited
// track the leading gap of 1000 / 1000 = 1 s becomes the start, 10,000,000, and the 10000 / 1000 =
// 10 s segment becomes the duration, 100,000,000, although the media header says 2 s.
TEST(Mp4MovieTracks, TrackTimingComesFromMediaHeaderAndEditList) {
  TrackSpec plain;
  plain.timescale = 48000;
  plain.duration = 96000;
  plain.handler = "soun";
  TrackSpec edited;
  edited.id = 7;
  edited.elst = edits({{1000, 0xFFFFFFFF}, {10000, 0}});  // empty 1 s, then 10 s of media
  auto tracks = parse_mp4_movie_tracks(movie(1000, {plain, edited}));
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 2U);
  EXPECT_TRUE((*tracks)[0].is_audio);
  EXPECT_EQ((*tracks)[0].start, 0U);
  EXPECT_EQ((*tracks)[0].duration, 20'000'000U);
  EXPECT_EQ((*tracks)[1].track_id, 7U);
  EXPECT_EQ((*tracks)[1].start, 10'000'000U);
  EXPECT_EQ((*tracks)[1].duration, 100'000'000U);
  // The description comes back as the complete stsd box, size and type included, not just its
  // payload.
  EXPECT_EQ((*tracks)[1].sample_description, box("stsd", edited.stsd_payload));
}

// A list with no entries and one with just a gap both name no media, so the duration falls back to
// 2000 / 1000 = 2 s. The 500 ms gap does not move the start either.
TEST(Mp4MovieTracks, EditListsWithoutMediaKeepTheMediaHeaderTiming) {
  TrackSpec none;
  none.elst = edits({});
  TrackSpec empty_only;
  empty_only.elst = edits({{500, 0xFFFFFFFF}});
  auto tracks = parse_mp4_movie_tracks(movie(1000, {none, empty_only}));
  ASSERT_TRUE(tracks);
  for (const auto& t : *tracks) {
    EXPECT_EQ(t.start, 0U);
    EXPECT_EQ(t.duration, 20'000'000U);
  }
}

// A text track is dropped without failing the parse, so the result holds the default video track
// alone.
TEST(Mp4MovieTracks, TracksOtherThanSoundAndPictureAreSkipped) {
  TrackSpec text;
  text.handler = "text";
  auto tracks = parse_mp4_movie_tracks(movie(1000, {text, TrackSpec{}}));
  ASSERT_TRUE(tracks);
  EXPECT_EQ(tracks->size(), 1U);
}

TEST(Mp4MovieTracks, EveryMissingShortOrOverflowingPartGivesNoResult) {
  // Builds a one-track movie that lacks the named box. Each variable holds the payload for the box
  // of the same name, and dropping an outer box takes its contents with it.
  auto without = [](std::string_view drop) {
    TrackSpec t;
    Bytes hdlr = full({0});
    hdlr.insert(hdlr.end(), {'v', 'i', 'd', 'e'});
    put32(hdlr, 0);
    // A dropped box becomes zero bytes rather than an empty box. Parent sizes are computed
    // afterwards from what is left, so the missing box is the one thing wrong with the movie.
    auto keep = [&](std::string_view type, Bytes b) { return type == drop ? Bytes{} : box(type, b); };
    const Bytes stbl = keep("stsd", t.stsd_payload);
    const Bytes minf = keep("stbl", stbl);
    const Bytes mdia = cat({keep("mdhd", full({0, 0, 1000, 10})), keep("hdlr", hdlr), keep("minf", minf)});
    return cat(
        {box("mvhd", full({0, 0, 1000, 0})), box("trak", cat({keep("tkhd", full({0, 0, 1, 0})), keep("mdia", mdia)}))});
  };
  TrackSpec zero_scale;
  zero_scale.timescale = 0;
  TrackSpec short_elst;
  // Four bytes cover version and flags, leaving no entry count to read.
  short_elst.elst = Bytes{0, 0, 0, 0};
  TrackSpec truncated_entry;
  truncated_entry.elst = edits({{10, 0}});
  // The count still says 1, but 11 of the entry's 12 bytes remain. The enclosing boxes are sized
  // later, so the shortfall shows up just inside the edit list.
  truncated_entry.elst->resize(truncated_entry.elst->size() - 1);
  TrackSpec edit_overflow;
  {
    // A version 1 list with a single segment of 2^62. Under a movie timescale of 1 that is 2^62
    // seconds, and times 10,000,000 it is about 4.6e25, far above the 64-bit limit of about
    // 1.8e19.
    Bytes b = Bytes{1, 0, 0, 0};
    put32(b, 1);
    put64(b, 1ULL << 62);
    put64(b, 0);
    put32(b, 0x00010000);
    edit_overflow.elst = b;
  }
  TrackSpec sum_overflow;
  {
    Bytes b = Bytes{1, 0, 0, 0};  // version 1: 64-bit entries
    put32(b, 2);
    for (int i = 0; i < 2; ++i) {
      // Each 2^63 fits in 64 bits by itself; two of them add up to 2^64, one more than the largest
      // value.
      put64(b, 0x8000000000000000ULL);
      put64(b, 0);
      put32(b, 0x00010000);
    }
    sum_overflow.elst = b;
  }

  // One bad track fails the whole parse rather than being skipped. The short mvhd stops at 12
  // bytes, just where its timescale would start, and the short tkhd stops at 8, before its track
  // ID.
  const std::vector<std::pair<std::string, Bytes>> cases{
      {"no mvhd", Bytes(box("trak", {}))},
      {"short mvhd", box("mvhd", full({0, 0}))},
      {"no tkhd", without("tkhd")},
      {"no mdia", without("mdia")},
      {"no hdlr", without("hdlr")},
      {"no mdhd", without("mdhd")},
      {"no minf", without("minf")},
      {"no stbl", without("stbl")},
      {"no stsd", without("stsd")},
      {"short tkhd", cat({box("mvhd", full({0, 0, 1000, 0})), box("trak", box("tkhd", full({0})))})},
      {"media timescale 0", movie(1000, {zero_scale})},
      {"short elst", movie(1000, {short_elst})},
      {"truncated edit", movie(1000, {truncated_entry})},
      {"movie timescale 0 with an edit", movie(0, {TrackSpec{.elst = edits({{5, 0}})}})},
      {"edit quotient beyond 64 bits", movie(1, {edit_overflow})},
      {"edit sum beyond 64 bits", movie(1000, {sum_overflow})},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(parse_mp4_movie_tracks(bytes)) << name;
}

TEST(Mp4Boxes, SplitsBySizeAndStopsAtTheFirstMalformedBox) {
  Bytes large;  // size 1: a 64-bit size follows
  put32(large, 1);
  large.insert(large.end(), {'w', 'i', 'd', 'e'});
  // The 64-bit size counts the longer header too: 4 + 4 + 8 bytes of header and 4 of payload make
  // 20.
  put64(large, 20);
  put32(large, 0xABCDEF01);
  // It has to come last, since a box of size 0 takes in whatever follows it. Here that leaves the
  // two bytes 9, 9 as payload.
  Bytes rest;  // size 0: to the end
  put32(rest, 0);
  rest.insert(rest.end(), {'r', 'e', 's', 't', 9, 9});
  const Bytes bytes = cat({box("free", {1, 2}), large, rest});
  auto boxes = split_mp4_boxes(bytes);
  ASSERT_EQ(boxes.size(), 3U);
  EXPECT_EQ(boxes[0].type, "free");
  EXPECT_EQ(boxes[1].type, "wide");
  EXPECT_EQ(boxes[1].payload.size(), 4U);
  EXPECT_EQ(boxes[2].payload.size(), 2U);

  Bytes too_big = box("free", {});
  // Byte 3 is the low byte of the size, so the box now claims 200 bytes where 16 are left. The box
  // before it is kept, and the one after it is not reached.
  too_big[3] = 200;
  EXPECT_EQ(split_mp4_boxes(cat({box("a   ", {}), too_big, box("b   ", {})})).size(), 1U);
  Bytes below_header = box("free", {});
  // A size of 7 is smaller than the 8-byte header itself, so splitting ends there with nothing
  // found.
  below_header[3] = 7;
  EXPECT_TRUE(split_mp4_boxes(below_header).empty());

  // Splitting stops at 4096 boxes and returns those, without reporting the four left over.
  Bytes many;
  for (int i = 0; i < 4100; ++i) many = cat({many, box("free", {})});
  EXPECT_EQ(split_mp4_boxes(many).size(), 4096U);
}

class Mp4File : public ::testing::Test {
 protected:
  std::filesystem::path write(const Bytes& bytes) {
    const auto path = dir_.path() / "file.mp4";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the path is returned. Opening it truncates, so each call replaces the
    // file of the call before.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  ffmpeg::testing::TempDir dir_;
};

// The file reader has to step over ftyp and mdat by their sizes, and then finds the tracks inside
// the moov payload.
TEST_F(Mp4File, TheFirstMovieBoxIsReadAfterOtherTopLevelBoxes) {
  const Bytes moov = box("moov", movie(1000, {TrackSpec{}}));
  auto tracks = read_mp4_movie_tracks(write(cat({box("ftyp", Bytes(8, 0)), box("mdat", Bytes(100, 7)), moov})));
  ASSERT_TRUE(tracks);
  EXPECT_EQ(tracks->size(), 1U);
}

TEST_F(Mp4File, FileBoundsGiveNoResult) {
  const Bytes moov = box("moov", movie(1000, {TrackSpec{}}));
  Bytes cut = moov;
  // The header still states the full size, so the box now reaches three bytes past the end of the
  // file.
  cut.resize(cut.size() - 3);
  Bytes free_boxes;
  for (int i = 0; i < 4096; ++i) free_boxes = cat({free_boxes, box("free", {})});
  // An empty box is 8 bytes, so skipping 8 removes exactly one. That makes the movie box the
  // 4096th, the last position that is still examined.
  Bytes fewer = Bytes(free_boxes.begin() + 8, free_boxes.end());
  EXPECT_FALSE(read_mp4_movie_tracks(write(cut))) << "movie box past the end of the file";
  EXPECT_FALSE(read_mp4_movie_tracks(write(cat({free_boxes, moov})))) << "4096 boxes before the movie box";
  EXPECT_TRUE(read_mp4_movie_tracks(write(cat({fewer, moov})))) << "4095 boxes before the movie box";
  EXPECT_FALSE(read_mp4_movie_tracks(write(box("mdat", Bytes(16, 0))))) << "no movie box";
  EXPECT_FALSE(read_mp4_movie_tracks(dir_.path() / "missing.mp4"));

  // A movie box just over 64 MiB, as a sparse file.
  Bytes header;
  // Less the 8-byte header, this declares a payload of 64 MiB and one byte, the smallest payload
  // over the limit.
  put32(header, (64U << 20) + 9);
  header.insert(header.end(), {'m', 'o', 'o', 'v'});
  const auto big = write(header);
  // Growing the file to the declared size keeps the box inside it; otherwise the failure could
  // come from the end-of-file check instead of the size limit.
  std::filesystem::resize_file(big, (64U << 20) + 9);
  EXPECT_FALSE(read_mp4_movie_tracks(big)) << "movie box over 64 MiB";
}

TEST(NativeCodecNames, SubtypesOnTheStandardBaseAndFullGuids) {
  struct Case {
    mf::GUID subtype;
    bool audio;
    std::string name;
  };
  // Its first field is the same 0x1610 that means AAC on the standard base, but the rest differs.
  // The expected name is the GUID text, so the whole GUID has to match, not just the tag.
  const mf::GUID aac_on_mpeg4_base{0x1610, 0x767A, 0x494D, {0xB4, 0x78, 0xF2, 0x9D, 0x25, 0xDC, 0x90, 0x37}};
  // Several subtypes can share one name, as 0x1600 and 0x1610 do. One without a name keeps its
  // value as upper-case GUID text: ZZZZ is four times 0x5A, hence 5A5A5A5A.
  const std::vector<Case> cases{
      {mf::media_subtype(0x0001), true, "pcm"},
      {mf::media_subtype(0x0003), true, "pcm-float"},
      {mf::media_subtype(0x0050), true, "mpeg-audio"},
      {mf::media_subtype(0x1610), true, "aac"},
      {mf::media_subtype(0x1600), true, "aac"},
      {mf::media_subtype(0xF1AC), true, "flac"},
      {mf::MFAudioFormat_Dolby_AC3, true, "ac3"},
      {mf::MFAudioFormat_Dolby_DDPlus, true, "eac3"},
      {aac_on_mpeg4_base, true, "mf-guid:00001610-767A-494D-B478-F29D25DC9037"},
      {mf::media_subtype(0x2000), true, "ac3"},  // the RIFF tag table knows it
      {mf::media_subtype(mf::fourcc('H', 'E', 'V', 'S')), false, "hevc"},
      {mf::media_subtype(mf::fourcc('V', 'P', '9', '0')), false, "vp9"},
      {mf::MFVideoFormat_MPEG2, false, "mpeg2video"},
      {mf::media_subtype(20), false, "rawvideo"},
      {mf::media_subtype(mf::fourcc('a', 'p', 'c', 'n')), false, "prores"},
      {mf::media_subtype(mf::fourcc('Z', 'Z', 'Z', 'Z')), false, "mf-guid:5A5A5A5A-0000-0010-8000-00AA00389B71"},
  };
  for (const auto& c : cases) {
    const auto name = c.audio ? audio_codec_name_for_subtype(c.subtype) : video_codec_name_for_subtype(c.subtype);
    EXPECT_EQ(name, c.name) << c.name;
  }
}

TEST(NativeCodecNames, GuidCodecTexts) {
  using B = MfGuidCodec::Base;
  // The first eight digits give the value and the remainder selects the base. Lower-case digits
  // are accepted, and so is a plus sign in place of the first digit.
  EXPECT_EQ(parse_mf_guid_codec("mf-guid:00001610-0000-0010-8000-00AA00389B71"), (MfGuidCodec{B::Standard, 0x1610}));
  EXPECT_EQ(parse_mf_guid_codec("mf-guid:6d736162-767a-494d-b478-f29d25dc9037"), (MfGuidCodec{B::Mpeg4, 0x6D736162}));
  EXPECT_EQ(parse_mf_guid_codec("mf-guid:+0001610-0000-0010-8000-00AA00389B71"), (MfGuidCodec{B::Standard, 0x1610}));
  // The first text has the right length, with one digit fewer at the front and an X at the end, so
  // a length check alone would not reject it. The last is well formed but lies on neither known
  // base.
  for (std::string_view bad :
       {"mf-guid:0001610-0000-0010-8000-00AA00389B71X", "mf-guid:00001610-0000-0010-8000-00AA00389B7",
        "mf-guid:0000161G-0000-0010-8000-00AA00389B71", "xx-guid:00001610-0000-0010-8000-00AA00389B71",
        "mf-guid:00001610-0000-0011-8000-00AA00389B71"})
    EXPECT_FALSE(parse_mf_guid_codec(bad)) << bad;

  // Some codecs are known by their full GUID, others by the tag in the first field. On the second
  // base 0x6D73 is "ms" and the low 16 bits hold the tag, so 0x6D730055 and plain 0x55 both give
  // mp3. A name that is not GUID text, such as aac, gives no result.
  EXPECT_EQ(ffmpeg_audio_codec_for_native("mf-guid:8D2FD10B-5841-4A6B-8905-588FEC1ADED9"), "vorbis");
  EXPECT_EQ(ffmpeg_audio_codec_for_native("mf-guid:A2E58EB7-0FA9-48BB-A40C-FA0E156D0645"), "dts");
  EXPECT_EQ(ffmpeg_audio_codec_for_native("mf-guid:00000055-0000-0010-8000-00AA00389B71"), "mp3");
  EXPECT_EQ(ffmpeg_audio_codec_for_native("mf-guid:6D730055-767A-494D-B478-F29D25DC9037"), "mp3");  // "ms" + tag
  EXPECT_EQ(ffmpeg_audio_codec_for_native("mf-guid:61632D33-767A-494D-B478-F29D25DC9037"), "ac3");  // "ac-3"
  EXPECT_EQ(ffmpeg_audio_codec_for_native("aac"), std::nullopt);
}

// A value without a name is kept as mf: and its number, so it is not lost. Each table has its own
// numbering: bt2020 is 9 among the primaries and 5 among the matrices.
TEST(NativeColourNames, TableAndUnnamedValues) {
  EXPECT_EQ(mf_transfer_name(14), "log");
  EXPECT_EQ(mf_transfer_name(15), "st2084");
  EXPECT_EQ(mf_transfer_name(16), "hlg");
  EXPECT_EQ(mf_transfer_name(2), "mf:2");
  EXPECT_EQ(mf_primaries_name(0), "mf:0");
  EXPECT_EQ(mf_primaries_name(9), "bt2020");
  EXPECT_EQ(mf_primaries_name(1), "mf:1");
  EXPECT_EQ(mf_matrix_name(5), "bt2020");
  EXPECT_EQ(mf_matrix_name(6), "mf:6");
}

TEST(NativeContainerName, MimeTypeFirstThenTheExtension) {
  // A known MIME type wins over the extension and is matched without regard to case; an unknown
  // one such as text/plain falls through to the extension. That is taken after the last dot of the
  // last path component, where a leading dot does not count, so .hidden and dir.d/clip give an
  // empty name.
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> cases{
      {"VIDEO/MP4", "a.mov", "mp4"},
      {"audio/x-wav", "a", "wav"},
      {"video/mp2t", "a.m2ts", "mpeg-ts"},
      {"video/x-matroska", "a", "matroska"},
      {"text/plain", "clip.Mov", "mov"},
      {std::nullopt, "clip.MKV", "mkv"},
      {std::nullopt, "clip", ""},
      {std::nullopt, ".hidden", ""},
      {std::nullopt, "..", ""},
      {std::nullopt, "dir.d/clip", ""},
      {std::nullopt, "a.b.WebM", "webm"},
      {std::nullopt, "clip.\xff\xfe", ""},
  };
  for (const auto& [mime, path, want] : cases) EXPECT_EQ(container_name_for_mime(mime, path), want) << path;
}

// Returns the first track of that kind, or null if there is none. The pointer leads into the
// probe's own track list, so it is valid just as long as the probe is.
const NativeTrack* find_kind(const NativeProbe& p, TrackKind kind) {
  for (const auto& t : p.tracks)
    if (t.kind == kind) return &t;
  return nullptr;
}

TEST(NativeProbeFiles, H264AacMp4) {
  const auto& file = probe_media(ProbeMedia::h264_aac_mp4);
  auto probe = probe_native_source(file);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->container, "mp4");
  EXPECT_TRUE(probe->has_timed_media);
  EXPECT_FALSE(probe->is_protected);
  const NativeTrack* video = find_kind(*probe, TrackKind::Video);
  const NativeTrack* audio = find_kind(*probe, TrackKind::Audio);
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->codec, "h264");
  EXPECT_EQ(video->width, 1920U);
  // H.264 codes whole 16-line macroblock rows, so 1080 lines are stored as 68 x 16 = 1088. The
  // display height below carries the visible 1080.
  EXPECT_EQ(video->height, 1088U);
  EXPECT_EQ(video->display_width, 1920U);
  EXPECT_EQ(video->display_height, 1080U);
  EXPECT_EQ(video->frame_rate, 30.0);
  EXPECT_FALSE(video->sample_rate);
  EXPECT_EQ(audio->codec, "aac");
  EXPECT_EQ(audio->sample_rate, 48000U);
  EXPECT_EQ(audio->channels, 2U);
  EXPECT_EQ(audio->language, "fra");
  EXPECT_FALSE(audio->width);
  EXPECT_FALSE(video->language);
  // Both tracks matched the movie box: their own durations, not the presentation's.
  EXPECT_EQ(video->duration, 5'000'000);
  // The audio length has just a lower bound: an AAC frame of 1024 samples lasts about 213,333
  // units at 48 kHz, so whole frames need not end exactly at half a second.
  EXPECT_GT(audio->duration, 4'900'000);
}

TEST(NativeProbeFiles, ContainerTrackIdsAreTheFilesOwnAlsoWhenMappedOutOfOrder) {
  for (auto which : {ProbeMedia::h264_aac_mp4, ProbeMedia::audio_first_mp4}) {
    const auto& file = probe_media(which);
    auto probe = probe_native_source(file);
    ASSERT_TRUE(probe);
    const auto ids = testing::ffprobe_lines(file, "stream=index,id");  // "0,0x1"
    ASSERT_EQ(ids.size(), probe->tracks.size());
    for (const auto& line : ids) {
      const auto index = std::stoul(line.substr(0, line.find(',')));
      const auto id = std::stoul(line.substr(line.find(',') + 1), nullptr, 16);
      // Tracks are looked up by stream index rather than by position, because the probe's order
      // need not be that of the file's streams.
      auto track = std::ranges::find(probe->tracks, index, &NativeTrack::stream_index);
      ASSERT_NE(track, probe->tracks.end());
      EXPECT_EQ(track->container_track_id, id) << file;
    }
    // The track list follows the container's track IDs, also for the file whose audio stream comes
    // first.
    EXPECT_TRUE(std::ranges::is_sorted(probe->tracks, {}, [](const NativeTrack& t) { return *t.container_track_id; }));
  }
}

TEST(NativeProbeFiles, ContainersCodecsAndRates) {
  struct Case {
    ProbeMedia file;
    std::string container;
    TrackKind kind;
    std::string codec;
    std::optional<std::uint32_t> sample_rate;
  };
  // The Matroska file is expected as mkv, the name its extension gives, not matroska as its MIME
  // type would. With no extension the container name stays empty, yet the codec is still found.
  const std::vector<Case> cases{
      {ProbeMedia::vp9_mkv, "mkv", TrackKind::Video, "vp9", std::nullopt},
      {ProbeMedia::no_extension, "", TrackKind::Video, "vp9", std::nullopt},
      {ProbeMedia::mp3, "mp3", TrackKind::Audio, "mp3", 44100},
      {ProbeMedia::wav, "wav", TrackKind::Audio, "pcm", 48000},
      {ProbeMedia::flac, "flac", TrackKind::Audio, "flac", 48000},
      {ProbeMedia::ac3_mp4, "mp4", TrackKind::Audio, "ac3", 48000},
      {ProbeMedia::mpeg_ts, "mpeg-ts", TrackKind::Video, "h264", std::nullopt},
  };
  for (const auto& c : cases) {
    auto probe = probe_native_source(probe_media(c.file));
    ASSERT_TRUE(probe) << c.codec << ": " << probe.error().message();
    EXPECT_EQ(probe->container, c.container) << c.codec;
    const NativeTrack* track = find_kind(*probe, c.kind);
    ASSERT_TRUE(track) << c.codec;
    EXPECT_EQ(track->codec, c.codec);
    EXPECT_EQ(track->sample_rate, c.sample_rate) << c.codec;
    EXPECT_GT(probe->duration, 0U) << c.codec;
  }
  auto vp9 = probe_native_source(probe_media(ProbeMedia::vp9_mkv));
  EXPECT_EQ(vp9->tracks[0].display_width, 320U);
  EXPECT_EQ(vp9->tracks[0].height, 240U);           // VP9 frames are not padded
  EXPECT_FALSE(vp9->tracks[0].container_track_id);  // no movie box
}

TEST(NativeProbeFiles, HevcPqSignalsHdr) {
  auto probe = probe_native_source(ffmpeg::testing::media(ffmpeg::testing::Media::hevc_pq));
  ASSERT_TRUE(probe);
  const NativeTrack* video = find_kind(*probe, TrackKind::Video);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->codec, "hevc");
  EXPECT_TRUE(video->hdr);
  // These are the names the colour tables give for transfer 15, primaries 9 and matrix 5.
  EXPECT_EQ(video->transfer, "st2084");
  EXPECT_EQ(video->primaries, "bt2020");
  EXPECT_EQ(video->matrix, "bt2020");
}

TEST(NativeProbeFiles, SubtitleTrackIsNamedByItsSubtypeAndIsNotTimed) {
  auto probe = probe_native_source(probe_media(ProbeMedia::mov_text_mp4));
  ASSERT_TRUE(probe);
  const NativeTrack* text = find_kind(*probe, TrackKind::Subtitle);
  ASSERT_TRUE(text);
  // The four characters sit in the value from the low byte up: 0x74 is t, 0x78 x, 0x33 3 and 0x67
  // g.
  EXPECT_EQ(text->codec, "mf-guid:67337874-0000-0010-8000-00AA00389B71");  // "tx3g" on the standard base
  EXPECT_FALSE(text->width);
  EXPECT_FALSE(text->frame_rate);
  EXPECT_TRUE(probe->has_timed_media);  // from the video alone
}

TEST(NativeProbeFiles, FailuresCarryTheirStage) {
  ffmpeg::testing::TempDir dir;
  auto missing = probe_native_source(dir.path() / "missing.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), MediaError::Kind::Native);
  EXPECT_EQ(missing.error().stage(), playback_contract::MediaFoundationStage::Open);
  const auto text = dir.path() / "notes.mp4";
  // The temporary stream closes here, so the text is on disk before the probe opens it. The mp4
  // extension does not rescue the content: it fails at the same stage as a missing file.
  std::ofstream(text) << "not a movie at all";
  auto garbage = probe_native_source(text);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().stage(), playback_contract::MediaFoundationStage::Open);
}

}  // namespace
}  // namespace velmor::windows_media_foundation
