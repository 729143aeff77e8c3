#pragma once
// LayoutSolveMetrics: work counters a solve may count into; nothing reads them back to decide.

#include <cstdint>

namespace velmor::timeline::layout {

struct LayoutSolveMetrics {
  std::int64_t placedBodies = 0;
  std::int64_t orderedBodies = 0;
  std::int64_t domainNodeVisits = 0;
  std::int64_t intervalNodeVisits = 0;
  std::int64_t rangeQueries = 0;
  std::int64_t rangeUpdates = 0;
  std::int64_t rangeNodeVisits = 0;
  std::int64_t solvedPartitions = 0;
  std::int64_t openedPartitions = 0;
  std::int64_t retiredPartitions = 0;
  std::int64_t intervalCandidates = 0;
  std::int64_t resolvedBodies = 0;
  std::int64_t placementChanges = 0;
};

}  // namespace velmor::timeline::layout
