/*
 * Saves the edited sequences of a loaded timeline to the project database, as single row updates
 * where possible and as a whole document otherwise. save() captures the request and each kernel's
 * current version, then runs saveJob() through the project file. That job compares the captured
 * versions with the checkpoints of the last save, picks one of the two paths, and moves revision,
 * settings, checkpoints and payloads forward only once the write has succeeded. The operation
 * methods keep rows in timeline_operations, so that work named by an id and a fingerprint can be
 * reserved, looked up and completed.
 */
#include <velmor_project/timeline_save/timeline_save_session.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <unordered_set>

#include "persistence/stored_values.hpp"
#include <velmor_project/persistence/timeline_codec.hpp>
#include <velmor_project/project_file/project_file.hpp>

namespace velmor::project {

using detail::failure;
using detail::integer;
using detail::storedInteger;
using detail::storedText;
using detail::text;

namespace {

// The incremental path only rewrites element bodies, so a change to storylines, connections or
// transitions rules it out. So does a change set that says elements changed but lists none, since
// there would be nothing to tell which rows to update.
bool isEligible(const timeline::TimelineChangeSet& changes) {
  if (changes.fullRebuild() || changes.storylinesChanged() || changes.storylineMapChanged() ||
      changes.connectionsChanged() || changes.connectionOrdersChanged() || changes.transitionsChanged()) {
    return false;
  }
  return !changes.elementsChanged() || changes.changedElements().begin() != changes.changedElements().end();
}

// The id must be non-empty without surrounding blanks, the type non-empty, the version at least 1,
// and no asset listed twice: assets "a", "b", "a" fail at the third insert.
bool isValidPayload(const PayloadDocument& payload) {
  if (payload.id().empty() || detail::trimmed(payload.id()) != payload.id() || payload.type().empty() ||
      payload.version() < 1) {
    return false;
  }
  std::unordered_set<std::string> seen;
  for (const std::string& asset : payload.assetIds()) {
    if (!seen.insert(asset).second) return false;
  }
  return true;
}

// before is the element's text at the checkpoint and after its text at the captured version. The
// first is compared with the stored row, the second replaces it.
struct ElementUpdate {
  std::string sequenceId;
  std::string elementId;
  std::string before;
  std::string after;
};

struct PayloadWrite {
  std::string id;
  std::int64_t ordinal;
  std::string type;
  std::int64_t version;
  std::string data;
  std::vector<std::string> assetIds;
  // Worked out ahead of the transaction but acted on inside it, after the revision check, so a
  // session that is out of date reports a conflict before an invalid payload.
  bool valid;
};

// The update branch leaves ordinal out, so a payload already stored keeps its place whatever
// ordinal is passed.
constexpr const char* kUpsertPayloadKeepingOrdinal =
    "INSERT INTO payloads(timeline_id, id, ordinal, type, version, data) VALUES (?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(timeline_id, id) DO UPDATE SET type=excluded.type, version=excluded.version, data=excluded.data";

// Runs inside one transaction and makes its own checks on revision, payloads, assets and element
// bodies before its first write. Returns the revision the timeline has afterwards.
std::int64_t writeIncremental(NativeExecutor& native, const std::string& timelineId, std::int64_t revision,
                              const std::vector<ElementUpdate>& updates, const std::vector<PayloadWrite>& payloads,
                              const std::optional<TimelineOperationReceipt>& receipt) {
  const CompactResult stored = native.query("SELECT revision FROM timelines WHERE id = ?", SqlArgs{text(timelineId)});
  // Exactly one row with the expected revision must exist, so a timeline that was deleted, or
  // saved by someone else since this session last saw it, is refused.
  if (stored.size() != 1 || stored[0]["revision"] != SqlValue(revision)) {
    throw failure(ProjectFileError::conflict, "Saved project changed; open a fresh session");
  }
  for (const PayloadWrite& payload : payloads) {
    if (!payload.valid) throw failure(ProjectFileError::invalidDocument, "Invalid payload");
    for (const std::string& asset : payload.assetIds) {
      if (native.query("SELECT id FROM assets WHERE id = ?", SqlArgs{text(asset)}).empty()) {
        throw failure(ProjectFileError::invalidDocument, "Missing asset: " + asset);
      }
    }
  }
  for (const ElementUpdate& update : updates) {
    const CompactResult body = native.query(
        "SELECT body FROM timeline_nodes WHERE timeline_id = ? AND sequence_id = ? AND kind = 'elements' AND id = ?",
        SqlArgs{text(timelineId), text(update.sequenceId), text(update.elementId)});
    // The stored text must equal the checkpoint's text exactly. Otherwise the row holds something
    // this session never saw, and the update would overwrite it.
    if (body.size() != 1 || body[0]["body"] != SqlValue(update.before)) {
      throw failure(ProjectFileError::conflict, "Stored element does not match the saved checkpoint");
    }
  }
  const bool writes = !updates.empty() || !payloads.empty();
  // A save that changes no element and no payload keeps its revision, though a receipt is still
  // recorded below.
  const std::int64_t next = writes ? nextTimelineRevision(revision) : revision;
  for (const ElementUpdate& update : updates) {
    native.execute(
        "UPDATE timeline_nodes SET body = ? WHERE timeline_id = ? AND sequence_id = ? AND kind = 'elements' AND id = ?",
        SqlArgs{text(update.after), text(timelineId), text(update.sequenceId), text(update.elementId)});
  }
  for (const PayloadWrite& payload : payloads) {
    native.execute(kUpsertPayloadKeepingOrdinal,
                   SqlArgs{text(timelineId), text(payload.id), integer(payload.ordinal), text(payload.type),
                           integer(payload.version), text(payload.data)});
    // The old links go first, so assets dropped from the list disappear and the new ones can be
    // numbered from 0 again without meeting earlier rows.
    native.execute("DELETE FROM payload_assets WHERE timeline_id = ? AND payload_id = ?",
                   SqlArgs{text(timelineId), text(payload.id)});
    for (std::size_t k = 0; k < payload.assetIds.size(); ++k) {
      native.execute("INSERT INTO payload_assets(timeline_id, payload_id, ordinal, asset_id) VALUES (?, ?, ?, ?)",
                     SqlArgs{text(timelineId), text(payload.id), integer(static_cast<std::int64_t>(k)),
                             text(payload.assetIds[k])});
    }
  }
  if (writes) {
    native.execute("UPDATE timelines SET revision = ? WHERE id = ?", SqlArgs{integer(next), text(timelineId)});
  }
  // In the same transaction as the edits, so the receipt and the changes are committed together or
  // not at all.
  if (receipt) TimelineRepository::completeOperation(native, timelineId, *receipt);
  return next;
}

}  // namespace

// What one save captured at its call.
struct TimelineSaveSession::Capture {
  std::optional<TimelineOperationReceipt> receipt;
  std::optional<FrozenJson> settings;
  std::vector<PayloadDocument> payloads;
  // Entry i belongs to sequences_[i]; saveJob() relies on this shared index.
  std::vector<timeline::TimelineVersionRef> targets;  // per sequence
};

// Takes over the loaded kernels and makes each one's current version the first checkpoint, the
// base that the first save is compared with.
TimelineSaveSession::TimelineSaveSession(ProjectFile& file, LoadedTimeline loaded)
    : file_(&file),
      timelineId_(loaded.document.id()),
      name_(loaded.document.name()),
      defaultSequenceId_(loaded.document.defaultSequenceId()),
      settings_(loaded.document.settings()),
      referenceCounts_(std::move(loaded.referenceCounts)),
      revision_(loaded.document.revision()) {
  for (const PayloadDocument& payload : loaded.document.payloads()) putPayload(payload);
  const auto& stored = loaded.document.sequences();
  for (std::size_t i = 0; i < loaded.kernels.size(); ++i) {
    std::unique_ptr<timeline::TimelineKernel>& kernel = loaded.kernels[i];
    // When the kernel's form of a sequence differs from the stored one, row texts could not be
    // matched against the checkpoint, so the first save has to write everything. One such sequence
    // is enough, and the later comparisons are then skipped.
    if (!needsFullSave_ && i < stored.size() && !kernel->matchesDto(stored[i])) needsFullSave_ = true;
    // Read before the next line moves the kernel away.
    timeline::TimelineVersionRef checkpoint = kernel->current();
    sequences_.push_back(Sequence{std::move(kernel), std::move(checkpoint)});
  }
}

timeline::TimelineKernel& TimelineSaveSession::timeline(const timeline::SequenceId& id) {
  for (Sequence& sequence : sequences_) {
    if (sequence.kernel->id() == id) return *sequence.kernel;
  }
  throw std::invalid_argument("id: Unknown sequence");
}

// Gives the version last saved, or the loaded one before any save. The reference is to the
// session's own member, so a later successful save changes what it shows.
const timeline::TimelineVersionRef& TimelineSaveSession::checkpoint(const timeline::SequenceId& id) const {
  for (const Sequence& sequence : sequences_) {
    if (sequence.kernel->id() == id) return sequence.checkpoint;
  }
  throw std::invalid_argument("id: Unknown sequence");
}

std::vector<timeline::SequenceId> TimelineSaveSession::sequenceIds() const {
  std::vector<timeline::SequenceId> ids;
  for (const Sequence& sequence : sequences_) ids.push_back(sequence.kernel->id());
  return ids;
}

// payloadIndex_ maps an id to its position in payloads_. A known id is replaced where it stands,
// so positions stay valid and the order of first appearance is kept.
void TimelineSaveSession::putPayload(const PayloadDocument& payload) {
  if (const auto found = payloadIndex_.find(payload.id()); found != payloadIndex_.end()) {
    payloads_[found->second] = payload;
    return;
  }
  payloadIndex_.emplace(payload.id(), payloads_.size());
  payloads_.push_back(payload);
}

// Null when the id is unknown. The pointer goes into a vector, so it must not be kept across a
// putPayload() call that may grow it.
const PayloadDocument* TimelineSaveSession::storedPayload(const std::string& id) const {
  const auto found = payloadIndex_.find(id);
  return found == payloadIndex_.end() ? nullptr : &payloads_[found->second];
}

async::Task<TimelineSaveResult> TimelineSaveSession::save(TimelineSaveRequest request) {
  // One save at a time: a second one would start from checkpoints and a revision that the first is
  // about to replace.
  if (saving_) throw failure(ProjectFileError::conflict, "A session save is already pending");
  auto capture = std::make_shared<Capture>();
  capture->receipt = std::move(request.receipt);
  if (request.settings) capture->settings = freezeJson(*request.settings);
  capture->payloads = std::move(request.payloads);
  std::unordered_set<std::string> ids;
  for (const PayloadDocument& payload : capture->payloads) {
    // Two payloads with one id in the same request are refused even when they are equal, because
    // nothing says which should win.
    if (!ids.insert(payload.id()).second) {
      throw failure(ProjectFileError::invalidDocument, "Conflicting payload mutations");
    }
  }
  for (const Sequence& sequence : sequences_) capture->targets.push_back(sequence.kernel->current());
  // Set only after the checks above, so a refused request does not leave the session marked as
  // saving.
  saving_ = true;
  std::exception_ptr error;
  std::optional<TimelineSaveResult> result;
  try {
    auto job = file_->run([this, capture = std::shared_ptr<const Capture>(capture)] { return saveJob(capture); });
    result = co_await std::move(job);
  } catch (...) {
    // The exception is held until saving_ has been cleared; otherwise one failed save would block
    // each later one.
    error = std::current_exception();
  }
  saving_ = false;
  if (error) std::rethrow_exception(error);
  co_return *result;
}

// The shared capture is a by-value parameter, so the coroutine keeps it alive across its
// suspensions.
async::Task<TimelineSaveResult> TimelineSaveSession::saveJob(std::shared_ptr<const Capture> capture) {
  // Change records of the incremental path; none when any sequence needs a full save.
  bool full = needsFullSave_ || capture->settings.has_value();
  std::vector<ElementUpdate> updates;
  PayloadReferenceCounts delta;
  std::vector<std::string> afterReferences;
  for (std::size_t i = 0; i < sequences_.size() && !full; ++i) {
    const Sequence& sequence = sequences_[i];
    const timeline::TimelineVersionRef& target = capture->targets[i];
    // An untouched sequence costs no comparison and adds no updates.
    if (target == sequence.checkpoint) continue;
    const timeline::TimelineChangeSet changes = sequence.kernel->changesBetween(sequence.checkpoint, target);
    if (!isEligible(changes)) {
      // Updates and counts gathered from earlier sequences are simply dropped, as the full path
      // reads neither.
      full = true;
      break;
    }
    for (const timeline::ElementHandle element : changes.changedElements()) {
      const timeline::ElementDto after = sequence.kernel->exportElementDto(element, target);
      const timeline::ElementDto before = sequence.kernel->exportElementDto(element, sequence.checkpoint);
      // An element moving from payload A to B gives A -1 and B +1; one that keeps A ends at 0.
      // Transitions need no counting here, since a change to them is not eligible.
      if (const auto& ref = before.payloadRef()) --delta[ref->value()];
      if (const auto& ref = after.payloadRef()) {
        ++delta[ref->value()];
        afterReferences.push_back(ref->value());
      }
      updates.push_back(ElementUpdate{sequence.kernel->id().value(), after.id().value(),
                                      writeJson(encodeElementDto(before)), writeJson(encodeElementDto(after))});
    }
  }

  TimelineSaveResult result;
  if (!full) {
    // Each payload an edited element now refers to must come with this request or already be held
    // by the session.
    for (const std::string& ref : afterReferences) {
      const bool given =
          std::ranges::any_of(capture->payloads, [&](const PayloadDocument& p) { return p.id() == ref; });
      if (!given && storedPayload(ref) == nullptr) {
        throw failure(ProjectFileError::invalidDocument, "Missing payload: " + ref);
      }
    }
    // An element that was edited and then put back has equal texts and needs no row update. If
    // this empties the list and no payloads came along, the revision stays as it is.
    std::erase_if(updates, [](const ElementUpdate& u) { return u.before == u.after; });
    std::vector<PayloadWrite> payloads;
    // New payloads are numbered after those held: with three held, two new ones get 3 and 4. A
    // stored one passes 0, which the upsert ignores on conflict.
    auto next = static_cast<std::int64_t>(payloads_.size());
    for (const PayloadDocument& payload : capture->payloads) {
      const bool stored = storedPayload(payload.id()) != nullptr;
      payloads.push_back(PayloadWrite{payload.id(), stored ? 0 : next++, payload.type(), payload.version(),
                                      writeJson(payload.data().value()), payload.assetIds(), isValidPayload(payload)});
    }
    auto write = file_->database().transaction([timelineId = timelineId_, revision = revision_,
                                                updates = std::move(updates), payloads = std::move(payloads),
                                                receipt = capture->receipt](NativeExecutor& native) {
      return writeIncremental(native, timelineId, revision, updates, payloads, receipt);
    });
    result.revision = co_await std::move(write);
    // Applied only after the transaction has succeeded, so a failed write does not shift the
    // counts.
    for (const auto& [id, change] : delta) referenceCounts_[id] += change;
  } else {
    std::vector<timeline::TimelineDto> exported;
    for (std::size_t i = 0; i < sequences_.size(); ++i) {
      exported.push_back(sequences_[i].kernel->exportDto(capture->targets[i]));
    }
    // Merged into a copy, with replaced payloads keeping their place and new ones added at the
    // end; the session's own list changes only after the write.
    std::vector<PayloadDocument> payloads = payloads_;
    for (const PayloadDocument& payload : capture->payloads) {
      const auto found =
          std::ranges::find_if(payloads, [&](const PayloadDocument& p) { return p.id() == payload.id(); });
      if (found != payloads.end()) {
        *found = payload;
      } else {
        payloads.push_back(payload);
      }
    }
    const FrozenJson& settings = capture->settings ? *capture->settings : settings_;
    TimelineDocument document(timelineId_, name_, exported, defaultSequenceId_,
                              {.payloads = std::move(payloads), .settings = settings.value(), .revision = revision_});
    auto write = file_->repository().save(std::move(document), capture->receipt);
    result.revision = co_await std::move(write);
    // The whole document was written, so the counts are rebuilt from the exported elements and
    // transitions instead of being adjusted.
    referenceCounts_.clear();
    for (const timeline::TimelineDto& sequence : exported) {
      for (const timeline::ElementDto& element : sequence.elements()) {
        if (element.payloadRef()) ++referenceCounts_[element.payloadRef()->value()];
      }
      for (const timeline::TransitionDto& transition : sequence.transitions()) {
        if (transition.payloadRef()) ++referenceCounts_[transition.payloadRef()->value()];
      }
    }
  }
  revision_ = result.revision;
  if (capture->settings) settings_ = *capture->settings;
  // The checkpoint becomes the captured version, not the kernel's current one. Edits made while
  // the write was pending therefore still show up as changes in the next save.
  for (std::size_t i = 0; i < sequences_.size(); ++i) sequences_[i].checkpoint = capture->targets[i];
  for (const PayloadDocument& payload : capture->payloads) putPayload(payload);
  needsFullSave_ = false;
  co_return result;
}

// An empty answer means the operation was never reserved. A receipt without a result means it was
// reserved but has not been completed with one.
async::Task<std::optional<TimelineOperationReceipt>> TimelineSaveSession::readOperation(std::string operationId) {
  return file_->run([this, operationId = std::move(operationId)] {
    // The inner coroutine captures nothing and takes its values as parameters, which are copied
    // into its frame. Captures would live in the lambda object, which is gone once this statement
    // ends.
    return [](TimelineRepository& repository, std::string timelineId,
              std::string id) -> async::Task<std::optional<TimelineOperationReceipt>> {
      auto query = repository.rows(
          "SELECT fingerprint, result FROM timeline_operations WHERE timeline_id = ? AND operation_id = ?",
          SqlArgs{text(timelineId), text(id)});
      const CompactResult found = co_await std::move(query);
      if (found.empty()) co_return std::nullopt;
      const auto result = detail::storedOptionalText(found[0]["result"]);
      co_return TimelineOperationReceipt({.fingerprint = storedText(found[0]["fingerprint"]),
                                          .operationId = id,
                                          .result = result ? std::optional(jsonMap(*result)) : std::nullopt});
    }(file_->repository(), timelineId_, operationId);
  });
}

// Repeating a reservation with the same fingerprint is harmless while no result is stored: the row
// is found and nothing is inserted. Another fingerprint, or a stored result, is a conflict.
async::Task<void> TimelineSaveSession::reserveOperation(std::string operationId, std::string fingerprint) {
  return file_->run([this, operationId = std::move(operationId), fingerprint = std::move(fingerprint)] {
    return [](TimelineRepository& repository, std::string timelineId, std::string id,
              std::string print) -> async::Task<void> {
      auto query = repository.rows(
          "SELECT fingerprint, result FROM timeline_operations WHERE timeline_id = ? AND operation_id = ?",
          SqlArgs{text(timelineId), text(id)});
      const CompactResult found = co_await std::move(query);
      if (!found.empty()) {
        if (found[0]["fingerprint"] != SqlValue(print) || !std::holds_alternative<sqlite::Null>(found[0]["result"])) {
          throw failure(ProjectFileError::conflict, "Operation identity changed or already committed");
        }
        co_return;
      }
      auto insert = repository.statement(
          "INSERT INTO timeline_operations(timeline_id, operation_id, fingerprint) VALUES (?, ?, ?)",
          SqlArgs{text(timelineId), text(id), text(print)});
      co_await std::move(insert);
    }(file_->repository(), timelineId_, operationId, fingerprint);
  });
}

// Records a receipt for work that was not a timeline save, through the same completeOperation()
// call a save uses, but without touching elements, payloads or the timeline's revision.
async::Task<void> TimelineSaveSession::completeExternalOperation(TimelineOperationReceipt receipt) {
  return file_->run([this, receipt = std::move(receipt)] {
    return file_->database().transaction([timelineId = timelineId_, receipt](NativeExecutor& native) {
      TimelineRepository::completeOperation(native, timelineId, receipt);
    });
  });
}

}  // namespace velmor::project
