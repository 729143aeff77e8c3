/*
 * Saves timeline documents to the project database and loads them back, checking them both ways. A
 * save validates the document, turns it into a plan of ready text, and in one transaction compares
 * revisions and writes the sequence, entity and payload rows that differ. A load reads all rows in
 * one transaction, decoding sequences as their rows arrive, then assembles and validates the
 * document afterwards and turns failures into the store's own errors. List order is kept in
 * ordinals that count from 0 without gaps, and a load refuses rows that break this. Loading for
 * editing also keeps the kernels and payload reference counts that validation produces.
 */
#include <velmor_project/persistence/timeline_repository.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "persistence/canonical_body.hpp"
#include "persistence/stored_values.hpp"
#include <velmor_project/model/motion_tracking.hpp>
#include <velmor_project/persistence/timeline_codec.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::project {

using detail::integer;
using detail::storedInteger;
using detail::storedOptionalText;
using detail::storedText;
using detail::text;

namespace detail {

// Removes only the six ASCII blanks listed; other Unicode spaces stay. Empty or all-blank text
// gives an empty string. requireUnique compares the result with the original to detect outer
// blanks.
std::string trimmed(std::string_view value) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = value.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = value.find_last_not_of(kBlanks);
  return std::string(value.substr(first, last - first + 1));
}

}  // namespace detail

