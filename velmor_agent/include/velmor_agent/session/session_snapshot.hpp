#pragma once
// The complete durable state of one agent session.
//
// A snapshot is a handle on an immutable body; copying one is cheap. Its lists are shared
// immutable vectors: a change that leaves a list alone shares it with the snapshot it came from,
// and a message kept from one revision to the next is the same message body (records.hpp), so the
// journal can tell unchanged members apart by identity before comparing values.
//
// update() is the only way a snapshot changes: it reads back this snapshot's stored form with the
// changed keys put over it, exactly as fromJson reads a stored snapshot, but only the changed
// keys are read; every other member is taken over as it stands (it was read or checked once).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_agent/model/records.hpp>

namespace velmor::agent {

template <class T>
using SharedList = std::shared_ptr<const std::vector<T>>;

// The fields of a new snapshot, each with its default (use designated initializers).
struct SnapshotFields {
  std::string id{};
  std::int64_t revision = 0;
  std::int64_t sequence = 0;
  std::optional<std::string> runId{};
  std::optional<std::string> parentSessionId{};
  std::optional<std::string> parentRunId{};
  std::int64_t runStart = 0;
  std::int64_t depth = 0;
  RunStatus status = RunStatus::completed;
  std::int64_t turns = 0;
  bool stopRequested = false;
  std::int64_t maxTurns = 20;
  std::string system{};
  std::optional<std::string> memoryScope{};
  std::vector<std::string> skillIds{};
  std::vector<AgentMessage> history{};
  std::vector<CallRecord> pending{};
  std::vector<std::string> queued{};
  std::optional<std::string> error{};
  std::optional<RunFailure> failure{};
  std::vector<ContextSummary> summaries{};
  std::vector<std::string> childSessionIds{};
  std::int64_t delegatedTurns = 0;
  // An object or none; frozen.
  std::optional<Json> completionEvidence{};
};

// The changes of one update: keys in stored form ("status": "running"), and, for the record
// lists, lists of records already built (read back exactly as their stored form would be, with
// the records shared rather than decoded again). A list given both ways takes the records.
class SnapshotChanges {
 public:
  SnapshotChanges() = default;
  // An object of keys in stored form; AgentException(type) for anything else at update.
  SnapshotChanges(Json stored) : stored_(std::move(stored)) {}  // NOLINT(google-explicit-constructor)

  SnapshotChanges& set(const std::string& key, Json value) {
    stored_[key] = std::move(value);
    return *this;
  }
  SnapshotChanges& history(std::vector<AgentMessage> messages) {
    history_ = std::make_shared<const std::vector<AgentMessage>>(std::move(messages));
    return *this;
  }
  SnapshotChanges& pending(std::vector<CallRecord> records) {
    pending_ = std::make_shared<const std::vector<CallRecord>>(std::move(records));
    return *this;
  }
  SnapshotChanges& summaries(std::vector<ContextSummary> summaries) {
    summaries_ = std::make_shared<const std::vector<ContextSummary>>(std::move(summaries));
    return *this;
  }

 private:
  friend class SessionSnapshot;
  Json stored_ = Json::object();
  SharedList<AgentMessage> history_;
  SharedList<CallRecord> pending_;
  SharedList<ContextSummary> summaries_;
};

class SessionSnapshot {
 public:
  // Checks nothing; copies the lists and freezes the completion evidence.
  explicit SessionSnapshot(SnapshotFields fields);

