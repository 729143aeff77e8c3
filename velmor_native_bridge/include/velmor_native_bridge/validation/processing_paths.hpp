#pragma once
// File URIs of processing tasks and the rules their values share.
//
// A processing URI is an absolute local file URI: scheme "file", an empty authority (or none), an
// absolute path, no query and no fragment; its path is percent-decoded into the POSIX path that
// the worker is given. The validators raise WireArgumentError with their fixed messages.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::native_bridge {

inline constexpr std::int64_t maximumProcessingDurationMs = 604'800'000;  // seven days
inline constexpr std::size_t maximumCueTextBytes = 16'384;

// "Processing requires an absolute local file URI" unless `uri` is one.
void validateProcessingPath(std::string_view uri);

// The POSIX path of a URI that passes `validateProcessingPath`.
[[nodiscard]] std::string processingPathOf(std::string_view uri);

// The file URI of an absolute POSIX path: "file://" and the path, percent-encoded where a URI
// needs it (so "%", "?", "#", spaces and non-ASCII bytes never change its meaning).
[[nodiscard]] std::string fileUriOf(std::string_view absolutePath);

// The path made absolute against the current directory, with "." and ".." segments removed and
// trailing "/" stripped; the form in which two published locations are compared exactly.
[[nodiscard]] std::string comparablePath(std::string_view path);

// validateProcessingPath(source), then (destination); the duration; then 0 <= sourceStartMs <=
// seven days and 0 <= audioStream <= 63, else "Invalid transcription window".
void validateTranscriptionArtifactRequest(std::int64_t audioStream, std::string_view destination,
                                          std::string_view source, std::int64_t sourceDurationMs,
                                          std::int64_t sourceStartMs);
// Source and destination paths; both languages two or three letters a-z and different, else
// "Invalid translation languages".
void validateTranslationArtifactRequest(std::string_view destination, std::string_view source,
                                        std::string_view sourceLanguage, std::string_view targetLanguage);
void validateVocalArtifactRequest(std::string_view destination, std::int64_t sourceDurationMs);

// Two or three lower-case letters a-z, nothing else.
[[nodiscard]] bool isLanguageCode(std::string_view text) noexcept;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool isValidUtf8(std::string_view bytes) noexcept;

// True when nothing but white space (ASCII and Unicode's space characters) is left after trimming
// both ends. `text` must be valid UTF-8.
[[nodiscard]] bool isBlankText(std::string_view text) noexcept;

// A cue text the worker may publish: not blank and at most 16,384 bytes.
[[nodiscard]] inline bool isCueText(std::string_view text) noexcept {
  return text.size() <= maximumCueTextBytes && !isBlankText(text);
}

namespace detail {
// 0 < ms <= seven days, else "Invalid processing duration".
void validateDuration(std::int64_t ms);
}  // namespace detail

}  // namespace velmor::native_bridge