namespace {

// SQLite limits how many parameters one statement may bind, so checkAssets splits its lookups into
// groups of this size.
constexpr std::size_t kAssetChunk = 500;
// The order matters: planSave picks entries by index, and bodyKind casts the index to
// detail::BodyKind. The texts are stored in the kind column and compared in decodeBody, so
// changing one would orphan existing rows.
constexpr const char* kKinds[] = {"storylines", "elements", "connections", "transitions"};

ProjectFileException invalidDocument(std::string message) {
  return ProjectFileException(ProjectFileError::invalidDocument, std::move(message));
}

// "Invalid or duplicate <label>: <value>" for the first empty, untrimmed or repeated value.
template <class Range, class Text>
void requireUnique(const Range& values, std::string_view label, Text textOf) {
  std::unordered_set<std::string> seen;
  for (const auto& value : values) {
    // The callbacks return references to strings that live in the values, so no text is copied
    // until it enters the set.
    const std::string& t = textOf(value);
    // The insertion comes last, so only well-formed values are recorded, and it reports false for
    // a repeat. " a" fails the middle test because its trimmed form is "a".
    if (t.empty() || detail::trimmed(t) != t || !seen.insert(t).second) {
      throw invalidDocument("Invalid or duplicate " + std::string(label) + ": " + t);
    }
  }
}

// Lets requireUnique run over ranges that already hold strings.
const std::string& self(const std::string& s) { return s; }

struct EntityRow {
  // Points at an entry of kKinds, not at a copy. writeSequence relies on this when it compares the
  // pointers.
  const char* kind;
  std::string id;
  std::string body;
};

// Holds one sequence as it will be stored, with the header apart from its entities, so changing
// one entity does not rewrite the others' text.
struct SequencePlan {
  std::string id;
  std::string header;
  std::vector<EntityRow> entities;  // kind order, then list order
};

struct PayloadPlan {
  std::string id;
  std::string type;
  std::int64_t version;
  std::string data;
  // The position in this list becomes the ordinal of the reference row.
  std::vector<std::string> assetIds;
};

// Owns all its text, so the transaction can run without the document it was made from.
struct SavePlan {
  std::string id;
  std::string name;
  // The revision the document was loaded with, not the one to be written; writeTimeline compares
  // it with the stored row.
  std::int64_t revision;
  std::optional<std::string> defaultSequenceId;
  std::string settings;
  std::vector<SequencePlan> sequences;
  std::vector<PayloadPlan> payloads;
  std::vector<std::string> assetIds;  // first occurrences, in payload order
  std::optional<TimelineOperationReceipt> operation;
};

std::string sequenceHeader(const timeline::TimelineDto& sequence) {
  // These four keys are what decodeHeader demands. The four entity lists are left out because each
  // entity has its own row.
  return writeJson(ObjectWriter(4)
                       .add("id", sequence.id().value())
                       .add("format", encodeTimelineFormat(sequence.format()))
                       .add("primaryStorylineId", sequence.primaryStorylineId().value())
                       .add("name", sequence.name() ? Json(*sequence.name()) : Json(nullptr))
                       .done());
}

template <class Dto, class Encode>
void addEntities(std::vector<EntityRow>& rows, const char* kind, const std::vector<Dto>& list, Encode encode) {
  for (const Dto& dto : list) {
    // The row id is taken from the encoded body itself, so the two agree, which decodeNode
    // requires on loading.
    const Json encoded = encode(dto);
    rows.push_back(EntityRow{kind, encoded.at("id").template get<std::string>(), writeJson(encoded)});
  }
}

// Does all the encoding up front, so no JSON is produced while the transaction is running.
SavePlan planSave(const TimelineDocument& document, std::optional<TimelineOperationReceipt> operation) {
  SavePlan plan{.id = document.id(),
                .name = document.name(),
                .revision = document.revision(),
                .defaultSequenceId = document.defaultSequenceId()
                                         ? std::optional<std::string>(document.defaultSequenceId()->value())
                                         : std::nullopt,
                .settings = writeJson(document.settings().value()),
                .sequences = {},
                .payloads = {},
                .assetIds = {},
                .operation = std::move(operation)};
  for (const timeline::TimelineDto& sequence : document.sequences()) {
    SequencePlan s{sequence.id().value(), sequenceHeader(sequence), {}};
    // The entities must be added one kind after the other, because writeSequence restarts its
    // ordinals whenever the kind changes.
    addEntities(s.entities, kKinds[0], sequence.storylines(), encodeStorylineDto);
    addEntities(s.entities, kKinds[1], sequence.elements(), encodeElementDto);
    addEntities(s.entities, kKinds[2], sequence.connections(), encodeConnectionDto);
    addEntities(s.entities, kKinds[3], sequence.transitions(), encodeTransitionDto);
    plan.sequences.push_back(std::move(s));
  }
  std::unordered_set<std::string> seenAssets;
  for (const PayloadDocument& payload : document.payloads()) {
    plan.payloads.push_back(PayloadPlan{payload.id(), payload.type(), payload.version(),
                                        writeJson(payload.data().value()), payload.assetIds()});
    for (const std::string& asset : payload.assetIds()) {
      // An asset used by several payloads is looked up once, while each payload plan keeps its own
      // full list for the reference rows.
      if (seenAssets.insert(asset).second) plan.assetIds.push_back(asset);
    }
  }
  return plan;
}

void checkAssets(NativeExecutor& native, const std::vector<std::string>& assetIds) {
  // For 1200 ids this runs three queries, with 500, 500 and 200 parameters. With no ids it runs
  // none, which also avoids an empty IN list.
  for (std::size_t start = 0; start < assetIds.size(); start += kAssetChunk) {
    const std::size_t end = std::min(assetIds.size(), start + kAssetChunk);
    std::string sql = "SELECT id FROM assets WHERE id IN (";
    SqlArgs args;
    for (std::size_t i = start; i < end; ++i) {
      // Only placeholders go into the statement text; the ids are bound as arguments.
      sql += i == start ? "?" : ",?";
      args.push_back(text(assetIds[i]));
    }
    sql += ")";
    std::unordered_set<std::string> found;
    for (const CompactRow row : native.query(sql, args)) found.insert(storedText(row["id"]));
    std::string missing;
    // Walking the plan's ids instead of the query result keeps the message in payload order. It
    // names the missing ids of the current group only, as the exception ends the search there.
    for (std::size_t i = start; i < end; ++i) {
      if (found.contains(assetIds[i])) continue;
      missing += missing.empty() ? assetIds[i] : ", " + assetIds[i];
    }
    if (!missing.empty()) throw invalidDocument("Unknown assets: " + missing);
  }
}

// The update part leaves out the ordinal, so an existing timeline keeps its place in the list when
// it is saved again. The pinned column is not touched either.
constexpr const char* kUpsertTimeline =
    "INSERT INTO timelines(id, name, ordinal, revision, default_sequence_id, settings)\n"
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET\n"
    "name=excluded.name, revision=excluded.revision,\n"
    "default_sequence_id=excluded.default_sequence_id, settings=excluded.settings";
// The WHERE clause turns the update into no change at all when both the place and the header are
// the same.
constexpr const char* kUpsertSequence =
    "INSERT INTO sequences(timeline_id, id, ordinal, header) VALUES (?, ?, ?, ?)\n"
    "ON CONFLICT(timeline_id, id) DO UPDATE SET ordinal=excluded.ordinal, header=excluded.header\n"
    "WHERE ordinal != excluded.ordinal OR header != excluded.header";
// Needs no such condition, because writeSequence has already compared the stored row and sends
// only those that differ.
constexpr const char* kUpsertNode =
    "INSERT INTO timeline_nodes(timeline_id, sequence_id, kind, id, ordinal, body)\n"
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(timeline_id, sequence_id, kind, id)\n"
    "DO UPDATE SET ordinal=excluded.ordinal, body=excluded.body";
constexpr const char* kUpsertPayload =
    "INSERT INTO payloads(timeline_id, id, ordinal, type, version, data) VALUES (?, ?, ?, ?, ?, ?) ON "
    "CONFLICT(timeline_id, id) DO UPDATE SET ordinal=excluded.ordinal, type=excluded.type, "
    "version=excluded.version, data=excluded.data";
// A plain insert is enough here, since the payload's earlier references are deleted just before.
constexpr const char* kInsertPayloadAsset =
    "INSERT INTO payload_assets(timeline_id, payload_id, ordinal, asset_id) VALUES (?, ?, ?, ?)";

using SqlBatch = std::vector<std::pair<const char*, SqlArgs>>;

// The order of the batch is kept. writePayloads depends on it to clear a payload's references
// before inserting the new ones.
void runBatch(NativeExecutor& native, const SqlBatch& batch) {
  for (const auto& [sql, args] : batch) native.execute(sql, args);
}

void writeSequence(NativeExecutor& native, const std::string& timelineId, const SequencePlan& sequence,
                   std::int64_t ordinal) {
  // The sequence row is written before its entities, so they have a row to belong to.
  native.execute(kUpsertSequence,
                 SqlArgs{text(timelineId), text(sequence.id), integer(ordinal), text(sequence.header)});
  struct Stored {
    std::int64_t ordinal;
    std::string body;
  };
  // Starts with all stored rows of the sequence. Those matched below are taken out, so what is
  // left at the end exists in the database but no longer in the document.
  std::map<std::pair<std::string, std::string>, Stored> stored;
  for (const CompactRow row :
       native.query("SELECT kind, id, ordinal, body FROM timeline_nodes WHERE timeline_id = ? AND "
                    "sequence_id = ?",
                    SqlArgs{text(timelineId), text(sequence.id)})) {
    stored.emplace(std::pair(storedText(row["kind"]), storedText(row["id"])),
                   Stored{storedInteger(row["ordinal"]), storedText(row["body"])});
  }
  SqlBatch batch;
  const char* kind = nullptr;
  std::int64_t position = 0;
  for (const EntityRow& entity : sequence.entities) {
    // Comparing pointers is enough because every row's kind comes from kKinds. Two storylines
    // followed by three elements get the ordinals 0, 1 and then 0, 1, 2.
    if (entity.kind != kind) {
      kind = entity.kind;
      position = 0;
    }
    const std::int64_t j = position++;
    const auto found = stored.find(std::pair(std::string(entity.kind), entity.id));
    // A row is skipped only when both its place and its text match. If the order a, b, c becomes
    // b, c, a, all three rows are written, since each ordinal has changed. This has to be worked
    // out before the erase, which invalidates the iterator.
    const bool same = found != stored.end() && found->second.ordinal == j && found->second.body == entity.body;
    if (found != stored.end()) stored.erase(found);
    if (same) continue;
    batch.emplace_back(kUpsertNode, SqlArgs{text(timelineId), text(sequence.id), text(entity.kind), text(entity.id),
                                            integer(j), text(entity.body)});
  }
  // Deletes the entities that the document has dropped.
  for (const auto& [key, row] : stored) {
    batch.emplace_back("DELETE FROM timeline_nodes WHERE timeline_id = ? AND sequence_id = ? AND kind = ? AND id = ?",
                       SqlArgs{text(timelineId), text(sequence.id), text(key.first), text(key.second)});
  }
  runBatch(native, batch);
}

void writePayloads(NativeExecutor& native, const std::string& timelineId, const std::vector<PayloadPlan>& payloads) {
  struct Stored {
    std::int64_t ordinal;
    std::string type;
    std::int64_t version;
    std::string data;
  };
  std::map<std::string, Stored> stored;
  for (const CompactRow row : native.query("SELECT * FROM payloads WHERE timeline_id = ?", SqlArgs{text(timelineId)})) {
    stored.emplace(storedText(row["id"]), Stored{storedInteger(row["ordinal"]), storedText(row["type"]),
                                                 storedInteger(row["version"]), storedText(row["data"])});
  }
  // The references arrive in ordinal order, so each vector can be compared directly with the list
  // in the plan.
  std::map<std::string, std::vector<std::string>> storedAssets;
  for (const CompactRow row : native.query("SELECT payload_id, asset_id FROM payload_assets WHERE timeline_id = ? "
                                           "ORDER BY payload_id, ordinal",
                                           SqlArgs{text(timelineId)})) {
    storedAssets[storedText(row["payload_id"])].push_back(storedText(row["asset_id"]));
  }
  SqlBatch batch;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const PayloadPlan& payload = payloads[i];
    const auto found = stored.find(payload.id);
    const auto ordinal = static_cast<std::int64_t>(i);
    // All four stored columns must match for the row to be left alone; a payload that merely moved
    // is written again with its new ordinal.
    const bool same = found != stored.end() && found->second.ordinal == ordinal && found->second.type == payload.type &&
                      found->second.version == payload.version && found->second.data == payload.data;
    if (found != stored.end()) stored.erase(found);
    if (!same) {
      batch.emplace_back(kUpsertPayload, SqlArgs{text(timelineId), text(payload.id), integer(ordinal),
                                                 text(payload.type), integer(payload.version), text(payload.data)});
    }
    const auto assets = storedAssets.find(payload.id);
    const std::vector<std::string> none;
    // This test is separate from the one above, so a change in the data does not rewrite the
    // references, nor the other way round. A payload with neither stored nor planned references
    // compares equal and writes nothing.
    if ((assets == storedAssets.end() ? none : assets->second) == payload.assetIds) continue;
    // Any difference replaces the whole list, which spares working out which ordinals have
    // shifted.
    batch.emplace_back("DELETE FROM payload_assets WHERE timeline_id = ? AND payload_id = ?",
                       SqlArgs{text(timelineId), text(payload.id)});
    for (std::size_t k = 0; k < payload.assetIds.size(); ++k) {
      batch.emplace_back(kInsertPayloadAsset,
                         SqlArgs{text(timelineId), text(payload.id), integer(static_cast<std::int64_t>(k)),
                                 text(payload.assetIds[k])});
    }
  }
  for (const auto& [id, row] : stored) {
    batch.emplace_back("DELETE FROM payloads WHERE timeline_id = ? AND id = ?", SqlArgs{text(timelineId), text(id)});
  }
  runBatch(native, batch);
}

