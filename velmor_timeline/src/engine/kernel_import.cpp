// TimelineKernel::importDto: one pass over the exchange form in a fixed order of checks, building
// every root of the first version from private lists that are handed over only at the end.

#include <algorithm>
#include <unordered_set>

#include "kernel_internal.hpp"
#include <velmor_timeline/engine/audio_gain.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/engine/retime_map.hpp>
#include <velmor_timeline/engine/sync_interval.hpp>
#include <velmor_timeline/engine/tick_conversion.hpp>

namespace velmor::timeline {

namespace {

using Code = TimelineModelErrorCode;
using detail::throwModel;

// Marks an empty slot in the int32 side tables. Real slots start at 0, so readers test for a value
// below 0 before using an entry as an index.
constexpr std::int32_t kNone = -1;

// Casts a signed slot or position to a vector index without checking it. kNone would turn into the
// largest size_t, so callers rule it out first.
[[nodiscard]] std::size_t at(std::int32_t i) { return static_cast<std::size_t>(i); }
[[nodiscard]] std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// Holds the working state of one import. An element's slot is its position in the DTO's element
// list, a storyline's slot is its position in the storyline list, and handles are built with 1 as
// their second value. That is why the side tables here can be plain vectors indexed by slot.
// finish() moves many of them away, so an instance is good for one run() only.
class Import {
 public:
  explicit Import(const TimelineDto& dto) : dto_(dto) {}

  // The order of these calls matters, because each phase reads tables filled by earlier ones:
  // definitions() needs containers_ from elementRecords(), transitions() needs the owners and
  // positions set by membership(), and ropes() needs the adjustments written by transitions().
  // Moving a step up would make it read empty or half-filled vectors.
  TimelineKernel run() {
    identifiers();
    elementRecords();
    definitions();
    membership();
    transitions();
    fragments();
    ropes();
    ropeChecks();
    connections();
    // Runs after connections() because it needs the connection records as well as the member
    // lists, and before finish(), which moves the id tables and byTarget_ out of this object.
    detail::validateOwnershipGraph(dto_, storylineIdMap_, elementIds_, members_, connectionsInTargetOrder());
    return finish();
  }

 private:
  // ---- Phase A: identifiers -----------------------------------------------------------------
  void identifiers() {
    const auto& storylines = dto_.storylines();
    storylineRecords_.reserve(storylines.size());
    for (std::size_t i = 0; i < storylines.size(); ++i) {
      const StorylineDto& s = storylines[i];
      const StorylineHandle handle(static_cast<std::int32_t>(i), 1);
      // emplace leaves the map unchanged when the id is already there and reports false, so one
      // call both registers the id and detects a duplicate.
      if (!storylineIdMap_.emplace(s.id(), handle).second) {
        throwModel(Code::duplicateStorylineId, "duplicate storyline " + s.id().value());
      }
      // set returns a new index instead of changing this one, so the result has to be assigned
      // back. The element id base below is updated in place.
      storylineIds_ = storylineIds_.set(s.id().value(), handle);
      storylineRecords_.emplace_back(
          StorylineRecord::Fields{.id = s.id(), .timeDomain = s.timeDomain(), .name = s.name()});
    }
    // The lookup has to wait until all storylines are registered, since the primary one may stand
    // anywhere in the list. An empty storyline list also ends here, as an unknown primary.
    const auto primary = storylineIdMap_.find(dto_.primaryStorylineId());
    if (primary == storylineIdMap_.end()) {
      throwModel(Code::unknownStoryline, "unknown primary Storyline " + dto_.primaryStorylineId().value());
    }
    primary_ = primary->second;
    const auto& elements = dto_.elements();
    // All element ids are registered before the first record is built, because a container may
    // select a child that comes later in the list.
    for (std::size_t j = 0; j < elements.size(); ++j) {
      const std::string& text = elements[j].id().value();
      if (elementIds_.find(text) != nullptr) throwModel(Code::duplicateElementId, "duplicate element " + text);
      elementIds_.set(text, ElementHandle(static_cast<std::int32_t>(j), 1));
    }
  }

  [[nodiscard]] std::optional<StorylineHandle> storylineNamed(const StorylineId& id) const {
    const auto found = storylineIdMap_.find(id);
    return found == storylineIdMap_.end() ? std::nullopt : std::optional(found->second);
  }
  // Returns null for an unknown id. Callers turn that into the error code that fits their own
  // context, such as unknownElement or invalidSelection.
  [[nodiscard]] const ElementHandle* elementNamed(const std::string& text) const { return elementIds_.find(text); }

  // ---- Phase B: element records -------------------------------------------------------------
  void elementRecords() {
    const auto& elements = dto_.elements();
    records_.reserve(elements.size());
    for (std::size_t j = 0; j < elements.size(); ++j) records_.emplace_back(elementRecord(elements[j], j));
  }

