#pragma once
// Semantic versions (MAJOR.MINOR.PATCH, an optional "-" pre-release and "+" build part) and their
// precedence: numbers compare numerically, a pre-release comes before its release, pre-release
// parts compare numeric below alphanumeric, and the build part is ignored.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::velopack {

class SemanticVersion {
 public:
  // None unless the whole text is a version: no leading zeros in numbers, no empty parts.
  [[nodiscard]] static std::optional<SemanticVersion> parse(std::string_view text);

  [[nodiscard]] std::uint64_t major() const noexcept { return major_; }
  [[nodiscard]] std::uint64_t minor() const noexcept { return minor_; }
  [[nodiscard]] std::uint64_t patch() const noexcept { return patch_; }
  [[nodiscard]] bool prerelease() const noexcept { return !prerelease_.empty(); }
  // The text it was parsed from.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  // Precedence; versions that differ only in their build part are equivalent.
  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) noexcept;
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) noexcept {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::vector<std::string> prerelease_;
  std::string text_;
};

}  // namespace velmor::velopack