std::int64_t writeTimeline(NativeExecutor& native, const SavePlan& plan) {
  const CompactResult current =
      native.query("SELECT revision, ordinal FROM timelines WHERE id = ?", SqlArgs{text(plan.id)});
  const bool hadRow = !current.empty();
  // A timeline without a row counts as revision 0, so a new document has to carry revision 0 to be
  // accepted.
  const std::int64_t stored = hadRow ? storedInteger(current[0]["revision"]) : 0;
  if (hadRow) requireStored(stored >= 1, "Invalid timeline revision");
  // Detects a save made since the document was loaded: if the row is at 7 and the document still
  // says 5, nothing is written. The check sits in the same transaction as the writes, so no other
  // save can slip in between them.
  if (stored != plan.revision) {
    throw ProjectFileException(ProjectFileError::conflict, "Project revision is " + std::to_string(stored) +
                                                               ", expected " + std::to_string(plan.revision));
  }
  std::int64_t base = stored;
  // A timeline that was deleted and is now saved again continues from its recorded revision. With
  // 9 recorded, the document arrives with 0 and is stored as 10, so numbers already used do not
  // come back.
  if (!hadRow) {
    const CompactResult tombstone =
        native.query("SELECT revision FROM deleted_timeline_revisions WHERE id = ?", SqlArgs{text(plan.id)});
    if (!tombstone.empty()) {
      base = storedInteger(tombstone[0]["revision"]);
      requireStored(base > 0, "Invalid deleted timeline revision");
    }
  }
  const std::int64_t revision = nextTimelineRevision(base);
  // A new timeline goes to the end of the list. COALESCE covers the empty table, where MAX gives
  // null: -1 + 1 makes the first ordinal 0.
  const std::int64_t ordinal =
      hadRow ? storedInteger(current[0]["ordinal"])
             : storedInteger(native.query("SELECT COALESCE(MAX(ordinal), -1) + 1 AS value FROM timelines")[0]["value"]);
  // Runs before the first write, so an unknown asset is reported by name while the tables are
  // still unchanged.
  checkAssets(native, plan.assetIds);
  native.execute(kUpsertTimeline, SqlArgs{text(plan.id), text(plan.name), integer(ordinal), integer(revision),
                                          detail::optionalText(plan.defaultSequenceId), text(plan.settings)});
  // The timeline row now carries the revision itself, so the record of the deletion is no longer
  // needed.
  if (!hadRow) native.execute("DELETE FROM deleted_timeline_revisions WHERE id = ?", SqlArgs{text(plan.id)});

  // Sequences that are gone from the document are removed before the remaining ones get their new
  // ordinals.
  std::unordered_set<std::string> kept;
  for (const SequencePlan& s : plan.sequences) kept.insert(s.id);
  for (const CompactRow row : native.query("SELECT id FROM sequences WHERE timeline_id = ?", SqlArgs{text(plan.id)})) {
    const std::string& id = storedText(row["id"]);
    if (!kept.contains(id)) {
      native.execute("DELETE FROM sequences WHERE timeline_id = ? AND id = ?", SqlArgs{text(plan.id), text(id)});
    }
  }
  for (std::size_t i = 0; i < plan.sequences.size(); ++i) {
    writeSequence(native, plan.id, plan.sequences[i], static_cast<std::int64_t>(i));
  }
  writePayloads(native, plan.id, plan.payloads);
  // Marking the operation as done inside the same transaction ties it to the save: a conflict
  // found here stops the save as well.
  if (plan.operation) TimelineRepository::completeOperation(native, plan.id, *plan.operation);
  return revision;
}

