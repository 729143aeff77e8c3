#include <velmor_playback_contract/srt_timestamp.hpp>
#include <velmor_playback_contract/thumbnail_value.hpp>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

using Json = nlohmann::json;

TEST(SrtTimestampHasForeignChar, OnlyDigitsInHoursAndDigitsColonsCommasInTheRest) {
  struct Case {
    const char* hours;
    const char* rest;
    bool foreign;
  };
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

TEST(ThumbnailsValue, OneObjectPerThumbnailInOrder) {
  std::vector<Thumbnail> thumbnails;
  thumbnails.push_back({{0, 1}, Time{1, 30}, 160, 90, ThumbnailFormat::jpeg, {'M', 'a', 'n'}});
  thumbnails.push_back({{1, 2}, std::nullopt, 2, 1, ThumbnailFormat::png, {'M', 'a'}});
  thumbnails.push_back({{-3, 1}, Time{-3, 1}, 0, 0, ThumbnailFormat::png, {'M'}});
  const Json value = thumbnails_value(std::move(thumbnails));
  const Json expected = Json::parse(R"([
      {"requestedTime": {"numerator": "0", "denominator": 1}, "actualTime": {"numerator": "1", "denominator": 30},
       "width": 160, "height": 90, "format": "jpeg", "data": "TWFu"},
      {"requestedTime": {"numerator": "1", "denominator": 2}, "actualTime": null,
       "width": 2, "height": 1, "format": "png", "data": "TWE="},
      {"requestedTime": {"numerator": "-3", "denominator": 1}, "actualTime": {"numerator": "-3", "denominator": 1},
       "width": 0, "height": 0, "format": "png", "data": "TQ=="}])");
  EXPECT_EQ(value, expected);
  EXPECT_EQ(thumbnails_value({}), Json::array());
}

TEST(ThumbnailValue, EncodesAllByteValues) {
  Thumbnail thumbnail{{0, 1}, std::nullopt, 1, 1, ThumbnailFormat::png, {0x00, 0xFF, 0xFE, 0x3E, 0x3F, 0x80}};
  EXPECT_EQ(thumbnail_value(std::move(thumbnail))["data"], "AP/+Pj+A");
}

}  // namespace
}  // namespace velmor::playback_contract
