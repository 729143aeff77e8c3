// Structural rules of a timeline and the derived ranges they need.

#include <algorithm>

#include "kernel_internal.hpp"
#include <velmor_base/checked.hpp>

namespace velmor::timeline::detail {

namespace {

using checked::i128;

void invalidTransition(const char* message) { throwModel(TimelineModelErrorCode::invalidTransition, message); }

constexpr const char* kBlackBoundary = "black boundary must fade inside its real endpoint without span reduction";
constexpr const char* kInsufficientHandles = "insufficient source handles for transition";

}  // namespace

void throwModel(TimelineModelErrorCode code, std::string message) {
  throw TimelineModelException(code, std::move(message));
}

// The returned function refers to the map, so the map must outlive it. Records are found by slot
// alone, and an unknown slot throws PreconditionFailure instead of yielding null.
StorylineLookup storylineLookup(const StorylineMap& storylines) {
  return [&storylines](StorylineHandle h) -> const StorylineRecord& {
    const StorylineRecord* record = storylines.find(h.slot());
    if (!record) throw PreconditionFailure("unknown storyline " + h.toString());
    return *record;
  };
}

// ---- Ownership ------------------------------------------------------------------------------

void validateOwnershipGraph(const TimelineDto& timeline,
                            const std::unordered_map<StorylineId, StorylineHandle>& storylineIds,
                            const PersistentOverlayIndex<ElementHandle>::Base& elementIds,
                            std::span<const std::vector<ElementHandle>> members,
                            std::span<const ConnectionRecord> connections) {
  using Code = TimelineModelErrorCode;
  const auto& storylines = timeline.storylines();
  const auto& elements = timeline.elements();
  // Storylines and elements share one node numbering: storylines take 0 to S-1 and elements follow
  // from S. With three storylines, the element in slot 2 is node 5. This relies on handle slots
  // matching positions in the timeline's lists.
  const auto S = static_cast<std::int32_t>(storylines.size());
  const auto E = static_cast<std::int32_t>(elements.size());
  // Both markers are negative, so they cannot be mistaken for a node number.
  constexpr std::int32_t kNoOwner = -2;
  constexpr std::int32_t kRoot = -1;
  // Holds the single owner of each node: a storyline belongs to a container element, and an
  // element to its storyline or to the anchor it is connected to.
  std::vector<std::int32_t> parent(static_cast<std::size_t>(S) + static_cast<std::size_t>(E), kNoOwner);
  const auto storylineSlot = [&](const StorylineId& id) -> std::int32_t {
    const auto found = storylineIds.find(id);
    return found == storylineIds.end() ? -1 : found->second.slot();
  };

  // 1. Canonical owners: the first container naming each storyline.
  std::vector<std::int32_t> canonicalOwner(static_cast<std::size_t>(S), -1);
  // Keeps the definition each element names, or -1 for none or an unknown id. Unlike
  // canonicalOwner it also remembers later containers that reuse a storyline, which steps 3 and 4
  // need.
  std::vector<std::int32_t> named(static_cast<std::size_t>(E), -1);
  for (std::int32_t j = 0; j < E; ++j) {
    if (const auto& id = elements[static_cast<std::size_t>(j)].containerStorylineId()) {
      const std::int32_t s = storylineSlot(*id);
      named[static_cast<std::size_t>(j)] = s;
      if (s >= 0 && canonicalOwner[static_cast<std::size_t>(s)] < 0) canonicalOwner[static_cast<std::size_t>(s)] = j;
    }
  }
  const std::int32_t primary = storylineSlot(timeline.primaryStorylineId());
  // Making the primary storyline a root first means that a container naming it fails in step 3
  // with multipleOwners.
  parent[static_cast<std::size_t>(primary)] = kRoot;

  // 2. Membership.
  for (std::int32_t s = 0; s < S; ++s) {
    for (const ElementHandle member : members[static_cast<std::size_t>(s)]) {
      auto& p = parent[static_cast<std::size_t>(S + member.slot())];
      // Also catches an element listed twice in the same storyline.
      if (p != kNoOwner) {
        throwModel(Code::multipleOwners, "element " + elements[static_cast<std::size_t>(member.slot())].id().value() +
                                             " has multiple owners");
      }
      p = s;
    }
  }

  // 3. Containers and selections.
  for (std::int32_t j = 0; j < E; ++j) {
    const ElementDto& e = elements[static_cast<std::size_t>(j)];
    const std::int32_t s = named[static_cast<std::size_t>(j)];
    // The two must agree in both directions: a container has to name a storyline, and no other
    // structure may name one.
    if ((e.structure() == ElementStructure::container) != e.containerStorylineId().has_value()) {
      throwModel(Code::invalidContainer, "container kind and child Storyline disagree for " + e.id().value());
    }
    // Only the first container becomes the parent. Further instances of the same definition are
    // legal and leave the parent as it is.
    if (s >= 0 && canonicalOwner[static_cast<std::size_t>(s)] == j) {
      auto& p = parent[static_cast<std::size_t>(s)];
      if (p != kNoOwner) {
        throwModel(Code::multipleOwners, "Storyline " + storylines[static_cast<std::size_t>(s)].id().value() +
                                             " has multiple canonical owners");
      }
      p = S + j;
    }
    if (const auto& child = e.selectedChildId()) {
      const ElementHandle* handle = elementIds.find(child->value());
      // Step 2 has already recorded membership, so a child belongs to the definition exactly when
      // its parent is s. Connections are added later, in step 5, so a connected element still
      // counts as unowned here.
      const std::int32_t childParent = handle ? parent[static_cast<std::size_t>(S + handle->slot())] : kNoOwner;
      if (s < 0 || childParent != s) {
        throwModel(Code::invalidSelection, "selected child " + child->value() + " is outside " + e.id().value());
      }
    } else if (s >= 0) {
      const TimeDomain domain = storylines[static_cast<std::size_t>(s)].timeDomain();
      if (domain == TimeDomain::selection || domain == TimeDomain::synchronizedSelection) {
        throwModel(Code::invalidSelection, "selection container " + e.id().value() + " requires a selected child");
      }
    }
  }

  // 4. Definition references, depth first with an explicit stack.
  {
    // Follows every container reference, including additional instances that parent does not
    // record, so step 7 alone would miss some cycles. An example is storyline A holding a
    // container of B while B holds a second instance of A.
    enum : std::uint8_t { unvisited, inProgress, done };
    std::vector<std::uint8_t> state(static_cast<std::size_t>(S), unvisited);
    struct Frame {
      std::int32_t storyline;
      std::size_t next;
    };
    std::vector<Frame> stack;
    for (std::int32_t root = 0; root < S; ++root) {
      if (state[static_cast<std::size_t>(root)] != unvisited) continue;
      state[static_cast<std::size_t>(root)] = inProgress;
      stack.push_back({root, 0});
      while (!stack.empty()) {
        Frame& top = stack.back();
        const auto& list = members[static_cast<std::size_t>(top.storyline)];
        if (top.next == list.size()) {
          state[static_cast<std::size_t>(top.storyline)] = done;
          stack.pop_back();
          continue;
        }
        // next advances before any push, because push_back may move the frames and leave top
        // dangling. A finished definition is skipped, so one used by many containers is walked
        // once.
        const std::int32_t s = named[static_cast<std::size_t>(list[top.next++].slot())];
        if (s < 0 || state[static_cast<std::size_t>(s)] == done) continue;
        // A storyline in progress is still on the stack, so reaching it again means that it
        // contains itself.
        if (state[static_cast<std::size_t>(s)] == inProgress) {
          throwModel(Code::structuralCycle, "container definition references contain a cycle");
        }
        state[static_cast<std::size_t>(s)] = inProgress;
        stack.push_back({s, 0});
      }
    }
  }

  // 5. Connections.
  for (const ConnectionRecord& c : connections) {
    // A connected element is owned by its anchor. It may therefore neither be a storyline member
    // nor be the target of a second connection.
    auto& p = parent[static_cast<std::size_t>(S + c.target().slot())];
    if (p != kNoOwner)
      throwModel(Code::multipleOwners, "connection target " + c.target().toString() + " has multiple owners");
    p = S + c.anchor().slot();
  }

  // 6. Free storylines become roots.
  for (std::int32_t s = 0; s < S; ++s) {
    if (s == primary) continue;
    auto& p = parent[static_cast<std::size_t>(s)];
    // A storyline that no container names stands on its own. An owned one has an element node as
    // parent, which is S or higher.
    if (canonicalOwner[static_cast<std::size_t>(s)] < 0 && p == kNoOwner) {
      p = kRoot;
    } else if (p < S) {
      throwModel(Code::unreachableNode,
                 "Storyline " + storylines[static_cast<std::size_t>(s)].id().value() + " has no container owner");
    }
  }

  // 7. Cycle walk.
  enum : std::uint8_t { unvisited, onPath, done };
  // Walks from each node up through its parents until it meets a root or a node already marked.
  // This finds loops that step 4 cannot see, such as two elements that are each anchored to the
  // other.
  std::vector<std::uint8_t> mark(parent.size(), unvisited);
  mark[static_cast<std::size_t>(primary)] = done;
  std::vector<std::int32_t> path;
  for (std::size_t node = 0; node < parent.size(); ++node) {
    // An element that is in no storyline and is no connection target ends up here.
    if (parent[node] == kNoOwner) throwModel(Code::unreachableNode, "ownership graph contains an unowned node");
    auto at = static_cast<std::int32_t>(node);
    path.clear();
    while (parent[static_cast<std::size_t>(at)] != kRoot && mark[static_cast<std::size_t>(at)] == unvisited) {
      mark[static_cast<std::size_t>(at)] = onPath;
      path.push_back(at);
      at = parent[static_cast<std::size_t>(at)];
      // Checked before at is used as an index again, since the marker is negative.
      if (at == kNoOwner) throwModel(Code::unreachableNode, "ownership graph contains an unowned node");
    }
    // onPath means that the walk has returned to its own trail. A node marked done was settled by
    // an earlier walk that reached a root, so joining it is fine.
    if (mark[static_cast<std::size_t>(at)] == onPath) {
      throwModel(Code::structuralCycle, "ownership graph contains a cycle");
    }
    // Settled nodes stop later walks, so each node is put on a path at most once.
    for (const std::int32_t n : path) mark[static_cast<std::size_t>(n)] = done;
  }
}

// ---- Transitions ----------------------------------------------------------------------------

void validateTransitionGeometryRecords(std::int64_t duration, const TransitionEffectWindowMap& windows,
                                       const ElementRecord* left, std::optional<std::int64_t> overlapReduction,
                                       const ElementRecord* right, std::int64_t startOffset, TransitionTiming timing,
                                       const TransitionGeometryOptions& options) {
  // An explicit reduction wins. Otherwise overlap timing takes the whole duration out, and other
  // timing takes nothing.
  const std::int64_t c = overlapReduction.value_or(timing == TransitionTiming::overlap ? duration : 0);
  const auto* list = windows ? &windows->windows() : nullptr;
  // d and e are the start and end of the effect relative to the boundary. An offset of -10 with a
  // duration of 24 gives d = -10 and e = 14. With windows they run from the start of the first to
  // the end of the last, so the list must be ordered and not empty.
  const std::int64_t d = list ? list->front().boundaryOffset() : startOffset;
  const std::int64_t e =
      list ? checked::add_or_throw(list->back().boundaryOffset(), list->back().projectDuration(), throwRetimeOverflow)
           : checked::add_or_throw(startOffset, duration, throwTickOverflow);
  if (left && right) {
    if (!list && (startOffset < -duration || startOffset > 0)) {
      invalidTransition("transition startOffset must be inside [-duration, 0]");
    }
    const std::int64_t rightCoverage = options.rightSerialCoverage.value_or(right->duration());
    // Media-handle timing keeps both clips at full length, so any reduction is refused. The limit
    // against the left clip applies only without windows, while the right-hand limit holds in both
    // cases.
    if (c < 0 || (timing == TransitionTiming::mediaHandles && c != 0) || (!list && c > left->duration()) ||
        c > rightCoverage) {
      invalidTransition("transition overlap reduction exceeds adjacent serial coverage");
    }
    // g is the reach before the boundary and h the reach after it, so d = -10 and e = 14 give 10
    // and 14. The smallest 64-bit value has no positive counterpart and is clamped.
    std::int64_t g = std::max<std::int64_t>(d == INT64_MIN ? INT64_MAX : -d, 0);
    std::int64_t h = std::max<std::int64_t>(e, 0);
    if (!list && (g > left->duration() || h > right->duration())) {
      invalidTransition("transition exceeds visible project coverage");
    }
    // With overlap timing the clips already share project time, so no source beyond their edges is
    // needed.
    if (timing == TransitionTiming::overlap || !options.validateSourceHandles) return;
    if (list) {
      // With windows, only the ticks they cover need source, not the gaps between them. Windows at
      // -10..-4 and -2..6 give g = 6 + 2 = 8 and h = 6.
      g = 0;
      h = 0;
      for (const auto& w : *list) {
        const std::int64_t o = w.boundaryOffset();
        const std::int64_t end = checked::add_or_throw(o, w.projectDuration(), throwRetimeOverflow);
        if (o < 0) g = checked::add_or_throw(g, std::min<std::int64_t>(end, 0) - o, throwTickOverflow);
        if (end > 0) h = checked::add_or_throw(h, end - std::max<std::int64_t>(o, 0), throwTickOverflow);
      }
    }
    const auto boundsOf = [&](const ElementRecord& r) -> std::optional<SourceBounds> {
      return options.mediaRange ? options.mediaRange(r) : std::nullopt;
    };
    // The sides are crossed on purpose: the left clip plays on after the boundary and needs h,
    // while the right clip starts early and needs g.
    validateTransitionSourceHandle(*left, h, boundsOf(*left), true);
    validateTransitionSourceHandle(*right, g, boundsOf(*right), false);
    return;
  }
  // From here on at least one side is missing. A fade to or from black has no second clip to
  // overlap, so it must use media handles without a reduction.
  if (timing != TransitionTiming::mediaHandles || c != 0 || (!left && !right)) invalidTransition(kBlackBoundary);
  if (list) return;
  if (left) {
    // The fade must lie wholly inside the clip. For a left clip of 50 ticks, offset -20 with
    // duration 20 ends exactly at the boundary and passes. With only a right clip the effect must
    // start at or after the boundary and end within that clip.
    if (e > 0 || (d == INT64_MIN ? true : -d > left->duration())) invalidTransition(kBlackBoundary);
  } else if (d < 0 || e > right->duration()) {
    invalidTransition(kBlackBoundary);
  }
}

// Converts a handle from project ticks to source ticks at the speed of the clip's edge, then tests
// whether that much source exists past the edge. trailing selects the end of the clip instead of
// its start.
void validateTransitionSourceHandle(const ElementRecord& element, std::int64_t handle,
                                    const std::optional<SourceBounds>& bounds, bool trailing) {
  if (handle == 0) return;
  // Bounds derived from a container's definition take precedence over the media fields of the
  // element.
  std::optional<std::int64_t> mediaStart = bounds ? std::optional(bounds->start) : element.mediaStart();
  std::optional<std::int64_t> mediaDuration = bounds ? std::optional(bounds->duration) : element.mediaDuration();
  if (!element.sourceExtendable() && (!mediaStart || !mediaDuration)) {
    invalidTransition("media-handle transition requires known source bounds");
  }
  std::int64_t numerator = element.sourceDuration();
  std::int64_t divisor = element.duration();
  std::int64_t edge = 0;
  if (const auto& retime = element.retime()) {
    // A retimed clip can change speed along its length, so only the segment that touches the edge
    // gives the rate and the edge position.
    const RetimeSegmentRecord& s = trailing ? retime->segments().back() : retime->segments().front();
    numerator = s.sourceDelta();
    divisor = s.projectDuration();
    edge = trailing ? s.sourceStart() + s.sourceDelta() : s.sourceStart();
  } else {
    edge = trailing ? element.sourceStart() + element.sourceDuration() : element.sourceStart();
  }
  // The product of two 64-bit values can exceed 64 bits, so it is formed in 128.
  const i128 product = static_cast<i128>(handle) * numerator;
  // Nothing is rounded. With 100 source ticks over 200 project ticks, a handle of 6 becomes 3
  // source ticks, while 5 would be 2.5 and is refused.
  if (divisor == 0 || product % divisor != 0) {
    invalidTransition("transition source handle is not exactly representable in ticks");
  }
  const i128 sourceHandle = product / divisor;
  const i128 other = trailing ? static_cast<i128>(edge) + sourceHandle : static_cast<i128>(edge) - sourceHandle;
  // A negative source delta turns the direction around, so the ends are sorted before they are
  // compared with the media.
  const i128 lo = std::min<i128>(edge, other);
  const i128 hi = std::max<i128>(edge, other);
  if (lo < INT64_MIN || hi > INT64_MAX) invalidTransition(kInsufficientHandles);
  // Extendable sources have no end to run past, and a view may reach beyond a serial definition.
  // Both still have to pass the 64-bit range test above.
  if (element.sourceExtendable() || (bounds && bounds->serialDefinition)) return;
  const i128 start = *mediaStart;
  const i128 end = start + *mediaDuration;
  // Equal ends mean that the handle holds a single source position, which has to lie before the
  // end of the media. In media of 0 to 100, holding 99 passes and holding 100 does not.
  if (lo < start || hi > end || (lo == hi && hi >= end)) invalidTransition(kInsufficientHandles);
}

// Keeps the windows inside the storyline. With the boundary at 30, the first window may start at
// -30 but not at -31, and the last may end no later than roomAfter.
void validateTransitionEffectWindowPlacement(const TransitionEffectWindowMapRecord& windows, std::int64_t roomAfter,
                                             std::int64_t boundaryPosition) {
  const auto& list = windows.windows();
  const std::int64_t lastEnd =
      checked::add_or_throw(list.back().boundaryOffset(), list.back().projectDuration(), throwRetimeOverflow);
  if (static_cast<i128>(list.front().boundaryOffset()) < -static_cast<i128>(boundaryPosition) || lastEnd > roomAfter) {
    invalidTransition("transition effect window leaves its Storyline project range");
  }
}

void validateSourceWithinMediaTicks(std::optional<std::int64_t> mediaDuration, std::optional<std::int64_t> mediaStart,
                                    std::int64_t sourceDuration, std::int64_t sourceStart) {
  if (sourceDuration < 0) throwModel(TimelineModelErrorCode::invalidDuration, "source duration must not be negative");
  // The sum is checked for overflow even when the media start is unknown and the containment test
  // is skipped.
  const std::int64_t sourceEnd = checked::add_or_throw(sourceStart, sourceDuration, throwTickOverflow);
  if (!mediaStart) return;
  // A missing duration counts as zero, so only an empty source range placed exactly at the media
  // start passes.
  const std::int64_t mediaEnd = checked::add_or_throw(*mediaStart, mediaDuration.value_or(0), throwTickOverflow);
  if (*mediaStart > sourceStart || sourceEnd > mediaEnd) {
    throwModel(TimelineModelErrorCode::invalidDuration, "source range must be contained by mediaRange");
  }
}

// ---- Container ranges -----------------------------------------------------------------------

bool definitionUsesSynchronizedSelection(const ElementRecord& element, const StorylineLookup& storylines) {
  return element.containerStoryline() &&
         storylines(*element.containerStoryline()).timeDomain() == TimeDomain::synchronizedSelection;
}

// Gives the range of source time that a container can show. An ordinary definition is measured
// over all its members, and a selection over the active child alone. An empty definition yields a
// default range instead of an error.
DefinitionRange containerDefinitionRangeFromRoots(const ElementRecord& container, const StorylineLookup& storylines,
                                                  const ElementLookup& elements) {
  if (!container.containerStoryline()) throw StateFailure("element is not a container");
  const StorylineRecord& definition = storylines(*container.containerStoryline());
  if (!definition.alternativeSelections()) {
    if (definition.timeDomain() == TimeDomain::parallel) {
      const auto& tree = definition.syncIntervals();
      return tree ? DefinitionRange{tree->minStart(), tree->maxEnd()} : DefinitionRange{};
    }
    return definition.root() ? DefinitionRange{0, definition.root()->span()} : DefinitionRange{};
  }
  if (!container.selectedChild()) throw StateFailure("alternative container has no active member");
  const ElementRecord& child = elements(*container.selectedChild());
  // A synchronized choice keeps its offset, so a child at 100 lasting 40 gives 100 to 140. In a
  // plain selection the same child gives 0 to 40.
  const std::int64_t start = definition.timeDomain() == TimeDomain::synchronizedSelection ? child.parallelOffset() : 0;
  return {start, checked::add_or_throw(start, child.duration(), throwTickOverflow)};
}

std::optional<SourceBounds> transitionMediaRangeFromRoots(const ElementRecord& element,
                                                          const StorylineLookup& storylines,
                                                          const ElementLookup& elements) {
  // No result for a plain clip makes validateTransitionSourceHandle use the clip's own media
  // fields.
  if (!element.containerStoryline()) return std::nullopt;
  const DefinitionRange range = containerDefinitionRangeFromRoots(element, storylines, elements);
  // The flag lifts the media limit for serial definitions in that check.
  const bool serial = storylines(*element.containerStoryline()).timeDomain() == TimeDomain::serial;
  return SourceBounds{serial, range.end - range.start, range.start};
}

}  // namespace velmor::timeline::detail
