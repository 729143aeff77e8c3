// The completion check of a run that declared a translation of 5,000 cues and 20 clips of a
// 2,000-clip timeline (collection, the timeline read with parameters, every cue of both tracks in
// pages, the re-read, verification and the evidence hashes) against the same tool reads plus
// hashing the same view and cue JSON.
#include <cstdlib>

#include "agent_bench_ratios.hpp"
#include <velmor/integrations/agent/editor_acceptance.hpp>
#include <velmor_agent/model/json.hpp>
#include <velmor_editor/workflows/outcome_verification.hpp>
#include <velmor_project/digest.hpp>

namespace acceptance_bench {
namespace {

namespace va = velmor::agent;
using velmor::editor::Json;

// Times the acceptance check of a declared run against the plain tool reads and hashes of the same
// evidence. One AcceptanceProject, built on first use, holds its answers ready-made and serves
// them through two tools that complete without suspending. declaredRun calls the acceptance's own
// declaration tools and records the calls and results as a message history, which the timed loop
// passes to check repeatedly. The second benchmark walks the same view and caption pages by hand,
// and main reports the first time as a ratio of the second.
constexpr int kClips = 2'000;
constexpr int kCues = 5'000;
constexpr int kDeclaredClips = 20;
// Also the step between the offsets under which pages are stored: 5,000 cues give 50 pages per
// role, at offsets 0, 100 and so on up to 4,900.
constexpr int kPage = 100;

// The numerator is written as a string and the denominator as a number. With the default
// denominator, rational(50) is 50/25, that is 2.
Json rational(std::int64_t numerator, std::int64_t denominator = 25) {
  return Json{{"numerator", std::to_string(numerator)}, {"denominator", denominator}};
}

// Clips lie end to end: clip 3 starts at 150 and lasts 50, so clip 4 starts at 200. Without
// parameters the key is absent from a clip, not present as an empty array.
Json timelineView(bool withParameters) {
  Json clips = Json::array();
  Json primary = Json::array();
  for (int i = 0; i < kClips; ++i) {
    const std::string id = "clip-" + std::to_string(i);
    Json clip = {{"clipId", id},
                 {"name", "Shot " + std::to_string(i)},
                 {"structure", "content"},
                 {"start", rational(i * 50)},
                 {"duration", rational(50)},
                 {"sourceRange", {{"start", rational(0)}, {"duration", rational(50)}}},
                 {"connection", nullptr}};
    if (withParameters) {
      // The gain default of -6 has to stay equal to the value that declaredRun declares for this
      // parameter, since the declared clips are checked against this view.
      clip["parameters"] = Json::array(
          {Json{{"id", "velmor.opacity"}, {"defaultValue", 1}, {"keyframes", Json::array()}},
           Json{{"id", "velmor.audio.gainDb"}, {"defaultValue", -6}, {"keyframes", Json::array()}, {"unit", "dB"}}});
    }
    primary.push_back(id);
    clips.push_back(std::move(clip));
  }
  return Json{{"sequenceId", "s1"}, {"saveState", "saved"}, {"primaryClipIds", primary}, {"clips", clips}};
}

// Text and timing depend on i alone, so cue i of one role lines up exactly with cue i of the
// other. The prefix keeps their ids apart, as in en7 and fr7.
Json cue(const std::string& prefix, int i) {
  return Json{{"captionId", prefix + std::to_string(i)},
              {"text", "Line " + std::to_string(i) + " of the subtitles"},
              {"start", rational(i * 50)},
              {"duration", rational(40)}};
}

// A project as the editor's two query tools read it, every answer built once.
struct AcceptanceProject {
  Json withParameters = timelineView(true);
  Json withoutParameters = timelineView(false);
  Json tracks = {{"tracks", Json::array({{{"roleId", "en"}}, {{"roleId", "fr"}}})}};
  std::map<std::string, std::vector<Json>> cues;
  // Keyed by role and starting offset, so a caption read is a lookup and not a slice made during
  // timing.
  std::map<std::pair<std::string, std::int64_t>, Json> pages;

