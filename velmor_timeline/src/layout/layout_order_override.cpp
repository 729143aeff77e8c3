/*
 * Holds proposed orders for a set of stacks, one per stack key, optionally tied to the layout
 * version they were made for. The list sits behind a shared const pointer, so copies share it and
 * a changed proposal gets a new list. Once a base is set, binding or replacing members against a
 * different version throws.
 */
#include <velmor_timeline/layout/layout_order_override.hpp>

#include <algorithm>
#include <map>
#include <unordered_set>

#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout {

LayoutOrderOverride::LayoutOrderOverride(std::vector<LayoutStackOrder> stackOrders) {
  std::vector<LayoutStackKey> keys;
  keys.reserve(stackOrders.size());
  for (const auto& order : stackOrders) keys.push_back(order.key);
  // The keys are sorted in a list of their own, so the duplicate check leaves the caller's stack
  // order unchanged.
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
    throw LayoutStructuralError("order override contains duplicate stacks");
  }
  orders_ = std::make_shared<const std::vector<LayoutStackOrder>>(std::move(stackOrders));
}

// The pointer leads into the shared list and is valid only while some override still holds that
// list.
const LayoutStackOrder* LayoutOrderOverride::orderFor(const LayoutStackKey& key) const noexcept {
  for (const auto& order : *orders_) {
    if (order.key == key) return &order;
  }
  return nullptr;
}

void LayoutOrderOverride::validateBase(const LayoutVersion& version) const {
  // An unbound proposal passes for any version.
  if (base_ && !base_->isIdenticalTo(version)) {
    throw LayoutStructuralError("order proposal belongs to another layout version");
  }
}

LayoutOrderOverride LayoutOrderOverride::boundTo(const LayoutVersion& version) const {
  validateBase(version);
  LayoutOrderOverride bound = *this;
  bound.base_ = version;
  return bound;
}

LayoutOrderOverride LayoutOrderOverride::replaceMembers(
    const LayoutVersion& version, const std::vector<std::pair<LayoutBodyId, LayoutBodyId>>& replacements) const {
  validateBase(version);
  std::unordered_set<LayoutBodyId> sources, targets;
  for (const auto& [source, target] : replacements) {
    // Sources and targets are checked as two separate sets; a body that appears in both is refused
    // below, because a source must be in the scene and a target must not.
    if (!sources.insert(source).second || !targets.insert(target).second) {
      throw LayoutStructuralError("replacement identities must be unique");
    }
  }
  const LayoutScene& scene = version.scene();
  // Stacks in the order their first pair was recorded, each with its (rank, target) pairs.
  std::vector<std::pair<LayoutStackKey, std::vector<std::pair<std::int64_t, LayoutBodyId>>>> pairs;
  for (const auto& [source, target] : replacements) {
    const LayoutSceneBodyRef body = scene.body(source);
    if (body == nullptr || scene.containsBody(target)) {
      throw LayoutStructuralError("replacement source is absent or target already exists");
    }
    const LayoutStackKey& key = body->partition().key;
    const LayoutStackOrder* order = orderFor(key);
    // A stack without a proposed order has nothing to rewrite, so its pair is skipped.
    if (order == nullptr) continue;
    const std::int64_t rank = order->order.rankOf(source);
    if (rank < 0) throw LayoutStructuralError("replacement source is missing from proposed order");
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
    if (it == pairs.end()) it = pairs.insert(pairs.end(), {key, {}});
    it->second.emplace_back(rank, target);
  }
  std::vector<LayoutStackOrder> copy = *orders_;
  for (auto& [key, stackPairs] : pairs) {
    // Slots must ascend with their targets kept alongside: sources at ranks 5 and 2 replaced by X
    // and Y give slots 2, 5 and targets Y, X.
    std::sort(stackPairs.begin(), stackPairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::int64_t> slots;
    std::vector<LayoutBodyId> targetsInOrder;
    for (const auto& [rank, target] : stackPairs) {
      slots.push_back(rank);
      targetsInOrder.push_back(target);
    }
    // The search can't fail, since orderFor found this key in the list that was copied.
    auto& entry = *std::find_if(copy.begin(), copy.end(), [&](const auto& o) { return o.key == key; });
    entry = LayoutStackOrder{key, entry.order.refillSlotsInternal(slots, targetsInOrder, nullptr, true), nullptr};
  }
  LayoutOrderOverride result(std::move(copy));
  result.base_ = version;
  return result;
}

}  // namespace velmor::timeline::layout
