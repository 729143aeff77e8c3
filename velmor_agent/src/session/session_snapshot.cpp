/*
 * Keeps a session's state in a body that is not changed once a snapshot holds it, and converts it
 * to and from JSON. The Member index ties the key names to the switches that write, compare and
 * read each member. fromJson checks the version and reads the other members in kReadOrder, while
 * update copies the body and rereads only what the changes name, so untouched lists stay shared
 * between snapshots. Comparison uses this sharing as a shortcut and also reports how many leading
 * items two lists have in common.
 */
#include <velmor_agent/session/session_snapshot.hpp>

#include <algorithm>
#include <array>

#include "model/readers.hpp"
#include <velmor_agent/errors.hpp>

namespace velmor::agent {

using namespace detail;

namespace {

// The values index kKeys and set the key order of toJson. A new member needs an entry here, in
// kKeys and in kReadOrder, plus a case in the switches below. A forgotten case raises no error:
// memberJson ends in an empty array and readMember leaves the field as it was.
enum Member : std::size_t {
  kVersion,
  kId,
  kRevision,
  kSequence,
  kRunId,
  kParentSessionId,
  kParentRunId,
  kRunStart,
  kDepth,
  kStatus,
  kTurns,
  kStopRequested,
  kMaxTurns,
  kSystem,
  kMemoryScope,
  kSkillIds,
  kHistory,
  kPending,
  kQueued,
  kError,
  kFailure,
  kSummaries,
  kChildSessionIds,
  kDelegatedTurns,
  kCompletionEvidence,
  kMembers
};
// operator== loops up to kMemberCount, so a count that lags behind the enum would leave members
// uncompared.
static_assert(kMembers == SessionSnapshot::kMemberCount);

// Must follow the order of Member. The compiler rejects a surplus entry but not a lacking one,
// which would leave a null pointer at the end.
constexpr std::array<const char*, kMembers> kKeys = {"version",
                                                     "id",
                                                     "revision",
                                                     "sequence",
                                                     "runId",
                                                     "parentSessionId",
                                                     "parentRunId",
                                                     "runStart",
                                                     "depth",
                                                     "status",
                                                     "turns",
                                                     "stopRequested",
                                                     "maxTurns",
                                                     "system",
                                                     "memoryScope",
                                                     "skillIds",
                                                     "history",
                                                     "pending",
                                                     "queued",
                                                     "error",
                                                     "failure",
                                                     "summaries",
                                                     "childSessionIds",
                                                     "delegatedTurns",
                                                     "completionEvidence"};

// The order in which a stored snapshot is read, so the first failure is the one readers expect.
constexpr std::array<std::size_t, kMembers - 1> kReadOrder = {
    kId,       kRevision,    kSequence,  kRunId,           kParentSessionId, kParentRunId,
    kRunStart, kDepth,       kStatus,    kTurns,           kStopRequested,   kMaxTurns,
    kSystem,   kMemoryScope, kSkillIds,  kQueued,          kHistory,         kPending,
    kError,    kFailure,     kSummaries, kChildSessionIds, kDelegatedTurns,  kCompletionEvidence};

// The vector becomes const as it is shared, because several snapshots may point to the same one.
template <class T>
SharedList<T> shareList(std::vector<T> items) {
  return std::make_shared<const std::vector<T>>(std::move(items));
}

// Rejects only an absent key. An explicit JSON null passes and is left to the typed reader that
// gets the result.
const Json& required(const Json* value, const char* key) {
  if (value == nullptr) throwType(std::string("Missing key \"") + key + "\"");
  return *value;
}

// An absent key and an explicit null both mean no value; anything else goes to textValue.
std::optional<std::string> optionalTextValue(const Json* value, const char* key) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return textValue(*value, key);
}

SharedList<std::string> textList(const Json& value, const char* key) {
  if (!value.is_array()) throwType(std::string(key) + " must be a list");
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const Json& item : value) items.push_back(textValue(item, key));
  return shareList(std::move(items));
}

// Each item is parsed by its own type, so one bad record makes the whole list fail and no partial
// list is returned.
template <class R>
SharedList<R> recordList(const Json& value, const char* key) {
  if (!value.is_array()) throwType(std::string(key) + " must be a list");
  std::vector<R> items;
  items.reserve(value.size());
  for (const Json& item : value) items.push_back(R::fromJson(item));
  return shareList(std::move(items));
}

