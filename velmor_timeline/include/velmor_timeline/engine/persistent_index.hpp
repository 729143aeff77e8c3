#pragma once
// Persistent lookup tables built on PersistentRadix, compared version against version.
//
// PersistentHashIndex<K, V>: text keys to values. A radix map from a key's hash to its bucket,
// an immutable list of entries in insertion order (never empty). set/remove copy one radix path
// and one bucket; forEach and visitChangesFrom run in ascending hash order, then bucket order.
//
// PersistentOverlayIndex<V>: a large base map (text to V, insertion-ordered) made once at import
// and never changed, plus a hash-index overlay holding every key set or removed since (removal
// markers included; an overlay entry is never deleted). Bases are shared, never copied; a
// lookup in an index whose overlay is empty reads the base directly.
//
// PersistentHandleIndex<V>: packed handle keys (slot << 16 | 16-bit generation) to values. Base
// lists of values and generations by slot, adopted at construction and never changed, plus a
// radix overlay by slot. A key whose generation differs from the slot's reads absent.
//
// All three are immutable values: updates return a new index sharing everything untouched, and
// an update that changes nothing returns an index identical to the receiver (`isIdenticalTo`).
// `setInPlace` and `removeInPlace` are the writer's forms (see PersistentRadix): the same result
// assigned to this index, rewriting the radix nodes that the owner alone holds.
// visitChangesFrom costs only what the overlays changed; bases are compared by identity only.
// Values compare with `==` (identity for Ref values).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <velmor_timeline/engine/persistent_radix.hpp>
#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/engine/value_identity.hpp>

namespace velmor::timeline {

// The hash of every text key: 32-bit FNV-1a over the key's bytes (offset basis 2166136261,
// prime 16777619). Frozen: export and every order derived from these indexes follow it.
[[nodiscard]] constexpr std::uint32_t persistentTextHash(std::string_view text) noexcept {
  std::uint32_t h = 2166136261U;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619U;
  }
  return h;
}

namespace detail {
[[noreturn]] void throwOverlayBasesDiffer();
[[noreturn]] void throwHandleBasesDiffer();
[[noreturn]] void throwHandleBaseLengths(std::size_t values, std::size_t generations);
}  // namespace detail

template <class K, class V>
class PersistentHashIndex {
 public:
  struct Entry {
    K key;
    V value;
  };

  // The empty index.
  PersistentHashIndex() = default;
  [[nodiscard]] static PersistentHashIndex empty() { return PersistentHashIndex(); }

  [[nodiscard]] static std::int64_t hashOf(std::string_view key) noexcept { return persistentTextHash(key); }

  [[nodiscard]] std::int64_t length() const noexcept { return length_; }
  [[nodiscard]] bool isIdenticalTo(const PersistentHashIndex& o) const noexcept {
    return buckets_.isIdenticalTo(o.buckets_) && length_ == o.length_;
  }

  // The stored value in place, or null; valid while an index holding its bucket lives.
  [[nodiscard]] const V* find(std::string_view key) const {
    const BucketRef* bucket = buckets_.find(hashOf(key));
    if (bucket == nullptr) return nullptr;
    for (const Entry& e : (*bucket)->entries) {
      if (std::string_view(e.key) == key) return &e.value;
    }
    return nullptr;
  }
  [[nodiscard]] std::optional<V> operator[](std::string_view key) const {
    const V* v = find(key);
    return v == nullptr ? std::nullopt : std::optional<V>(*v);
  }

  // A new index even when the stored value is the same; an existing key keeps its bucket place.
  [[nodiscard]] PersistentHashIndex set(K key, V value) const {
    const std::int64_t h = hashOf(key);
    bool replaced = false;
    BucketRef bucket = bucketWith(buckets_.find(h), std::move(key), std::move(value), replaced);
    return PersistentHashIndex(buckets_.set(h, std::move(bucket)), length_ + (replaced ? 0 : 1));
  }
  void setInPlace(K key, V value, const RadixOwner& owner) {
    const std::int64_t h = hashOf(key);
    bool replaced = false;
    BucketRef bucket = bucketWith(buckets_.find(h), std::move(key), std::move(value), replaced);
    buckets_.setInPlace(h, std::move(bucket), owner);
    if (!replaced) ++length_;
  }

