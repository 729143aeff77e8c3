/*
 * Raises the radix key failures: a range failure for a rejected key, an argument failure for keys
 * not strictly increasing.
 */
#include <velmor_timeline/engine/persistent_radix.hpp>

#include <string>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::detail {

void throwRadixKeyFailure(std::int64_t key) { throw RangeFailure("key", "must be a non-negative 63-bit value", key); }

void throwRadixKeysNotIncreasing(std::int64_t key) {
  throw ArgumentFailure("values", "keys must be strictly increasing", std::to_string(key));
}

}  // namespace velmor::timeline::detail
