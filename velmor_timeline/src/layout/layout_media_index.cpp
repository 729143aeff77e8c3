/*
 * Counts the audio and non-audio media leaves beneath the storylines and elements of a timeline
 * version. A builder walks from a storyline through the pages of its sequence trees to the
 * elements, and a container element leads into the storyline it holds, so counts add up on the way
 * back. A full build asks for every storyline. An update first works out what the change touched
 * in the old and new versions, then recomputes those sums and takes the rest from the previous
 * index.
 */
#include <velmor_timeline/layout/layout_media_index.hpp>

#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/ordered_handles.hpp>
#include <velmor_timeline/engine/sequence_view.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

LayoutMediaAggregate LayoutMediaAggregate::plus(const LayoutMediaAggregate& other) const {
  return {checked::add_or_throw(audioLeaves, other.audioLeaves, LayoutOverflow{"audio leaves"}),
          checked::add_or_throw(nonAudioLeaves, other.nonAudioLeaves, LayoutOverflow{"non-audio leaves"})};
}

// The working state of one build or update.
class MediaIndexBuilder {
 public:
  using Index = TimelineLayoutMediaIndex;

  // A null previous means a full build. Otherwise the pointer is not owned, and that index must
  // outlive the builder.
  MediaIndexBuilder(TimelineVersionRef version, LayoutMediaClassifier classifier, const Index* previous)
      : version_(std::move(version)),
        query_(version_->sharedQuery()),
        classifier_(std::move(classifier)),
        previous_(previous) {}

  // An update fills these before it calls definition(). Whatever is missing from the dirty sets
  // may be answered from the previous index, so a late entry could leave an old sum in place.
  OrderedHandles dirtyElements;
  OrderedStorylines dirtyStorylines;
  std::vector<ElementHandle> removedElements;
  std::vector<StorylineHandle> removedStorylines;
  std::unordered_set<std::uint64_t> dirtyPages;

  [[nodiscard]] const TimelineQuery& query() const noexcept { return query_; }

  // Looks among this run's results, then in the previous index if the storyline is not dirty, and
  // only then sums its members and the connections on both sides. One non-audio clip plus a
  // container whose storyline sums to {2, 0} gives {2, 1}.
  LayoutMediaAggregate definition(StorylineHandle storyline) {
    const std::int64_t key = storyline.packedKey();
    if (const auto it = definitions_.find(key); it != definitions_.end()) return it->second;
    if (previous_ != nullptr && !dirtyStorylines.contains(storyline)) {
      if (const LayoutMediaAggregate* old = previous_->definitions().find(key)) return *old;
    }
    // Containers lead back here through element(), so a storyline met again before its sum is
    // stored contains itself. Without this check the recursion would not end.
    if (!inProgress_.insert(key).second) throw LayoutStructuralError("media definition cycle");
    LayoutMediaAggregate sum = page(query_.storylineSequence(storyline), false);
    sum = sum.plus(page(query_.connectionSequence(storyline, ConnectionSide::above), true));
    sum = sum.plus(page(query_.connectionSequence(storyline, ConnectionSide::below), true));
    inProgress_.erase(key);
    definitions_.emplace(key, sum);
    return sum;
  }

  [[nodiscard]] Index finish() {
    const Index::Aggregates& oldDefinitions = previous_ ? previous_->definitions() : Index::Aggregates::empty();
    const Index::Aggregates& oldElements = previous_ ? previous_->elements() : Index::Aggregates::empty();
    const Index::Pages& oldPages = previous_ ? previous_->pages() : Index::Pages::empty();
    Index::Aggregates definitions = oldDefinitions;
    for (const StorylineHandle s : removedStorylines) definitions = definitions.remove(s.packedKey());
    // Runs after the removals, so entries() compares with what is left, and a removed key that was
    // recomputed is put back.
    definitions = definitions.setAll(entries(definitions_, definitions));
    Index::Aggregates elements = oldElements;
    for (const ElementHandle e : removedElements) elements = elements.remove(e.packedKey());
    elements = elements.setAll(entries(elements_, elements));
    return Index(std::make_shared<const Index::Data>(
        Index::Data{version_, classifier_, std::move(definitions), std::move(elements),
                    oldPages.setAll(entries(pages_, oldPages)), changed_.take()}));
  }

