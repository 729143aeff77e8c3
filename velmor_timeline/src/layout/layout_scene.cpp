#include <velmor_timeline/layout/layout_scene.hpp>

#include <unordered_set>

#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

namespace {

// Orders are stored without recorded history so a scene never keeps old sequences alive.
LayoutStackOrder normalised(const LayoutStackOrder& order) {
  if (!order.change && !order.order.change()) return order;
  return LayoutStackOrder{order.key, stripLayoutOrderHistoryInternal(order.order), nullptr};
}

template <class T>
class DistinctCheck {
 public:
  void require(const T& value) {
    if (!seen_.insert(value).second) throw LayoutStructuralError("scene delta inputs must contain distinct identities");
  }

 private:
  std::unordered_set<T> seen_;
};

}  // namespace

LayoutScene::LayoutScene(const std::vector<LayoutBody>& bodies, const std::vector<LayoutStackOrder>& orders) {
  for (const auto& body : bodies) bodies_ = bodies_.updated(body.id(), body);
  for (const auto& order : orders) orders_ = orders_.updated(order.key, normalised(order));
  if (bodies_.length() != static_cast<std::int64_t>(bodies.size())) {
    throw ArgumentFailure("layout body identities must be unique");
  }
  if (orders_.length() != static_cast<std::int64_t>(orders.size())) {
    throw ArgumentFailure("layout stack keys must be unique");
  }
  for (const auto& id : bodies_.keys()) changedBodies_ = changedBodies_.updated(id);
  for (const auto& key : orders_.keys()) changedStacks_ = changedStacks_.updated(key);
}

LayoutScene LayoutScene::delta(const LayoutSceneDelta& changes) const {
  LayoutScene next;
  next.bodies_ = bodies_;
  next.orders_ = orders_;
  next.baseStamp_ = stamp_;

  DistinctCheck<LayoutBodyId> removed;
  for (const auto& id : changes.removedBodies) {
    removed.require(id);
    if (const LayoutBody* old = next.bodies_.find(id)) {
      next.changedStacks_ = next.changedStacks_.updated(old->partition().key);
      next.bodies_ = next.bodies_.removed(id);
    }
    next.changedBodies_ = next.changedBodies_.updated(id);
  }
  DistinctCheck<LayoutBodyId> upserted;
  for (const auto& body : changes.upsertBodies) {
    upserted.require(body.id());
    if (const LayoutBody* old = next.bodies_.find(body.id())) {
      next.changedStacks_ = next.changedStacks_.updated(old->partition().key);
    }
    next.changedStacks_ = next.changedStacks_.updated(body.partition().key);
    next.bodies_ = next.bodies_.updated(body.id(), body);
    next.changedBodies_ = next.changedBodies_.updated(body.id());
  }
  DistinctCheck<LayoutStackKey> removedStacks;
  for (const auto& key : changes.removedStacks) {
    removedStacks.require(key);
    next.orders_ = next.orders_.removed(key);
    next.changedStacks_ = next.changedStacks_.updated(key);
  }
  DistinctCheck<LayoutStackKey> upsertedStacks;
  for (const auto& order : changes.upsertOrders) {
    upsertedStacks.require(order.key);
    LayoutOrderChangeRef change;
    if (const LayoutStackOrder* old = orders_.find(order.key)) {
      if (auto derived = order.order.changesSince(old->order)) change = derived->withoutBase();
    }
    next.orders_ = next.orders_.updated(
        order.key, LayoutStackOrder{order.key, stripLayoutOrderHistoryInternal(order.order), std::move(change)});
    next.changedStacks_ = next.changedStacks_.updated(order.key);
  }
  return next;
}

LayoutOrderChangeRef LayoutScene::orderChangeFor(const LayoutStackKey& key) const {
  const LayoutStackOrder* order = orders_.find(key);
  return order == nullptr ? nullptr : order->change;
}

}  // namespace velmor::timeline::layout
