// Time editing: element durations, container span propagation and the checks edits run first.

#include "kernel_internal.hpp"
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/engine/tick_conversion.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {

using Code = TimelineModelErrorCode;

// The map key is dropped and just the container handle reaches f. Without a map of instances, f is
// not called at all.
template <class F>
void forEachInstance(const std::optional<StorylineRecord::Instances>& instances, F&& f) {
  if (!instances) return;
  instances->forEach([&](std::int64_t, const ElementHandle& handle) { f(handle); });
}

}  // namespace

// ---- Lookups and checks -----------------------------------------------------------------------

std::pair<std::int64_t, std::int64_t> TimelineTransaction::containerDefinitionRange(
    const ElementRecord& container) const {
  // The container comes in as a record, so a changed copy that has not been written yet can be
  // measured too. Its child storyline and selected child are read through this transaction.
  const detail::DefinitionRange range = detail::containerDefinitionRangeFromRoots(
      container, [this](StorylineHandle s) -> const StorylineRecord& { return storyline(s); },
      [this](ElementHandle e) -> const ElementRecord& { return element(e); });
  return {range.start, range.end};
}

// Takes two lookups: the boundary key gives a transition id, and the id gives the record. A miss
// at either step means no transition. The result is a copy, so it does not follow later edits.
std::optional<TransitionRecord> TimelineTransaction::transitionByBoundaryKey(std::int64_t key) const {
  const std::string* id = working_.transitionBoundaries.find(key);
  if (!id) return std::nullopt;
  const TransitionRecord* record = working_.transitions.find(*id);
  return record ? std::optional(*record) : std::nullopt;
}

// Side 0 is the boundary in front of e. A transition between two members is stored under the
// right-hand one, so a clip's trailing transition is found through its successor.
std::optional<TransitionRecord> TimelineTransaction::transitionAtBoundary(ElementHandle e) const {
  return transitionByBoundaryKey(detail::boundaryKeyOf(e, 0));
}

// Side 1 is the boundary behind e, for a clip that has no successor to hold the key.
std::optional<TransitionRecord> TimelineTransaction::transitionAtEnd(ElementHandle e) const {
  return transitionByBoundaryKey(detail::boundaryKeyOf(e, 1));
}

// Checks the transitions on both sides of a member before its new version is written: record
// stands in for the member, while the clips beyond it come from current state. duration is passed
// separately because setDurationTicks may supply a record other than the one it writes.
void TimelineTransaction::validateTransitionHandles(std::int64_t duration, ElementHandle e, std::int64_t position,
                                                    const ElementRecord& record, StorylineHandle s) {
  if (working_.transitions.length() == 0) return;
  const std::optional<TransitionRecord> leading = transitionAtBoundary(e);
  const RopeRoot& root = storyline(s).root();
  const std::optional<TransitionRecord> trailing = root && position + 1 < root->count()
                                                       ? transitionAtBoundary(rope().elementAt(root, position + 1))
                                                       : transitionAtEnd(e);
  for (const auto* t : {&leading, &trailing}) {
    // The clip must cover at least the ticks the transition overlaps: with a reduction of 12, a
    // duration of 12 passes and 11 throws.
    if (*t && duration < (*t)->effectiveOverlapReduction()) {
      detail::throwModel(Code::invalidTransition, "duration would exceed an adjacent transition handle");
    }
  }
  if (leading) validateTransitionGeometry(*leading, leading->left() ? &element(*leading->left()) : nullptr, &record);
  if (trailing) {
    validateTransitionGeometry(*trailing, &record, trailing->right() ? &element(*trailing->right()) : nullptr);
  }
}

// A null left or right means that the transition has a clip on one side only, which the geometry
// check treats as a fade to or from black.
void TimelineTransaction::validateTransitionGeometry(const TransitionRecord& t, const ElementRecord* left,
                                                     const ElementRecord* right,
                                                     std::optional<std::int64_t> rightSerialCoverage) {
  const detail::StorylineLookup storylines = [this](StorylineHandle s) -> const StorylineRecord& {
    return storyline(s);
  };
  const detail::ElementLookup elements = [this](ElementHandle e) -> const ElementRecord& { return element(e); };
  // The callback measures a container only when a source handle check asks for it. It refers to
  // the two local lookups, so options must not outlive this call.
  detail::TransitionGeometryOptions options{
      .mediaRange =
          [&](const ElementRecord& r) { return detail::transitionMediaRangeFromRoots(r, storylines, elements); },
      .rightSerialCoverage = rightSerialCoverage,
  };
  // Without a phase value the overlap is passed as nullopt, and the callee then derives it from
  // the timing.
  detail::validateTransitionGeometryRecords(t.duration(), t.effectWindows(), left,
                                            t.phase() ? t.phase()->overlapReduction() : std::nullopt, right,
                                            t.startOffset(), t.timing(), options);
}