ProjectFileException invalidFormat(std::string message) {
  return ProjectFileException(ProjectFileError::invalidFormat, std::move(message));
}

// The header's id, format, primary storyline and name, read with the four lists empty.
timeline::TimelineDto decodeHeader(const CompactRow& row) {
  const Json header = jsonMap(storedText(row["header"]));
  // Exactly four keys are allowed and none may be the name of an entity list, as those come from
  // the entity rows alone.
  bool fieldsOk = header.size() == 4;
  for (const char* kind : kKinds) fieldsOk = fieldsOk && !header.contains(kind);
  requireStored(fieldsOk, "Invalid timeline header fields");
  const Json* headerId = header.contains("id") ? &header["id"] : nullptr;
  // The id is stored both in the row and in the header text. A mismatch would mean that the header
  // belongs to another sequence.
  requireStored(
      headerId != nullptr && headerId->is_string() && headerId->get_ref<const std::string&>() == storedText(row["id"]),
      "Sequence identity mismatch");
  // Adding four empty arrays to the four header keys gives the eight keys that the timeline reader
  // expects, so the header needs no reader of its own.
  Json shell = header;
  for (const char* kind : kKinds) shell[kind] = Json::array();
  return decodeTimelineDto(shell);
}

std::optional<detail::BodyKind> bodyKind(std::string_view kind) noexcept {
  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    // The cast is right only while the values of BodyKind follow the order of kKinds from 0.
    if (kind == kKinds[k]) return static_cast<detail::BodyKind>(k);
  }
  return std::nullopt;
}

