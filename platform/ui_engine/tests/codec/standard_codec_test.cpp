/*
 * Pins down the binary message form byte by byte and checks that values survive the trip through
 * it and through JSON. Hand-written tables fix the expected bytes, so a change that encoder and
 * decoder share still shows; seeded random values then cover combinations the tables miss. The
 * remaining checks are about refusal: malformed or cut-off input, nesting that is too deep, and
 * values that the target form cannot hold.
 */
#include <velmor_ui_engine/standard_codec.hpp>

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include <velmor_ui_engine/json_convert.hpp>

namespace velmor::ui_engine {
namespace {

using Bytes = ChannelBytes;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

struct GoldenCase {
  const char* name;
  ChannelValue value;
  Bytes bytes;
};

TEST(StandardCodecGolden, EncodesAndDecodesTheWireForm) {
  // The lengths sit on the borders of the size form: 253 fits in one byte, 254 is the first to
  // need 0xFE and two bytes, and 65536 the first to need 0xFF and four, low byte first.
  const std::string s253(253, 'x'), s254(254, 'x'), s65536(65536, 'x');
  auto withText = [](std::uint8_t type, Bytes size, const std::string& text) {
    Bytes out{type};
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), text.begin(), text.end());
    return out;
  };
  // Doubles and typed lists are padded with zeros so that their data starts at a multiple of the
  // element size. A lone double has its type at offset 0, seven zeros and its data at 8; the
  // float32 list ends its size at offset 2 and pads to 4. A plain int64 is not padded.
  const std::vector<GoldenCase> cases = {
      {"null", ChannelValue(), {0x00}},
      {"true", ChannelValue(true), {0x01}},
      {"false", ChannelValue(false), {0x02}},
      {"int32 1", ChannelValue(1), {0x03, 0x01, 0x00, 0x00, 0x00}},
      {"int64 2^31", channelInteger(std::int64_t{1} << 31), {0x04, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}},
      {"double 1.0 alone", ChannelValue(1.0), concat({{0x06}, repeat(0, 7), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}})},
      {"text 253", ChannelValue(s253), withText(0x07, {0xFD}, s253)},
      {"text 254", ChannelValue(s254), withText(0x07, {0xFE, 0xFE, 0x00}, s254)},
      {"text 65536", ChannelValue(s65536), withText(0x07, {0xFF, 0x00, 0x00, 0x01, 0x00}, s65536)},
      {"map of list",
       ChannelMap{{"a", ChannelList{true, ChannelValue()}}},
       {0x0D, 0x01, 0x07, 0x01, 0x61, 0x0C, 0x02, 0x01, 0x00}},
      // The element data of a typed list is aligned from the message start: the list's size
      // byte ends at offset 7, one zero pads the data to offset 8.
      {"int32 list after a text",
       ChannelList{"a", std::vector<std::int32_t>{1, -1}},
       {0x0C, 0x02, 0x07, 0x01, 0x61, 0x09, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"float32 list", std::vector<float>{1.0f}, {0x0E, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F}},
      {"float64 list", std::vector<double>{2.0}, concat({{0x0B, 0x01}, repeat(0, 6), {0, 0, 0, 0, 0, 0, 0, 0x40}})},
      {"int64 list", std::vector<std::int64_t>{-1}, concat({{0x0A, 0x01}, repeat(0, 6), repeat(0xFF, 8)})},
      {"bytes", ChannelBytes{1, 2}, {0x08, 0x02, 0x01, 0x02}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StandardMessageCodec::encode(c.value), c.bytes) << c.name;
    const auto decoded = StandardMessageCodec::decode(c.bytes);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.value) << c.name;
  }
}

