#pragma once
// TimelineTransaction: the single writer of a kernel.
//
// Invariants:
// - The base version is never changed. Working structures start as the base's persistent roots;
//   every write makes new nodes and pages owned by this transaction and installs the new roots in
//   its working fields. Editors are opened lazily, on first use.
// - The working maps and indexes are written in place under the transaction's RadixOwner: a node
//   this transaction built and nothing else holds is rewritten, any other is copied first. A
//   snapshot or a finished version holds its roots, so neither ever changes; finishing retires
//   the token.
// - Every public editing operation runs as one atomic step: it completes, or it leaves the
//   transaction exactly as it was (editors, working roots, change marks). Steps nest; only the
//   outermost one takes snapshots, which cost a freeze of each open editor and a copy of the root
//   references, never a copy of a structure.
// - The transaction is a move-only owner of the kernel's writer flag: finishPreview and rollback
//   clear it, and so does dropping an open transaction (which rolls it back). The kernel must not
//   move while one of its transactions is open.
// - The change marks stay one integer for the common single-handle edit; repeats in the longer
//   form are found through a hash set beside the ordered lists.
//
// One thread, the kernel's. Readers keep using published and preview versions meanwhile: the
// writer never changes a structure that a version can reach.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/rope_editor.hpp>
#include <velmor_timeline/model/dto.hpp>
#include <velmor_timeline/model/time_range.hpp>

namespace velmor::timeline {

namespace detail {
struct TestView;

// Keys in first-marked order without repeats.
class OrderedKeySet {
 public:
  // Whether the key was new.
  bool add(std::int64_t key) {
    if (!seen_.insert(key).second) return false;
    keys_.push_back(key);
    return true;
  }
  [[nodiscard]] const std::vector<std::int64_t>& keys() const noexcept { return keys_; }
  [[nodiscard]] bool empty() const noexcept { return keys_.empty(); }
  [[nodiscard]] bool contains(std::int64_t key) const { return seen_.contains(key); }
  void clear() noexcept {
    keys_.clear();
    seen_.clear();
  }

 private:
  std::vector<std::int64_t> keys_;
  std::unordered_set<std::int64_t> seen_;
};

// What a transaction changed: nothing, one packed integer, or the full lists.
//
// The integer: bit 0 connections changed; bit 1 the marked handle is a storyline; bits 2 and up
// the marked handle's packed key + 1 (0: flags only).
class TransactionChanges {
 public:
  struct Data {
    std::int64_t firstElement = -1;
    OrderedKeySet furtherElements;
    std::int64_t firstStoryline = -1;
    OrderedKeySet furtherStorylines;
    bool connectionsChanged = false;
  };

  void markElement(std::int64_t packedKey) { mark(packedKey, false); }
  void markStoryline(std::int64_t packedKey) { mark(packedKey, true); }
  void markConnections();

  [[nodiscard]] bool isNone() const noexcept { return std::holds_alternative<std::monostate>(state_); }
  [[nodiscard]] const std::int64_t* compact() const noexcept { return std::get_if<std::int64_t>(&state_); }
  [[nodiscard]] const Data* data() const noexcept { return std::get_if<Data>(&state_); }

  [[nodiscard]] std::int64_t firstElement() const;
  [[nodiscard]] std::vector<std::int64_t> furtherElements() const;
  [[nodiscard]] std::int64_t firstStoryline() const;
  [[nodiscard]] std::vector<std::int64_t> furtherStorylines() const;
  [[nodiscard]] bool connectionsChanged() const;

 private:
  void mark(std::int64_t packedKey, bool storyline);
  static void markIn(Data& data, std::int64_t key, bool storyline);