// Sizes the lists for the sequence's stored rows, so that they are filled without moving.
void reserveBodies(NativeExecutor& native, const SqlArgs& sequenceKey, TimelineBodyLists& lists) {
  native.visitRows(
      "SELECT kind, COUNT(*) AS count FROM timeline_nodes WHERE timeline_id = ? AND sequence_id = ? GROUP BY kind",
      sequenceKey, [&](const RowView& row) {
        const auto text = row.text(0);
        const auto kind = text ? bodyKind(*text) : std::nullopt;
        const auto count = row.integer(1);
        // This pass only sizes the lists, so it ignores rows it cannot use. An unknown kind is
        // reported later, when decodeNode meets the row.
        if (!kind || !count || *count < 0) return;
        const auto n = static_cast<std::size_t>(*count);
        switch (*kind) {
          case detail::BodyKind::storylines:
            lists.storylines.reserve(n);
            break;
          case detail::BodyKind::elements:
            lists.elements.reserve(n);
            break;
          case detail::BodyKind::connections:
            lists.connections.reserve(n);
            break;
          case detail::BodyKind::transitions:
            lists.transitions.reserve(n);
            break;
        }
      });
}

// One entity row: its kind and place checked, its body decoded into its list. Bodies in the
// writer's own text are read in place; any other text goes through the JSON reader, which gives
// the same records or the failure.
void decodeNode(const RowView& node, std::array<std::int64_t, 4>& counts, TimelineBodyLists& lists) {
  const std::string_view kindText = storedText(node, 0);
  const auto kind = bodyKind(kindText);
  requireStored(kind.has_value(), "Unknown timeline entity kind");
  // The counter of the row's kind is the ordinal expected next. Ordinals 0, 1, 3 fail at the third
  // row, where 2 is due, and so does a repeated ordinal.
  requireStored(storedInteger(node, 2) == counts[static_cast<std::size_t>(*kind)]++, "Invalid timeline entity order");
  const std::string_view body = storedText(node, 3);
  // The quick path receives the row's id along with the body, and false sends the row on to the
  // general path below.
  if (const auto rowId = node.text(1); rowId && detail::readCanonicalBody(*kind, *rowId, body, lists)) return;
  const Json decoded = jsonMap(body);
  const auto id = decoded.find("id");
  // The general path compares the id inside the body with the row's id before the record joins a
  // list.
  requireStored(id != decoded.end() && id->is_string() && id->get_ref<const std::string&>() == storedText(node, 1),
                "Timeline entity identity mismatch");
  decodeBody(kindText, decoded, lists);
}

timeline::TimelineDto readSequence(NativeExecutor& native, const std::string& timelineId, const CompactRow& row) {
  const timeline::TimelineDto header = decodeHeader(row);
  // The same two arguments serve both the counting query and the reading query.
  const SqlArgs key{text(timelineId), row["id"]};
  TimelineBodyLists lists;
  reserveBodies(native, key, lists);
  std::array<std::int64_t, 4> counts{};
  native.visitRows(
      "SELECT kind, id, ordinal, body FROM timeline_nodes WHERE timeline_id = ? AND "
      "sequence_id = ? ORDER BY kind, ordinal",
      key, [&](const RowView& node) { decodeNode(node, counts, lists); });
  // The decoded header has empty lists, so a new record is built from its four values and the
  // lists filled from the rows.
  return timeline::TimelineDto(header.id(), header.format(), header.primaryStorylineId(), std::move(lists.storylines),
                               std::move(lists.elements), std::move(lists.connections), std::move(lists.transitions),
                               header.name());
}

// What one transaction read of a stored timeline: the sequences decoded and checked as their rows
// were read, the rest checked afterwards on the caller's thread.
struct StoredTimeline {
  // Holds exactly one row, since readStored throws when the timeline is unknown.
  CompactResult timeline;
  std::vector<timeline::TimelineDto> sequences;
  CompactResult payloadAssets;
  CompactResult payloads;
  // Set when an entity row names a sequence that does not exist. Entities are read sequence by
  // sequence, so such a row would otherwise go unnoticed.
  bool orphanEntities = false;
};