  // Checks what can be decided from one element and the id tables alone. Rules that need the owner
  // or another element's record are postponed by noting the slot in offsetElements_ or
  // containers_, which membership(), definitions() and ropeChecks() work through later.
  ElementRecord elementRecord(const ElementDto& e, std::size_t j) {
    const detail::ElementTicks ticks = detail::elementTicksOf(e);
    // Whether an offset is allowed depends on the storyline that owns the element, and owners are
    // unknown until membership() has run. An offset of 0 needs no check.
    if (ticks.parallelOffset != 0) offsetElements_.push_back(static_cast<std::int32_t>(j));
    if (e.sourceExtendable() && (e.structure() != ElementStructure::content || e.mediaRange())) {
      throwModel(Code::invalidDuration, "only content without finite mediaRange can declare sourceExtendable");
    }
    if (e.structure() == ElementStructure::gap && (!e.parameters().empty() || e.inheritedAudioGain())) {
      throw ArgumentFailure("gap has no parameter source");
    }
    // An element without retime segments gets a null map, and later code tests retime() for
    // exactly that to tell a retimed element from a plain one.
    RetimeMap retime = e.retimeSegments().empty() ? nullptr : detail::retimeFromDto(e, ticks.duration);
    std::optional<StorylineHandle> container;
    if (const auto& id = e.containerStorylineId()) {
      container = storylineNamed(*id);
      if (!container) throwModel(Code::unknownStoryline, "unknown container Storyline " + id->value());
    }
    std::optional<ElementHandle> selected;
    if (const auto& id = e.selectedChildId()) {
      const ElementHandle* found = elementNamed(id->value());
      if (!found) throwModel(Code::invalidSelection, "unknown selected child " + id->value());
      selected = *found;
    }
    if (!container && e.containerViewMode() != ContainerViewMode::followDefinition) {
      throwModel(Code::invalidContainer, "non-container " + e.id().value() + " cannot have a fixed definition view");
    }
    // Elements are visited in ascending order, so containers_ is sorted by slot. The choice of a
    // definition's owner in definitions() depends on that order.
    if (container) containers_.push_back(static_cast<std::int32_t>(j));
    return detail::elementRecordOf(e, ticks, std::move(retime), container, selected);
  }

  [[nodiscard]] const ElementRecord& record(ElementHandle h) const { return *records_[at(h.slot())]; }
  [[nodiscard]] TimeDomain domainOf(StorylineHandle s) const { return storylineRecords_[at(s.slot())].timeDomain(); }

  // ---- Phase C: definition storylines -------------------------------------------------------
  static StorylineRecord::Instances directory(std::vector<ElementHandle> containers) {
    std::sort(containers.begin(), containers.end(),
              [](ElementHandle a, ElementHandle b) { return a.packedKey() < b.packedKey(); });
    std::vector<RadixEntry<ElementHandle>> entries;
    entries.reserve(containers.size());
    for (const ElementHandle h : containers) entries.emplace_back(h.packedKey(), h);
    return StorylineRecord::Instances::fromSortedUniqueEntries(entries);
  }

  // Groups containers by the storyline they show and rewrites that storyline's record with its
  // instances. The first container in element order becomes the owner. If elements 3, 7 and 9 all
  // show storyline 2, element 3 is the owner and 7 and 9 become additionalInstances. In the two
  // selection domains the containers are filed under their selected child instead, and the count
  // of 3 includes the owner.
  void definitions() {
    // Remembers the order in which groups first appear, because iterating the unordered_map would
    // give an unspecified order. childOrder below does the same for the selected children.
    std::vector<std::int32_t> groupOrder;
    std::unordered_map<std::int32_t, std::vector<ElementHandle>> groups;
    for (const std::int32_t j : containers_) {
      const std::int32_t s = records_[at(j)]->containerStoryline()->slot();
      auto [it, fresh] = groups.try_emplace(s);
      if (fresh) groupOrder.push_back(s);
      it->second.emplace_back(j, 1);
    }
    offsetDomains_.assign(storylineRecords_.size(), false);
    for (const std::int32_t s : groupOrder) {
      const auto& group = groups.at(s);
      StorylineRecord& definition = storylineRecords_[at(s)];
      const TimeDomain domain = definition.timeDomain();
      if (domain == TimeDomain::parallel) parallelDefinitions_.push_back(s);
      if (domain == TimeDomain::parallel || domain == TimeDomain::synchronizedSelection) offsetDomains_[at(s)] = true;
      std::optional<StorylineRecord::Instances> additional;
      std::optional<StorylineRecord::Selections> selections;
      std::int64_t count = 0;
      if (domain == TimeDomain::selection || domain == TimeDomain::synchronizedSelection) {
        std::vector<std::int64_t> childOrder;
        std::unordered_map<std::int64_t, std::vector<ElementHandle>> byChild;
        for (const ElementHandle c : group) {
          const auto& child = record(c).selectedChild();
          // A container without a selected child is left out of the map here but still counted in
          // the group. The loop over the records further down rejects it, so such a record does
          // not get past this method.
          if (!child) continue;
          auto [it, fresh] = byChild.try_emplace(child->packedKey());
          if (fresh) childOrder.push_back(child->packedKey());
          it->second.push_back(c);
        }
        StorylineRecord::Selections map = StorylineRecord::Selections::empty();
        for (const std::int64_t key : childOrder) map = map.set(key, directory(byChild.at(key)));
        selections = std::move(map);
        count = static_cast<std::int64_t>(group.size());
      } else if (group.size() > 1) {
        additional = directory(std::vector<ElementHandle>(group.begin() + 1, group.end()));
      }
      // The new record is complete before it is assigned, so its initializers can still read id,
      // root, name and sync intervals from the old record that it replaces.
      definition = StorylineRecord(StorylineRecord::Fields{
          .id = definition.id(),
          .root = definition.root(),
          .timeDomain = domain,
          .name = definition.name(),
          .owner = group.front(),
          .additionalInstances = std::move(additional),
          .alternativeSelections = std::move(selections),
          .alternativeInstanceCount = count,
          .syncIntervals = definition.syncIntervals(),
      });
    }
    // Selection checks, in element order.
    for (std::size_t j = 0; j < records_.size(); ++j) {
      const ElementRecord& c = *records_[j];
      if (!c.containerStoryline()) continue;
      const TimeDomain domain = domainOf(*c.containerStoryline());
      if (domain != TimeDomain::selection && domain != TimeDomain::synchronizedSelection) continue;
      const std::string& id = c.id().value();
      if (!c.selectedChild()) throwModel(Code::invalidSelection, id + " requires an selected child");
      const ElementRecord& child = record(*c.selectedChild());
      // A plain selection compares lengths only, and only for a view that follows its definition.
      // A fixed view may differ from the child here and has its range checked in ropeChecks().
      if (domain == TimeDomain::selection) {
        if (c.containerViewMode() == ContainerViewMode::followDefinition && c.duration() != child.duration()) {
          throwModel(Code::invalidSelection, id + " duration must equal its selected child");
        }
        continue;
      }
      // In a synchronized selection the child sits at its own offset and must cover the
      // container's whole source range. A child with offset 20 and duration 100 covers 20 to 120:
      // a source start of 30 with duration 80 ends at 110 and passes, while duration 95 ends at
      // 125 and is rejected. Both sums throw on tick overflow.
      const std::int64_t sourceEnd = checked::add_or_throw(c.sourceStart(), c.sourceDuration(), throwTickOverflow);
      const std::int64_t childEnd = checked::add_or_throw(child.parallelOffset(), child.duration(), throwTickOverflow);
      if (c.sourceDuration() != c.duration() || child.parallelOffset() > c.sourceStart() || sourceEnd > childEnd) {
        throwModel(Code::invalidSelection, id + " selected child does not cover its synchronized range");
      }
    }
  }

