/*
 * Builds the document records and guards the free-form JSON they carry. Each JSON argument passes
 * through freezeJson, which refuses what JSON text cannot hold and keeps a const copy, so a
 * constructor throws on bad JSON. Ids, names and versions are stored as given, with no checks
 * here.
 */
#include <velmor_project/model/documents.hpp>

#include <velmor_project/project_exception.hpp>

namespace velmor::project {

// Default-constructed values share one empty object, made on the first call, so value_ is not null
// after this constructor.
FrozenJson::FrozenJson() {
  static const auto empty = std::make_shared<const Json>(Json::object());
  value_ = empty;
}

// The writable check runs before the object check: an array holding a NaN is reported as
// invalidArgument, an array of plain numbers as a type error. The copy cuts the tie to the
// caller's value, which may change afterwards.
FrozenJson freezeJson(const Json& value) {
  checkWritableJson(value);
  if (!value.is_object()) {
    throw DocumentException(DocumentErrorKind::type,
                            std::string("frozen JSON must be an object, not ") + value.type_name());
  }
  return FrozenJson(std::make_shared<const Json>(value));
}

PayloadDocument::PayloadDocument(std::string id, std::string type, const Json& data, std::vector<std::string> assetIds,
                                 std::int64_t version)
    : id_(std::move(id)),
      type_(std::move(type)),
      version_(version),
      data_(freezeJson(data)),
      assetIds_(std::move(assetIds)) {}

TimelineDocument::TimelineDocument(std::string id, std::string name, std::vector<timeline::TimelineDto> sequences,
                                   std::optional<timeline::SequenceId> defaultSequenceId,
                                   const TimelineDocumentOptions& options)
    : id_(std::move(id)),
      name_(std::move(name)),
      sequences_(std::move(sequences)),
      defaultSequenceId_(std::move(defaultSequenceId)),
      payloads_(options.payloads),
      settings_(freezeJson(options.settings)),
      revision_(options.revision) {}

std::string_view name(AssetStorage storage) noexcept {
  return storage == AssetStorage::managed ? "managed" : "external";
}

// The match is exact and case-sensitive, so "Managed" gives nullopt rather than an error.
std::optional<AssetStorage> parseAssetStorage(std::string_view text) noexcept {
  if (text == "managed") return AssetStorage::managed;
  if (text == "external") return AssetStorage::external;
  return std::nullopt;
}

AssetDocument::AssetDocument(std::string id, std::string name, AssetStorage storage, std::string location,
                             std::optional<std::int64_t> byteLength, const Json& metadata,
                             const AssetDocumentOptions& options)
    : id_(std::move(id)),
      name_(std::move(name)),
      storage_(storage),
      location_(std::move(location)),
      byteLength_(byteLength),
      contentHash_(options.contentHash),
      metadata_(freezeJson(metadata)),
      accessData_(freezeJson(options.accessData)) {}

}  // namespace velmor::project
