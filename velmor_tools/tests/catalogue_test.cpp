// The tool catalogue against a golden file written from the tool descriptions, the indexes and
// their build defects, and the few schemas whose shape callers rely on.
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_editor/workflows/translation_languages.hpp>
#include <velmor_project/json.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_tools/tool_definitions.hpp>

namespace velmor::tools {
namespace {

using editor::EditorOperation;

// Binary mode keeps the bytes as stored, so a carriage return would show up as a difference. A
// file that cannot be opened gives an empty list, which the size check in the test then reports.
std::vector<std::string> goldenLines() {
  std::ifstream in(std::string(VELMOR_TEST_DATA_DIR) + "/tool_catalogue.jsonl", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Throws instead of returning null, so a missing tool fails the test by name. The reference points
// into the static catalogue and stays valid.
const EditorToolDefinition& named(std::string_view name) {
  const EditorToolDefinition* definition = editorToolDefinitionsByName().find(name);
  if (definition == nullptr) throw std::runtime_error("no tool " + std::string(name));
  return *definition;
}

// Turns the failure into text so that tests can compare whole messages. Only StateFailure is
// caught; another exception type would fail the test by itself.
std::string indexFailure(const std::vector<EditorToolDefinition>& list) {
  try {
    static_cast<void>(indexEditorToolDefinitions(list));
  } catch (const timeline::StateFailure& failure) {
    return failure.message();
  }
  return "no failure";
}

TEST(ToolCatalogue, EveryDefinitionMatchesTheGoldenFileByteForByte) {
  const std::vector<std::string> golden = goldenLines();
  const std::vector<EditorToolDefinition>& catalogue = editorToolDefinitions();
  // Both sizes are asserted before the loop, which keeps golden[i] in range. A new operation
  // changes the file and the count here.
  ASSERT_EQ(golden.size(), 75u);
  ASSERT_EQ(catalogue.size(), 75u);
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    // The written text is compared, so key order and the difference between 1 and 1.0 both matter.
    EXPECT_EQ(project::writeJson(catalogue[i].toJson()), golden[i]) << "definition " << i << " " << catalogue[i].name();
  }
}

TEST(ToolCatalogue, IndexesCoverEveryOperationUnderDistinctNames) {
  const EditorToolsByOperation& byOperation = editorToolDefinitionsByOperation();
  const EditorToolsByName& byName = editorToolDefinitionsByName();
  EXPECT_EQ(byOperation.size(), 75u);
  EXPECT_EQ(byName.size(), 75u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < editor::enumSize<EditorOperation>(); ++i) {
    const auto operation = static_cast<EditorOperation>(i);
    const EditorToolDefinition* definition = byOperation.find(operation);
    ASSERT_NE(definition, nullptr) << editor::name(operation);
    EXPECT_EQ(definition->operation(), operation);
    // Compares pointers: both indexes must lead to the same definition object, not to equal
    // copies.
    EXPECT_EQ(byName.find(toolName(operation)), definition);
    names.insert(toolName(operation));
  }
  // A set drops repeats, so two operations sharing one name would leave fewer than 75.
  EXPECT_EQ(names.size(), 75u);
  EXPECT_EQ(byName.entries(), byOperation.entries());
  EXPECT_EQ(byName.find("timeline.nothing"), nullptr);
}

TEST(ToolCatalogue, IndexOfAGivenListRefusesDuplicatesAndNamesMissingOperationsInDeclarationOrder) {
  const std::vector<EditorToolDefinition>& catalogue = editorToolDefinitions();
  std::vector<EditorToolDefinition> twice = catalogue;
  // Entry 3 of the catalogue is cancelBackgroundRemoval, while its tool name stands at position 4
  // in enum order, so the two orders are not the same.
  twice.push_back(catalogue[3]);
  EXPECT_EQ(indexFailure(twice), "Duplicate tool definition for cancelBackgroundRemoval");

  std::vector<EditorToolDefinition> missing;
  for (const EditorToolDefinition& d : catalogue) {
    const EditorOperation op = d.operation();
    // Leaves out the first and last operations and one in between, to show that the message
    // follows enum order and separates names with commas.
    if (op != EditorOperation::seekSource && op != EditorOperation::delete_ && op != EditorOperation::capabilities) {
      missing.push_back(d);
    }
  }
  EXPECT_EQ(indexFailure(missing), "Missing tool definitions: capabilities, delete, seekSource");
}

TEST(ToolCatalogue, SchemasKeepTheirPublishedShape) {
  // A versionless query without arguments has no expectedVersion, and required is still present as
  // an empty array.
  EXPECT_EQ(project::writeJson(named("tools.capabilities").inputSchema()),
            R"({"type":"object","additionalProperties":false,"required":[],"properties":{}})");
  EXPECT_EQ(project::writeJson(named("backgroundRemoval.start").inputSchema().at("required")),
            R"(["clipId","mediaId","name","expectedVersion"])");

  const editor::Json& transform = named("clip.setTransform").inputSchema();
  std::vector<std::string> keys;
  for (const auto& [key, value] : transform.items()) keys.push_back(key);
  // Pins anyOf between required and properties; the order of keys is part of the published shape.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "additionalProperties", "required", "anyOf", "properties"}));
  EXPECT_EQ(transform.at("anyOf").size(), 11u);
  auto property = transform.at("properties").begin();
  // Advancing by 2 reaches the third property, so expectedVersion has to stay in its listed place
  // instead of moving to the end.
  std::advance(property, 2);
  EXPECT_EQ(property.key(), "expectedVersion");

  const std::string canvas = project::writeJson(named("project.setCanvas").inputSchema());
  // Searches for the real spelling; bounds published as 1 and 16384 would not match.
  EXPECT_NE(canvas.find(R"("minimum":1.0,"maximum":16384.0)"), std::string::npos) << canvas;
  EXPECT_TRUE(named("caption.export").readOnly());
  EXPECT_FALSE(named("project.export").readOnly());
}

TEST(ToolCatalogue, TranslationLanguagesAreTheKeysOfTheLanguageTable) {
  const editor::Json& choices =
      named("subtitle.translate").inputSchema().at("properties").at("targetLanguage").at("enum");
  ASSERT_EQ(choices.size(), editor::translationLanguageNames.size());
  // Compares by index, so the enum must follow the order of the language table as well as its
  // contents.
  for (std::size_t i = 0; i < choices.size(); ++i) {
    EXPECT_EQ(choices[i].get<std::string>(), editor::translationLanguageNames[i].code);
  }
  // Pins one entry by position, so inserting a language before it fails here.
  EXPECT_EQ(editor::translationLanguageNames[11].englishName, "Catalan; Valencian");
  const editor::Json& recognition = named("media.transcribe").inputSchema().at("properties").at("language").at("enum");
  EXPECT_EQ(recognition.front(), "auto");
}

}  // namespace
}  // namespace velmor::tools
