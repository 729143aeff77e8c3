/*
 * Tests loading, emission and the release review of the catalogue on small JSON files written to
 * disk. CatalogueFolder holds a valid set of files in memory; a test changes or drops some of
 * them, and load() then writes them out and runs the real loader. The refusal and review tests are
 * tables of cases, each with a fresh folder, so no change leaks into the next case. The list of
 * texts shared with English is tested separately through a temporary file of its own.
 */
#include <velmor/l10n/catalog_source.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::l10n::catalog {
namespace {

namespace fs = std::filesystem;

// A small catalogue on disk: one key of each sort, every locale file present.
class CatalogueFolder {
 public:
  CatalogueFolder() {
    files_["keys.json"] = R"({"keys": {
      "plain": {},
      "auto": {},
      "count": {"arguments": [{"name": "count", "kind": "integer"}]},
      "toggle": {"arguments": [{"name": "action", "kind": "text"}, {"name": "property", "kind": "value"}]},
      "effect": {"zhOnly": true},
      "brand": {"fixed": true},
      "again": {"sameAs": "plain"}
    }})";
    files_["en.json"] = R"({"plain": "Hello", "auto": "Automatic", "count": "{count} items",
      "toggle": "{action} {property} keyframe", "effect": "Glass", "brand": "OpenAI Completions"})";
    // Starts the other locales as empty objects, which are valid and fall back for each
    // translatable key. The assignments below then replace three of them, so they must come after
    // this loop.
    for (const auto& id : localeIds()) {
      if (id != "en") files_[id + ".json"] = "{}";
    }
    files_["de.json"] = R"({"toggle": "{property}-Keyframe: {action}", "count": "{{{count}}} Stück"})";
    files_["zh.json"] = R"({"plain": "你好", "effect": "玻璃"})";
    files_["zh_Hant.json"] = R"({"auto": "自動"})";
  }
  // Returns a reference to the content, creating the entry if there is none. Changes reach the
  // disk only when load() runs.
  std::string& file(const std::string& name) { return files_[name]; }
  // Only removes the entry from the map, so it must be called before load() has written the file.
  void drop(const std::string& name) { files_.erase(name); }
  Catalogue load() {
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before loadCatalogue reads them.
    for (const auto& [name, content] : files_) std::ofstream(folder_ / name, std::ios::binary) << content;
    return loadCatalogue(folder_.path());
  }

 private:
  test_folder::TemporaryFolder folder_{"velmor-l10n"};
  std::map<std::string, std::string> files_;
};

// Shows placeholders by argument position, which makes the order of the pieces visible in the
// expected strings.
std::string literalText(const Text& text) {
  std::string out;
  for (const auto& piece : text)
    out += piece.argument >= 0 ? "<" + std::to_string(piece.argument) + ">" : piece.literal;
  return out;
}

// The locale and the key must both exist, as the search results are dereferenced unchecked.
std::string text(const Catalogue& c, const std::string& locale, const std::string& key) {
  const auto l = std::find_if(c.locales.begin(), c.locales.end(), [&](const auto& x) { return x.id == locale; });
  const auto k = std::find_if(c.keys.begin(), c.keys.end(), [&](const auto& x) { return x.name == key; });
  return literalText(l->texts[static_cast<std::size_t>(k - c.keys.begin())]);
}

