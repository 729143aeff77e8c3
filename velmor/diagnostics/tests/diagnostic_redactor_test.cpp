/*
 * Pins down what the redactor removes from free text and from JSON values, and how much of either
 * it keeps. Strings go through `text`, which replaces secrets and places inside them; maps and
 * lists go through `value`, which also judges the keys and bounds size and depth. Near misses that
 * must stay unchanged are tested next to the real hits.
 */
#include <velmor/diagnostics/diagnostic_redactor.hpp>

#include <string>

#include <gtest/gtest.h>

namespace velmor::diagnostics {
namespace {

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

// How far a match runs differs by kind. A local path runs on over spaces, so " failed" goes with
// /home/me/a.mov, and ends at a semicolon, comma or quote. A URL ends at the space, so " y" is
// kept.
TEST(DiagnosticRedactorText, RemovesSecretsUrlsPathsAndAddresses) {
  // An assignment hides its value up to a comma or semicolon and loses the spaces around its sign,
  // which becomes "=". In the Authorization case it takes the whole "Bearer abc.def".
  const TextCase cases[] = {
      {"bearer header", "Authorization: Bearer abc.def", "Authorization=[redacted]"},
      {"bearer alone", "sent bearer abc.def, then", "sent Bearer [redacted], then"},
      {"password keeps the rest", "password=hunter2, next", "password=[redacted], next"},
      {"key word as written", "API-KEY: x", "API-KEY=[redacted]"},
      {"access token", "access_token = abc;more", "access_token=[redacted];more"},
      {"provider key", "key sk-abc_DEF-123 used", "key [redacted] used"},
      {"url", "see https://u:p@example.com:8443/a/b?q=1#f", "see https://example.com/[redacted]"},
      {"url host lower case", "at http://Example.COM", "at http://example.com/[redacted]"},
      {"url without host", "at http://:80/x", "at [url]"},
      {"url host under a local folder name", "https://home/x y", "https://home/[redacted] y"},
      {"drive path", "C:\\Users\\me\\clip.mp4;rest", "[local-path];rest"},
      {"network path", "\\\\server\\share\\x", "[local-path]"},
      {"home path", "open /home/me/a.mov failed", "open [local-path]"},
      {"root path", "/root/x.mp4", "[local-path]"},
      {"portal path", "\"/run/user/1000/doc/ab/x.mp4\"", "\"[local-path]\""},
      {"file url", "file:///tmp/a b,c", "[local-path],c"},
      {"other folder kept", "/usr/lib/x.so", "/usr/lib/x.so"},
      {"email", "mail bob@example.org now", "mail [email] now"},
      {"plain text", "message tokens promptCount", "message tokens promptCount"},
      {"colons without a key word", "at 12:30, ratio=3", "at 12:30, ratio=3"},
      {"spaced assignment", "Secret :\t abc;x", "Secret=[redacted];x"},
      {"drive path with a slash", "see D:/clips/a.mp4", "see [local-path]"},
      {"slashes without a local folder", "a/b and c\\d", "a/b and c\\d"},
  };
  const DiagnosticRedactor redactor;
  for (const auto& c : cases) EXPECT_EQ(redactor.text(c.input), c.expected) << c.name;
}

TEST(DiagnosticRedactorText, CutsLongTextsAfterTheLimitInUtf16Units) {
  const DiagnosticRedactor redactor;
  const std::string cutMark = "\xE2\x80\xA6[truncated]";
  // The mark comes on top of the limit: 10,000 units give 8192 and the mark, while exactly 8192
  // pass uncut.
  EXPECT_EQ(redactor.text(std::string(10'000, 'a')), std::string(8192, 'a') + cutMark);
  EXPECT_EQ(redactor.text(std::string(8192, 'a')), std::string(8192, 'a'));
  // U+1F600 is two UTF-16 units: a limit of 3 keeps one of them and the next 'a', not a half.
  EXPECT_EQ(redactor.text("\xF0\x9F\x98\x80"
                          "ab",
                          3),
            "\xF0\x9F\x98\x80"
            "a" +
                cutMark);
  // The emoji would fill units 2 and 3; with a limit of 2 it goes entirely, not by half.
  EXPECT_EQ(redactor.text("a\xF0\x9F\x98\x80", 2), "a" + cutMark);
  // Invalid UTF-8 is matched around, not an error.
  EXPECT_EQ(redactor.text("\xFF\xFE password=x"), "\xFF\xFE password=[redacted]");
}

TEST(DiagnosticRedactorValue, ReplacesPrivateKeysWhateverTheirValue) {
  const DiagnosticRedactor redactor;
  // The private values are a map, a list, strings and a number, and all become the same text;
  // `tokens` and `promptCount` only resemble private names.
  const DiagnosticValue input = {{"Prompt", {{"text", "hi"}}},
                                 {"requestBody", DiagnosticValue::array({1, 2})},
                                 {"apiKey", "k"},
                                 {"refresh_token", "t"},
                                 {"auth-token", "t"},
                                 {"credentialId", 3},
                                 {"message", "kept"},
                                 {"tokens", 12},
                                 {"promptCount", 2}};
  const DiagnosticValue out = redactor.value(input);
  for (const char* key : {"Prompt", "requestBody", "apiKey", "refresh_token", "auth-token", "credentialId"}) {
    EXPECT_EQ(out[key], "[redacted]") << key;
  }
  EXPECT_EQ(out["message"], "kept");
  EXPECT_EQ(out["tokens"], 12);
  EXPECT_EQ(out["promptCount"], 2);
}

TEST(DiagnosticRedactorValue, KnowsThePrivateKeysByTheirWholeNameInAnyCase) {
  // A single character may stand between the two words, even a two-byte one, but not a line feed
  // or two hyphens. Ending in a private word is not enough: `_token` is private, `user_token` is
  // not.
  const std::pair<const char*, bool> cases[] = {
      {"Authorization", true},  {"cookie", true},     {"COOKIES", true},     {"password", true},
      {"secret", true},         {"token", true},      {"_token", true},      {"accessToken", true},
      {"refresh_token", true},  {"auth-token", true}, {"authtoken", true},   {"credential", true},
      {"credentialId", true},   {"apiKey", true},     {"api_key", true},     {"apikey", true},
      {"api\xC3\xA9key", true}, {"prompt", true},     {"messages", true},    {"responseBody", true},
      {"requestBody", true},    {"message", false},   {"tokens", false},     {"promptCount", false},
      {"api\nkey", false},      {"api--key", false},  {"user_token", false}, {"passwords", false},
  };
  for (const auto& [key, isPrivate] : cases) EXPECT_EQ(DiagnosticRedactor::isPrivateKey(key), isPrivate) << key;
}

TEST(DiagnosticRedactorValue, BoundsKeysEntriesItemsAndDepth) {
  const DiagnosticRedactor redactor;
  const std::string cutMark = "\xE2\x80\xA6[truncated]";
  DiagnosticValue map = DiagnosticValue::object();
  // With the long key the map has 101 entries, of which the first 64 in insertion order stay;
  // sorted by name, k10 would follow k1 and k63 would not be last.
  for (int i = 0; i < 100; ++i) map["k" + std::to_string(i)] = i;
  map[std::string(200, 'x')] = 1;
  const DiagnosticValue keptMap = redactor.value(map);
  ASSERT_EQ(keptMap.size(), 64u);
  EXPECT_EQ(keptMap.begin().key(), "k0");
  EXPECT_EQ((--keptMap.end()).key(), "k63");
  // Needs a map of its own, since the long key came last above and was dropped with the entries
  // past 64.
  EXPECT_EQ(redactor.value(DiagnosticValue{{std::string(200, 'x'), 1}}).begin().key(), std::string(128, 'x') + cutMark);

  DiagnosticValue list = DiagnosticValue::array();
  for (int i = 0; i < 5000; ++i) list.push_back(i);
  const DiagnosticValue keptList = redactor.value(list);
  ASSERT_EQ(keptList.size(), 2048u);
  EXPECT_EQ(keptList.back(), 2047);

  DiagnosticValue nested = "leaf";
  // Ten lists around the leaf: nine steps in, the walk stands at the tenth list, which the mark
  // has replaced.
  for (int i = 0; i < 10; ++i) nested = DiagnosticValue::array({nested});
  DiagnosticValue walked = redactor.value(nested);
  for (int depth = 0; depth < 9; ++depth) walked = walked.at(0);
  EXPECT_EQ(walked, "[truncated]");
}

TEST(DiagnosticRedactorValue, KeepsScalarsAndMergesKeysThatRedactAlike) {
  const DiagnosticRedactor redactor;
  // Both addresses become the key "[email]"; the later entry wins, so 2 replaces 1.
  const DiagnosticValue input = {{"a", nullptr}, {"b", true}, {"c", 1.5}, {"x@mail.com", 1}, {"y@mail.com", 2}};
  const DiagnosticValue out = redactor.value(input);
  EXPECT_EQ(out.dump(), R"({"a":null,"b":true,"c":1.5,"[email]":2})");
}

TEST(DiagnosticRedactorValue, CutsTenThousandLevelsWithoutRecursingThroughThem) {
  std::string deep(10'000, '[');
  deep.append(10'000, ']');
  const DiagnosticValue parsed = DiagnosticValue::parse(deep);
  const DiagnosticValue out = DiagnosticRedactor().value(parsed);
  // Nine lists are kept, which makes 18 brackets, and the quoted mark adds 13 characters: 31 in
  // all, however deep the input.
  EXPECT_LT(out.dump().size(), 40u);
}

}  // namespace
}  // namespace velmor::diagnostics
