/*
 * Keeps for each subscribed owner a recipe, the elements its layout depends on, and the reverse
 * map from element to owners, so that a timeline update can be turned into the owners it affects.
 * subscribe changes recipes, reverse map and selection indexes together, and rebinding goes
 * through it. advance carries the indexes to the update's next version and collects the affected
 * owners but leaves recipes alone, so rebinding against that update comes after it. Values are
 * immutable: a change builds new Data that shares persistent nodes with the old.
 */
#include <velmor_timeline/layout/layout_component_dependencies.hpp>

#include <algorithm>
#include <bit>
#include <functional>
#include <optional>
#include <set>
#include <unordered_set>

#include "layout/layout_flat_handles.hpp"
#include <velmor_timeline/engine/ordered_handles.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {
namespace {

// Owner ids without repeats, in first-found order. Every owner is an element's own body, so its
// source element names it: a handle hashes and compares for a fraction of a body id.
class OrderedOwners {
 public:
  void add(const LayoutBodyId& id) {
    if (seen_.add(id.source())) items_.push_back(id);
  }
  [[nodiscard]] bool containsElement(ElementHandle source) const { return seen_.contains(source); }
  void reserve(std::size_t n) {
    seen_.reserve(n);
    if (n >= FlatOrderedHandles::kFew) items_.reserve(n);
  }
  // Moves the list out but leaves seen_ filled, so this has to be the last use of the object.
  [[nodiscard]] std::vector<LayoutBodyId> take() { return std::move(items_); }

 private:
  FlatOrderedHandles seen_;
  std::vector<LayoutBodyId> items_;
};

// A linear search, used when the externals do not run parallel to the added owners. Null means
// that the owner has no entry, which subscribe treats as no externals.
const std::vector<ElementHandle>* externalsOf(const LayoutExternalDependencies& map, const LayoutBodyId& owner) {
  for (const auto& [id, elements] : map) {
    if (id == owner) return &elements;
  }
  return nullptr;
}

// The recipe, with the length of its leading own element and chain in chain when given.
std::vector<ElementHandle> dependencyRecipeOf(const TimelineQuery& query, const LayoutBodyId& owner,
                                              std::span<const ElementHandle> external, std::size_t* chain) {
  const ElementHandle source = owner.source();
  (void)query.element(source);
  if (!query.ownerOf(source)) throw StateFailure("cannot expand a detached owner");
  OrderedHandles recipe;
  recipe.add(source);
  const StorylineHandle context = query.localContext(source).storyline;
  // Climbs from target to anchor. It ends at an element without a connection, at one that is not
  // live, at an anchor placed in another storyline, or at an anchor already in the recipe, which
  // also stops a cycle. A clip C on B on member A gives C, B, A.
  for (ElementHandle current = source;;) {
    const std::optional<ConnectionRecord> connection = query.connectionForTarget(current);
    if (!connection || !query.isLive(current)) break;
    const ElementHandle anchor = connection->anchor();
    if (query.localContext(anchor).storyline != context || !recipe.add(anchor)) break;
    current = anchor;
  }
  // Taken before the externals are added, so that the recipe can later be split into chain and
  // externals.
  if (chain != nullptr) *chain = recipe.items().size();
  for (const ElementHandle e : external) {
    (void)query.element(e);
    if (!query.ownerOf(e)) throw StateFailure("component dependency must be a live element");
    recipe.add(e);
  }
  return recipe.take();
}

// What an update changed of the recipes' inputs: the targets whose connection changed and the
// members whose storyline changed (moved, inserted or erased), or nullopt where listing those
// members would cost more than walking the owners' recipes again.
std::optional<std::unordered_set<std::int64_t>> inputChangesOf(const TimelineLayoutUpdate& update, std::size_t owners) {
  if (update.full()) return std::nullopt;
  const TimelineQuery& before = update.previous()->sharedQuery();
  const TimelineQuery& after = update.next()->sharedQuery();
  std::unordered_set<std::int64_t> changed;
  // One allowance shared by all storylines and both versions: 3 owners allow 48 listed members,
  // and a single range of 50 already gives up.
  std::size_t budget = 16 * owners;
  for (const StorylineHandle s : update.changedStorylines()) {
    // A storyline present in only one version cannot be compared member by member.
    if (!before.containsStoryline(s) || !after.containsStoryline(s)) return std::nullopt;
    const StorylineMemberChanges& members = update.storylineMemberChanges(s, true);
    // Previous ranges are positions in the old version and current ranges in the new, so each is
    // read through its own query. An erased member is found only through the old one.
    for (const auto& [q, ranges] : {std::pair{&before, &members.previous}, std::pair{&after, &members.current}}) {
      for (const RopeIndexRange& r : *ranges) {
        const auto length = static_cast<std::size_t>(r.end - r.start);
        if (length > budget) return std::nullopt;
        budget -= length;
        for (std::int64_t i = r.start; i < r.end; ++i) changed.insert(q->elementAt(s, i).packedKey());
      }
    }
  }
  for (const ConnectionRecordChange& c : update.connectionRecordChanges()) changed.insert(c.target.packedKey());
  return changed;
}

// Whether the stored recipe is the one the externals give where changed holds the update's
// reconnected targets and moved members. The chain (the owner's connection path up to a storyline
// member) is kept where none of its elements is among them; the externals must be the stored ones,
// in their order, and still live. A stored external was live, and only an element that moved in or
// out of a storyline or was reconnected can stop being so: the others need no look-up.
bool keepsStoredRecipe(const TimelineQuery& query, std::span<const ElementHandle> stored, std::size_t chain,
                       std::span<const ElementHandle> externals, const std::unordered_set<std::int64_t>& changed) {
  // An external that was already part of the chain is not stored twice. The tail then differs from
  // the externals and the caller rebuilds the recipe, which costs time but gives the same answer.
  if (!std::ranges::equal(externals, stored.subspan(chain))) return false;
  if (changed.empty()) return true;
  const auto hit = [&](ElementHandle e) { return changed.contains(e.packedKey()); };
  return std::ranges::none_of(stored.first(chain), hit) &&
         std::ranges::all_of(externals, [&](ElementHandle e) { return !hit(e) || query.ownerOf(e).has_value(); });
}

}  // namespace

