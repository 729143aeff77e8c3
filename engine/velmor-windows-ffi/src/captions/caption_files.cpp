/*
 * Turns SRT caption files into JSON cue lists and JSON cue lists into new SRT files. A request
 * enters through the handler at the end and takes one of two paths: bytes become decoded text,
 * lines and then cues, or JSON cues become fractions of a second, whole milliseconds, SRT text and
 * finally a file. Failures travel up as finished error objects, and the first one ends the
 * request. The writing path touches the disk only after the whole cue list has been checked and
 * formatted. The only changing state shared between calls is the counter behind the temporary file
 * names.
 */
#include <velmor_ffi/lib/caption_files.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <unistd.h>

#include <fmt/format.h>

#include <velmor_base/checked.hpp>
#include <velmor_base/wide_integer.hpp>
#include <velmor_ffi/error_object.hpp>
#include <velmor_playback_contract/file_url.hpp>
#include <velmor_playback_contract/srt_timestamp.hpp>
#include <velmor_playback_contract/utf8.hpp>

namespace velmor::ffi {
namespace {

using nlohmann::json;
using Failure = std::unexpected<json>;

Failure media_failure(ErrorCode code, std::string_view message) { return Failure(media_error_object(code, message)); }

// The line number counts from 1 and is written as text, since platform details are a map from
// strings to strings.
Failure line_error(std::string_view message, std::size_t line) {
  auto error = media_error_object(ErrorCode::malformedData, message);
  error["platformDetails"] = {{"line", std::to_string(line)}};
  return Failure(std::move(error));
}

// Sorts an errno value into the error codes of the interface and keeps the system's text and
// number in the message. EEXIST counts as an invalid argument because linking to a destination
// that already exists fails with it: the caller named a file that may not be replaced. Callers
// must pass an errno saved before any later system call can change it.
json caption_file_error(int error_number, const std::string& path) {
  ErrorCode code = ErrorCode::failed;
  if (error_number == ENOENT || error_number == ENOTDIR) code = ErrorCode::resourceMissing;
  if (error_number == EACCES || error_number == EPERM || error_number == EEXIST) code = ErrorCode::invalidArgument;
  auto error = media_error_object(code, fmt::format("{} (os error {})", std::strerror(error_number), error_number));
  error["platformDetails"] = {{"path", path}};
  return error;
}

// Looks a member up without throwing: a missing key and a value that is not an object both give
// the same static null, so callers need only a type check on the result. The reference points into
// `object` or at the static, so it is valid as long as `object` is.
const json& caption_member(const json& object, std::string_view key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// Both directions call this before they look at the path or the cues, so an unsupported format is
// reported even when the rest of the request is invalid too. The two known but unsupported formats
// get their own error, apart from unknown names.
std::expected<void, json> check_caption_format(const json& parameters) {
  const json& format = caption_member(parameters, "format");
  if (!format.is_string()) return media_failure(ErrorCode::invalidArgument, "Missing caption file format");
  const auto& text = format.get_ref<const std::string&>();
  if (text == "srt") return {};
  if (text == "iTunesTimedText" || text == "scenaristCEA608") {
    auto error = media_error_object(ErrorCode::unsupported, "Native iTT/SCC captions are not implemented on Windows");
    error["platformDetails"] = {{"reason", "notImplemented"}};
    return Failure(std::move(error));
  }
  return media_failure(ErrorCode::invalidArgument, "Unknown caption file format");
}

// The caller's `message` serves for a missing member, a member that is not a string and a URL that
// gives no local path, so these cases look the same in the reply.
std::expected<std::string, json> local_path_param(const json& parameters, std::string_view key,
                                                  std::string_view message) {
  const json& value = caption_member(parameters, key);
  if (!value.is_string()) return media_failure(ErrorCode::invalidArgument, message);
  auto path = playback_contract::local_path_from_file_url(value.get_ref<const std::string&>());
  if (!path) return media_failure(ErrorCode::invalidArgument, message);
  return std::move(*path);
}

// ---- reading ----

void append_utf8(std::string& out, std::uint32_t code) {
  // The branches pick one to four bytes by the size of the code point; the lead byte takes the top
  // bits and each following byte takes six more. U+20AC falls in the third branch and becomes E2
  // 82 AC. Surrogates are not checked here: utf16_to_utf8 has to combine or refuse them first.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Expects the bytes after the byte order mark. An odd length or an unpaired surrogate gives no
// text at all instead of a replacement character, so the caller refuses the whole document.
std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? static_cast<std::uint32_t>(a | (b << 8)) : static_cast<std::uint32_t>((a << 8) | b);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t first = unit(i);
    // A low surrogate is valid only as the second half of a pair, and those are consumed below, so
    // one met here stands alone.
    if (first >= 0xDC00 && first <= 0xDFFF) return std::nullopt;
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      continue;
    }
    if (i + 3 >= bytes.size()) return std::nullopt;
    const std::uint32_t second = unit(i + 2);
    if (second < 0xDC00 || second > 0xDFFF) return std::nullopt;
    // Each half carries ten bits, offset by 0x10000. The pair D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600. The extra step of `i` skips the second half, which would otherwise be
    // refused as a lone low surrogate.
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    i += 2;
  }
  return out;
}

// The byte order mark picks the decoder, and bytes without one are taken as UTF-8. Only the UTF-8
// path needs the validity check, since the UTF-16 decoder builds its output from checked code
// points. The mark itself never reaches the cue parser, where it would spoil the first counter.
std::optional<std::string> decoded_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF"))
    bytes.remove_prefix(3);
  else if (bytes.starts_with("\xFF\xFE"))
    return utf16_to_utf8(bytes.substr(2), true);
  else if (bytes.starts_with("\xFE\xFF"))
    return utf16_to_utf8(bytes.substr(2), false);
  if (!playback_contract::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

// CR LF and then every lone CR become LF.
std::string normalised_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::int64_t> small_number(std::string_view digits) {
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so `value * 10 + digit` cannot overflow. An empty text would give
    // 0; the timestamp parser rules that out by checking the lengths first.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Cuts at the first colon, then splits the rest into exactly three parts. "01:02:03,456" gives the
// hours "01" and the parts "02", "03" and "456", so 3600000 + 120000 + 3000 + 456 = 3723456 ms.
// Hours need two digits or more and have no fixed upper limit; the other widths are exact, so text
// after the milliseconds is refused as well.
std::expected<std::int64_t, json> parse_srt_timestamp(std::string_view text, std::size_t line) {
  const auto invalid = [&] { return line_error("Invalid SRT timestamp", line); };
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return invalid();
  const std::string_view hours = text.substr(0, colon);
  const std::string_view rest = text.substr(colon + 1);
  if (hours.size() < 2 || playback_contract::srt_timestamp_has_foreign_char(hours, rest)) return invalid();
  std::string_view parts[3];
  std::size_t count = 0;
  std::size_t from = 0;
  // Runs one step past the end so that the last part, which has no separator after it, is closed
  // too. The count is tested before storing, which keeps a fourth part out of the three-element
  // array.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] != ':' && rest[i] != ',') continue;
    if (count == 3) return invalid();
    parts[count++] = rest.substr(from, i - from);
    from = i + 1;
  }
  if (count != 3 || parts[0].size() != 2 || parts[1].size() != 2 || parts[2].size() != 3) return invalid();
  const auto h = small_number(hours);
  const auto m = small_number(parts[0]);
  const auto s = small_number(parts[1]);
  const auto ms = small_number(parts[2]);
  if (!h || !m || !s || !ms || *m >= 60 || *s >= 60) return invalid();
  const auto hours_ms = checked::mul(*h, std::int64_t{3600000});
  // When the multiplication overflowed, `hours_ms` is empty and is passed on as it is, so one test
  // below covers both overflows. Hours too large even for small_number were already refused above
  // as an invalid timestamp.
  const auto value = hours_ms ? checked::add(*hours_ms, *m * 60000 + *s * 1000 + *ms) : hours_ms;
  if (!value) return line_error("SRT timestamp overflow", line);
  return *value;
}

// Times go out as fractions over 1000 with the numerator as decimal text, a form that
// parse_media_time also accepts. The duration is at least 1, because read_srt refuses cues whose
// end does not follow their start.
json caption_document(const std::vector<CaptionCue>& cues) {
  json array = json::array();
  for (const auto& cue : cues) {
    array.push_back({{"duration", {{"denominator", 1000}, {"numerator", std::to_string(cue.end_ms - cue.start_ms)}}},
                     {"start", {{"denominator", 1000}, {"numerator", std::to_string(cue.start_ms)}}},
                     {"text", cue.text}});
  }
  return json{{"cues", std::move(array)}, {"format", "srt"}};
}

std::expected<std::string, json> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure(caption_file_error(errno, path));
  // One byte past the limit is enough to tell an oversized file.
  std::string bytes(kCaptionByteLimit + 1, '\0');
  std::size_t filled = 0;
  // One read may return less than was asked for, so the loop goes on until the end of the file or
  // a full buffer. The size is thus judged by the bytes really read, not by what the file system
  // reports.
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before the close, which may itself change errno.
      const int error = errno;
      ::close(fd);
      return Failure(caption_file_error(error, path));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (filled > kCaptionByteLimit)
    return media_failure(ErrorCode::resourceExhausted, "Subtitle input exceeds byte limit");
  bytes.resize(filled);
  return bytes;
}

DispatchOutcome read_caption_file(const json& parameters) {
  if (auto format = check_caption_format(parameters); !format) return std::unexpected(std::move(format.error()));
  auto path = local_path_param(parameters, "source", "Caption import needs a local source and format");
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = read_file(*path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto cues = read_srt(*bytes);
  if (!cues) return std::unexpected(std::move(cues.error()));
  return caption_document(*cues);
}

// ---- writing ----

struct MediaTime {
  std::int64_t numerator = 0;
  std::int64_t denominator = 1;
};

// The numerator may be decimal text with an optional sign or a JSON integer; the denominator must
// be a JSON integer of at least 1, so later divisions never meet zero. Missing members arrive as
// null and are refused like wrong types.
std::expected<MediaTime, json> parse_media_time(const json& value) {
  const json& numerator = caption_member(value, "numerator");
  MediaTime time;
  if (numerator.is_string()) {
    std::string_view text = numerator.get_ref<const std::string&>();
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t magnitude = 0;
    bool valid = !text.empty();
    for (char c : text) {
      if (c < '0' || c > '9' || magnitude > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
        valid = false;
        break;
      }
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // A negative number may reach 2^63, one more than a positive one. Subtracting the magnitude
    // from 0 while it is still unsigned lets the smallest int64 through without a signed overflow.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (!valid || magnitude > limit) return media_failure(ErrorCode::malformedData, "Invalid media time numerator");
    time.numerator = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  } else if (numerator.is_number_integer() &&
             (!numerator.is_number_unsigned() || numerator.get<std::uint64_t>() <= std::uint64_t{INT64_MAX})) {
    time.numerator = numerator.get<std::int64_t>();
  } else {
    return media_failure(ErrorCode::malformedData, "Invalid media time numerator");
  }
  const json& denominator = caption_member(value, "denominator");
  // JSON integers above the int64 maximum are held as unsigned, and reading them as int64 would
  // wrap. The range is therefore tested on the unsigned value first.
  const bool fits = denominator.is_number_integer() &&
                    (!denominator.is_number_unsigned() || denominator.get<std::uint64_t>() <= std::uint64_t{INT64_MAX});
  if (!fits || denominator.get<std::int64_t>() < 1) {
    return media_failure(ErrorCode::malformedData, "Invalid media time denominator");
  }
  time.denominator = denominator.get<std::int64_t>();
  return time;
}

enum class Rounding : std::uint8_t { exact, nearest, outward };

// Works in 128 bits because the numerator times 1000 may not fit in 64. For 1/30 s the quotient is
// 33 with remainder 10: `exact` refuses it, `nearest` gives 33, and `outward` gives 33 for a start
// but 34 for an end, so the written range never shrinks. The caller has refused negative starts
// and empty durations, so the remainder is never negative and an exact half rounds up.
std::expected<std::int64_t, json> srt_milliseconds(const MediaTime& time, Rounding rounding, bool is_end) {
  const checked::i128 scaled = checked::i128{time.numerator} * 1000;
  checked::i128 q = scaled / time.denominator;
  const checked::i128 r = scaled % time.denominator;
  switch (rounding) {
    case Rounding::exact:
      if (r != 0) {
        return media_failure(ErrorCode::invalidArgument,
                             "SRT requires explicit rounding for submillisecond timestamps");
      }
      break;
    case Rounding::nearest:
      if (2 * r >= time.denominator) ++q;
      break;
    case Rounding::outward:
      if (is_end && r > 0) ++q;
      break;
  }
  if (!checked::fits_int64(q)) {
    return media_failure(ErrorCode::invalidArgument, "Invalid media time");
  }
  return static_cast<std::int64_t>(q);
}

// Brings the fraction to lowest terms for the reply, so 1000/2000 is answered as 1/2, and zero is
// 0/1 whatever its denominator was.
json reduced_time_value(const MediaTime& time) {
  if (time.numerator == 0) return json{{"denominator", 1}, {"numerator", "0"}};
  // Both are positive here: a start is never negative and a duration is at least 1.
  const auto divisor =
      static_cast<std::int64_t>(checked::gcd(checked::magnitude(time.numerator), checked::magnitude(time.denominator)));
  return json{{"denominator", time.denominator / divisor}, {"numerator", std::to_string(time.numerator / divisor)}};
}

// The inverse of parse_srt_timestamp: 3723456 becomes 01:02:03,456. Two digits are only the
// minimum for the hours, so a hundred hours are written with three. The value must not be
// negative.
void append_timestamp(std::string& out, std::int64_t ms) {
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02},{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                 ms % 1000);
}

// A new file beside `path` under a name of its own, created with the usual permissions (the
// umask applies, as for the destination itself); the descriptor, or -1 with errno set.
int create_temporary(const std::string& path, std::string& name) {
  // Shared by all threads, so concurrent exports in one process get different names; the process
  // id keeps other processes apart.
  static std::atomic<std::uint64_t> serial{0};
  // The name stays in the destination's directory because a hard link cannot cross file systems.
  // Without a slash, `slash + 1` wraps to 0 and the prefix is empty, which means the current
  // directory.
  const auto slash = path.rfind('/');
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = fmt::format("{}.velmor-caption-{}-{}", path.substr(0, slash + 1), ::getpid(), serial.fetch_add(1));
    // O_EXCL makes an existing file of that name an EEXIST failure instead of overwriting it, and
    // the loop then tries the next serial. After 100 such clashes errno still holds EEXIST for the
    // caller.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The text under a fresh name beside `path`, flushed, then linked to `path`; the temporary name
// is removed whatever happens, so the destination appears whole or not at all.
std::expected<void, json> create_caption_file(const std::string& path, std::string_view text,
                                              const CaptionFileWriter& writer) {
  std::string temporary;
  const int fd = create_temporary(path, temporary);
  if (fd < 0) return Failure(caption_file_error(errno, path));
  // The writer answers 0 or an errno value. From here on the first error is kept, while the close
  // and the unlink still run, so neither the descriptor nor the temporary file is left behind.
  int error = writer(fd, text);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  // Unlike a rename, a link fails when the destination exists, so an existing file is never
  // replaced. It comes after the flush and the close, so the final name is given only to a file
  // whose contents were written without error.
  if (error == 0 && ::link(temporary.c_str(), path.c_str()) != 0) error = errno;
  ::unlink(temporary.c_str());
  if (error != 0) return Failure(caption_file_error(error, path));
  return {};
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    // A write may accept only part of the bytes; the rest goes out in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

}  // namespace

// Walks the lines as blocks of counter, timing line and text, parted by one or more empty lines.
// Any fault refuses the whole document, so a caller never gets part of the cues. The counter must
// consist of digits, but its value and order are not compared with anything. Input without cues
// gives an empty list.
std::expected<std::vector<CaptionCue>, json> read_srt(std::string_view bytes) {
  auto text = decoded_text(bytes);
  if (!text) return media_failure(ErrorCode::malformedData, "Invalid subtitle character encoding");
  if (text->find('\0') != std::string::npos) return media_failure(ErrorCode::malformedData, "NUL in subtitle document");
  const std::string normalised = normalised_line_ends(*text);
  // The views point into `normalised`, which must stay alive and unchanged until the cue texts
  // have been copied out.
  std::vector<std::string_view> lines;
  for (std::size_t from = 0;;) {
    const auto end = normalised.find('\n', from);
    lines.push_back(std::string_view(normalised).substr(from, end == std::string::npos ? end : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  std::vector<CaptionCue> cues;
  std::size_t at = 0;  // index of the current line; its number is at + 1
  while (true) {
    while (at < lines.size() && lines[at].empty()) ++at;
    if (at == lines.size()) break;
    // Tested only once another block has been found, so a document with exactly the limit is
    // accepted and trailing empty lines do no harm.
    if (cues.size() == kCaptionCueLimit) {
      return media_failure(ErrorCode::resourceExhausted, "Subtitle cue count exceeds limit");
    }
    if (!all_digits(lines[at])) return line_error("Expected numeric cue counter", at + 1);
    if (at + 1 == lines.size()) return line_error("Missing timing line", at + 2);
    const std::size_t timing = at + 1;
    const std::string_view line = lines[timing];
    const auto arrow = line.find(" --> ");
    if (arrow == std::string_view::npos || line.find(" --> ", arrow + 1) != std::string_view::npos) {
      return line_error("Expected start --> end", timing + 1);
    }
    auto start = parse_srt_timestamp(line.substr(0, arrow), timing + 1);
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = parse_srt_timestamp(line.substr(arrow + 5), timing + 1);
    if (!end) return std::unexpected(std::move(end.error()));
    if (*start >= *end) return line_error("Subtitle end must follow start", timing + 1);
    std::size_t last = timing + 1;
    std::size_t bytes_used = 0;
    // Only a truly empty line ends the text; one holding just spaces belongs to the cue. The count
    // includes the line feeds put back between lines, so lines of 5 and 7 bytes make 13, which is
    // exactly the size of the joined text.
    while (last < lines.size() && !lines[last].empty()) {
      bytes_used += lines[last].size() + (last > timing + 1 ? 1 : 0);
      ++last;
    }
    if (last == timing + 1) return line_error("Missing subtitle text", timing + 2);
    if (bytes_used > kCaptionCueTextLimit) {
      return media_failure(ErrorCode::resourceExhausted, "Subtitle cue exceeds byte limit");
    }
    CaptionCue cue{.text = {}, .start_ms = *start, .end_ms = *end};
    cue.text.reserve(bytes_used);
    for (std::size_t i = timing + 1; i < last; ++i) {
      if (i > timing + 1) cue.text += '\n';
      cue.text += lines[i];
    }
    cues.push_back(std::move(cue));
    at = last;
  }
  return cues;
}

// Numbers the cues from 1 in list order. The times are written as given, so callers must pass
// nonnegative starts that lie before their ends.
std::expected<std::string, json> write_srt(const std::vector<CaptionCue>& cues) {
  std::string out;
  std::string block;
  std::size_t number = 0;
  for (const auto& cue : cues) {
    ++number;
    const std::string text = normalised_line_ends(cue.text);
    // An empty line ends a cue in SRT, so text with one at the start, middle or end would not read
    // back as the same cue. The test follows the line end conversion, because "\r\r" also turns
    // into an empty line.
    if (text.empty() || text.find('\0') != std::string::npos || text.find("\n\n") != std::string::npos ||
        text.front() == '\n' || text.back() == '\n') {
      return media_failure(ErrorCode::invalidArgument, "SRT cue requires nonempty lines without NUL");
    }
    if (text.size() > kCaptionCueTextLimit) {
      return media_failure(ErrorCode::resourceExhausted, "Subtitle cue exceeds byte limit");
    }
    block.clear();
    fmt::format_to(std::back_inserter(block), "{}\n", number);
    append_timestamp(block, cue.start_ms);
    block += " --> ";
    append_timestamp(block, cue.end_ms);
    block += '\n';
    block += text;
    block += "\n\n";
    // The block is measured with its closing empty line before it is added, so the output stays
    // within the same byte limit that read_file sets for input.
    if (out.size() + block.size() > kCaptionByteLimit) {
      return media_failure(ErrorCode::resourceExhausted, "Subtitle output exceeds byte limit");
    }
    out += block;
  }
  return out;
}

// Checks and converts all cues before the file is created, so a refused request leaves nothing on
// disk. An empty cue list is accepted and creates an empty file. The writer is a parameter, so the
// step that puts the bytes into the descriptor can be replaced.
DispatchOutcome write_caption_file(const json& parameters, const CaptionFileWriter& writer) {
  constexpr std::string_view kNeeds = "Caption export needs a local destination, format and cues";
  if (auto format = check_caption_format(parameters); !format) return std::unexpected(std::move(format.error()));
  auto path = local_path_param(parameters, "destination", kNeeds);
  if (!path) return std::unexpected(std::move(path.error()));
  const json& cues = caption_member(parameters, "cues");
  if (!cues.is_array()) return media_failure(ErrorCode::invalidArgument, kNeeds);
  Rounding rounding = Rounding::exact;
  // A rounding that is missing or not a string leaves `exact` in force; only an unknown name is
  // refused.
  if (const json& text = caption_member(parameters, "rounding"); text.is_string()) {
    const auto& name = text.get_ref<const std::string&>();
    if (name == "nearest") {
      rounding = Rounding::nearest;
    } else if (name == "outward") {
      rounding = Rounding::outward;
    } else if (name != "exact") {
      return media_failure(ErrorCode::invalidArgument, "Unknown SRT time rounding");
    }
  }
  if (cues.size() > kCaptionCueLimit) {
    return media_failure(ErrorCode::resourceExhausted, "Subtitle cue count exceeds limit");
  }
  std::vector<CaptionCue> decoded;
  decoded.reserve(cues.size());
  json echoed = json::array();
  for (const json& cue : cues) {
    auto start = parse_media_time(caption_member(cue, "start"));
    if (!start) return std::unexpected(std::move(start.error()));
    auto duration = parse_media_time(caption_member(cue, "duration"));
    if (!duration) return std::unexpected(std::move(duration.error()));
    if (start->numerator < 0 || duration->numerator < 1) {
      return media_failure(ErrorCode::invalidArgument, "Subtitle range must be positive and nonnegative");
    }
    // The end is start plus duration over a common denominator: 1/2 + 1/3 = (3 + 2) / 6. The
    // products are not reduced first, so very large terms may be refused even where the reduced
    // sum would fit.
    const auto left = checked::mul(start->numerator, duration->denominator);
    const auto right = checked::mul(duration->numerator, start->denominator);
    const auto numerator = left && right ? checked::add(*left, *right) : left;
    const auto denominator = checked::mul(start->denominator, duration->denominator);
    // `left` and `right` need their own tests: when only `right` overflowed, `numerator` is a copy
    // of `left` and looks valid.
    if (!left || !right || !numerator || !denominator) {
      return media_failure(ErrorCode::invalidArgument, "Invalid media time");
    }
    const MediaTime end{.numerator = *numerator, .denominator = *denominator};
    const json& text = caption_member(cue, "text");
    if (!text.is_string() || text.get_ref<const std::string&>().empty() ||
        text.get_ref<const std::string&>().find('\0') != std::string::npos) {
      return media_failure(ErrorCode::invalidArgument, "Invalid subtitle cue");
    }
    auto start_ms = srt_milliseconds(*start, rounding, false);
    if (!start_ms) return std::unexpected(std::move(start_ms.error()));
    auto end_ms = srt_milliseconds(end, rounding, true);
    if (!end_ms) return std::unexpected(std::move(end_ms.error()));
    // Rounding can move both ends to the same millisecond. A start and a duration of 1/10000 s
    // each become 0 and 0 with `nearest` and are refused, while `outward` gives 0 and 1 and
    // passes.
    if (*start_ms >= *end_ms) {
      return media_failure(ErrorCode::invalidArgument, "Millisecond rounding collapsed subtitle range");
    }
    decoded.push_back(CaptionCue{.text = text.get<std::string>(), .start_ms = *start_ms, .end_ms = *end_ms});
    // The reply carries the exact times and the text as requested, not the rounded milliseconds or
    // converted line ends that go into the file.
    echoed.push_back(
        {{"duration", reduced_time_value(*duration)}, {"start", reduced_time_value(*start)}, {"text", text}});
  }
  auto file_text = write_srt(decoded);
  if (!file_text) return std::unexpected(std::move(file_text.error()));
  if (auto created = create_caption_file(*path, *file_text, writer); !created) {
    return std::unexpected(std::move(created.error()));
  }
  auto destination = playback_contract::file_url_from_local_path(*path);
  return json{{"changes", json::array()},
              {"cues", std::move(echoed)},
              {"destination", destination ? json(std::move(*destination)) : json(nullptr)}};
}

DispatchOutcome handle_caption_request(std::string_view method, const json& parameters) {
  // Any name other than this one is taken as a write, so the caller must route only the two
  // caption methods here.
  if (method == "readCaptionFile") return read_caption_file(parameters);
  return write_caption_file(parameters, write_all);
}

}  // namespace velmor::ffi
