#pragma once
// A kernel with connected clips on the primary storyline, and the semantic projection of one
// version built straight from the kernel: one element body per live connected clip, stacks by the
// clip's local storyline and side, orders the kernel's connection orders.

#include <map>
#include <string>
#include <vector>

#include "layout_components_fixture.hpp"
#include "layout_projection_fixture.hpp"
#include "layout_solver_fixture.hpp"
#include <velmor_timeline/layout/layout_connection_edit.hpp>
#include <velmor_timeline/layout/layout_connection_selection.hpp>
#include <velmor_timeline/layout/layout_engine.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>
#include <velmor_timeline/layout/layout_scene_projection.hpp>
#include <velmor_timeline/layout/layout_solver.hpp>

namespace velmor::timeline::layout::edit_fixture {

using kernel_test::handleOf;
using kernel_test::storylineOf;

// main: a [0,100) b [100,200) c [200,300).
// x [10,40) above a at 10; y [15,25) above x at 5 (a rider of x); z [200,220) above b at its end;
// w [250,280) below c at 50.
inline TimelineKernel plainKernel() {
  kernel_test::Builder b;
  b.clip("a", 100).clip("b", 100).clip("c", 100).clip("x", 30).clip("y", 10).clip("z", 20).clip("w", 30);
  b.storyline("main", {"a", "b", "c"});
  b.connect("kx", "a", "x", 10, 0).connect("ky", "x", "y", 5, 0).connect("kz", "b", "z", 100, 0);
  b.connect("kw", "c", "w", 50, 0, ConnectionSide::below);
  return b.kernel();
}

inline LayoutBodyId bodyOf(const TimelineVersionRef& v, const std::string& id) {
  return LayoutBodyId::element(handleOf(v, id));
}

inline std::vector<LayoutBodyId> listOf(const LayoutOrderSequence& sequence) {
  std::vector<LayoutBodyId> out;
  for (const LayoutBodyId& id : sequence) out.push_back(id);
  return out;
}

inline LayoutScene kernelScene(const TimelineVersionRef& v, const std::string& storyline = "main") {
  const TimelineQuery& q = v->sharedQuery();
  const StorylineHandle s = storylineOf(v, storyline);
  std::vector<LayoutBody> bodies;
  std::vector<LayoutStackOrder> orders;
  for (const ConnectionSide side : {ConnectionSide::above, ConnectionSide::below}) {
    const LayoutStackKey key{s, side};
    std::vector<LayoutBodyId> order;
    for (const ConnectionRecord& c : q.connectionsInSemanticOrder(s, side)) {
      const ElementHandle h = c.target();
      if (!q.isLive(h)) continue;
      bodies.emplace_back(LayoutBodyId::element(h), q.absoluteStart(h), q.absoluteEnd(h), 20,
                          LayoutPartition{key, LayoutDomainId("editor")}, LayoutPlacementClass::visualLike);
      order.push_back(LayoutBodyId::element(h));
    }
    orders.push_back(LayoutStackOrder{key, LayoutOrderSequence::of(order), nullptr});
  }
  return LayoutScene(bodies, orders);
}

inline TimelineLayoutSceneProjection kernelProjection(const TimelineVersionRef& v,
                                                      const std::string& storyline = "main") {
  return TimelineLayoutSceneProjection(v, kernelScene(v, storyline), storylineOf(v, storyline),
                                       LayoutProjectionCatalog::empty());
}

// The projection of version as one scene delta of base's scene: what an incremental projection
// gives, so the engine reflows instead of solving afresh.
inline TimelineLayoutSceneProjection stagedProjection(const TimelineLayoutSceneProjection& base,
                                                      const TimelineVersionRef& version,
                                                      const std::string& storyline = "main") {
  const LayoutScene fresh = kernelScene(version, storyline);
  LayoutSceneDelta delta;
  for (const LayoutSceneBodyRef body : fresh.allBodies()) {
    const LayoutSceneBodyRef old = base.scene().body(body.id());
    if (old == nullptr || !(old.value() == body.value())) delta.upsertBodies.push_back(body.value());
  }
  for (const LayoutBodyId& id : base.scene().bodyIds()) {
    if (fresh.body(id) == nullptr) delta.removedBodies.push_back(id);
  }
  for (const auto& node : fresh.orders()) {
    const LayoutStackOrder* old = base.scene().orders().find(node.key);
    if (old == nullptr || listOf(old->order) != listOf(node.value.order)) delta.upsertOrders.push_back(node.value);
  }
  return TimelineLayoutSceneProjection(version, base.scene().delta(delta), base.definition(), base.catalog());
}

// A kernel with its published layout over the scene builder's projection of "main".
struct PublishedTimeline {
  TimelineKernel kernel;
  TimelineLayoutEngine engine{kernel};
  LayoutPolicy policy = components_fixture::editorPolicy(kernel.current());
  TimelineLayoutSceneProjection projection = builtProjection(kernel.current());

  explicit PublishedTimeline(TimelineKernel k) : kernel(std::move(k)) {
    (void)TimelineLayoutEngineInternals::build(engine, policy, projection.scene());
  }

  static TimelineLayoutSceneProjection builtProjection(const TimelineVersionRef& v) {
    return kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(
        storylineOf(v, "main"), projection_fixture::byIdHeight,
        TimelineLayoutMediaIndex::build(projection_fixture::byId, v));
  }
  // Commits and moves on to the committed version's projection.
  LayoutApplyResult commit(LayoutConnectionEditPreview& preview) {
    LayoutApplyResult result = preview.commit();
    projection = preview.projected();
    return result;
  }
  // The published layout equals a full layout of the kernel's current version.
  void expectFreshLayout(const std::string& context) const {
    const TimelineVersionRef current = kernel.current();
    const LayoutVersion fresh = kTimelineLayoutSolver.solve(current, nullptr, policy, builtProjection(current).scene());
    const std::optional<LayoutVersion> published = const_cast<TimelineLayoutEngine&>(engine).current();
    ASSERT_TRUE(published) << context;
    EXPECT_EQ(published->kernel(), current) << context;
    solver_fixture::expectSameLayout(fresh, *published, context);
  }
  [[nodiscard]] ElementHandle handle(const std::string& id) const { return handleOf(kernel.current(), id); }
  [[nodiscard]] StorylineHandle storyline(const std::string& id) const { return storylineOf(kernel.current(), id); }
  [[nodiscard]] const TimelineQuery& query() const { return kernel.current()->sharedQuery(); }
};

// A drag's selection of the named connected clips on the published projection.
inline LayoutConnectionSelection selectionOf(const PublishedTimeline& t, std::initializer_list<const char*> ids) {
  std::vector<LayoutBodyId> bodies;
  for (const char* id : ids) bodies.push_back(bodyOf(t.kernel.current(), id));
  return LayoutConnectionSelection::build(t.projection, bodies);
}

// Fresh identifiers "<prefix>1", "<prefix>2", ...
struct IdSource {
  std::string prefix;
  int next = 0;
  std::function<ElementId()> elements() {
    return [this] { return ElementId(prefix + std::to_string(++next)); };
  }
  std::function<ConnectionId()> connections() {
    return [this] { return ConnectionId(prefix + std::to_string(++next)); };
  }
};

}  // namespace velmor::timeline::layout::edit_fixture
