/*
 * Reads the key declarations and locale texts from JSON, checks them and resolves them into one
 * table per locale, then compares those tables with English for a release review. Loading runs in
 * stages: keys first, then the locale files, then resolution. Each stage gathers its problems in
 * one Problems object and throws before the next stage starts, so later code can rely on what
 * earlier stages checked. Texts are held by key position in the sorted key list, and placeholders
 * by argument position, so both orders must stay fixed once the keys are read.
 */
#include <velmor/l10n/catalog_source.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <velmor_base/json.hpp>

namespace velmor::l10n::catalog {
namespace {

using Json = nlohmann::ordered_json;

// Collects problems so that one run can report many of them. Callers add lines while they read and
// call throwIfAny at the points after which the data must be sound.
class Problems {
 public:
  void add(const std::string& file, const std::string& key, const std::string& what) {
    // An empty key marks a problem of the whole file: "ko.json: broken JSON: ..." against
    // "ru.json: key "ghost": not declared in keys.json".
    lines_.push_back(key.empty() ? file + ": " + what : file + ": key \"" + key + "\": " + what);
  }
  [[nodiscard]] bool empty() const noexcept { return lines_.empty(); }
  void throwIfAny() const {
    if (lines_.empty()) return;
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    throw CatalogueError(all);
  }