TEST(CatalogueSource, ResolvesEveryLocaleToAFullTable) {
  CatalogueFolder folder;
  const Catalogue c = folder.load();
  ASSERT_EQ(c.keys.size(), 7u);
  EXPECT_EQ(c.keys.front().name, "again") << "keys are sorted";
  // Numbers follow the declaration in keys.json, where action is 0 and property is 1. The German
  // text puts property first, hence <1> before <0>.
  EXPECT_EQ(text(c, "de", "toggle"), "<1>-Keyframe: <0>");
  EXPECT_EQ(text(c, "de", "count"), "{<0>} Stück");
  EXPECT_EQ(text(c, "de", "plain"), "Hello") << "a missing translation carries English";
  EXPECT_EQ(text(c, "de", "effect"), "Glass") << "Chinese-only keys show English elsewhere";
  EXPECT_EQ(text(c, "zh", "effect"), "玻璃");
  EXPECT_EQ(text(c, "zh_Hant", "effect"), "玻璃");
  EXPECT_EQ(text(c, "zh_Hant", "plain"), "你好") << "zh_Hant falls back to zh";
  EXPECT_EQ(text(c, "zh_Hant", "auto"), "自動");
  EXPECT_EQ(text(c, "zh", "brand"), "OpenAI Completions");
  // "again" copies the text of "plain" within the same locale, so zh shows its own text and not
  // the English one.
  EXPECT_EQ(text(c, "zh", "again"), "你好");
  EXPECT_EQ(text(c, "en", "again"), "Hello");
  std::map<std::string, std::size_t> fallbacks;
  for (const auto& l : c.locales) fallbacks[l.id] = l.fallbacks;
  EXPECT_EQ(fallbacks["en"], 0u);
  // Outside Chinese four keys can be translated: plain, auto, count and toggle. The German file
  // gives count and toggle, which leaves two.
  EXPECT_EQ(fallbacks["de"], 2u);  // plain, auto
  EXPECT_EQ(fallbacks["fr"], 4u);  // plain, auto, count, toggle
  // In zh "effect" can be translated as well, which makes five keys; the file gives plain and
  // effect, leaving three.
  EXPECT_EQ(fallbacks["zh"], 3u);  // auto, count, toggle
  // Its file gives only auto, so plain, count and toggle are taken from zh. "effect" comes from zh
  // by rule and is not counted.
  EXPECT_EQ(fallbacks["zh_Hant"], 3u);
}

// One way to break the valid folder, and a part of the message that loading must then give.
struct Refusal {
  const char* name;
  std::function<void(CatalogueFolder&)> change;
  const char* message;
};

TEST(CatalogueSource, RefusesBrokenDataNamingFileAndKey) {
  // Each case changes a single file and leaves the rest valid. In the control character case the
  // JSON escape \t is legal JSON and decodes to a tab, so the refusal comes from the check of the
  // text and not from the JSON parser.
  const std::vector<Refusal> cases{
      {"missing English key",
       [](auto& f) {
         // Gives all the other English keys that need a text, so "plain" is the only one missing.
         f.file("en.json") = R"({"auto": "A", "count": "{count}",
         "toggle": "{action}{property}", "effect": "E", "brand": "B"})";
       },
       "en.json: key \"plain\": missing"},
      {"missing placeholder", [](auto& f) { f.file("fr.json") = R"({"count": "articles"})"; },
       "fr.json: key \"count\": missing placeholder {count}"},
      {"extra placeholder", [](auto& f) { f.file("es.json") = R"({"plain": "Hola {name}"})"; },
       "es.json: key \"plain\": extra placeholder {name}"},
      {"placeholder twice", [](auto& f) { f.file("it.json") = R"({"count": "{count} {count}"})"; },
       "it.json: key \"count\": placeholder {count} used twice"},
      {"unbalanced brace", [](auto& f) { f.file("it.json") = R"({"plain": "Ciao {"})"; },
       "it.json: key \"plain\": unbalanced \"{\""},
      {"unknown kind",
       [](auto& f) {
         f.file("keys.json") = R"({"keys": {"plain": {}, "count":
         {"arguments": [{"name": "count", "kind": "float"}]}}})";
       },
       "keys.json: key \"count\": unknown argument kind \"float\""},
      {"empty text", [](auto& f) { f.file("ja.json") = R"({"plain": ""})"; }, "ja.json: key \"plain\": empty text"},
      {"broken JSON", [](auto& f) { f.file("ko.json") = R"({"plain": "안녕")"; }, "ko.json: broken JSON"},
      {"broken keys", [](auto& f) { f.file("keys.json") = "[1, 2"; }, "keys.json: broken JSON"},
      {"undeclared key", [](auto& f) { f.file("ru.json") = R"({"ghost": "Призрак"})"; },
       "ru.json: key \"ghost\": not declared in keys.json"},
      {"translated Chinese-only key", [](auto& f) { f.file("de.json") = R"({"effect": "Glas"})"; },
       "de.json: key \"effect\": is translated into Chinese only"},
      {"override of a fixed key", [](auto& f) { f.file("zh.json") = R"({"brand": "品牌"})"; },
       "zh.json: key \"brand\": is the English text in every locale"},
      {"derived key given", [](auto& f) { f.file("pt.json") = R"({"again": "Olá"})"; },
       "pt.json: key \"again\": takes the text of \"plain\""},
      {"control character", [](auto& f) { f.file("pt.json") = R"({"plain": "O\tla"})"; },
       "pt.json: key \"plain\": control character in text"},
      {"text of the wrong type", [](auto& f) { f.file("pt.json") = R"({"plain": 3})"; },
       "pt.json: key \"plain\": must be a text"},
      {"missing locale file", [](auto& f) { f.drop("zh_Hant.json"); }, "zh_Hant.json: cannot be read"},
  };
  for (const auto& c : cases) {
    CatalogueFolder folder;
    c.change(folder);
    try {
      (void)folder.load();
      // Reached only when load() did not throw, which means the broken data was accepted.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const CatalogueError& e) {
      // Looks for a part of the message, because the error may hold several lines and the parser
      // adds its own details to broken JSON.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ":\n" << e.what();
    }
  }
}

