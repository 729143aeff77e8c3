// The command values: tool time bounds, the frozen JSON rule, results in JSON both ways,
// expectations and the operations that follow from an action.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor::command_model_test {
namespace {

using testing::failureOf;

// The bounds checked are a numerator from 0 up to the int64 maximum and a denominator from 1 up to
// 4'294'967'295, which is 2^32 - 1. One past that, 4'294'967'296, is refused with the same message
// as a zero or negative denominator or a negative numerator.
TEST(CommandTimeTest, AcceptsOnlyNonnegativeNumeratorsOverThirtyTwoBitDenominators) {
  const struct {
    std::int64_t numerator, denominator;
    bool valid;
  } cases[] = {
      {0, 1, true},   {1, 4'294'967'295, true}, {std::numeric_limits<std::int64_t>::max(), 1, true},
      {0, 0, false},  {-1, 1, false},           {1, 4'294'967'296, false},
      {1, -1, false},
  };
  // The constructor reports bad input by throwing, and failureOf turns the outcome into text, "no
  // failure" when nothing was thrown, so accepted and refused cases go through the same
  // comparison.
  for (const auto& c : cases) {
    const std::string failure = failureOf([&] { (void)CommandTime(c.numerator, c.denominator); });
    EXPECT_EQ(failure, c.valid ? "no failure" : "Invalid nonnegative time") << c.numerator << "/" << c.denominator;
  }
  // The numerator is written as a string because it can reach the int64 maximum, which a reader
  // that keeps JSON numbers as doubles would round. The denominator fits in 32 bits and stays a
  // number.
  EXPECT_EQ(CommandTime(3, 2).toJson().dump(), R"({"numerator":"3","denominator":2})");
  // Not reduced: equality compares the fields.
  EXPECT_NE(CommandTime(1, 2), CommandTime(2, 4));
}

// Wraps the number 1 in the given count of arrays: nested(0) is 1 and nested(2) is [[1]]. The
// explicit Json::array keeps a one-element list from being read as a plain copy of the value.
Json nested(int levels) {
  Json value = 1;
  for (int i = 0; i < levels; ++i) value = Json::array({value});
  return value;
}

TEST(FreezeJsonTest, AllowsSixtyFourLevelsAndFiniteNumbersOnly) {
  // The innermost number does not count as a level: 64 arrays around it pass and the 65th is
  // refused.
  EXPECT_EQ(*freezeJson(nested(64)), nested(64));
  EXPECT_EQ(failureOf([] { (void)freezeJson(nested(65)); }), "JSON nesting is too deep or cyclic");
  EXPECT_EQ(failureOf([] { (void)freezeJson(Json{{"a", std::nan("")}}); }), "Expected finite JSON data");
  EXPECT_EQ(failureOf([] { (void)freezeJson(Json::array({std::numeric_limits<double>::infinity()})); }),
            "Expected finite JSON data");
  // A binary value exists in the JSON library but has no form in JSON text, so it is refused like
  // NaN and infinity.
  EXPECT_EQ(failureOf([] { (void)freezeJson(Json::binary({1, 2})); }), "Expected finite JSON data");

  Json source{{"b", 1}, {"a", Json::array({1, 2})}};
  // The frozen value has to be independent of its source: the 3 pushed into "a" and the new key
  // "c" come later and must not show. The dump also fixes the key order, "b" before "a" as
  // inserted.
  const FrozenJsonValue frozen = freezeJson(source);
  source["a"].push_back(3);
  source["c"] = true;
  EXPECT_EQ(frozen->dump(), R"({"b":1,"a":[1,2]})");
}

TEST(CommandResultTest, WritesItsKeysInOrderAndReadsBackEveryField) {
  // A result built from status and message alone still writes "edit", "preview" and "data", while
  // "version" and "code" are left out altogether rather than written as null.
  const CommandResult plain(CommandStatus::succeeded, "Done");
  std::vector<std::string> keys;
  // items() refers to the JSON object it was called on, so the object needs a name here; a
  // temporary from toJson() could be gone before the loop body runs.
  const Json plainJson = plain.toJson();
  for (const auto& [key, value] : plainJson.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "edit", "preview", "data"}));

  const CommandResult full(CommandStatus::rejected, "Edit context changed",
                           {.edit = EditOutcome::notCommitted,
                            .preview = PreviewOutcome::superseded,
                            .version = "s:3",
                            .code = "staleVersion",
                            .data = Json{{"clipIds", Json::array({"a"})}}});
  // With the optional fields set, "version" and "code" take their place between "preview" and
  // "data". Comparing the dumped text catches a change of order, which comparing JSON objects
  // might miss.
  const Json json = full.toJson();
  EXPECT_EQ(json.dump(),
            R"({"status":"rejected","message":"Edit context changed","edit":"notCommitted","preview":"superseded",)"
            R"("version":"s:3","code":"staleVersion","data":{"clipIds":["a"]}})");
  EXPECT_EQ(CommandResult::fromJson(json), full);
  EXPECT_EQ(CommandResult::fromJson(plain.toJson()), plain);

  // Each entry has a single fault, so a reader that skipped one check would fail under that
  // entry's name. The missing "version" and "code" are not faults, since the plain result above
  // reads back without them.
  const struct {
    const char* name;
    Json json;
  } broken[] = {
      {"no data", Json{{"status", "succeeded"}, {"message", ""}, {"edit", "committed"}, {"preview", "pending"}}},
      {"unknown status", Json{{"status", "fine"},
                              {"message", ""},
                              {"edit", "committed"},
                              {"preview", "pending"},
                              {"data", Json::object()}}},
      {"edit not text",
       Json{{"status", "succeeded"}, {"message", ""}, {"edit", 1}, {"preview", "pending"}, {"data", Json::object()}}},
      {"data a list", Json{{"status", "succeeded"},
                           {"message", ""},
                           {"edit", "committed"},
                           {"preview", "pending"},
                           {"data", Json::array()}}},
  };
  for (const auto& b : broken) {
    EXPECT_THROW((void)CommandResult::fromJson(b.json), EditorFormatException) << b.name;
  }
}

TEST(EditorExpectationTest, RequiresItsKindAndTheKindsKeys) {
  // This is a complete expectation that must parse. Three of the cases below are copies of it with
  // one key changed, so a refusal can come only from that change.
  const Json translation{{"kind", "translation"}, {"workspaceId", "w"}, {"sourceRoleId", "a"},
                         {"targetRoleId", "b"},   {"sourceHash", "h"},  {"trackIds", Json::array({"t"})}};
  EXPECT_EQ(EditorExpectation::fromJson(translation).workspaceId(), "w");

  Json sameRoles = translation;
  sameRoles["targetRoleId"] = "a";
  Json numericTrack = translation;
  numericTrack["trackIds"] = Json::array({1});
  Json noWorkspace = translation;
  noWorkspace.erase("workspaceId");
  // The two messages separate two kinds of fault. An unknown kind or a missing workspace is
  // "Invalid"; a known kind whose own keys are absent, of the wrong type or contradictory, such as
  // equal source and target roles, is "Incomplete".
  const struct {
    const char* name;
    Json json;
    const char* message;
  } cases[] = {
      {"equal roles", sameRoles, "Incomplete editor expectation"},
      {"numeric track", numericTrack, "Incomplete editor expectation"},
      {"no workspace", noWorkspace, "Invalid editor expectation"},
      {"unknown kind", Json{{"kind", "other"}, {"workspaceId", "w"}}, "Invalid editor expectation"},
      {"clip without id", Json{{"kind", "clip"}, {"workspaceId", "w"}, {"expected", Json::object()}},
       "Incomplete editor expectation"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failureOf([&] { (void)EditorExpectation::fromJson(c.json); }), c.message) << c.name;
}

TEST(EditorCommandTest, ActionsGiveTheirOperationsAndEnumerationsTheirNames) {
  // One class stands for several operations here: the operation comes from the action passed in,
  // not from the class.
  EXPECT_EQ(ControlPreview(PreviewAction::seek, CommandTime(1, 1)).operation(), EditorOperation::seekPreview);
  EXPECT_EQ(SourcePreviewCommand("p", "t", SourcePreviewAction::pause).operation(), EditorOperation::pauseSource);
  // toString gives the qualified form and name the bare one. The underscore of delete_ is there
  // because delete is a C++ keyword, and it must not reach the text.
  EXPECT_EQ(toString(EditorOperation::insert), "EditorOperation.insert");
  EXPECT_EQ(name(EditorOperation::delete_), "delete");
  EXPECT_EQ(name(EditorOperation::seekSource), "seekSource");
  // parseName returns an empty optional for text that is not an enumerator's name, so callers have
  // to test the result before they use it.
  EXPECT_EQ(parseName<MediaColorSpace>("rec2020PQ"), MediaColorSpace::rec2020PQ);
  EXPECT_FALSE(parseName<MediaColorSpace>("auto"));

  // Both ends of the range are tried: 0 and 201 expectations are refused, 200 are kept. The
  // constructor checks the count but not the content, since empty objects are accepted.
  EXPECT_EQ(failureOf([] { (void)VerifyEditorOutcomes({}); }),
            "invalidArguments: Expected between 1 and 200 outcome expectations");
  EXPECT_EQ(failureOf([] { (void)VerifyEditorOutcomes(std::vector<Json>(201, Json::object())); }),
            "invalidArguments: Expected between 1 and 200 outcome expectations");
  EXPECT_EQ(VerifyEditorOutcomes(std::vector<Json>(200, Json::object())).expectations().size(), 200U);
}

TEST(EditCommandDiagnosticsTest, NamesEachCommandByItsIdentifyingKeys) {
  const CommandTime at(1, 2);
  // A single clip is written as a one-element "clipIds" list, so one clip and many share a key,
  // while a single caption uses "captionId". The new index 2 of the move does not appear, and a
  // command built without a version has no "expectedVersion".
  const struct {
    const char* name;
    std::unique_ptr<EditorCommand> command;
    const char* json;
  } cases[] = {
      {"move", std::make_unique<MoveClip>("a", 2, "v:1"), R"({"expectedVersion":"v:1","clipIds":["a"]})"},
      {"split", std::make_unique<SplitClip>("a", at), R"({"clipIds":["a"],"at":{"numerator":"1","denominator":2}})"},
      {"trim", std::make_unique<TrimClip>("a", at, true),
       R"({"clipIds":["a"],"duration":{"numerator":"1","denominator":2},"leading":true})"},
      {"delete many", std::make_unique<DeleteClips>(std::vector<std::string>{"a", "b"}), R"({"clipIds":["a","b"]})"},
      {"merge", std::make_unique<MergeCaptions>(std::vector<std::string>{"c1", "c2"}), R"({"captionIds":["c1","c2"]})"},
      {"split caption", std::make_unique<SplitCaption>("c1", at),
       R"({"captionId":"c1","offset":{"numerator":"1","denominator":2}})"},
      {"undo", std::make_unique<UndoEdit>("v:2"), R"({"expectedVersion":"v:2"})"},
  };
  // The comparison is on dumped text, so the order of the keys is part of what is checked.
  for (const auto& c : cases) EXPECT_EQ(editCommandDiagnosticContext(*c.command).dump(), c.json) << c.name;
  // diagnosticContextFor adds the entry point. SaveProject was given no version, so that is the
  // one key left.
  EXPECT_EQ(diagnosticContextFor(SaveProject()).dump(), R"({"entryPoint":"command"})");
}

}  // namespace
}  // namespace velmor::editor::command_model_test