 private:
  std::vector<std::string> lines_;
};

// An empty result comes with a problem already added. Callers may therefore dereference the result
// after throwIfAny, or skip the file and let a later throwIfAny report it.
std::optional<Json> readJson(const std::filesystem::path& path, Problems& problems) {
  const std::string file = path.filename().string();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problems.add(file, "", "cannot be read");
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  try {
    Json json = Json::parse(content.str());
    if (!json.is_object()) {
      problems.add(file, "", "must hold a JSON object");
      return std::nullopt;
    }
    return json;
  } catch (const Json::exception& e) {
    problems.add(file, "", std::string("broken JSON: ") + e.what());
    return std::nullopt;
  }
}

// ASCII letters and digits only, so underscores are refused. accessorName relies on this: a key
// with "_" appended cannot collide with another key.
bool isIdentifier(const std::string& s, bool lowerFirst) {
  if (s.empty()) return false;
  // The cast to unsigned char is needed because UTF-8 bytes can be negative as char, which
  // std::isalpha does not accept.
  if (lowerFirst ? !(s[0] >= 'a' && s[0] <= 'z') : !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::optional<ArgumentKind> parseKind(const std::string& s) {
  if (s == "integer") return ArgumentKind::integer;
  if (s == "text") return ArgumentKind::text;
  if (s == "value") return ArgumentKind::value;
  return std::nullopt;
}

// Keeps going after a bad entry to report more problems, so the returned list may be incomplete or
// hold bad names. It may be used only once throwIfAny has passed.
std::vector<KeySpec> readKeys(const Json& root, Problems& problems) {
  const std::string file = "keys.json";
  std::vector<KeySpec> keys;
  if (!root.contains("keys") || !root["keys"].is_object()) {
    problems.add(file, "", "needs an object \"keys\"");
    return keys;
  }
  for (const auto& [name, entry] : root["keys"].items()) {
    KeySpec key{name, {}, false, false, std::nullopt};
    if (!isIdentifier(name, true)) problems.add(file, name, "is not a lower camel case identifier");
    if (!entry.is_object()) {
      problems.add(file, name, "must be an object");
      continue;
    }
    for (const auto& [field, value] : entry.items()) {
      if (field == "arguments") {
        if (!value.is_array()) {
          problems.add(file, name, "\"arguments\" must be a list");
          continue;
        }
        for (const auto& argument : value) {
          if (!argument.is_object() || !argument.contains("name") || !argument["name"].is_string() ||
              !argument.contains("kind") || !argument["kind"].is_string()) {
            problems.add(file, name, "an argument needs a text \"name\" and \"kind\"");
            continue;
          }
          const auto argName = argument["name"].get<std::string>();
          const auto kind = parseKind(argument["kind"].get<std::string>());
          if (!kind) {
            problems.add(file, name, "unknown argument kind \"" + argument["kind"].get<std::string>() + "\"");
            continue;
          }
          if (!isIdentifier(argName, true)) problems.add(file, name, "bad argument name \"" + argName + "\"");
          for (const auto& seen : key.arguments) {
            if (seen.name == argName) problems.add(file, name, "argument \"" + argName + "\" declared twice");
          }
          // The position in this list is the number that Piece::argument stores, so the order of
          // declaration in keys.json matters.
          key.arguments.push_back({argName, *kind});
        }
      } else if (field == "zhOnly" || field == "fixed") {
        if (!value.is_boolean()) {
          problems.add(file, name, "\"" + field + "\" must be true or false");
          continue;
        }
        (field == "zhOnly" ? key.zhOnly : key.fixed) = value.get<bool>();
      } else if (field == "sameAs") {
        if (!value.is_string()) {
          problems.add(file, name, "\"sameAs\" must name a key");
          continue;
        }
        key.sameAs = value.get<std::string>();
      } else {
        problems.add(file, name, "unknown field \"" + field + "\"");
      }
    }
    keys.push_back(std::move(key));
  }
  // Sorting fixes the key positions that the tables use, whatever the order in keys.json. It must
  // come before loadCatalogue builds its index.
  std::sort(keys.begin(), keys.end(), [](const KeySpec& a, const KeySpec& b) { return a.name < b.name; });
  for (const auto& key : keys) {
    if (!key.sameAs) continue;
    const auto target = std::find_if(keys.begin(), keys.end(), [&](const KeySpec& k) { return k.name == *key.sameAs; });
    if (target == keys.end()) {
      problems.add(file, key.name, "\"sameAs\" names the unknown key \"" + *key.sameAs + "\"");
    } else if (target->sameAs || !target->arguments.empty() || !key.arguments.empty() || target->zhOnly ||
               target->fixed || key.zhOnly || key.fixed) {
      problems.add(file, key.name, "\"sameAs\" must join two plain keys without other flags");
    }
  }
  return keys;
}

// Splits a text into pieces; named placeholders must be exactly the key's arguments, once each.
std::optional<Text> parseText(const std::string& file, const KeySpec& key, const std::string& text,
                              Problems& problems) {
  if (text.empty()) {
    problems.add(file, key.name, "empty text");
    return std::nullopt;
  }
  Text pieces;
  // Counts the uses of each argument by position, to find both repeated and missing placeholders.
  std::vector<int> uses(key.arguments.size(), 0);
  std::string literal;
  bool ok = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Newline is the one control character allowed. The byte is compared as unsigned, so UTF-8
    // bytes from 0x80 up do not fall below 0x20.
    if ((c < 0x20 && c != '\n') || c == 0x7f) {
      problems.add(file, key.name, "control character in text");
      return std::nullopt;
    }
    // C1 controls U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      problems.add(file, key.name, "control character in text");
      return std::nullopt;
    }
    // Doubled braces are tested before placeholders. "{{{count}}} Stück" thus reads as a literal
    // "{", the placeholder {count}, a literal "}" and " Stück", which makes three pieces: "{",
    // argument 0 and "} Stück".
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      literal += '{';
      ++i;
    } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
      literal += '}';
      ++i;
    } else if (c == '{') {
      const auto close = text.find('}', i);
      const std::string name = close == std::string::npos ? "" : text.substr(i + 1, close - i - 1);
      // An unclosed or badly named placeholder ends the parse, since the rest of the text can no
      // longer be split reliably. "{}" is refused here too, because its name is empty.
      if (close == std::string::npos || !isIdentifier(name, false)) {
        problems.add(file, key.name, "unbalanced \"{\" (write \"{{\" for a literal brace)");
        return std::nullopt;
      }
      const auto it = std::find_if(key.arguments.begin(), key.arguments.end(),
                                   [&](const ArgumentSpec& a) { return a.name == name; });
      if (it == key.arguments.end()) {
        problems.add(file, key.name, "extra placeholder {" + name + "}");
        // The braces are still balanced, so the scan goes on and can report further placeholder
        // problems in the same text.
        ok = false;
      } else {
        const auto index = static_cast<int>(it - key.arguments.begin());
        if (++uses[static_cast<std::size_t>(index)] > 1) {
          problems.add(file, key.name, "placeholder {" + name + "} used twice");
          ok = false;
        }
        // The literal gathered so far goes in before the argument. The clear afterwards gives the
        // moved-from string a known state for the next run.
        if (!literal.empty()) pieces.push_back({std::move(literal), -1});
        literal.clear();
        pieces.push_back({"", index});
      }
      // Moves to the closing brace; the loop's own increment then steps past it.
      i = close;
    } else if (c == '}') {
      problems.add(file, key.name, "unbalanced \"}\" (write \"}}\" for a literal brace)");
      return std::nullopt;
    } else {
      literal += static_cast<char>(c);
    }
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), -1});
  for (std::size_t a = 0; a < uses.size(); ++a) {
    if (uses[a] == 0) {
      problems.add(file, key.name, "missing placeholder {" + key.arguments[a].name + "}");
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  return pieces;
}

}  // namespace