TEST(CatalogueEmission, KeywordKeysAndEscapedTexts) {
  CatalogueFolder folder;
  // After JSON decoding the text holds quotes, a backslash, a letter outside ASCII, a character
  // beyond 16 bits and a newline, each of which needs its own escape in a C++ literal.
  folder.file("zh_Hant.json") = R"({"plain": "say \"\\\" é 😀\n"})";
  const auto files = emitSources(folder.load());
  const std::string& header = files.at("include/velmor/l10n/app_localizations.hpp");
  EXPECT_NE(header.find("QString auto_() const;"), std::string::npos);
  // Arguments of kind text and value both become const QString&, while an integer becomes qint64.
  EXPECT_NE(header.find("QString toggle(const QString& action, const QString& property) const;"), std::string::npos);
  EXPECT_NE(header.find("QString count(qint64 count) const;"), std::string::npos);
  EXPECT_EQ(header.find("u\""), std::string::npos) << "the header holds declarations only";
  // The zh_Hant text is looked for in the source file of zh. Characters outside ASCII must appear
  // as escapes, with four digits for é and eight for the emoji.
  EXPECT_NE(files.at("src/app_localizations_zh.cpp").find(R"(u"say \"\\\" \u00E9 \U0001F600\n")"), std::string::npos);
  EXPECT_EQ(accessorName("delete"), "delete_");
  // Only a whole key that is a keyword gets the underscore; one that merely starts with a keyword
  // stays as it is.
  EXPECT_EQ(accessorName("deleteAction"), "deleteAction");
}

// Every locale translated in full, so that the strict review has nothing to say.
void translateEverything(CatalogueFolder& folder) {
  for (const auto& id : localeIds()) {
    if (id == "en") continue;
    // Puts the locale id into each text so that none equals the English: de gets "P-de", "A-de",
    // "{count} x-de" and "{property} {action} de". Only zh gets "effect", since the loader refuses
    // that key in the other translated files.
    folder.file(id + ".json") = R"({"plain": "P-)" + id + R"(", "auto": "A-)" + id + R"(", "count": "{count} x-)" + id +
                                R"(", "toggle": "{property} {action} )" + id + R"(")" +
                                (id == "zh" ? R"(, "effect": "玻璃"})" : "}");
  }
}

struct StrictCase {
  const char* name;
  std::function<void(CatalogueFolder&)> change;
  SameAsEnglish allowed;
  std::vector<std::string> expected;  // the problems, in order
};

