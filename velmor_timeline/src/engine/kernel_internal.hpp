#pragma once
// The kernel's shared steps: structural validators, derived ranges and projection helpers, used by
// the import, the queries and the writer transaction. Each only reads what it is given.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <velmor_base/checked.hpp>
#include <velmor_timeline/engine/arena.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/rope_editor.hpp>
#include <velmor_timeline/model/dto.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::detail {

[[noreturn]] void throwModel(TimelineModelErrorCode code, std::string message);

// a + b in timeline ticks; a tick overflow failure past the 64-bit range.
[[nodiscard]] inline std::int64_t timelineAdd(std::int64_t a, std::int64_t b) {
  return checked::add_or_throw(a, b, throwTickOverflow);
}

// The storyline a rope member location lies in.
[[nodiscard]] inline StorylineHandle storylineOfLocation(const RopeMemberLocation& at) {
  return StorylineHandle(static_cast<std::int32_t>(at.storylinePacked >> 16), 1);
}

// The key of the boundary before an element (tail 0) or after it at the end of its storyline (tail 1).
[[nodiscard]] constexpr std::int64_t boundaryKeyOf(ElementHandle e, int tail) noexcept {
  return ((static_cast<std::int64_t>(e.slot()) * 2 + tail) << 16) | (e.generation() & 0xffff);
}

// A storyline record by handle, from a version's storyline map or the import's list.
using StorylineLookup = std::function<const StorylineRecord&(StorylineHandle)>;
// An element record by handle, from an arena, an arena editor or the import's list.
using ElementLookup = std::function<const ElementRecord&(ElementHandle)>;

[[nodiscard]] StorylineLookup storylineLookup(const StorylineMap& storylines);

// (start, end) of the definition a container can show.
struct DefinitionRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// The source bounds a container offers to a transition in place of a media range.
struct SourceBounds {
  bool serialDefinition = false;
  std::int64_t duration = 0;
  std::int64_t start = 0;
};

using MediaRangeOf = std::function<std::optional<SourceBounds>(const ElementRecord&)>;

struct TransitionGeometryOptions {
  MediaRangeOf mediaRange{};
  std::optional<std::int64_t> rightSerialCoverage{};
  bool validateSourceHandles = true;
};

void validateOwnershipGraph(const TimelineDto& timeline,
                            const std::unordered_map<StorylineId, StorylineHandle>& storylineIds,
                            const PersistentOverlayIndex<ElementHandle>::Base& elementIds,
                            std::span<const std::vector<ElementHandle>> members,
                            std::span<const ConnectionRecord> connections);

void validateTransitionGeometryRecords(std::int64_t duration, const TransitionEffectWindowMap& windows,
                                       const ElementRecord* left, std::optional<std::int64_t> overlapReduction,
                                       const ElementRecord* right, std::int64_t startOffset, TransitionTiming timing,
                                       const TransitionGeometryOptions& options = {});

void validateTransitionSourceHandle(const ElementRecord& element, std::int64_t handle,
                                    const std::optional<SourceBounds>& bounds, bool trailing);

void validateTransitionEffectWindowPlacement(const TransitionEffectWindowMapRecord& windows, std::int64_t roomAfter,
                                             std::int64_t boundaryPosition);

void validateSourceWithinMediaTicks(std::optional<std::int64_t> mediaDuration, std::optional<std::int64_t> mediaStart,
                                    std::int64_t sourceDuration, std::int64_t sourceStart);

[[nodiscard]] DefinitionRange containerDefinitionRangeFromRoots(const ElementRecord& container,
                                                                const StorylineLookup& storylines,
                                                                const ElementLookup& elements);
[[nodiscard]] std::optional<SourceBounds> transitionMediaRangeFromRoots(const ElementRecord& element,
                                                                        const StorylineLookup& storylines,
                                                                        const ElementLookup& elements);
[[nodiscard]] bool definitionUsesSynchronizedSelection(const ElementRecord& element, const StorylineLookup& storylines);

// The local-context walk: up the connections to the chain's root member, then back down.
template <class Arena>
[[nodiscard]] LocalContext projectionLocalContextOf(const Arena& arena,
                                                    const PersistentHandleIndex<ConnectionRecord>& byTarget,
                                                    ElementHandle element, const RopeEditor& rope,
                                                    const StorylineMap& storylines,
                                                    TimelineQuery::LocalContextCache* cache = nullptr) {
  if (cache) {
    if (auto hit = cache->find(element.packedKey()); hit != cache->end()) return hit->second;
  }
  std::vector<const ConnectionRecord*> chain;
  ElementHandle root = element;
  std::optional<LocalContext> context;
  while (true) {
    if (cache && root != element) {
      if (auto hit = cache->find(root.packedKey()); hit != cache->end()) {
        context = hit->second;
        break;
      }
    }
    const ConnectionRecord* connection = byTarget.find(root.packedKey());
    if (!connection) break;
    chain.push_back(connection);
    root = connection->anchor();
  }
  if (!context) {
    const RopeMemberLocation at = rope.locate(root);
    if (at.storylinePacked < 0) throw StateFailure("element has no Storyline context");
    const StorylineHandle storyline(static_cast<std::int32_t>(at.storylinePacked >> 16), 1);
    const StorylineRecord* record = storylines.find(storyline.slot());
    const bool offsetDomain = record && (record->timeDomain() == TimeDomain::parallel ||
                                         record->timeDomain() == TimeDomain::synchronizedSelection);
    context =
        LocalContext{storyline, offsetDomain ? detail::readProjectionArena(arena, root).parallelOffset() : at.position};
    if (cache) cache->emplace(root.packedKey(), *context);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    context->start =
        checked::add_or_throw(context->start, (*it)->anchorTime() - (*it)->targetTime(), throwTickOverflow);
    if (cache) cache->emplace((*it)->target().packedKey(), *context);
  }
  return *context;
}

