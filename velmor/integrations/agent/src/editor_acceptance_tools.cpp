/*
 * Lets an agent declare outcomes up front and turns each declaration into contracts carried in the
 * tool result's data. The constructor indexes the editor's own tools by name and offers two more,
 * one for clips and one for translations. Both validate their arguments, read current state
 * through readView, refuse ids that state does not hold, and return the contracts with the version
 * they were read at. Translation also gathers the source track through readCues, tied to the
 * version of the track listing. The index is filled before the tools are made and is only read
 * afterwards.
 */
#include <cmath>
#include <set>

#include "editor_acceptance_reads.hpp"
#include <velmor_agent/errors.hpp>
#include <velmor_editor/workflows/outcome_verification.hpp>

namespace velmor::integrations::agent {

namespace {

namespace va = velmor::agent;
using detail::AcceptanceView;
using detail::Json;
using va::AgentTool;
using va::ToolCall;
using va::ToolContext;
using va::ToolResult;

constexpr const char* kClipsDescription =
    "Before changing clips, declare expected final names and static parameter default values. Captures exact clip "
    "count, ordering, timing and connections to preserve. Every declared clip is checked from CURRENT project state "
    "before completion. Register all requested targets, not only those already edited. Re-registering cannot weaken "
    "an earlier contract in the same user task. Animated keyframe values are not checked by this tool.";

constexpr const char* kTranslationDescription =
    "After creating the new target track and BEFORE writing translations, register sourceRoleId and targetRoleId. "
    "Reads all source pages at one version. Completion checks source unchanged, track identities/count unchanged, "
    "target cue count and timing multiset equal source, unique target IDs and nonempty text. This does NOT certify "
    "translation meaning or fluency; semantic concerns are review suggestions, never automatic rewrite "
    "instructions.";

// Equals the maxItems of "clips" in clipsSchema, where the number is written out again, so change
// both together. 200 clips pass and 201 are refused.
constexpr std::size_t kMaximumClips = 200;

// States shapes and sizes only. Unique ids, finite values and the need for a name or a parameter
// are enforced by validateClips, while the limit of 32 parameters per clip stands here alone.
Json clipsSchema() {
  const Json parameter = {{"type", "object"},
                          {"additionalProperties", false},
                          {"required", Json::array({"parameterId", "value"})},
                          {"properties", {{"parameterId", {{"type", "string"}}}, {"value", {{"type", "number"}}}}}};
  const Json clip = {{"type", "object"},
                     {"additionalProperties", false},
                     {"required", Json::array({"clipId"})},
                     {"properties",
                      {{"clipId", {{"type", "string"}}},
                       {"name", {{"type", "string"}}},
                       {"parameters", {{"type", "array"}, {"maxItems", 32}, {"items", parameter}}}}}};
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", Json::array({"workspaceId", "clips"})},
          {"properties",
           {{"workspaceId", {{"type", "string"}}},
            {"preserveLayout",
             {{"type", "boolean"},
              {"description", "Default true; false only when the user also requests layout or timing changes."}}},
            {"clips", {{"type", "array"}, {"minItems", 1}, {"maxItems", 200}, {"items", clip}}}}}};
}

// That the two roles differ and no text is empty is left to validateTranslation.
Json translationSchema() {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", Json::array({"workspaceId", "sourceRoleId", "targetRoleId"})},
          {"properties",
           {{"workspaceId", {{"type", "string"}}},
            {"sourceRoleId", {{"type", "string"}}},
            {"targetRoleId", {{"type", "string"}}}}}};
}

// A member that is there and not null.
const Json* present(const Json& map, const char* key) {
  // On anything but an object, find gives end(), so a caller gets null instead of an exception.
  // The pointer leads into map and is valid only while map lives unchanged.
  const auto found = map.find(key);
  return found == map.end() || found->is_null() ? nullptr : &*found;
}

