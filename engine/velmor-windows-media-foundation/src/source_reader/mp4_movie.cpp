// The movie box of an MP4-family file, read for each track's sample description, start and
// duration. Every size comes from the file, so every read is bounded before it is made.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <velmor_base/wide_integer.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_windows_media_foundation/native_probe.hpp>

namespace velmor::windows_media_foundation {
namespace {

using checked::u128;
using playback_contract::kTicksPerSecond;

// Caps the boxes taken from one parent and also the top-level boxes visited in the file, so a run
// of tiny boxes cannot keep the loops going.
constexpr std::size_t kMaxBoxes = 4096;
// Limits the one allocation whose size the file dictates.
constexpr std::uint64_t kMaxMovieBox = 64ULL << 20;
constexpr std::uint32_t kMaxEditEntries = 4096;

// Reads four bytes unchecked; the caller has to prove they exist.
std::uint32_t be32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) noexcept { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

// units × 10^7 / timescale; none for a zero timescale or a quotient beyond 64 bits.
std::optional<std::uint64_t> to_ticks(std::uint64_t units, std::uint32_t timescale) noexcept {
  if (timescale == 0) return std::nullopt;
  // Widened to 128 bits before multiplying, since 64 bits would overflow for long tracks with fine
  // timescales. The division rounds down: 1001 units at 30000 per second give 333666 ticks.
  const u128 q = static_cast<u128>(units) * kTicksPerSecond / timescale;
  if (q > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(q);
}

// The pointer is into the caller's vector and lasts only as long as it does.
const Mp4Box* find_box(const std::vector<Mp4Box>& boxes, std::string_view type) noexcept {
  for (const auto& box : boxes)
    if (box.type == type) return &box;
  return nullptr;
}

// The payload of the first child of `type`, when it has at least `min_size` bytes.
std::optional<std::span<const std::uint8_t>> child(std::span<const std::uint8_t> parent, std::string_view type,
                                                   std::size_t min_size = 0) {
  const auto boxes = split_mp4_boxes(parent);
  const Mp4Box* box = find_box(boxes, type);
  // Only the first box of the type counts: if it is too short, a later one is not tried. The
  // returned span views the parent's bytes, so it outlives the local box list.
  if (box == nullptr || box->payload.size() < min_size) return std::nullopt;
  return box->payload;
}

// The version byte of a full box (payload non-empty by the caller's size check).
bool version1(std::span<const std::uint8_t> payload) noexcept { return payload[0] == 1; }

struct EditRange {
  std::uint64_t start = 0;
  std::uint64_t duration = 0;
};

// The span of the non-empty edits, in movie-timescale units; the outer none is "no result", the
// inner none is "no non-empty edit".
std::optional<std::optional<EditRange>> read_edit_list(std::span<const std::uint8_t> elst) {
  if (elst.size() < 8) return std::nullopt;
  const bool wide = version1(elst);
  // Duration and media time take 8 bytes each in version 1 and 4 in version 0, followed by a
  // 4-byte rate. Entries start after the 4 bytes of version and flags and the 4-byte count.
  const std::size_t entry_size = wide ? 20 : 12;
  // Entries past the cap are ignored rather than refused.
  const std::uint32_t count = std::min(be32(elst.data() + 4), kMaxEditEntries);
  std::uint64_t sum = 0;
  std::optional<std::uint64_t> first_start;
  std::uint64_t last_end = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + std::size_t{i} * entry_size;
    // The count is only the file's claim, so each entry is checked against the real length; a
    // cut-off list gives no result.
    if (elst.size() < at + entry_size) return std::nullopt;
    const std::uint8_t* entry = elst.data() + at;
    const std::uint64_t segment = wide ? be64(entry) : be32(entry);
    // A media time of all ones, which is -1, marks an empty edit: time passes but no media is
    // shown.
    const bool empty = wide ? be64(entry + 8) == std::numeric_limits<std::uint64_t>::max()
                            : be32(entry + 4) == std::numeric_limits<std::uint32_t>::max();
    // Empty edits move the sum along but set neither end. Edits of 500 empty, 2000, 300 empty and
    // 1000 give start 500 and last end 3800, so a duration of 3300: the inner gap counts, leading
    // and trailing ones do not.
    if (!empty && !first_start) first_start = sum;
    if (__builtin_add_overflow(sum, segment, &sum)) return std::nullopt;
    if (!empty) last_end = sum;
  }
  if (!first_start) return std::optional<EditRange>{};
  return std::optional<EditRange>{EditRange{*first_start, last_end - *first_start}};
}

// One `trak`: a track, none to skip it (neither sound nor picture), or "no result" for the movie.
std::optional<std::optional<Mp4MovieTrack>> parse_track(std::span<const std::uint8_t> trak,
                                                        std::uint32_t movie_timescale) {
  auto tkhd = child(trak, "tkhd", 1);
  // The ID follows version, flags and two times: 4 + 2×8 = 20 in version 1, 4 + 2×4 = 12 in
  // version 0, plus its own 4 bytes. The minimum of 1 passed to `child` is what makes reading the
  // version byte legal.
  if (!tkhd || tkhd->size() < (version1(*tkhd) ? 24U : 16U)) return std::nullopt;
  Mp4MovieTrack track;
  track.track_id = be32(tkhd->data() + (version1(*tkhd) ? 20 : 12));

  auto mdia = child(trak, "mdia");
  if (!mdia) return std::nullopt;
  auto hdlr = child(*mdia, "hdlr", 12);
  if (!hdlr) return std::nullopt;
  const std::string_view handler(reinterpret_cast<const char*>(hdlr->data() + 8), 4);
  // Decided before the media header and sample tables are read, so an unusual layout there in,
  // say, a subtitle track does not cost the whole movie.
  if (handler != "soun" && handler != "vide") return std::optional<Mp4MovieTrack>{};
  track.is_audio = handler == "soun";

  auto mdhd = child(*mdia, "mdhd", 1);
  // The timescale sits after the two times and the duration after it, which ends at byte 32 in
  // version 1 and byte 20 in version 0.
  if (!mdhd || mdhd->size() < (version1(*mdhd) ? 32U : 20U)) return std::nullopt;
  const bool wide = version1(*mdhd);
  const std::uint32_t timescale = be32(mdhd->data() + (wide ? 20 : 12));
  const std::uint64_t media_duration = wide ? be64(mdhd->data() + 24) : be32(mdhd->data() + 16);

  auto minf = child(*mdia, "minf");
  if (!minf) return std::nullopt;
  auto stbl = child(*minf, "stbl");
  if (!stbl) return std::nullopt;
  auto stsd = child(*stbl, "stsd");
  if (!stsd) return std::nullopt;
  // `child` strips the box header, so a compact one is put back to make sample_description a
  // complete box. A payload of 152 bytes gives 160, written as 00 00 00 A0; a size that does not
  // fit the 32-bit field is refused.
  const std::uint64_t whole = stsd->size() + 8;
  if (whole > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  track.sample_description.reserve(static_cast<std::size_t>(whole));
  const std::uint8_t header[8] = {static_cast<std::uint8_t>(whole >> 24),
                                  static_cast<std::uint8_t>(whole >> 16),
                                  static_cast<std::uint8_t>(whole >> 8),
                                  static_cast<std::uint8_t>(whole),
                                  's',
                                  't',
                                  's',
                                  'd'};
  track.sample_description.assign(header, header + 8);
  track.sample_description.insert(track.sample_description.end(), stsd->begin(), stsd->end());

  auto duration = to_ticks(media_duration, timescale);
  if (!duration) return std::nullopt;
  track.duration = *duration;

  if (auto edts = child(trak, "edts")) {
    if (auto elst = child(*edts, "elst")) {
      auto edits = read_edit_list(*elst);
      if (!edits) return std::nullopt;
      // Edits replace the media duration and are converted with the movie's timescale, not the
      // track's. With only empty edits the values from the media header stand.
      if (*edits) {
        auto start = to_ticks((*edits)->start, movie_timescale);
        auto length = to_ticks((*edits)->duration, movie_timescale);
        if (!start || !length) return std::nullopt;
        track.start = *start;
        track.duration = *length;
      }
    }
  }
  return std::optional<Mp4MovieTrack>{std::move(track)};
}

// pread until `size` bytes are read; false on a failure or an early end.
bool read_exactly(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  // pread may return fewer bytes than asked, so the loop advances by what came. An interrupted
  // call is repeated; a return of 0 means the file ended early.
  while (size > 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Owns the descriptor and closes it on every return path; copying is barred because two owners
// would close it twice. A failed open leaves a negative value, which the caller must test.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Returns the boxes up to the first malformed one, without reporting that it stopped. Types and
// payloads are views into the input, which must outlive them.
std::vector<Mp4Box> split_mp4_boxes(std::span<const std::uint8_t> payload) {
  std::vector<Mp4Box> boxes;
  std::size_t at = 0;
  while (payload.size() - at >= 8 && boxes.size() < kMaxBoxes) {
    const std::size_t remaining = payload.size() - at;
    std::uint64_t size = be32(payload.data() + at);
    std::size_t header = 8;
    // Size 1 means a 64-bit size follows the type, and size 0 means the box runs to the end of its
    // parent.
    if (size == 1) {
      if (remaining < 16) break;
      size = be64(payload.data() + at + 8);
      header = 16;
    } else if (size == 0) {
      size = remaining;
    }
    // The lower bound keeps the payload length from wrapping and the loop moving; the upper bound
    // keeps `at` within the payload, so the subtraction in the loop condition cannot wrap.
    if (size < header || size > remaining) break;
    boxes.push_back(Mp4Box{std::string_view(reinterpret_cast<const char*>(payload.data() + at + 4), 4),
                           payload.subspan(at + header, static_cast<std::size_t>(size) - header)});
    at += static_cast<std::size_t>(size);
  }
  return boxes;
}

// Gives none when the movie header is missing or short, or when one track fails to parse; a movie
// without sound or picture tracks gives an empty list instead.
std::optional<std::vector<Mp4MovieTrack>> parse_mp4_movie_tracks(std::span<const std::uint8_t> movie) {
  const auto children = split_mp4_boxes(movie);
  const Mp4Box* mvhd = find_box(children, "mvhd");
  if (mvhd == nullptr || mvhd->payload.empty()) return std::nullopt;
  const bool wide = version1(mvhd->payload);
  if (mvhd->payload.size() < (wide ? 24U : 16U)) return std::nullopt;
  const std::uint32_t movie_timescale = be32(mvhd->payload.data() + (wide ? 20 : 12));

  std::vector<Mp4MovieTrack> tracks;
  for (const auto& box : children) {
    if (box.type != "trak") continue;
    auto track = parse_track(box.payload, movie_timescale);
    if (!track) return std::nullopt;
    if (*track) tracks.push_back(std::move(**track));
  }
  return tracks;
}

std::optional<std::vector<Mp4MovieTrack>> read_mp4_movie_tracks(const std::filesystem::path& path) {
  ReadOnlyFile file(path);
  if (file.fd() < 0) return std::nullopt;
  struct stat info{};
  if (::fstat(file.fd(), &info) != 0 || info.st_size < 0) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(info.st_size);

  std::uint64_t at = 0;
  // Only headers are read on the way to the movie box, so media data is stepped over: after a
  // 32-byte box and one of 1000000, the next header is read at 1000032.
  for (std::size_t boxes = 0; boxes < kMaxBoxes && file_size - at >= 8; ++boxes) {
    std::uint8_t header[16];
    if (!read_exactly(file.fd(), header, 8, at)) return std::nullopt;
    std::uint64_t size = be32(header);
    std::uint64_t header_size = 8;
    if (size == 1) {
      if (file_size - at < 16 || !read_exactly(file.fd(), header + 8, 8, at + 8)) return std::nullopt;
      size = be64(header + 8);
      header_size = 16;
    } else if (size == 0) {
      size = file_size - at;
    }
    // Stricter than split_mp4_boxes: a bad size at the top level ends the search with no result,
    // since the next box can no longer be located.
    if (size < header_size || size > file_size - at) return std::nullopt;
    if (std::memcmp(header + 4, "moov", 4) == 0) {
      if (size > kMaxMovieBox) return std::nullopt;
      std::vector<std::uint8_t> payload(static_cast<std::size_t>(size - header_size));
      if (!read_exactly(file.fd(), payload.data(), payload.size(), at + header_size)) return std::nullopt;
      // The buffer dies on return, which is fine because each track holds its own copy of the
      // sample description.
      return parse_mp4_movie_tracks(payload);
    }
    at += size;
  }
  return std::nullopt;
}

}  // namespace velmor::windows_media_foundation