TEST(CatalogueStrictReview, FindsTextsLeftEnglishAndStaleListEntries) {
  // Builds a change that replaces a whole locale file. The JSON in a case must therefore list each
  // key that is meant to stay translated, not just the one under test.
  const auto set = [](const char* file, const char* json) { return [=](CatalogueFolder& f) { f.file(file) = json; }; };
  // Expected problems follow the sorted key order, so "count" comes before "plain". The text
  // "{action}{property}" counts as translated because the English has a space and a further word.
  const std::vector<StrictCase> cases{
      {"complete", [](auto&) {}, {}, {}},
      {"left English, placeholders as written",
       set("de.json", R"({"plain": "Hello", "auto": "A", "count": "{count} items", "toggle": "{action}{property}"})"),
       {},
       {R"(de.json: key "count": left English: "{count} items")", R"(de.json: key "plain": left English: "Hello")"}},
      {"allowed where the word is the same",
       set("de.json", R"({"plain": "Hello", "auto": "A", "count": "{count} items", "toggle": "{action}{property}"})"),
       {{"de", {{"plain", "Hello"}, {"count", "{count} items"}}}},
       {}},
      {"allowed, but translated since",
       [](auto&) {},
       {{"it", {{"auto", "Automatic"}}}},
       {R"(it.json: key "auto": same-as-english.json lists "Automatic", which is no longer the text)"}},
      {"allowed with another word",
       set("fr.json", R"({"plain": "Hello", "auto": "A", "count": "{count}", "toggle":
       "{action}{property}"})"),
       {{"fr", {{"plain", "Hallo"}}}},
       {R"(fr.json: key "plain": same-as-english.json lists "Hallo", which is no longer the text)"}},
      {"missing translation",
       set("fr.json", R"({"plain": "P", "auto": "A", "toggle": "{action}{property}"})"),
       {},
       {R"(fr.json: key "count": not translated)"}},
      {"missing Traditional text",
       set("zh_Hant.json", R"({"auto": "A", "count": "{count}", "toggle":
       "{action}{property}"})"),
       {},
       {R"(zh_Hant.json: key "plain": not translated (shows zh))"}},
      {"Chinese-only key left English in zh",
       set("zh.json", R"({"plain": "P", "auto": "A", "count": "{count}", "toggle": "{action}{property}", "effect":
       "Glass"})"),
       {},
       {R"(zh.json: key "effect": left English: "Glass")"}},
      {"Chinese-only key missing in zh",
       set("zh.json", R"({"plain": "P", "auto": "A", "count": "{count}", "toggle": "{action}{property}"})"),
       {},
       {R"(zh.json: key "effect": not translated)"}},
      {"entries where the rules already allow English",
       [](auto&) {},
       {{"de", {{"effect", "Glass"}, {"brand", "OpenAI Completions"}, {"again", "Hello"}}}},
       {R"(de.json: key "again": needs no entry in same-as-english.json)",
        R"(de.json: key "brand": needs no entry in same-as-english.json)",
        R"(de.json: key "effect": needs no entry in same-as-english.json)"}},
      {"entry of an unknown key",
       [](auto&) {},
       {{"ko", {{"ghost", "Ghost"}}}},
       {R"(same-as-english.json: key "ghost": not declared in keys.json)"}},
  };
  for (const auto& c : cases) {
    CatalogueFolder folder;
    translateEverything(folder);
    // Runs after translateEverything, so that the case's file replaces the translated one.
    c.change(folder);
    // Compares the whole list, so an extra problem or another order fails the case too.
    EXPECT_EQ(strictProblems(folder.load(), c.allowed), c.expected) << c.name;
  }
}

TEST(CatalogueStrictReview, ReadsTheListAndRefusesABrokenOne) {
  // The process id in the name keeps test processes running at the same time from writing to the
  // same file.
  const fs::path file = fs::temp_directory_path() / ("velmor-same-as-english-" + std::to_string(::getpid()) + ".json");
  const auto read = [&](const char* json) {
    // Opening the stream truncates the file, so each call replaces the previous content. The
    // temporary stream is closed before the file is loaded.
    std::ofstream(file, std::ios::binary) << json;
    return loadSameAsEnglish(file);
  };
  // An empty object for zh_Hant is accepted, but adds no entry to the result.
  EXPECT_EQ(read(R"({"it": {"timeline": "Timeline"}, "zh_Hant": {}})"),
            (SameAsEnglish{{"it", {{"timeline", "Timeline"}}}}));
  // Each text is broken in one way: cut-off JSON, English as a locale, an unknown locale, a list
  // in place of an object, and a number in place of a text.
  const std::vector<std::pair<const char*, const char*>> broken{
      {R"({"it": {"timeline": )", "broken JSON"},
      {R"({"en": {"a": "A"}})", R"("en" is not a translated locale)"},
      {R"({"xx": {}})", R"("xx" is not a translated locale)"},
      {R"({"it": ["timeline"]})", R"("it" must map keys to their shared text)"},
      {R"({"it": {"timeline": 1}})", R"(key "timeline": must be a text)"},
  };
  for (const auto& [json, message] : broken) {
    try {
      (void)read(json);
      ADD_FAILURE() << json << ": accepted";
    } catch (const CatalogueError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << json << ":\n" << e.what();
    }
  }
  fs::remove(file);
}

}  // namespace
}  // namespace velmor::l10n::catalog
