/*
 * Decides whether the outcomes declared during an agent run hold in the current project. The first
 * phase works on the session history alone: it gathers the declared contracts and checks that the
 * guarded writes are covered by them. The second reads the live project, compares each contract
 * with its workspace's evidence, and then reads the workspaces again to make sure none changed
 * meanwhile. Open declarations, differences and unavailable evidence all come back as error
 * results that list the issues, while a cancellation is thrown on to the caller.
 */
#include <map>

#include "editor_acceptance_reads.hpp"
#include <velmor_agent/errors.hpp>
#include <velmor_agent/model/json.hpp>
#include <velmor_editor/workflows/outcome_verification.hpp>

namespace velmor::integrations::agent {

namespace {

namespace va = velmor::agent;
using detail::AcceptanceView;
using detail::Json;
using va::ToolCall;
using va::ToolContext;
using va::ToolResult;

constexpr const char* kMissingReason =
    "Declare the original requested outcomes with editor_expect_clips or editor_expect_translation. Include every "
    "requested target, not just successful writes.";
constexpr const char* kUnavailable =
    "Current project evidence unavailable or changed during verification; query current state and retry. No "
    "acceptance granted.";

// Yields a shared null for a missing key or a non-object, so lookups can be chained without checks
// between them. The result refers into the map, which must outlive it.
const Json& member(const Json& map, const char* key) {
  static const Json none;
  if (!map.is_object()) return none;
  const auto found = map.find(key);
  return found == map.end() ? none : *found;
}

// Strings go in without quotes, other values as compact JSON.
std::string keyPart(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? "null" : va::compactJson(value);
}

// Workspace, kind and target: the expected clip of a clip contract, else the target track.
std::string targetKey(const Json& contract) {
  // For example w1:clip:c7 for clip c7, or w1:translation:r2 for target track r2. A contract of
  // another kind without targetRoleId ends in null, so such contracts share one key per workspace
  // and kind.
  const std::string kind = keyPart(member(contract, "kind"));
  const Json& target =
      kind == "clip" ? member(member(contract, "expected"), "clipId") : member(contract, "targetRoleId");
  return keyPart(member(contract, "workspaceId")) + ":" + kind + ":" + keyPart(target);
}

// The declarations of one run, by target key in the order each key was first stored.
struct Declarations {
  std::vector<std::pair<std::string, Json>> contracts;
  Json issues = Json::array();