  // This same index when the key is absent.
  [[nodiscard]] PersistentHashIndex remove(std::string_view key) const {
    const std::int64_t h = hashOf(key);
    const BucketRef* old = buckets_.find(h);
    if (old == nullptr || !contains(**old, key)) return *this;
    if ((*old)->entries.size() == 1) return PersistentHashIndex(buckets_.remove(h), length_ - 1);
    return PersistentHashIndex(buckets_.set(h, bucketWithout(**old, key)), length_ - 1);
  }
  void removeInPlace(std::string_view key, const RadixOwner& owner) {
    const std::int64_t h = hashOf(key);
    const BucketRef* old = buckets_.find(h);
    if (old == nullptr || !contains(**old, key)) return;
    if ((*old)->entries.size() == 1) {
      buckets_.removeInPlace(h, owner);
    } else {
      buckets_.setInPlace(h, bucketWithout(**old, key), owner);
    }
    --length_;
  }

  // f(key, value) in ascending hash order, then bucket order.
  template <class F>
  void forEach(F&& f) const {
    buckets_.forEach([&](std::int64_t, const BucketRef& bucket) {
      for (const Entry& e : bucket->entries) f(e.key, e.value);
    });
  }

  // callback(key, const V* before, const V* after) for every key whose value differs from
  // `previous`: ascending hash; within a hash, removed and changed keys in the previous bucket's
  // order, then added keys in the current bucket's order.
  template <class F>
  void visitChangesFrom(const PersistentHashIndex& previous, F&& callback) const {
    buckets_.visitChangesFrom(previous.buckets_, [&](std::int64_t, const BucketRef* before, const BucketRef* now) {
      const std::vector<Entry>* b = before == nullptr ? nullptr : &(*before)->entries;
      const std::vector<Entry>* a = now == nullptr ? nullptr : &(*now)->entries;
      if (b != nullptr) {
        for (const Entry& e : *b) {
          const V* current = a == nullptr ? nullptr : valueIn(*a, e.key);
          if (!identical(&e.value, current)) callback(e.key, &e.value, current);
        }
      }
      if (a == nullptr) return;
      for (const Entry& e : *a) {
        if (b == nullptr || valueIn(*b, e.key) == nullptr) callback(e.key, static_cast<const V*>(nullptr), &e.value);
      }
    });
  }

 private:
  struct Bucket : RefCounted {
    std::vector<Entry> entries;
  };
  using BucketRef = Ref<Bucket>;

  PersistentHashIndex(PersistentRadix<BucketRef> buckets, std::int64_t length)
      : buckets_(std::move(buckets)), length_(length) {}

  static bool contains(const Bucket& bucket, std::string_view key) { return valueIn(bucket.entries, key) != nullptr; }

  // `old` (null: none) with the key bound; `replaced` tells whether it was there.
  static BucketRef bucketWith(const BucketRef* old, K&& key, V&& value, bool& replaced) {
    auto bucket = makeRef<Bucket>();
    if (old != nullptr) {
      bucket->entries.reserve((*old)->entries.size() + 1);
      for (const Entry& e : (*old)->entries) {
        if (!replaced && e.key == key) {
          bucket->entries.push_back(Entry{std::move(key), std::move(value)});
          replaced = true;
        } else {
          bucket->entries.push_back(e);
        }
      }
    }
    if (!replaced) bucket->entries.push_back(Entry{std::move(key), std::move(value)});
    return BucketRef(std::move(bucket));
  }
  static BucketRef bucketWithout(const Bucket& old, std::string_view key) {
    auto bucket = makeRef<Bucket>();
    for (const Entry& e : old.entries) {
      if (std::string_view(e.key) != key) bucket->entries.push_back(e);
    }
    return BucketRef(std::move(bucket));
  }
  static const V* valueIn(const std::vector<Entry>& entries, std::string_view key) {
    for (const Entry& e : entries) {
      if (std::string_view(e.key) == key) return &e.value;
    }
    return nullptr;
  }

  PersistentRadix<BucketRef> buckets_;
  std::int64_t length_ = 0;
};

template <class V>
class PersistentOverlayIndex {
 public:
  // The imported state: an insertion-ordered map from text to V. It cannot be copied (its index
  // points into its own entries); moving it keeps them in place.
  class Base {
   public:
    Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    Base(Base&&) noexcept = default;
    Base& operator=(Base&&) noexcept = default;