// Covers callers that hold a changed record but no position. Connected and detached elements have
// no neighbours in a rope, so they pass without a check.
void TimelineTransaction::validateAdjacentTransitionsForRecord(ElementHandle e, const ElementRecord& replacement) {
  if (working_.transitions.length() == 0 || connectionOf(e)) return;
  RopeMemberLocation at;
  try {
    // locate throws for an element it cannot place, which here just means there are no adjacent
    // transitions to check.
    at = rope().locate(e);
  } catch (const StateFailure&) {
    return;
  }
  if (at.storylinePacked < 0) return;
  // The storyline slot sits above the low 16 bits of the packed key, so 0x30001 yields slot 3.
  validateTransitionHandles(replacement.duration(), e, at.index, replacement,
                            StorylineHandle(static_cast<std::int32_t>(at.storylinePacked >> 16), 1));
}

// An element can be the target of one connection and the anchor of several, and both roles limit
// how short it may get. A point exactly at the end is allowed: with an anchor time of 40, a
// duration of 40 passes and 39 throws.
void TimelineTransaction::validateConnectionPointsForDuration(ElementHandle e, std::int64_t duration) const {
  if (const ConnectionRecord* c = connectionOf(e); c && duration < c->targetTime()) {
    detail::throwModel(Code::invalidConnectionPoint, "duration places the target connection point outside its clip");
  }
  const AnchorConnectionIndex* anchored = working_.anchorIndexes.find(e.packedKey());
  if (!anchored) return;
  for (const ConnectionRecord& c : *anchored) {
    if (duration < c.anchorTime()) {
      detail::throwModel(Code::invalidConnectionPoint, "duration places an anchor connection point outside its clip");
    }
  }
}

void TimelineTransaction::validateSynchronizedDefinitionRange(const StorylineRecord& s,
                                                              const SyncIntervalTree& tree) const {
  // The tree is a parameter because callers check it before storing it in s. An empty definition
  // is tolerated as long as no container owns it.
  if (s.owner() && !tree) detail::throwModel(Code::invalidContainer, "an instantiated sync definition cannot be empty");
  if (!tree) return;
  const auto check = [&](ElementHandle container) {
    const ElementRecord& c = element(container);
    // Containers in other view modes are resized by propagateContainerSpan, so only fixed views
    // can be broken by the edit. With members covering 20 to 90, a view of 30 to 90 passes and one
    // of 10 to 60 throws.
    if (c.containerViewMode() != ContainerViewMode::fixedRange) return;
    const std::int64_t end = detail::timelineAdd(c.sourceStart(), c.sourceDuration());
    if (c.sourceStart() < tree->minStart() || end > tree->maxEnd()) {
      detail::throwModel(Code::invalidContainer, "sync edit would invalidate fixed view " + c.id().value());
    }
  };
  if (s.owner()) check(*s.owner());
  forEachInstance(s.additionalInstances(), check);
}

void TimelineTransaction::validateRecordWithinMedia(const ElementRecord& next, const ElementRecord& old) const {
  std::optional<std::int64_t> start = next.mediaStart();
  // With no known media start, a content clip that cannot be extended is held to its old source
  // range. If the old range was 100 to 150 and no media duration is known, a new range of 100 to
  // 160 is refused while 110 to 150 passes.
  if (!start && next.structure() == ElementStructure::content && !next.sourceExtendable()) start = old.sourceStart();
  const std::int64_t length = next.mediaDuration().value_or(old.sourceDuration());
  detail::validateSourceWithinMediaTicks(length, start, next.sourceDuration(), next.sourceStart());
}

// ---- Durations --------------------------------------------------------------------------------