// Accepts null so that the result of present can be passed straight in.
bool nonEmptyText(const Json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// Returns nullopt when all is well, otherwise the text of the refusal; the other validators follow
// the same convention.
std::optional<std::string> validateParameters(const Json& parameters) {
  std::set<std::string> seen;
  for (const Json& parameter : parameters) {
    const Json* id = parameter.is_object() ? present(parameter, "parameterId") : nullptr;
    const Json* value = parameter.is_object() ? present(parameter, "value") : nullptr;
    // The order matters: get needs a string, so the type is tested first, and insert both records
    // the id and reports a repeat. For ids a, b, a the third insert yields false and the list is
    // refused. The finite test is separate because NaN and infinity still count as numbers in
    // Json.
    if (id == nullptr || !id->is_string() || !seen.insert(id->get<std::string>()).second || value == nullptr ||
        !value->is_number() || !std::isfinite(value->get<double>())) {
      return "Supply unique parameter IDs and finite values";
    }
  }
  return std::nullopt;
}

// Checks the call as a whole first, then each clip, and stops at the first refusal. A null
// preserveLayout, name or parameters counts as absent.
std::optional<std::string> validateClips(const Json& arguments) {
  const Json* clips = arguments.is_object() ? present(arguments, "clips") : nullptr;
  const Json* preserve = arguments.is_object() ? present(arguments, "preserveLayout") : nullptr;
  if (!arguments.is_object() || !nonEmptyText(present(arguments, "workspaceId")) || clips == nullptr ||
      !clips->is_array() || clips->empty() || clips->size() > kMaximumClips ||
      (preserve != nullptr && !preserve->is_boolean())) {
    return "Invalid clip expectations";
  }
  std::set<std::string> seen;
  for (const Json& clip : *clips) {
    const Json* id = clip.is_object() ? present(clip, "clipId") : nullptr;
    const Json* name = clip.is_object() ? present(clip, "name") : nullptr;
    if (id == nullptr || !id->is_string() || !seen.insert(id->get<std::string>()).second ||
        (name != nullptr && !name->is_string())) {
      return "Supply unique clip IDs and valid names";
    }
    const Json* parameters = present(clip, "parameters");
    if (parameters != nullptr && !parameters->is_array()) return "parameters must be an array";
    // An empty parameter list declares nothing, so a clip with only "parameters": [] is refused.
    // An empty name is still a declared name and passes.
    if (name == nullptr && (parameters == nullptr || parameters->empty())) return "Declare a name or parameter value";
    if (parameters != nullptr) {
      if (auto refusal = validateParameters(*parameters)) return refusal;
    }
  }
  return std::nullopt;
}

std::optional<std::string> validateTranslation(const Json& arguments) {
  if (!arguments.is_object()) return "Supply distinct source and target tracks and a workspace";
  const Json* source = present(arguments, "sourceRoleId");
  const Json* target = present(arguments, "targetRoleId");
  // The null tests must come before the comparison, which dereferences both pointers.
  if (!nonEmptyText(present(arguments, "workspaceId")) || !nonEmptyText(source) || !nonEmptyText(target) ||
      *source == *target) {
    return "Supply distinct source and target tracks and a workspace";
  }
  return std::nullopt;
}

// Checks the declared ids against one reading of the timeline, then makes one contract per clip.
// The call is held by value in the coroutine, so the reference to its arguments stays usable
// across the wait.
async::Task<ToolResult> expectClips(std::shared_ptr<const EditorAcceptance::State> state, ToolCall call,
                                    ToolContext context) {
  const Json& arguments = *call.arguments();
  // The at and get calls below rely on these checks and would throw on arguments that had not
  // passed them.
  if (auto refusal = validateClips(arguments)) co_return ToolResult(*refusal, true);
  const Json workspaceId = arguments.at("workspaceId");
  // Only clip ids and layout are used from this reading, so parameters are left out; declared
  // values go into the contract as given.
  auto reading = detail::readView(state, "timeline_query",
                                  Json{{"workspaceId", workspaceId}, {"includeParameters", false}}, context);
  const AcceptanceView view = co_await reading;
  std::set<std::string> known;
  if (const Json* clips = present(view.data(), "clips"); clips != nullptr && clips->is_array()) {
    for (const Json& clip : *clips) {
      if (const Json* id = clip.is_object() ? present(clip, "clipId") : nullptr; id != nullptr && id->is_string()) {
        known.insert(id->get<std::string>());
      }
    }
  }
  // All ids are checked before any contract is built, so one unknown id registers nothing. With c1
  // known and c9 not, declaring both yields a refusal and no contract for c1.
  for (const Json& clip : arguments.at("clips")) {
    const std::string id = clip.at("clipId").get<std::string>();
    if (!known.contains(id)) co_return ToolResult("Unknown clipId " + id, true);
  }
  const Json* preserve = present(arguments, "preserveLayout");
  std::optional<std::string> layoutHash;
  // An absent or null preserveLayout means true. The hash is taken once from the whole view, so
  // every contract of this call carries the same one; with false the contracts have no layoutHash
  // at all.
  if (preserve == nullptr || preserve->get<bool>())
    layoutHash = editor::editorEvidenceHash(editor::editorLayout(view.data()));
  Json contracts = Json::array();
  for (const Json& clip : arguments.at("clips")) {
    Json contract = {{"kind", "clip"}, {"workspaceId", workspaceId}, {"expected", clip}};
    if (layoutHash) contract["layoutHash"] = *layoutHash;
    contracts.push_back(std::move(contract));
  }
  co_return ToolResult("Registered deterministic clip outcomes; semantic quality is not certified", false,
                       Json{{"contracts", std::move(contracts)}, {"version", view.version}});
}

// Confirms that both tracks are listed, then reads every source cue and records the track ids,
// source hash and source count in a single contract.
async::Task<ToolResult> expectTranslation(std::shared_ptr<const EditorAcceptance::State> state, ToolCall call,
                                          ToolContext context) {
  const Json& arguments = *call.arguments();
  if (auto refusal = validateTranslation(arguments)) co_return ToolResult(*refusal, true);
  const std::string workspaceId = arguments.at("workspaceId").get<std::string>();
  auto listing = detail::readView(state, "caption_list", Json{{"workspaceId", workspaceId}}, context);
  const AcceptanceView view = co_await listing;
  const Json trackIds = editor::editorTrackIds(view.data());
  const auto hasTrack = [&](const char* key) {
    return std::ranges::find(trackIds, arguments.at(key)) != trackIds.end();
  };
  if (!hasTrack("sourceRoleId") || !hasTrack("targetRoleId")) {
    co_return ToolResult("Source or target track does not exist", true);
  }
  // Passing the listing's version ties the cue pages to it: an edit in between makes readCues
  // throw, so track ids and cues cannot come from different states.
  auto reading =
      detail::readCues(state, workspaceId, arguments.at("sourceRoleId").get<std::string>(), context, view.version);
  const std::vector<Json> cues = co_await reading;
  Json contract = {{"kind", "translation"}};
  // validateTranslation does not look at other keys, so copying by name keeps extras out of the
  // contract.
  for (const auto& [key, value] : arguments.items()) {
    if (key == "workspaceId" || key == "sourceRoleId" || key == "targetRoleId") contract[key] = value;
  }
  contract["trackIds"] = trackIds;
  contract["sourceHash"] = editor::editorEvidenceHash(Json(cues));
  contract["sourceCount"] = cues.size();
  co_return ToolResult("Registered translation structure; semantic quality remains unverified", false,
                       Json{{"contracts", Json::array({std::move(contract)})}, {"version", view.version}});
}

}  // namespace

