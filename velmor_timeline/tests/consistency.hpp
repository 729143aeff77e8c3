#pragma once
// A test-only consistency check of a kernel's current version: connection indexes, reaches, tour
// weights, orders and storyline spans agree, and its export imports again and matches.

#include <set>

#include <gtest/gtest.h>

#include "transaction_fixture.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::kernel_test {

// Test-only: the connection indexes, reaches, anchor weights and orders of a version agree, and
// its export `dto` (the kernel's export of its current version) imports again.
inline void expectConsistent(const TimelineKernel& kernel, const TimelineDto& dto) {
  const TimelineVersionRef& v = kernel.current();
  const VersionRoots& roots = v->roots();
  const TimelineQuery& q = v->sharedQuery();
  std::set<std::int64_t> anchors;
  for (const ConnectionDto& c : dto.connections()) {
    SCOPED_TRACE(c.id().value());
    const ElementHandle anchor = *q.elementById(c.anchorId());
    const ElementHandle target = *q.elementById(c.targetId());
    const ConnectionRecord* record = roots.connectionsByTarget.find(target.packedKey());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->anchor(), anchor);
    EXPECT_EQ(*roots.connectionIds.find(c.id().value()), target);
    const AnchorConnectionIndex* index = roots.anchorIndexes.find(anchor.packedKey());
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->recordFor(target)->id(), c.id());
    const auto member = [&] {
      try {
        return q.storylineRope().storylineOf(target) >= 0;
      } catch (const StateFailure&) {
        return false;
      }
    };
    EXPECT_FALSE(member());
    const auto location = q.connectionOrderLocation(target);
    ASSERT_TRUE(location.has_value());
    EXPECT_EQ(location->storyline, q.localContext(anchor).storyline);
    anchors.insert(anchor.packedKey());
  }
  std::int64_t anchored = 0;
  for (const std::int64_t a : anchors) {
    const AnchorConnectionIndex& index = *roots.anchorIndexes.find(a);
    anchored += index.length();
    EXPECT_EQ(*roots.connectionReaches.find(a), *index.reach());
  }
  EXPECT_EQ(anchored, static_cast<std::int64_t>(dto.connections().size()));
  // Connections anchored inside an erased subtree stay indexed, out of reach.
  EXPECT_GE(roots.connectionIds.length(), anchored);
  // The tour weighs each anchor once.
  EXPECT_EQ(roots.ownership.root->span(), static_cast<std::int64_t>(anchors.size()));
  // Every live storyline member is in the tour exactly once, under its storyline.
  for (const StorylineDto& s : dto.storylines()) {
    const StorylineHandle handle = *roots.storylineIds.find(s.id().value());
    const RopeRoot& root = roots.storylines.find(handle.slot())->root();
    EXPECT_EQ(root ? root->count() : 0, static_cast<std::int64_t>(s.elementIds().size())) << s.id().value();
    if (root && s.timeDomain() == TimeDomain::serial) {
      std::int64_t span = 0;
      for (const ElementId& id : s.elementIds()) span += q.element(*q.elementById(id)).duration();
      EXPECT_EQ(root->rawSpan(), span) << s.id().value();
    }
  }
  try {
    const TimelineKernel again = TimelineKernel::importDto(dto);
    EXPECT_TRUE(again.matchesDto(dto));
    EXPECT_TRUE(kernel.matchesDto(dto));
  } catch (const TimelineFailure& e) {
    ADD_FAILURE() << "export does not import again: " << e.message();
  }
}

inline void expectConsistent(const TimelineKernel& kernel) { expectConsistent(kernel, kernel.exportDto()); }

}  // namespace velmor::timeline::kernel_test