  // ---- Phase D: membership and placement ----------------------------------------------------
  void membership() {
    // Each record is stored once, in the slot the arena takes over at the end.
    ElementArena::checkRecordCount(static_cast<std::int64_t>(records_.size()));
    const std::size_t E = records_.size();
    // Elements that no storyline lists keep kNone in both tables. That is the normal state of an
    // element attached only through a connection, so code reading these tables has to allow for
    // it.
    ownerOf_.assign(E, kNone);
    positionOf_.assign(E, kNone);
    const auto& storylines = dto_.storylines();
    members_.resize(storylines.size());
    adjustments_.resize(storylines.size());
    for (std::size_t s = 0; s < storylines.size(); ++s) {
      const auto& ids = storylines[s].elementIds();
      auto& list = members_[s];
      list.reserve(ids.size());
      for (std::size_t p = 0; p < ids.size(); ++p) {
        const ElementHandle* h = elementNamed(ids[p].value());
        if (!h) throwModel(Code::unknownElement, "unknown Storyline member " + ids[p].value());
        list.push_back(*h);
        ownerOf_[at(h->slot())] = static_cast<std::int32_t>(s);
        positionOf_[at(h->slot())] = static_cast<std::int32_t>(p);
      }
      // One adjustment per member, parallel to members_[s]. transition() later overwrites the
      // entry of the member on a transition's right side; entries still at 0 mean there is no
      // shift before that member.
      adjustments_[s].assign(ids.size(), 0);
    }
    // A storyline that no container shows any more (or shows yet) keeps its members' offsets:
    // edits make such storylines, and a saved timeline must open again. The primary storyline
    // is never an offset domain.
    for (std::size_t s = 0; s < storylines.size(); ++s) {
      const TimeDomain domain = storylines[s].timeDomain();
      if (static_cast<std::int32_t>(s) != primary_.slot() &&
          (domain == TimeDomain::parallel || domain == TimeDomain::synchronizedSelection)) {
        offsetDomains_[s] = true;
      }
    }
    // An element with a nonzero offset must belong to a storyline marked in offsetDomains_. One
    // with no owner at all fails as well, and the owner < 0 test also keeps kNone from being used
    // as an index.
    for (const std::int32_t j : offsetElements_) {
      const std::int32_t owner = ownerOf_[at(j)];
      if (owner < 0 || !offsetDomains_[at(owner)]) {
        throwModel(Code::invalidContainer, "parallel offset is only valid in an offset time domain");
      }
    }
    for (const std::int32_t j : containers_) {
      const ElementRecord& c = *records_[at(j)];
      const TimeDomain domain = domainOf(*c.containerStoryline());
      if (domain != TimeDomain::selection && domain != TimeDomain::synchronizedSelection) continue;
      // The selected child can be dereferenced because definitions() has already rejected
      // selection containers without one. This check could not run there, since it needs ownerOf_.
      if (ownerOf_[at(c.selectedChild()->slot())] != c.containerStoryline()->slot()) {
        throwModel(Code::invalidSelection, c.id().value() + " selected child is outside its definition");
      }
    }
  }

  // ---- Phase E: transitions -----------------------------------------------------------------
  struct ImportedTransition {
    std::int32_t storyline;
    // Ticks by which the two sides overlap: the explicit reduction if one is given, else the full
    // duration for overlap timing and 0 for other timings.
    std::int64_t effectiveReduction;
    std::optional<std::int64_t> rightCoverage;  // a fragmented overlap's serial coverage
  };

