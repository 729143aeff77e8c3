#pragma once
// PersistentLayoutSet: an immutable ordered set, a PersistentLayoutMap whose values carry nothing.
//
// Same invariants and costs as PersistentLayoutMap: ordered by the elements' <=>, shape fixed by
// the set of elements, updates share every untouched node, and an update that changes nothing
// returns a set with the identical root.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include <velmor_timeline/layout/persistent_layout_map.hpp>

namespace velmor::timeline::layout {

template <class E>
class PersistentLayoutSet {
  struct Present {
    friend constexpr bool operator==(Present, Present) noexcept { return true; }
  };
  using Map = PersistentLayoutMap<E, Present>;

 public:
  PersistentLayoutSet() noexcept = default;
  [[nodiscard]] static PersistentLayoutSet empty() noexcept { return {}; }
  // Elements already stored in strictly increasing order (random access) are read in place.
  template <std::ranges::input_range R>
  [[nodiscard]] static PersistentLayoutSet of(R&& elements) {
    using Reference = std::ranges::range_reference_t<R>;
    if constexpr (std::ranges::random_access_range<R> && std::is_lvalue_reference_v<Reference> &&
                  std::same_as<std::remove_cvref_t<Reference>, E>) {
      if (std::ranges::adjacent_find(elements, [](const E& a, const E& b) { return !(a < b); }) ==
          std::ranges::end(elements)) {
        return PersistentLayoutSet(Map{}.updatedAllSorted(
            elements, [](const E& e) -> const E& { return e; }, [](const E&) { return Present{}; }));
      }
    }
    std::vector<std::pair<E, Present>> entries;
    for (auto&& e : elements) entries.emplace_back(E(e), Present{});
    return PersistentLayoutSet(Map{}.updatedAll(std::move(entries)));
  }

  // The elements key(e) of a run in strictly increasing order, where found(e) gives a node of some
  // PersistentLayoutMap<E, V> that holds the element, or null: a found element takes its node's
  // priority instead of being hashed again.
  template <class V, std::ranges::random_access_range R, class KeyOf, class FoundOf>
  [[nodiscard]] static PersistentLayoutSet ofSortedFound(const R& run, KeyOf key, FoundOf found) {
    const auto present = [](const auto&) { return Present{}; };
    const auto priority = [&](const auto& e) {
      const typename PersistentLayoutMap<E, V>::Node* node = found(e);
      return node != nullptr ? node->priority : layoutPriority(std::hash<E>{}(static_cast<const E&>(key(e))));
    };
    return PersistentLayoutSet(
        Map(Map::buildSorted(std::ranges::begin(run), std::ranges::end(run), key, present, priority)));
  }

  // The keys of the map, in its shape: no key is compared or hashed again.
  template <class V>
  [[nodiscard]] static PersistentLayoutSet keysOf(const PersistentLayoutMap<E, V>& map) {
    return PersistentLayoutSet(map.withEveryValue(Present{}));
  }

  [[nodiscard]] bool contains(const E& element) const noexcept { return map_.containsKey(element); }
  [[nodiscard]] std::int64_t length() const noexcept { return map_.length(); }
  [[nodiscard]] bool isEmpty() const noexcept { return map_.empty(); }
  // The greatest element; a state error "empty persistent map" when empty.
  [[nodiscard]] const E& last() const { return map_.lastKey(); }
  // The set with the element; this same set when it is already present.
  [[nodiscard]] PersistentLayoutSet updated(E element) const {
    return PersistentLayoutSet(map_.updatedIfAbsent(std::move(element), Present{}));
  }
  [[nodiscard]] PersistentLayoutSet removed(const E& element) const {
    return PersistentLayoutSet(map_.removed(element));
  }
  // The elements of both, which must be disjoint; shares what PersistentLayoutMap::unitedWith does.
  [[nodiscard]] PersistentLayoutSet unitedWith(const PersistentLayoutSet& other) const {
    return PersistentLayoutSet(map_.unitedWith(other.map_));
  }
  [[nodiscard]] bool isIdenticalTo(const PersistentLayoutSet& other) const noexcept {
    return map_.isIdenticalTo(other.map_);
  }

  class Iterator {
   public:
    using value_type = E;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(typename Map::Iterator it) : it_(std::move(it)) {}
    const E& operator*() const noexcept { return it_->key; }
    const E* operator->() const noexcept { return &it_->key; }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    void operator++(int) { ++it_; }
    friend bool operator==(const Iterator& a, std::default_sentinel_t s) noexcept { return a.it_ == s; }

   private:
    typename Map::Iterator it_;
  };

  [[nodiscard]] Iterator begin() const { return Iterator(map_.begin()); }
  [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }
  [[nodiscard]] const typename Map::Node* root() const noexcept { return map_.root(); }

 private:
  explicit PersistentLayoutSet(Map map) : map_(std::move(map)) {}
  Map map_;
};

}  // namespace velmor::timeline::layout