    // A repeated key keeps its first position and takes the new value.
    void set(std::string key, V value) {
      if (auto it = index_.find(key); it != index_.end()) {
        entries_[it->second].second = std::move(value);
        return;
      }
      entries_.emplace_back(std::move(key), std::move(value));
      index_.emplace(entries_.back().first, entries_.size() - 1);
    }
    [[nodiscard]] const V* find(std::string_view key) const {
      auto it = index_.find(key);
      return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    [[nodiscard]] std::int64_t size() const noexcept { return static_cast<std::int64_t>(entries_.size()); }
    template <class F>
    void forEach(F&& f) const {
      for (const auto& [k, v] : entries_) f(k, v);
    }

   private:
    std::deque<std::pair<std::string, V>> entries_;  // a deque never moves its entries
    std::unordered_map<std::string_view, std::size_t> index_;
  };

  PersistentOverlayIndex() : PersistentOverlayIndex(Base()) {}

  // Adopts `base` without copying it.
  [[nodiscard]] static PersistentOverlayIndex takeOwnership(Base&& base) {
    return PersistentOverlayIndex(std::move(base));
  }

  // A new base filled in list order (a repeated key keeps its first position and last value).
  template <class R>
  [[nodiscard]] static PersistentOverlayIndex fromEntries(R&& entries) {
    Base base;
    for (auto&& [key, value] : entries) base.set(std::string(key), value);
    return PersistentOverlayIndex(std::move(base));
  }
  [[nodiscard]] static PersistentOverlayIndex fromEntries(std::initializer_list<std::pair<std::string, V>> entries) {
    return fromEntries(std::vector<std::pair<std::string, V>>(entries));
  }

  [[nodiscard]] std::int64_t length() const noexcept { return length_; }
  [[nodiscard]] bool isIdenticalTo(const PersistentOverlayIndex& o) const noexcept {
    return base_ == o.base_ && overlay_.isIdenticalTo(o.overlay_) && length_ == o.length_;
  }
  [[nodiscard]] bool sharesBaseWith(const PersistentOverlayIndex& o) const noexcept { return base_ == o.base_; }

  // The effective value in place, or null.
  [[nodiscard]] const V* find(std::string_view key) const {
    if (overlay_.length() != 0) {
      if (const OverlayValue* o = overlay_.find(key)) return effective(o);
    }
    return base_->map.find(key);
  }
  [[nodiscard]] std::optional<V> operator[](std::string_view key) const {
    const V* v = find(key);
    return v == nullptr ? std::nullopt : std::optional<V>(*v);
  }

  [[nodiscard]] PersistentOverlayIndex set(std::string key, V value) const {
    const bool isNew = find(key) == nullptr;
    return PersistentOverlayIndex(base_, overlay_.set(std::move(key), OverlayValue{false, std::move(value)}),
                                  length_ + (isNew ? 1 : 0));
  }
  void setInPlace(std::string key, V value, const RadixOwner& owner) {
    const bool isNew = find(key) == nullptr;
    overlay_.setInPlace(std::move(key), OverlayValue{false, std::move(value)}, owner);
    if (isNew) ++length_;
  }

  // This same index when the key has no value.
  [[nodiscard]] PersistentOverlayIndex remove(std::string_view key) const {
    if (find(key) == nullptr) return *this;
    return PersistentOverlayIndex(base_, overlay_.set(std::string(key), OverlayValue{true, std::nullopt}), length_ - 1);
  }
  void removeInPlace(std::string_view key, const RadixOwner& owner) {
    if (find(key) == nullptr) return;
    overlay_.setInPlace(std::string(key), OverlayValue{true, std::nullopt}, owner);
    --length_;
  }

  // f(key, value): base keys in insertion order (with their overlay values), then keys added
  // after the base in the overlay's hash order.
  template <class F>
  void forEach(F&& f) const {
    base_->map.forEach([&](const std::string& key, const V& value) {
      const OverlayValue* o = overlay_.length() == 0 ? nullptr : overlay_.find(key);
      if (o == nullptr) return f(key, value);
      if (!o->removed) f(key, *o->value);
    });
    overlay_.forEach([&](const std::string& key, const OverlayValue& o) {
      if (!o.removed && base_->map.find(key) == nullptr) f(key, *o.value);
    });
  }

