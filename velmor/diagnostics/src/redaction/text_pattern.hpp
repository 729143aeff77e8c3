#pragma once
// One compiled PCRE2 pattern (JIT where the platform allows) and the replace-all loop the
// redaction rules share. Invalid UTF-8 in a subject is matched around, never an error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace velmor::diagnostics::detail {

// A byte range [begin, end) of a text.
struct TextRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The capture groups of one match, as byte ranges of the subject; an unset group is empty.
struct TextMatch {
  std::string_view whole;
  std::string_view group1;
};

class TextPattern {
 public:
  // Aborts on a pattern that does not compile: the patterns are constants of this program.
  TextPattern(std::string_view source, std::uint32_t options);
  ~TextPattern();
  TextPattern(const TextPattern&) = delete;
  TextPattern& operator=(const TextPattern&) = delete;

  using Replacement = std::function<std::string(const TextMatch&)>;
  // Replaces every non-overlapping match from left to right. A match never starts inside a
  // `keep` range (the search goes on after it) and is cut where the next one begins; the ranges
  // must be sorted. `made`, when given, receives the ranges the replacements take in the result.
  [[nodiscard]] std::string replaceAll(std::string_view subject, const Replacement& replacement,
                                       const std::vector<TextRange>& keep = {},
                                       std::vector<TextRange>* made = nullptr) const;

 private:
  // The start and end of the next match at or after `from`, with its first group; false if none.
  bool find(std::string_view subject, std::size_t from, TextMatch& match, TextRange& range) const;

  pcre2_code* code_ = nullptr;
};

}  // namespace velmor::diagnostics::detail
