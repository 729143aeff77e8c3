/*
 * Wraps a geometry JSON value in a shared node and extracts the parts of it on first use. reads()
 * runs read_geometry once per node, which gathers the transform and crop numbers and looks up the
 * remaining members. Number failures are kept inside the result, so a bad transform does not stop
 * the crop from being read.
 */
#include <velmor_playback_contract/shared_geometry.hpp>

#include <velmor_playback_contract/automation.hpp>
#include <velmor_playback_contract/json_reader.hpp>

namespace velmor::playback_contract {
namespace {

const nlohmann::json* member(const nlohmann::json* object, std::string_view key) {
  // Passing null through lets lookups be chained: with no "transform", the position, scale and
  // anchor lookups also give null.
  return object == nullptr ? nullptr : find_json_member(*object, key);
}

// `keys` of `object` in order, each with its default; the first failure.
template <std::size_t N>
std::expected<std::array<double, N>, RuntimeError> numbers(const std::array<const nlohmann::json*, N>& objects,
                                                           const std::array<std::string_view, N>& keys,
                                                           std::array<double, N> values) {
  for (std::size_t i = 0; i < N; ++i) {
    // On entry values[i] is the default for this key; the number read then replaces it.
    auto number = read_finite_number(member(objects[i], keys[i]), values[i]);
    if (!number) return std::unexpected(std::move(number.error()));
    values[i] = *number;
  }
  return values;
}

SharedGeometry::Reads read_geometry(const nlohmann::json& geometry) {
  const nlohmann::json* transform = member(&geometry, "transform");
  const nlohmann::json* position = member(transform, "position");
  const nlohmann::json* scale = member(transform, "scale");
  const nlohmann::json* anchor = member(transform, "anchor");
  const nlohmann::json* crop = member(&geometry, "crop");
  SharedGeometry::Reads reads;
  // The three lists run in parallel, so slot 2 is scale.x with default 1. A geometry with only
  // position.x = 5 gives {5, 0, 1, 1, 0, 0, 0}.
  reads.transform = numbers<7>({position, position, scale, scale, transform, anchor, anchor},
                               {"x", "y", "x", "y", "rotationDegrees", "x", "y"}, {0, 0, 1, 1, 0, 0, 0});
  reads.crop = numbers<4>({crop, crop, crop, crop}, {"left", "top", "right", "bottom"}, {0, 0, 0, 0});
  // These lookups refer to JSON inside geometry, so the results depend on the node's value staying
  // alive and unchanged.
  reads.spatial_conform = member(&geometry, "spatialConform");
  reads.crop_mode = member(crop, "mode");
  reads.animation = member(&geometry, "animation");
  reads.corners = member(&geometry, "corners");
  reads.stabilization = member(&geometry, "stabilization");
  return reads;
}

}  // namespace

SharedGeometry::SharedGeometry() {
  static const std::shared_ptr<const Node> null = std::make_shared<Node>();
  node_ = null;
}

SharedGeometry::SharedGeometry(nlohmann::json&& value) {
  auto node = std::make_shared<Node>();
  node->value = std::move(value);
  node_ = std::move(node);
}

SharedGeometry::SharedGeometry(const nlohmann::json& value) : SharedGeometry(nlohmann::json(value)) {}

SharedGeometry::SharedGeometry(const SharedJson& value) : SharedGeometry(value.get()) {}

const SharedGeometry::Reads& SharedGeometry::reads() const {
  // Concurrent first callers wait here until one of them has filled in the reads.
  std::call_once(node_->read, [node = node_.get()] { node->reads = read_geometry(node->value); });
  return node_->reads;
}

bool operator==(const SharedGeometry& a, const SharedGeometry& b) noexcept {
  // Sharing a node settles equality at once; separate nodes need a full comparison of their JSON.
  return a.node_ == b.node_ || a.get() == b.get();
}

}  // namespace velmor::playback_contract