void TimelineTransaction::setDuration(ElementHandle handle, const RationalTime& duration) {
  runAtomically([&] {
    const std::int64_t ticks = detail::positiveTicks(duration, "duration");
    ElementRecord record = element(handle);
    // Inherited gain is laid out over the clip's duration, so it is stretched from the old length
    // to the new one. The result travels in record and is stored by the same write as the
    // duration.
    if (record.inheritedAudioGain()) {
      record =
          record.copyWith({.inheritedAudioGain = record.inheritedAudioGain()->stretched(record.duration(), ticks)});
    }
    setDurationTicks(handle, ticks, record, {.allowContainer = false});
  });
}

// Resizes one element and whatever depends on its length. base may be an edited copy of the stored
// element, and its other changes are written along with the new duration. The path depends on
// where the element lives: on a connection, in a parallel storyline, in an ordinary rope, or as a
// choice of a selection.
void TimelineTransaction::setDurationTicks(ElementHandle handle, std::int64_t ticks, const ElementRecord& base,
                                           const DurationOptions& options) {
  if (base.retime() && base.retime()->projectDuration() != ticks && !options.allowExplicitRetimeRewrite) {
    throw StateFailure(
        "setDuration cannot implicitly rewrite an explicit retime map; use setRetimeMap or a retime-aware trim "
        "operation");
  }
  // setDuration clears allowContainer, whereas span propagation resizes containers through this
  // same method.
  if (!options.allowContainer && base.containerStoryline()) {
    throw StateFailure("container duration is derived from its child Storyline; use a container-view operation");
  }
  validateConnectionPointsForDuration(handle, ticks);
  ElementRecord resized = base.copyWith({.duration = ticks});

  if (const ConnectionRecord* found = connectionOf(handle)) {
    // Copied, so the steps after the write do not rely on the found pointer. A connected element
    // has no rope position, which is why this branch returns before locateMember.
    const ConnectionRecord c = *found;
    writeElement(handle, std::move(resized));
    replaceAnchor(c);
    refreshConnectionReach(c.anchor());
    return;
  }
  const RopeMemberLocation at = locateMember(handle);
  if (at.storylinePacked < 0) throw StateFailure("detached element cannot be retimed");
  const StorylineHandle s(static_cast<std::int32_t>(at.storylinePacked >> 16), 1);
  const StorylineRecord record = storyline(s);

  if (record.timeDomain() == TimeDomain::parallel) {
    // Resizing moves only the end: a member at offset 20 going from 30 to 50 ticks changes its
    // interval from 20..50 to 20..70. The old interval is rebuilt from base, so base must still
    // carry the stored offset and duration.
    const std::int64_t start = base.parallelOffset();
    const SyncIntervalEntry before(handle, start, detail::timelineAdd(start, base.duration()));
    const SyncIntervalEntry after(handle, start, detail::timelineAdd(start, ticks));
    // Only definitions keep a tree; other parallel storylines place members by offset alone.
    if (record.syncIntervals() || record.owner()) {
      const SyncIntervalTree tree =
          SyncIntervalNode::insert(SyncIntervalNode::remove(record.syncIntervals(), before), after);
      // The edited tree is checked before it is stored, while the fixed views still have their
      // current ranges.
      validateSynchronizedDefinitionRange(record, tree);
      putStoryline(s, record.withSyncIntervals(tree));
    }
    writeElement(handle, std::move(resized));
    // Must come last, since it reads the storyline again and takes the span from the tree stored
    // above.
    propagateContainerSpan(s);
    return;
  }

  if (!record.alternativeSelections()) {
    const ElementRecord& replacement = options.transitionReplacement ? *options.transitionReplacement : resized;
    validateTransitionHandles(ticks, handle, at.index, replacement, s);
    if (record.timeDomain() == TimeDomain::serial) {
      // Serial positions follow from the durations held in the rope, so the rope entry and the
      // element record must change together. Overlap coverage is checked on old and new roots
      // before the new one is installed.
      const RopeRoot next = rope().updateDuration(record.root(), at.index, ticks);
      validateFragmentedOverlapCoverage(record.root(), next, at.index);
      setRoot(s, next);
    }
    writeElement(handle, std::move(resized));
    return;
  }

  // A choice of a selection definition: the containers that select it follow or are checked.
  std::vector<ElementHandle> selecting;
  if (const StorylineRecord::Instances* instances = record.alternativeSelections()->find(handle.packedKey())) {
    // The handles are collected first because containers are rewritten further down.
    instances->forEach([&](std::int64_t, const ElementHandle& c) { selecting.push_back(c); });
  }
  const detail::StorylineLookup storylines = [this](StorylineHandle h) -> const StorylineRecord& {
    return storyline(h);
  };
  const std::int64_t choiceEnd = detail::timelineAdd(base.parallelOffset(), ticks);
  std::vector<ElementHandle> following;
  for (const ElementHandle c : selecting) {
    const ElementRecord& container = element(c);
    const std::int64_t viewEnd = detail::timelineAdd(container.sourceStart(), container.sourceDuration());
    const bool synchronized = detail::definitionUsesSynchronizedSelection(container, storylines);
    const bool fixed = container.containerViewMode() == ContainerViewMode::fixedRange;
    // A synchronized view uses the choice's own offset: offset 100 with 40 ticks accepts a view of
    // 110 to 135, but 30 ticks end at 130 and fail. Other selections count from zero, so a fixed
    // view of 10 to 60 needs at least 60 ticks. Views that are neither simply follow.
    const bool fits = synchronized ? container.sourceStart() >= base.parallelOffset() && viewEnd <= choiceEnd
                                   : !fixed || ticks >= viewEnd;
    if (!fits) {
      detail::throwModel(Code::invalidContainer,
                         "choice duration would invalidate fixed view " + container.id().value());
    }
    if (!synchronized && !fixed) following.push_back(c);
  }
  // Reached after all selecting containers have passed, so a refused view throws before this
  // method writes anything.
  writeElement(handle, std::move(resized));
  for (const ElementHandle c : following) {
    // The container may itself sit in another definition, so this call carries the change upwards.
    // The element is then read again, because its duration has just been rewritten, and its view
    // is set to the whole choice.
    setDurationTicks(c, ticks, element(c));
    writeElement(c, element(c).copyWith({.sourceStart = 0, .sourceDuration = ticks}));
  }
}