  // The first declaration for a target stands. Repeating it with equal content changes nothing,
  // while different content is recorded as an issue, so criteria cannot be loosened later in the
  // run.
  void store(const Json& contract) {
    const std::string key = targetKey(contract);
    for (auto& [stored, earlier] : contracts) {
      if (stored != key) continue;
      if (editor::editorEvidenceHash(earlier) != editor::editorEvidenceHash(contract)) {
        issues.push_back(Json{{"kind", "contractChanged"},
                              {"target", key},
                              {"reason", "Earlier acceptance criteria cannot be replaced within this task."}});
      } else {
        earlier = contract;
      }
      return;
    }
    contracts.emplace_back(key, contract);
  }
};

// The contracts a successful call registered, from its stored result.
std::vector<Json> registeredContracts(const ToolCall& call, const std::string& text) {
  Json stored;
  // A result that is not JSON registers nothing; writes that depended on it then show up as
  // missing an expectation.
  try {
    stored = va::Json::parse(text);
  } catch (const std::exception&) {
    return {};
  }
  const Json& data = member(stored, "data");
  std::vector<Json> found;
  if (call.name() == "timeline_planBeatCuts") {
    const Json& plan = member(data, "data");
    const Json& contract = member(plan, "contract");
    // A beat plan binds the run only if it required the cuts; otherwise it was just a proposal and
    // leaves no contract.
    if (member(plan, "requireCuts") != true || !contract.is_object()) return {};
    Json beatCuts = contract;
    // The plan's contract gets its workspace from the call, since the key and the later reads look
    // for it inside the contract.
    beatCuts["workspaceId"] = member(*call.arguments(), "workspaceId");
    found.push_back(std::move(beatCuts));
    return found;
  }
  // Iterating over a null value does nothing, so a result without contracts yields an empty list.
  for (const Json& contract : member(data, "contracts")) {
    if (contract.is_object()) found.push_back(contract);
  }
  return found;
}

// Looks only for the parameter's presence; its value is compared with the project in the second
// phase.
bool declaresParameter(const Json& expected, const char* parameterId) {
  for (const Json& parameter : member(expected, "parameters")) {
    if (member(parameter, "parameterId") == parameterId) return true;
  }
  return false;
}

// Tells whether a contract speaks about what the write changed, not whether the write met it.
bool covers(const Json& contract, const ToolCall& write) {
  const Json& arguments = *write.arguments();
  if (member(contract, "workspaceId") != member(arguments, "workspaceId")) return false;
  if (write.name() == "clip_setAudio") {
    const Json& expected = member(contract, "expected");
    // Each setting the call passed must be declared by this same contract: a call with db and
    // muted is not covered by a contract that names only the gain.
    return member(contract, "kind") == "clip" && member(expected, "clipId") == member(arguments, "clipId") &&
           (!arguments.contains("db") || declaresParameter(expected, "velmor.audio.gainDb")) &&
           (!arguments.contains("muted") || declaresParameter(expected, "velmor.audio.mute"));
  }
  // collect passes on just two kinds of write, so this is caption_addTranslations, whose roleId is
  // the contract's target track.
  return member(contract, "kind") == "translation" && member(contract, "targetRoleId") == member(arguments, "roleId");
}

// The first phase: every declaration and guarded write of the run's messages.
Declarations collect(const va::SessionSnapshot& snapshot) {
  const auto& history = snapshot.history();
  // Clamped so that a start outside the history gives the whole of it or nothing instead of a bad
  // index.
  const std::size_t start = static_cast<std::size_t>(std::clamp<std::int64_t>(snapshot.runStart(), 0, history.size()));
  // The pointers refer into the snapshot's history and are valid only while the snapshot lives.
  std::map<std::string, const ToolCall*> calls;
  for (std::size_t i = start; i < history.size(); ++i) {
    for (const ToolCall& call : history[i].calls()) calls.insert_or_assign(call.id(), &call);
  }
  Declarations declarations;
  std::vector<const ToolCall*> writes;
  for (std::size_t i = start; i < history.size(); ++i) {
    const va::AgentMessage& message = history[i];
    // Only successful tool results count: a failed declaration registers nothing and a failed
    // write needs no cover.
    if (message.role() != va::MessageRole::tool || message.isError() || !message.callId()) continue;
    const auto found = calls.find(*message.callId());
    // The result answers a call made before the run started, so it does not belong to this run.
    if (found == calls.end()) continue;
    const ToolCall& call = *found->second;
    if (call.name() == "clip_setAudio" || call.name() == "caption_addTranslations") {
      writes.push_back(&call);
    } else if (call.name() == "editor_expect_clips" || call.name() == "editor_expect_translation" ||
               call.name() == "timeline_planBeatCuts") {
      for (const Json& contract : registeredContracts(call, message.text())) declarations.store(contract);
    }
  }
  // Checked after all messages are gathered, so a declaration may also come later than the write
  // it covers.
  for (const ToolCall* write : writes) {
    const bool covered =
        std::ranges::any_of(declarations.contracts, [&](const auto& c) { return covers(c.second, *write); });
    if (!covered) {
      declarations.issues.push_back(Json{{"kind", "missingExpectation"},
                                         {"tool", write->name()},
                                         {"arguments", *write->arguments()},
                                         {"reason", kMissingReason}});
    }
  }
  return declarations;
}

// One workspace's evidence: its full timeline view (read once, shared by its contracts) and the
// version of that view.
struct WorkspaceEvidence {
  std::string workspaceId;
  std::string version;
  // The timeline stays for the whole check, while captions and cues are replaced for each
  // contract.
  editor::EditorOutcomeEvidence evidence;
  // The hash of the view's layout, once a clip contract asked for it.
  std::optional<std::string> layoutHash;
};

// The second phase's reads: one full timeline view per workspace, remembered with its version.
struct Verification {
  std::shared_ptr<const EditorAcceptance::State> state;
  ToolContext context;
  // Adding a workspace can move the earlier ones, so a pointer from find holds only until the next
  // addition.
  std::vector<WorkspaceEvidence> workspaces;
  Json issues = Json::array();

