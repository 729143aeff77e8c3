/*
 * Tests both directions of the picker's channel format: the options map that is sent and the
 * entries decoded from a reply. Replies are built as channel values and go through the public list
 * decoder, so entry and metadata checks are exercised along the same path a real reply takes.
 * Failures are compared as "argument: message" texts.
 */
#include <kestrune/picked_entry.hpp>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using velmor::ui_engine::ChannelList;
using velmor::ui_engine::ChannelMap;
using velmor::ui_engine::ChannelValue;

// The defaults are null values, so the optional keys are present but null rather than absent.
ChannelMap entryMap(const char* path, const char* name, ChannelValue relativePath = {}, ChannelValue metadata = {}) {
  return ChannelMap{
      {"path", path}, {"name", name}, {"kind", "file"}, {"relativePath", relativePath}, {"metadata", metadata}};
}

// Only KestruneArgumentError is caught; another exception type, such as the range error for times,
// would escape and fail the test.
std::string invalidMessage(const ChannelValue& reply) {
  try {
    (void)decodePickedEntries(reply);
  } catch (const KestruneArgumentError& e) {
    return e.name() + ": " + e.what();
  }
  return "accepted";
}

TEST(PickOptions, ExtensionsAreTrimmedWithoutDotsLowerCasedAndUnique) {
  KestrunePickOptions options;
  // Five inputs give three results: "mp4" repeats the first and the empty text is dropped. The
  // last is "ÉTÉ" in UTF-8, which shows that lower-casing reaches beyond ASCII.
  options.allowedExtensions = {" .MP4", "mp4", "", "..Mov", "\xC3\x89T\xC3\x89"};
  const ChannelMap map = options.toMap();
  EXPECT_EQ(*map.find("allowedExtensions"), ChannelValue(ChannelList{"mp4", "mov", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(*map.find("selectionMode"), ChannelValue("filesOnly"));
  EXPECT_TRUE(map.find("title")->isNull()) << "null texts are sent as null";
  EXPECT_EQ(map.size(), 9u);
}

TEST(PickedEntries, NullIsACancelAndEntriesAreDeduplicatedAndSorted) {
  EXPECT_EQ(decodePickedEntries(ChannelValue()), std::nullopt);
  // The sort keys are "sub/b.mp4", "a.mp4", "sub" (the name, as there is no relative path) and
  // "sub/a.mp4". "sub" comes before "sub/a.mp4" because a prefix sorts first.
  const auto entries = decodePickedEntries(ChannelList{
      entryMap("/m/b.mp4", "b.mp4", "sub\\b.mp4"),
      entryMap("/m/z.mp4", "z.mp4", "a.mp4"),
      entryMap("/m/b.mp4", "again.mp4"),
      entryMap("/m/c.mp4", "sub"),
      entryMap("/m/B.mp4", "B.mp4", "sub/a.mp4"),
  });
  ASSERT_TRUE(entries);
  std::vector<std::string> paths;
  for (const PickedEntry& e : *entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/m/z.mp4", "/m/c.mp4", "/m/B.mp4", "/m/b.mp4"}))
      << "the first of a repeated path stays; no relative path sorts by name; \\ as /";
  // Shows which duplicate stayed: the later entry for this path was named "again.mp4".
  EXPECT_EQ(entries->back().name, "b.mp4");
}

TEST(PickedEntries, ModifiedAtIsAUtcTime) {
  // Wraps the value in a reply with one entry, so front() has something to return unless decoding
  // throws.
  auto modified = [](ChannelValue value) {
    const auto entries = decodePickedEntries(
        ChannelList{entryMap("/m/a.mp4", "a.mp4", {}, ChannelMap{{"size", 4}, {"modifiedAt", value}})});
    return entries->front().metadata.modifiedAt;
  };
  EXPECT_EQ(modified(0), UtcTime{}) << "1970-01-01T00:00:00Z";
  EXPECT_EQ(modified(std::int64_t{1'700'000'000'123}), UtcTime(std::chrono::milliseconds(1'700'000'000'123)));
  // Noon at +02:00 and 10:00 UTC are the same instant; the next line pins it to its count of
  // seconds.
  EXPECT_EQ(modified("2024-03-10T12:00:00+02:00"), modified("2024-03-10T10:00:00Z"));
  EXPECT_EQ(modified("2024-03-10T10:00:00Z"), UtcTime(std::chrono::seconds(1'710'064'800)));
  EXPECT_EQ(modified(ChannelValue()), std::nullopt);
  // One millisecond past the largest accepted value.
  EXPECT_THROW((void)modified(std::int64_t{8'640'000'000'000'001}), std::out_of_range);
}

TEST(PickedEntries, MalformedRepliesFailWithTheirMessage) {
  const std::pair<ChannelValue, const char*> cases[] = {
      {ChannelList{"/m/a.mp4"}, "value: Expected a map from the native layer"},
      {ChannelList{ChannelMap{{"path", "/m/a"}, {"name", "a"}}}, "map: Invalid picked entry payload"},
      {ChannelList{entryMap("/m/a", "a", 7)}, "map: Invalid picked entry payload"},
      {ChannelList{entryMap("/m/a", "a", {}, "big")}, "map: Invalid picked entry payload"},
      {ChannelList{entryMap("/m/a", "a", {}, ChannelMap{{"size", -1}})}, "map: Invalid metadata size"},
      {ChannelList{entryMap("/m/a", "a", {}, ChannelMap{{"size", 1.5}})}, "map: Invalid metadata size"},
      {ChannelList{entryMap("/m/a", "a", {}, ChannelMap{{"mimeType", 3}})}, "map: Invalid metadata MIME type"},
      {ChannelList{entryMap("/m/a", "a", {}, ChannelMap{{"modifiedAt", "yesterday"}})},
       "map: Invalid metadata modifiedAt"},
      {ChannelList{entryMap("/m/a", "a", {}, ChannelMap{{"modifiedAt", 1.0}})}, "map: Invalid metadata modifiedAt"},
      {ChannelList{ChannelMap{{"path", "/m/a"}, {"name", "a"}, {"kind", "link"}}},
       "name: No enum value with that name"},
  };
  for (const auto& [reply, message] : cases) EXPECT_EQ(invalidMessage(reply), message);
}

}  // namespace
}  // namespace kestrune