  AcceptanceProject() {
    for (const char* role : {"en", "fr"}) {
      for (int i = 0; i < kCues; ++i) cues[role].push_back(cue(role, i));
      for (std::int64_t offset = 0; offset < kCues; offset += kPage) {
        Json page = {{"roleId", role}, {"cues", Json::array()}, {"total", kCues}};
        // The bound would shorten a last page that is not full. With 5,000 cues in pages of 100
        // the division is even, so it does not take effect.
        for (std::int64_t i = offset; i < std::min<std::int64_t>(offset + kPage, kCues); ++i) {
          page["cues"].push_back(cues[role][static_cast<std::size_t>(i)]);
        }
        // Null marks the last page: offset 4,800 points on to 4,900, while 4,900 + 100 is no
        // longer below 5,000.
        page["nextOffset"] = offset + kPage < kCues ? Json(offset + kPage) : Json();
        pages[{role, offset}] = std::move(page);
      }
    }
  }
  // The version is the same in each answer, so a reader that compares versions between reads sees
  // a project that has not changed.
  static va::ToolResult answer(const Json& data) {
    return va::ToolResult("Queried", false, Json{{"status", "succeeded"}, {"version", "v7"}, {"data", data}});
  }
  // A missing includeParameters counts as true, so a query that names just the workspace gets the
  // full view.
  va::ToolResult query(const Json& arguments) const {
    return answer(arguments.value("includeParameters", true) ? withParameters : withoutParameters);
  }
  // Without a roleId the answer is the track list. With one, an offset is needed too, and it must
  // be a multiple of kPage, because at() throws for a key that was not stored. A limit argument is
  // not read.
  va::ToolResult captions(const Json& arguments) const {
    if (!arguments.contains("roleId")) return answer(tracks);
    return answer(pages.at({arguments["roleId"].get<std::string>(), arguments["offset"].get<std::int64_t>()}));
  }
  // The tools keep a pointer to this project, which must outlive them; the static in project()
  // sees to that. Their order matters as well, since BM_ReadAndHashTheSameEvidence picks them by
  // index.
  std::vector<va::AgentTool> tools() const {
    const auto tool = [this](const char* name, va::ToolResult (AcceptanceProject::*read)(const Json&) const) {
      return va::AgentTool(
          name, "", Json{{"type", "object"}},
          [this, read](va::ToolCall call, va::ToolContext) -> velmor::async::Task<va::ToolResult> {
            // The captures live in the lambda object and not in the coroutine frame, so that
            // object has to outlive the task. The call is a by-value parameter and lives in the
            // frame.
            co_return (this->*read)(*call.arguments());
          },
          [](const Json&) { return std::optional<std::string>(); });
    };
    return {tool("timeline_query", &AcceptanceProject::query), tool("caption_list", &AcceptanceProject::captions)};
  }
};

const AcceptanceProject& project() {
  static const AcceptanceProject p;
  return p;
}

template <class T>
T finished(velmor::async::Task<T> task) {
  // Nothing here could resume a suspended task, so one that is not done would leave no result to
  // read.
  if (!task.done()) std::abort();  // the canned tools answer at once
  return task.result();
}

// The run: the two declarations, called through the acceptance's own tools, and their results.
va::SessionSnapshot declaredRun(const velmor::integrations::agent::EditorAcceptance& acceptance) {
  std::vector<va::AgentMessage> history{va::AgentMessage(va::MessageRole::user, "Translate and rename")};
  Json clips = Json::array();
  // The factor 97 spreads the 20 clips over the timeline. The last is 19 * 97 = 1,843, below
  // 2,000, so each declared id and name exists in the view.
  for (int i = 0; i < kDeclaredClips; ++i) {
    clips.push_back(Json{{"clipId", "clip-" + std::to_string(i * 97)},
                         {"name", "Shot " + std::to_string(i * 97)},
                         {"parameters", Json::array({Json{{"parameterId", "velmor.audio.gainDb"}, {"value", -6}}})}});
  }
  const std::vector<std::pair<std::string, Json>> calls = {
      {"editor_expect_translation",
       Json{{"workspaceId", "sequence:s1"}, {"sourceRoleId", "en"}, {"targetRoleId", "fr"}}},
      {"editor_expect_clips", Json{{"workspaceId", "sequence:s1"}, {"clips", clips}}}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string id = "call-" + std::to_string(i);
    const va::ToolCall call(id, calls[i].first, calls[i].second);
    // The acceptance's tools are picked by position, with the clips declaration first. The calls
    // above are in the opposite order, so the loop index cannot serve here.
    const auto& tool = acceptance.tools()[calls[i].first == "editor_expect_clips" ? 0 : 1];
    const va::ToolResult result = finished(tool.execute(call, va::ToolContext{id, {}}));
    if (result.isError()) std::abort();
    // A call and its answer form a pair of messages joined by the id. With the user's message in
    // front, the two declarations give a history of five.
    history.emplace_back(va::MessageFields{.role = va::MessageRole::assistant, .calls = {call}});
    history.emplace_back(va::MessageFields{
        .role = va::MessageRole::tool, .text = va::compactJson(result.toJson()), .callId = id, .isError = false});
  }
  return va::SessionSnapshot(va::SnapshotFields{.id = "s", .runId = "r", .turns = 2, .history = std::move(history)});
}

void BM_CheckTheDeclaredRun(benchmark::State& state) {
  const velmor::integrations::agent::EditorAcceptance acceptance(project().tools());
  const va::SessionSnapshot snapshot = declaredRun(acceptance);
  for (auto _ : state) {
    const va::ToolResult result = finished(acceptance.check(snapshot, {}));
    // The reporter leaves out runs marked as errors, so a failing check prints no ratio instead of
    // a misleading one.
    if (result.isError()) state.SkipWithError(result.text().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CheckTheDeclaredRun)->Unit(benchmark::kMillisecond);

// What the check reads, as plain tool calls, and the hashes of what it read.
void BM_ReadAndHashTheSameEvidence(benchmark::State& state) {
  const std::vector<va::AgentTool> tools = project().tools();
  const auto read = [&](std::size_t tool, Json arguments) {
    const va::ToolCall call("r", tools[tool].name(), std::move(arguments));
    return finished(tools[tool].execute(call, va::ToolContext{"r", {}}));
  };
  for (auto _ : state) {
    const va::ToolResult view = read(0, Json{{"workspaceId", "sequence:s1"}});
    // The whole view is serialised and hashed, parameters included, because the read above did not
    // switch them off.
    std::string hashes = velmor::project::sha256Hex(view.data()->at("data").dump());
    benchmark::DoNotOptimize(read(1, Json{{"workspaceId", "sequence:s1"}}));
    for (const char* role : {"en", "fr"}) {
      std::vector<Json> cues;
      for (std::int64_t offset = 0; offset < kCues; offset += kPage) {
        const va::ToolResult page =
            read(1, Json{{"workspaceId", "sequence:s1"}, {"roleId", role}, {"offset", offset}, {"limit", kPage}});
        // The pages are joined first, so the hash below covers a role's 5,000 cues as one array.
        for (const Json& c : page.data()->at("data").at("cues")) cues.push_back(c);
      }
      hashes += velmor::editor::editorEvidenceHash(Json(cues));
    }
    // Stands for the check's re-read of the timeline, so it is read but not hashed.
    benchmark::DoNotOptimize(read(0, Json{{"workspaceId", "sequence:s1"}, {"includeParameters", false}}));
    benchmark::DoNotOptimize(hashes);
  }
}
BENCHMARK(BM_ReadAndHashTheSameEvidence)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace acceptance_bench

int main(int argc, char** argv) {
  // The names must match the registered functions exactly, since the reporter looks times up by
  // name and skips a pair with a missing time. The aim is text for the printout and is not
  // compared with the ratio.
  return velmor::integrations::agent::bench::runWithAgentRatios(
      argc, argv, {{"BM_CheckTheDeclaredRun", "BM_ReadAndHashTheSameEvidence", "<= 1.5x"}});
}