TEST(StandardCodecGolden, MethodCallAndEnvelopes) {
  const auto call = StandardMethodCodec::encodeMethodCall({"createSession", ChannelMap{{"contractVersion", 1}}});
  // A call is the method name as text followed directly by the argument value; 13 and 15 are the
  // lengths of the two names.
  Bytes expected{0x07, 13};
  for (char ch : std::string("createSession")) expected.push_back(static_cast<std::uint8_t>(ch));
  expected.insert(expected.end(), {0x0D, 0x01, 0x07, 15});
  for (char ch : std::string("contractVersion")) expected.push_back(static_cast<std::uint8_t>(ch));
  expected.insert(expected.end(), {0x03, 0x01, 0x00, 0x00, 0x00});
  EXPECT_EQ(call, expected);
  const auto decoded = StandardMethodCodec::decodeMethodCall(call);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->method, "createSession");
  EXPECT_EQ(decoded->arguments, (ChannelMap{{"contractVersion", 1}}));

  EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope(true), (Bytes{0x00, 0x01}));
  // The double after the kind byte is aligned from the envelope start.
  EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope(1.0),
            concat({{0x00, 0x06}, repeat(0, 6), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}}));
  // After the kind byte come code, message and details. An absent message is written as null,
  // 0x00, but an absent stack trace is left out, so the bytes end with the details.
  const Bytes error{0x01, 0x07, 0x01, 'c', 0x00, 0x03, 0x05, 0x00, 0x00, 0x00};
  EXPECT_EQ(StandardMethodCodec::encodeErrorEnvelope({"c", std::nullopt, 5, std::nullopt}), error);
  auto envelope = StandardMethodCodec::decodeEnvelope(error);
  // The outer result tells whether the bytes could be read, the inner one whether the call
  // succeeded, so both are checked before error() is used.
  ASSERT_TRUE(envelope);
  ASSERT_FALSE(*envelope);
  EXPECT_EQ(envelope->error().code, "c");
  EXPECT_FALSE(envelope->error().message);
  EXPECT_EQ(envelope->error().details, ChannelValue(5));

  const auto traced = StandardMethodCodec::encodeErrorEnvelope({"c", "m", ChannelValue(), "trace"});
  envelope = StandardMethodCodec::decodeEnvelope(traced);
  ASSERT_TRUE(envelope && !*envelope);
  EXPECT_EQ(envelope->error().message, "m");
  EXPECT_EQ(envelope->error().stackTrace, "trace");
}

TEST(StandardCodecErrors, RefusesMalformedMessages) {
  // The overruns announce more than follows: the text claims five bytes and has one, and the large
  // size claims 2147483647 and has none.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"type 5", {0x05, 0x01, 0x30}},
      {"unknown type", {0x0F}},
      {"int32 overrun", {0x03, 0x01, 0x00}},
      {"text overrun", {0x07, 0x05, 'a'}},
      {"large size overrun", {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"list count overrun", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"typed list overrun", {0x0A, 0x02, 0, 0, 0, 0, 0, 0, 1}},
      {"trailing bytes", {0x00, 0x00}},
      {"double without padding", {0x06, 0x00}},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(StandardMessageCodec::decode(bytes)) << name;
  }
  Bytes nested;
  // Well formed apart from its depth: lists of one element each, closed by a null. Only the depth
  // limit can refuse it.
  for (int i = 0; i < StandardMessageCodec::maxDepth + 2; ++i) nested.insert(nested.end(), {0x0C, 0x01});
  nested.push_back(0x00);
  EXPECT_FALSE(StandardMessageCodec::decode(nested)) << "nesting beyond the limit";

  EXPECT_FALSE(StandardMethodCodec::decodeMethodCall(Bytes{0x03, 1, 0, 0, 0, 0x00})) << "name not text";
  EXPECT_FALSE(StandardMethodCodec::decodeEnvelope(Bytes{0x02, 0x00})) << "unknown envelope kind";
  EXPECT_FALSE(StandardMethodCodec::decodeEnvelope(Bytes{0x01, 0x00, 0x00, 0x00})) << "code not text";
  EXPECT_FALSE(StandardMethodCodec::decodeEnvelope(Bytes{0x00, 0x00, 0x00})) << "trailing after success";
}

