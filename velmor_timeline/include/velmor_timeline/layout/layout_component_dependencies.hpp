#pragma once
// LayoutComponentDependencies: which kernel elements each expanded component owner depends on, and
// which owners a kernel update affects.
//
// An owner's recipe is its own element, the chain of elements it is connected to within the same
// storyline context, and the external elements the caller's resolver names. An owner is affected
// when an element of its recipe changed or lies in a changed stretch of a storyline (the serial
// index over every recipe element), or when its own element changed or lies inside the ownership
// subtree of something that changed (the canonical index over the owners' elements). An update
// costs the change set, the candidate queries and one lookup per changed element; unaffected
// owners are never visited.
//
// Immutable; an operation that changes nothing returns the same value (isIdenticalTo). Every
// failure is a StateFailure raised before a new value exists.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <velmor_timeline/engine/persistent_radix.hpp>
#include <velmor_timeline/layout/layout_owner_selection.hpp>
#include <velmor_timeline/layout/layout_types.hpp>
#include <velmor_timeline/layout/layout_update.hpp>
#include <velmor_timeline/layout/persistent_layout_map.hpp>
#include <velmor_timeline/layout/persistent_layout_set.hpp>

namespace velmor::timeline::layout {

using LayoutElementList = std::shared_ptr<const std::vector<ElementHandle>>;
// Owners with their external elements, in the caller's order.
using LayoutExternalDependencies = std::vector<std::pair<LayoutBodyId, std::vector<ElementHandle>>>;

// Why an update affects each owner: the elements of its recipe that changed (their record, their
// connection or transition, or a changed stretch of their storyline holds them), and whether a
// change reached the owner's own ownership subtree.
struct LayoutDependencyCauses {
  std::unordered_map<LayoutBodyId, std::vector<ElementHandle>> elements;
  std::unordered_set<LayoutBodyId> subtree;
};

class LayoutComponentDependencies {
 public:
  [[nodiscard]] static LayoutComponentDependencies empty(TimelineVersionRef version);

  // Removals first. "external component dependencies require an added occurrence", "component
  // subscriptions require distinct semantic occurrences", "missing component dependency recipe",
  // "cannot expand a detached owner", "component dependency must be a live element".
  [[nodiscard]] LayoutComponentDependencies subscribe(std::span<const LayoutBodyId> added,
                                                      const LayoutExternalDependencies& externalDependencies,
                                                      std::span<const LayoutBodyId> removed) const;
  // Replaces the listed owners' external elements; an owner whose recipe keeps its elements costs
  // no index work. "only a subscribed occurrence can be rebound".
  [[nodiscard]] LayoutComponentDependencies rebindExternal(const LayoutExternalDependencies& owners) const;
  // The same on update's target. A live owner's chain is its connection path up to a storyline
  // member: an update that changed no connection along it and left its member in its storyline
  // keeps the chain, and an owner whose external elements are then the stored ones, in their
  // order, costs no recipe walk. "component rebind requires the update's target version".
  [[nodiscard]] LayoutComponentDependencies rebindExternal(const LayoutExternalDependencies& owners,
                                                           const TimelineLayoutUpdate& update) const;
  // The same with inputChanges as recipeInputChanges gave them for update (null: every chain is
  // walked again).
  [[nodiscard]] LayoutComponentDependencies rebindExternal(const LayoutExternalDependencies& owners,
                                                           const TimelineLayoutUpdate& update,
                                                           const std::unordered_set<std::int64_t>* inputChanges) const;
  // What update (to this value's version) changed of the recipes' inputs: the packed keys of the
  // targets whose connection changed and of the members whose storyline changed (moved, inserted or
  // erased); none where listing those members would cost more than walking the chains of about
  // owners owners again.
  [[nodiscard]] std::optional<std::unordered_set<std::int64_t>> recipeInputChanges(const TimelineLayoutUpdate& update,
                                                                                   std::size_t owners) const;
  // Whether the subscribed owner's chain holds none of inputChanges: its element then stays where
  // it was attached, so it is still attached.
  [[nodiscard]] bool keepsChain(const LayoutBodyId& owner, const std::unordered_set<std::int64_t>& inputChanges) const;
  // The owner's recipe where keepsChain holds, else null: one look-up for both.
  [[nodiscard]] const LayoutElementList* recipeKeepingChain(const LayoutBodyId& owner,
                                                            const std::unordered_set<std::int64_t>& inputChanges) const;
  // recipeKeepingChain of each of owners (strictly ascending): one walk of the recipes where the
  // owners are most of them (a ripple moves nearly every owner), a look-up each otherwise.
  [[nodiscard]] std::vector<const LayoutElementList*> recipesKeepingChain(
      std::span<const LayoutBodyId> owners, const std::unordered_set<std::int64_t>& inputChanges) const;
  // The affected owners (distinct, in first-found order) and the value on update's target.
  // causes, when given, receives why each owner is affected.
  [[nodiscard]] std::pair<std::vector<LayoutBodyId>, LayoutComponentDependencies> advance(
      const TimelineLayoutUpdate& update, LayoutDependencyCauses* causes = nullptr) const;

