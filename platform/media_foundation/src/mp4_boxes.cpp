/*
 * Finds the sample description boxes of an MP4 file by walking its box tree. The movie box is
 * first located in the file and loaded whole, with the boxes before it skipped by seeking, and the
 * rest of the walk happens in that memory copy. Each track box in it then yields a track ID and
 * the bytes of its sample description box. Malformed or missing boxes end a search early, so the
 * result may be partial or empty.
 */
#include "mp4_boxes.hpp"

#include <cstring>
#include <fstream>
#include <optional>

namespace velmor::mf::detail {
namespace {

// The movie box is small next to the media; anything larger is not read.
constexpr std::uint64_t kMaxMovieBox = 64ULL << 20;

std::uint32_t be32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) noexcept { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

struct Box {
  const std::uint8_t* body;
  std::size_t body_size;
  const std::uint8_t* whole;
  std::size_t whole_size;
};

// The first child box of `type` inside [data, data + size).
std::optional<Box> child(const std::uint8_t* data, std::size_t size, const char* type) {
  std::size_t at = 0;
  while (size - at >= 8) {
    std::uint64_t box_size = be32(data + at);
    std::size_t header = 8;
    if (box_size == 1) {
      if (size - at < 16) return std::nullopt;
      box_size = be64(data + at + 8);
      header = 16;
    } else if (box_size == 0) {
      box_size = size - at;
    }
    // Both bounds matter: a size under the header would make the body length wrap, and one past
    // the end would push `at` beyond `size`, where `size - at` wraps.
    if (box_size < header || box_size > size - at) return std::nullopt;
    if (std::memcmp(data + at + 4, type, 4) == 0)
      return Box{data + at + header, static_cast<std::size_t>(box_size - header), data + at,
                 static_cast<std::size_t>(box_size)};
    at += static_cast<std::size_t>(box_size);
  }
  return std::nullopt;
}

std::optional<Box> path_of(Box from, std::initializer_list<const char*> types) {
  for (const char* type : types) {
    auto next = child(from.body, from.body_size, type);
    if (!next) return std::nullopt;
    from = *next;
  }
  return from;
}

std::vector<std::uint8_t> read_movie_box(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint8_t header[16];
  while (in.read(reinterpret_cast<char*>(header), 8)) {
    std::uint64_t size = be32(header);
    std::uint64_t header_size = 8;
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(header + 8), 8)) break;
      size = be64(header + 8);
      header_size = 16;
    }
    // A stated size of 0 ends the walk here too, since it is below the header and `size -
    // header_size` would wrap.
    if (size < header_size) break;
    if (std::memcmp(header + 4, "moov", 4) == 0) {
      if (size > kMaxMovieBox) break;
      std::vector<std::uint8_t> body(static_cast<std::size_t>(size - header_size));
      if (!in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()))) break;
      return body;
    }
    in.seekg(static_cast<std::streamoff>(size - header_size), std::ios::cur);
  }
  return {};
}

}  // namespace

std::map<std::uint32_t, std::vector<std::uint8_t>> read_sample_descriptions(const std::filesystem::path& path) {
  std::map<std::uint32_t, std::vector<std::uint8_t>> found;
  const auto movie = read_movie_box(path);
  std::size_t at = 0;
  while (at < movie.size()) {
    auto trak = child(movie.data() + at, movie.size() - at, "trak");
    if (!trak) break;
    at = static_cast<std::size_t>(trak->whole - movie.data()) + trak->whole_size;
    auto tkhd = child(trak->body, trak->body_size, "tkhd");
    auto stsd = path_of(*trak, {"mdia", "minf", "stbl", "stsd"});
    // The ID sits after 4 bytes of version and flags and two times: 4 + 2 * 8 = 20 in version 1, 4
    // + 2 * 4 = 12 otherwise. The 24 bytes required here cover the later position plus the ID
    // itself.
    if (!tkhd || !stsd || tkhd->body_size < 24) continue;
    const std::size_t id_at = tkhd->body[0] == 1 ? 20 : 12;  // after version, flags and the two times
    // emplace keeps the first entry when two tracks share an ID.
    found.emplace(be32(tkhd->body + id_at), std::vector<std::uint8_t>(stsd->whole, stsd->whole + stsd->whole_size));
  }
  return found;
}

}  // namespace velmor::mf::detail
