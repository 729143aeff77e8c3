#pragma once
// Makes diagnostic data safe to keep and to hand to support.
//
// `text` strips bearer tokens, provider API keys, key assignments, URL paths and queries, local
// paths and e-mail addresses (in that order, each rule only when a plain search finds its
// trigger), then cuts the result to `limit` UTF-16 code units followed by "…[truncated]".
// `value` bounds a JSON value: nesting deeper than 8 becomes "[truncated]", a map keeps its first
// 64 entries (keys cut to 128, values under private keys replaced by "[redacted]" unvisited), a
// list its first 2,048 items. Neither operation fails on any input, invalid UTF-8 included.
//
// Stateless; the patterns are compiled once per process and shared. Thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include <velmor_base/json.hpp>

namespace velmor::diagnostics {

using DiagnosticValue = nlohmann::ordered_json;

class DiagnosticRedactor {
 public:
  static constexpr std::size_t textLimit = 8192;
  static constexpr std::size_t keyLimit = 128;
  static constexpr int maxDepth = 8;
  static constexpr std::size_t maxEntries = 64;
  static constexpr std::size_t maxItems = 2048;

  [[nodiscard]] std::string text(std::string_view text, std::size_t limit = textLimit) const;
  [[nodiscard]] DiagnosticValue value(const DiagnosticValue& value, int depth = 0) const;

  // Whether the value of a map entry under `key` is never kept.
  [[nodiscard]] static bool isPrivateKey(std::string_view key);
};

}  // namespace velmor::diagnostics