Json optionalJson(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Writes the items from position first onward; a position at or past the end gives an empty array.
template <class T>
Json listJson(const std::vector<T>& items, std::size_t first = 0) {
  Json out = Json::array();
  // std::min keeps the unsigned subtraction from wrapping: 3 items with first = 5 reserve 3 - 3 =
  // 0 places.
  out.get_ref<Json::array_t&>().reserve(items.size() - std::min(first, items.size()));
  for (std::size_t i = first; i < items.size(); ++i) {
    if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(items[i]);
    } else {
      out.push_back(items[i].toJson());
    }
  }
  return out;
}

// Returns whether the lists are equal, true to mark a list member, and the length of the common
// prefix. For [x, y] against [x, y, z] that is {false, true, 2}, and listing the longer one from
// position 2 then yields just z.
template <class T>
SessionSnapshot::MemberComparison compareLists(const SharedList<T>& a, const SharedList<T>& b) {
  // Snapshots made by update share the lists they didn't change, so the same pointer settles
  // equality without visiting the items.
  if (a == b) return {true, true, a->size()};
  const std::size_t common = std::min(a->size(), b->size());
  std::size_t k = 0;
  while (k < common) {
    if constexpr (std::is_same_v<T, AgentMessage>) {
      // Messages count as the same if either test holds; the full comparison runs only when
      // sameBodyAs says no.
      if (!(*a)[k].sameBodyAs((*b)[k]) && !((*a)[k] == (*b)[k])) break;
    } else {
      if (!((*a)[k] == (*b)[k])) break;
    }
    ++k;
  }
  return {k == a->size() && k == b->size(), true, k};
}

// Two absent values are equal. Past the first test either both are present or neither is, so
// checking a alone is enough before dereferencing both.
bool sameEvidence(const std::optional<FrozenJson>& a, const std::optional<FrozenJson>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || sameJson(*a, *b);
}

}  // namespace

// Takes the fields by value and moves the strings and lists out, so a caller that passes a
// temporary pays for no deep copy. The body is filled while still private to this constructor and
// only then stored in body_.
SessionSnapshot::SessionSnapshot(SnapshotFields f) {
  auto body = std::make_shared<Body>();
  body->id = std::move(f.id);
  body->revision = f.revision;
  body->sequence = f.sequence;
  body->runId = std::move(f.runId);
  body->parentSessionId = std::move(f.parentSessionId);
  body->parentRunId = std::move(f.parentRunId);
  body->runStart = f.runStart;
  body->depth = f.depth;
  body->status = f.status;
  body->turns = f.turns;
  body->stopRequested = f.stopRequested;
  body->maxTurns = f.maxTurns;
  body->system = std::move(f.system);
  body->memoryScope = std::move(f.memoryScope);
  // Even an empty list gets a vector of its own, because writing and comparing dereference the
  // list pointers without a null check.
  body->skillIds = shareList(std::move(f.skillIds));
  body->history = shareList(std::move(f.history));
  body->pending = shareList(std::move(f.pending));
  body->queued = shareList(std::move(f.queued));
  body->error = std::move(f.error);
  body->failure = f.failure;
  body->summaries = shareList(std::move(f.summaries));
  body->childSessionIds = shareList(std::move(f.childSessionIds));
  body->delegatedTurns = f.delegatedTurns;
  if (f.completionEvidence) body->completionEvidence = freezeJson(std::move(*f.completionEvidence));
  body_ = std::move(body);
}

// There is no range check: index must be below kMemberCount.
const char* SessionSnapshot::memberKey(std::size_t index) noexcept { return kKeys[index]; }