  // Most identities asked about are no owner (the changed bodies of a ripple): the slot filter
  // tells those apart without a walk of the owner set.
  [[nodiscard]] bool contains(const LayoutBodyId& owner) const noexcept {
    return data_->ownerSlots.mayHold(owner.source()) && owner.isElement() && data_->owners.contains(owner);
  }
  [[nodiscard]] const TimelineVersionRef& version() const noexcept { return data_->serialIndex.version(); }
  [[nodiscard]] const PersistentLayoutSet<LayoutBodyId>& owners() const noexcept { return data_->owners; }
  [[nodiscard]] const LayoutOwnerSelectionIndex& serialIndex() const noexcept { return data_->serialIndex; }
  [[nodiscard]] const LayoutOwnerSelectionIndex& canonicalIndex() const noexcept { return data_->canonicalIndex; }
  // The owner's recipe, or null when it is not expanded.
  [[nodiscard]] const LayoutElementList* recipeOf(const LayoutBodyId& owner) const noexcept {
    const Recipe* found = data_->recipes.find(owner);
    return found != nullptr ? &found->elements : nullptr;
  }
  // The owners whose recipe mentions the element, or null.
  [[nodiscard]] const PersistentLayoutSet<LayoutBodyId>* ownersOf(ElementHandle element) const {
    return data_->ownersByElement.find(element.packedKey());
  }
  [[nodiscard]] bool isIdenticalTo(const LayoutComponentDependencies& other) const noexcept {
    return data_ == other.data_;
  }

 private:
  // The recipe and how many of its elements lead it as the owner's own element and chain.
  struct Recipe {
    LayoutElementList elements;
    std::size_t chain = 0;
  };
  // The recipe's elements where held keeps its chain, else null.
  [[nodiscard]] static const LayoutElementList* keptChain(const Recipe* held,
                                                          const std::unordered_set<std::int64_t>& inputChanges);
  // The owners' element slots folded into at least eight bits an owner: a clear bit means no owner
  // has a slot folded there. A removed owner's bit may stay set (a set bit only sends the question
  // on to the owner set), so an edit that adds owners copies the bits and sets theirs, and one that
  // removes some keeps them; they are made afresh once the owners outgrow them or as many owners
  // have been added since as there are, which bounds the stale bits.
  class OwnerSlots {
   public:
    OwnerSlots() = default;
    explicit OwnerSlots(const PersistentLayoutSet<LayoutBodyId>& owners);
    // These with the added owners' slots; owners: the owner set with them.
    [[nodiscard]] OwnerSlots with(std::span<const LayoutBodyId> added,
                                  const PersistentLayoutSet<LayoutBodyId>& owners) const;
    [[nodiscard]] bool mayHold(ElementHandle h) const noexcept {
      if (bits_ == nullptr) return false;
      const std::uint64_t bit = static_cast<std::uint32_t>(h.slot()) & static_cast<std::uint32_t>(bits_[0]);
      return ((bits_[1 + bit / 64] >> (bit % 64)) & 1U) != 0;
    }

   private:
    // The mask of a bit's place (low half) and the owners added since the bits were made (high
    // half) first, then the bits.
    std::shared_ptr<const std::uint64_t[]> bits_;
  };
  struct Data {
    LayoutOwnerSelectionIndex serialIndex;
    LayoutOwnerSelectionIndex canonicalIndex;
    PersistentLayoutSet<LayoutBodyId> owners;
    OwnerSlots ownerSlots;
    PersistentRadix<PersistentLayoutSet<LayoutBodyId>> ownersByElement;
    PersistentLayoutMap<LayoutBodyId, Recipe> recipes;
  };
  explicit LayoutComponentDependencies(std::shared_ptr<const Data> data) noexcept : data_(std::move(data)) {}
  // inputChanges, when given, holds the update's reconnected targets and moved members; null when the
  // chains must be walked again.
  [[nodiscard]] LayoutComponentDependencies rebound(const LayoutExternalDependencies& owners,
                                                    const std::unordered_set<std::int64_t>* inputChanges) const;

  std::shared_ptr<const Data> data_;
};

// The owner's source element, its same-context connection chain and the external elements, each
// once in that order.
[[nodiscard]] std::vector<ElementHandle> layoutDependencyRecipe(const TimelineQuery& query, const LayoutBodyId& owner,
                                                                std::span<const ElementHandle> external);

}  // namespace velmor::timeline::layout
