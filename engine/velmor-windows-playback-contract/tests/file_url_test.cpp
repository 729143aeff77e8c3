/*
 * Checks the conversion between file URLs and local paths in both directions. One table feeds each
 * URL to the POSIX reader and to the Windows reader, because the same URL can be a path for one
 * and a refusal for the other. A second test sends paths through the URL writer and back. A third
 * covers the entry that takes a URI or a bare absolute path and reports a message, a code and
 * whether to retry.
 */
#include <velmor_playback_contract/file_url.hpp>

#include <string>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

using Result = std::expected<std::string, FileUrlError>;

// path() and failure() build the very type the readers return, so a table row can mix paths and
// errors and one EXPECT_EQ compares either.
Result path(const char* text) { return Result(std::string(text)); }
Result failure(FileUrlError error) { return std::unexpected(error); }

struct UrlCase {
  const char* url;
  Result posix;
  Result windows;
};

TEST(FileUrl, LocalPathsAndTheirWindowsForm) {
  constexpr auto invalid = FileUrlError::invalidUrl;
  constexpr auto remote = FileUrlError::notLocal;
  // Dot segments are resolved with %2e read as a dot, and they stop at the root, so
  // /../../etc/passwd gives /etc/passwd. An encoded slash, backslash or NUL is refused instead of
  // decoded, since it would change where the path splits or ends. C:\clips\a.mov is notLocal and
  // not invalidUrl, because its drive letter reads as a URL scheme.
  const UrlCase cases[] = {
      {"file:///home/u/a%20b.mov", path("/home/u/a b.mov"), failure(remote)},
      {"file://localhost/home/u/a.mov", path("/home/u/a.mov"), failure(remote)},
      {"FILE://LocalHost/x", path("/x"), failure(remote)},
      {"file:///C:/clips/a%20b.mov", path("/C:/clips/a b.mov"), path("C:\\clips\\a b.mov")},
      {"file://localhost/C:/clips/a%20b.mov", path("/C:/clips/a b.mov"), path("C:\\clips\\a b.mov")},
      {"file:///C|/x", path("/C|/x"), path("C:\\x")},
      {"file://server/share/x.mp4", failure(remote), path("\\\\server\\share\\x.mp4")},
      {"file:///a/./b/../c", path("/a/c"), failure(remote)},
      {"file:///a/%2e%2E/c", path("/c"), failure(remote)},
      {"file:///../../etc/passwd", path("/etc/passwd"), failure(remote)},
      {"file:///a%2F..%2F..%2Fetc", failure(remote), failure(remote)},
      {"file:///a%5Cb", failure(remote), failure(remote)},
      {"file:///a%00b", failure(remote), failure(remote)},
      {"file:///a%zz", failure(remote), failure(remote)},
      {"file:///a%2", failure(remote), failure(remote)},
      {"file:///a%FF", failure(remote), failure(remote)},
      {"file:///a%C3%A9?query#frag", path("/a\xC3\xA9"), failure(remote)},
      {"file:/home/u/x", path("/home/u/x"), failure(remote)},
      {"file:\\\\server\\share\\x", failure(remote), path("\\\\server\\share\\x")},
      {"http://localhost/a.mov", failure(remote), failure(remote)},
      {"C:\\clips\\a.mov", failure(remote), failure(remote)},
      {"a.mov", failure(invalid), failure(invalid)},
      {"", failure(invalid), failure(invalid)},
      {"/home/u/a.mov", failure(invalid), failure(invalid)},
      {"1file:///a", failure(invalid), failure(invalid)},
      {"file://exa mple/x", failure(invalid), failure(invalid)},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(local_path_from_file_url(c.url), c.posix) << c.url;
    EXPECT_EQ(windows_path_from_file_url(c.url), c.windows) << c.url;
  }
}

TEST(FileUrl, PathsRoundTripThroughTheirUrl) {
  // The second text needs escaping to survive: a literal %41 would come back as A, and # or ?
  // would end the path.
  for (const char* text : {"/home/u/a b.mov", "/tmp/%41/#?\xC3\xA9", "/", "/a/b/"}) {
    const auto url = file_url_from_local_path(text);
    ASSERT_TRUE(url) << text;
    EXPECT_TRUE(url->starts_with("file:///")) << *url;
    EXPECT_EQ(local_path_from_file_url(*url), path(text)) << *url;
  }
  EXPECT_EQ(file_url_from_local_path("/home/u/a b.mov"), path("file:///home/u/a%20b.mov"));
  EXPECT_EQ(file_url_from_local_path("relative/x"), failure(FileUrlError::notLocal));
  EXPECT_EQ(file_url_from_local_path(""), failure(FileUrlError::notLocal));
}

TEST(FileUrl, MediaUrisResolveToAbsoluteLocalPaths) {
  // For an accepted row the message and code are filler, as the loop moves on before reading them.
  struct Case {
    const char* uri;
    const char* path;  // empty: refused with `message`
    const char* message;
    ErrorCode code;
  };
  const Case cases[] = {
      {"file:///media/a.png", "/media/a.png", "", ErrorCode::failed},
      {"file://localhost/media/a%20b.png", "/media/a b.png", "", ErrorCode::failed},
      {"/media/a.png", "/media/a.png", "", ErrorCode::failed},
      {"file://exa mple/a.png", "", "invalid domain character", ErrorCode::failed},
      {"file://server/a.png", "", "Invalid local file URI", ErrorCode::invalidArgument},
      {"media/a.png", "", "Invalid local file URI", ErrorCode::invalidArgument},
      {"C:\\media\\a.png", "", "Invalid local file URI", ErrorCode::invalidArgument},
  };
  for (const Case& c : cases) {
    const auto path = uri_to_local_path(c.uri);
    if (*c.path != 0) {
      // The fallback text turns an unexpected refusal into a readable mismatch.
      EXPECT_EQ(path.value_or("refused"), c.path) << c.uri;
      continue;
    }
    ASSERT_FALSE(path) << c.uri;
    EXPECT_EQ(path.error().message, c.message) << c.uri;
    EXPECT_EQ(path.error().code, c.code) << c.uri;
    // In these rows failed goes with a retry and invalidArgument does not.
    EXPECT_EQ(path.error().retryable, c.code == ErrorCode::failed) << c.uri;
  }
  // Resolving alone keeps a relative text for the caller's own message.
  EXPECT_EQ(resolve_uri_path("media/a.png").value_or("refused"), "media/a.png");
}

}  // namespace
}  // namespace velmor::playback_contract