std::string accessorName(const std::string& key) {
  // Besides C++ keywords the set holds signals, slots, emit, foreach and forever, which Qt defines
  // as macros by default and which would break a method of that name.
  static const std::set<std::string> kKeywords{
      "alignas",    "alignof",  "and",           "asm",         "auto",     "bool",      "break",     "case",
      "catch",      "char",     "class",         "concept",     "const",    "consteval", "constexpr", "constinit",
      "const_cast", "continue", "co_await",      "co_return",   "co_yield", "decltype",  "default",   "delete",
      "do",         "double",   "dynamic_cast",  "else",        "enum",     "explicit",  "export",    "extern",
      "false",      "float",    "for",           "friend",      "goto",     "if",        "inline",    "int",
      "long",       "mutable",  "namespace",     "new",         "noexcept", "not",       "nullptr",   "operator",
      "or",         "private",  "protected",     "public",      "register", "requires",  "return",    "short",
      "signed",     "sizeof",   "static",        "struct",      "switch",   "template",  "this",      "throw",
      "true",       "try",      "typedef",       "typeid",      "typename", "union",     "unsigned",  "using",
      "virtual",    "void",     "volatile",      "while",       "xor",      "signals",   "slots",     "emit",
      "foreach",    "forever",  "static_assert", "thread_local"};
  return kKeywords.contains(key) ? key + "_" : key;
}