  std::variant<std::monostate, std::int64_t, Data> state_;
};
}  // namespace detail

// Arguments of setTransitionBoundary, as the exchange form gives a transition.
struct TransitionBoundaryArgs {
  TransitionId id;
  StorylineHandle storyline;
  std::optional<ElementHandle> left{};
  std::optional<ElementHandle> right{};
  RationalTime duration;
  RationalTime startOffset = RationalTime::zero();
  TransitionTiming timing = TransitionTiming::overlap;
  std::optional<RationalTime> effectDuration{};
  std::vector<TransitionPhaseSegmentDto> phaseSegments{};
  std::vector<TransitionEffectWindowDto> effectWindows{};
  // Absent: the timing's default (the duration for overlap, 0 for media handles).
  std::optional<RationalTime> overlapReduction{};
  std::optional<PayloadRef> payloadRef{};
};

// Arguments of link.
struct LinkArgs {
  ElementHandle anchor;
  RationalTime anchorTime;
  ConnectionId id;
  ConnectionOrderBoundary orderBoundary;
  ConnectionSide side = ConnectionSide::above;
  ElementHandle target;
  RationalTime targetTime;
};

class TimelineTransaction {
 public:
  TimelineTransaction(const TimelineTransaction&) = delete;
  TimelineTransaction& operator=(const TimelineTransaction&) = delete;
  TimelineTransaction(TimelineTransaction&& other) noexcept;
  TimelineTransaction& operator=(TimelineTransaction&& other) noexcept;
  // An open transaction is rolled back.
  ~TimelineTransaction();

  [[nodiscard]] const TimelineVersionRef& base() const noexcept { return base_; }
  [[nodiscard]] bool closed() const noexcept { return closed_; }
  [[nodiscard]] const std::shared_ptr<RopeMetrics>& metrics() const noexcept { return metrics_; }

  // ---- Lifecycle ------------------------------------------------------------------------------
  // The new, unrecorded preview version. Closes the transaction and clears the writer flag, also
  // when it fails.
  [[nodiscard]] TimelineVersionRef finishPreview();
  // Drops the working state; nothing is published.
  void rollback();

