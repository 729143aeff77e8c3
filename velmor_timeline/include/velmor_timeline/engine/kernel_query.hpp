#pragma once
// TimelineQuery: the read interface over one immutable TimelineVersion.
//
// A query is cheap to make (two rope readers and two empty memo maps) and is bound to one version
// for its whole life. It memoises liveness and local contexts, so a reader that asks many
// questions about one version makes one query and keeps it. The memo maps and the metrics are
// written by reads: a query belongs to one thread at a time; any number of queries may read one
// version. Operations that need a storyline of the version throw PreconditionFailure for one it
// lacks, unless they say otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/rope_editor.hpp>
#include <velmor_timeline/engine/rope_results.hpp>
#include <velmor_timeline/engine/sequence_view.hpp>

namespace velmor::timeline {

// The storyline on whose local time line an element is placed, and its start there.
struct LocalContext {
  StorylineHandle storyline;
  std::int64_t start = 0;
  friend constexpr bool operator==(const LocalContext&, const LocalContext&) noexcept = default;
};

// The owner through which an element hangs: its storyline or its connection. Callers test only
// whether an owner exists.
using ElementOwner = std::variant<StorylineHandle, ConnectionId>;

struct ConnectionOrderLocation {
  StorylineHandle storyline;
  ConnectionSide side;
  std::int64_t index = 0;
  friend bool operator==(const ConnectionOrderLocation&, const ConnectionOrderLocation&) = default;
};

// edge -1: the start of an order; 1: its end; 0: between previous and next.
struct ConnectionOrderBoundary {
  std::optional<ElementHandle> previous;
  std::optional<ElementHandle> next;
  int edge = 0;
  friend bool operator==(const ConnectionOrderBoundary&, const ConnectionOrderBoundary&) = default;
};

// start and end on the storyline's local time line (end exclusive); segment: the effect window.
struct TimelineTransitionEffectRange {
  TransitionRecord transition;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t segment = 0;
};

struct StorylinePosition {
  std::int64_t index = 0;
  std::int64_t position = 0;
  StorylineHandle storyline;
  friend constexpr bool operator==(const StorylinePosition&, const StorylinePosition&) noexcept = default;
};

struct StorylineAnchorPoint {
  ElementHandle anchor;
  std::int64_t anchorTime = 0;  // tick - the anchor's start
  std::int64_t tick = 0;
  friend constexpr bool operator==(const StorylineAnchorPoint&, const StorylineAnchorPoint&) noexcept = default;
};

// element: absent on a boundary between members; offset 0 there.
struct StorylineEditPoint {
  bool canSplit = false;
  std::optional<ElementHandle> element;
  std::int64_t index = 0;
  std::int64_t offset = 0;
  friend bool operator==(const StorylineEditPoint&, const StorylineEditPoint&) = default;
};

// The changed member ranges of one storyline: in this version's rope and in the previous one's.
struct StorylineMemberChanges {
  std::vector<RopeIndexRange> current;
  std::vector<RopeIndexRange> previous;
  friend bool operator==(const StorylineMemberChanges&, const StorylineMemberChanges&) = default;
};

// A storyline's member changes of both kinds, found in one comparison. Within all, the runs that
// shared pages only moved: in this version's rope, shifted to where the previous one holds them,
// and in the previous one's, shifted to where this version holds them.
struct StorylineMemberChangeKinds {
  StorylineMemberChanges all;
  StorylineMemberChanges membershipOnly;
  std::vector<RopeShiftedRange> shiftedCurrent;
  std::vector<RopeShiftedRange> shiftedPrevious;
};

// A transition id whose current record differs; absent where the id has none in that version.
struct TransitionRecordChange {
  std::optional<TransitionRecord> after;
  std::optional<TransitionRecord> before;
  TransitionId id;
};

// The stored connection of a target in this version (after) and the previous one (before).
struct ConnectionRecordChange {
  std::optional<ConnectionRecord> after;
  std::optional<ConnectionRecord> before;
  ElementHandle target;
};

class TimelineQuery {
 public:
  using LocalContextCache = std::unordered_map<std::int64_t, LocalContext>;