Catalogue loadCatalogue(const std::filesystem::path& directory) {
  Problems problems;
  const auto keysJson = readJson(directory / "keys.json", problems);
  // keysJson is dereferenced next, so a file that could not be read must throw here.
  problems.throwIfAny();
  Catalogue catalogue;
  catalogue.keys = readKeys(*keysJson, problems);
  problems.throwIfAny();
  const auto& keys = catalogue.keys;
  std::map<std::string, std::size_t> index;
  for (std::size_t k = 0; k < keys.size(); ++k) index[keys[k].name] = k;

  // Own texts per locale: nullopt where the file has none.
  std::map<std::string, std::vector<std::optional<Text>>> own;
  // Kept apart from the texts so that a key whose text was refused is not also reported as
  // missing.
  std::map<std::string, std::vector<bool>> present;
  for (const auto& id : localeIds()) {
    const std::string file = id + ".json";
    auto& texts = own[id];
    texts.assign(keys.size(), std::nullopt);
    present[id].assign(keys.size(), false);
    const auto json = readJson(directory / file, problems);
    // The problem is already noted, and the other locale files are still read. If en.json is the
    // unreadable one, its keys are reported as missing as well.
    if (!json) continue;
    for (const auto& [name, value] : json->items()) {
      const auto it = index.find(name);
      if (it == index.end()) {
        problems.add(file, name, "not declared in keys.json");
        continue;
      }
      const KeySpec& key = keys[it->second];
      // Set before the checks below, because even a refused entry counts as given.
      present[id][it->second] = true;
      if (!value.is_string()) {
        problems.add(file, name, "must be a text");
        continue;
      }
      if (key.sameAs) {
        problems.add(file, name, "takes the text of \"" + *key.sameAs + "\"; remove it here");
        continue;
      }
      if (key.fixed && id != "en") {
        problems.add(file, name, "is the English text in every locale; remove it here");
        continue;
      }
      // zh_Hant is refused here as well: it takes its Chinese-only texts from zh.
      if (key.zhOnly && id != "en" && id != "zh") {
        problems.add(file, name, "is translated into Chinese only; remove it here");
        continue;
      }
      texts[it->second] = parseText(file, key, value.get<std::string>(), problems);
    }
  }
  // English is the final fallback, so each key that is not derived needs an English text. Gaps in
  // other locales are no error and are filled below.
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (!keys[k].sameAs && !present["en"][k]) problems.add("en.json", keys[k].name, "missing");
  }
  // From here on, each key without sameAs has a parsed English text, which makes the plain
  // dereference for "en" below valid.
  problems.throwIfAny();

  // Resolution, in locale order so that zh is resolved before zh_Hant reads it.
  std::map<std::string, const ResolvedLocale*> resolved;
  // The resolved map points into this vector. Without the reserve, push_back could move the
  // elements and leave those pointers dangling.
  catalogue.locales.reserve(localeIds().size());
  for (const auto& id : localeIds()) {
    ResolvedLocale locale{id, std::vector<Text>(keys.size()), 0, std::vector<bool>(keys.size(), false)};
    // Null only while "en" itself is resolved, as it comes first in localeIds(). The branches that
    // read it are not reached for "en".
    const ResolvedLocale* en = resolved.contains("en") ? resolved["en"] : nullptr;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const KeySpec& key = keys[k];
      if (key.sameAs) continue;
      const auto& mine = own[id][k];
      if (id == "en") {
        locale.texts[k] = *mine;
      } else if (key.fixed) {
        locale.texts[k] = en->texts[k];
      } else if (id == "zh_Hant" && key.zhOnly) {
        locale.texts[k] = resolved["zh"]->texts[k];
      } else if (key.zhOnly && id != "zh") {
        locale.texts[k] = en->texts[k];
      } else if (mine) {
        locale.texts[k] = *mine;
      } else {
        // zh may itself carry English for this key, and zh_Hant then shows English too. Only this
        // branch counts as a fallback; fixed and Chinese-only texts taken from elsewhere do not.
        locale.texts[k] = id == "zh_Hant" ? resolved["zh"]->texts[k] : en->texts[k];
        ++locale.fallbacks;
        locale.fallback[k] = true;
      }
    }
    // A second pass, because the target may sort after the key that names it: "again" comes before
    // "plain". Derived keys keep their fallback flag false, even when the copied text is a
    // fallback.
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].sameAs) locale.texts[k] = locale.texts[index[*keys[k].sameAs]];
    }
    catalogue.locales.push_back(std::move(locale));
    // Taken after the push, so the pointer refers to the stored element and not to the moved-from
    // local.
    resolved[id] = &catalogue.locales.back();
  }
  return catalogue;
}

namespace {

// A resolved text as the catalogue files write it: placeholders by name, literal braces doubled.
std::string sourceForm(const Text& text, const KeySpec& key) {
  std::string out;
  for (const auto& piece : text) {
    if (piece.argument >= 0) {
      out += "{" + key.arguments[static_cast<std::size_t>(piece.argument)].name + "}";
      continue;
    }
    for (const char c : piece.literal) {
      // Doubling braces undoes what parseText did: the pieces "{", argument 0 and "} Stück" become
      // "{{{count}}} Stück" again. strictProblems needs this form to compare with the list, which
      // holds texts as written.
      out += c;
      if (c == '{' || c == '}') out += c;
    }
  }
  return out;
}

}  // namespace