 private:
  // The entries that held differs from: a sum recomputed to its old value copies no node.
  template <class V>
  static std::vector<RadixEntry<V>> entries(const std::map<std::int64_t, V>& map, const PersistentRadix<V>& held) {
    std::vector<RadixEntry<V>> list;
    list.reserve(map.size());
    for (const auto& [key, value] : map) {
      const V* old = held.find(key);
      if (old == nullptr || !(*old == value)) list.emplace_back(key, value);
    }
    return list;
  }

  LayoutMediaAggregate page(const std::optional<TimelineSequenceNode>& node, bool connection) {
    if (!node) return LayoutMediaAggregate::zero();
    // Members and connections get separate keys because handles without an owner count as zero
    // only in connections. The stamp must match as well, so a sum stored for a node with another
    // identity is not reused.
    const std::int64_t key = Index::pageKey(node->pageId(), connection);
    if (const auto it = pages_.find(key); it != pages_.end() && it->second.stamp == node->identity()) {
      return it->second.aggregate;
    }
    // A matching stamp is not enough on its own: an element below the node can have a new count,
    // for instance through the storyline it contains.
    if (previous_ != nullptr && !dirtyPages.contains(node->identity())) {
      const Index::MediaPage* old = previous_->pages().find(key);
      if (old != nullptr && old->stamp == node->identity()) return old->aggregate;
    }
    LayoutMediaAggregate sum;
    if (node->isLeaf()) {
      for (const ElementHandle h : node->handles()) sum = sum.plus(element(h, connection));
    } else {
      sum = page(node->left(), connection).plus(page(node->right(), connection));
    }
    pages_.insert_or_assign(key, Index::MediaPage{node->identity(), sum});
    return sum;
  }

  LayoutMediaAggregate element(ElementHandle handle, bool connection) {
    // A connected element without an owner adds nothing, and since this returns before the lookups
    // it is neither stored nor reported as changed.
    if (connection && !query_.ownerOf(handle)) return LayoutMediaAggregate::zero();
    const std::int64_t key = handle.packedKey();
    if (const auto it = elements_.find(key); it != elements_.end()) return it->second;
    const LayoutMediaAggregate* old = previous_ ? previous_->elements().find(key) : nullptr;
    if (old != nullptr && !dirtyElements.contains(handle)) return *old;
    const ElementRecord& record = query_.element(handle);
    LayoutMediaAggregate aggregate;
    if (record.structure() == ElementStructure::gap) {
      aggregate = LayoutMediaAggregate::zero();
    } else if (record.containerStoryline()) {
      aggregate = definition(*record.containerStoryline());
    } else {
      switch (classifier_(record)) {
        case LayoutMediaLeafClass::audioOnly:
          aggregate = {1, 0};
          break;
        case LayoutMediaLeafClass::nonAudio:
          aggregate = {0, 1};
          break;
        case LayoutMediaLeafClass::gap:
          throw LayoutStructuralError("content cannot be classified as a structural gap");
      }
    }
    elements_.emplace(key, aggregate);
    // A dirty element that comes out at its old count, say {1, 0} again, is not listed. In a full
    // build there is no old count, so each computed element is.
    if (old == nullptr || *old != aggregate) changed_.add(handle);
    return aggregate;
  }

  TimelineVersionRef version_;
  const TimelineQuery& query_;
  LayoutMediaClassifier classifier_;
  const Index* previous_;
  std::unordered_set<std::int64_t> inProgress_;
  // Ordered maps: the finished tries are set from sorted entries.
  std::map<std::int64_t, LayoutMediaAggregate> definitions_;
  std::map<std::int64_t, LayoutMediaAggregate> elements_;
  std::map<std::int64_t, Index::MediaPage> pages_;
  OrderedHandles changed_;
};

TimelineLayoutMediaIndex TimelineLayoutMediaIndex::build(LayoutMediaClassifier classifier, TimelineVersionRef version) {
  MediaIndexBuilder builder(std::move(version), std::move(classifier), nullptr);
  for (const StorylineHandle s : builder.query().storylineHandles()) (void)builder.definition(s);
  return builder.finish();
}

