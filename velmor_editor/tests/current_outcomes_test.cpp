/*
 * Runs outcome verification through the session's command path and checks the result against the
 * state of the open timeline. A helper wraps the expectations in a command, runs it on the
 * fixture's session and returns the result's data. The test calls it on a saved session, then
 * after an edit that has not been saved, then with a malformed contract. The order matters,
 * because the second call needs the pending edit and compares its hash with the first.
 */
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include "support/session_fixture.hpp"
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_editor/workflows/outcome_verification.hpp>

namespace velmor::editor::current_outcomes_test {
namespace {

using namespace std::chrono_literals;

Json verifyThroughCommand(testing::SessionFixture& f, std::vector<Json> expectations) {
  auto command = std::make_shared<const VerifyEditorOutcomes>(expectations);
  const EditorSessionCommandResult result =
      f.run(EditorSessionCommands(*f.session).executeCommand(SequenceId("sequence-1"), std::move(command)));
  EXPECT_EQ(result.message, "Declared structural outcomes");
  return *result.data;
}

// A minimal clip expectation that names the clip and nothing else about it, so the opacity edit
// below leaves it fulfilled.
const Json kClipA{{"kind", "clip"}, {"workspaceId", "w1"}, {"expected", {{"clipId", "a"}}}};

TEST(CurrentEditorOutcomes, UnsavedChangesFailEvenWhenEveryExpectationHolds) {
  testing::SessionFixture f;
  const Json saved = verifyThroughCommand(f, {kClipA});
  EXPECT_EQ(saved["issues"], Json::array());
  EXPECT_EQ(saved["verified"], true);
  EXPECT_EQ(saved["semanticQuality"], "unverified");
  EXPECT_EQ(saved["version"], f.session->version());
  EXPECT_EQ(saved["artifactHash"].get<std::string>().size(), 64U);

  // The edit is committed but not flushed, so the next verification finds the save pending. That
  // alone turns "verified" false, and verification does not save by itself.
  f.setOpacity("a", 0.5);
  const Json pending = verifyThroughCommand(f, {kClipA});
  EXPECT_EQ(pending["issues"], Json::array({{{"kind", "saveState"}, {"actual", "pending"}}}));
  EXPECT_EQ(pending["verified"], false);
  EXPECT_NE(pending["artifactHash"], saved["artifactHash"]);

  // A contract of the wrong shape is refused as the command's arguments.
  Json broken{{"kind", "beatSequence"},
              {"workspaceId", "w1"},
              {"expectedClips", Json::array({1})},
              {"primaryClipIds", Json::array()}};
  // The refusal comes out of the helper as an exception, before it reads a result. Without one,
  // ADD_FAILURE reports the missing refusal.
  try {
    (void)verifyThroughCommand(f, {broken});
    ADD_FAILURE() << "a number where a clip map belongs";
  } catch (const CommandRejected& e) {
    EXPECT_EQ(e.code(), "invalidArguments");
    EXPECT_STREQ(e.what(), "Invalid outcome expectation fields");
  }
}

}  // namespace
}  // namespace velmor::editor::current_outcomes_test