// ---- Span propagation -------------------------------------------------------------------------

void TimelineTransaction::propagateContainerSpan(StorylineHandle handle) {
  const StorylineRecord record = storyline(handle);
  // Selections are left out because setDurationTicks updates the containers of a choice itself.
  if (!record.owner() || record.alternativeSelections()) return;
  const bool parallel = record.timeDomain() == TimeDomain::parallel;
  // An empty serial definition leaves its containers as they are, whereas an empty parallel one
  // gets length zero and throws below.
  if (!parallel && !record.root()) return;
  std::int64_t start = 0;
  std::int64_t end = 0;
  if (parallel) {
    if (const SyncIntervalTree& tree = record.syncIntervals()) {
      // A parallel span need not begin at zero: members at 20..50 and 40..90 give start 20 and
      // length 70.
      start = tree->minStart();
      end = tree->maxEnd();
    }
  } else {
    end = record.root()->span();
  }
  const std::int64_t length = checked::sub_or_throw(end, start, throwTickOverflow);
  if (length < 1) {
    detail::throwModel(Code::invalidContainer, "container definition " + record.id().value() + " cannot be empty");
  }
  // Brings one container in line with the definition. Resizing it can reach the definition that
  // holds it and so climb through nested levels.
  const auto step = [&](ElementHandle c) {
    ++metrics_->spanPropagations;
    const ElementRecord container = element(c);
    if (container.containerViewMode() != ContainerViewMode::fixedRange) {
      // An unchanged length ends the climb here. The source range is compared separately, since
      // moving all members by the same amount shifts start but keeps length.
      if (container.duration() != length) setDurationTicks(c, length, container);
      const ElementRecord& now = element(c);
      if (now.sourceStart() != start || now.sourceDuration() != length) {
        writeElement(c, now.copyWith({.sourceStart = start, .sourceDuration = length}));
      }
      return;
    }
    // A fixed view may reach past the end of a serial definition.
    if (record.timeDomain() == TimeDomain::serial) return;
    const std::int64_t viewEnd = detail::timelineAdd(container.sourceStart(), container.sourceDuration());
    if (container.sourceStart() < start || viewEnd > end) {
      detail::throwModel(Code::invalidContainer,
                         "definition edit would invalidate fixed view " + container.id().value());
    }
  };
  // The owner and the additional instances show the same definition, so they all get the same
  // step.
  step(*record.owner());
  forEachInstance(record.additionalInstances(), step);
}

}  // namespace velmor::timeline
