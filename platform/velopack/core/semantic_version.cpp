/*
 * Turns text into a semantic version and ranks two versions by precedence. Parsing cuts the text
 * from its right end: first the build part, then the pre-release, until only the three numbers
 * remain. A rule broken at any step gives no version at all. Comparison leans on what parsing has
 * enforced, above all that numeric pre-release parts carry no leading zeros.
 */
#include <velmor_velopack/semantic_version.hpp>

#include <charconv>

namespace velmor::velopack {
namespace {

bool isDigits(std::string_view part) {
  if (part.empty()) return false;
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isIdentifier(std::string_view part) {
  if (part.empty()) return false;
  for (const char c : part) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view part) {
  // A lone "0" passes, while "01" is refused.
  if (!isDigits(part) || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Digits alone can still exceed 64 bits: 18446744073709551616 gives an out-of-range error, hence
  // none.
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// The dot-separated parts of `text`; none when one is not an identifier.
std::optional<std::vector<std::string>> identifiers(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // An empty part fails here, so "a..b" is refused, and so is "rc.", whose last dot leaves an
    // empty text for the next pass.
    if (!isIdentifier(part)) return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::strong_ordering comparePrerelease(const std::string& a, const std::string& b) {
  const bool na = isDigits(a);
  const bool nb = isDigits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    // At equal length, text order is numeric order, so digits too long for 64 bits still compare
    // correctly.
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion version;
  version.text_ = std::string(text);
  std::string_view rest = text;
  // The "+" is cut before the "-" is sought, because a build part may contain hyphens: "1.0.0+a-b"
  // has no pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!identifiers(rest.substr(plus + 1))) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(rest.substr(dash + 1));
    if (!pre) return std::nullopt;
    // Checked here rather than in `identifiers`, because build parts such as "+001" may have
    // leading zeros.
    for (const auto& part : *pre) {
      if (isDigits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    }
    version.prerelease_ = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major_, &version.minor_, &version.patch_};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto value = number(rest.substr(0, dot));
    if (!value) return std::nullopt;
    *fields[i] = *value;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return version;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) noexcept {
  if (const auto c = a.major_ <=> b.major_; c != 0) return c;
  if (const auto c = a.minor_ <=> b.minor_; c != 0) return c;
  if (const auto c = a.patch_ <=> b.patch_; c != 0) return c;
  const bool releaseA = a.prerelease_.empty();
  const bool releaseB = b.prerelease_.empty();
  if (releaseA || releaseB) return releaseA <=> releaseB;  // a release follows its pre-releases
  const std::size_t common = std::min(a.prerelease_.size(), b.prerelease_.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto c = comparePrerelease(a.prerelease_[i], b.prerelease_[i]); c != 0) return c;
  }
  // All shared parts are equal, so the longer list ranks higher: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return a.prerelease_.size() <=> b.prerelease_.size();
}

}  // namespace velmor::velopack