// Builds a bitmap of owner slots, folded by a mask to a power-of-two size with at least 8 bits per
// owner. 1000 owners need 8000 bits, rounded up to 8192 or 128 words; 10 owners get the least
// size, 4096 bits. Slots 5 and 4101 share a bit under mask 4095, so a set bit only says that an
// owner may be there, while a clear one rules it out.
LayoutComponentDependencies::OwnerSlots::OwnerSlots(const PersistentLayoutSet<LayoutBodyId>& owners) {
  if (owners.isEmpty()) return;
  constexpr std::size_t kLeastWords = 64;
  const std::size_t words = std::max(kLeastWords, std::bit_ceil(static_cast<std::size_t>(owners.length()) * 8) / 64);
  std::shared_ptr<std::uint64_t[]> bits = std::make_shared<std::uint64_t[]>(1 + words, 0);
  // Word 0 is a header: the mask in its low 32 bits and, in its high 32 bits, the number of owners
  // added since the last full build, here 0. The bitmap starts at word 1.
  bits[0] = words * 64 - 1;
  for (const LayoutBodyId& owner : owners) {
    const std::uint64_t bit = static_cast<std::uint32_t>(owner.source().slot()) & bits[0];
    bits[1 + bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  bits_ = std::move(bits);
}

// Extends a copy of the bitmap instead of rebuilding it. Bits of removed owners stay set, which
// can only add false hits.
LayoutComponentDependencies::OwnerSlots LayoutComponentDependencies::OwnerSlots::with(
    std::span<const LayoutBodyId> added, const PersistentLayoutSet<LayoutBodyId>& owners) const {
  if (added.empty()) return *this;
  if (bits_ == nullptr) return OwnerSlots(owners);
  const std::uint64_t mask = static_cast<std::uint32_t>(bits_[0]);
  const std::uint64_t since = (bits_[0] >> 32) + added.size();
  const std::size_t words = (mask + 1) / 64;
  const auto count = static_cast<std::size_t>(owners.length());
  // A full rebuild clears stale bits. It happens once the additions since the last one outnumber
  // the current owners, or when fewer than 8 bits per owner remain: 4096 bits serve 512 owners,
  // and the 513th forces a rebuild. Owners removed and added again count as additions too.
  if (since > count || count * 8 > words * 64) return OwnerSlots(owners);
  // The words start out uninitialised, so the copy below has to cover all of them, header
  // included.
  std::shared_ptr<std::uint64_t[]> bits = std::make_shared_for_overwrite<std::uint64_t[]>(1 + words);
  std::copy_n(bits_.get(), 1 + words, bits.get());
  bits[0] = mask | (since << 32);
  for (const LayoutBodyId& owner : added) {
    const std::uint64_t bit = static_cast<std::uint32_t>(owner.source().slot()) & mask;
    bits[1 + bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  OwnerSlots made;
  made.bits_ = std::move(bits);
  return made;
}

std::vector<ElementHandle> layoutDependencyRecipe(const TimelineQuery& query, const LayoutBodyId& owner,
                                                  std::span<const ElementHandle> external) {
  return dependencyRecipeOf(query, owner, external, nullptr);
}

LayoutComponentDependencies LayoutComponentDependencies::empty(TimelineVersionRef version) {
  const LayoutOwnerSelectionIndex index = LayoutOwnerSelectionIndex::empty(std::move(version));
  return LayoutComponentDependencies(std::make_shared<const Data>(Data{index, index, {}, {}, {}, {}}));
}

LayoutComponentDependencies LayoutComponentDependencies::subscribe(
    std::span<const LayoutBodyId> added, const LayoutExternalDependencies& externalDependencies,
    std::span<const LayoutBodyId> removed) const {
  // The components resolve the externals of the very list they add, one entry an owner in its
  // order: each is read at its owner's position rather than searched for, which over a build's
  // owners would be quadratic.
  const bool parallel =
      externalDependencies.size() == added.size() &&
      std::ranges::equal(externalDependencies, added, {}, [](const auto& entry) -> const auto& { return entry.first; });
  if (!parallel) {
    // An entry for an owner that is not being added would otherwise be ignored without notice.
    for (const auto& [owner, elements] : externalDependencies) {
      if (std::ranges::find(added, owner) == added.end()) {
        throw StateFailure("external component dependencies require an added occurrence");
      }
    }
  }
  Data next = *data_;
  const TimelineQuery& query = version()->sharedQuery();
  std::set<LayoutBodyId> handled;
  OrderedHandles recipeElements;
  OrderedHandles ownerElements;
  // The copy shares this value's nodes: written in place under one token, a recipe of many
  // elements copies each path of the owner map once.
  const RadixOwner writer;
  // Adds or drops one owner, keeping its recipe, the reverse map and the owner set in step. Every
  // element it touches is noted for the index comparison below.
  const auto apply = [&](const LayoutBodyId& id, bool on, const std::vector<ElementHandle>* external) {
    // Refuses adding an owner that is present, removing one that is absent, and naming the same id
    // twice in a call, even once in removed and once in added.
    if (!id.isElement() || !handled.insert(id).second || on == next.owners.contains(id)) {
      throw StateFailure("component subscriptions require distinct semantic occurrences");
    }
    LayoutElementList recipe;
    if (on) {
      std::size_t chain = 0;
      recipe = std::make_shared<const std::vector<ElementHandle>>(
          dependencyRecipeOf(query, id, external ? *external : std::vector<ElementHandle>{}, &chain));
      next.recipes = next.recipes.updated(id, Recipe{recipe, chain});
    } else {
      // Removal follows the stored recipe because those are the elements that were entered in the
      // reverse map. A recipe derived from the current version could differ and leave entries
      // behind.
      const Recipe* stored = next.recipes.find(id);
      if (stored == nullptr) throw StateFailure("missing component dependency recipe");
      recipe = stored->elements;
      next.recipes = next.recipes.removed(id);
    }
    for (const ElementHandle e : *recipe) {
      recipeElements.add(e);
      const auto* set = next.ownersByElement.find(e.packedKey());
      const auto owners = set ? *set : PersistentLayoutSet<LayoutBodyId>{};
      const auto changed = on ? owners.updated(id) : owners.removed(id);
      // An element without owners loses its key, so the presence of a key means that some recipe
      // uses the element. The serial comparison below depends on this.
      if (changed.isEmpty()) {
        next.ownersByElement.removeInPlace(e.packedKey(), writer);
      } else {
        next.ownersByElement.setInPlace(e.packedKey(), changed, writer);
      }
    }
    next.owners = on ? next.owners.updated(id) : next.owners.removed(id);
    ownerElements.add(id.source());
  };
  for (const LayoutBodyId& id : removed) apply(id, false, nullptr);
  for (std::size_t i = 0; i < added.size(); ++i) {
    apply(added[i], true, parallel ? &externalDependencies[i].second : externalsOf(externalDependencies, added[i]));
  }
  if (handled.empty()) return *this;

  std::vector<ElementHandle> serialAdded, serialRemoved, canonicalAdded, canonicalRemoved;
  // Compares the state before and after the whole call, so an element that one owner dropped and
  // another picked up causes no index change. The serial index covers every element of a recipe.
  for (const ElementHandle e : recipeElements.items()) {
    const bool was = data_->serialIndex.contains(e);
    const bool now = next.ownersByElement.find(e.packedKey()) != nullptr;
    if (!was && now) serialAdded.push_back(e);
    if (was && !now) serialRemoved.push_back(e);
  }
  // The canonical index covers only the owners' own elements, not the rest of their recipes.
  for (const ElementHandle e : ownerElements.items()) {
    const bool was = data_->canonicalIndex.contains(e);
    const bool now = next.owners.contains(LayoutBodyId::element(e));
    if (!was && now) canonicalAdded.push_back(e);
    if (was && !now) canonicalRemoved.push_back(e);
  }
  next.serialIndex = data_->serialIndex.subscribe(serialAdded, serialRemoved);
  next.canonicalIndex = data_->canonicalIndex.subscribe(canonicalAdded, canonicalRemoved);
  next.ownerSlots = data_->ownerSlots.with(added, next.owners);
  return LayoutComponentDependencies(std::make_shared<const Data>(std::move(next)));
}

// Without an update to narrow the work, the recipe of every given owner is derived again and
// compared.
LayoutComponentDependencies LayoutComponentDependencies::rebindExternal(
    const LayoutExternalDependencies& owners) const {
  return rebound(owners, nullptr);
}

LayoutComponentDependencies LayoutComponentDependencies::rebindExternal(const LayoutExternalDependencies& owners,
                                                                        const TimelineLayoutUpdate& update) const {
  if (update.next() != version()) throw StateFailure("component rebind requires the update's target version");
  if (owners.empty()) return *this;
  // Where the changes are too costly to list, the null pointer passed on makes rebound derive
  // every recipe.
  const std::optional<std::unordered_set<std::int64_t>> changed = inputChangesOf(update, owners.size());
  return rebound(owners, changed ? &*changed : nullptr);
}

// Takes changes computed beforehand, for instance by recipeInputChanges, so several calls can
// share them. Null means unknown and turns the shortcut off.
LayoutComponentDependencies LayoutComponentDependencies::rebindExternal(
    const LayoutExternalDependencies& owners, const TimelineLayoutUpdate& update,
    const std::unordered_set<std::int64_t>* inputChanges) const {
  if (update.next() != version()) throw StateFailure("component rebind requires the update's target version");
  return rebound(owners, inputChanges);
}

// Here owners is just a count that sets the budget for listing members. An empty result means that
// any recipe may have changed, not that none did.
std::optional<std::unordered_set<std::int64_t>> LayoutComponentDependencies::recipeInputChanges(
    const TimelineLayoutUpdate& update, std::size_t owners) const {
  if (update.next() != version()) throw StateFailure("component rebind requires the update's target version");
  return inputChangesOf(update, owners);
}

bool LayoutComponentDependencies::keepsChain(const LayoutBodyId& owner,
                                             const std::unordered_set<std::int64_t>& inputChanges) const {
  return recipeKeepingChain(owner, inputChanges) != nullptr;
}

// Returns the whole stored recipe if no element of its chain is among the changes, and null if one
// is or if nothing is stored. The externals are not tested. The pointer leads into the held data
// and must not outlive it.
const LayoutElementList* LayoutComponentDependencies::keptChain(const Recipe* held,
                                                                const std::unordered_set<std::int64_t>& inputChanges) {
  if (held == nullptr || std::ranges::any_of(std::span<const ElementHandle>(*held->elements).first(held->chain),
                                             [&](ElementHandle e) { return inputChanges.contains(e.packedKey()); })) {
    return nullptr;
  }
  return &held->elements;
}

const LayoutElementList* LayoutComponentDependencies::recipeKeepingChain(
    const LayoutBodyId& owner, const std::unordered_set<std::int64_t>& inputChanges) const {
  return keptChain(data_->recipes.find(owner), inputChanges);
}

// Gives one entry per owner, in the order of owners, with null for an owner that has no recipe or
// whose chain was touched.
std::vector<const LayoutElementList*> LayoutComponentDependencies::recipesKeepingChain(
    std::span<const LayoutBodyId> owners, const std::unordered_set<std::int64_t>& inputChanges) const {
  std::vector<const LayoutElementList*> out;
  out.reserve(owners.size());
  const PersistentLayoutMap<LayoutBodyId, Recipe>& recipes = data_->recipes;
  // Few owners are looked up one by one, many are matched in a single pass over the map. With 1000
  // recipes, 249 owners are looked up and 250 take the pass.
  if (4 * owners.size() < static_cast<std::size_t>(recipes.length())) {
    for (const LayoutBodyId& owner : owners) out.push_back(keptChain(recipes.find(owner), inputChanges));
    return out;
  }
  // The iterator only moves forward, so this branch needs owners in ascending order; one that came
  // after a larger id would get null. A repeated owner is still found, since the iterator rests on
  // its key.
  auto at = recipes.begin();
  for (const LayoutBodyId& owner : owners) {
    while (at != std::default_sentinel && at->key < owner) ++at;
    out.push_back(keptChain(at != std::default_sentinel && at->key == owner ? &at->value : nullptr, inputChanges));
  }
  return out;
}

// Replaces only the recipes whose set of elements differs and returns this same value when none
// does, so unchanged owners cost no map writes.
LayoutComponentDependencies LayoutComponentDependencies::rebound(
    const LayoutExternalDependencies& owners, const std::unordered_set<std::int64_t>* inputChanges) const {
  if (owners.empty()) return *this;
  const TimelineQuery& query = version()->sharedQuery();
  std::vector<LayoutBodyId> changed;
  LayoutExternalDependencies changedExternals;
  for (const auto& [owner, elements] : owners) {
    // Every subscribed owner has a recipe and only those: one look-up answers both.
    const Recipe* found = data_->recipes.find(owner);
    if (found == nullptr) throw StateFailure("only a subscribed occurrence can be rebound");
    const Recipe& held = *found;
    const std::vector<ElementHandle>& stored = *held.elements;
    // Skips the walk up the connections when the update cannot have altered the result.
    if (inputChanges != nullptr && keepsStoredRecipe(query, stored, held.chain, elements, *inputChanges)) continue;
    const std::vector<ElementHandle> recipe = layoutDependencyRecipe(query, owner, elements);
    // Both lists hold each element once: equal in order (the usual case), or as sets.
    bool same = recipe == stored;
    if (!same && recipe.size() == stored.size()) {
      std::unordered_set<std::int64_t> kept;
      for (const ElementHandle e : stored) kept.insert(e.packedKey());
      same = std::ranges::all_of(recipe, [&](ElementHandle e) { return kept.contains(e.packedKey()); });
    }
    // A mere change of order counts as the same recipe, and the stored order is then kept.
    if (same) continue;
    changed.push_back(owner);
    changedExternals.emplace_back(owner, elements);
  }
  if (changed.empty()) return *this;
  // Two calls, because subscribe rejects an id that is both removed and added. The first clears
  // the old reverse entries and the second derives the recipe again with the new externals.
  return subscribe({}, {}, changed).subscribe(changed, changedExternals, {});
}

// Returns the affected owners without repeats, in the order first found, and the value for the
// next version. When causes is given, it also receives what reached each owner.
std::pair<std::vector<LayoutBodyId>, LayoutComponentDependencies> LayoutComponentDependencies::advance(
    const TimelineLayoutUpdate& update, LayoutDependencyCauses* causes) const {
  // The advanced indexes go into the next value as they are made.
  Data next = *data_;
  next.serialIndex = data_->serialIndex.advance(update);
  next.canonicalIndex = data_->canonicalIndex.advance(update);
  const LayoutOwnerSelectionIndex& serial = next.serialIndex;
  const LayoutOwnerSelectionIndex& canonical = next.canonicalIndex;
  FlatOrderedHandles changed;
  for (const ElementHandle e : update.changedElements()) changed.add(e);
  for (const ConnectionRecordChange& c : update.connectionRecordChanges()) changed.add(c.target);
  for (const TransitionRecordChange& c : update.transitionRecordChanges()) {
    // Both sides of the change count: a clip that lost its transition appears only in the before
    // record, one that gained it only in the after record.
    for (const auto* record : {&c.before, &c.after}) {
      if (!*record) continue;
      if ((*record)->left()) changed.add(*(*record)->left());
      if ((*record)->right()) changed.add(*(*record)->right());
    }
  }
  // Adds elements that the serial index reports from comparing its old and new state, beyond those
  // the update names itself.
  const std::vector<ElementHandle> candidates = serial.serialCandidates(data_->serialIndex, update);
  changed.reserve(changed.items().size() + candidates.size());
  for (const ElementHandle e : candidates) changed.add(e);

  OrderedOwners affected;
  // A ripple near the start reaches thousands of owners: room for them once, not a doubling each.
  affected.reserve(std::min(changed.items().size(), static_cast<std::size_t>(data_->owners.length())));
  for (const ElementHandle e : changed.items()) {
    if (const auto* owners = data_->ownersByElement.find(e.packedKey())) {
      for (const LayoutBodyId& owner : *owners) {
        affected.add(owner);
        // Recorded even when the owner is already in the list, so an owner reached through two
        // elements gets both as causes.
        if (causes != nullptr) causes->elements[owner].push_back(e);
      }
    }
  }
  // Without causes to fill, an owner the recipes reached already needs no subtree test.
  std::function<bool(ElementHandle)> known;
  // When causes are wanted, known stays empty, so owners already reached are still tested and can
  // be recorded under subtree as well.
  if (causes == nullptr) known = [&](ElementHandle e) { return affected.containsElement(e); };
  for (const ElementHandle e : canonical.canonicalCandidates(data_->canonicalIndex, update, known)) {
    const LayoutBodyId owner = LayoutBodyId::element(e);
    if (!data_->owners.contains(owner)) continue;
    affected.add(owner);
    if (causes != nullptr) causes->subtree.insert(owner);
  }
  return {affected.take(), LayoutComponentDependencies(std::make_shared<const Data>(std::move(next)))};
}

}  // namespace velmor::timeline::layout