  explicit TimelineQuery(TimelineVersionRef version, std::shared_ptr<RopeMetrics> metrics = nullptr);
  // A query that does not keep its version alive (the version's own shared query).
  [[nodiscard]] static TimelineQuery unowned(const TimelineVersion& version);
  TimelineQuery(TimelineQuery&&) noexcept = default;
  TimelineQuery& operator=(TimelineQuery&&) noexcept = default;
  ~TimelineQuery();

  [[nodiscard]] const TimelineVersion& version() const noexcept { return *version_; }
  [[nodiscard]] RopeMetrics& metrics() const noexcept { return *metrics_; }
  [[nodiscard]] const RopeEditor& storylineRope() const noexcept { return storylineRope_; }
  [[nodiscard]] const RopeEditor& connectionOrderRope() const noexcept { return connectionOrderRope_; }

  // ---- Elements, owners and projection contexts -----------------------------------------------
  // StateFailure "stale element handle ..." for a stale handle.
  [[nodiscard]] const ElementRecord& element(ElementHandle handle) const;
  // The handle only when it has an owner.
  [[nodiscard]] std::optional<ElementHandle> elementById(const ElementId& id) const;
  [[nodiscard]] std::optional<ElementOwner> ownerOf(ElementHandle handle) const;
  // Hangs, directly or through connections, on a member of a rope attached to a storyline.
  [[nodiscard]] bool isLive(ElementHandle handle) const;
  [[nodiscard]] std::int64_t absoluteStart(ElementHandle handle) const;
  // absoluteStart for elements asked one after another: last carries the rope leaf the previous
  // call climbed from, so elements on members of one leaf (owners taken in order, each hanging on
  // a primary clip) climb the rope once. Start last empty; it is good for this query alone.
  [[nodiscard]] std::int64_t absoluteStart(ElementHandle handle, RopeLeafBase& last) const;
  [[nodiscard]] std::int64_t absoluteEnd(ElementHandle handle) const;
  [[nodiscard]] LocalContext localContext(ElementHandle handle) const;
  // True for the version's primary storyline; StateFailure "projection path does not reach the
  // requested Storyline" otherwise.
  bool validateProjectionContext(StorylineHandle context) const;
  [[nodiscard]] std::int64_t definitionDeltaInContext(std::int64_t delta, StorylineHandle context) const;
  [[nodiscard]] std::vector<ElementHandle> definitionInstances(StorylineHandle definition) const;
  // Container instances whose content depends on the changes, in discovery order.
  [[nodiscard]] std::vector<ElementHandle> containerDependents(std::span<const ElementHandle> elements,
                                                               std::span<const StorylineHandle> storylines) const;

  // ---- Connections ----------------------------------------------------------------------------
  [[nodiscard]] std::optional<ConnectionRecord> connectionForTarget(ElementHandle target) const;
  [[nodiscard]] std::vector<ConnectionRecord> connectionsInSemanticOrder(StorylineHandle storyline,
                                                                         ConnectionSide side) const;
  [[nodiscard]] std::optional<ConnectionOrderLocation> connectionOrderLocation(ElementHandle target) const;
  [[nodiscard]] ConnectionOrderBoundary connectionOrderBoundaryBefore(ElementHandle target) const;
  [[nodiscard]] std::vector<ConnectionRecord> connectionsInElementSubtrees(
      std::span<const ElementHandle> elements,
      const std::function<bool(StorylineHandle)>& includeStoryline = nullptr) const;
  [[nodiscard]] std::vector<ElementHandle> connectionAnchorsInStorylineRange(StorylineHandle storyline,
                                                                             std::int64_t start,
                                                                             std::int64_t end) const;
  // How many connectionAnchorsInStorylineRange lists, read from the ownership tour's sums.
  [[nodiscard]] std::int64_t connectionAnchorCountInStorylineRange(StorylineHandle storyline, std::int64_t start,
                                                                   std::int64_t end) const;
  // The members at indices [start, end) of storyline with the start localContext gives each, in
  // member order: one walk of the range in place of a look-up per member. The range check is
  // connectionAnchorsInStorylineRange's.
  [[nodiscard]] std::vector<RopeRangeEntry> memberStartsInStorylineRange(StorylineHandle storyline, std::int64_t start,
                                                                         std::int64_t end) const;
  [[nodiscard]] bool hasConnectedClips(ElementHandle element) const;
  [[nodiscard]] std::vector<ElementHandle> connectionMovementRoots(std::span<const ElementHandle> moved) const;
  // The longest duration not above requested that the media allows at the trimmed edge.
  [[nodiscard]] std::int64_t constrainMediaTrimDuration(ElementHandle element, std::int64_t requested,
                                                        bool leadingEdge) const;

