#pragma once
// The immutable records the project store exchanges with the rest of the system: a whole timeline
// as stored (TimelineDocument), a document attached to elements and transitions (PayloadDocument)
// and an entry of the media catalogue (AssetDocument).
//
// Every JSON value a record carries is frozen: a deep copy behind a shared const pointer, so no
// holder can change it and copies of the record share it. Constructors copy what they are given
// (lists by value, JSON through freezeJson), so a record never shares a mutable value with its
// maker. The records validate nothing else; they have no value equality: two records are the
// same only when they are the same object.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_project/json.hpp>
#include <velmor_timeline/model/dto.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::project {

// A deep, unmodifiable JSON object. Copies share the one value.
class FrozenJson {
 public:
  // The empty object.
  FrozenJson();
  [[nodiscard]] const Json& value() const noexcept { return *value_; }
  [[nodiscard]] const Json& operator*() const noexcept { return *value_; }
  [[nodiscard]] const Json* operator->() const noexcept { return value_.get(); }

 private:
  friend FrozenJson freezeJson(const Json& value);
  explicit FrozenJson(std::shared_ptr<const Json> value) noexcept : value_(std::move(value)) {}
  std::shared_ptr<const Json> value_;
};

// The frozen copy of `value`, keeping every object's key order. DocumentException(invalidArgument)
// for what JSON text cannot hold (a number that is not finite, a binary value); DocumentException
// (type) when the value is not an object.
[[nodiscard]] FrozenJson freezeJson(const Json& value);

class PayloadDocument {
 public:
  // version: of the payload's content for its type, at least 1 (checked by the repository).
  PayloadDocument(std::string id, std::string type, const Json& data, std::vector<std::string> assetIds = {},
                  std::int64_t version = 1);

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  [[nodiscard]] const std::string& type() const noexcept { return type_; }
  [[nodiscard]] std::int64_t version() const noexcept { return version_; }
  [[nodiscard]] const FrozenJson& data() const noexcept { return data_; }
  [[nodiscard]] const std::vector<std::string>& assetIds() const noexcept { return assetIds_; }

 private:
  std::string id_;
  std::string type_;
  std::int64_t version_;
  FrozenJson data_;
  std::vector<std::string> assetIds_;
};

struct TimelineDocumentOptions {
  std::vector<PayloadDocument> payloads{};
  Json settings = Json::object();
  std::int64_t revision = 0;  // the stored revision it was read at; 0 for a timeline never stored
};

class TimelineDocument {
 public:
  // defaultSequenceId, when present, names one of `sequences` (checked by the repository).
  TimelineDocument(std::string id, std::string name, std::vector<timeline::TimelineDto> sequences,
                   std::optional<timeline::SequenceId> defaultSequenceId, const TimelineDocumentOptions& options = {});

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::vector<timeline::TimelineDto>& sequences() const noexcept { return sequences_; }
  [[nodiscard]] const std::optional<timeline::SequenceId>& defaultSequenceId() const noexcept {
    return defaultSequenceId_;
  }
  [[nodiscard]] const std::vector<PayloadDocument>& payloads() const noexcept { return payloads_; }
  [[nodiscard]] const FrozenJson& settings() const noexcept { return settings_; }
  [[nodiscard]] std::int64_t revision() const noexcept { return revision_; }

 private:
  std::string id_;
  std::string name_;
  std::vector<timeline::TimelineDto> sequences_;
  std::optional<timeline::SequenceId> defaultSequenceId_;
  std::vector<PayloadDocument> payloads_;
  FrozenJson settings_;
  std::int64_t revision_;
};

enum class AssetStorage : std::uint8_t { managed, external };

// The stored name of the value ("managed", "external"); parseAssetStorage gives none otherwise.
[[nodiscard]] std::string_view name(AssetStorage storage) noexcept;
[[nodiscard]] std::optional<AssetStorage> parseAssetStorage(std::string_view text) noexcept;

struct AssetDocumentOptions {
  std::optional<std::string> contentHash{};
  Json accessData = Json::object();  // what reaches an external file again
};

class AssetDocument {
 public:
  // location: the project-relative path for managed storage, an absolute URI for external.
  AssetDocument(std::string id, std::string name, AssetStorage storage, std::string location,
                std::optional<std::int64_t> byteLength, const Json& metadata, const AssetDocumentOptions& options = {});

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] AssetStorage storage() const noexcept { return storage_; }
  [[nodiscard]] const std::string& location() const noexcept { return location_; }
  [[nodiscard]] const std::optional<std::int64_t>& byteLength() const noexcept { return byteLength_; }
  [[nodiscard]] const std::optional<std::string>& contentHash() const noexcept { return contentHash_; }
  [[nodiscard]] const FrozenJson& metadata() const noexcept { return metadata_; }
  [[nodiscard]] const FrozenJson& accessData() const noexcept { return accessData_; }

 private:
  std::string id_;
  std::string name_;
  AssetStorage storage_;
  std::string location_;
  std::optional<std::int64_t> byteLength_;
  std::optional<std::string> contentHash_;
  FrozenJson metadata_;
  FrozenJson accessData_;
};

}  // namespace velmor::project