StoredTimeline readStored(NativeExecutor& native, const std::string& id) {
  CompactResult timelineRow = native.query(
      "SELECT name, revision, default_sequence_id, settings FROM timelines WHERE id = ?", SqlArgs{text(id)});
  if (timelineRow.empty()) {
    throw ProjectFileException(ProjectFileError::notFound, "Unknown timeline: " + id);
  }
  // Saved revisions start at 1, as 0 stands for a timeline that has not been stored yet.
  requireStored(storedInteger(timelineRow[0]["revision"]) >= 1, "Invalid timeline revision");
  const CompactResult sequenceRows = native.query(
      "SELECT id, ordinal, header FROM sequences WHERE timeline_id = ? ORDER BY ordinal", SqlArgs{text(id)});
  std::vector<timeline::TimelineDto> sequences;
  sequences.reserve(sequenceRows.size());
  for (std::size_t i = 0; i < sequenceRows.size(); ++i) {
    const CompactRow row = sequenceRows[i];
    // The rows are sorted by ordinal, so the ordinal must equal the index; a gap, a repeat or a
    // start other than 0 is refused.
    requireStored(storedInteger(row["ordinal"]) == static_cast<std::int64_t>(i), "Invalid sequence order");
    sequences.push_back(readSequence(native, id, row));
  }
  // The LEFT JOIN keeps a reference whose asset is missing and marks it with resolved 0. An inner
  // join would silently drop it, and decodeStored could not report it.
  CompactResult payloadAssets = native.query(
      "SELECT payload_id, asset_id, ordinal, a.id IS NOT NULL AS resolved FROM payload_assets AS ref LEFT JOIN "
      "assets AS a ON ref.asset_id = a.id WHERE timeline_id = ? ORDER BY payload_id, ordinal",
      SqlArgs{text(id)});
  CompactResult payloads =
      native.query("SELECT id, ordinal, type, version, data FROM payloads WHERE timeline_id = ? ORDER BY ordinal",
                   SqlArgs{text(id)});
  // One row is enough to prove the point, hence the LIMIT.
  const bool orphans = !native
                            .query(
                                "SELECT 1 FROM timeline_nodes AS n LEFT JOIN sequences AS s ON n.timeline_id = "
                                "s.timeline_id AND n.sequence_id = s.id WHERE n.timeline_id = ? AND s.id IS NULL "
                                "LIMIT 1",
                                SqlArgs{text(id)})
                            .empty();
  return StoredTimeline{std::move(timelineRow), std::move(sequences), std::move(payloadAssets), std::move(payloads),
                        orphans};
}

LoadedTimeline decodeStored(const std::string& id, StoredTimeline stored, bool editing) {
  const CompactRow timelineRow = stored.timeline[0];
  const std::int64_t revision = storedInteger(timelineRow["revision"]);

  std::map<std::string, std::vector<std::string>, std::less<>> assetsByPayload;
  for (const CompactRow row : stored.payloadAssets) {
    std::vector<std::string>& list = assetsByPayload[storedText(row["payload_id"])];
    // The length of the list so far is the ordinal due next. As the rows are grouped by payload,
    // each payload's references must count from 0.
    requireStored(storedInteger(row["ordinal"]) == static_cast<std::int64_t>(list.size()),
                  "Invalid payload asset order");
    requireStored(storedInteger(row["resolved"]) != 0, "Missing asset catalog entry");
    list.push_back(storedText(row["asset_id"]));
  }
  std::vector<PayloadDocument> payloads;
  std::set<std::string, std::less<>> payloadIds;
  for (std::size_t i = 0; i < stored.payloads.size(); ++i) {
    const CompactRow row = stored.payloads[i];
    requireStored(storedInteger(row["ordinal"]) == static_cast<std::int64_t>(i), "Invalid payload order");
    const std::string& payloadId = storedText(row["id"]);
    const auto assets = assetsByPayload.find(payloadId);
    // A payload without reference rows gets an empty list, which is valid.
    payloads.emplace_back(payloadId, storedText(row["type"]), jsonMap(storedText(row["data"])),
                          assets == assetsByPayload.end() ? std::vector<std::string>{} : assets->second,
                          storedInteger(row["version"]));
    payloadIds.insert(payloadId);
  }
  // Can only run once all payload ids are known. It finds references whose payload has no row,
  // which the loop above never looks up.
  for (const auto& [payloadId, list] : assetsByPayload) {
    requireStored(payloadIds.contains(payloadId), "Orphan payload asset references");
  }
  requireStored(!stored.orphanEntities, "Orphan timeline entities");

  std::optional<timeline::SequenceId> defaultSequence;
  if (const auto text = storedOptionalText(timelineRow["default_sequence_id"])) {
    // The exception chosen here is one that translateLoadFailure reports as an invalid stored
    // value, like any other refused model value.
    try {
      defaultSequence.emplace(*text);
    } catch (const timeline::ArgumentFailure&) {
      throw DocumentException(DocumentErrorKind::invalidArgument, "Invalid sequence id");
    }
  }
  LoadedTimeline loaded{
      TimelineDocument(id, storedText(timelineRow["name"]), std::move(stored.sequences), defaultSequence,
                       {.payloads = std::move(payloads),
                        .settings = jsonMap(storedText(timelineRow["settings"])),
                        .revision = revision}),
      {},
      {}};
  // Validation imports every sequence into a kernel in any case. For editing, those kernels are
  // moved out and kept in sequence order, which saves importing them a second time.
  if (editing) {
    TimelineRepository::validate(
        loaded.document,
        [&](const timeline::TimelineDto&, timeline::TimelineKernel& kernel) {
          loaded.kernels.push_back(std::make_unique<timeline::TimelineKernel>(std::move(kernel)));
        },
        &loaded.referenceCounts);
  } else {
    TimelineRepository::validate(loaded.document);
  }
  return loaded;
}

