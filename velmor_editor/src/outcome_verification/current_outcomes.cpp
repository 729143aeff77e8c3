/*
 * Checks the current state of a session against a list of expectations and returns one JSON
 * report. The timeline is read once and serves each expectation; captions are read, page by page
 * for the cues, only for translations. Reads go through VersionedReads, which notes the session
 * version at the start and compares it after each read, so the evidence belongs to one version. If
 * the session changes meanwhile, the caller gets CommandRejected with "staleVersion" and no
 * report.
 */
#include <memory>
#include <utility>

#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/commands/captions.hpp>
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_editor/workflows/beat_verification.hpp>
#include <velmor_editor/workflows/outcome_verification.hpp>

namespace velmor::editor {
namespace {

constexpr std::int64_t kCuePage = 100;
// Tested after a whole page is added: exactly 20,000 cues pass, and one more is refused.
constexpr std::size_t kMostCues = 20'000;
constexpr std::int64_t kTrackPage = 20;

// Reads through the session's commands, each checked against the version the verification began
// under.
class VersionedReads {
 public:
  VersionedReads(EditorSession& session, timeline::SequenceId sequence)
      : session_(session), sequence_(std::move(sequence)), version_(session.version()) {}

  [[nodiscard]] const std::string& version() const noexcept { return version_; }

  async::Task<Json> read(std::shared_ptr<const EditorCommand> command) {
    EditorSessionCommands commands(session_);
    auto pending = commands.executeCommand(sequence_, std::move(command));
    const EditorSessionCommandResult result = co_await pending;
    // Other edits can run while the command is awaited, so the version is compared before the data
    // is handed out.
    checkVersion();
    co_return *result.data;
  }

  void checkVersion() const {
    if (session_.version() != version_) throw CommandRejected("staleVersion", "State changed during verification");
  }

 private:
  EditorSession& session_;
  timeline::SequenceId sequence_;
  std::string version_;
};

// `reads` is captured by reference and must outlive the returned task; the role is held by value.
async::Task<std::vector<Json>> roleCues(VersionedReads& reads, std::string role) {
  std::function<async::Task<Json>(std::int64_t, std::int64_t)> page = [&reads, role](std::int64_t offset,
                                                                                     std::int64_t limit) {
    return reads.read(std::make_shared<const ListCaptions>(role, offset, limit));
  };
  auto collecting = detail::collectRoleCues(std::move(page));
  co_return co_await collecting;
}

}  // namespace

namespace detail {

// Follows nextOffset until it is null. With 250 cues in full pages it reads at offsets 0, 100 and
// 200, and then `total` must be 250.
async::Task<std::vector<Json>> collectRoleCues(
    std::function<async::Task<Json>(std::int64_t offset, std::int64_t limit)> readPage) {
  std::vector<Json> cues;
  std::int64_t offset = 0;
  for (;;) {
    auto reading = readPage(offset, kCuePage);
    const Json page = co_await reading;
    const Json& pageCues = member(page, "cues");
    if (!pageCues.is_array()) throw EditorTypeException("Expected a list of cues");
    for (const Json& cue : pageCues) cues.push_back(cue);
    if (cues.size() > kMostCues) throw CommandRejected("limit", "Caption verification limit");
    const Json& next = member(page, "nextOffset");
    if (next.is_null()) {
      const Json& total = member(page, "total");
      // A count that differs from `total` means cues were lost or repeated between pages; a
      // partial list would lead to false issues or a false pass.
      if (!total.is_number_integer() || total.get<std::int64_t>() != static_cast<std::int64_t>(cues.size())) {
        throw CommandRejected("incomplete", "Incomplete captions");
      }
      co_return cues;
    }
    // The offset must grow and the page must hold something, or the loop might never end. At
    // offset 100, a next offset of 100 is refused.
    if (!next.is_number_integer() || next.get<std::int64_t>() <= offset || pageCues.empty()) {
      throw CommandRejected("invalidCursor", "Invalid caption cursor");
    }
    offset = next.get<std::int64_t>();
  }
}

}  // namespace detail

// The expectations are taken by value, so they live in the coroutine across its waits; the session
// is a reference and must outlive the task.
async::Task<Json> verifyCurrentEditorOutcomes(EditorSession& session, timeline::SequenceId sequence,
                                              std::vector<EditorExpectation> expectations) {
  VersionedReads reads(session, std::move(sequence));
  auto querying = reads.read(std::make_shared<const QueryTimeline>(std::nullopt, std::nullopt, true));
  const Json timeline = co_await querying;
  Json issues = Json::array();
  const Json saveState = timeline.value("saveState", Json());
  // A missing saveState reads as null, which is also reported as not saved.
  if (saveState != "saved") issues.push_back(Json{{"kind", "saveState"}, {"actual", saveState}});

  for (const EditorExpectation& expectation : expectations) {
    EditorOutcomeEvidence evidence{timeline, std::nullopt, {}, {}};
    // For the other kinds the captions stay unset and both cue lists stay empty, since their
    // checks use the timeline alone.
    if (expectation.json().value("kind", "") == "translation") {
      auto listing = reads.read(std::make_shared<const ListCaptions>(std::nullopt, 0, kTrackPage));
      evidence.captions = co_await listing;
      auto source = roleCues(reads, expectation.json().at("sourceRoleId").get<std::string>());
      evidence.sourceCues = co_await source;
      auto target = roleCues(reads, expectation.json().at("targetRoleId").get<std::string>());
      evidence.targetCues = co_await target;
    }
    for (Json& issue : verifyEditorOutcome(expectation, evidence)) issues.push_back(std::move(issue));
  }
  reads.checkVersion();
  // Taken before the report is built, because the issues are moved into it ahead of "verified" and
  // would be empty or unspecified afterwards.
  const bool verified = issues.empty();
  co_return Json{{"version", reads.version()},
                 {"issues", std::move(issues)},
                 {"verified", verified},
                 {"semanticQuality", "unverified"},
                 {"artifactHash", editorEvidenceHash(timeline)}};
}

}  // namespace velmor::editor
