/*
 * Tests reading and writing SRT captions with real files in a directory made for each test. Most
 * requests go through handle_caption_request as JSON; read_srt, write_srt and write_caption_file
 * are called directly where a test needs raw text or a byte writer of its own. Errors are mostly
 * compared as whole objects, so code, message and details are all fixed by these tests. Several
 * write tests also count the directory's entries, which reveals a leftover temporary file as well
 * as an unwanted result.
 */
#include <velmor_ffi/lib/caption_files.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmor::ffi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_literals;

// A file that cannot be opened gives an empty string, so the caller's comparison fails instead of
// an exception ending the test.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Handles ASCII input only: after the byte order mark, each character is paired with a zero byte.
// "A" becomes 41 00 in little-endian order and 00 41 in big-endian order.
std::string utf16(std::string_view ascii, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    out += little_endian ? c : '\0';
    out += little_endian ? '\0' : c;
  }
  return out;
}

json cue(json start, json duration, std::string text) {
  return {{"start", std::move(start)}, {"duration", std::move(duration)}, {"text", std::move(text)}};
}
// The numerator is sent as a string and the denominator as a number: t(1, 3) gives "1" and 3.
// Nothing is reduced here, so t(2, 4) reaches the code under test as 2/4.
json t(long long numerator, long long denominator) {
  return {{"numerator", std::to_string(numerator)}, {"denominator", denominator}};
}

// Domain media and retryable false are built in, so a comparison with this object fixes those two
// fields as well.
json media_error(const std::string& code, const std::string& message, json details = json::object()) {
  return {{"code", code},
          {"domain", "media"},
          {"message", message},
          {"platformDetails", std::move(details)},
          {"retryable", false}};
}

class CaptionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // directories. A leftover directory of the same name is removed first, because the entry
    // counts rely on an empty start.
    dir = fs::temp_directory_path() / ("velmor-captions-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The path is not percent-encoded, so names used in these tests must not contain characters that
  // need it.
  std::string url(const std::string& name) const { return "file://" + (dir / name).string(); }
  DispatchOutcome read(const std::string& name, const char* format = "srt") const {
    return handle_caption_request("readCaptionFile", {{"source", url(name)}, {"format", format}});
  }
  json write_request(const std::string& name, json cues, const char* rounding = "exact") const {
    return {{"destination", url(name)}, {"format", "srt"}, {"cues", std::move(cues)}, {"rounding", rounding}};
  }
  DispatchOutcome write(const std::string& name, json cues, const char* rounding = "exact") const {
    return handle_caption_request("writeCaptionFile", write_request(name, std::move(cues), rounding));
  }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})); }

  fs::path dir;
};

constexpr std::string_view kTwoCues =
    "1\n00:00:01,000 --> 00:00:02,500\nHello\nworld\n\n2\n00:01:00,000 --> 01:00:00,001\nBye\n";

TEST_F(CaptionFilesTest, Utf8AndBothUtf16OrdersReadAlike) {
  std::string crlf;
  // Every line break becomes CRLF, while the expected text below has a plain "\n" between Hello
  // and world: the reader has to normalise line ends.
  for (char c : kTwoCues) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  put(dir / "utf8.srt", "\xEF\xBB\xBF" + crlf);
  put(dir / "le.srt", utf16(crlf, true));
  put(dir / "be.srt", utf16(crlf, false));
  // Duration is end minus start: the second cue runs from 60000 ms to 3600001 ms, which gives
  // 3540001. The denominator stays 1000 even where the fraction could be reduced, as with
  // 1500/1000.
  const json expected = json::parse(R"({"cues": [
      {"duration": {"denominator": 1000, "numerator": "1500"}, "start": {"denominator": 1000, "numerator": "1000"},
       "text": "Hello\nworld"},
      {"duration": {"denominator": 1000, "numerator": "3540001"}, "start": {"denominator": 1000, "numerator": "60000"},
       "text": "Bye"}], "format": "srt"})");
  for (const char* name : {"utf8.srt", "le.srt", "be.srt"}) {
    auto document = read(name);
    ASSERT_TRUE(document) << name << " " << document.error().dump();
    EXPECT_EQ(*document, expected) << name;
  }
}