  void transitions() {
    const auto& list = dto_.transitions();
    // With no transitions both boundary tables stay empty. That is fine for later phases: ropes()
    // reads them only where an adjustment is nonzero, and finish() tests boundarySlots_ for
    // emptiness.
    if (list.empty()) return;
    // Two slots per element, so that a boundary can be indexed by the element it belongs to.
    // fragments() and ropes() look up the boundary in front of a member at twice its slot.
    boundarySlots_.resize(2 * records_.size());
    boundaryTransition_.assign(2 * records_.size(), kNone);
    for (const TransitionDto& t : list) transition(t);
  }

  // Validates one transition, then records it under the same index in imported_ and
  // transitionRecords_, marks its boundary as taken and stores the shift of the right member.
  // Source ranges next to a container cannot be judged yet, so those transitions are queued for a
  // second geometry check in ropeChecks().
  void transition(const TransitionDto& t) {
    const std::string& id = t.id().value();
    const auto storyline = storylineNamed(t.storylineId());
    const ElementHandle* left = t.leftId() ? elementNamed(t.leftId()->value()) : nullptr;
    const ElementHandle* right = t.rightId() ? elementNamed(t.rightId()->value()) : nullptr;
    // Both endpoints must be known members of the named storyline, with the right one directly
    // after the left. A transition with only a right endpoint must stand before the first member,
    // and one with only a left endpoint after the last. A transition without endpoints is refused,
    // so later code may rely on at least one being present. The unknown-id tests come first
    // because the lines after them dereference the handles.
    const auto adjacent = [&] {
      if (!storyline || (!t.leftId() && !t.rightId())) return false;
      if ((t.leftId() && !left) || (t.rightId() && !right)) return false;
      const std::int32_t s = storyline->slot();
      if ((left && ownerOf_[at(left->slot())] != s) || (right && ownerOf_[at(right->slot())] != s)) return false;
      if (!left) return positionOf_[at(right->slot())] == 0;
      if (!right) return positionOf_[at(left->slot())] == static_cast<std::int32_t>(members_[at(s)].size()) - 1;
      return positionOf_[at(right->slot())] == positionOf_[at(left->slot())] + 1;
    };
    if (!adjacent()) throwModel(Code::invalidTransition, "transition " + id + " endpoints are not adjacent");
    if (domainOf(*storyline) != TimeDomain::serial) {
      throwModel(Code::invalidTransition, "nonserial definitions cannot contain serial transitions");
    }
    const std::int64_t duration = detail::positiveTicks(t.duration(), "transition duration");
    const std::int64_t startOffset = detail::exactTicks(t.startOffset());
    auto [effectDuration, phaseMap] = detail::transitionPhaseFromDto(duration, t.effectDuration(), t.phaseSegments());
    TransitionEffectWindowMap windows = detail::transitionWindowsFromDto(duration, startOffset, t.effectWindows());
    const std::optional<std::int64_t> reduction =
        detail::transitionOverlapReductionFromDto(t.timing(), duration, t.overlapReduction());
    const std::int64_t r = reduction.value_or(t.timing() == TransitionTiming::overlap ? duration : 0);
    const ElementRecord* leftRecord = left ? &record(*left) : nullptr;
    const ElementRecord* rightRecord = right ? &record(*right) : nullptr;
    std::optional<std::int64_t> rightCoverage;
    // When the right member is shorter than the overlap, the members after it help to cover it.
    // With r = 10 and durations 4, 3 and 5, the sum goes 4, 7, 12 and stops, giving a coverage of
    // 12. At the end of the list the sum may still be below r, and that smaller value is what goes
    // to the geometry check.
    if (rightRecord && rightRecord->duration() < r) {
      // The right member and those after it, one at a time while they cover less than r.
      const auto& list = members_[at(storyline->slot())];
      std::int64_t sum = rightRecord->duration();
      for (auto p = at(positionOf_[at(right->slot())]) + 1; sum < r && p < list.size(); ++p) {
        sum = checked::add_or_throw(sum, record(list[p]).duration(), throwTickOverflow);
      }
      rightCoverage = sum;
    }
    // A container's usable media depends on the content of its definition, which can be measured
    // only once the ropes exist. Source handles are therefore skipped here and checked later from
    // the roots.
    const bool nextToContainer =
        (leftRecord && leftRecord->containerStoryline()) || (rightRecord && rightRecord->containerStoryline());
    detail::validateTransitionGeometryRecords(
        duration, windows, leftRecord, reduction, rightRecord, startOffset, t.timing(),
        {.rightSerialCoverage = rightCoverage, .validateSourceHandles = !nextToContainer});
    TransitionRecord transition(t.id(), left ? std::optional(*left) : std::nullopt,
                                right ? std::optional(*right) : std::nullopt, duration, startOffset, t.timing(),
                                effectDuration, std::move(phaseMap), std::move(windows), reduction, t.payloadRef());
    // A repeated id and a second transition on an occupied boundary are refused with the same
    // error code.
    const auto slot = at(transition.boundaryKey() >> 16);
    if (transitionMap_.find(id) != nullptr || boundarySlots_[slot]) {
      throwModel(Code::duplicateTransitionId, "duplicate transition " + id);
    }
    boundarySlots_[slot] = id;
    // imported_.size() is the index this transition is about to get, so this line and the next
    // must stay ahead of the push_back into imported_.
    boundaryTransition_[slot] = static_cast<std::int32_t>(imported_.size());
    if (nextToContainer) containerTransitions_.push_back(static_cast<std::int32_t>(imported_.size()));
    // The shift is stored with the member after the boundary. A transition at the end of a
    // storyline has no such member and leaves the adjustments alone.
    if (right)
      adjustments_[at(storyline->slot())][at(positionOf_[at(right->slot())])] = transition.transitionAdjustment();
    imported_.push_back({storyline->slot(), r, rightCoverage});
    // This copy has to be made before the next line moves the record into the id map. Later phases
    // use the vector, which keeps list order and can be indexed.
    transitionRecords_.push_back(transition);
    transitionMap_.set(id, std::move(transition));
  }