// Gives one member in the form readMember accepts back, with absent optional values written as
// null rather than left out.
Json SessionSnapshot::memberJson(std::size_t index) const {
  const Body& b = *body_;
  switch (index) {
    case kVersion:
      // The version isn't kept in the body: snapshots are written as 1, the one value checkVersion
      // lets through.
      return 1;
    case kId:
      return b.id;
    case kRevision:
      return b.revision;
    case kSequence:
      return b.sequence;
    case kRunId:
      return optionalJson(b.runId);
    case kParentSessionId:
      return optionalJson(b.parentSessionId);
    case kParentRunId:
      return optionalJson(b.parentRunId);
    case kRunStart:
      return b.runStart;
    case kDepth:
      return b.depth;
    case kStatus:
      return name(b.status);
    case kTurns:
      return b.turns;
    case kStopRequested:
      return b.stopRequested;
    case kMaxTurns:
      return b.maxTurns;
    case kSystem:
      return b.system;
    case kMemoryScope:
      return optionalJson(b.memoryScope);
    case kError:
      return optionalJson(b.error);
    case kFailure:
      return b.failure ? Json(name(*b.failure)) : Json(nullptr);
    case kDelegatedTurns:
      return b.delegatedTurns;
    case kCompletionEvidence:
      // The first star opens the optional, the second the frozen value, whose JSON is copied out.
      return b.completionEvidence ? **b.completionEvidence : Json(nullptr);
    default:
      // What remains are the list members, written in full from position 0.
      return listItemsJson(index, 0);
  }
}

// Writes the tail of a list member, so a caller that knows the common prefix can take just the new
// items. An index that isn't a list gives an empty array, the same as a list with nothing left.
Json SessionSnapshot::listItemsJson(std::size_t index, std::size_t first) const {
  const Body& b = *body_;
  switch (index) {
    case kSkillIds:
      return listJson(*b.skillIds, first);
    case kHistory:
      return listJson(*b.history, first);
    case kPending:
      return listJson(*b.pending, first);
    case kQueued:
      return listJson(*b.queued, first);
    case kSummaries:
      return listJson(*b.summaries, first);
    case kChildSessionIds:
      return listJson(*b.childSessionIds, first);
    default:
      return Json::array();
  }
}

// Lists are compared item by item and report their common prefix. Other members report false and 0
// in those places, so the last number has a meaning only when the second value is true.
SessionSnapshot::MemberComparison SessionSnapshot::compareMember(std::size_t index,
                                                                 const SessionSnapshot& other) const {
  const Body& a = *body_;
  const Body& b = *other.body_;
  switch (index) {
    case kSkillIds:
      return compareLists(a.skillIds, b.skillIds);
    case kHistory:
      return compareLists(a.history, b.history);
    case kPending:
      return compareLists(a.pending, b.pending);
    case kQueued:
      return compareLists(a.queued, b.queued);
    case kSummaries:
      return compareLists(a.summaries, b.summaries);
    case kChildSessionIds:
      return compareLists(a.childSessionIds, b.childSessionIds);
    case kCompletionEvidence:
      return {sameEvidence(a.completionEvidence, b.completionEvidence), false, 0};
    default:
      // Single values are compared through their JSON form, which spares a case for each; the
      // version always matches, being the constant 1 on both sides.
      return {memberJson(index) == other.memberJson(index), false, 0};
  }
}

// Serves both fromJson and update. A null pointer means the key is absent, which happens only from
// fromJson, as update calls this just for keys it found. Each case overwrites its field or throws,
// so the body must not yet be visible to others.
void SessionSnapshot::readMember(Body& body, std::size_t index, const Json* value) {
  const char* key = kKeys[index];
  switch (index) {
    case kId:
      body.id = textValue(required(value, key), key);
      break;
    case kRevision:
      body.revision = integerValue(required(value, key), key);
      break;
    case kSequence:
      body.sequence = integerValue(required(value, key), key);
      break;
    case kRunId:
      body.runId = optionalTextValue(value, key);
      break;
    case kParentSessionId:
      body.parentSessionId = optionalTextValue(value, key);
      break;
    case kParentRunId:
      body.parentRunId = optionalTextValue(value, key);
      break;
    case kRunStart:
      body.runStart = integerValue(required(value, key), key);
      break;
    case kDepth:
      body.depth = integerValue(required(value, key), key);
      break;
    case kStatus:
      body.status = enumValue<RunStatus>(required(value, key), key);
      break;
    case kTurns:
      body.turns = integerValue(required(value, key), key);
      break;
    case kStopRequested:
      // An absent key or null reads as false, so a snapshot without this key still loads.
      body.stopRequested = value != nullptr && !value->is_null() && booleanValue(*value, key);
      break;
    case kMaxTurns:
      body.maxTurns = integerValue(required(value, key), key);
      break;
    case kSystem:
      body.system = textValue(required(value, key), key);
      break;
    case kMemoryScope:
      body.memoryScope = optionalTextValue(value, key);
      break;
    case kSkillIds:
      body.skillIds = textList(required(value, key), key);
      break;
    case kHistory:
      body.history = recordList<AgentMessage>(required(value, key), key);
      break;
    case kPending:
      body.pending = recordList<CallRecord>(required(value, key), key);
      break;
    case kQueued:
      body.queued = textList(required(value, key), key);
      break;
    case kError:
      body.error = optionalTextValue(value, key);
      break;
    case kFailure:
      // Cleared first because update starts from a copy of the old body: a null in the changes has
      // to remove the earlier failure.
      body.failure = std::nullopt;
      if (value != nullptr && !value->is_null()) body.failure = enumValue<RunFailure>(*value, key);
      break;
    case kSummaries:
      body.summaries = recordList<ContextSummary>(required(value, key), key);
      break;
    case kChildSessionIds:
      body.childSessionIds = textList(required(value, key), key);
      break;
    case kDelegatedTurns:
      body.delegatedTurns = integerValue(required(value, key), key);
      break;
    case kCompletionEvidence:
      // Cleared for the same reason as failure. Only an object is kept as evidence; null, text or
      // a list leaves none and raises no error.
      body.completionEvidence = std::nullopt;
      if (value != nullptr && value->is_object()) body.completionEvidence = freezeJson(*value);
      break;
    default:
      break;
  }
}