TimelineLayoutMediaIndex TimelineLayoutMediaIndex::update(std::span<const ElementHandle> explicitTargets,
                                                          const TimelineLayoutUpdate& update) const {
  // The old sums describe data_->version alone, so changes counted from another version could not
  // tell which of them still hold.
  if (update.full() || update.previous() != data_->version) {
    throw StateFailure("media update requires its exact adjacent version");
  }
  const TimelineQuery& before = data_->version->sharedQuery();
  const TimelineQuery& after = update.next()->sharedQuery();
  for (const ElementHandle e : explicitTargets) {
    if (!after.ownerOf(e)) throw StateFailure("explicit media target must be live");
  }
  MediaIndexBuilder builder(update.next(), data_->classifier, this);
  OrderedHandles& dirty = builder.dirtyElements;
  OrderedStorylines& storylines = builder.dirtyStorylines;
  for (const ElementHandle e : update.changedElements()) dirty.add(e);
  dirty.add(explicitTargets);
  const std::vector<StorylineHandle> changedStorylines = update.changedStorylines().toVector();
  if (!changedStorylines.empty() || update.changeSet().connectionsChanged()) {
    dirty.add(after.connectionLivenessChangesFrom(
        update.previous(), changedStorylines,
        [&](StorylineHandle s) -> const StorylineMemberChanges& { return update.storylineMemberChanges(s, true); }));
  }
  for (const ConnectionRecordChange& change : update.connectionRecordChanges()) dirty.add(change.target);
  // The change set does not name the members a storyline edit inserted or erased: take them from
  // the changed member ranges, so erased ones leave the index and restored ones are recomputed.
  for (const StorylineHandle s : changedStorylines) {
    if (!after.containsStoryline(s)) continue;
    const StorylineMemberChanges& ranges = update.storylineMemberChanges(s, true);
    for (const auto& [q, list] : {std::pair{&before, &ranges.previous}, std::pair{&after, &ranges.current}}) {
      if (!q->containsStoryline(s)) continue;
      for (const RopeIndexRange& r : *list) {
        // r.end is excluded: a range from 2 to 4 gives members 2 and 3. Previous ranges index into
        // the old version, current ones into the new.
        for (std::int64_t i = r.start; i < r.end; ++i) dirty.add(q->elementAt(s, i));
      }
    }
  }
  storylines.add(changedStorylines);
  for (const ChangedConnectionOrder& order : update.changedConnectionOrders()) storylines.add(order.storyline);
  // A container's count depends on the storyline inside it, so containers of dirty items become
  // dirty too. Both versions are asked because a container may exist in only one, and the second
  // pass also starts from what the first found.
  for (const TimelineQuery* q : {&before, &after}) {
    // Copies: the dependents are added to the sets they are computed from.
    const std::vector<ElementHandle> elements = dirty.items();
    const std::vector<StorylineHandle> owners = storylines.items();
    dirty.add(q->containerDependents(elements, owners));
  }
  // An element moved between storylines has a different owner in each version, and both owners
  // need a new sum.
  for (const TimelineQuery* q : {&before, &after}) {
    for (const ElementHandle e : dirty.items()) {
      if (q->ownerOf(e)) storylines.add(q->localContext(e).storyline);
    }
  }
  for (const ElementHandle e : dirty.items()) {
    if (!after.ownerOf(e)) builder.removedElements.push_back(e);
    // The nodes on the path to a dirty element, as member and as connection, hold sums that
    // include it, so page() must not take them from the previous index.
    for (const bool connection : {false, true}) {
      for (const TimelineSequenceNode& node : after.sequencePath(e, connection)) {
        builder.dirtyPages.insert(node.identity());
      }
    }
  }
  for (const StorylineHandle s : storylines.items()) {
    if (!after.containsStoryline(s)) builder.removedStorylines.push_back(s);
  }
  // Starts only now that the dirty elements, storylines and pages are all known. Removed
  // storylines are skipped because definition() queries the new version.
  for (const StorylineHandle s : storylines.items()) {
    if (after.containsStoryline(s)) (void)builder.definition(s);
  }
  return builder.finish();
}

LayoutMediaAggregate TimelineLayoutMediaIndex::forElement(ElementHandle element) const {
  const TimelineQuery& query = data_->version->sharedQuery();
  // Ownership is checked in the index's own version, so an element attached only in a later one is
  // refused like a detached one.
  const LayoutMediaAggregate* found = query.ownerOf(element) ? data_->elements.find(element.packedKey()) : nullptr;
  if (found == nullptr) throw StateFailure("stale or detached media element");
  return *found;
}

}  // namespace velmor::timeline::layout
