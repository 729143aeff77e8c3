/*
 * Checks the way from request bytes to JSON values and back to reply text. Reading first refuses
 * bytes that are not UTF-8, then text that is not exactly one JSON value or nests too deeply.
 * Writing gives compact text with sorted keys, and the reply buffer must hold the same text as the
 * plain writer. The last test covers the request reader, which turns reading failures into error
 * objects.
 */
#include <velmor_ffi/json_text.hpp>

#include <string>

#include <gtest/gtest.h>

#include <velmor_ffi/request_text.hpp>

namespace velmor::ffi {
namespace {

using json = nlohmann::json;

// A depth of 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonText, NumbersKeepTheKindTheyWereWrittenIn) {
  struct Case {
    const char* text;
    json::value_t kind;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value and -9223372036854775808 the
  // smallest signed one. One step past either still parses, but as a floating-point number that
  // may lose digits. A fraction or exponent gives a float even for a whole value such as 1.0.
  const Case cases[] = {
      {"1", json::value_t::number_unsigned},
      {"18446744073709551615", json::value_t::number_unsigned},
      {"-1", json::value_t::number_integer},
      {"-9223372036854775808", json::value_t::number_integer},
      {"1.0", json::value_t::number_float},
      {"1e2", json::value_t::number_float},
      {"18446744073709551616", json::value_t::number_float},
      {"-9223372036854775809", json::value_t::number_float},
  };
  for (const auto& c : cases) {
    const auto value = parse_json_text(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(value->type(), c.kind) << c.text;
  }
}

TEST(JsonText, ObjectsHoldKeysInByteOrderAndARepeatedKeyKeepsItsLastValue) {
  // Byte order puts B (0x42) before a (0x61) and b (0x62), with the two-byte é (0xC3 0xA9) last.
  // The escaped key comes back as raw UTF-8, and `a` keeps 4, not 2.
  const auto value = parse_json_text(R"({"b":1,"\u00e9":0,"a":2,"B":3,"a":4})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(write_json_text(*value), "{\"B\":3,\"a\":4,\"b\":1,\"\xC3\xA9\":0}");
}

TEST(JsonText, AcceptsOneValueWithOnlyJsonWhiteSpaceAroundIt) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {" \t\r\n{\"a\":[]} \n", true},
      {"\"\xF0\x9F\x98\x80\"", true},  // four-byte character
      {"", false},
      {"   ", false},
      {"1 2", false},
      {"{}x", false},
      {"\f{}", false},            // form feed is not JSON white space
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"[1,]", false},
      {"// note\n1", false},
      {"1e400", false},  // not finite
      {"NaN", false},
      {"\"\\ud800\"", false},  // escaped lone surrogate
      {"{\"a\" 1}", false},
  };
  for (const auto& c : cases) {
    const auto value = parse_json_text(c.text);
    EXPECT_EQ(value.has_value(), c.accepted) << c.text;
    // The error may be read only when there is no value, so a case wrongly accepted fails on the
    // check above alone.
    if (!c.accepted && !value) {
      EXPECT_EQ(value.error(), JsonTextError::invalidJson) << c.text;
    }
  }
}

TEST(JsonText, RefusesBytesThatAreNotUtf8BeforeParsing) {
  const std::string cases[] = {
      "\"\xC0\xAF\"",          // overlong '/'
      "\"\xE0\x80\xAF\"",      // overlong three-byte form
      "\"\xED\xA0\x80\"",      // UTF-16 surrogate
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "\"\xE2\x82\"",          // truncated sequence
      "\"\x80\"",              // lone continuation byte
      "\xFF",
      "[1,\xFE]",  // also not JSON: the encoding is reported first
  };
  for (const auto& text : cases) {
    const auto value = parse_json_text(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error(), JsonTextError::notUtf8) << text;
  }
}

TEST(JsonText, NestsAtMost127Levels) {
  EXPECT_TRUE(parse_json_text(nested_arrays(127)).has_value());
  EXPECT_FALSE(parse_json_text(nested_arrays(128)).has_value());

  // Builds 127 objects around a 0, which adds no level itself. The array put around them is level
  // 128 and tips the text over the limit, so objects and arrays share one count.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  objects += "0" + std::string(127, '}');
  EXPECT_TRUE(parse_json_text(objects).has_value());
  EXPECT_FALSE(parse_json_text("[" + objects + "]").has_value());

  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parse_json_text("[\"" + std::string(300, '[') + "\\\"{\"]").has_value());
}