TEST_F(CaptionFilesTest, ReadingRefusesWithTheLineThatBroke) {
  struct Case {
    std::string text;
    json error;  // null: reads, with the given number of cues
    std::size_t cues = 0;
  };
  // Lines count from 1, and the number is sent as a string.
  const auto at = [](const char* message, int line) {
    return media_error("malformedData", message, {{"line", std::to_string(line)}});
  };
  // Empty lines before a counter are skipped, but a line of spaces is not empty and fails as a
  // counter. "1" has no second line, while "1\n" has an empty one, hence the two messages. Hours
  // need at least two digits and may have more; a colon may stand before the milliseconds, a full
  // stop may not. The s suffix keeps NUL bytes inside the literals. The UTF-16 failures are an odd
  // byte count and the high surrogate D800 followed by an ordinary character; a byte order mark
  // alone reads as no cues.
  const Case cases[] = {
      {"", nullptr, 0},
      {"\n\n  \n", at("Expected numeric cue counter", 3)},
      {"\n\n\n", nullptr, 0},
      {"1", at("Missing timing line", 2)},
      {"1\n", at("Expected start --> end", 2)},
      {"x\n", at("Expected numeric cue counter", 1)},
      {"1\n00:00:01,000 --> 00:00:02,000 X1:10\nHi\n", at("Invalid SRT timestamp", 2)},
      {"1\n00:00:01.000 --> 00:00:02,000\nHi\n", at("Invalid SRT timestamp", 2)},
      {"1\n0:00:01,000 --> 00:00:02,000\nHi\n", at("Invalid SRT timestamp", 2)},
      {"1\n00:60:01,000 --> 00:00:02,000\nHi\n", at("Invalid SRT timestamp", 2)},
      {"1\n00:00:01:500 --> 100:00:00,000\nHi\n", nullptr, 1},
      {"1\n00:00:01,000 --> 00:00:01,000\nHi\n", at("Subtitle end must follow start", 2)},
      {"1\n00:00:01,000 --> 00:00:02,000 --> 00:00:03,000\nHi\n", at("Expected start --> end", 2)},
      {"1\n00:00:01,000 --> 00:00:02,000\n", at("Missing subtitle text", 3)},
      {"1\n9999999999999999:00:00,000 --> 9999999999999999:00:00,001\nHi\n", at("SRT timestamp overflow", 2)},
      {"1\n00:00:01,000 --> 00:00:02,000\nH\0i\n"s, media_error("malformedData", "NUL in subtitle document")},
      {"\xC3(", media_error("malformedData", "Invalid subtitle character encoding")},
      {"\xFF\xFE\x00"s, media_error("malformedData", "Invalid subtitle character encoding")},
      {"\xFF\xFE\x00\xD8\x41\x00"s, media_error("malformedData", "Invalid subtitle character encoding")},
      {"\xFF\xFE", nullptr, 0},
  };
  for (const Case& c : cases) {
    auto cues = read_srt(c.text);
    if (c.error.is_null()) {
      ASSERT_TRUE(cues) << c.text << " " << cues.error().dump();
      EXPECT_EQ(cues->size(), c.cues) << c.text;
    } else {
      ASSERT_FALSE(cues) << c.text;
      EXPECT_EQ(cues.error(), c.error) << c.text;
    }
  }
  // The last field is milliseconds even after a colon, so the start is 1500; 100 hours are
  // 360000000 ms.
  EXPECT_EQ((*read_srt("1\n00:00:01:500 --> 100:00:00,000\nHi\n"))[0],
            (CaptionCue{.text = "Hi", .start_ms = 1500, .end_ms = 360000000}));
  // 3600000 + 120000 + 3000 + 4 = 3723004.
  EXPECT_EQ((*read_srt("1\n01:02:03,004 --> 01:02:03,005\nHi\n"))[0].start_ms, 3723004);
  std::string long_text = "1\n00:00:01,000 --> 00:00:02,000\n" + std::string(65536, 'a') + "\n";
  EXPECT_TRUE(read_srt(long_text));
  // The line break inside a cue counts towards its size: 65535 + 1 + 1 = 65537 bytes, one more
  // than the 65536 accepted above.
  long_text = "1\n00:00:01,000 --> 00:00:02,000\n" + std::string(65535, 'a') + "\nb\n";
  EXPECT_EQ(read_srt(long_text).error(), media_error("resourceExhausted", "Subtitle cue exceeds byte limit"));
}

