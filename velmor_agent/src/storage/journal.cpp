/*
 * Turns session states into checksummed JSON frames and rebuilds the states from them.
 * journalRecord describes a state as a whole snapshot or as a delta against the state before it,
 * journalFrame adds lengths and checksums, and scanJournal reads the frames in file order and
 * folds them with replayRecord, with revisions rising by one from 0. A checkpoint beside the
 * journal holds the state after one frame, so a scan may start behind that frame; an unusable
 * checkpoint only costs a full replay. Damage inside the journal throws, while a torn last write
 * just ends the scan. migrateJournal rewrites journals whose records carry no version.
 */
#include <velmor_agent/storage/journal.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

#include <openssl/rand.h>
#include <zlib.h>

#include "files.hpp"
#include "model/readers.hpp"
#include <velmor_agent/errors.hpp>

namespace velmor::agent {

using detail::isInteger;

std::uint32_t journalCrc(std::string_view bytes) noexcept {
  // zlib takes at most 4 GiB a call; frames are far smaller, the loop is for completeness.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    // The running value goes back in, so the chunks give the same checksum as one call over the
    // whole input. Empty input yields 0.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), chunk);
    bytes.remove_prefix(chunk);
  }
  return static_cast<std::uint32_t>(crc);
}

namespace {

// Most significant byte first, whatever the host order: 258 becomes 00 00 01 02. `out` must have
// room for four bytes.
void putBigEndian(char* out, std::uint32_t value) noexcept {
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
}

std::uint32_t bigEndian(const char* in) noexcept {
  // Plain char may be signed, and a byte such as 0xFF would then widen to a negative number and
  // spoil the upper bits.
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

const Json& asMap(const Json& value) {
  if (!value.is_object()) throwFormat("Invalid journal object");
  return value;
}

// Returns a pointer into `object`, so it holds only while that object lives and the member stays
// in place. Null stands for a missing key or a non-object; a member whose value is JSON null still
// gives a non-null pointer.
const Json* journalField(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Json header(const std::string& generation, const char* kind) {
  Json record = Json::object();
  record["journalVersion"] = kJournalVersion;
  record["generation"] = generation;
  record["kind"] = kind;
  return record;
}

Json deltaHeader(const std::string& generation, const Json& id, const Json& revision, const Json& baseRevision) {
  Json record = header(generation, "delta");
  record["id"] = id;
  record["revision"] = revision;
  record["baseRevision"] = baseRevision;
  return record;
}

}  // namespace

std::string journalFrame(const Json& record) {
  std::string payload = compactJson(record);
  // FrameReader refuses longer payloads with the same limit, so a frame above it could be written
  // but not read back.
  if (payload.size() > kJournalRecordLimit) throwArgument("Checkpoint exceeds journal record limit");
  std::string frame(kJournalHeaderSize, '\0');
  // The header is payload length, payload checksum, then a checksum of those first eight bytes,
  // which is why it must be computed last. With its own checksum the length can be verified before
  // it is used to find the end of the frame.
  putBigEndian(frame.data(), static_cast<std::uint32_t>(payload.size()));
  putBigEndian(frame.data() + 4, journalCrc(payload));
  putBigEndian(frame.data() + 8, journalCrc(std::string_view(frame.data(), 8)));
  frame += payload;
  return frame;
}

// Compares the two states member by member. Without a previous state the record is a full
// snapshot; otherwise unchanged members are left out, changed lists go to `lists`, other changed
// or new members go to `set`, and the names that vanished go to `remove`. A member that was a list
// in only one of the states is replaced whole through `set`.
Json journalRecord(const Json* previous, const Json& next, const std::string& generation) {
  const Json* revision = journalField(next, "revision");
  if (revision == nullptr || !isInteger(*revision)) throwType("The next state's revision must be an integer");
  if (previous == nullptr) {
    Json record = header(generation, "snapshot");
    record["snapshot"] = next;
    return record;
  }
  Json set = Json::object();
  Json lists = Json::object();
  Json remove = Json::array();
  for (const auto& member : next.items()) {
    const Json* before = journalField(*previous, member.key().c_str());
    if (before != nullptr && sameJson(*before, member.value())) continue;
    if (before != nullptr && before->is_array() && member.value().is_array()) {
      const Json& after = member.value();
      // Only the common prefix is kept, so a change early in a list rewrites everything behind it.
      // From [a, b, c] to [a, b, d, e], keep is 2 and append is [d, e]; a list cut to [a] gives
      // keep 1 and an empty append.
      std::size_t keep = 0;
      while (keep < before->size() && keep < after.size() && sameJson((*before)[keep], after[keep])) ++keep;
      Json append = Json::array();
      for (std::size_t i = keep; i < after.size(); ++i) append.push_back(after[i]);
      lists[member.key()] = Json{{"keep", keep}, {"append", std::move(append)}};
    } else {
      set[member.key()] = member.value();
    }
  }
  for (const auto& member : previous->items()) {
    if (journalField(next, member.key().c_str()) == nullptr) remove.push_back(member.key());
  }
  const Json* baseRevision = journalField(*previous, "revision");
  Json record = deltaHeader(generation, next.value("id", Json(nullptr)), *revision,
                            baseRevision != nullptr ? *baseRevision : Json(nullptr));
  record["set"] = std::move(set);
  record["lists"] = std::move(lists);
  record["remove"] = std::move(remove);
  return record;
}

// Builds the same record layout from typed snapshots, with compareMember in place of comparing
// JSON, so unchanged members are not serialized. The layout must stay in step with the JSON
// overload, since replayRecord reads both.
Json journalRecord(const SessionSnapshot* previous, const SessionSnapshot& next, const std::string& generation) {
  if (previous == nullptr) {
    Json record = header(generation, "snapshot");
    record["snapshot"] = next.toJson();
    return record;
  }
  Json set = Json::object();
  Json lists = Json::object();
  for (std::size_t i = 0; i < SessionSnapshot::kMemberCount; ++i) {
    const auto comparison = next.compareMember(i, *previous);
    if (comparison.equal) continue;
    const char* key = SessionSnapshot::memberKey(i);
    if (comparison.isList) {
      lists[key] = Json{{"keep", comparison.leadingEqual}, {"append", next.listItemsJson(i, comparison.leadingEqual)}};
    } else {
      set[key] = next.memberJson(i);
    }
  }
  Json record = deltaHeader(generation, next.id(), next.revision(), previous->revision());
  record["set"] = std::move(set);
  record["lists"] = std::move(lists);
  // The members come from a fixed table, so none can vanish between two snapshots. The empty array
  // is still required: replayRecord rejects a delta without it.
  record["remove"] = Json::array();
  return record;
}

// Returns the state that follows `state` once `record` is applied. A record without a version is
// itself the complete next state, and a snapshot replaces the state whatever it was. A delta is
// checked against its base, then applied as set, lists and remove; anything malformed throws.
Json replayRecord(Json state, const Json& record) {
  const Json* version = journalField(record, "journalVersion");
  if (version == nullptr) return record;
  if (!version->is_number() || *version != kJournalVersion) throwFormat("Unsupported journal format");
  const Json* kind = journalField(record, "kind");
  if (kind != nullptr && *kind == "snapshot") {
    const Json* snapshot = journalField(record, "snapshot");
    if (snapshot == nullptr) throwFormat("Invalid journal object");
    return asMap(*snapshot);
  }
  // A delta fits only the state it was made from: same id, and a revision equal to baseRevision.
  // One with baseRevision 4 is refused on a state at revision 5, and a null state, as at the start
  // of a journal, takes no delta at all.
  const bool applies = kind != nullptr && *kind == "delta" && state.is_object() &&
                       journalField(state, "revision") != nullptr && journalField(record, "baseRevision") != nullptr &&
                       *journalField(record, "baseRevision") == state["revision"] &&
                       journalField(record, "id") != nullptr && journalField(state, "id") != nullptr &&
                       *journalField(record, "id") == state["id"];
  if (!applies) throwFormat("Invalid journal delta base");

  const Json* setMember = journalField(record, "set");
  const Json* listsMember = journalField(record, "lists");
  if (setMember == nullptr || listsMember == nullptr) throwFormat("Invalid journal object");
  const Json& set = asMap(*setMember);
  const Json& lists = asMap(*listsMember);
  const Json* remove = journalField(record, "remove");
  if (remove == nullptr || !remove->is_array() ||
      !std::ranges::all_of(*remove, [](const Json& name) { return name.is_string(); })) {
    throwFormat("Invalid journal removed fields");
  }
  for (const auto& member : set.items()) state[member.key()] = member.value();
  for (const auto& member : lists.items()) {
    const Json& change = asMap(member.value());
    const Json* keep = journalField(change, "keep");
    const Json* append = journalField(change, "append");
    const auto current = state.find(member.key());
    // A key may not be in both `set` and `lists`, so the list found here is still the one from the
    // base state. The bound on keep also means that the resize below can shrink the list but not
    // pad it with nulls.
    const bool valid = !set.contains(member.key()) && current != state.end() && current->is_array() &&
                       keep != nullptr && isInteger(*keep) && keep->get<std::int64_t>() >= 0 &&
                       keep->get<std::uint64_t>() <= current->size() && append != nullptr && append->is_array();
    if (!valid) throwFormat("Invalid journal list delta");
    auto& items = current->get_ref<Json::array_t&>();
    items.resize(keep->get<std::size_t>());
    items.insert(items.end(), append->begin(), append->end());
  }
  for (const Json& name : *remove) {
    const auto& key = name.get_ref<const std::string&>();
    if (set.contains(key) || lists.contains(key)) throwFormat("Conflicting journal delta");
    state.erase(key);
  }
  // The new revision enters the state through `set` like other members, so the revision in the
  // record's header is compared with the result only after all changes are in.
  const Json* revision = journalField(record, "revision");
  if (revision == nullptr || journalField(state, "revision") == nullptr || state["revision"] != *revision) {
    throwFormat("Invalid journal delta revision");
  }
  return state;
}

namespace {

// One decoded record with its place in the file: `end` is the offset just past the payload, where
// the next frame starts. `crc` is the payload checksum, which a checkpoint stores to recognise the
// frame again.
struct Frame {
  std::uint32_t crc = 0;
  Json record;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Reading frames of one open file.
class FrameReader {
 public:
  // The file is held by reference and must outlive the reader. path_ has to be declared before
  // size_, because measuring the size uses it. The size is taken once, so bytes appended later are
  // not seen.
  FrameReader(const files::File& file, std::filesystem::path path)
      : file_(file), path_(std::move(path)), size_(files::size(file, path_)) {}

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

  // The frame at `pos`; none at the end of the journal or at a torn last write.
  std::optional<Frame> read(std::uint64_t pos) {
    if (pos > size_ || size_ - pos < kJournalHeaderSize) return std::nullopt;
    const std::string head = files::readAt(file_, pos, kJournalHeaderSize, path_);
    if (head.size() < kJournalHeaderSize) return std::nullopt;
    // With a damaged header the length is unknown, so the end of this frame cannot be computed.
    // The search for an intact frame starts one byte on: if one is found, data in the middle was
    // damaged and reading must not stop as if the journal ended here.
    if (journalCrc(std::string_view(head.data(), 8)) != bigEndian(head.data() + 8)) {
      if (nothingCompleteAfter(pos + 1)) return std::nullopt;
      throwFormat("Journal header checksum mismatch");
    }
    const std::uint32_t length = bigEndian(head.data());
    // The header checksum matched, so this length was written as it stands and is no torn write.
    // Checking it here also bounds the buffer for the payload.
    if (length > kJournalRecordLimit) throwFormat("Invalid journal record size");
    const std::uint64_t end = pos + kJournalHeaderSize + length;
    if (end > size_) return std::nullopt;
    std::string payload = files::readAt(file_, pos + kJournalHeaderSize, length, path_);
    if (payload.size() < length) return std::nullopt;
    const std::uint32_t crc = journalCrc(payload);
    if (crc != bigEndian(head.data() + 4)) {
      // A bad payload passes as a torn write only when nothing but zero bytes follows it. If the
      // frame ends at 112 in a file of 112 bytes, the result is none; if a nonzero byte follows
      // offset 112, it throws.
      if (end == size_ || onlyZerosFrom(end)) return std::nullopt;
      throwFormat("Journal checksum mismatch");
    }
    Json record;
    try {
      record = Json::parse(payload);
    } catch (const nlohmann::json::exception& e) {
      // The checksum already matched, so unparsable text was written that way and is reported
      // instead of being taken for the end of the journal.
      throwFormat(std::string("Invalid journal record text: ") + e.what());
    }
    asMap(record);
    return Frame{crc, std::move(record), pos, end};
  }

 private:
  bool onlyZerosFrom(std::uint64_t pos) {
    const std::string rest = files::readAt(file_, pos, static_cast<std::size_t>(size_ - pos), path_);
    return std::ranges::all_of(rest, [](char c) { return c == '\0'; });
  }

  // Whether no complete frame starts anywhere from `pos` on: a damaged header cannot say where
  // its frame ends, so it is a torn write only when nothing intact follows it.
  bool nothingCompleteAfter(std::uint64_t pos) {
    if (pos >= size_) return true;
    const std::string rest = files::readAt(file_, pos, static_cast<std::size_t>(size_ - pos), path_);
    if (std::ranges::all_of(rest, [](char c) { return c == '\0'; })) return true;
    // Tries every byte offset as a possible header. The header checksum rejects nearly all of them
    // after eight bytes, so the payload checksum runs only for plausible candidates.
    for (std::size_t at = 0; at + kJournalHeaderSize <= rest.size(); ++at) {
      const char* h = rest.data() + at;
      if (journalCrc(std::string_view(h, 8)) != bigEndian(h + 8)) continue;
      const std::uint32_t length = bigEndian(h);
      // The loop condition guarantees that a header fits at `at`, so the unsigned subtraction
      // cannot wrap. A length that passes also keeps the payload view inside `rest`.
      if (length > kJournalRecordLimit || rest.size() - at - kJournalHeaderSize < length) continue;
      if (journalCrc(std::string_view(h + kJournalHeaderSize, length)) == bigEndian(h + 4)) return false;
    }
    return true;
  }

  const files::File& file_;
  std::filesystem::path path_;
  std::uint64_t size_;
};

std::filesystem::path companion(const std::filesystem::path& journal, const char* suffix) {
  return std::filesystem::path(journal.string() + suffix);
}

bool integerEquals(const Json* value, std::int64_t expected) {
  return value != nullptr && isInteger(*value) && value->get<std::int64_t>() == expected;
}

// The checkpoint of this journal's generation, or none (missing, damaged or foreign).
std::optional<Json> readCheckpoint(const std::filesystem::path& journal, const std::string& id,
                                   const std::string& generation) {
  // Any exception ends as "no checkpoint", because the caller can still replay the journal from
  // its start. Only the checkpoint's own fields are checked here; checkpointStart compares them
  // with the journal.
  try {
    const auto path = companion(journal, ".checkpoint");
    const files::File file = files::open(path, O_RDONLY, true);
    if (!file.isOpen()) return std::nullopt;
    FrameReader reader(file, path);
    // Checked before reading, since a checkpoint is a single frame and cannot be longer than the
    // largest one.
    if (reader.size() > kJournalRecordLimit + kJournalHeaderSize) return std::nullopt;
    std::optional<Frame> frame = reader.read(0);
    if (!frame) return std::nullopt;
    const Json& cp = frame->record;
    const Json* offset = journalField(cp, "offset");
    const Json* end = journalField(cp, "end");
    const Json* crc = journalField(cp, "crc");
    const bool valid = journalField(cp, "generation") != nullptr && *journalField(cp, "generation") == generation &&
                       journalField(cp, "id") != nullptr && *journalField(cp, "id") == id && offset != nullptr &&
                       isInteger(*offset) && offset->get<std::int64_t>() >= 0 && end != nullptr && isInteger(*end) &&
                       crc != nullptr && isInteger(*crc);
    if (!valid) return std::nullopt;
    return std::move(frame->record);
  } catch (...) {
    return std::nullopt;
  }
}

// Where a scan resumes. `offset`, `end` and `crc` describe the frame the checkpoint was taken
// after, and `position` equals `end`, the first byte still to be replayed. The state is held both
// as JSON, for replayRecord, and as a typed snapshot, for DeltaTrail.
struct StartPoint {
  Json state;
  std::optional<SessionSnapshot> snapshot;
  std::uint64_t position = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  std::uint32_t crc = 0;
  std::int64_t revision = 0;
};

// Accepts a checkpoint only if the journal still holds the frame it names: the frame at `offset`
// is read again and must match in generation, checksum, end, id and revision. The frames before it
// are not read, which is the saving. Any mismatch or exception gives none.
std::optional<StartPoint> checkpointStart(const std::filesystem::path& journal, const std::string& id,
                                          const std::string& generation, FrameReader& reader) {
  try {
    std::optional<Json> cp = readCheckpoint(journal, id, generation);
    if (!cp) return std::nullopt;
    const auto offset = (*cp)["offset"].get<std::uint64_t>();
    // A journal shorter than the checkpoint expects no longer contains that frame.
    if (offset >= reader.size()) return std::nullopt;
    std::optional<Frame> frame = reader.read(offset);
    if (!frame) return std::nullopt;
    Json* state = &(*cp)["state"];
    if (!state->is_object()) return std::nullopt;
    const Json& record = frame->record;
    if (journalField(record, "generation") == nullptr || *journalField(record, "generation") != generation)
      return std::nullopt;
    if (frame->crc != (*cp)["crc"].get<std::uint64_t>()) return std::nullopt;
    const Json* stateRevision = journalField(*state, "revision");
    if (stateRevision == nullptr || !isInteger(*stateRevision)) return std::nullopt;
    const std::int64_t revision = stateRevision->get<std::int64_t>();
    // A snapshot record carries id and revision inside `snapshot`, a delta carries them at its top
    // level. The revision has to equal that of the stored state, or the next delta would meet the
    // wrong base.
    const Json* identity = &record;
    if (journalField(record, "kind") != nullptr && *journalField(record, "kind") == "snapshot")
      identity = journalField(record, "snapshot");
    if (identity == nullptr || journalField(*identity, "id") == nullptr || *journalField(*identity, "id") != id ||
        !integerEquals(journalField(*identity, "revision"), revision)) {
      return std::nullopt;
    }
    if (journalField(*state, "id") == nullptr || *journalField(*state, "id") != id) return std::nullopt;
    if (frame->end != (*cp)["end"].get<std::uint64_t>()) return std::nullopt;
    SessionSnapshot snapshot = SessionSnapshot::fromJson(*state);
    return StartPoint{std::move(*state), std::move(snapshot), frame->end, frame->start,
                      frame->end,        frame->crc,          revision};
  } catch (...) {
    return std::nullopt;
  }
}

// The members that the deltas after a checkpoint touched, so that the final snapshot is the
// checkpoint's with only those read back: a list keeps the checkpoint's records up to the
// shortest prefix any delta kept. Anything else than plain deltas reads the whole state again.
class DeltaTrail {
 public:
  // Call it only after replayRecord has accepted the record: the lookups below rely on `set`,
  // `lists` and each `keep` being present and well formed.
  void note(const Json& record) {
    if (wholeState_) return;
    const Json* kind = journalField(record, "kind");
    const Json* remove = journalField(record, "remove");
    if (kind == nullptr || *kind != "delta" || remove == nullptr || !remove->empty()) {
      wholeState_ = true;
      return;
    }
    for (const auto& member : record["set"].items()) set_.insert(member.key());
    for (const auto& member : record["lists"].items()) {
      const auto keep = member.value()["keep"].get<std::size_t>();
      // The smallest keep wins, as only that prefix was left alone by every delta. With keeps 5
      // and then 3, items 0 to 2 are still the checkpoint's, while items 3 and 4 may have been
      // replaced.
      const auto [at, added] = kept_.emplace(member.key(), keep);
      if (!added) at->second = std::min(at->second, keep);
    }
  }

  // `base` must be the checkpoint's snapshot and `state` the JSON after the last noted record,
  // since values are taken from the final state and not from the single deltas.
  SessionSnapshot apply(const SessionSnapshot& base, const Json& state) const {
    if (wholeState_) return SessionSnapshot::fromJson(state);
    SnapshotChanges changes;
    for (const std::string& key : set_) changes.set(key, state.at(key));
    for (const auto& [key, keep] : kept_) {
      // A key that was also replaced whole has no prefix in common with the checkpoint, and its
      // final value was already taken in the loop above.
      if (set_.contains(key)) continue;
      const Json& items = state.at(key);
      if (key == "history") {
        changes.history(keptThenRead(base.history(), keep, items));
      } else if (key == "pending") {
        changes.pending(keptThenRead(base.pending(), keep, items));
      } else if (key == "summaries") {
        changes.summaries(keptThenRead(base.summaries(), keep, items));
      } else {
        changes.set(key, items);
      }
    }
    return base.update(changes);
  }

 private:
  template <class R>
  static std::vector<R> keptThenRead(const std::vector<R>& base, std::size_t keep, const Json& items) {
    if (!items.is_array()) throwType("A stored list must be a list");
    // Copies the typed records of the prefix and parses only the rest. With keep 3, five base
    // records and six items, three are copied and items 3 to 5 are parsed. The minimum keeps the
    // copy within both lists.
    const std::size_t kept = std::min({keep, base.size(), items.size()});
    std::vector<R> out(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(kept));
    out.reserve(items.size());
    for (std::size_t i = kept; i < items.size(); ++i) out.push_back(R::fromJson(items[i]));
    return out;
  }

  bool wholeState_ = false;
  std::set<std::string> set_;
  std::map<std::string, std::size_t> kept_;
};

}  // namespace

// A missing, empty or torn first frame gives an empty result, not an error. Otherwise the first
// frame decides whether the journal has a generation, the checkpoint may move the start forward,
// and the loop replays the frames from there. The result holds every replayed state with
// retainAll, else just the last one.
JournalScan scanJournal(const std::filesystem::path& journal, const std::string& id,
                        const JournalScanOptions& options) {
  JournalScan scan;
  const files::File file = files::open(journal, O_RDONLY, true);
  if (!file.isOpen()) return scan;
  FrameReader reader(file, journal);
  std::optional<Frame> first = reader.read(0);
  if (!first) return scan;

  if (journalField(first->record, "journalVersion") != nullptr) {
    // Replaying onto a null state forces the first versioned record to be a snapshot, as a delta
    // finds no base there. It must also have revision 0 and the requested id. This runs even when
    // a checkpoint is used later, because the generation comes from this frame.
    const Json initial = replayRecord(Json(), first->record);
    const Json* generation = journalField(first->record, "generation");
    if (generation == nullptr || !generation->is_string() || generation->get_ref<const std::string&>().empty() ||
        journalField(initial, "id") == nullptr || *journalField(initial, "id") != id ||
        !integerEquals(journalField(initial, "revision"), 0)) {
      throwFormat("Invalid journal initial snapshot");
    }
    scan.generation = generation->get<std::string>();
  }

  Json state;
  std::optional<SessionSnapshot> checkpointSnapshot;  // read once; later deltas are applied to it
  std::uint64_t position = 0;
  std::int64_t expected = 0;
  bool haveState = false;
  // retainAll needs the states before the checkpoint too, so it replays from the beginning. With a
  // checkpoint, onState likewise sees only the states after it.
  if (options.useCheckpoint && !options.retainAll && scan.generation) {
    if (std::optional<StartPoint> start = checkpointStart(journal, id, *scan.generation, reader)) {
      state = std::move(start->state);
      checkpointSnapshot = std::move(start->snapshot);
      position = start->position;
      // Set here so that the result still names the last frame when nothing follows the
      // checkpoint. After a checkpoint at revision 7, the next frame must produce revision 8.
      scan.end = start->end;
      scan.offset = start->offset;
      scan.crc = start->crc;
      scan.checkpointRevision = start->revision;
      expected = start->revision + 1;
      haveState = true;
    }
  }

  DeltaTrail trail;
  while (true) {
    // The first frame is already decoded and is moved in rather than read again. Position 0 occurs
    // only on the first pass, since a frame's end is past its start.
    std::optional<Frame> frame = position == 0 ? std::move(first) : reader.read(position);
    if (!frame) break;
    const Json* generation = journalField(frame->record, "generation");
    // A versioned journal needs the same generation in each frame, while one without versions may
    // contain neither field, so the two formats cannot be mixed in one file.
    const bool sameGeneration = scan.generation
                                    ? generation != nullptr && *generation == *scan.generation
                                    : generation == nullptr && journalField(frame->record, "journalVersion") == nullptr;
    if (!sameGeneration) throwFormat("Mixed journal generations");
    state = replayRecord(std::move(state), frame->record);
    if (journalField(state, "id") == nullptr || *journalField(state, "id") != id ||
        !integerEquals(journalField(state, "revision"), expected)) {
      throwFormat("Journal identity or revision mismatch");
    }
    haveState = true;
    if (checkpointSnapshot) trail.note(frame->record);
    // Updated only after the frame was replayed and checked, so `end` marks the end of the last
    // accepted frame and excludes a torn tail.
    scan.crc = frame->crc;
    scan.offset = frame->start;
    scan.end = frame->end;
    position = frame->end;
    if (options.retainAll) scan.snapshots.push_back(SessionSnapshot::fromJson(state));
    if (options.onState) options.onState(state);
    ++expected;
  }
  if (!options.retainAll && haveState) {
    scan.snapshots.push_back(checkpointSnapshot ? trail.apply(*checkpointSnapshot, state)
                                                : SessionSnapshot::fromJson(state));
  }
  scan.legacy = haveState && !scan.generation;
  return scan;
}

// Stores the last state of `scan` together with the offset, end and checksum of its frame, which
// must all come from the same scan. Does nothing without a generation or a snapshot. Failures are
// swallowed, as the journal alone is enough to rebuild the state.
void writeJournalCheckpoint(const std::filesystem::path& journal, const std::string& id,
                            const JournalScan& scan) noexcept {
  if (!scan.generation || scan.snapshots.empty()) return;
  const auto temporary = companion(journal, ".checkpoint.tmp");
  try {
    Json payload = Json::object();
    payload["id"] = id;
    payload["generation"] = *scan.generation;
    payload["offset"] = scan.offset;
    payload["end"] = scan.end;
    payload["crc"] = scan.crc;
    payload["state"] = scan.snapshots.back().toJson();
    const std::string frame = journalFrame(payload);
    files::File file = files::open(temporary, O_WRONLY | O_CREAT | O_TRUNC);
    files::writeAt(file, 0, frame, temporary);
    // The data is flushed before the rename, so that the final name does not come to stand for
    // unwritten content after a crash. The folder flush afterwards makes the rename itself
    // durable.
    files::sync(file, temporary);
    file.close(temporary);
    files::rename(temporary, companion(journal, ".checkpoint"));
    files::syncFolder(journal.parent_path().empty() ? std::filesystem::path(".") : journal.parent_path());
  } catch (...) {
    ::unlink(temporary.c_str());
  }
}

// Rewrites a journal without versions as one snapshot followed by deltas. The first scan remembers
// the last state, the second writes the new frames to a companion file, and a third reads that
// file back for comparison. The original stays in place until the rename. An empty or already
// versioned journal is returned as scanned.
JournalScan migrateJournal(const std::filesystem::path& journal, const std::string& id) {
  std::optional<Json> legacyLast;
  JournalScan legacy =
      scanJournal(journal, id, {.onState = [&](const Json& s) { legacyLast = s; }, .useCheckpoint = false});
  if (legacy.snapshots.empty() || legacy.generation) return legacy;

  const auto migrating = companion(journal, ".migrating");
  const auto folder = journal.parent_path().empty() ? std::filesystem::path(".") : journal.parent_path();
  try {
    {
      files::File out = files::open(migrating, O_WRONLY | O_CREAT | O_TRUNC);
      const std::string generation = newJournalGeneration();
      std::optional<Json> previous;
      std::uint64_t written = 0;
      (void)scanJournal(journal, id,
                        {.onState =
                             [&](const Json& state) {
                               const Json record = journalRecord(previous ? &*previous : nullptr, state, generation);
                               const std::string frame = journalFrame(record);
                               // Decodes the bytes about to be written, not the record in memory,
                               // so a loss in serialization or in the delta stops the migration
                               // before the journal is replaced.
                               const Json decoded = Json::parse(frame.substr(kJournalHeaderSize));
                               const Json replayed = replayRecord(previous ? *previous : Json(), decoded);
                               if (!sameJson(replayed, state)) throwFormat("Migration mismatch");
                               files::writeAt(out, written, frame, migrating);
                               written += frame.size();
                               // A copy is needed: the scan moves its state into the next replay
                               // once this callback returns.
                               previous = state;
                             },
                         .useCheckpoint = false});
      files::sync(out, migrating);
      out.close(migrating);
    }
    std::optional<Json> migratedLast;
    JournalScan migrated =
        scanJournal(migrating, id, {.onState = [&](const Json& s) { migratedLast = s; }, .useCheckpoint = false});
    if (!migratedLast || !legacyLast || !sameJson(*migratedLast, *legacyLast)) {
      throwFormat("Migration final checkpoint mismatch");
    }
    files::rename(migrating, journal);
    files::syncFolder(folder);
    // The companion file was renamed unchanged, so the offsets and checksum from its scan hold for
    // the journal as well.
    writeJournalCheckpoint(journal, id, migrated);
    return scanJournal(journal, id);
  } catch (...) {
    ::unlink(migrating.c_str());
    throw;
  }
}

std::string base64UrlWithoutPadding(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the exact length without padding: 1 byte gives 2 characters, 2 give 3 and 18 give
  // 24.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A single leftover byte fills two characters, the second with its low four bits zero: 0xFF
  // becomes "_w". Two leftover bytes fill three characters.
  if (bytes.size() - i == 1) {
    const std::uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string newJournalGeneration() {
  // 18 bytes are 144 random bits and divide evenly by three, so the result is 24 characters with
  // no partial group at the end.
  std::array<unsigned char, 18> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throwState("The secure random generator failed");
  }
  return base64UrlWithoutPadding(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velmor::agent