  WorkspaceEvidence* find(const std::string& workspaceId) {
    for (WorkspaceEvidence& w : workspaces) {
      if (w.workspaceId == workspaceId) return &w;
    }
    return nullptr;
  }
};

// The captions and both tracks' cues of a translation contract, at the workspace's version.
async::Task<void> readTranslationEvidence(Verification& v, const Json& contract, WorkspaceEvidence& w) {
  auto listing = detail::readView(v.state, "caption_list", Json{{"workspaceId", w.workspaceId}}, v.context);
  const AcceptanceView captions = co_await listing;
  // Captions from another version than the timeline would mix two states of the project. The
  // exception ends the verification as unavailable evidence.
  if (captions.version != w.version) va::throwState("State changed during verification");
  auto source =
      detail::readCues(v.state, w.workspaceId, keyPart(member(contract, "sourceRoleId")), v.context, captions.version);
  w.evidence.sourceCues = co_await source;
  auto target =
      detail::readCues(v.state, w.workspaceId, keyPart(member(contract, "targetRoleId")), v.context, captions.version);
  w.evidence.targetCues = co_await target;
  w.evidence.captions = captions.data();
}

// A clip contract whose layout still holds, without its layout hash: every clip contract of a
// workspace shares one layout, hashed here once instead of once per contract. A layout that
// changed stays in the contract, so the verification reports it as ever.
Json withoutHeldLayout(const Json& contract, WorkspaceEvidence& w) {
  const Json& declared = member(contract, "layoutHash");
  if (member(contract, "kind") != "clip" || !declared.is_string()) return contract;
  // Computed at the first clip contract that declares a layout and reused by the later ones.
  if (!w.layoutHash) w.layoutHash = editor::editorEvidenceHash(editor::editorLayout(w.evidence.timeline));
  if (declared != *w.layoutHash) return contract;
  // The hash is removed from a copy; the declared contract itself stays complete.
  Json held = contract;
  held.erase("layoutHash");
  return held;
}

// Both references must stay valid until the task has finished; check keeps them in its own frame
// while it waits.
async::Task<void> verifyContract(Verification& v, const Json& contract) {
  v.context.cancellation.throwIfCancelled();
  const std::string workspaceId = keyPart(member(contract, "workspaceId"));
  // The first contract of a workspace pays for the full read, and later ones compare against the
  // same view and version.
  if (v.find(workspaceId) == nullptr) {
    auto reading = detail::readView(v.state, "timeline_query", Json{{"workspaceId", workspaceId}}, v.context);
    AcceptanceView read = co_await reading;
    v.workspaces.push_back(
        WorkspaceEvidence{workspaceId, std::move(read.version), {read.data(), std::nullopt, {}, {}}, std::nullopt});
  }
  WorkspaceEvidence& w = *v.find(workspaceId);
  const Json& saveState = member(w.evidence.timeline, "saveState");
  // An unsaved project is recorded but does not stop the comparison, so one result can list all
  // the differences. A view without saveState counts as unsaved.
  if (saveState != "saved") {
    v.issues.push_back(Json{{"kind", "saveState"},
                            {"workspaceId", workspaceId},
                            {"actual", saveState},
                            {"expected", "saved"},
                            {"action", "Use project_save, then recheck."}});
  }
  const editor::EditorExpectation expectation = editor::EditorExpectation::fromJson(withoutHeldLayout(contract, w));
  // Other contracts have no caption evidence.
  w.evidence.captions.reset();
  // Cues left by an earlier translation contract of this workspace would otherwise serve as
  // evidence for this one.
  w.evidence.sourceCues.clear();
  w.evidence.targetCues.clear();
  if (member(contract, "kind") == "translation") {
    auto reading = readTranslationEvidence(v, contract, w);
    co_await reading;
  }
  for (Json& issue : editor::verifyEditorOutcome(expectation, w.evidence)) v.issues.push_back(std::move(issue));
}

// Every workspace read again: an edit that landed meanwhile moved its version.
async::Task<void> confirmVersions(Verification& v) {
  // Only the version is needed here, so the parameters are left out of the view. The versions are
  // compared for equality: any move since the first read makes the evidence gathered in between
  // unusable.
  for (const WorkspaceEvidence& w : v.workspaces) {
    auto reading = detail::readView(v.state, "timeline_query",
                                    Json{{"workspaceId", w.workspaceId}, {"includeParameters", false}}, v.context);
    const AcceptanceView again = co_await reading;
    if (again.version != w.version) va::throwState("State changed during verification");
  }
}

ToolResult verified(const Verification& v, std::size_t contracts) {
  Json versions = Json::object();
  Json hashes = Json::object();
  for (const WorkspaceEvidence& w : v.workspaces) {
    versions[w.workspaceId] = w.version;
    hashes[w.workspaceId] = editor::editorEvidenceHash(w.evidence.timeline);
  }
  Json data = {{"scope", "declaredDeterministicOutcomes"},
               {"semanticQuality", "unverified"},
               {"contracts", contracts},
               {"versions", std::move(versions)},
               {"issues", v.issues},
               {"artifactHashes", std::move(hashes)}};
  // The same data goes with both outcomes; a single issue is enough to make the result an error.
  if (!v.issues.empty()) {
    return ToolResult(
        "Current project differs from the requested outcomes. Repair these specific differences and recheck.", true,
        std::move(data));
  }
  return ToolResult(
      "Declared deterministic outcomes verified from current project state; semantic quality is not certified.", false,
      std::move(data));
}

}  // namespace

async::Task<ToolResult> EditorAcceptance::check(va::SessionSnapshot snapshot, va::CancellationToken token) const {
  Declarations declarations = collect(snapshot);
  // Unresolved declarations end the check before the project is read at all.
  if (!declarations.issues.empty()) {
    co_return ToolResult("Acceptance requirements are unresolved", true,
                         Json{{"issues", std::move(declarations.issues)}});
  }
  Verification v{state_,
                 ToolContext{"verification:" + snapshot.id() + ":" + snapshot.runId().value_or("") + ":" +
                                 std::to_string(snapshot.turns()),
                             token},
                 {},
                 Json::array()};
  std::exception_ptr failure;
  try {
    // Contracts are verified one after another in the order their targets were first declared.
    // With none declared and no guarded write, the loop does nothing and the result reports zero
    // contracts.
    for (const auto& [key, contract] : declarations.contracts) {
      auto verifying = verifyContract(v, contract);
      co_await verifying;
    }
    auto confirming = confirmVersions(v);
    co_await confirming;
  } catch (const va::AgentCancelled&) {
    // A cancelled check has no verdict, so it must not be turned into a result like the failures
    // below.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Differences found before the failure are kept, with the unavailable evidence added as the
    // last issue.
    Json issues = v.issues;
    issues.push_back(Json{{"kind", "unavailableEvidence"}});
    co_return ToolResult(kUnavailable, true, Json{{"issues", std::move(issues)}});
  }
  co_return verified(v, declarations.contracts.size());
}

}  // namespace velmor::integrations::agent
