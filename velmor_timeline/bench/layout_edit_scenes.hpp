#pragma once
// Scenes shared by the layout benchmarks: a 10,000-clip timeline over two stacks and one edit of it
// per kind, with fixed seeds.

#include <map>
#include <random>
#include <vector>

#include <velmor_timeline/layout/layout_order_algebra.hpp>
#include <velmor_timeline/layout/layout_solver.hpp>

namespace velmor::timeline::layout::bench_scenes {

inline const LayoutStackKey kAbove{storylineHandleAt(0), ConnectionSide::above};
inline const LayoutStackKey kBelow{storylineHandleAt(0), ConnectionSide::below};
inline const LayoutDomainId kEditor{"editor"};

inline LayoutBodyId idOf(std::int64_t slot) { return LayoutBodyId::element(ElementHandle(slot, 1)); }

inline LayoutBody bodyOf(std::int64_t slot, std::int64_t start, std::int64_t end, std::int64_t height,
                         const LayoutStackKey& key = kBelow) {
  return LayoutBody(idOf(slot), start, end, height, LayoutPartition{key, kEditor}, LayoutPlacementClass::visualLike);
}

inline const LayoutPolicy& policy() {
  static const LayoutPolicy p({LayoutStackPolicy(kAbove, 48, {kEditor}), LayoutStackPolicy(kBelow, 136, {kEditor})});
  return p;
}

// A timeline of n clips one after another with a few overlapping at any time, half above and half
// below, each stack ordered by start time.
inline std::vector<LayoutBody> timelineBodies(std::int64_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<LayoutBody> bodies;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t start = i * 100 + static_cast<std::int64_t>(random() % 50);
    const std::int64_t length = 50 + static_cast<std::int64_t>(random() % 350);
    bodies.push_back(
        bodyOf(i, start, start + length, 20 + static_cast<std::int64_t>(random() % 60), i % 2 == 0 ? kBelow : kAbove));
  }
  return bodies;
}

inline LayoutScene sceneOf(const std::vector<LayoutBody>& bodies) {
  std::map<LayoutStackKey, std::vector<LayoutBodyId>> orders;
  for (const auto& b : bodies) orders[b.partition().key].push_back(b.id());
  std::vector<LayoutStackOrder> stackOrders;
  for (auto& [key, ids] : orders) stackOrders.push_back(LayoutStackOrder{key, LayoutOrderSequence::of(ids), nullptr});
  return LayoutScene(bodies, stackOrders);
}

enum class Edit { moveClip, trimEnd, append, rippleTrimStart, rippleBothStacks, denseOverlap, reorder, deleteSupport };

struct EditCase {
  LayoutScene base;
  LayoutVersion layout;
  LayoutScene edited;
};

inline const LayoutOrderSequence& orderOf(const LayoutScene& scene, const LayoutStackKey& key) {
  return scene.orders().find(key)->order;
}

inline LayoutScene editedScene(Edit edit, const LayoutScene& base) {
  const auto& below = orderOf(base, kBelow);
  const auto bodyAt = [&](std::int64_t rank) { return base.body(below.at(rank)).value(); };
  const auto reshaped = [](const LayoutBody& b, std::int64_t start, std::int64_t end) {
    return b.copyWith(start, end);
  };
  switch (edit) {
    case Edit::moveClip: {
      const LayoutBody b = bodyAt(below.length() / 2);
      return base.delta({.upsertBodies = {reshaped(b, b.start() + 130, b.end() + 130)}});
    }
    case Edit::trimEnd: {
      const LayoutBody b = bodyAt(below.length() - 1);
      return base.delta({.upsertBodies = {reshaped(b, b.start(), b.end() - 30)}});
    }
    case Edit::append: {
      const LayoutBody last = bodyAt(below.length() - 1);
      const LayoutBody added = bodyOf(1'000'000, last.end() - 20, last.end() + 300, 40);
      return base.delta(
          {.upsertBodies = {added}, .upsertOrders = {{kBelow, below.inserted(below.length(), {added.id()}), nullptr}}});
    }
    case Edit::rippleTrimStart: {
      // Shortening a clip near the start moves every later clip of the stack earlier by as much.
      const LayoutBody first = bodyAt(1);
      std::vector<LayoutBody> moved{reshaped(first, first.start(), first.end() - 40)};
      for (std::int64_t r = 2; r < below.length(); ++r) {
        const LayoutBody b = bodyAt(r);
        moved.push_back(reshaped(b, b.start() - 40, b.end() - 40));
      }
      return base.delta({.upsertBodies = moved});
    }
    case Edit::rippleBothStacks: {
      // A ripple of the primary storyline: every later clip of both stacks moves earlier by as much.
      const LayoutBody first = bodyAt(1);
      std::vector<LayoutBody> moved;
      for (const LayoutSceneBodyRef read : base.allBodies()) {
        const LayoutBody b = read.value();
        if (b.id() == first.id()) {
          moved.push_back(reshaped(b, b.start(), b.end() - 40));
        } else if (b.start() > first.start()) {
          moved.push_back(reshaped(b, b.start() - 40, b.end() - 40));
        }
      }
      return base.delta({.upsertBodies = moved});
    }
    case Edit::denseOverlap: {
      // The first of 1,000 mutually overlapping clips grows; every one of them rests higher.
      const LayoutBody b = bodyAt(0);
      return base.delta({.upsertBodies = {LayoutBody(b.id(), b.start(), b.end(), b.height() + 10, b.partition(),
                                                     b.placementClass())}});
    }
    case Edit::reorder: {
      const LayoutStackOrder& order = *base.orders().find(kBelow);
      const auto moved = kLayoutOrderAlgebra.moveSparse(LayoutOrderBoundary::between(below.at(99), below.at(100)),
                                                        {below.at(below.length() / 2)}, order);
      return base.delta({.upsertOrders = {moved}});
    }
    case Edit::deleteSupport: {
      // The first of the 1,000 clips over one stretch leaves: every other one loses the body it
      // rested on, directly or through the ones below it.
      return base.delta({.removedBodies = {below.at(0)}, .upsertOrders = {{kBelow, below.erased(0, 1), nullptr}}});
    }
  }
  return base;
}

inline const EditCase& editCase(Edit edit) {
  static std::map<Edit, EditCase> cases;
  if (auto it = cases.find(edit); it != cases.end()) return it->second;
  std::vector<LayoutBody> bodies = timelineBodies(10000, 2);
  if (edit == Edit::denseOverlap || edit == Edit::deleteSupport) {
    // 1,000 of the below clips span the first stretch of the timeline together.
    for (std::size_t i = 0; i < bodies.size() && i < 2000; i += 2) bodies[i] = bodies[i].copyWith(0, 200'000);
  }
  LayoutScene base = sceneOf(bodies);
  LayoutVersion layout = kTimelineLayoutSolver.solve(nullptr, nullptr, policy(), base);
  LayoutScene edited = editedScene(edit, base);
  return cases.emplace(edit, EditCase{std::move(base), std::move(layout), std::move(edited)}).first->second;
}

}  // namespace velmor::timeline::layout::bench_scenes