  [[nodiscard]] const std::string& id() const noexcept { return body_->id; }
  [[nodiscard]] std::int64_t revision() const noexcept { return body_->revision; }
  [[nodiscard]] std::int64_t sequence() const noexcept { return body_->sequence; }
  [[nodiscard]] const std::optional<std::string>& runId() const noexcept { return body_->runId; }
  [[nodiscard]] const std::optional<std::string>& parentSessionId() const noexcept { return body_->parentSessionId; }
  [[nodiscard]] const std::optional<std::string>& parentRunId() const noexcept { return body_->parentRunId; }
  [[nodiscard]] std::int64_t runStart() const noexcept { return body_->runStart; }
  [[nodiscard]] std::int64_t depth() const noexcept { return body_->depth; }
  [[nodiscard]] RunStatus status() const noexcept { return body_->status; }
  [[nodiscard]] std::int64_t turns() const noexcept { return body_->turns; }
  [[nodiscard]] bool stopRequested() const noexcept { return body_->stopRequested; }
  [[nodiscard]] std::int64_t maxTurns() const noexcept { return body_->maxTurns; }
  [[nodiscard]] const std::string& system() const noexcept { return body_->system; }
  [[nodiscard]] const std::optional<std::string>& memoryScope() const noexcept { return body_->memoryScope; }
  [[nodiscard]] const std::vector<std::string>& skillIds() const noexcept { return *body_->skillIds; }
  [[nodiscard]] const std::vector<AgentMessage>& history() const noexcept { return *body_->history; }
  [[nodiscard]] const std::vector<CallRecord>& pending() const noexcept { return *body_->pending; }
  [[nodiscard]] const std::vector<std::string>& queued() const noexcept { return *body_->queued; }
  [[nodiscard]] const std::optional<std::string>& error() const noexcept { return body_->error; }
  [[nodiscard]] const std::optional<RunFailure>& failure() const noexcept { return body_->failure; }
  [[nodiscard]] const std::vector<ContextSummary>& summaries() const noexcept { return *body_->summaries; }
  [[nodiscard]] const std::vector<std::string>& childSessionIds() const noexcept { return *body_->childSessionIds; }
  [[nodiscard]] std::int64_t delegatedTurns() const noexcept { return body_->delegatedTurns; }
  [[nodiscard]] const std::optional<FrozenJson>& completionEvidence() const noexcept {
    return body_->completionEvidence;
  }

  // "version": 1, then every field in declaration order, each key present (absent values null).
  [[nodiscard]] Json toJson() const;
  // AgentException(format, "Unsupported snapshot version") unless "version" is numerically 1;
  // AgentException(type or lookup) for the first missing or mistyped required key.
  [[nodiscard]] static SessionSnapshot fromJson(const Json& value);
  // See the top of this header. The receiver never changes; a failure leaves nothing behind.
  [[nodiscard]] SessionSnapshot update(const SnapshotChanges& changes) const;

  // The stored form of each member, in toJson order ("version" first): the journal's delta
  // compares and writes members one by one.
  static constexpr std::size_t kMemberCount = 25;
  [[nodiscard]] static const char* memberKey(std::size_t index) noexcept;
  [[nodiscard]] Json memberJson(std::size_t index) const;
  // Whether member `index` is equal in both, identity first; for a record list, also the count
  // of leading items that are equal (the whole length when the lists are equal).
  struct MemberComparison {
    bool equal = false;
    bool isList = false;
    std::size_t leadingEqual = 0;
  };
  [[nodiscard]] MemberComparison compareMember(std::size_t index, const SessionSnapshot& other) const;
  // The stored form of list member `index`'s items from `first` on.
  [[nodiscard]] Json listItemsJson(std::size_t index, std::size_t first) const;

  // Field by field (lists item by item, frozen JSON by value).
  friend bool operator==(const SessionSnapshot& a, const SessionSnapshot& b);

 private:
  struct Body {
    std::string id;
    std::int64_t revision = 0;
    std::int64_t sequence = 0;
    std::optional<std::string> runId;
    std::optional<std::string> parentSessionId;
    std::optional<std::string> parentRunId;
    std::int64_t runStart = 0;
    std::int64_t depth = 0;
    RunStatus status = RunStatus::completed;
    std::int64_t turns = 0;
    bool stopRequested = false;
    std::int64_t maxTurns = 20;
    std::string system;
    std::optional<std::string> memoryScope;
    SharedList<std::string> skillIds;
    SharedList<AgentMessage> history;
    SharedList<CallRecord> pending;
    SharedList<std::string> queued;
    std::optional<std::string> error;
    std::optional<RunFailure> failure;
    SharedList<ContextSummary> summaries;
    SharedList<std::string> childSessionIds;
    std::int64_t delegatedTurns = 0;
    std::optional<FrozenJson> completionEvidence;
  };
  explicit SessionSnapshot(std::shared_ptr<const Body> body) noexcept : body_(std::move(body)) {}
  static void readMember(Body& body, std::size_t index, const Json* value);

  std::shared_ptr<const Body> body_;
};

}  // namespace velmor::agent