  // Runs action as one atomic step: on failure every editor and working field is restored and
  // the failure propagates unchanged. A nested call is part of the outer step.
  template <class F>
  auto runAtomically(F&& action) -> std::invoke_result_t<F&> {
    ensureOpen();
    if (atomicDepth_ > 0) return action();
    Snapshot snapshot = beginAtomic();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        action();
        atomicDepth_ = 0;
      } else {
        auto result = action();
        atomicDepth_ = 0;
        return result;
      }
    } catch (...) {
      restoreAtomic(std::move(snapshot));
      throw;
    }
  }

  // ---- Time editing ---------------------------------------------------------------------------
  // A new duration; the source range and any retime map stay.
  void setDuration(ElementHandle element, const RationalTime& duration);
  // Cuts a serial member at a project offset inside it; the element keeps the left part and the
  // new fragment (returned) takes the right part.
  ElementHandle blade(const RationalTime& at, ElementHandle element, const ElementId& fragmentId);
  // Cuts a connected clip; its right part hangs on rightAnchor at rightAnchorTime, which must be
  // exactly where the cut is on the timeline.
  ElementHandle bladeConnected(const RationalTime& at, const ConnectionId& connection, ElementHandle rightAnchor,
                               const RationalTime& rightAnchorTime, const ConnectionId& newConnection,
                               const ElementId& fragmentId);
  // Plays the element through a warp over its present playback; connection points follow the warp.
  void retimePlayback(ElementHandle element, std::span<const RetimeSegmentDto> warp);
  void setRetimeMap(ElementHandle element, std::span<const RetimeSegmentDto> segments);
  void setContainerRetimeMap(ElementHandle container, std::span<const RetimeSegmentDto> segments);
  void setParallelOffset(ElementHandle element, const RationalTime& offset);
  void setPayloadRef(ElementHandle element, const PayloadRef& payload);
  ElementHandle connectEdit(ElementHandle anchor, const RationalTime& anchorTime, const ConnectionId& id,
                            const ElementDto& payload, ConnectionSide side,
                            const RationalTime& targetTime = RationalTime::zero());
  // Trims: the moved edge cuts or extends the content under it instead of stretching it.
  void rippleTrim(ElementHandle element, const RationalTime& duration);
  void rippleTrimStart(ElementHandle element, const RationalTime& duration);
  void trimConnectedStart(ElementHandle element, const RationalTime& duration);
  void trimContainerView(ElementHandle container, const RationalTime& duration);

  // ---- Structure editing ----------------------------------------------------------------------
  ElementHandle insertPayload(const ElementDto& payload, std::int64_t index, StorylineHandle storyline);
  ElementHandle append(const ElementDto& payload, StorylineHandle storyline);
  // Moves count members from sourceIndex of source before destinationIndex of destination.
  void splice(std::int64_t count, StorylineHandle destination, std::int64_t destinationIndex, StorylineHandle source,
              std::int64_t sourceIndex);
  void erase(std::int64_t index, StorylineHandle storyline);
  void eraseConnected(const ConnectionId& id);
  // Inserts at a storyline-local time: a member under the time is bladed (its right part named
  // splitFragmentId); a time past the end is first padded with a gap named gapId.
  ElementHandle insertEditAtTime(const ElementDto& payload, const ElementId& splitFragmentId, const RationalTime& time,
                                 const ElementId& gapId, StorylineHandle storyline);

  // ---- Relationship editing -------------------------------------------------------------------
  // An unknown id is no failure.
  void removeTransition(const TransitionId& id);
  void link(const LinkArgs& args);
  void unlink(const ConnectionId& id, StorylineHandle storyline, std::int64_t index);
  void reanchor(ElementHandle anchor, const RationalTime& anchorTime, const ConnectionId& id,
                bool followAnchor = false);
  void setConnectionPlacement(ElementHandle anchor, const RationalTime& anchorTime, const ConnectionId& id,
                              const RationalTime& targetTime);
  void moveSparseConnectionOrder(const ConnectionOrderBoundary& boundary, std::span<const ConnectionId> ids,
                                 ConnectionSide side);
  void permuteConnectionOrder(std::span<const ConnectionId> ids);

  // ---- Container editing ----------------------------------------------------------------------
  StorylineHandle createStoryline(const StorylineId& id, std::optional<std::string> name = std::nullopt);
  void setContainerView(ElementHandle container, const TimeRange& range);

  // ---- Parameter editing ----------------------------------------------------------------------
  void setParameterCurve(ElementHandle element, const ParameterCurveDto& curve);
  void removeParameterCurve(ElementHandle element, const std::string& parameterId);
  void moveParameterKeyframe(ElementHandle element, const std::string& parameterId, const RationalTime& from,
                             const RationalTime& to);
  void removeParameterKeyframe(ElementHandle element, const std::string& parameterId, const RationalTime& at);

 private:
  friend class TimelineKernel;
  friend struct detail::TestView;

  TimelineTransaction(TimelineKernel& kernel, TimelineVersionRef base);

  // What an atomic step restores.
  struct Snapshot {
    ElementArena arena;
    std::optional<RopeState> rope;
    std::optional<OwnershipEulerState> ownership;
    std::optional<RopeState> connectionOrder;
    VersionRoots working;
    std::int64_t spanDeferralDepth = 0;
    std::vector<std::int64_t> pendingContainerSpans;
    detail::TransactionChanges changes;
    bool connectionOrdersChanged = false;
    std::vector<std::int64_t> changedConnectionOrders;
  };
  Snapshot beginAtomic();
  void restoreAtomic(Snapshot snapshot);
  void closeWriter() noexcept;

  // ---- Accessors of the working state ---------------------------------------------------------
  void ensureOpen() const;
  RopeEditor& rope();
  // The tour with the pending elements written first.
  OwnershipEulerEditor& ownership();
  RopeEditor& connectionOrder();
  // Puts the element's tokens before the token: a run of elements put before one token (members
  // appended to one storyline) waits and enters the tour as one rope at the next use of the tour.
  void insertIntoTour(ElementHandle token, ElementHandle element);
  void writePendingTour();
  [[nodiscard]] const ElementRecord& element(ElementHandle handle) const { return arena_->read(handle); }
  void writeElement(ElementHandle handle, ElementRecord record) { arena_->write(handle, std::move(record)); }
  [[nodiscard]] const StorylineRecord& storyline(StorylineHandle handle) const;
  void putStoryline(StorylineHandle handle, StorylineRecord record);
  void setRoot(StorylineHandle storyline, const RopeRoot& root);
  [[nodiscard]] const ConnectionRecord* connection(const ConnectionId& id) const;
  [[nodiscard]] const ConnectionRecord* connectionOf(ElementHandle target) const {
    return working_.connectionsByTarget.find(target.packedKey());
  }
  [[nodiscard]] std::optional<ElementHandle> liveElement(const ElementId& id);
  [[nodiscard]] bool isLiveHandle(ElementHandle handle, std::unordered_set<std::int64_t>& visited);
  [[nodiscard]] std::int64_t absoluteStart(ElementHandle handle);
  [[nodiscard]] StorylineHandle contextStorylineOf(ElementHandle handle);
  // The rope location of a storyline member; StateFailure when it is in none.
  [[nodiscard]] RopeMemberLocation locateMember(ElementHandle handle);
  [[nodiscard]] std::int64_t memberCount(StorylineHandle storyline) const;
  void markChangedElement(std::int64_t packedKey) { changes_.markElement(packedKey); }
  void markChangedStoryline(std::int64_t packedKey) { changes_.markStoryline(packedKey); }
  void markConnectionsChanged() { changes_.markConnections(); }
  void mergeArenaChanges();
  // Runs action in a deferral scope: each definition whose span it changes propagates once, when
  // the outermost scope closes; a failed scope propagates nothing.
  template <class F>
  auto deferContainerSpanPropagation(F&& action) -> std::invoke_result_t<F&> {
    ++spanDeferralDepth_;
    const auto failed = [this] {
      if (--spanDeferralDepth_ == 0) pendingContainerSpans_.clear();
    };
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      try {
        action();
      } catch (...) {
        failed();
        throw;
      }
      if (--spanDeferralDepth_ == 0) flushPendingContainerSpans();
    } else {
      std::optional<std::invoke_result_t<F&>> result;
      try {
        result.emplace(action());
      } catch (...) {
        failed();
        throw;
      }
      if (--spanDeferralDepth_ == 0) flushPendingContainerSpans();
      return std::move(*result);
    }
  }
  void flushPendingContainerSpans();
  [[nodiscard]] ElementHandle destinationEulerToken(StorylineHandle storyline, std::int64_t index);
  // The rope weight of a member: its duration in a serial storyline, else 0.
  [[nodiscard]] std::int64_t ropeWeight(const StorylineRecord& storyline, std::int64_t duration) const noexcept {
    return storyline.timeDomain() == TimeDomain::serial ? duration : 0;
  }

  // ---- Validations and lookups ----------------------------------------------------------------
  // (start, end) of the definition range a container can show.
  [[nodiscard]] std::pair<std::int64_t, std::int64_t> containerDefinitionRange(const ElementRecord& container) const;
  [[nodiscard]] std::optional<TransitionRecord> transitionAtBoundary(ElementHandle element) const;
  [[nodiscard]] std::optional<TransitionRecord> transitionAtEnd(ElementHandle element) const;
  [[nodiscard]] std::optional<TransitionRecord> transitionByBoundaryKey(std::int64_t key) const;
  void validateTransitionHandles(std::int64_t duration, ElementHandle element, std::int64_t position,
                                 const ElementRecord& record, StorylineHandle storyline);
  void validateTransitionGeometry(const TransitionRecord& transition, const ElementRecord* left,
                                  const ElementRecord* right, std::optional<std::int64_t> rightSerialCoverage = {});
  void validateAdjacentTransitionsForRecord(ElementHandle element, const ElementRecord& replacement);
  void validateConnectionPointsForDuration(ElementHandle element, std::int64_t duration) const;
  void validateSynchronizedDefinitionRange(const StorylineRecord& storyline, const SyncIntervalTree& tree) const;
  void validateRecordWithinMedia(const ElementRecord& next, const ElementRecord& old) const;
  // structuralCycle when a container would come to lie inside its own definition.
  void validateNoDefinitionCycle(ElementHandle element, StorylineHandle destination);
  // A model failure when some container selects the member that would leave its storyline.
  void validateNotSelectedChild(ElementHandle member, const StorylineRecord& storyline) const;

  // ---- Durations and span propagation ---------------------------------------------------------
  struct DurationOptions {
    bool allowContainer = true;
    bool allowExplicitRetimeRewrite = false;
    std::optional<ElementRecord> transitionReplacement{};
  };
  void setDurationTicks(ElementHandle element, std::int64_t ticks, const ElementRecord& base,
                        const DurationOptions& options);
  void setDurationTicks(ElementHandle element, std::int64_t ticks, const ElementRecord& base) {
    setDurationTicks(element, ticks, base, DurationOptions{});
  }
  void propagateContainerSpan(StorylineHandle storyline);

  // ---- Transitions ----------------------------------------------------------------------------
  void removeTransitionStep(const TransitionId& id);
  void setTransitionBoundary(const TransitionBoundaryArgs& args);
  void clearBoundaryAt(StorylineHandle storyline, std::int64_t index);
  // A new transition into the member at index must not sit inside an earlier fragmented overlap.
  void validateNotInsideFragmentedOverlap(const RopeRoot& root, std::int64_t index);
  // The only overlap that can run over the member at index: that of the nearest transition into a
  // member before it, when the overlap is longer than that member.
  struct FragmentedOverlap {
    std::int64_t rightIndex = 0;
    std::int64_t reduction = 0;
  };
  [[nodiscard]] std::optional<FragmentedOverlap> fragmentedOverlapBefore(const RopeRoot& root, std::int64_t index);
  // A new duration of the member at index (root before, next after it) must leave a fragmented
  // overlap over it covered and off every other transition boundary.
  void validateFragmentedOverlapCoverage(const RopeRoot& root, const RopeRoot& next, std::int64_t index);
  void insertRoot(StorylineHandle storyline, std::int64_t index, const RopeRoot& page);

  // ---- Connections ----------------------------------------------------------------------------
  void validateConnectionAnchorPoint(const ConnectionRecord& connection, ElementHandle anchor,
                                     std::int64_t anchorTicks);
  void setConnectionPlacementTicks(ElementHandle anchor, std::int64_t anchorTicks, const char* message,
                                   const ConnectionRecord& connection, std::int64_t targetTicks);
  void applyReanchor(ElementHandle anchor, std::int64_t anchorTicks, const ConnectionRecord& connection,
                     std::int64_t targetTicks);
  void insertConnectionRecord(const ConnectionRecord& record, const ConnectionOrderBoundary& boundary,
                              ConnectionSide side);
  void insertConnectionRecordWithoutOrder(const ConnectionRecord& record);
  void removeConnectionRecord(const ConnectionRecord& record, bool discardTarget = false);
  void replaceConnectionRecord(const ConnectionRecord& old, const ConnectionRecord& next);
  void setConnectionTarget(const ConnectionRecord& record);
  void removeConnectionTarget(ElementHandle target);
  void appendAnchor(const ConnectionRecord& record);
  void removeAnchor(const ConnectionRecord& record);
  void replaceAnchor(const ConnectionRecord& record);
  [[nodiscard]] ConnectionReach connectionContribution(const ConnectionRecord& record) const;
  void refreshConnectionReach(ElementHandle element);
  [[nodiscard]] std::vector<ConnectionRecord> connectionsInOwnershipRangeForScope(ElementHandle first,
                                                                                  ElementHandle last,
                                                                                  StorylineHandle scope);
  void validateConnectionScopeTransferBoundaries(std::span<const ConnectionRecord> records,
                                                 StorylineHandle destination);
  [[nodiscard]] const ConnectionRecord& requireConnection(const ConnectionId& id) const;

  // ---- Connection orders ----------------------------------------------------------------------
  void setConnectionOrderRoot(std::int64_t key, const RopeRoot& root);
  [[nodiscard]] ConnectionOrderLocation connectionOrderLocation(ElementHandle target);
  void insertConnectionOrder(const ConnectionRecord& record, ConnectionSide side,
                             const ConnectionOrderBoundary& boundary);
  ConnectionOrderLocation removeConnectionOrder(ElementHandle target);
  [[nodiscard]] std::int64_t connectionOrderBoundaryIndex(std::int64_t key, const RopeRoot& root,
                                                          const ConnectionOrderBoundary& boundary);
  [[nodiscard]] RopeRoot connectionOrderRoot(std::int64_t key) const;
  // The targets of the connections in the given order with their positions, all in one order.
  struct OrderTargets {
    std::int64_t key = -1;
    std::vector<std::pair<std::int64_t, ElementHandle>> targets;
  };
  [[nodiscard]] OrderTargets orderTargetsOf(std::span<const ConnectionId> ids, const char* duplicateMessage,
                                            const char* mixedMessage);

  // ---- Structure --------------------------------------------------------------------------------
  [[nodiscard]] ElementRecord recordFromDto(const ElementDto& payload);
  void validateNewElement(const ElementDto& payload);
  ElementHandle insertPayloadStep(const ElementDto& payload, std::int64_t index, StorylineHandle storyline);
  // The insertion of a checked record (a blade's fragment is built from its element's record).
  ElementHandle insertRecordStep(const ElementRecord& record, std::int64_t index, StorylineHandle storyline);
  void spliceStep(std::int64_t count, StorylineHandle destination, std::int64_t destinationIndex,
                  StorylineHandle source, std::int64_t sourceIndex);
  // The complete interval tree of a parallel storyline (built once for one imported without it).
  [[nodiscard]] SyncIntervalTree syncTreeOf(const StorylineRecord& storyline);
  void validateFragmentId(const ElementId& id, std::unordered_set<std::string>& used);
  [[nodiscard]] std::int64_t prepareInsertionBoundaryAtTime(const ElementId& gapId, std::int64_t position,
                                                            std::unordered_set<std::string>& used,
                                                            const ElementId& splitFragmentId,
                                                            StorylineHandle storyline);
  ElementHandle bladeStep(std::int64_t at, ElementHandle element, const ElementId& fragmentId,
                          std::unordered_set<std::string>& used);
  [[nodiscard]] TransitionBoundaryArgs transitionArgsAfterBlade(const TransitionRecord& transition,
                                                                StorylineHandle storyline, std::int64_t cut,
                                                                std::optional<ElementHandle> left,
                                                                std::optional<ElementHandle> right) const;
  // The left part and the fragment of a cut at `at`.
  [[nodiscard]] std::pair<ElementRecord, ElementRecord> bladeRecords(const ElementRecord& element, std::int64_t at,
                                                                     const ElementId& fragmentId) const;
  void moveAnchoredConnections(ElementHandle element, ElementHandle fragment, std::int64_t at,
                               std::optional<ElementHandle> skipTarget = std::nullopt);
  [[nodiscard]] ConnectionOrderBoundary connectionBoundaryAfter(ElementHandle target);
  void writeContainerRetimeRecord(ElementHandle element, const ElementRecord& old, ElementRecord next);
  void trimTrailingEdge(ElementHandle element, const RationalTime& duration);
  void trimLeadingEdge(ElementHandle element, const RationalTime& duration);

  // ---- Containers -----------------------------------------------------------------------------
  struct AttachState {
    bool attachAsOwner = false;
    StorylineHandle definition;
    StorylineRecord definitionRecord;
  };
  StorylineHandle createStorylineStep(const StorylineId& id, std::optional<std::string> name);
  void validateContainerView(const ElementRecord& record, std::int64_t start, std::int64_t duration) const;
  [[nodiscard]] std::optional<AttachState> definitionInstanceAttachState(const ElementRecord& record, bool allowOwner);
  void attachDefinitionInstance(const ElementRecord& record, ElementHandle handle,
                                std::optional<AttachState> state = std::nullopt);
  void detachDefinitionInstance(ElementHandle handle);
  [[nodiscard]] bool definitionSelectsOne(const ElementRecord& record) const;
  [[nodiscard]] std::vector<RetimeSegmentRecord> composeBreakApartRetime(const ElementRecord& record, std::int64_t from,
                                                                         std::int64_t to,
                                                                         std::int64_t projectDuration) const;

  // ---- Parameters -----------------------------------------------------------------------------
  [[nodiscard]] const ElementRecord& parameterElement(ElementHandle element);
  void editParameter(ElementHandle element, const std::string& parameterId,
                     const std::function<ParameterCurveRecordRef(const ParameterCurveRecordRef&)>& edit);

  TimelineKernel* kernel_ = nullptr;
  TimelineVersionRef base_;
  RadixOwner owner_;  // of the nodes the working maps were written with
  std::shared_ptr<RopeMetrics> metrics_;
  std::optional<RopeEditor> rope_;
  std::optional<OwnershipEulerEditor> ownership_;
  // Elements waiting to enter the tour before a token, in order (see insertIntoTour).
  struct PendingTourInsert {
    ElementHandle token;
    std::vector<ElementHandle> elements;
  };
  std::optional<PendingTourInsert> pendingTour_;
  std::optional<RopeEditor> connectionOrder_;
  std::optional<ElementArenaEditor> arena_;
  std::size_t arenaChangesMerged_ = 0;  // changed handles of arena_ already marked
  // The working roots from the storyline map on; the three rope states and the arena live in the
  // editors above (the base's while an editor is closed).
  VersionRoots working_;
  std::int64_t spanDeferralDepth_ = 0;
  detail::OrderedKeySet pendingContainerSpans_;
  detail::TransactionChanges changes_;
  bool connectionOrdersChanged_ = false;
  detail::OrderedKeySet changedConnectionOrders_;
  std::int64_t atomicDepth_ = 0;
  bool closed_ = true;
};

}  // namespace velmor::timeline
