// Drives PersistentRadix with byte-coded operations and checks it against std::map, and every
// version against the one before it through visitChangesFrom. Bursts of in-place writes under one
// owner run while the version before them is held, so it must come through them unchanged.

#include <velmor_timeline/engine/persistent_radix.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace {

using velmor::timeline::PersistentRadix;
using Radix = PersistentRadix<std::int64_t>;
using Model = std::map<std::int64_t, std::int64_t>;

// Consumes the input from front to back. Once it runs out, every read yields 0, so an operation
// cut off mid-way still decodes in full, with key 0 for its missing keys.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  [[nodiscard]] bool empty() const { return size == 0; }
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  // Keys from small to 63-bit, so every level count occurs.
  std::int64_t key() {
    // Width is 0 to 8 bytes, high byte first: a width byte of 11 gives 2, and bytes 0x01 0x02 then
    // make key 258. Width 0 gives key 0, and the mask below keeps 8-byte keys non-negative.
    const std::uint8_t width = byte() % 9;
    std::uint64_t k = 0;
    for (int i = 0; i < width; ++i) k = (k << 8) | byte();
    return static_cast<std::int64_t>(k & 0x7FFF'FFFF'FFFF'FFFFULL);
  }
};

// Aborting, unlike assert, also stops the run in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

void compare(const Radix& r, const Model& m, std::int64_t probe) {
  std::vector<std::pair<std::int64_t, std::int64_t>> all;
  r.forEach([&](std::int64_t k, std::int64_t v) { all.emplace_back(k, v); });
  check(all == std::vector<std::pair<std::int64_t, std::int64_t>>(m.begin(), m.end()));
  auto after = m.lower_bound(probe);
  auto a = r.entryAtOrAfter(probe);
  // Presence is compared first, so `after` is dereferenced only when it is not the end.
  check(a.has_value() == (after != m.end()) && (!a || (a->key == after->first && a->value == after->second)));
  // The entry at or before the probe is the predecessor of the first key above it; when that key
  // is the model's first, there is none.
  auto upper = m.upper_bound(probe);
  auto b = r.entryAtOrBefore(probe);
  check(b.has_value() == (upper != m.begin()) && (!b || b->key == std::prev(upper)->first));
  std::size_t n = 0;
  auto it = m.lower_bound(probe);
  // The span is clamped so that probe plus span cannot overflow: a probe of INT64_MAX - 5 gets a
  // span of 5. Both ends are inclusive.
  for (auto e : r.entriesBetween(probe, probe + std::min<std::int64_t>(INT64_MAX - probe, 1 << 20))) {
    check(it != m.end() && it->first == e.key && it->second == e.value);
    ++it;
    ++n;
  }
  // The loop checks only entries that were returned; the count catches a range that stops early.
  check(n == static_cast<std::size_t>(std::distance(
                 m.lower_bound(probe), m.upper_bound(probe + std::min<std::int64_t>(INT64_MAX - probe, 1 << 20)))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  Radix r;
  Model m;
  velmor::timeline::RadixOwner owner;
  // Grows with every write, so rewriting a key always changes its value and must be reported as a
  // change.
  std::int64_t value = 1;
  while (!in.empty()) {
    const Radix before = r;
    const Model beforeModel = m;
    const std::uint8_t op = in.byte() % 6;
    if (op == 4) {
      for (int i = in.byte() % 16; i > 0; --i) {
        const std::uint8_t code = in.byte();
        const std::int64_t k = in.key();
        if (code % 3 == 0) {
          r.removeInPlace(k, owner);
          m.erase(k);
        } else {
          r.setInPlace(k, value, owner);
          m[k] = value++;
        }
        // 255 is divisible by 3, so the owner is retired only right after a removal; later writes
        // go on using it.
        if (code == 255) owner.retire();
      }
    } else if (op == 5) {
      const std::int64_t k = in.key();
      r.setInPlace(k, value, owner);
      m[k] = value++;
    } else if (op == 0) {
      const std::int64_t k = in.key();
      r = r.set(k, value);
      m[k] = value++;
    } else if (op == 1) {
      const std::int64_t k = in.key();
      r = r.remove(k);
      // Removing an absent key must give back the identical map, not just an equal one.
      check(r.isIdenticalTo(before) == (m.erase(k) == 0));
    } else {
      std::vector<Radix::Entry> batch;
      for (int i = in.byte() % 8; i > 0; --i) batch.emplace_back(in.key(), value++);
      if (op == 2) {
        r = r.setAll(batch);
        // A key repeated in the batch ends with its last value, and setAll must agree.
        for (const auto& e : batch) m[e.key] = e.value;
      } else {
        // overwriteAll counts nothing; only existing keys keep the model's count exact
        std::vector<Radix::Entry> existing;
        for (const auto& e : batch) {
          if (m.contains(e.key)) existing.push_back(e);
        }
        r = r.overwriteAll(existing);
        for (const auto& e : existing) m[e.key] = e.value;
      }
    }
    check(r.length() == static_cast<std::int64_t>(m.size()));
    compare(r, m, in.key());
    // The reported changes are exactly the differences between the two models.
    std::size_t changes = 0;
    r.visitChangesFrom(before, [&](std::int64_t k, const std::int64_t* b, const std::int64_t* a) {
      auto was = beforeModel.find(k);
      auto now = m.find(k);
      check((b != nullptr) == (was != beforeModel.end()) && (a != nullptr) == (now != m.end()));
      check(!(b && a && *b == *a));
      ++changes;
    });
    std::size_t expected = 0;
    // Counts added and changed keys; the next loop adds removed ones. From {1:5, 2:6} to {2:9,
    // 3:10} that is 2 + 1 = 3.
    for (auto& [k, v] : m) {
      auto was = beforeModel.find(k);
      if (was == beforeModel.end() || was->second != v) ++expected;
    }
    for (auto& [k, v] : beforeModel) expected += m.contains(k) ? 0 : 1;
    check(changes == expected);
  }
  return 0;
}
