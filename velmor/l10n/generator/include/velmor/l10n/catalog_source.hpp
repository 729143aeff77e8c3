#pragma once
// The text catalogue as data: keys.json declares every key (its arguments and how the locales
// derive it) and <locale>.json gives the texts, with named placeholders such as "{count}" and "{{"
// / "}}" for literal braces. loadCatalogue checks the files and resolves every locale to a full
// table: a missing translation carries the English text (zh_Hant falls back to zh) and is counted.
// Qt-free: it runs in the build's own generator.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::l10n::catalog {

enum class ArgumentKind : std::uint8_t { integer, text, value };

struct ArgumentSpec {
  std::string name;
  ArgumentKind kind;
};

struct KeySpec {
  std::string name;
  std::vector<ArgumentSpec> arguments;
  bool zhOnly = false;                // translated into Chinese only; other locales show English
  bool fixed = false;                 // the English text in every locale
  std::optional<std::string> sameAs;  // the text of another key in every locale
};

// A run of literal text (UTF-8) or, when argument >= 0, the argument of that position.
struct Piece {
  std::string literal;
  int argument = -1;
  friend bool operator==(const Piece&, const Piece&) = default;
};
using Text = std::vector<Piece>;

// The locales in catalogue order; each has a file <id>.json beside keys.json.
inline const std::vector<std::string>& localeIds() {
  static const std::vector<std::string> ids{"en", "de", "es", "fr", "it", "ja", "ko", "pt", "ru", "zh", "zh_Hant"};
  return ids;
}

struct ResolvedLocale {
  std::string id;
  std::vector<Text> texts;     // one per key, in key order
  std::size_t fallbacks = 0;   // keys with a text of their own here that carry English (zh for zh_Hant)
  std::vector<bool> fallback;  // per key: carries that fallback text
};

struct Catalogue {
  std::vector<KeySpec> keys;            // sorted by name
  std::vector<ResolvedLocale> locales;  // in localeIds() order
};

// Every problem found, one a line, each naming its file and key.
class CatalogueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[nodiscard]] Catalogue loadCatalogue(const std::filesystem::path& directory);

// Texts that equal the English on purpose, because the word is the same in that language:
// locale -> key -> the shared text. Read from same-as-english.json beside keys.json.
using SameAsEnglish = std::map<std::string, std::map<std::string, std::string>>;

// Throws CatalogueError on a broken file.
[[nodiscard]] SameAsEnglish loadSameAsEnglish(const std::filesystem::path& file);

// The release review of a loaded catalogue: every key translated in every locale and no text left
// English unless it is Chinese-only outside Chinese, fixed, or on the list; a list entry that no
// longer matches is reported too, so the list stays short and reviewed. One problem a line, naming
// file and key; empty when the catalogue passes.
[[nodiscard]] std::vector<std::string> strictProblems(const Catalogue& catalogue, const SameAsEnglish& allowed);

// The accessor name of a key: the key itself, with "_" appended where it is a C++ keyword.
[[nodiscard]] std::string accessorName(const std::string& key);

// The generated sources: relative path -> content.
[[nodiscard]] std::map<std::string, std::string> emitSources(const Catalogue& catalogue);

}  // namespace velmor::l10n::catalog
