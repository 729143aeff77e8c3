/*
 * Tests, as tables of texts and expected results, how a location is classified, how it becomes a
 * local path, and when a file URI follows Windows rules. Each failure prints the text that caused
 * it. The expectations hold on every platform, since the text alone selects Windows or POSIX
 * rules.
 */
#include <kestrune/location_rules.hpp>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// One letter before a colon is a drive, not a scheme, so "c:clip.mp4" is a path. Schemes match in
// any letter case, and an empty text counts as a path.
TEST(LocationRules, KindsOfPathTexts) {
  const std::pair<const char*, KestruneLocationKind> cases[] = {
      {"C:\\Users\\ana\\clip.mp4", KestruneLocationKind::platformPath},
      {"C:/Users/ana/clip.mp4", KestruneLocationKind::platformPath},
      {"c:clip.mp4", KestruneLocationKind::platformPath},
      {"/home/ana/clip.mp4", KestruneLocationKind::platformPath},
      {"relative/clip.mp4", KestruneLocationKind::platformPath},
      {"", KestruneLocationKind::platformPath},
      {"file:///home/ana/clip.mp4", KestruneLocationKind::fileUri},
      {"FILE:///C:/clip.mp4", KestruneLocationKind::fileUri},
      {"File://server/share/clip.mp4", KestruneLocationKind::fileUri},
      {"content://media/external/video/12", KestruneLocationKind::contentUri},
      {"https://example.com/clip.mp4", KestruneLocationKind::otherUri},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(locationKindFor(text), kind) << text;
}

TEST(LocationRules, LocalPathsOfFileUris) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/home/ana/clip.mp4", "/home/ana/clip.mp4"},
      {"C:\\Users\\ana\\clip.mp4", "C:\\Users\\ana\\clip.mp4"},
      {"file:///home/ana/my%20clip.mp4", "/home/ana/my clip.mp4"},
      {"file://localhost/home/ana/clip.mp4", "/home/ana/clip.mp4"},
      {"file:///C:/Users/ana/my%20clip.mp4", "C:\\Users\\ana\\my clip.mp4"},
      {"file:///c:", "c:\\"},
      {"file://server/share/dir/clip.mp4", "\\\\server\\share\\dir\\clip.mp4"},
      {"file:///home/%C3%A9t%C3%A9.mov", "/home/\xC3\xA9t\xC3\xA9.mov"},
      {"content://media/external/video/12", std::nullopt},
      {"https://example.com/clip.mp4", std::nullopt},
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(fileSystemPathFor(text), path) << text;
}

// File URIs that name no local file: each gives none rather than a wrong path.
TEST(LocationRules, DecodingFailures) {
  // Decoding an escaped separator would change the path's structure: "ana%2Fclip.mp4" is one
  // segment, but "ana/clip.mp4" is two.
  const char* cases[] = {
      "file:///home/ana/clip.mp4?version=2",  // a query
      "file:///home/ana/clip.mp4#t=10",       // a fragment
      "file:///home/ana%2Fclip.mp4",          // an encoded "/" inside a POSIX segment
      "file:///C:/Users/ana%3Fclip.mp4",      // "?" is reserved in a Windows name
      "file:///C:/Users/a%3Ab.mp4",           // so is ":" after the drive
      "file://server/share/a%7Cb.mp4",        // and "|" on a share
      "file:///C:/Users/a%5Cb.mp4",           // and an encoded "\"
  };
  for (const char* text : cases) EXPECT_EQ(fileSystemPathFor(text), std::nullopt) << text;
}

TEST(LocationRules, WhichFileUrisDecodeWithWindowsRules) {
  const std::pair<const char*, bool> cases[] = {
      {"file:///C:/x", true},        {"file:///z:", true},      {"file://server/share", true},
      {"file://LOCALHOST/x", false}, {"file:///home/x", false}, {"file:///C:x", false},
  };
  for (const auto& [text, windows] : cases) {
    const auto uri = detail::uriFor(text);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(uri) << text;
    EXPECT_EQ(detail::shouldDecodeAsWindowsFileUri(*uri), windows) << text;
  }
}

}  // namespace
}  // namespace kestrune