TEST(JsonText, WritesCompactTextInValidUtf8) {
  // White space between tokens goes away and the number kinds stay. The control character is still
  // written as an escape, while é becomes its two raw bytes.
  const auto value = parse_json_text(R"({ "z" : [ 1 , -2 , 2.5 , "\u0001\u00e9" ] , "a" : null })");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(write_json_text(*value), "{\"a\":null,\"z\":[1,-2,2.5,\"\\u0001\xC3\xA9\"]}");

  // A string the engine built from outside bytes does not break the reply.
  EXPECT_EQ(write_json_text(json("bad\xFF")), "\"bad\xEF\xBF\xBD\"");
}

// The reply buffer splices long plain strings in; every other string still goes through escaping,
// so the text is the same as the compact writer's whatever sits where.
TEST(JsonText, TheReplyBufferHoldsTheCompactText) {
  const std::string plain(70'000, 'Q');
  // Each mark once inside the long run and once in the ragged end.
  const auto with = [](const std::string& mark) { return std::string(35'001, 'x') + mark + std::string(35'000, 'x'); };
  const std::string quoted = with("\"");
  // Puts a second control character at the very end of the string, after the long run.
  const std::string controls = with("\n") + "\x1F";
  const std::string bad = with("\xFF");
  // The only character that needs escaping is the last one, so a scan that stops short of the end
  // would miss it.
  const std::string backslash = std::string(70'003, 'y') + "\\";
  const json value = {{"value",
                       {{"data", plain},
                        {"\u00e9", {plain, 1, -2.5, nullptr, true, quoted, {{"k", controls}}}},
                        {"bad", bad},
                        {"backslash", backslash},
                        {"small", "a\u0001b"},
                        {"size", {{"height", 1080.0}, {"width", 1920.0}}}}}};
  // Besides the nested value, a long string is tried alone and as two neighbours in an array, then
  // a small object and null, which have no long string at all.
  for (const json& v : {value, json(plain), json::array({plain, plain}), json{{"n", 1}}, json()}) {
    const auto buffer = write_json_buffer(v);
    // The buffer is read as a C string, so it must end in a zero byte and hold none earlier.
    EXPECT_EQ(std::string(buffer.get()), write_json_text(v));
  }
}

TEST(RequestText, AnswersEachReadingFailureWithItsErrorObject) {
  struct Case {
    const char* text;
    const char* code;
    const char* message;
  };
  // A null pointer is a bad argument, while an empty text is malformed data. In the last case 0xC3
  // opens a two-byte character that 0x28 cannot complete, so the encoding is reported.
  const Case cases[] = {
      {nullptr, "invalidArgument", "Null request"},
      {"", "malformedData", "Invalid JSON"},
      {"{\"method\":\"probe\"} {}", "malformedData", "Invalid JSON"},
      {"\"\xC3\x28\"", "malformedData", "Request is not UTF-8"},
  };
  for (const auto& c : cases) {
    const auto value = read_request_text(c.text);
    ASSERT_FALSE(value.has_value()) << (c.text ? c.text : "null");
    EXPECT_EQ(value.error().at("code"), c.code);
    EXPECT_EQ(value.error().at("message"), c.message);
    EXPECT_EQ(value.error().at("domain"), "platform");
  }
  const auto request = read_request_text(R"({"contractVersion":1,"method":"play"})");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->at("method"), "play");
}

}  // namespace
}  // namespace velmor::ffi
