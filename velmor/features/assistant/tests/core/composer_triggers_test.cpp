/*
 * Pins down how the composer turns typed text into a suggestion menu and how it judges the
 * references it inserts. The finder looks back from the caret for a trigger character, the catalog
 * turns that trigger and the project's assets and timelines into options, and the filter narrows
 * them by a query. An option carries a reference, which the validator checks against the project
 * state and flags in the document. Positions count UTF-16 units, as QString does.
 */
#include <velmor/features/assistant/composer_triggers.hpp>

#include <gtest/gtest.h>

namespace velmor::features::assistant {
namespace {

project::AssetDocument triggerAsset(const char* id, const char* name, project::Json metadata) {
  return project::AssetDocument(id, name, project::AssetStorage::external, std::string("file:///m/") + name, 1,
                                metadata);
}

std::optional<ComposerTriggerQuery> triggerAtEnd(const QString& text, const std::vector<ComposerMark>& marks = {},
                                                 ComposerRange composing = {}) {
  const auto end = static_cast<int>(text.size());
  return findComposerTrigger({text, ComposerSelection::collapsed(end), composing}, marks);
}

TEST(ComposerTriggers, FindsATriggerAtTheStartOfAWordOnTheCaretsLine) {
  // These two sit on either side of the length limit: with the @ in front, 127 letters end at 128
  // and still match, while one letter more gives no trigger at all.
  const QString a127 = QStringLiteral("@") + QString(127, u'a');
  const QString a128 = QStringLiteral("@") + QString(128, u'a');
  // Each expected value holds the trigger, its start, the caret and the text between. In "x (@ab"
  // the @ is at 3 and the caret at 6, leaving "ab" as the query. A letter right before the @ rules
  // it out, as in "a@b", but a bracket, a Chinese character or full-width punctuation does not.
  const std::vector<std::pair<QString, std::optional<ComposerTriggerQuery>>> cases = {
      {"mail a@b", std::nullopt},
      {"x (@ab", ComposerTriggerQuery{"@", 3, 6, "ab"}},
      {QStringLiteral("好@a"), ComposerTriggerQuery{"@", 1, 3, "a"}},
      {QStringLiteral("，@a"), ComposerTriggerQuery{"@", 1, 3, "a"}},
      {"@", ComposerTriggerQuery{"@", 0, 1, ""}},
      {"@ab c@d", ComposerTriggerQuery{"@", 0, 7, "ab c@d"}},  // the scan goes on past "c@"
      {"@ab cd", ComposerTriggerQuery{"@", 0, 6, "ab cd"}},
      {a127, ComposerTriggerQuery{"@", 0, 128, QString(127, u'a')}},
      {a128, std::nullopt},
      {"/a/b", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/ab", ComposerTriggerQuery{"/", 0, 3, "ab"}},
      {"$x", ComposerTriggerQuery{"$", 0, 2, "x"}},
      {"@ab\ncd", std::nullopt},
      {"x\n@ab", ComposerTriggerQuery{"@", 2, 5, "ab"}},
      {"plain", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(triggerAtEnd(text), expected) << text.toStdString();
}

TEST(ComposerTriggers, ReferencesSelectionsAndCompositionHideTheTrigger) {
  const ComposerReference clip{ComposerReferenceKind::media, QStringLiteral("p"), QStringLiteral("m1"),
                               QStringLiteral("Clip")};
  // The mark covers units 0 to 5, which is "@Clip", so the @ at 0 belongs to the reference and
  // cannot open a menu.
  const std::vector<ComposerMark> marks{{0, 5, clip, true}};
  EXPECT_EQ(triggerAtEnd(QStringLiteral("@Clip"), marks), std::nullopt) << "at the reference's end";
  EXPECT_EQ(triggerAtEnd(QStringLiteral("@Clipx"), marks), std::nullopt) << "its own @ does not count";
  EXPECT_EQ(triggerAtEnd(QStringLiteral("@Clip @ab"), marks), (ComposerTriggerQuery{"@", 6, 9, "ab"}));
  EXPECT_EQ(triggerAtEnd(QStringLiteral("@ab"), {}, {1, 3}), std::nullopt) << "while composing";
  EXPECT_EQ(findComposerTrigger({QStringLiteral("@ab"), {1, 3}, {}}, {}), std::nullopt) << "a selection";
  // Only the text before the caret counts: at 2 in "@ab" the query is "a" and the range ends at 2,
  // leaving the b out.
  EXPECT_EQ(findComposerTrigger({QStringLiteral("@ab"), ComposerSelection::collapsed(2), {}}, {}),
            (ComposerTriggerQuery{"@", 0, 2, "a"}));
  EXPECT_EQ(findComposerTrigger({QStringLiteral("@ab"), ComposerSelection::collapsed(0), {}}, {}), std::nullopt);
}

TEST(ComposerCatalog, ListsAssetsThenTimelinesWithTheirIconsAndFiltersByTitle) {
  const std::vector<project::AssetDocument> assets{
      triggerAsset("v", "Clip", {{"kind", "video"}}), triggerAsset("a", "Song", {{"kind", "audio"}}),
      triggerAsset("i", "Still", {{"kind", "image"}}), triggerAsset("f", "Notes", project::Json::object())};
  const std::vector<project::TimelineSummary> timelines{{"t1", "Main cut", 1, false}};
  const ComposerOptionTexts texts{QStringLiteral("Media"), QStringLiteral("Timelines")};
  const auto options =
      ComposerOptionCatalog::forTrigger(QStringLiteral("@"), assets, texts, QStringLiteral("p"), timelines);
  std::vector<char32_t> icons;
  for (const auto& o : options) icons.push_back(o.icon);
  // One comparison covers both order and icons: the four assets in the order given, then the
  // timeline. The fourth asset has no kind in its metadata and still gets a row with an icon.
  EXPECT_EQ(icons, (std::vector<char32_t>{59282, 58176, 58058, 57904, 58786}));
  EXPECT_EQ(options.back(), (ComposerOption{"@",
                                            "Main cut",
                                            "Timelines",
                                            58786,
                                            ComposerOptionGroup::timeline,
                                            {ComposerReferenceKind::timeline, QStringLiteral("p"), "t1", "Main cut"}}));
  EXPECT_EQ(options.front().reference,
            (ComposerReference{ComposerReferenceKind::media, QStringLiteral("p"), "v", "Clip"}));
  EXPECT_TRUE(
      ComposerOptionCatalog::forTrigger(QStringLiteral("/"), assets, texts, QStringLiteral("p"), timelines).empty());
  EXPECT_TRUE(ComposerOptionCatalog::forTrigger(QStringLiteral("@"), assets, texts, std::nullopt, timelines).empty());

  EXPECT_EQ(filterComposerOptions(options, QStringLiteral("   ")).size(), options.size());
  // The leading space and the capitals are ignored, so " CU" finds the "cut" in "Main cut".
  const auto found = filterComposerOptions(options, QStringLiteral(" CU"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, QStringLiteral("Main cut"));
  EXPECT_EQ(filterComposerOptions(options, QStringLiteral("i")).size(), 3u) << "Clip, Still, Main cut";
}

TEST(ComposerValidator, AReferenceStaysValidWhileItsProjectAndItemAre) {
  AssistantProjectState state{
      "p", {{"t1", "Main", 1, false}}, {triggerAsset("m1", "Renamed", project::Json::object())}, false};
  const ComposerReference media{ComposerReferenceKind::media, QStringLiteral("p"), "m1", "Clip"};
  const ComposerReference timeline{ComposerReferenceKind::timeline, QStringLiteral("p"), "t1", "Main"};
  const ComposerReference gone{ComposerReferenceKind::media, QStringLiteral("p"), "m2", "Gone"};
  const ComposerReferenceValidator validator(state, QStringLiteral("p"));
  EXPECT_TRUE(validator.isValid(media)) << "names are not compared";
  EXPECT_TRUE(validator.isValid(timeline));
  EXPECT_FALSE(validator.isValid(gone));
  // An asset m1 exists, but the reference's kind decides which list counts, and no timeline has
  // that id.
  EXPECT_FALSE(validator.isValid({ComposerReferenceKind::timeline, QStringLiteral("p"), "m1", "Clip"}));
  EXPECT_FALSE(ComposerReferenceValidator(state, QStringLiteral("q")).isValid(media)) << "another composer";
  EXPECT_FALSE(ComposerReferenceValidator(std::nullopt, QStringLiteral("p")).isValid(media));
  // The reference and the composer still agree on p here; only the active project differs, and
  // that alone makes the reference invalid.
  state.activeProjectId = "q";
  EXPECT_FALSE(ComposerReferenceValidator(state, QStringLiteral("p")).isValid(media)) << "a switched project";

  ComposerDocumentController doc;
  doc.insertReference(0, 0, gone);
  doc.insertReference(6, 6, media);
  ComposerReferenceValidator(
      AssistantProjectState{"p", {}, {triggerAsset("m1", "Clip", project::Json::object())}, false}, QStringLiteral("p"))
      .validate(doc);
  // Validation flags a dead reference and leaves its mark in place, so both marks remain and only
  // the first turns invalid.
  ASSERT_EQ(doc.marks().size(), 2u);
  EXPECT_FALSE(doc.marks()[0].valid);
  EXPECT_TRUE(doc.marks()[1].valid);
}

}  // namespace
}  // namespace velmor::features::assistant