// The load's failures as the store reports them.
[[noreturn]] void translateLoadFailure() {
  // Rethrows the exception being handled in order to sort it by type, so it may only be called
  // from inside a catch block; elsewhere a bare throw ends the program.
  try {
    throw;
  } catch (const ProjectFileException& failure) {
    // A document that fails validation on loading came from the file, so the fault is reported as
    // one of format. Other store errors, such as an unknown timeline, keep their meaning.
    if (failure.error() == ProjectFileError::invalidDocument) throw invalidFormat(failure.message());
    throw;
  } catch (const DocumentException& failure) {
    // Only format errors keep their own message; the other two kinds get a fixed text in place of
    // the reader's details.
    switch (failure.kind()) {
      case DocumentErrorKind::format:
        throw invalidFormat(failure.message());
      case DocumentErrorKind::type:
        throw invalidFormat("Invalid stored value type");
      case DocumentErrorKind::invalidArgument:
        throw invalidFormat("Invalid stored model value");
    }
    throw;
  } catch (const timeline::TimelineModelException& failure) {
    throw invalidFormat(failure.message());
  } catch (const timeline::TimelineFailure&) {
    throw invalidFormat("Invalid stored model value");
  } catch (const nlohmann::json::exception&) {
    throw invalidFormat("Invalid stored value type");
  } catch (const sqlite::SqliteException& failure) {
    // Codes that do not mark the database itself as invalid are passed on unchanged, so the caller
    // can tell them from bad content.
    if (detail::isInvalidDatabaseCode(failure.primaryCode())) throw invalidFormat("Invalid project database");
    throw;
  }
}

}  // namespace

// The limit is tested before adding, because overflow of a signed integer is undefined.
std::int64_t nextTimelineRevision(std::int64_t revision) {
  if (revision == std::numeric_limits<std::int64_t>::max()) throw ProjectStateFailure("Project revision exhausted");
  return revision + 1;
}

// The shared check for stored data: a failure here means that the file's content is wrong, not the
// caller's argument.
void requireStored(bool condition, const std::string& message) {
  if (!condition) throw invalidFormat(message);
}

Json jsonMap(std::string_view value) {
  Json decoded = readJson(value);
  // Valid JSON may also be an array or a single value. Refusing those here lets callers look up
  // keys at once.
  if (!decoded.is_object()) throw DocumentException(DocumentErrorKind::type, "Stored JSON is not an object");
  return decoded;
}

async::Task<CompactResult> TimelineRepository::rows(std::string sql, SqlArgs args) {
  // Arguments are checked before the query is handed to the database. Null gets its own wording in
  // the message, while other refused types share one.
  for (const SqlValue& value : args) {
    if (!std::holds_alternative<std::string>(value) && !std::holds_alternative<std::int64_t>(value)) {
      const char* kind =
          std::holds_alternative<sqlite::Null>(value) ? "null" : "a value that is neither text nor integer";
      throw std::invalid_argument(std::string("Query arguments must be texts or integers, not ") + kind);
    }
  }
  auto query = database_->query(std::move(sql), std::move(args));
  co_return co_await std::move(query);
}

async::Task<void> TimelineRepository::statement(std::string sql, SqlArgs args) {
  auto run = database_->execute(std::move(sql), std::move(args));
  co_await std::move(run);
}