// A random value of every kind, nested a few levels.
ChannelValue randomValue(std::mt19937_64& rng, int depth) {
  // Beyond depth 3 the last two kinds, list and map, are left out, which ends the recursion:
  // containers occur at depths 0 to 3, and depth 4 holds plain values and typed lists only.
  const int kinds = depth > 3 ? 11 : 13;
  switch (rng() % kinds) {
    case 0:
      return {};
    case 1:
      return rng() % 2 == 0;
    case 2:
      return static_cast<std::int32_t>(rng());
    case 3:
      return static_cast<std::int64_t>(rng());
    case 4:
      return std::ldexp(static_cast<double>(rng() % 100000) - 50000, static_cast<int>(rng() % 40) - 20);
    case 5:
      return std::string(rng() % 300, static_cast<char>('a' + rng() % 26));
    case 6:
      return ChannelBytes(rng() % 70000, static_cast<std::uint8_t>(rng()));
    case 7:
      return std::vector<std::int32_t>(rng() % 9, static_cast<std::int32_t>(rng()));
    case 8:
      return std::vector<std::int64_t>(rng() % 9, static_cast<std::int64_t>(rng()));
    case 9:
      return std::vector<float>(rng() % 9, 0.5f);
    case 10:
      return std::vector<double>(rng() % 9, -0.25);
    case 11: {
      ChannelList list;
      for (std::size_t i = rng() % 6; i > 0; --i) list.push_back(randomValue(rng, depth + 1));
      return list;
    }
    default: {
      ChannelMap map;
      for (std::size_t i = rng() % 6; i > 0; --i) map.append(randomValue(rng, depth + 1), randomValue(rng, depth + 1));
      return map;
    }
  }
}

TEST(StandardCodecRoundTrip, SeededValuesSurviveAndTruncationsFail) {
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 300; ++i) {
    const auto value = randomValue(rng, 0);
    // The leading text shifts every alignment.
    const auto bytes = StandardMessageCodec::encode(ChannelList{"x", value});
    const auto decoded = StandardMessageCodec::decode(bytes);
    ASSERT_TRUE(decoded) << "case " << i << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, (ChannelList{"x", value})) << "case " << i;
    if (bytes.size() > 1) {
      // The length is 0 to size - 1, so at least one byte is missing. The six bytes for a null
      // value are cut to 0 to 5, and no such prefix may pass for a whole message.
      const auto cut = std::span(bytes).first(rng() % bytes.size());
      EXPECT_FALSE(StandardMessageCodec::decode(cut)) << "case " << i << " cut at " << cut.size();
    }
  }
}

TEST(StandardCodecRoundTrip, EightMegabytesOfBytes) {
  ChannelBytes big(8 << 20);
  // 31 is odd, so the pattern repeats only after 256 bytes and neighbours differ, which makes a
  // lost or shifted byte visible; index 9 gives 279, stored as 23.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  const auto decoded = StandardMessageCodec::decode(StandardMessageCodec::encode(big));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded->as<ChannelBytes>(), big);
}

TEST(ChannelJson, AppNumbersKeepTheirKind) {
  using Json = nlohmann::ordered_json;
  const auto value = channelValueFromJson(Json::parse(R"({"one":1,"big":1099511627776,"real":1.0,"neg":-2147483648,
      "list":[true,null,"t"],"z":{"b":1,"a":2}})"));
  ASSERT_TRUE(value);
  const auto& map = *value->as<ChannelMap>();
  // Integers take the narrowest kind that holds them: 1099511627776 needs int64, while -2147483648
  // is the lowest int32 and stays one. 1.0 stays a double though its value is whole.
  EXPECT_TRUE(map.find("one")->is<std::int32_t>());
  EXPECT_TRUE(map.find("big")->is<std::int64_t>());
  EXPECT_TRUE(map.find("real")->is<double>());
  EXPECT_TRUE(map.find("neg")->is<std::int32_t>());
  // Object order is kept both ways.
  const auto& inner = *map.find("z")->as<ChannelMap>();
  EXPECT_EQ(*inner.entries()[0].first.as<std::string>(), "b");
  const auto back = jsonFromChannelValue(*value);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dump(),
            R"({"one":1,"big":1099511627776,"real":1.0,"neg":-2147483648,"list":[true,null,"t"],"z":{"b":1,"a":2}})");

  // 2^63 is one past the largest int64 and is refused, not wrapped to a negative number.
  EXPECT_FALSE(channelValueFromJson(Json(std::uint64_t{1} << 63)));
  // JSON has only text keys and no NaN, so these conversions fail and do not invent a substitute.
  EXPECT_FALSE(jsonFromChannelValue(ChannelMap{{ChannelValue(1), ChannelValue()}})) << "integer key";
  EXPECT_FALSE(jsonFromChannelValue(ChannelValue(std::nan(""))));
  EXPECT_EQ(jsonFromChannelValue(ChannelBytes{1, 255})->dump(), "[1,255]");
}

}  // namespace
}  // namespace velmor::ui_engine