  // ---- Transitions and local ranges -----------------------------------------------------------
  // The record only while it still sits on its boundary.
  [[nodiscard]] std::optional<TransitionRecord> transitionById(const TransitionId& id) const;
  [[nodiscard]] std::optional<TransitionRecord> transitionBefore(ElementHandle element) const;
  [[nodiscard]] std::optional<TransitionRecord> transitionAtEnd(ElementHandle element) const;
  [[nodiscard]] std::vector<TimelineTransitionEffectRange> transitionEffectRangesInTimeRange(StorylineHandle storyline,
                                                                                             std::int64_t start,
                                                                                             std::int64_t end) const;
  [[nodiscard]] std::vector<RopeRangeEntry> storylineEntriesInLocalTimeRange(StorylineHandle storyline,
                                                                             std::int64_t start,
                                                                             std::int64_t end) const;

  // ---- Source time ----------------------------------------------------------------------------
  [[nodiscard]] std::int64_t sourceTimeAt(ElementHandle element, std::int64_t projectOffset) const;

  // ---- Storylines -----------------------------------------------------------------------------
  [[nodiscard]] std::vector<StorylineHandle> storylineHandles() const;
  [[nodiscard]] bool containsStoryline(StorylineHandle storyline) const;
  [[nodiscard]] const StorylineRecord& storyline(StorylineHandle storyline) const;
  [[nodiscard]] RopeHandleSequence storylineElements(StorylineHandle storyline) const;
  [[nodiscard]] ElementHandle elementAt(StorylineHandle storyline, std::int64_t index) const;
  [[nodiscard]] std::int64_t storylineLength(StorylineHandle storyline) const;
  [[nodiscard]] TimeDomain storylineTimeDomain(StorylineHandle storyline) const;
  [[nodiscard]] std::int64_t storylineSpan(StorylineHandle storyline) const;
  [[nodiscard]] StorylinePosition positionOf(ElementHandle element) const;
  [[nodiscard]] std::optional<StorylineAnchorPoint> storylineAnchorPoint(StorylineHandle storyline, std::int64_t start,
                                                                         std::int64_t end,
                                                                         std::int64_t preferred) const;
  [[nodiscard]] StorylineEditPoint storylineEditPoint(StorylineHandle storyline, std::int64_t tick) const;