  // ---- Phase F: fragmented overlaps ---------------------------------------------------------
  void fragments() {
    for (std::size_t i = 0; i < transitionRecords_.size(); ++i) {
      const TransitionRecord& t = transitionRecords_[i];
      if (!t.right()) continue;
      const std::int64_t r = imported_[i].effectiveReduction;
      std::int64_t covered = record(*t.right()).duration();
      if (covered >= r) continue;
      const auto& list = members_[at(imported_[i].storyline)];
      for (auto p = at(positionOf_[at(t.right()->slot())]) + 1; covered < r && p < list.size(); ++p) {
        if (boundarySlots_[at(list[p].slot()) * 2]) {
          throwModel(Code::invalidTransition, "fragmented transition " + t.id().value() + " crosses another boundary");
        }
        covered = checked::add_or_throw(covered, record(list[p]).duration(), throwTickOverflow);
      }
    }
  }

  // ---- Phase G: interval trees and ropes ----------------------------------------------------
  void ropes() {
    // Only parallel storylines that some container shows get an interval tree. Each entry spans
    // from the member's offset to offset plus duration, and the entries are sorted with the tree's
    // own comparison before the build.
    for (const std::int32_t s : parallelDefinitions_) {
      std::vector<SyncIntervalEntry> entries;
      entries.reserve(members_[at(s)].size());
      for (const ElementHandle h : members_[at(s)]) {
        const ElementRecord& e = record(h);
        entries.emplace_back(h, e.parallelOffset(),
                             checked::add_or_throw(e.parallelOffset(), e.duration(), throwTickOverflow));
      }
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return detail::compareSyncEntries(a, b) < 0; });
      storylineRecords_[at(s)] = storylineRecords_[at(s)].withSyncIntervals(SyncIntervalNode::build(entries));
    }
    std::vector<std::int64_t> durations;
    for (std::size_t s = 0; s < members_.size(); ++s) {
      const auto& list = members_[s];
      const auto& adjustments = adjustments_[s];
      const bool serial = storylineRecords_[s].timeDomain() == TimeDomain::serial;
      durations.assign(list.size(), 0);
      // Only serial storylines put durations into their rope. In other domains each member counts
      // as 0, because position in the list says nothing about time there. Adjustments are 0 there
      // too, as transition() refuses nonserial storylines.
      if (serial) {
        for (std::size_t k = 0; k < list.size(); ++k) durations[k] = record(list[k]).duration();
      }
      // Valid only for a member with a nonzero adjustment. Such a member is the right side of a
      // transition, so its table entry holds a real index; for others it may be kNone or the table
      // may be empty. Both callbacks below test the adjustment first for this reason.
      const auto transitionBefore = [&](std::int64_t k) -> const TransitionRecord& {
        return transitionRecords_[at(boundaryTransition_[at(list[at(k)].slot()) * 2])];
      };
      const RopeEditor::EffectBoundAt starts = [&](std::int64_t k) {
        return adjustments[at(k)] == 0 ? 0 : transitionBefore(k).minimumEffectOffset();
      };
      const RopeEditor::EffectBoundAt ends = [&](std::int64_t k) {
        return adjustments[at(k)] == 0 ? 0 : transitionBefore(k).maximumEffectEnd();
      };
      RopeRoot root = storylineRope_.buildWithTransitions(list, durations, adjustments, starts, ends);
      // The root is bound to its storyline before it is moved into the record. All storyline ropes
      // share one editor, which finish() freezes once.
      storylineRope_.attachRoot(root, StorylineHandle(static_cast<std::int32_t>(s), 1));
      storylineRecords_[s] = storylineRecords_[s].withRoot(std::move(root));
    }
  }

  // ---- Phase H: checks that need the ropes --------------------------------------------------
  [[nodiscard]] detail::StorylineLookup storylines() const {
    return [this](StorylineHandle h) -> const StorylineRecord& { return storylineRecords_[at(h.slot())]; };
  }
  [[nodiscard]] detail::ElementLookup elements() const {
    return [this](ElementHandle h) -> const ElementRecord& { return record(h); };
  }

