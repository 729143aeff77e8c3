// The components' advance over long edits near the start: what it hands on as changed is what
// changed, and the owners it leaves to other paths are still found.

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "layout_components_fixture.hpp"
#include "layout_pipeline_timelines.hpp"
#include "transaction_fixture.hpp"
#include <velmor_timeline/layout/layout_component_dependencies.hpp>
#include <velmor_timeline/layout/layout_owner_selection.hpp>

namespace velmor::timeline::layout {
namespace components_advance_test {
namespace {

using namespace pipeline_timelines;
using Handles = std::vector<ElementHandle>;

// The components advanced over one edit of a Fwide timeline, with the components they came from.
struct Advanced {
  TimelineLayoutComponents before;
  TimelineLayoutComponents after;
};

Advanced advancedOver(TimelineKernel& kernel, const Edit& edit) {
  const TimelineVersionRef v = kernel.current();
  const TimelineLayoutSceneProjection p0 = projectionOf(v);
  const TimelineLayoutComponents c0 = componentsOf(p0);
  TimelineTransaction t = kernel.forkVersion(v);
  edit(t, v->sharedQuery());
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, v, t.finishPreview());
  const TimelineLayoutSceneProjection p1 = kTimelineLayoutSceneBuilder.updateProjection(p0, update);
  std::vector<LayoutBodyId> invalidated;
  for (const LayoutBodyId& id : p1.scene().changedBodies()) {
    if (c0.isExpanded(id)) invalidated.push_back(id);
  }
  return {c0, c0.advance(p1, update, {}, invalidated)};
}

// Advanced components equal the components built over the same projection: the same owners and
// groups, the same tracked attachments, the same solved scene.
void expectSameComponents(const TimelineLayoutComponents& advanced, const TimelineLayoutComponents& built,
                          const std::string& context) {
  ASSERT_EQ(advanced.expandedOwners(), built.expandedOwners()) << context;
  for (const LayoutBodyId& owner : built.expandedOwners()) {
    EXPECT_EQ(advanced.componentBodies(owner), built.componentBodies(owner)) << context << " " << owner.toString();
  }
  // Tracked as they are now: a body moved in its slot is read from the derived scene.
  EXPECT_EQ(advanced.appearance().tracked().length(), built.appearance().tracked().length()) << context;
  for (const auto& entry : built.appearance().tracked()) {
    const std::optional<LayoutDerivedAttachment> there = advanced.appearance().attachment(entry.key);
    ASSERT_TRUE(there.has_value()) << context << " " << entry.key.toString();
    const LayoutDerivedAttachment& a = *there;
    const LayoutDerivedAttachment& b = *entry.value;
    EXPECT_TRUE(a.body == b.body && a.boundary == b.boundary && a.rank == b.rank && a.ordinal == b.ordinal &&
                a.member == b.member)
        << context << " " << entry.key.toString();
  }
  EXPECT_EQ(advanced.solvedScene().bodyCount(), built.solvedScene().bodyCount()) << context;
  for (const LayoutSceneBodyRef body : built.solvedScene().allBodies()) {
    const LayoutSceneBodyRef there = advanced.solvedScene().body(body.id());
    EXPECT_TRUE(there != nullptr && there.readsAs(body)) << context << " " << body.id().toString();
  }
  for (const auto& entry : built.solvedScene().orders()) {
    const LayoutStackOrder* there = advanced.solvedScene().orders().find(entry.key);
    ASSERT_NE(there, nullptr) << context << " " << entry.key.toString();
    const auto ids = [](const LayoutOrderSequence& order) {
      std::vector<LayoutBodyId> list;
      for (const LayoutBodyId& id : order) list.push_back(id);
      return list;
    };
    EXPECT_EQ(ids(there->order), ids(entry.value.order)) << context << " " << entry.key.toString();
  }
}

// The components advanced over the edit, the expanded owners whose scene bodies it changed
// invalidated, and the version it made.
std::pair<TimelineLayoutComponents, TimelineVersionRef> advanceOver(
    TimelineKernel& kernel, const TimelineLayoutComponents& components,
    const std::function<void(TimelineTransaction&)>& edit) {
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  edit(t);
  const TimelineVersionRef target = t.finishPreview();
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, kernel.current(), target);
  const TimelineLayoutSceneProjection next =
      kTimelineLayoutSceneBuilder.updateProjection(components.sceneProjection(), update);
  std::vector<LayoutBodyId> invalidated;
  for (const LayoutBodyId& id : next.scene().changedBodies()) {
    if (components.isExpanded(id)) invalidated.push_back(id);
  }
  TimelineLayoutComponents advanced = components.advance(next, update, {}, invalidated);
  kernel.publishPreview(target);
  return {std::move(advanced), target};
}

// A caption container that moves with its anchor keeps its cues moved by the same delta, unresolved;
// anything else its cues read that changes with it (a member's timing, a member its dependencies do
// not name, the body after it in its stack, its own place on its anchor) has it resolved again, and
// so does the move itself unless the group was declared to follow its owner.
TEST(LayoutComponentsAdvance, AGroupMovesWithItsOwnerOnlyWhereNothingElseItReadsChanged) {
  using components_fixture::CaptionResolvers;
  using kernel_test::clipDto;
  using kernel_test::handleOf;
  using kernel_test::T;
  struct Case {
    std::string name;
    std::function<void(TimelineTransaction&, const TimelineVersionRef&)> also;
    int resolved;
    LayoutGroupMotion motion = LayoutGroupMotion::withOwner;
  };
  const std::vector<Case> cases{
      {"moved alone", [](TimelineTransaction&, const TimelineVersionRef&) {}, 0},
      {"a member retimed",
       [](TimelineTransaction& t, const TimelineVersionRef& v) { t.setDuration(handleOf(v, "c1"), T(30)); }, 1},
      {"a member appended",
       [](TimelineTransaction& t, const TimelineVersionRef& v) {
         t.insertPayload(clipDto("c3", 10), 2, kernel_test::storylineOf(v, "caps"));
       },
       1},
      {"its neighbour gone",
       [](TimelineTransaction& t, const TimelineVersionRef&) { t.eraseConnected(ConnectionId("kx")); }, 1},
      {"moved along its anchor",
       [](TimelineTransaction& t, const TimelineVersionRef& v) {
         t.setConnectionPlacement(handleOf(v, "a"), T(10), ConnectionId("kcc"), T(0));
       },
       1},
      {"resolved by declaration", [](TimelineTransaction&, const TimelineVersionRef&) {}, 1,
       LayoutGroupMotion::resolved},
  };
  for (const Case& c : cases) {
    TimelineKernel kernel = components_fixture::captionKernel();
    const TimelineVersionRef v = kernel.current();
    const std::vector<LayoutBodyId> owners{LayoutBodyId::element(handleOf(v, "cc"))};
    CaptionResolvers resolvers;
    const auto build = [&](const TimelineVersionRef& at) {
      return TimelineLayoutComponents::build(CaptionResolvers::dependencies(), owners, resolvers.group(),
                                             projectionOf(at), nullptr, c.motion);
    };
    const TimelineLayoutComponents before = build(v);
    resolvers.groupCalls = 0;
    // A clip at the start moves both connected clips.
    const auto [after, target] = advanceOver(kernel, before, [&](TimelineTransaction& t) {
      t.insertPayload(clipDto("p", 25), 0, kernel_test::storylineOf(v, "main"));
      c.also(t, v);
    });
    EXPECT_EQ(resolvers.groupCalls, c.resolved) << c.name;
    ASSERT_NE(after.solvedScene().body(components_fixture::cueOf(v, 0))->start(),
              before.solvedScene().body(components_fixture::cueOf(v, 0))->start())
        << c.name;
    expectSameComponents(after, build(target), c.name);
  }
}

// A clip at the start moves a long stack as one run of the scene, the caption container among its
// members: its group moves by the run's shift unresolved, also where a body further on leaves with
// the move, and is resolved again where the body after it or before it leaves. Each step equals
// the components built afresh.
TEST(LayoutComponentsAdvance, AnOwnerARunMovesKeepsItsGroupOnlyWhereNothingElseItReadsChanged) {
  using components_fixture::CaptionResolvers;
  using kernel_test::clipDto;
  using kernel_test::handleOf;
  const auto erased = [](const char* connection) {
    return [=](TimelineTransaction& t) { t.eraseConnected(ConnectionId(connection)); };
  };
  struct Case {
    std::string name;
    std::function<void(TimelineTransaction&)> also;
    int resolved;
    // Whether the owner stays a member of the run (the scene names it one by one after the body
    // before it leaves).
    bool member = true;
  };
  const std::vector<Case> cases{
      {"moved alone", [](TimelineTransaction&) {}, 0},
      {"a body further on gone", erased("kg0"), 0},
      {"the body after it gone", erased("kx"), 1},
      {"the body before it gone", erased("kw"), 1, false},
  };
  // main: a b f0 .. f69; above them, in this order: w on a, cc (a container of caps: c1 c2) on a,
  // x on b, g<i> on f<i>.
  const auto longStack = [] {
    kernel_test::Builder b;
    b.clip("a", 100).clip("b", 100).clip("w", 30).container("cc", "caps", 100).clip("c1", 40).clip("c2", 60);
    b.clip("x", 50).connect("kw", "a", "w", 0, 0).connect("kcc", "a", "cc", 10, 0).connect("kx", "b", "x", 0, 0);
    std::vector<std::string> main{"a", "b"};
    for (int i = 0; i < 70; ++i) {
      const std::string f = "f" + std::to_string(i);
      const std::string g = "g" + std::to_string(i);
      b.clip(f, 100).clip(g, 50).connect("k" + g, f, g, 0, 0);
      main.push_back(f);
    }
    b.storyline("main", main).storyline("caps", {"c1", "c2"});
    return b.kernel();
  };
  for (const Case& c : cases) {
    TimelineKernel kernel = longStack();
    const TimelineVersionRef v = kernel.current();
    const LayoutBodyId owner = LayoutBodyId::element(handleOf(v, "cc"));
    const TimelineLayoutSceneProjection p0 = projectionOf(v);
    const LayoutOrderSequence& order = p0.scene().orders().find(components_fixture::aboveOf(v))->order;
    const std::int64_t rank = order.rankOf(owner);
    ASSERT_EQ(order[rank - 1], LayoutBodyId::element(handleOf(v, "w")));
    ASSERT_EQ(order[rank + 1], LayoutBodyId::element(handleOf(v, "x")));
    ASSERT_EQ(order[rank + 2], LayoutBodyId::element(handleOf(v, "g0")));
    CaptionResolvers resolvers;
    const auto build = [&](const TimelineVersionRef& at) {
      return TimelineLayoutComponents::build(CaptionResolvers::dependencies(), std::vector<LayoutBodyId>{owner},
                                             resolvers.group(), projectionOf(at), nullptr,
                                             LayoutGroupMotion::withOwner);
    };
    const TimelineLayoutComponents before = build(v);
    resolvers.groupCalls = 0;
    const auto [after, target] = advanceOver(kernel, before, [&](TimelineTransaction& t) {
      t.insertPayload(clipDto("p", 25), 0, kernel_test::storylineOf(v, "main"));
      c.also(t);
    });
    EXPECT_EQ(resolvers.groupCalls, c.resolved) << c.name;
    EXPECT_EQ(std::ranges::binary_search(after.sceneProjection().scene().changedBodies().members(), owner), c.member)
        << c.name;
    expectSameComponents(after, build(target), c.name);
  }
}

// Over the wide timeline, a ripple and an erase near the start and an edit after them: nearly every
// caption only moved, so few groups are resolved, the moved cues' tracked attachments stay as they
// were, and every step (each reading the bodies the one before moved) equals the components built
// afresh.
TEST(LayoutComponentsAdvance, LongEditsNearTheStartMoveTheGroupsAsABuildMakesThem) {
  TimelineKernel kernel = TimelineKernel::importDto(wide(200));
  int calls = 0;
  const LayoutGroupResolver counted = [&](const TimelineQuery& q, const LayoutBodyId& owner,
                                          const LayoutOwnerExtent& extent, const LayoutScene& scene) {
    ++calls;
    return caption_cues::cues(q, owner, extent, scene);
  };
  const auto build = [&](const TimelineVersionRef& v) {
    const TimelineLayoutSceneProjection p = projectionOf(v);
    return TimelineLayoutComponents::build(caption_cues::dependencies, captionOwners(p), counted, p, nullptr,
                                           LayoutGroupMotion::withOwner);
  };
  TimelineLayoutComponents components = build(kernel.current());
  const auto owners = static_cast<int>(components.expandedOwners().size());
  for (const auto& [name, edit] : {std::pair{"ripple", rippleTrimStartEdit()}, std::pair{"erase", eraseNearStartEdit()},
                                   std::pair{"move", moveEdit(200)}}) {
    calls = 0;
    auto [advanced, target] =
        advanceOver(kernel, components, [&](TimelineTransaction& t) { edit(t, kernel.current()->sharedQuery()); });
    EXPECT_LT(4 * calls, owners) << name;
    // The moved cues keep their slots: the ripple remakes no tracked attachment.
    if (std::string_view(name) == "ripple") {
      EXPECT_EQ(advanced.appearance().tracked().root(), components.appearance().tracked().root());
    }
    expectSameComponents(advanced, build(target), name);
    components = std::move(advanced);
  }
}

// A ripple or an erase near the start moves every caption but the first one's: the solved scene
// names exactly the derived bodies that differ as changed, the unmoved caption's cues not among
// them, and every semantic body that differs (those a run moved too), each tracked attachment
// holds its body, and each changed order carries its change.
TEST(LayoutComponentsAdvance, ALongEditNearTheStartNamesExactlyTheDerivedBodiesItMoved) {
  for (const auto& [name, edit] :
       {std::pair{"ripple", rippleTrimStartEdit()}, std::pair{"erase", eraseNearStartEdit()}}) {
    TimelineKernel kernel = TimelineKernel::importDto(wide(200));
    const auto [before, after] = advancedOver(kernel, edit);
    const LayoutScene& was = before.solvedScene();
    const LayoutScene& is = after.solvedScene();
    ASSERT_TRUE(is.isDirectSuccessorOf(was)) << name;
    std::int64_t moved = 0;
    std::int64_t kept = 0;
    std::int64_t semantic = 0;
    for (const LayoutSceneBodyRef read : is.allBodies()) {
      const LayoutBodyId& id = read.id();
      const LayoutBody body = read.value();
      const LayoutSceneBodyRef old = was.body(id);
      const bool changed = old == nullptr || !(old.value() == body);
      if (!id.isDerived()) {
        if (changed) {
          EXPECT_TRUE(is.changedBodies().contains(id)) << name << " " << id.toString();
          ++semantic;
        }
        continue;
      }
      EXPECT_EQ(is.changedBodies().contains(id), changed) << name << " " << id.toString();
      // Each tracked attachment is its own body's, however many were replaced together.
      const std::optional<LayoutDerivedAttachment> tracked = after.appearance().attachment(id);
      EXPECT_TRUE(tracked && tracked->body == body) << name << " " << id.toString();
      ++(changed ? moved : kept);
    }
    EXPECT_GT(semantic, 0) << name;
    EXPECT_GT(moved, 8 * kept) << name;
    EXPECT_GT(kept, 0) << name;
    for (const LayoutStackKey& key : is.changedStacks()) {
      const LayoutStackOrder* now = is.orders().find(key);
      const LayoutStackOrder* then = was.orders().find(key);
      if (now == nullptr || then == nullptr || now->order.identity() == then->order.identity()) continue;
      EXPECT_NE(is.orderChangeFor(key), nullptr) << name << " " << key.toString();
    }
  }
}

// The owners a caller knows already are left out of the subtree candidates and no others are, after
// an insertion at the start: with four selected elements the tour is walked, with two each is placed
// by its own position.
TEST(LayoutComponentsAdvance, CanonicalCandidatesLeaveOutExactlyTheKnownOwners) {
  using kernel_test::handleOf;
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"i1", "i4", "i7", "c20"}, std::vector<std::string>{"i4", "c20"}}) {
    TimelineKernel kernel = kernel_test::longBoxKernel();
    const TimelineVersionRef v = kernel.current();
    Handles chosen;
    for (const std::string& id : names) chosen.push_back(handleOf(v, id));
    const auto index = LayoutOwnerSelectionIndex::empty(v).subscribe(chosen, {});
    TimelineTransaction t = kernel.forkVersion(v);
    t.insertPayload(kernel_test::clipDto("x", 10), 0, kernel_test::storylineOf(v, "main"));
    const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, v, t.finishPreview());
    const auto advanced = index.advance(update);
    const Handles all = advanced.canonicalCandidates(index, update);
    ASSERT_EQ(all, chosen) << names.size();  // every one moved, in tour order
    const Handles rest = advanced.canonicalCandidates(index, update, [&](ElementHandle e) { return e == chosen[1]; });
    Handles expected = all;
    std::erase(expected, chosen[1]);
    EXPECT_EQ(rest, expected) << names.size();
  }
}