  // ---- Differences from an earlier version of the same kernel ----------------------------------
  // Each compares by node identity and descends only into what differs. ArgumentFailure
  // "versions belong to different Kernels" for a version of another kernel.
  [[nodiscard]] StorylineMemberChanges storylineMemberChangesFrom(const TimelineVersionRef& previous,
                                                                  StorylineHandle storyline,
                                                                  bool membershipOnly = false) const;
  [[nodiscard]] StorylineMemberChangeKinds storylineMemberChangeKindsFrom(const TimelineVersionRef& previous,
                                                                          StorylineHandle storyline) const;
  [[nodiscard]] std::vector<TransitionRecordChange> transitionRecordChangesFrom(
      const TimelineVersionRef& previous) const;
  [[nodiscard]] std::vector<ConnectionRecordChange> connectionRecordChangesFrom(
      const TimelineVersionRef& previous) const;
  // The connected elements whose liveness may differ, in first-found order.
  [[nodiscard]] std::vector<ElementHandle> connectionLivenessChangesFrom(
      const TimelineVersionRef& previous, std::span<const StorylineHandle> changedStorylines) const;
  // The same, with each storyline's membership-only changes from previous supplied by the caller
  // (one who already holds them need not compare the ropes again).
  [[nodiscard]] std::vector<ElementHandle> connectionLivenessChangesFrom(
      const TimelineVersionRef& previous, std::span<const StorylineHandle> changedStorylines,
      const std::function<const StorylineMemberChanges&(StorylineHandle)>& membershipChanges) const;
  [[nodiscard]] std::vector<RopeOrderSegment> connectionOrderSegmentsFrom(const TimelineVersionRef& previous,
                                                                          StorylineHandle storyline,
                                                                          ConnectionSide side) const;

  // ---- Sequence view --------------------------------------------------------------------------
  [[nodiscard]] std::optional<TimelineSequenceNode> storylineSequence(StorylineHandle storyline) const;
  [[nodiscard]] std::optional<TimelineSequenceNode> connectionSequence(StorylineHandle storyline,
                                                                       ConnectionSide side) const;
  [[nodiscard]] std::optional<TimelineSequenceNode> ownershipSequence() const;
  [[nodiscard]] std::vector<TimelineSequenceNode> sequencePath(ElementHandle element, bool connectionOrders) const;
  [[nodiscard]] std::vector<TimelineSequenceNode> ownershipPath(ElementHandle element) const;
  // The positions of the element's enter token up to its exit token (end exclusive) in the
  // ownership sequence; absent when the element is not attached.
  [[nodiscard]] std::optional<RopeInterval> ownershipIntervalIfAttached(ElementHandle element) const;
  [[nodiscard]] bool isCurrentSequenceNode(const TimelineSequenceNode& node, bool connectionOrders) const;
  [[nodiscard]] bool isCurrentOwnershipNode(const TimelineSequenceNode& node) const;

 private:
  TimelineQuery(const TimelineVersion& version, TimelineVersionRef owner, std::shared_ptr<RopeMetrics> metrics);

  [[nodiscard]] const StorylineRecord& requireStoryline(StorylineHandle storyline) const;
  [[nodiscard]] const OwnershipEulerEditor& ownershipEditorFor() const;
  [[nodiscard]] RopeRoot storylineRoot(std::int64_t storylineKey) const;
  // A query of an earlier version of this kernel sharing this query's metrics.
  [[nodiscard]] TimelineQuery previousQuery(const TimelineVersionRef& previous) const;
  [[nodiscard]] RopeRoot connectionOrderRoot(std::int64_t storylineKey) const;
  [[nodiscard]] RopeRoot ownershipRoot(std::int64_t storylineKey) const;
  [[nodiscard]] std::vector<TimelineSequenceNode> pathIn(const RopeEditor& rope, ElementHandle handle,
                                                         const std::function<RopeRoot(std::int64_t)>& rootOf) const;
  [[nodiscard]] bool isCurrentPage(const TimelineSequenceNode& node, const RopeState& state, const RopeEditor& rope,
                                   const RopeRootLookup& rootOf) const;
  [[nodiscard]] bool effectIntersects(const TransitionRecord& t, std::int64_t boundary, std::int64_t start,
                                      std::int64_t end) const;

  TimelineVersionRef owner_;  // null for the version's own shared query
  const TimelineVersion* version_;
  std::shared_ptr<RopeMetrics> metrics_;
  RopeEditor storylineRope_;
  RopeEditor connectionOrderRope_;
  mutable std::unique_ptr<OwnershipEulerEditor> ownershipEditor_;
  mutable std::unordered_map<std::int64_t, bool> liveness_;
  mutable LocalContextCache localContexts_;
};

}  // namespace velmor::timeline