  // callback(key, const V* before, const V* after) in the overlay's hash order. StateFailure
  // "different overlay-index bases require an explicit rebuild" unless both share one base.
  template <class F>
  void visitChangesFrom(const PersistentOverlayIndex& previous, F&& callback) const {
    if (base_ != previous.base_) detail::throwOverlayBasesDiffer();
    overlay_.visitChangesFrom(previous.overlay_,
                              [&](const std::string& key, const OverlayValue* b, const OverlayValue* a) {
                                const V* before = b == nullptr ? base_->map.find(key) : effective(b);
                                const V* after = a == nullptr ? base_->map.find(key) : effective(a);
                                if (!identical(before, after)) callback(key, before, after);
                              });
  }

 private:
  struct OverlayValue {
    bool removed;
    std::optional<V> value;  // present exactly when not removed
    friend bool operator==(const OverlayValue&, const OverlayValue&) = default;
  };
  struct BaseHolder : RefCounted {
    explicit BaseHolder(Base&& b) : map(std::move(b)) {}
    Base map;
  };

  explicit PersistentOverlayIndex(Base&& base)
      : base_(makeRef<BaseHolder>(std::move(base))), length_(base_->map.size()) {}
  PersistentOverlayIndex(Ref<BaseHolder> base, PersistentHashIndex<std::string, OverlayValue> overlay,
                         std::int64_t length)
      : base_(std::move(base)), overlay_(std::move(overlay)), length_(length) {}

  static const V* effective(const OverlayValue* o) { return o->removed ? nullptr : &*o->value; }

  Ref<BaseHolder> base_;
  PersistentHashIndex<std::string, OverlayValue> overlay_;
  std::int64_t length_ = 0;
};

template <class V>
class PersistentHandleIndex {
 public:
  // The empty index (no base slots).
  PersistentHandleIndex() = default;

  // Adopts both lists without copying; they have one entry per slot (ArgumentFailure otherwise).
  [[nodiscard]] static PersistentHandleIndex takeOwnership(std::vector<std::optional<V>>&& values,
                                                           std::vector<std::uint16_t>&& generations) {
    if (values.size() != generations.size()) detail::throwHandleBaseLengths(values.size(), generations.size());
    std::int64_t present = 0;
    for (const auto& v : values) present += v.has_value() ? 1 : 0;
    return PersistentHandleIndex(makeRef<BaseHolder>(std::move(values), std::move(generations)), {}, present);
  }

  [[nodiscard]] std::int64_t length() const noexcept { return length_; }
  [[nodiscard]] bool isIdenticalTo(const PersistentHandleIndex& o) const noexcept {
    return base_ == o.base_ && overlay_.isIdenticalTo(o.overlay_) && length_ == o.length_;
  }

  [[nodiscard]] const V* find(std::int64_t packedKey) const {
    if (packedKey < 0) detail::throwRadixKeyFailure(packedKey);
    const std::int64_t slot = packedKey >> 16;
    const auto gen = static_cast<std::uint16_t>(packedKey & 0xFFFF);
    if (overlay_.length() != 0) {
      if (const OverlayValue* o = overlay_.find(slot)) return o->removed || o->generation != gen ? nullptr : &*o->value;
    }
    const BasePair base = baseAt(slot);
    return base.value != nullptr && base.generation == gen ? base.value : nullptr;
  }
  [[nodiscard]] std::optional<V> operator[](std::int64_t packedKey) const {
    const V* v = find(packedKey);
    return v == nullptr ? std::nullopt : std::optional<V>(*v);
  }

  // The slot counts as occupied whatever generation holds it; a new generation replaces the old.
  [[nodiscard]] PersistentHandleIndex set(std::int64_t packedKey, V value) const {
    const bool occupied = slotOccupied(packedKey);
    return PersistentHandleIndex(
        base_, overlay_.set(packedKey >> 16, OverlayValue{false, generationOf(packedKey), std::move(value)}),
        length_ + (occupied ? 0 : 1));
  }
  void setInPlace(std::int64_t packedKey, V value, const RadixOwner& owner) {
    const bool occupied = slotOccupied(packedKey);
    overlay_.setInPlace(packedKey >> 16, OverlayValue{false, generationOf(packedKey), std::move(value)}, owner);
    if (!occupied) ++length_;
  }

