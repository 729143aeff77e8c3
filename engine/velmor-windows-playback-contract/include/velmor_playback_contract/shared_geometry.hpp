#pragma once
// A layer's `geometry` object: the JSON value exactly as received, shared between copies, with the
// members its readers look up read once.
//
// The first reader of `reads()` looks the members up and keeps the numbers (or the first failure)
// beside the value; every later reader, on any thread, takes them as they are, so a layer kept over
// patches is read once, at the installation that first checks it, and frames read no JSON for
// it. Equality compares the JSON values, as for `SharedJson`. A default value is JSON null (every
// member absent).

#include <array>
#include <expected>
#include <memory>
#include <mutex>

#include <velmor_base/json.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/shared_json.hpp>

namespace velmor::playback_contract {

class SharedGeometry {
 public:
  struct Reads {
    // transform.position.x, .y, transform.scale.x, .y, transform.rotationDegrees,
    // transform.anchor.x, .y (defaults 0, 0, 1, 1, 0, 0, 0), each read by `read_finite_number`;
    // the first failure in that order.
    std::expected<std::array<double, 7>, RuntimeError> transform;
    // crop.left, .top, .right, .bottom (default 0), likewise.
    std::expected<std::array<double, 4>, RuntimeError> crop;
    // The members as present, else null.
    const nlohmann::json* spatial_conform = nullptr;
    const nlohmann::json* crop_mode = nullptr;  // crop.mode
    const nlohmann::json* animation = nullptr;
    const nlohmann::json* corners = nullptr;
    const nlohmann::json* stabilization = nullptr;
  };

  SharedGeometry();
  // A JSON value read as a layer's geometry; a held value is copied (tests and group records).
  SharedGeometry(nlohmann::json&& value);       // NOLINT(google-explicit-constructor)
  SharedGeometry(const nlohmann::json& value);  // NOLINT(google-explicit-constructor)
  SharedGeometry(const SharedJson& value);      // NOLINT(google-explicit-constructor)

  [[nodiscard]] const nlohmann::json& get() const noexcept { return node_->value; }
  [[nodiscard]] const nlohmann::json& operator*() const noexcept { return get(); }
  [[nodiscard]] const nlohmann::json* operator->() const noexcept { return &get(); }
  // Read on the first call.
  [[nodiscard]] const Reads& reads() const;

  // Out of line: comparing JSON values is heavy for every reader.
  friend bool operator==(const SharedGeometry& a, const SharedGeometry& b) noexcept;

 private:
  struct Node {
    nlohmann::json value;
    mutable std::once_flag read;
    mutable Reads reads;
  };
  std::shared_ptr<const Node> node_;
};

}  // namespace velmor::playback_contract