// The project-time start of an element shown by at most one container up to the primary storyline,
// each member placed in its rope by locate (a RopeEditor::locate, or one that fails the same way).
template <class Arena, class Locate>
[[nodiscard]] std::int64_t unambiguousAbsoluteStartLocating(const Arena& arena,
                                                            const PersistentHandleIndex<ConnectionRecord>& byTarget,
                                                            ElementHandle element, StorylineHandle primary,
                                                            const StorylineMap& storylines, const Locate& locate) {
  std::int64_t offset = 0;
  ElementHandle at = element;
  while (true) {
    if (const ConnectionRecord* connection = byTarget.find(at.packedKey())) {
      // Both times lie within their elements, so their difference fits.
      offset = checked::add_or_throw(offset, connection->anchorTime() - connection->targetTime(), throwTickOverflow);
      at = connection->anchor();
      continue;
    }
    const RopeMemberLocation location = locate(at);
    if (location.storylinePacked < 0) throw StateFailure("element has no Storyline context");
    const auto slot = static_cast<std::int32_t>(location.storylinePacked >> 16);
    const StorylineRecord* record = storylines.find(slot);
    if (!record) throw PreconditionFailure("storyline of a rope is missing from the storyline map");
    const std::int64_t shown =
        record->alternativeSelections()
            ? record->alternativeInstanceCount()
            : (record->owner() ? 1 : 0) + (record->additionalInstances() ? record->additionalInstances()->length() : 0);
    if (shown > 1) throw StateFailure("shared definition elements require an explicit instance context");
    if (!record->owner()) {
      if (slot == primary.slot()) return checked::add_or_throw(offset, location.position, throwTickOverflow);
      throw StateFailure("detached definition has no project-time occurrence");
    }
    const ElementRecord& owner = detail::readProjectionArena(arena, *record->owner());
    if (owner.retime()) throw StateFailure("retimed definition elements require an explicit occurrence context");
    const bool offsetDomain =
        record->timeDomain() == TimeDomain::parallel || record->timeDomain() == TimeDomain::synchronizedSelection;
    const std::int64_t local =
        offsetDomain ? detail::readProjectionArena(arena, at).parallelOffset() : location.position;
    offset = checked::add_or_throw(offset, local, throwTickOverflow);
    offset = checked::sub_or_throw(offset, owner.sourceStart(), throwTickOverflow);
    at = *record->owner();
  }
}

template <class Arena>
[[nodiscard]] std::int64_t unambiguousAbsoluteStart(const Arena& arena,
                                                    const PersistentHandleIndex<ConnectionRecord>& byTarget,
                                                    ElementHandle element, StorylineHandle primary,
                                                    const RopeEditor& rope, const StorylineMap& storylines) {
  return unambiguousAbsoluteStartLocating(arena, byTarget, element, primary, storylines,
                                          [&](ElementHandle at) { return rope.locate(at); });
}

// The tick fields of an element's exchange form, each converted exactly ("duration" and
// "mediaRange.duration" positive) and the source checked against the media.
struct ElementTicks {
  std::int64_t duration = 0;
  std::int64_t sourceStart = 0;
  std::int64_t sourceDuration = 0;
  std::int64_t parallelOffset = 0;
  std::optional<std::int64_t> mediaStart;
  std::optional<std::int64_t> mediaDuration;
};
[[nodiscard]] ElementTicks elementTicksOf(const ElementDto& e);
// The record of an element's exchange form from its checked parts.
[[nodiscard]] ElementRecord elementRecordOf(const ElementDto& e, const ElementTicks& ticks, RetimeMap retime,
                                            std::optional<StorylineHandle> container,
                                            std::optional<ElementHandle> selected);

// The exact source delta of a project delta for an element.
[[nodiscard]] std::int64_t sourceDeltaForTimelineDelta(const ElementRecord& element, std::int64_t delta);
[[nodiscard]] std::int64_t sourceTimeAt(const ElementRecord& element, std::int64_t offset);

// Fails when the member cannot be split at the point.
void validateTimeSplitGeometry(const RopeTimePoint& point, const ElementRecord* record,
                               const std::optional<TransitionRecord>& incoming);

// The element's exchange record (the version's storyline map names container storylines; the
// reader reads selected children).
[[nodiscard]] ElementDto exportElementDto(const ElementRecord& record, const StorylineMap& storylines,
                                          ElementArenaReader& reader);

// Exchange-form lists of kernel maps; an absent map gives an empty list.
[[nodiscard]] std::vector<RetimeSegmentDto> retimeSegmentsDto(const RetimeMap& map);
[[nodiscard]] std::vector<TransitionEffectWindowDto> effectWindowsDto(const TransitionEffectWindowMap& map);
[[nodiscard]] std::vector<TransitionPhaseSegmentDto> phaseSegmentsDto(const TransitionPhaseMap& map);

// The export walker: records in export order, one at a time.
struct DtoVisitor {
  std::function<void(StorylineDto&&)> onStoryline;
  std::function<void(ElementDto&&)> onElement;
  std::function<void(ConnectionDto&&)> onConnection;
  std::function<void(TransitionDto&&)> onTransition;
  std::function<bool()> shouldStop{};
};
void visitDto(const TimelineVersion& version, const DtoVisitor& visitor);

}  // namespace velmor::timeline::detail
