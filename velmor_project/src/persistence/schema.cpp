/*
 * Describes the project database as constant tables and indexes and turns them into the SQL that
 * creates them. Each table has an array of columns, a list of key columns and, where needed,
 * table-level constraints; the objects in the schema namespace tie these together.
 * projectSchemaEntities lists tables and indexes in creation order, and createStatement gives the
 * SQL for one of them, which createSchema in database.cpp runs inside a transaction. The
 * definitions refer to the arrays and string constants here, which live as long as the program.
 */
#include <velmor_project/persistence/schema.hpp>

#include <array>

namespace velmor::project {

namespace {

using Keys = std::string_view;

// The final false marks the column as not optional but adds nothing to the SQL. NOT NULL must
// stand in the constraint text, since createStatement writes that text alone.
constexpr ColumnDefinition required(std::string_view table, std::string_view name, std::string_view accessor,
                                    std::string_view type, std::string_view constraint) {
  return {name, accessor, table, type, constraint, false};
}
// The constraint may be left out, and the column then accepts NULL. One that is given must allow
// NULL too.
constexpr ColumnDefinition optional(std::string_view table, std::string_view name, std::string_view accessor,
                                    std::string_view type, std::string_view constraint = {}) {
  return {name, accessor, table, type, constraint, true};
}

constexpr std::string_view kProjectInfo = "project_info";
// NOT NULL is spelled out beside PRIMARY KEY because SQLite otherwise accepts NULL in a primary
// key that is not an INTEGER one.
constexpr std::array kProjectInfoColumns{
    required(kProjectInfo, "id", "id", "TEXT", "NOT NULL PRIMARY KEY"),
    required(kProjectInfo, "name", "name", "TEXT", "NOT NULL"),
};
// Shared by the tables whose whole key is the id column; their PRIMARY KEY stands in the column's
// own constraint.
constexpr std::array<Keys, 1> kIdKey{"id"};

constexpr std::string_view kTimelines = "timelines";
// A revision starts at 1 or higher, as 0 fails the CHECK. default_sequence_id has no foreign key,
// so the database does not notice when it names a sequence that is gone.
constexpr std::array kTimelinesColumns{
    required(kTimelines, "id", "id", "TEXT", "NOT NULL PRIMARY KEY"),
    required(kTimelines, "name", "name", "TEXT", "NOT NULL"),
    required(kTimelines, "ordinal", "ordinal", "INTEGER", "NOT NULL CHECK (ordinal >= 0)"),
    required(kTimelines, "pinned", "pinned", "INTEGER", "NOT NULL DEFAULT 0 CHECK (pinned IN (0, 1))"),
    required(kTimelines, "revision", "revision", "INTEGER", "NOT NULL CHECK (revision > 0)"),
    optional(kTimelines, "default_sequence_id", "defaultSequenceId", "TEXT"),
    required(kTimelines, "settings", "settings", "TEXT", "NOT NULL"),
};

constexpr std::string_view kDeletedRevisions = "deleted_timeline_revisions";
// There is no reference to timelines here, so a row can outlive the timeline with that id; a
// cascade would remove it together with the timeline.
constexpr std::array kDeletedRevisionsColumns{
    required(kDeletedRevisions, "id", "id", "TEXT", "NOT NULL PRIMARY KEY"),
    required(kDeletedRevisions, "revision", "revision", "INTEGER", "NOT NULL CHECK (revision > 0)"),
};

constexpr std::string_view kSequences = "sequences";
// Sequence ids need to be unique within one timeline only. Ordinals are not unique, so the
// database accepts two sequences with the same position.
constexpr std::array kSequencesColumns{
    required(kSequences, "timeline_id", "timelineId", "TEXT", "NOT NULL REFERENCES timelines(id)ON DELETE CASCADE"),
    required(kSequences, "id", "id", "TEXT", "NOT NULL"),
    required(kSequences, "ordinal", "ordinal", "INTEGER", "NOT NULL"),
    required(kSequences, "header", "header", "TEXT", "NOT NULL"),
};
// Repeats the columns of the PRIMARY KEY text below. createStatement does not read this list, so a
// change to one must be made by hand in the other; the same holds for the other key lists.
constexpr std::array<Keys, 2> kSequencesKey{"timeline_id", "id"};
constexpr std::array<Keys, 1> kSequencesConstraints{"PRIMARY KEY(timeline_id, id)"};

constexpr std::string_view kNodes = "timeline_nodes";
// The kinds are spelled like the enumerators of BodyKind, and another kind would be refused until
// this CHECK names it. The four kinds share one table, with the entity itself held as text in
// body.
constexpr std::array kNodesColumns{
    required(kNodes, "timeline_id", "timelineId", "TEXT", "NOT NULL"),
    required(kNodes, "sequence_id", "sequenceId", "TEXT", "NOT NULL"),
    required(kNodes, "kind", "kind", "TEXT",
             "NOT NULL CHECK (kind IN ('storylines', 'elements', 'connections', 'transitions'))"),
    required(kNodes, "id", "id", "TEXT", "NOT NULL"),
    required(kNodes, "ordinal", "ordinal", "INTEGER", "NOT NULL"),
    required(kNodes, "body", "body", "TEXT", "NOT NULL"),
};
// Because kind is part of the key, an element and a transition in one sequence may have the same
// id.
constexpr std::array<Keys, 4> kNodesKey{"timeline_id", "sequence_id", "kind", "id"};
// The foreign key covers both columns, so a node cannot point to a sequence of another timeline.
// Deleting a timeline removes its sequences, and through them their nodes.
constexpr std::array<Keys, 2> kNodesConstraints{
    "PRIMARY KEY(timeline_id, sequence_id, kind, id)",
    "FOREIGN KEY(timeline_id, sequence_id)REFERENCES sequences(timeline_id, id)ON DELETE CASCADE"};

constexpr std::string_view kAssets = "assets";
// The CHECK on byte_length lets NULL through, since SQLite rejects a row only when the condition
// is false: NULL and 0 pass, -1 fails.
constexpr std::array kAssetsColumns{
    required(kAssets, "id", "id", "TEXT", "NOT NULL PRIMARY KEY"),
    required(kAssets, "name", "name", "TEXT", "NOT NULL"),
    required(kAssets, "storage", "storage", "TEXT", "NOT NULL CHECK (storage IN ('managed', 'external'))"),
    required(kAssets, "location", "location", "TEXT", "NOT NULL"),
    optional(kAssets, "byte_length", "byteLength", "INTEGER", "CHECK (byte_length >= 0)"),
    optional(kAssets, "content_hash", "contentHash", "TEXT"),
    required(kAssets, "metadata", "metadata", "TEXT", "NOT NULL"),
    required(kAssets, "access_data", "accessData", "TEXT", "NOT NULL"),
};

constexpr std::string_view kPayloads = "payloads";
// A payload belongs to one timeline and goes with it. Its version must be at least 1.
constexpr std::array kPayloadsColumns{
    required(kPayloads, "timeline_id", "timelineId", "TEXT", "NOT NULL REFERENCES timelines(id)ON DELETE CASCADE"),
    required(kPayloads, "id", "id", "TEXT", "NOT NULL"),
    required(kPayloads, "ordinal", "ordinal", "INTEGER", "NOT NULL"),
    required(kPayloads, "type", "type", "TEXT", "NOT NULL"),
    required(kPayloads, "version", "version", "INTEGER", "NOT NULL CHECK (version > 0)"),
    required(kPayloads, "data", "data", "TEXT", "NOT NULL"),
};
constexpr std::array<Keys, 2> kPayloadsKey{"timeline_id", "id"};
constexpr std::array<Keys, 1> kPayloadsConstraints{"PRIMARY KEY(timeline_id, id)"};

constexpr std::string_view kPayloadAssets = "payload_assets";
// Links payloads to assets. The reference to assets has no ON DELETE action, so with foreign_keys
// on, deleting an asset that is still linked fails.
constexpr std::array kPayloadAssetsColumns{
    required(kPayloadAssets, "timeline_id", "timelineId", "TEXT", "NOT NULL"),
    required(kPayloadAssets, "payload_id", "payloadId", "TEXT", "NOT NULL"),
    required(kPayloadAssets, "ordinal", "ordinal", "INTEGER", "NOT NULL"),
    required(kPayloadAssets, "asset_id", "assetId", "TEXT", "NOT NULL REFERENCES assets(id)"),
};
// The key holds the ordinal and not the asset, so one payload may list the same asset twice, at
// positions 0 and 1 for example.
constexpr std::array<Keys, 3> kPayloadAssetsKey{"timeline_id", "payload_id", "ordinal"};
constexpr std::array<Keys, 2> kPayloadAssetsConstraints{
    "PRIMARY KEY(timeline_id, payload_id, ordinal)",
    "FOREIGN KEY(timeline_id, payload_id)REFERENCES payloads(timeline_id, id)ON DELETE CASCADE"};

constexpr std::string_view kCollections = "asset_collections";
constexpr std::array kCollectionsColumns{
    required(kCollections, "id", "id", "TEXT", "NOT NULL PRIMARY KEY"),
    required(kCollections, "name", "name", "TEXT", "NOT NULL"),
};

constexpr std::string_view kCollectionAssets = "collection_assets";
// Deleting a collection removes its links but leaves the assets; deleting an asset that a
// collection still lists is refused.
constexpr std::array kCollectionAssetsColumns{
    required(kCollectionAssets, "collection_id", "collectionId", "TEXT",
             "NOT NULL REFERENCES asset_collections(id)ON DELETE CASCADE"),
    required(kCollectionAssets, "ordinal", "ordinal", "INTEGER", "NOT NULL"),
    required(kCollectionAssets, "asset_id", "assetId", "TEXT", "NOT NULL REFERENCES assets(id)"),
};
// Each position in a collection holds one asset, so moving entries must avoid two rows sharing an
// ordinal even for a moment.
constexpr std::array<Keys, 2> kCollectionAssetsKey{"collection_id", "ordinal"};
constexpr std::array<Keys, 1> kCollectionAssetsConstraints{"PRIMARY KEY(collection_id, ordinal)"};

constexpr std::string_view kPendingImports = "pending_imports";
// These rows refer to no other table, so an import can be recorded before any asset row exists for
// it.
constexpr std::array kPendingImportsColumns{
    required(kPendingImports, "id", "id", "TEXT", "NOT NULL PRIMARY KEY"),
    required(kPendingImports, "temporary_path", "temporaryPath", "TEXT", "NOT NULL"),
    required(kPendingImports, "destination_path", "destinationPath", "TEXT", "NOT NULL"),
};

constexpr std::string_view kSnapshots = "timeline_snapshots";
// The size before compression is stored beside the blob and must be above 0, so an empty snapshot
// cannot be recorded.
constexpr std::array kSnapshotsColumns{
    required(kSnapshots, "timeline_id", "timelineId", "TEXT", "NOT NULL REFERENCES timelines(id)ON DELETE CASCADE"),
    required(kSnapshots, "content_hash", "contentHash", "TEXT", "NOT NULL"),
    required(kSnapshots, "uncompressed_bytes", "uncompressedBytes", "INTEGER",
             "NOT NULL CHECK (uncompressed_bytes > 0)"),
    required(kSnapshots, "body", "body", "BLOB", "NOT NULL"),
};
// Within a timeline a content hash has one row, so versions with the same hash share one stored
// body.
constexpr std::array<Keys, 2> kSnapshotsKey{"timeline_id", "content_hash"};
constexpr std::array<Keys, 1> kSnapshotsConstraints{"PRIMARY KEY(timeline_id, content_hash)"};

constexpr std::string_view kVersions = "timeline_versions";
// Versions are numbered from 1 within their timeline. The CHECK on kind lists the accepted names,
// and the last table constraint ties kind to restored_from.
constexpr std::array kVersionsColumns{
    required(kVersions, "timeline_id", "timelineId", "TEXT", "NOT NULL REFERENCES timelines(id)ON DELETE CASCADE"),
    required(kVersions, "number", "number", "INTEGER", "NOT NULL CHECK (number > 0)"),
    required(kVersions, "content_hash", "contentHash", "TEXT", "NOT NULL"),
    required(kVersions, "timeline_revision", "timelineRevision", "INTEGER", "NOT NULL CHECK (timeline_revision > 0)"),
    required(kVersions, "created_at", "createdAt", "INTEGER", "NOT NULL"),
    required(kVersions, "kind", "kind", "TEXT", "NOT NULL CHECK (kind IN ('checkpoint', 'beforeRestore', 'restore'))"),
    optional(kVersions, "name", "name", "TEXT"),
    optional(kVersions, "message", "message", "TEXT"),
    optional(kVersions, "restored_from", "restoredFrom", "INTEGER"),
};
constexpr std::array<Keys, 2> kVersionsKey{"timeline_id", "number"};
// The second foreign key includes timeline_id, so a version can be restored only from its own
// timeline; it is not checked while restored_from is NULL. The CHECK demands a source for a
// restore and forbids one otherwise. For version 5, a restore from 3 passes, a restore from 5
// fails because the source must be earlier, and a checkpoint with source 3 fails.
constexpr std::array<Keys, 4> kVersionsConstraints{
    "PRIMARY KEY(timeline_id, number)",
    "FOREIGN KEY(timeline_id, content_hash)REFERENCES timeline_snapshots(timeline_id, content_hash)ON DELETE CASCADE",
    "FOREIGN KEY(timeline_id, restored_from)REFERENCES timeline_versions(timeline_id, number)",
    "CHECK((kind = 'restore' AND restored_from IS NOT NULL AND restored_from < number)OR(kind != 'restore' AND "
    "restored_from IS NULL))"};

constexpr std::string_view kSnapshotAssets = "timeline_snapshot_assets";
// Records which assets a snapshot needs, so an asset used by an old version cannot be deleted even
// when no payload links to it any more.
constexpr std::array kSnapshotAssetsColumns{
    required(kSnapshotAssets, "timeline_id", "timelineId", "TEXT", "NOT NULL"),
    required(kSnapshotAssets, "content_hash", "contentHash", "TEXT", "NOT NULL"),
    required(kSnapshotAssets, "asset_id", "assetId", "TEXT", "NOT NULL REFERENCES assets(id)"),
};
// Here the asset is part of the key, so it appears once per snapshot however often the content
// uses it, and the rows carry no order.
constexpr std::array<Keys, 3> kSnapshotAssetsKey{"timeline_id", "content_hash", "asset_id"};
constexpr std::array<Keys, 2> kSnapshotAssetsConstraints{
    "PRIMARY KEY(timeline_id, content_hash, asset_id)",
    "FOREIGN KEY(timeline_id, content_hash)REFERENCES timeline_snapshots(timeline_id, content_hash)ON DELETE CASCADE"};

constexpr std::string_view kOperations = "timeline_operations";
// result may be NULL, so an operation can be stored with its fingerprint and no result.
constexpr std::array kOperationsColumns{
    required(kOperations, "timeline_id", "timelineId", "TEXT", "NOT NULL REFERENCES timelines(id)ON DELETE CASCADE"),
    required(kOperations, "operation_id", "operationId", "TEXT", "NOT NULL"),
    required(kOperations, "fingerprint", "fingerprint", "TEXT", "NOT NULL"),
    optional(kOperations, "result", "result", "TEXT"),
};
// An operation id counts within its timeline: a second insert of the same id there fails, while
// another timeline may use it.
constexpr std::array<Keys, 2> kOperationsKey{"timeline_id", "operation_id"};
constexpr std::array<Keys, 1> kOperationsConstraints{"PRIMARY KEY(timeline_id, operation_id)"};

}  // namespace

namespace schema {
// The order of values is SQL name, accessor name, columns, key columns and table constraints.
// Empty braces mean that the column constraints say everything.
const TableDefinition projectInfo{kProjectInfo, "projectInfo", kProjectInfoColumns, kIdKey, {}};
const TableDefinition timelines{kTimelines, "timelines", kTimelinesColumns, kIdKey, {}};
const TableDefinition deletedTimelineRevisions{
    kDeletedRevisions, "deletedTimelineRevisions", kDeletedRevisionsColumns, kIdKey, {}};
const TableDefinition sequences{kSequences, "sequences", kSequencesColumns, kSequencesKey, kSequencesConstraints};
const TableDefinition timelineNodes{kNodes, "timelineNodes", kNodesColumns, kNodesKey, kNodesConstraints};
const TableDefinition assets{kAssets, "assets", kAssetsColumns, kIdKey, {}};
const TableDefinition payloads{kPayloads, "payloads", kPayloadsColumns, kPayloadsKey, kPayloadsConstraints};
const TableDefinition payloadAssets{kPayloadAssets, "payloadAssets", kPayloadAssetsColumns, kPayloadAssetsKey,
                                    kPayloadAssetsConstraints};
const TableDefinition assetCollections{kCollections, "assetCollections", kCollectionsColumns, kIdKey, {}};
const TableDefinition collectionAssets{kCollectionAssets, "collectionAssets", kCollectionAssetsColumns,
                                       kCollectionAssetsKey, kCollectionAssetsConstraints};
const TableDefinition pendingImports{kPendingImports, "pendingImports", kPendingImportsColumns, kIdKey, {}};
const TableDefinition timelineSnapshots{kSnapshots, "timelineSnapshots", kSnapshotsColumns, kSnapshotsKey,
                                        kSnapshotsConstraints};
const TableDefinition timelineVersions{kVersions, "timelineVersions", kVersionsColumns, kVersionsKey,
                                       kVersionsConstraints};
const TableDefinition timelineSnapshotAssets{kSnapshotAssets, "timelineSnapshotAssets", kSnapshotAssetsColumns,
                                             kSnapshotAssetsKey, kSnapshotAssetsConstraints};
const TableDefinition timelineOperations{kOperations, "timelineOperations", kOperationsColumns, kOperationsKey,
                                         kOperationsConstraints};

// With the first three columns fixed, SQLite can read nodes in ordinal order without sorting. The
// table name stands both in the field and in the SQL text, and the two must agree.
const IndexDefinition timelineNodeOrder{
    "timeline_node_order", "timelineNodeOrder", kNodes,
    "CREATE INDEX timeline_node_order ON timeline_nodes (timeline_id, sequence_id, kind, ordinal)"};
// The primary key starts with timeline_id and cannot serve a search by asset alone. Without this
// index, SQLite would scan the table for references whenever an asset is deleted; the next two
// indexes do the same for their tables.
const IndexDefinition payloadAssetLookup{"payload_asset_lookup", "payloadAssetLookup", kPayloadAssets,
                                         "CREATE INDEX payload_asset_lookup ON payload_assets (asset_id)"};
const IndexDefinition collectionAssetLookup{"collection_asset_lookup", "collectionAssetLookup", kCollectionAssets,
                                            "CREATE INDEX collection_asset_lookup ON collection_assets (asset_id)"};
const IndexDefinition snapshotAssetLookup{"snapshot_asset_lookup", "snapshotAssetLookup", kSnapshotAssets,
                                          "CREATE INDEX snapshot_asset_lookup ON timeline_snapshot_assets (asset_id)"};
}  // namespace schema

// Builds the text from the column list, then the table constraints. For asset_collections the
// columns become "id" TEXT NOT NULL PRIMARY KEY, "name" TEXT NOT NULL. Names are quoted but not
// escaped, so they must not contain a double quote.
std::string TableDefinition::createStatement() const {
  std::string sql = "CREATE TABLE IF NOT EXISTS \"";
  sql.append(name).append("\" (");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql.append(", ");
    sql.append("\"").append(columns[i].name).append("\" ").append(columns[i].type);
    if (!columns[i].constraint.empty()) sql.append(" ").append(columns[i].constraint);
  }
  // SQLite requires table constraints after the last column, and the comma put before each one
  // relies on the table having at least one column.
  for (const std::string_view constraint : constraints) sql.append(", ").append(constraint);
  sql.append(");");
  return sql;
}

