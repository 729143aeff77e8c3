/*
 * Checks how errors become the JSON objects sent in replies. Detail strings of the form
 * "key=value;key=value" are split into the platform details, while runtime and media service
 * errors are turned into engine errors with a domain and a code. Some tests compare the exact
 * text, so the key order and the escaping count too.
 */
#include <velmor_ffi/error_object.hpp>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <velmor_ffi/json_text.hpp>
#include <velmor_ffi/platform_details.hpp>

namespace velmor::ffi {
namespace {

// Both helpers fill in an empty details object and a false retryable flag, and differ in the
// domain they write.
TEST(ErrorObject, WritesItsFiveKeysInByteOrder) {
  EXPECT_EQ(
      write_json_text(error_object(ErrorCode::invalidArgument, "Null request")),
      R"({"code":"invalidArgument","domain":"platform","message":"Null request","platformDetails":{},"retryable":false})");
  EXPECT_EQ(
      write_json_text(media_error_object(ErrorCode::malformedData, "Invalid subtitle character encoding")),
      R"({"code":"malformedData","domain":"media","message":"Invalid subtitle character encoding","platformDetails":{},"retryable":false})");
}

TEST(PlatformDetails, ReadsKeyValuePairsSeparatedBySemicolons) {
  struct Case {
    std::optional<std::string_view> detail;
    PlatformDetails expected;
  };
  // A part without '=' is dropped, and so is an empty part. The first '=' splits, so "a=b=c" gives
  // "b=c" for `a`. Spaces are kept, an empty key or value is allowed, and the later of two equal
  // keys wins.
  const Case cases[] = {
      {"a=1;b", {{"a", "1"}}},
      {"a=1;a=2", {{"a", "2"}}},
      {"k=", {{"k", ""}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {" a = 1 ", {{" a ", " 1 "}}},
      {";;a=1;", {{"a", "1"}}},
      {"reason=notImplemented;capability=media.probe", {{"capability", "media.probe"}, {"reason", "notImplemented"}}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_platform_details(c.detail), c.expected) << c.detail.value_or("(none)");
  }
}

// The detail names the reason first, but the reply lists capability before reason, since the
// details are written in key order too.
TEST(ErrorObject, RuntimeErrorsBecomePlaybackErrorsWithTheirDetails) {
  RuntimeError error{
      .message = "text.vertical is not implemented on Windows",
      .detail = "reason=notImplemented;capability=text.vertical",
      .retryable = true,
      .code = ErrorCode::unsupported,
  };
  EXPECT_EQ(write_json_text(runtime_error_object(engine_error_from_runtime(std::move(error)))),
            R"({"code":"unsupported","domain":"playback","message":"text.vertical is not implemented on Windows",)"
            R"("platformDetails":{"capability":"text.vertical","reason":"notImplemented"},"retryable":true})");
}

TEST(ErrorObject, MediaServiceErrorsMapTheirKindToACode) {
  struct Case {
    MediaServiceErrorKind kind;
    const char* code;
  };
  // `missingTrack` is the one kind whose code has another name, "resourceMissing"; the others keep
  // theirs.
  const Case cases[] = {
      {MediaServiceErrorKind::invalidArgument, "invalidArgument"},
      {MediaServiceErrorKind::unsupported, "unsupported"},
      {MediaServiceErrorKind::missingTrack, "resourceMissing"},
      {MediaServiceErrorKind::unavailable, "unavailable"},
      {MediaServiceErrorKind::resourceExhausted, "resourceExhausted"},
      {MediaServiceErrorKind::cancelled, "cancelled"},
      {MediaServiceErrorKind::failed, "failed"},
  };
  for (const auto& c : cases) {
    const auto reply = media_error_reply(
        MediaServiceError{.message = "m", .detail = std::nullopt, .retryable = false, .kind = c.kind});
    EXPECT_EQ(reply.at("code"), c.code);
    EXPECT_EQ(reply.at("domain"), "media");
  }
}

// Compares the whole engine error, so the split path detail and the media domain are checked along
// with the flag.
TEST(ErrorObject, AMissingResourceKeepsItsRetryableFlag) {
  const auto error = engine_error_from_media_error(MediaServiceError{.message = "Media file is missing",
                                                                     .detail = "path=/m.mov",
                                                                     .retryable = true,
                                                                     .kind = MediaServiceErrorKind::missingTrack});
  EXPECT_EQ(error, (EngineError{.message = "Media file is missing",
                                .platform_details = {{"path", "/m.mov"}},
                                .retryable = true,
                                .domain = ErrorDomain::media,
                                .code = ErrorCode::resourceMissing}));
}

}  // namespace
}  // namespace velmor::ffi
