/*
 * Checks how media errors are worded and how they reach callers: display text, debug text, and
 * conversion into a service error with a kind and a retry flag. A MediaError goes through
 * service_error_from_media_error, a player error goes through explain_native_audio_error, and an
 * unresolvable path comes back from resolve_media_source as a service error already. The expected
 * texts are literal strings, so a change of wording in the errors has to be repeated here.
 */
#include <gtest/gtest.h>

#include <velmor_media/media_service_error.hpp>
#include <velmor_media/native_audio_error.hpp>

namespace velmor::media {
namespace {

using playback_contract::ErrorCode;
using playback_contract::MediaError;

TEST(MediaErrors, DisplayTexts) {
  // A missing track has two wordings: without an index the source has no such track at all, with
  // an index that number is named. In the probe_fallback row the message of the nested native
  // error follows "MF: " and the second argument follows "FFmpeg: ".
  const std::pair<MediaError, std::string> cases[] = {
      {MediaError::missing_audio_track(std::nullopt), "media source has no audio track"},
      {MediaError::missing_audio_track(3), "audio track 3 does not exist"},
      {MediaError::missing_video_track(7), "video track 7 does not exist"},
      {MediaError::interrupted(), "preview preroll interrupted"},
      {MediaError::software("bad"), "FFmpeg: bad"},
      {MediaError::probe_fallback(MediaError::unsupported_platform(), "x"),
       "MF: Media Foundation requires Windows; FFmpeg: x"},
      {MediaError::source_unavailable("C:\\a.mp4"), "media source is unavailable: C:\\a.mp4"},
      {MediaError::invalid_decoded_media("Unknown assessed track ID"), "Unknown assessed track ID"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(MediaErrors, DebugTexts) {
  using playback_contract::MediaFoundationStage;
  struct Case {
    MediaError error;
    std::string text;
  };
  // The Software row feeds in quotes, a backslash and a newline. They must come out escaped, so
  // the newline appears as a backslash followed by n.
  const Case cases[] = {
      {MediaError::invalid_decoded_media("no video sample"), "InvalidDecodedMedia(\"no video sample\")"},
      {MediaError::software("a \"b\" \\ c\n"), "Software(\"a \\\"b\\\" \\\\ c\\n\")"},
      {MediaError::interrupted(), "Interrupted"},
      {MediaError::missing_audio_track(3), "MissingAudioTrack(Some(3))"},
      {MediaError::missing_video_track(std::nullopt), "MissingVideoTrack(None)"},
      {MediaError::probe_fallback(MediaError::unsupported_platform(), "x"),
       "ProbeFallback { native: UnsupportedPlatform, ffmpeg: \"x\" }"},
      {MediaError::native(MediaFoundationStage::Decode, com::WindowsError{com::E_FAIL, nullptr}),
       "Native { operation: Decode, source: \""},
  };
  // Only the first text.size() characters are compared, because the Native row stops at the
  // opening quote of its source text. A failure prints the whole debug text.
  for (const Case& c : cases) EXPECT_EQ(c.error.debug_text().substr(0, c.text.size()), c.text) << c.error.debug_text();
}

TEST(MediaErrors, ServiceErrorKindsFollowTheVariant) {
  struct Case {
    MediaError error;
    MediaServiceErrorKind kind;
    bool retryable;
  };
  // Startup failure is the one row marked retryable; an unavailable source has the same kind but
  // is not.
  const Case cases[] = {
      {MediaError::interrupted(), MediaServiceErrorKind::cancelled, false},
      {MediaError::unsupported_platform(), MediaServiceErrorKind::unsupported, false},
      {MediaError::unsupported_video_configuration("preview.dynamicMediaType"), MediaServiceErrorKind::unsupported,
       false},
      {MediaError::source_unavailable("/x"), MediaServiceErrorKind::unavailable, false},
      {MediaError::startup({}), MediaServiceErrorKind::unavailable, true},
      {MediaError::missing_audio_track(1), MediaServiceErrorKind::missingTrack, false},
      {MediaError::missing_video_track(std::nullopt), MediaServiceErrorKind::missingTrack, false},
      {MediaError::software("s"), MediaServiceErrorKind::failed, false},
      {MediaError::invalid_decoded_media("t"), MediaServiceErrorKind::failed, false},
  };
  for (const auto& c : cases) {
    const auto service = service_error_from_media_error(c.error);
    EXPECT_EQ(service.kind, c.kind) << c.error.message();
    EXPECT_EQ(service.retryable, c.retryable) << c.error.message();
    EXPECT_EQ(service.message, c.error.message());
    EXPECT_EQ(service.detail, c.error.message());
  }
  EXPECT_TRUE(
      service_error_from_media_error(MediaError::startup({})).message.starts_with("Media Foundation startup failed: "));
}

TEST(MediaErrors, VerbatimPrefixIsRemoved) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\clip.mp4"), "\\\\server\\share\\clip.mp4");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\media\\clip.mp4"), "C:\\media\\clip.mp4");
  EXPECT_EQ(strip_verbatim_prefix("/media/clip.mp4"), "/media/clip.mp4");
  // Lacking the closing backslash, these three characters are not the prefix and stay as they are.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?"), "\\\\?");
}

TEST(MediaErrors, UnresolvableSourceKeepsThePathAsGiven) {
  const auto result = resolve_media_source("no/such/clip.mp4");
  // error() may only be read once the result is known to hold no value, so this check has to stop
  // the test.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "media source is unavailable: no/such/clip.mp4");
  EXPECT_EQ(result.error().kind, MediaServiceErrorKind::unavailable);
  EXPECT_FALSE(result.error().retryable);
  EXPECT_TRUE(result.error().detail.has_value());
}

TEST(MediaErrors, NativeAudioErrorIsThePlayersTextRetryable) {
  const auto error =
      windows_media_foundation::PlayerError::make(windows_media_foundation::PlayerError::Kind::Invalid, "cannot open");
  const auto runtime = explain_native_audio_error(error);
  EXPECT_EQ(runtime.message, "cannot open");
  // Unlike the service errors above, which repeat the message as detail, this conversion leaves
  // the detail empty.
  EXPECT_EQ(runtime.detail, std::nullopt);
  EXPECT_TRUE(runtime.retryable);
  EXPECT_EQ(runtime.code, ErrorCode::failed);
}

}  // namespace
}  // namespace velmor::media