// Searches by accessor, not by SQL name: timelineId finds the column timeline_id, while
// timeline_id itself gives nullptr. The pointer leads into a constant array and stays valid.
const ColumnDefinition* TableDefinition::column(std::string_view accessorName) const noexcept {
  for (const ColumnDefinition& c : columns) {
    if (c.accessor == accessorName) return &c;
  }
  return nullptr;
}

std::span<const SchemaEntity> projectSchemaEntities() noexcept {
  // An index must come after its table, or CREATE INDEX fails. The count must match the list: too
  // small does not compile, too large leaves a default entry without a definition behind it.
  static const std::array<SchemaEntity, 19> entities{
      &schema::projectInfo,
      &schema::timelines,
      &schema::deletedTimelineRevisions,
      &schema::sequences,
      &schema::timelineNodes,
      &schema::timelineNodeOrder,
      &schema::assets,
      &schema::payloads,
      &schema::payloadAssets,
      &schema::payloadAssetLookup,
      &schema::assetCollections,
      &schema::collectionAssets,
      &schema::collectionAssetLookup,
      &schema::pendingImports,
      &schema::timelineSnapshots,
      &schema::timelineVersions,
      &schema::timelineSnapshotAssets,
      &schema::snapshotAssetLookup,
      &schema::timelineOperations,
  };
  return entities;
}

std::string createStatement(const SchemaEntity& entity) {
  if (const auto* table = std::get_if<const TableDefinition*>(&entity)) return (*table)->createStatement();
  // Index text is returned as written, without IF NOT EXISTS, so running it twice on one database
  // fails, whereas a table statement would be skipped.
  return std::string(std::get<const IndexDefinition*>(entity)->statement);
}

}  // namespace velmor::project
