/*
 * Compiles a PCRE2 pattern and rewrites its matches in a text. The constructor compiles, `find`
 * runs one search, and `replaceAll` repeats it, copying the text between matches and putting the
 * callback's result in place of each one. The ranges noted in `made` can be handed to a later
 * pattern as `keep`, so text that one rule produced is not rewritten by the next.
 */
#include "redaction/text_pattern.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmor::diagnostics::detail {

namespace {

// Two pairs are all any redaction pattern captures; one block per thread, reused by every match.
pcre2_match_data* threadMatchData() {
  // The next match on this thread overwrites the block, so `find` copies the offsets out before it
  // returns.
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(2, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  return holder.data;
}

}  // namespace

TextPattern::TextPattern(std::string_view source, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                        options | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code_ == nullptr) {
    std::fprintf(stderr, "redaction pattern does not compile at %zu: %.*s\n", static_cast<std::size_t>(offset),
                 static_cast<int>(source.size()), source.data());
    std::abort();
  }
  // Without JIT support the interpreter matches the same way, only slower.
  (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

TextPattern::~TextPattern() { pcre2_code_free(code_); }

bool TextPattern::find(std::string_view subject, std::size_t from, TextMatch& match, TextRange& range) const {
  pcre2_match_data* data = threadMatchData();
  const int found =
      pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0, data, nullptr);
  // Negative results cover errors as well as no match; either way `replaceAll` stops searching and
  // copies the rest unchanged.
  if (found < 0) return false;
  const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
  range = {vector[0], std::max(vector[0], vector[1])};
  match.whole = subject.substr(range.begin, range.end - range.begin);
  match.group1 = {};
  if (found > 1 && vector[2] != PCRE2_UNSET) match.group1 = subject.substr(vector[2], vector[3] - vector[2]);
  return true;
}

std::string TextPattern::replaceAll(std::string_view subject, const Replacement& replacement,
                                    const std::vector<TextRange>& keep, std::vector<TextRange>* made) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  std::size_t from = 0;
  auto nextKept = keep.begin();
  TextMatch match;
  TextRange range;
  while (from <= subject.size() && find(subject, from, match, range)) {
    while (nextKept != keep.end() && nextKept->end <= range.begin) ++nextKept;
    // With [10, 20) kept, a match at 12 is dropped and the search resumes at 20, while a match
    // over [5, 15) is cut to [5, 10).
    if (nextKept != keep.end() && nextKept->begin <= range.begin) {
      from = nextKept->end;  // inside a kept range: search on after it
      continue;
    }
    if (nextKept != keep.end() && nextKept->begin < range.end) {
      range.end = nextKept->begin;
      match.whole = subject.substr(range.begin, range.end - range.begin);
    }
    out.append(subject.substr(copied, range.begin - copied));
    // Measured in `out`, not in `subject`, because the next pattern runs on the result.
    const std::size_t start = out.size();
    out.append(replacement(match));
    if (made != nullptr) made->push_back({start, out.size()});
    copied = range.end;
    // An empty match would be found again at the same place forever, so the search steps one byte
    // on; `copied` stays behind, and that byte is still copied.
    from = range.end > range.begin ? range.end : range.end + 1;
  }
  out.append(subject.substr(std::min(copied, subject.size())));
  return out;
}

}  // namespace velmor::diagnostics::detail
