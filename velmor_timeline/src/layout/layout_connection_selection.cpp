/*
 * Works out which bodies move when connected clips are dragged, and how far left they may go.
 * Building a selection checks the chosen bodies and asks the kernel query which of them are
 * movement roots. The carried bodies are then the selection plus visible connection targets found
 * in the roots' subtrees, and their earliest start sets the limit on the time delta. That limit is
 * worked out on first use and kept in the data the selection holds.
 */
#include <velmor_timeline/layout/layout_connection_selection.hpp>

#include <algorithm>
#include <unordered_set>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout {

LayoutMovementBounds::LayoutMovementBounds(std::span<const std::int64_t> starts) {
  if (starts.empty()) return;
  // Starts of 300 and 120 give a limit of -120, so a delta of -200 is clamped to -120 and the
  // earliest body lands at 0. With no starts the limit stays unset and constrainTimeDelta does not
  // clamp.
  const std::int64_t minimum = *std::min_element(starts.begin(), starts.end());
  minimumTimeDelta_ = checked::sub_or_throw(std::int64_t{0}, minimum, LayoutOverflow{"minimum movement delta"});
}

std::int64_t LayoutMovementBounds::constrainTimeDelta(std::int64_t delta) const {
  delta = checkLayoutInt64(delta, "selection time delta");
  if (minimumTimeDelta_ && delta < *minimumTimeDelta_) return *minimumTimeDelta_;
  return delta;
}

// Translates the delta limit into a position for one body: an origin of 500 with a limit of -120
// gives 380. No limit yields nullopt, which is different from a limit of 0.
std::optional<std::int64_t> LayoutMovementBounds::minimumTargetStart(std::int64_t origin) const {
  if (!minimumTimeDelta_) return std::nullopt;
  return checked::add_or_throw(origin, *minimumTimeDelta_, LayoutOverflow{"movement origin limit"});
}

bool isLiveConnectedClip(const TimelineQuery& query, ElementHandle element) {
  return query.connectionForTarget(element).has_value() && query.isLive(element);
}

LayoutConnectionSelection LayoutConnectionSelection::build(const TimelineLayoutSceneProjection& projection,
                                                           std::span<const LayoutBodyId> bodies) {
  std::vector<LayoutBodyId> copy(bodies.begin(), bodies.end());
  std::unordered_set<LayoutBodyId> seen;
  std::vector<ElementHandle> elements;
  elements.reserve(copy.size());
  for (const LayoutBodyId& id : copy) {
    // The scene lookup matters later as well: visibleCarriedBodies and movementBounds dereference
    // scene.body(id) without a null test.
    if (!seen.insert(id).second || !id.isElement() || projection.scene().body(id) == nullptr) {
      throw LayoutStructuralError("selection requires unique visible semantic connection bodies");
    }
    elements.push_back(id.source());
  }
  const TimelineQuery& query = projection.version()->sharedQuery();
  std::unordered_set<std::int64_t> rootKeys;
  for (const ElementHandle root : query.connectionMovementRoots(elements)) rootKeys.insert(root.packedKey());
  std::vector<LayoutBodyId> roots;
  // Walks the selection and not the key set, so the roots keep the caller's order; the set has no
  // defined order.
  for (const LayoutBodyId& id : copy) {
    if (rootKeys.contains(id.source().packedKey())) roots.push_back(id);
  }
  return LayoutConnectionSelection(
      std::make_shared<const Data>(Data{projection, std::move(copy), std::move(roots), std::nullopt}));
}

std::vector<LayoutBodyId> LayoutConnectionSelection::visibleCarriedBodies() const {
  const LayoutScene& scene = data_->projection.scene();
  std::vector<LayoutBodyId> carried = data_->bodies;
  std::unordered_set<LayoutBodyId> seen(carried.begin(), carried.end());
  // Roots grouped by their stack's storyline, groups in order of first appearance.
  std::vector<std::pair<StorylineHandle, std::vector<ElementHandle>>> groups;
  for (const LayoutBodyId& root : data_->roots) {
    const StorylineHandle storyline = scene.body(root)->partition().key.storyline;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == storyline; });
    if (group == groups.end()) group = groups.insert(groups.end(), {storyline, {}});
    group->second.push_back(root.source());
  }
  const TimelineQuery& query = data_->projection.version()->sharedQuery();
  for (const auto& [storyline, elements] : groups) {
    const auto sameStoryline = [s = storyline](StorylineHandle local) { return local == s; };
    // Each group is queried with a filter for its own storyline, so connections are followed per
    // storyline. Targets without a body in the scene are skipped, and seen keeps a body from being
    // added twice.
    for (const ConnectionRecord& c : query.connectionsInElementSubtrees(elements, sameStoryline)) {
      const LayoutBodyId body = LayoutBodyId::element(c.target());
      if (scene.body(body) != nullptr && seen.insert(body).second) carried.push_back(body);
    }
  }
  return carried;
}

const LayoutMovementBounds& LayoutConnectionSelection::movementBounds() const {
  // Computed once, because walking the carried subtrees repeats kernel queries. The projection and
  // bodies in the data do not change, so the stored value stays valid.
  if (!data_->bounds) {
    const LayoutScene& scene = data_->projection.scene();
    std::vector<std::int64_t> starts;
    for (const LayoutBodyId& id : visibleCarriedBodies()) starts.push_back(scene.body(id)->start());
    data_->bounds.emplace(starts);
  }
  return *data_->bounds;
}

}  // namespace velmor::timeline::layout