TEST_F(CaptionFilesTest, FileLevelRefusals) {
  EXPECT_EQ(read("missing.srt").error()["code"], "resourceMissing");
  EXPECT_EQ(read("missing.srt").error()["platformDetails"]["path"], (dir / "missing.srt").string());
  put(dir / "big.srt", std::string(kCaptionByteLimit + 1, '\n'));
  EXPECT_EQ(read("big.srt").error(), media_error("resourceExhausted", "Subtitle input exceeds byte limit"));
  // The limit is inclusive: a file of exactly this size is read, and as it holds nothing but line
  // breaks it has no cues.
  put(dir / "limit.srt", std::string(kCaptionByteLimit, '\n'));
  EXPECT_TRUE(read("limit.srt"));
  // The file does not exist, yet the error is unsupported and not resourceMissing, so the format
  // is turned down first.
  const auto itt = read("nothing-here.itt", "iTunesTimedText");
  EXPECT_EQ(itt.error(), media_error("unsupported", "Native iTT/SCC captions are not implemented on Windows",
                                     {{"reason", "notImplemented"}}));
  EXPECT_EQ(handle_caption_request("readCaptionFile", {{"source", "a.srt"}, {"format", "srt"}}).error(),
            media_error("invalidArgument", "Caption import needs a local source and format"));
  EXPECT_EQ(handle_caption_request("readCaptionFile", {{"source", url("x")}, {"format", "vtt"}}).error(),
            media_error("invalidArgument", "Unknown caption file format"));
  EXPECT_EQ(handle_caption_request("readCaptionFile", {{"source", url("x")}}).error(),
            media_error("invalidArgument", "Missing caption file format"));
}

TEST_F(CaptionFilesTest, WritingRoundsToMillisecondsAsAsked) {
  // The cue runs from 333.33 ms to 666.67 ms. Nearest gives 333 and 667, and outward, which lowers
  // the start and raises the end, gives the same; exact refuses because neither time is a whole
  // millisecond.
  const json third = json::array({cue(t(1, 3), t(1, 3), "Hi")});
  EXPECT_EQ(write("exact.srt", third).error(),
            media_error("invalidArgument", "SRT requires explicit rounding for submillisecond timestamps"));
  EXPECT_FALSE(fs::exists(dir / "exact.srt"));
  for (const char* rounding : {"nearest", "outward"}) {
    const std::string name = std::string(rounding) + ".srt";
    auto result = write(name, third, rounding);
    ASSERT_TRUE(result) << result.error().dump();
    EXPECT_EQ(bytes_of(dir / name), "1\n00:00:00,333 --> 00:00:00,667\nHi\n\n") << rounding;
    EXPECT_EQ((*result)["destination"], url(name));
  }
  // The end lies at 0.33 ms. Nearest rounds it to 0, equal to the start, and is refused; outward
  // raises it to 1 ms.
  const json tiny = json::array({cue(t(0, 1), t(1, 3000), "Hi")});
  EXPECT_EQ(write("tiny.srt", tiny, "nearest").error(),
            media_error("invalidArgument", "Millisecond rounding collapsed subtitle range"));
  // The same name can be used again because the refused write above created no file; an existing
  // one would be refused.
  ASSERT_TRUE(write("tiny.srt", tiny, "outward"));
  EXPECT_EQ(bytes_of(dir / "tiny.srt"), "1\n00:00:00,000 --> 00:00:00,001\nHi\n\n");

  // The reply gives times in lowest terms, 2/4 as 1/2 and 4000/1000 as 4/1, and returns the text
  // with its CRLF. The file gets a plain line feed and the end 0.5 + 4 = 4.5 s.
  auto echoed = write("echo.srt", json::array({cue(t(2, 4), t(0 + 4000, 1000), "a\r\nb")}));
  ASSERT_TRUE(echoed) << echoed.error().dump();
  EXPECT_EQ(*echoed, json::parse(R"({"changes": [], "cues": [{"duration": {"denominator": 1, "numerator": "4"},
      "start": {"denominator": 2, "numerator": "1"}, "text": "a\r\nb"}], "destination": ")" +
                                 url("echo.srt") + R"("})"));
  EXPECT_EQ(bytes_of(dir / "echo.srt"), "1\n00:00:00,500 --> 00:00:04,500\na\nb\n\n");
  // 360000 s are 100 hours, so the hours field grows to three digits instead of wrapping.
  ASSERT_TRUE(write("hours.srt", json::array({cue(t(360000, 1), t(1, 1), "x")})));
  EXPECT_EQ(bytes_of(dir / "hours.srt"), "1\n100:00:00,000 --> 100:00:01,000\nx\n\n");
}

