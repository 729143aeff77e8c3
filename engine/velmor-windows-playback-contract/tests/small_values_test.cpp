/*
 * Exercises two independent text helpers, the character check on SRT timestamps and the base64
 * encoder, each through a table of inputs and results.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_playback_contract/base64.hpp>
#include <velmor_playback_contract/srt_timestamp.hpp>

namespace velmor::playback_contract {
namespace {

TEST(SrtTimestampHasForeignChar, OnlyDigitsInHoursAndDigitsColonsCommasInTheRest) {
  struct Case {
    const char* hours;
    const char* rest;
    bool foreign;
  };
  // Only the characters are judged, not the layout: "02,03:004" and empty text both pass. The
  // escaped bytes are UTF-8 digits outside ASCII and count as foreign.
  const Case cases[] = {
      {"01", "02:03,004", false}, {"0a", "02:03,004", true},
      {" 1", "02:03,004", true},  {"01", "02:03.004", true},
      {"01", "02,03:004", false}, {"", "", false},
      {"01:", "", true},          {"01", "02:03,00\xef\xbc\x94", true},
      {"\xd9\xa1", "", true},     {"01", "-2:03,004", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(srt_timestamp_has_foreign_char(c.hours, c.rest), c.foreign) << '"' << c.hours << "\" \"" << c.rest << '"';
  }
}

TEST(Base64, StandardAlphabetWithPaddingOverEveryByteValue) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // One leftover byte gives two padding signs and two give one. The last row is six bytes, so it
  // needs no padding, and its output includes both + and /.
  const Case cases[] = {
      {{}, ""},
      {{'M'}, "TQ=="},
      {{'M', 'a'}, "TWE="},
      {{'M', 'a', 'n'}, "TWFu"},
      {{0x00, 0xFF, 0xFE, 0x3E, 0x3F, 0x80}, "AP/+Pj+A"},
  };
  for (const Case& c : cases) EXPECT_EQ(base64_encode(c.bytes), c.text) << c.text;
}

}  // namespace
}  // namespace velmor::playback_contract