  void ropeChecks() {
    for (const TransitionRecord& t : transitionRecords_) {
      const auto& windows = t.effectWindows();
      if (!windows) continue;
      // The right member's start marks the boundary. Without a right member the transition stands
      // at the end, so the boundary is the full span. With a span of 100 and a prefix of 60, the
      // check receives 40 ticks after the boundary and 60 before it.
      const ElementHandle member = t.right() ? *t.right() : *t.left();
      const RopeRoot& root = storylineRecords_[at(ownerOf_[at(member.slot())])].root();
      const std::int64_t span = root->span();
      const std::int64_t p = t.right() ? storylineRope_.prefixSpan(root, positionOf_[at(member.slot())]) : span;
      detail::validateTransitionEffectWindowPlacement(*windows, span - p, p);
    }
    const auto storylineOf = storylines();
    const auto elementOf = elements();
    for (const std::int32_t j : containers_) {
      const ElementRecord& c = *records_[at(j)];
      const detail::DefinitionRange range = detail::containerDefinitionRangeFromRoots(c, storylineOf, elementOf);
      const TimeDomain domain = domainOf(*c.containerStoryline());
      const std::string& id = c.id().value();
      // A view that follows its definition must show all of it at normal speed. For a range of 10
      // to 50, source start must be 10 and both durations 40. Synchronized selections are exempt
      // because definitions() checked their range against the child, and an empty range gives no
      // length to compare with.
      if (c.containerViewMode() == ContainerViewMode::followDefinition) {
        if (c.retime()) throwModel(Code::invalidContainer, "retimed container view " + id + " must be marked fixed");
        if (domain == TimeDomain::synchronizedSelection || range.start == range.end) continue;
        const std::int64_t length = range.end - range.start;
        if (c.sourceStart() != range.start || c.sourceDuration() != length || c.duration() != length) {
          throwModel(Code::invalidContainer, "full container view " + id + " must equal its child span");
        }
        continue;
      }
      // A fixed view needs at least one source tick, may not begin before the range, and may
      // differ in source and timeline duration only when retimed. The upper limit does not apply
      // to serial definitions: with a range of 0 to 100, a source of 30 to 110 is refused in a
      // parallel definition but accepted in a serial one.
      const std::int64_t sourceEnd = checked::add_or_throw(c.sourceStart(), c.sourceDuration(), throwTickOverflow);
      if (c.sourceStart() < range.start || c.sourceDuration() < 1 ||
          (c.sourceDuration() != c.duration() && !c.retime()) ||
          (domain != TimeDomain::serial && sourceEnd > range.end)) {
        throwModel(Code::invalidContainer, "fixed container view " + id + " is outside its child span");
      }
    }
    const detail::MediaRangeOf mediaRange = [&](const ElementRecord& e) {
      return detail::transitionMediaRangeFromRoots(e, storylineOf, elementOf);
    };
    // Second geometry check for transitions beside a container, now with media ranges derived from
    // the finished roots. It passes the resolved reduction and the coverage saved by transition(),
    // so neither is computed again.
    for (const std::int32_t i : containerTransitions_) {
      const TransitionRecord& t = transitionRecords_[at(i)];
      detail::validateTransitionGeometryRecords(
          t.duration(), t.effectWindows(), t.left() ? &record(*t.left()) : nullptr, imported_[at(i)].effectiveReduction,
          t.right() ? &record(*t.right()) : nullptr, t.startOffset(), t.timing(),
          {.mediaRange = mediaRange, .rightSerialCoverage = imported_[at(i)].rightCoverage});
    }
  }

  // ---- Phase I: connections -----------------------------------------------------------------
  void connections() {
    const auto& list = dto_.connections();
    scopeHint_.assign(records_.size(), kNone);
    if (list.empty()) return;
    byTarget_.resize(records_.size());
    byAnchor_.resize(records_.size());
    for (const ConnectionDto& c : list) {
      const std::string& id = c.id().value();
      if (connectionIds_.find(id) != nullptr) throwModel(Code::duplicateConnectionId, "duplicate connection " + id);
      const ElementHandle* anchor = elementNamed(c.anchorId().value());
      const ElementHandle* target = elementNamed(c.targetId().value());
      if (!anchor || !target) throwModel(Code::unknownElement, "unknown connection endpoint " + id);
      const std::int64_t anchorTime = detail::exactTicks(c.anchorTime());
      const std::int64_t targetTime = detail::exactTicks(c.targetTime());
      // Both ends are inclusive: on an element of 50 ticks, the points 0 and 50 are accepted and
      // 51 is not.
      if (anchorTime < 0 || anchorTime > record(*anchor).duration() || targetTime < 0 ||
          targetTime > record(*target).duration()) {
        throwModel(Code::invalidConnectionPoint, "connection " + id + " point is outside an endpoint");
      }
      ConnectionRecord connection(c.id(), *anchor, *target, anchorTime, targetTime);
      // An element can be the target of one connection at most. This gives each attached element a
      // single anchor, which is what lets scopeOf() walk upward without branching.
      auto& slot = byTarget_[at(target->slot())];
      if (slot) throwModel(Code::multipleOwners, "connection target " + c.targetId().value() + " has multiple owners");
      // The id leads to the target's handle rather than to the record. Since a target has one
      // connection, the handle is enough to find it in byTarget_.
      connectionIds_.set(id, *target);
      slot = connection;
      byAnchor_[at(anchor->slot())].push_back(std::move(connection));
      // Stays parallel to the DTO's connection list, so finish() can pair targets_[i] with the
      // side of list[i].
      targets_.push_back(*target);
      const std::int32_t anchorOwner = ownerOf_[at(anchor->slot())];
      // Passes the storyline down from the anchor when it is already known. If the anchor is
      // itself attached by a connection further down the list, nothing is known yet and scopeOf()
      // works it out later.
      const std::int32_t hint = anchorOwner >= 0 ? anchorOwner : scopeHint_[at(anchor->slot())];
      if (hint >= 0) scopeHint_[at(target->slot())] = hint;
    }
  }

  // Collects the connections by ascending target slot instead of list order. It copies them
  // because byTarget_ is still needed by scopeOf() and finish().
  [[nodiscard]] std::vector<ConnectionRecord> connectionsInTargetOrder() const {
    std::vector<ConnectionRecord> ordered;
    ordered.reserve(targets_.size());
    for (const auto& slot : byTarget_) {
      if (slot) ordered.push_back(*slot);
    }
    return ordered;
  }