TEST_F(CaptionFilesTest, WritingRefusesBadCuesBeforeAnyFileExists) {
  struct Case {
    json cues;
    const char* rounding;
    json error;
  };
  // A blank line inside the text would end the cue for a reader of the file, so it is refused.
  // Text of nothing but a line break counts as blank lines, while an empty string has a message of
  // its own. The largest signed 64-bit number of seconds leaves no room to add the duration.
  const Case cases[] = {
      {json::array({cue(t(0, 1), t(1, 1), "a\n\nb")}), "exact",
       media_error("invalidArgument", "SRT cue requires nonempty lines without NUL")},
      {json::array({cue(t(0, 1), t(1, 1), "\r\n")}), "exact",
       media_error("invalidArgument", "SRT cue requires nonempty lines without NUL")},
      {json::array({cue(t(0, 1), t(1, 1), "")}), "exact", media_error("invalidArgument", "Invalid subtitle cue")},
      {json::array({cue(t(-1, 1), t(1, 1), "a")}), "exact",
       media_error("invalidArgument", "Subtitle range must be positive and nonnegative")},
      {json::array({cue(t(0, 1), t(0, 1), "a")}), "exact",
       media_error("invalidArgument", "Subtitle range must be positive and nonnegative")},
      {json::array({cue({{"numerator", "1x"}, {"denominator", 1}}, t(1, 1), "a")}), "exact",
       media_error("malformedData", "Invalid media time numerator")},
      {json::array({cue(t(0, 1), {{"numerator", "1"}, {"denominator", 0}}, "a")}), "exact",
       media_error("malformedData", "Invalid media time denominator")},
      {json::array({cue(t(9223372036854775807LL, 1), t(1, 1), "a")}), "exact",
       media_error("invalidArgument", "Invalid media time")},
      {json::array({cue(t(0, 1), t(1, 1), "a")}), "sideways",
       media_error("invalidArgument", "Unknown SRT time rounding")},
  };
  for (const Case& c : cases) {
    auto result = write("bad.srt", c.cues, c.rounding);
    ASSERT_FALSE(result) << c.cues.dump();
    EXPECT_EQ(result.error(), c.error) << c.cues.dump();
  }
  // All cases use the same file name, so one count at the end covers them all, temporary files
  // included.
  EXPECT_EQ(entries(), 0U);
}

TEST_F(CaptionFilesTest, AnExistingFileIsNeverReplaced) {
  put(dir / "taken.srt", "mine");
  auto result = write("taken.srt", json::array({cue(t(0, 1), t(1, 1), "a")}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()["code"], "invalidArgument");
  // The literal 17 is the value of EEXIST on Linux.
  EXPECT_EQ(result.error()["message"], std::string(std::strerror(EEXIST)) + " (os error 17)");
  EXPECT_EQ(bytes_of(dir / "taken.srt"), "mine");
  EXPECT_EQ(entries(), 1U) << "no temporary file is left behind";
  ASSERT_TRUE(write("fresh.srt", json::array({cue(t(0, 1), t(1, 1), "a")})));
  // taken.srt was made by a plain stream and has the rights the process's umask allows. A file
  // created with tighter rights, as mkstemp does, would differ here.
  EXPECT_EQ(fs::status(dir / "fresh.srt").permissions(), fs::status(dir / "taken.srt").permissions())
      << "created like any other new file";
}

TEST_F(CaptionFilesTest, AFailedWriteLeavesNoFile) {
  // Imitates a disk that fills midway: half of the bytes really reach the descriptor before the
  // error number is returned, so there is partial content to clean up.
  const auto half_then_full = [](int fd, std::string_view bytes) {
    (void)!::write(fd, bytes.data(), bytes.size() / 2);
    return ENOSPC;
  };
  auto result =
      write_caption_file(write_request("full.srt", json::array({cue(t(0, 1), t(1, 1), "abcdef")})), half_then_full);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()["code"], "failed");
  EXPECT_EQ(result.error()["platformDetails"]["path"], (dir / "full.srt").string());
  EXPECT_EQ(entries(), 0U);
}

TEST_F(CaptionFilesTest, OfTwoRacingWritesOneWinsWhole) {
  json a = json::array(), b = json::array();
  for (int i = 0; i < 2000; ++i) {
    // The two texts differ in length and wording, and 2000 cues make the files long, so a mixture
    // of both writers would show up below.
    a.push_back(cue(t(i, 1), t(1, 1), "first writer"));
    b.push_back(cue(t(i, 1), t(1, 1), "second"));
  }
  DispatchOutcome first, second;
  std::thread one([&] { first = write("race.srt", a); });
  std::thread two([&] { second = write("race.srt", b); });
  one.join();
  two.join();
  // Exactly one write may succeed. Both threads are joined by now, so their outcomes can be read
  // without a lock.
  ASSERT_NE(first.has_value(), second.has_value());
  // Parsing the file and writing it again must give the same bytes, which a file cut off or
  // overwritten in part would hardly do.
  const auto expected = *write_srt(*read_srt(bytes_of(dir / "race.srt")));
  const std::string text = bytes_of(dir / "race.srt");
  EXPECT_EQ(text, expected);
  EXPECT_EQ(read_srt(text)->size(), 2000U);
  EXPECT_EQ(read_srt(text)->front().text, first ? "first writer" : "second");
  EXPECT_EQ(entries(), 1U);
}

}  // namespace
}  // namespace velmor::ffi