async::Task<AcceptanceView> detail::readView(std::shared_ptr<const EditorAcceptance::State> state, std::string toolName,
                                             Json arguments, ToolContext context) {
  context.cancellation.throwIfCancelled();
  const auto found = state->tools.find(toolName);
  // validate yields a value when it refuses, so a true result means the arguments were not
  // accepted.
  if (found == state->tools.end() || found->second.validate(arguments)) va::throwState("Query unavailable");
  auto executing = found->second.execute(ToolCall(context.operationId, toolName, std::move(arguments)), context);
  const ToolResult result = co_await executing;
  // A cancellation that arrived while the query ran discards its answer, even a good one.
  context.cancellation.throwIfCancelled();
  const Json& answer = *result.data();
  const Json* version = present(answer, "version");
  const Json* data = present(answer, "data");
  // Callers depend on data being an object: Json's value(), used in readCues, throws on other
  // types.
  if (result.isError() || version == nullptr || !version->is_string() || data == nullptr || !data->is_object()) {
    va::throwState("Invalid current state");
  }
  // Handing on result.data() keeps the answer alive after result is gone, so references from
  // data() hold as long as the view does.
  co_return AcceptanceView{result.data(), version->get<std::string>()};
}

// Follows nextOffset until a page has none, then compares the count with the reported total. A
// track of 250 cues served in full pages is read at offsets 0, 100 and 200 and must report 250. An
// empty track with total 0 gives an empty list.
async::Task<std::vector<Json>> detail::readCues(std::shared_ptr<const EditorAcceptance::State> state,
                                                std::string workspaceId, std::string roleId, ToolContext context,
                                                std::string version) {
  std::vector<Json> cues;
  std::int64_t offset = 0;
  Json total;
  while (true) {
    auto reading = readView(
        state, "caption_list",
        Json{{"workspaceId", workspaceId}, {"roleId", roleId}, {"offset", offset}, {"limit", kCuePageSize}}, context);
    const AcceptanceView page = co_await reading;
    if (page.version != version) va::throwState("State changed during verification");
    std::size_t onPage = 0;
    if (const Json* list = present(page.data(), "cues"); list != nullptr && list->is_array()) {
      for (const Json& cue : *list) {
        // A skipped entry is not counted, so it surfaces below as a mismatch: a total of 3 with
        // one null entry gives 2 cues and fails.
        if (!cue.is_object()) continue;
        cues.push_back(cue);
        ++onPage;
      }
    }
    // Tested after the page is added: exactly 20,000 cues pass, 20,001 do not.
    if (cues.size() > kCueLimit) va::throwState("Caption verification limit");
    // Overwritten by each page, so the last page's total is the one compared.
    total = page.data().value("total", Json());
    const Json* next = present(page.data(), "nextOffset");
    if (next == nullptr) break;
    // The offset must grow and the page must hold a cue, or the loop could run forever. A cursor
    // that jumps ahead passes here, but the cues it skips leave the count short of the total.
    if (!next->is_number_integer() || next->get<std::int64_t>() <= offset || onPage == 0) {
      va::throwState("Invalid cursor");
    }
    offset = next->get<std::int64_t>();
  }
  // A missing total is null here and fails the integer test.
  if (!total.is_number_integer() || total.get<std::int64_t>() != static_cast<std::int64_t>(cues.size())) {
    va::throwState("Incomplete caption read");
  }
  co_return cues;
}

EditorAcceptance::EditorAcceptance(const std::vector<AgentTool>& editorTools) {
  auto state = std::make_shared<State>();
  // If two tools share a name, the later one replaces the earlier.
  for (const AgentTool& tool : editorTools) state->tools.insert_or_assign(tool.name(), tool);
  state_ = state;
  // Both tools capture the shared state rather than this object, so copies of them keep working
  // after it is destroyed.
  tools_.emplace_back(
      "editor_expect_clips", kClipsDescription, clipsSchema(),
      [state](ToolCall call, ToolContext context) { return expectClips(state, std::move(call), std::move(context)); },
      validateClips);
  tools_.emplace_back(
      "editor_expect_translation", kTranslationDescription, translationSchema(),
      [state](ToolCall call, ToolContext context) {
        return expectTranslation(state, std::move(call), std::move(context));
      },
      validateTranslation);
}

}  // namespace velmor::integrations::agent