void TimelineRepository::validate(const TimelineDocument& document, const OnValidatedTimeline& onTimeline,
                                  PayloadReferenceCounts* referenceCounts) {
  // The single id is wrapped in a vector so that it passes the same tests for emptiness and outer
  // blanks as the other ids.
  requireUnique(std::vector<std::string>{document.id()}, "timeline id", self);
  if (document.revision() < 0) throw invalidDocument("Negative revision");
  requireUnique(document.sequences(), "sequence id",
                [](const timeline::TimelineDto& s) -> const std::string& { return s.id().value(); });
  requireUnique(document.payloads(), "payload id",
                [](const PayloadDocument& p) -> const std::string& { return p.id(); });
  // A document without a default sequence passes; one that is set has to name a sequence of this
  // document.
  if (const auto& fallback = document.defaultSequenceId();
      fallback &&
      std::ranges::none_of(document.sequences(), [&](const timeline::TimelineDto& s) { return s.id() == *fallback; })) {
    throw invalidDocument("Unknown default sequence");
  }
  std::unordered_set<std::string> payloadIds;
  for (const PayloadDocument& payload : document.payloads()) {
    if (payload.version() < 1 || payload.type().empty()) throw invalidDocument("Invalid payload type/version");
    // Uniqueness is required within one payload only, so different payloads may share an asset.
    requireUnique(payload.assetIds(), "asset reference", self);
    payloadIds.insert(payload.id());
  }
  std::map<std::string, std::set<std::string>, std::less<>> elementIds;
  for (const timeline::TimelineDto& sequence : document.sequences()) {
    // The lookup creates an entry even for a sequence without elements, so the motion track check
    // can tell an empty sequence from an unknown one.
    auto& ids = elementIds[sequence.id().value()];
    for (const timeline::ElementDto& element : sequence.elements()) ids.insert(element.id().value());
  }
  try {
    validateMotionTrackPayloads(document.payloads(), elementIds);
  } catch (const DocumentException& failure) {
    // An invalid argument without text gets a message here. Other failures keep theirs as an
    // invalid document, except type failures, which are passed on as they are.
    if (failure.kind() == DocumentErrorKind::invalidArgument && failure.message().empty()) {
      throw invalidDocument("Invalid motion track binding");
    }
    if (failure.kind() != DocumentErrorKind::type) throw invalidDocument(failure.message());
    throw;
  }
  for (const timeline::TimelineDto& sequence : document.sequences()) {
    timeline::TimelineKernel kernel = timeline::TimelineKernel::importDto(sequence);
    // The callback may move the kernel out, so it must not be used after this line. A later
    // sequence can still fail, so whatever the callback has collected counts only once validate
    // returns.
    if (onTimeline) onTimeline(sequence, kernel);
    auto count = [&](const std::optional<timeline::PayloadRef>& ref) {
      if (!ref) return;
      if (!payloadIds.contains(ref->value())) throw invalidDocument("Missing payload: " + ref->value());
      // Each use counts: a payload referenced by two elements and one transition ends at 3. A
      // payload that nothing references gets no entry here.
      if (referenceCounts != nullptr) ++(*referenceCounts)[ref->value()];
    };
    for (const timeline::ElementDto& element : sequence.elements()) count(element.payloadRef());
    for (const timeline::TransitionDto& transition : sequence.transitions()) count(transition.payloadRef());
  }
}

async::Task<std::int64_t> TimelineRepository::save(TimelineDocument document,
                                                   std::optional<TimelineOperationReceipt> operation) {
  // Validation comes first, so a bad document is refused before any database work starts.
  validate(document);
  // The plan is built before the transaction starts and moves into the callback. The result is the
  // new revision, which the next save must carry, as the old one would be a conflict.
  auto write = database_->transaction([plan = planSave(document, std::move(operation))](NativeExecutor& native) {
    return writeTimeline(native, plan);
  });
  co_return co_await std::move(write);
}

async::Task<LoadedTimeline> TimelineRepository::loadChecked(std::string timelineId, bool editing) {
  try {
    // The id is copied into the callback because decodeStored needs it again after the wait.
    auto read = database_->transaction([id = timelineId](NativeExecutor& native) { return readStored(native, id); });
    StoredTimeline stored = co_await std::move(read);
    co_return decodeStored(timelineId, std::move(stored), editing);
  } catch (...) {
    // Does not return, so this path needs no result of its own.
    translateLoadFailure();
  }
}

async::Task<TimelineDocument> TimelineRepository::load(std::string timelineId) {
  // Validates as fully as a load for editing, but builds no lists of kernels or reference counts.
  auto loading = loadChecked(std::move(timelineId), false);
  co_return (co_await std::move(loading)).document;
}

async::Task<LoadedTimeline> TimelineRepository::loadForEditing(std::string timelineId) {
  return loadChecked(std::move(timelineId), true);
}

async::Task<std::vector<TimelineSummary>> TimelineRepository::listTimelines() {
  // Pinned timelines come first; the id settles the order of any that share an ordinal, so the
  // list is stable.
  auto query = rows("SELECT id, name, revision, pinned FROM timelines ORDER BY pinned DESC, ordinal, id");
  const CompactResult result = co_await std::move(query);
  std::vector<TimelineSummary> summaries;
  for (const CompactRow row : result) {
    summaries.push_back(TimelineSummary{storedText(row["id"]), storedText(row["name"]), storedInteger(row["revision"]),
                                        storedInteger(row["pinned"]) == 1});
  }
  co_return summaries;
}

void TimelineRepository::completeOperation(NativeExecutor& native, const std::string& timelineId,
                                           const TimelineOperationReceipt& receipt) {
  const CompactResult found =
      native.query("SELECT fingerprint, result FROM timeline_operations WHERE timeline_id = ? AND operation_id = ?",
                   SqlArgs{text(timelineId), text(receipt.operationId())});
  // The operation must already have a row with the same fingerprint and no result yet. A missing
  // row, another fingerprint or a finished operation all end as a conflict.
  const bool open = found.size() == 1 && found[0]["fingerprint"] == SqlValue(receipt.fingerprint()) &&
                    std::holds_alternative<sqlite::Null>(found[0]["result"]);
  if (!open) {
    throw ProjectFileException(ProjectFileError::conflict, "Operation identity changed or already committed");
  }
  // An operation without a result is stored as an empty object. Null would leave the row looking
  // open, and the operation could then be completed twice.
  const std::string result = receipt.result() ? writeJson(receipt.result()->value()) : std::string("{}");
  native.execute("UPDATE timeline_operations SET result = ? WHERE timeline_id = ? AND operation_id = ?",
                 SqlArgs{text(result), text(timelineId), text(receipt.operationId())});
}

}  // namespace velmor::project