// Checks the shape and the locale names only. Whether a listed key exists is left to
// strictProblems, which has the catalogue at hand.
SameAsEnglish loadSameAsEnglish(const std::filesystem::path& file) {
  Problems problems;
  const std::string name = file.filename().string();
  const auto json = readJson(file, problems);
  problems.throwIfAny();
  SameAsEnglish allowed;
  for (const auto& [locale, entries] : json->items()) {
    const auto& ids = localeIds();
    // English is what the others are compared with, so it cannot have entries of its own.
    if (locale == "en" || std::find(ids.begin(), ids.end(), locale) == ids.end()) {
      problems.add(name, "", "\"" + locale + "\" is not a translated locale");
      continue;
    }
    if (!entries.is_object()) {
      problems.add(name, "", "\"" + locale + "\" must map keys to their shared text");
      continue;
    }
    for (const auto& [key, value] : entries.items()) {
      if (!value.is_string()) {
        problems.add(name, key, "must be a text");
        continue;
      }
      // The locale's map is created by its first entry, so a locale with an empty object leaves no
      // trace in the result.
      allowed[locale][key] = value.get<std::string>();
    }
  }
  problems.throwIfAny();
  return allowed;
}

// Expects a catalogue from loadCatalogue, with "en" as its first locale. Unknown list entries are
// reported first, then the problems by locale and, within each, in key order.
std::vector<std::string> strictProblems(const Catalogue& catalogue, const SameAsEnglish& allowed) {
  std::vector<std::string> problems;
  const auto report = [&](const std::string& locale, const std::string& key, const std::string& what) {
    problems.push_back(locale + ".json: key \"" + key + "\": " + what);
  };
  const auto& keys = catalogue.keys;
  const ResolvedLocale& en = catalogue.locales.front();
  // The main loop walks declared keys only and would pass over a list entry for an unknown key, so
  // those are looked for here.
  for (const auto& [locale, entries] : allowed) {
    for (const auto& [key, shared] : entries) {
      const bool known = std::any_of(keys.begin(), keys.end(), [&](const KeySpec& k) { return k.name == key; });
      if (!known) problems.push_back("same-as-english.json: key \"" + key + "\": not declared in keys.json");
    }
  }
  for (const auto& locale : catalogue.locales) {
    if (locale.id == "en") continue;
    const bool chinese = locale.id == "zh" || locale.id == "zh_Hant";
    const auto list = allowed.find(locale.id);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const KeySpec& key = keys[k];
      const std::string* shared = nullptr;
      if (list != allowed.end()) {
        const auto entry = list->second.find(key.name);
        if (entry != list->second.end()) shared = &entry->second;
      }
      // Derived texts are checked where they come from; zh_Hant shows zh's Chinese-only texts.
      const bool exempt = key.sameAs || key.fixed || (key.zhOnly && !chinese) || (key.zhOnly && locale.id == "zh_Hant");
      if (exempt) {
        if (shared != nullptr) report(locale.id, key.name, "needs no entry in same-as-english.json");
        continue;
      }
      // Tested before the comparison: a missing translation carries the English text and would
      // otherwise be reported as left English, or be excused by a list entry.
      if (locale.fallback[k]) {
        report(locale.id, key.name, locale.id == "zh_Hant" ? "not translated (shows zh)" : "not translated");
        continue;
      }
      const std::string english = sourceForm(en.texts[k], key);
      // Compares the pieces, so the same words with the placeholders in another order count as
      // translated.
      const bool same = locale.texts[k] == en.texts[k];
      if (shared != nullptr) {
        // An entry goes stale in two ways: the locale has been translated since, or both texts
        // still agree but differ from the wording in the list.
        if (!same || *shared != english) {
          report(locale.id, key.name, "same-as-english.json lists \"" + *shared + "\", which is no longer the text");
        }
      } else if (same) {
        report(locale.id, key.name, "left English: \"" + english + "\"");
      }
    }
  }
  return problems;
}

}  // namespace velmor::l10n::catalog
