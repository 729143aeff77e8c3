/*
 * Raises the failures for index bases that differ or whose lengths disagree; each function throws
 * and does not return.
 */
#include <velmor_timeline/engine/persistent_index.hpp>

#include <string>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::detail {

void throwOverlayBasesDiffer() { throw StateFailure("different overlay-index bases require an explicit rebuild"); }

void throwHandleBasesDiffer() { throw StateFailure("different handle-index bases require an explicit rebuild"); }

// The message gives the expected count, one per value slot; the failure's value is the count
// received.
void throwHandleBaseLengths(std::size_t values, std::size_t generations) {
  throw ArgumentFailure("generations", "must hold one generation per value slot (" + std::to_string(values) + ")",
                        std::to_string(generations));
}

}  // namespace velmor::timeline::detail