  [[nodiscard]] bool isTarget(ElementHandle h) const { return !byTarget_.empty() && byTarget_[at(h.slot())]; }

  // Finds the storyline an attached element finally hangs from by going from target to anchor
  // until it meets a stored hint or an element that is no target. Suppose C hangs on B and B on A
  // in storyline 2, with C's connection listed first. C got no hint, since B had none then, so the
  // walk goes from C to B, finds 2 there and stores it for C.
  std::int32_t scopeOf(ElementHandle element) {
    const auto noScope = [] { throw StateFailure("connected element has no Storyline scope"); };
    if (scopeHint_[at(element.slot())] >= 0) return scopeHint_[at(element.slot())];
    if (!isTarget(element)) {
      if (ownerOf_[at(element.slot())] < 0) noScope();
      return ownerOf_[at(element.slot())];
    }
    std::vector<ElementHandle> walk;
    ElementHandle h = element;
    std::int32_t scope = kNone;
    while (true) {
      if (scopeHint_[at(h.slot())] >= 0) {
        scope = scopeHint_[at(h.slot())];
        break;
      }
      if (!isTarget(h)) {
        scope = ownerOf_[at(h.slot())];
        if (scope < 0) noScope();
        break;
      }
      walk.push_back(h);
      h = byTarget_[at(h.slot())]->anchor();
      // A chain without repeats cannot hold more elements than there are records, so a longer walk
      // must be going in circles. The limit turns an endless loop into an exception.
      if (walk.size() > records_.size()) noScope();
    }
    // Stores the result for every element passed on the way, so later calls along the same chain
    // stop early.
    for (const ElementHandle w : walk) scopeHint_[at(w.slot())] = scope;
    return scope;
  }

  // ---- Phases J and K: orders, reaches, indexes, tour, the first version ---------------------
  TimelineKernel finish() {
    VersionRoots roots;
    std::vector<std::int64_t> keyOrder;
    std::unordered_map<std::int64_t, std::vector<ElementHandle>> orders;
    const auto& list = dto_.connections();
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Each storyline has two order ropes, one per side, packed into one key: storyline 3 gives 6
      // for above and 7 otherwise. Within a key, targets keep the order of the connection list.
      const std::int64_t key =
          static_cast<std::int64_t>(scopeOf(targets_[i])) * 2 + (list[i].side() == ConnectionSide::above ? 0 : 1);
      auto [it, fresh] = orders.try_emplace(key);
      if (fresh) keyOrder.push_back(key);
      it->second.push_back(targets_[i]);
    }
    RopeEditor orderRope(RopeState::empty(), RopeEditor::kStorylineLeafCapacity);
    std::vector<RadixEntry<RopeRoot>> orderRoots;
    for (const std::int64_t key : keyOrder) {
      RopeRoot root = orderRope.buildUniform(orders.at(key));
      // The key, not a storyline slot, is used as the handle's slot here. The order ropes live in
      // their own editor, so these handles do not mix with those of the storyline ropes.
      orderRope.attachRoot(root, StorylineHandle(static_cast<std::int32_t>(key), 1));
      orderRoots.emplace_back(key, std::move(root));
    }
    roots.connectionOrderRoots = PersistentRadix<RopeRoot>::empty().setAll(orderRoots);

    std::vector<std::optional<std::vector<ConnectionRecord>>> anchorLists;
    if (!list.empty()) {
      anchorLists.resize(records_.size());
      for (std::size_t j = 0; j < byAnchor_.size(); ++j) {
        // Copied rather than moved, because byAnchor_ is read again for the anchor indexes and for
        // the ownership tour. Elements without connections keep an empty optional.
        if (!byAnchor_[j].empty()) anchorLists[j] = byAnchor_[j];
      }
    }
    // Must be complete before the anchor indexes are built, since each connection's contribution
    // there depends on the reach of its target. A target without a reach entry is passed on as
    // nullopt.
    ConnectionReachBuild reach = detail::buildConnectionReach(
        anchorLists, records_.size(), [this](std::size_t slot) -> const ElementRecord& { return *records_[slot]; });
    if (!list.empty()) {
      std::vector<std::optional<AnchorConnectionIndex>> anchors(records_.size());
      for (std::size_t j = 0; j < byAnchor_.size(); ++j) {
        if (byAnchor_[j].empty()) continue;
        anchors[j] = AnchorConnectionIndex::fromRecords(byAnchor_[j], [&](const ConnectionRecord& r) {
          const ConnectionReach* targetReach = reach.reaches.find(r.target().packedKey());
          return detail::connectionContributionFrom(r, record(r.target()).duration(),
                                                    targetReach ? std::optional(*targetReach) : std::nullopt);
        });
      }
      roots.anchorIndexes = PersistentHandleIndex<AnchorConnectionIndex>::takeOwnership(
          std::move(anchors), std::vector<std::uint16_t>(records_.size(), 1));
      // From here on byTarget_ is moved from, so isTarget(), scopeOf() and
      // connectionsInTargetOrder() must not be called any more.
      roots.connectionsByTarget = PersistentHandleIndex<ConnectionRecord>::takeOwnership(
          std::move(byTarget_), std::vector<std::uint16_t>(records_.size(), 1));
    }
    OwnershipEulerEditor tour =
        OwnershipEulerEditor::build(detail::buildEulerTokenChunks(dto_, storylineIdMap_, members_, byAnchor_));