  // This same index when the key reads absent (also for a stale generation).
  [[nodiscard]] PersistentHandleIndex remove(std::int64_t packedKey) const {
    if (find(packedKey) == nullptr) return *this;
    return PersistentHandleIndex(
        base_, overlay_.set(packedKey >> 16, OverlayValue{true, generationOf(packedKey), std::nullopt}), length_ - 1);
  }
  void removeInPlace(std::int64_t packedKey, const RadixOwner& owner) {
    if (find(packedKey) == nullptr) return;
    overlay_.setInPlace(packedKey >> 16, OverlayValue{true, generationOf(packedKey), std::nullopt}, owner);
    --length_;
  }

  // callback(packedKey, const V* before, const V* after) in ascending slot order; a slot whose
  // generation changed reports the old key removed, then the new key added. StateFailure
  // "different handle-index bases require an explicit rebuild" unless both share their bases.
  template <class F>
  void visitChangesFrom(const PersistentHandleIndex& previous, F&& callback) const {
    if (base_ != previous.base_) detail::throwHandleBasesDiffer();
    overlay_.visitChangesFrom(previous.overlay_, [&](std::int64_t slot, const OverlayValue* b, const OverlayValue* a) {
      const Effective before = effective(slot, b);
      const Effective after = effective(slot, a);
      if (before.value != nullptr && after.value != nullptr && before.key == after.key) {
        if (!identical(before.value, after.value)) callback(after.key, before.value, after.value);
        return;
      }
      if (before.value != nullptr) callback(before.key, before.value, static_cast<const V*>(nullptr));
      if (after.value != nullptr) callback(after.key, static_cast<const V*>(nullptr), after.value);
    });
  }

 private:
  struct OverlayValue {
    bool removed;
    std::uint16_t generation;  // of the packed key it was written with
    std::optional<V> value;    // present when not removed
    friend bool operator==(const OverlayValue&, const OverlayValue&) = default;
  };
  struct BaseHolder : RefCounted {
    BaseHolder(std::vector<std::optional<V>>&& v, std::vector<std::uint16_t>&& g)
        : values(std::move(v)), generations(std::move(g)) {}
    std::vector<std::optional<V>> values;
    std::vector<std::uint16_t> generations;
  };
  struct BasePair {
    const V* value;
    std::uint16_t generation;
  };
  struct Effective {
    std::int64_t key;
    const V* value;  // null: absent
  };

  PersistentHandleIndex(Ref<BaseHolder> base, PersistentRadix<OverlayValue> overlay, std::int64_t length)
      : base_(std::move(base)), overlay_(std::move(overlay)), length_(length) {}

  [[nodiscard]] static std::uint16_t generationOf(std::int64_t packedKey) noexcept {
    return static_cast<std::uint16_t>(packedKey & 0xFFFF);
  }
  // Whether the key's slot holds a value of any generation; checks the key.
  [[nodiscard]] bool slotOccupied(std::int64_t packedKey) const {
    if (packedKey < 0) detail::throwRadixKeyFailure(packedKey);
    const std::int64_t slot = packedKey >> 16;
    const OverlayValue* o = overlay_.length() == 0 ? nullptr : overlay_.find(slot);
    return o != nullptr ? !o->removed : baseAt(slot).value != nullptr;
  }

  [[nodiscard]] BasePair baseAt(std::int64_t slot) const {
    if (!base_ || slot >= static_cast<std::int64_t>(base_->values.size())) return {nullptr, 0};
    const auto i = static_cast<std::size_t>(slot);
    const auto& v = base_->values[i];
    return {v ? &*v : nullptr, base_->generations[i]};
  }

  [[nodiscard]] Effective effective(std::int64_t slot, const OverlayValue* o) const {
    if (o == nullptr) {
      const BasePair base = baseAt(slot);
      return {(slot << 16) | base.generation, base.value};
    }
    if (o->removed) return {0, nullptr};
    return {(slot << 16) | o->generation, &*o->value};
  }

  Ref<BaseHolder> base_;
  PersistentRadix<OverlayValue> overlay_;
  std::int64_t length_ = 0;
};

}  // namespace velmor::timeline
