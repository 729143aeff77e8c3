#pragma once
// The tables and indexes of the project database, as data: each table's columns in declaration
// order with their SQL type and constraint text, its primary key and table constraints, and each
// index's creation statement. They serve schema creation and nothing else; the store's own
// statements name tables and columns in their SQL text.

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velmor::project {

struct ColumnDefinition {
  std::string_view name;      // SQL name
  std::string_view accessor;  // the name the code knows it by
  std::string_view tableName;
  std::string_view type;        // TEXT, INTEGER or BLOB
  std::string_view constraint;  // follows the type in the column definition; may be empty
  bool nullable;
};

struct TableDefinition {
  std::string_view name;
  std::string_view accessor;
  std::span<const ColumnDefinition> columns;
  std::span<const std::string_view> primaryKey;   // SQL names of the key columns
  std::span<const std::string_view> constraints;  // table constraints, in order

  // "CREATE TABLE IF NOT EXISTS "<name>" ("<column>" <type> <constraint>, ..., <constraint>);"
  [[nodiscard]] std::string createStatement() const;
  // The column of that accessor, or nullptr.
  [[nodiscard]] const ColumnDefinition* column(std::string_view accessor) const noexcept;
};

struct IndexDefinition {
  std::string_view name;
  std::string_view accessor;
  std::string_view tableName;
  std::string_view statement;  // the complete creation statement
};

using SchemaEntity = std::variant<const TableDefinition*, const IndexDefinition*>;

// The fifteen tables and four indexes in creation order: each index after its table, every table
// after the tables it references.
[[nodiscard]] std::span<const SchemaEntity> projectSchemaEntities() noexcept;
[[nodiscard]] std::string createStatement(const SchemaEntity& entity);

namespace schema {
extern const TableDefinition projectInfo, timelines, deletedTimelineRevisions, sequences, timelineNodes, assets,
    payloads, payloadAssets, assetCollections, collectionAssets, pendingImports, timelineSnapshots, timelineVersions,
    timelineSnapshotAssets, timelineOperations;
extern const IndexDefinition timelineNodeOrder, payloadAssetLookup, collectionAssetLookup, snapshotAssetLookup;
}  // namespace schema

}  // namespace velmor::project