    std::int64_t retimedContainers = 0;
    // The conditional applies to the whole && expression, so a record adds 1 only if it is a
    // container and has a retime map.
    for (const auto& r : records_) retimedContainers += r->containerStoryline() && r->retime() ? 1 : 0;
    std::vector<RadixEntry<StorylineRecord>> storylineEntries;
    storylineEntries.reserve(storylineRecords_.size());
    for (std::size_t s = 0; s < storylineRecords_.size(); ++s) {
      // Keys are the storyline slots in ascending order, which meets the sorted and unique demand
      // of the map built from them. The records are moved, so domainOf() and storylines() are of
      // no use after this loop.
      storylineEntries.emplace_back(static_cast<std::int64_t>(s), std::move(storylineRecords_[s]));
    }
    roots.elements = ElementArena::fromRecordRefs(records_);
    roots.storylineRopes = storylineRope_.freeze();
    roots.ownership = tour.freeze();
    roots.storylines = StorylineMap::fromSortedUniqueEntries(storylineEntries);
    roots.storylineIds = std::move(storylineIds_);
    roots.elementIds = PersistentOverlayIndex<ElementHandle>::takeOwnership(std::move(elementIds_));
    roots.connectionIds = PersistentOverlayIndex<ElementHandle>::takeOwnership(std::move(connectionIds_));
    roots.connectionOrderRopes = orderRope.freeze();
    roots.connectionReaches = std::move(reach.reaches);
    roots.smallestReachStart = reach.smallestReachStart;
    roots.largestReachEnd = reach.largestReachEnd;
    roots.transitions = PersistentOverlayIndex<TransitionRecord>::takeOwnership(std::move(transitionMap_));
    // Filled only if there are transitions. The list of 1s has to match the table's length of two
    // slots per element.
    if (!boundarySlots_.empty()) {
      roots.transitionBoundaries = PersistentHandleIndex<std::string>::takeOwnership(
          std::move(boundarySlots_), std::vector<std::uint16_t>(2 * records_.size(), 1));
    }
    roots.retimedContainerCount = retimedContainers;
    roots.primaryStoryline = primary_;
    roots.storylineCount = static_cast<std::int64_t>(dto_.storylines().size());

    // The first version describes itself as a full rebuild instead of listing single changes.
    auto change = std::make_shared<VersionChangeData>();
    change->fullRebuild = true;
    change->flags = change_flags::fullRebuild | change_flags::allSix;
    auto version = std::make_shared<const TimelineVersion>(0, std::move(roots), std::make_shared<VersionLineage>(),
                                                           false, std::shared_ptr<const VersionChangeData>(change));
    return detail::KernelWriterAccess::make(dto_.id(), dto_.name(), dto_.format(), std::move(version));
  }

  // Held by reference and read until the end of finish(), so the DTO must outlive this object.
  // importDto() ensures that by running a temporary within one expression.
  const TimelineDto& dto_;
  // Used for lookups during the import. storylineIds_ holds the same pairs in the persistent form
  // that goes into the version.
  std::unordered_map<StorylineId, StorylineHandle> storylineIdMap_;
  StorylineIdIndex storylineIds_;
  std::vector<StorylineRecord> storylineRecords_;
  StorylineHandle primary_ = StorylineHandle(0, 1);
  PersistentOverlayIndex<ElementHandle>::Base elementIds_;
  std::vector<ArenaRecordRef<ElementRecord>> records_;
  std::vector<std::int32_t> containers_;
  std::vector<std::int32_t> offsetElements_;
  // Storyline slot and position in that storyline for each element slot, or kNone in both for an
  // element that no storyline lists.
  std::vector<std::int32_t> ownerOf_;
  std::vector<std::int32_t> positionOf_;
  std::vector<std::vector<ElementHandle>> members_;
  std::vector<std::vector<std::int64_t>> adjustments_;
  // Slots of the parallel storylines shown by at least one container, each listed once.
  std::vector<std::int32_t> parallelDefinitions_;
  // Per storyline, whether its members may carry a nonzero parallel offset. definitions() sets the
  // size and the first entries, and membership() adds storylines without a container.
  std::vector<bool> offsetDomains_;
  // Transitions, in exchange-form order.
  PersistentOverlayIndex<TransitionRecord>::Base transitionMap_;
  std::vector<TransitionRecord> transitionRecords_;
  // Shares its indexes with transitionRecords_; the values in boundaryTransition_ and
  // containerTransitions_ point into both.
  std::vector<ImportedTransition> imported_;
  // The transition id at each boundary, empty where there is none. boundaryTransition_ uses the
  // same slots but holds the index into transitionRecords_.
  std::vector<std::optional<std::string>> boundarySlots_;
  std::vector<std::int32_t> boundaryTransition_;
  std::vector<std::int32_t> containerTransitions_;
  RopeEditor storylineRope_{RopeState::empty(), RopeEditor::kStorylineLeafCapacity};
  // Connections.
  PersistentOverlayIndex<ElementHandle>::Base connectionIds_;
  std::vector<std::optional<ConnectionRecord>> byTarget_;
  std::vector<std::vector<ConnectionRecord>> byAnchor_;
  std::vector<ElementHandle> targets_;
  // Known storyline slot for attached elements, filled by connections() where the anchor allows it
  // and completed by scopeOf(). kNone means not resolved yet, not an error.
  std::vector<std::int32_t> scopeHint_;
};

}  // namespace

TimelineKernel TimelineKernel::importDto(const TimelineDto& dto) { return Import(dto).run(); }

}  // namespace velmor::timeline
