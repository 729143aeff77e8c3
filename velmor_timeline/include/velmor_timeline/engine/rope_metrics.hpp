#pragma once
// Work counters of the rope and the structures around it. One RopeMetrics is shared by reference
// among all editors of one transaction or one query view, on one thread; the counters only measure
// work and never change behaviour.

#include <cstdint>

namespace velmor::timeline {

struct RopeMetrics {
  std::int64_t nodeVisits = 0;             // page steps of rope operations
  std::int64_t pagesAllocated = 0;         // page ids allocated
  std::int64_t pagesFrozen = 0;            // pages written by freeze
  std::int64_t arenaPagesWritten = 0;      // dirty element arena pages at publication
  std::int64_t locatorPagesPrepared = 0;   // locator pages copied or created for writing
  std::int64_t locatorEntriesWritten = 0;  // locator entries written
  std::int64_t relationVisits = 0;         // elements or anchors examined by relationship queries
  std::int64_t spanPropagations = 0;       // steps of container span propagation
};

}  // namespace velmor::timeline