namespace {

void checkVersion(const Json& version) {
  const bool one = (isInteger(version) && version.get<std::int64_t>() == 1) ||
                   (version.is_number_float() && version.get<double>() == 1.0);
  if (!one) throwFormat("Unsupported snapshot version");
}

// The pointer refers into object, so it is valid only while that object lives unchanged.
const Json* find(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

Json SessionSnapshot::toJson() const {
  Json out = Json::object();
  // Appends straight to the underlying container without looking for an existing key, which is
  // correct because the names in kKeys are distinct.
  auto& map = out.get_ref<Json::object_t&>();
  map.reserve(kMembers);
  for (std::size_t i = 0; i < kMembers; ++i) map.emplace_back(kKeys[i], memberJson(i));
  return out;
}

// The version is settled before any member is read, so a snapshot in another format fails with a
// format error rather than a missing key. Keys that kKeys doesn't name are ignored.
SessionSnapshot SessionSnapshot::fromJson(const Json& value) {
  objectValue(value, "Snapshot");
  const Json* version = find(value, "version");
  if (version == nullptr) throwFormat("Unsupported snapshot version");
  checkVersion(*version);
  auto body = std::make_shared<Body>();
  // Covers all members but the version, so no list pointer is left unset in the finished body.
  for (const std::size_t index : kReadOrder) readMember(*body, index, find(value, kKeys[index]));
  return SessionSnapshot(std::shared_ptr<const Body>(std::move(body)));
}

// Leaves this snapshot as it is and returns a new one. Changes given as JSON pass the same readers
// as a stored snapshot and may throw the same errors; no half-changed snapshot results, as the new
// body is dropped then.
SessionSnapshot SessionSnapshot::update(const SnapshotChanges& changes) const {
  const Json& stored = objectValue(changes.stored_, "Snapshot changes");
  if (const Json* version = find(stored, "version")) checkVersion(*version);
  // Copies the text fields but only the pointers of the lists, so a long history costs nothing
  // here.
  auto body = std::make_shared<Body>(*body_);
  if (!stored.empty()) {
    for (const std::size_t index : kReadOrder) {
      if (const Json* value = find(stored, kKeys[index])) readMember(*body, index, value);
    }
  }
  // Lists handed over ready-made are applied last and win over a JSON value for the same member.
  // They replace the pointer without a trip through JSON.
  if (changes.history_) body->history = changes.history_;
  if (changes.pending_) body->pending = changes.pending_;
  if (changes.summaries_) body->summaries = changes.summaries_;
  return SessionSnapshot(std::shared_ptr<const Body>(std::move(body)));
}

// A shared body proves equality at once; otherwise members are compared in enum order up to the
// first difference.
bool operator==(const SessionSnapshot& a, const SessionSnapshot& b) {
  if (a.body_ == b.body_) return true;
  for (std::size_t i = 0; i < SessionSnapshot::kMemberCount; ++i) {
    if (!a.compareMember(i, b).equal) return false;
  }
  return true;
}

}  // namespace velmor::agent