// An owner inside a container that moves is reached through the container's ownership subtree
// alone (no recipe element of it changed): the owners the recipes reached do not hide it.
TEST(LayoutComponentsAdvance, AnOwnerInsideAMovedContainerIsAffectedThroughItsSubtree) {
  using kernel_test::handleOf;
  TimelineKernel kernel = kernel_test::longBoxKernel();
  const TimelineVersionRef v = kernel.current();
  const std::vector<LayoutBodyId> owners{LayoutBodyId::element(handleOf(v, "c20")),
                                         LayoutBodyId::element(handleOf(v, "i4"))};
  const auto dependencies = LayoutComponentDependencies::empty(v).subscribe(owners, {}, {});
  TimelineTransaction t = kernel.forkVersion(v);
  t.insertPayload(kernel_test::clipDto("x", 10), 0, kernel_test::storylineOf(v, "main"));
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, v, t.finishPreview());
  std::vector<LayoutBodyId> affected = dependencies.advance(update).first;
  std::ranges::sort(affected);
  std::vector<LayoutBodyId> expected = owners;
  std::ranges::sort(expected);
  EXPECT_EQ(affected, expected);
}

// The serial candidates are the selected elements among the changed elements and in the changed
// member ranges, before and then after, each once in first-found order: over a ripple (the same
// ranges in both versions, most pages shared), a move within the storyline, and a member erased
// where a member of another storyline moves in (found first where it arrives, the storyline walked
// first, whose ranges stay the same).
TEST(LayoutComponentsAdvance, SerialCandidatesAreTheSelectedElementsOfTheChangedRanges) {
  using kernel_test::handleOf;
  using kernel_test::storylineOf;
  using Edit = std::function<void(TimelineTransaction&, const TimelineVersionRef&)>;
  const std::vector<std::pair<std::string, Edit>> edits{
      {"ripple", [](TimelineTransaction& t,
                    const TimelineVersionRef& v) { t.rippleTrim(handleOf(v, "c1"), kernel_test::T(50)); }},
      {"move", [](TimelineTransaction& t,
                  const TimelineVersionRef& v) { t.splice(1, storylineOf(v, "main"), 21, storylineOf(v, "main"), 3); }},
      {"swap in", [](TimelineTransaction& t, const TimelineVersionRef& v) {
         t.erase(2, storylineOf(v, "main"));
         t.splice(1, storylineOf(v, "main"), 2, storylineOf(v, "inner"), 7);
         t.rippleTrim(handleOf(v, "i1"), kernel_test::T(5));
       }}};
  // A few owners, then every clip: more than a small table of the handles seen holds.
  std::vector<std::string> every;
  for (int i = 0; i < 30; ++i) every.push_back("c" + std::to_string(i));
  for (int i = 0; i < 10; ++i) every.push_back("i" + std::to_string(i));
  const std::vector<std::vector<std::string>> selections{{"c5", "c12", "c25", "i2", "i7"}, every};
  for (const auto& [name, edit] : edits) {
    for (const std::vector<std::string>& selection : selections) {
      TimelineKernel kernel = kernel_test::longBoxKernel();
      const TimelineVersionRef v = kernel.current();
      Handles chosen;
      for (const std::string& id : selection) chosen.push_back(handleOf(v, id));
      const auto index = LayoutOwnerSelectionIndex::empty(v).subscribe(chosen, {});
      TimelineTransaction t = kernel.forkVersion(v);
      edit(t, v);
      const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, v, t.finishPreview());
      Handles expected;
      const auto note = [&](ElementHandle e) {
        if (std::ranges::find(chosen, e) != chosen.end() && std::ranges::find(expected, e) == expected.end()) {
          expected.push_back(e);
        }
      };
      for (const ElementHandle e : update.changedElements()) note(e);
      for (const StorylineHandle s : update.changedStorylines()) {
        const StorylineMemberChanges& changes = update.storylineMemberChanges(s);
        for (const auto& [q, ranges] : {std::pair{&update.previous()->sharedQuery(), &changes.previous},
                                        std::pair{&update.next()->sharedQuery(), &changes.current}}) {
          if (!q->containsStoryline(s)) continue;
          for (const RopeIndexRange& r : *ranges) {
            for (std::int64_t i = r.start; i < r.end; ++i) note(q->elementAt(s, i));
          }
        }
      }
      EXPECT_FALSE(expected.empty()) << name;
      EXPECT_EQ(index.advance(update).serialCandidates(index, update), expected) << name << " " << chosen.size();
    }
  }
}

}  // namespace
}  // namespace components_advance_test
}  // namespace velmor::timeline::layout
