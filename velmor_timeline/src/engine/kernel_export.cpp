// Export of the exchange form: one walker in the fixed export order, shared with matchesDto.

#include <unordered_set>

#include "kernel_internal.hpp"
#include <velmor_timeline/engine/audio_gain.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline {

namespace {

[[nodiscard]] RationalTime timeOf(std::int64_t ticks) { return RationalTime::timelineTicks(ticks); }

}  // namespace

// A null map gives an empty list, the same form that fromDto reads as having no mapping.
std::vector<RetimeSegmentDto> detail::retimeSegmentsDto(const RetimeMap& map) {
  std::vector<RetimeSegmentDto> segments;
  if (!map) return segments;
  segments.reserve(map->segments().size());
  for (const auto& s : map->segments()) {
    segments.emplace_back(timeOf(s.projectDuration()), timeOf(s.sourceStart()), timeOf(s.sourceDelta()));
  }
  return segments;
}

std::vector<TransitionEffectWindowDto> detail::effectWindowsDto(const TransitionEffectWindowMap& map) {
  std::vector<TransitionEffectWindowDto> windows;
  if (!map) return windows;
  for (const auto& w : map->windows()) windows.emplace_back(timeOf(w.boundaryOffset()), timeOf(w.projectDuration()));
  return windows;
}

// Like the other two converters, this turns a null map into an empty list, so callers need no
// check of their own.
std::vector<TransitionPhaseSegmentDto> detail::phaseSegmentsDto(const TransitionPhaseMap& map) {
  std::vector<TransitionPhaseSegmentDto> segments;
  if (!map) return segments;
  for (const auto& s : map->segments()) {
    segments.emplace_back(timeOf(s.projectDuration()), timeOf(s.phaseStart()), timeOf(s.phaseDelta()));
  }
  return segments;
}

namespace {

// Writes optional fields only where they differ from what the transition itself implies, which
// keeps the exported form uniform. matchesDto relies on this, since it treats absent and explicit
// values as different.
[[nodiscard]] TransitionDto transitionDto(const TransitionRecord& t, const StorylineId& storyline,
                                          ElementArenaReader& reader) {
  TransitionDtoOptions options;
  if (const TransitionEffectPhaseRecord* phase = t.phase()) {
    if (phase->effectDuration() != t.duration()) options.effectDuration = timeOf(phase->effectDuration());
    options.phaseSegments = detail::phaseSegmentsDto(phase->phaseMap());
    options.effectWindows = detail::effectWindowsDto(phase->effectWindows());
    // An overlap transition implies a reduction equal to its duration, other timings imply 0. For
    // an overlap of 40 ticks, a stored reduction of 40 is left out and one of 30 is written.
    const std::int64_t fallback = t.timing() == TransitionTiming::overlap ? t.duration() : 0;
    if (phase->overlapReduction() && *phase->overlapReduction() != fallback) {
      options.overlapReduction = timeOf(*phase->overlapReduction());
    }
  }
  if (const PayloadRef* payload = t.effectivePayload()) options.payloadRef = *payload;
  // A missing neighbour stays empty in the DTO, as happens at the head or tail of a storyline.
  const auto idOf = [&](const std::optional<ElementHandle>& h) -> std::optional<ElementId> {
    if (!h) return std::nullopt;
    return reader.read(*h).id();
  };
  return TransitionDto(t.id(), storyline, idOf(t.left()), idOf(t.right()), timeOf(t.duration()),
                       timeOf(t.startOffset()), t.timing(), std::move(options));
}

}  // namespace

// Turns one record into its DTO, replacing handles with identifiers. It reads the selected child
// through the caller's reader, so record references obtained earlier from that reader must stay
// valid across further reads.
ElementDto detail::exportElementDto(const ElementRecord& r, const StorylineMap& storylines,
                                    ElementArenaReader& reader) {
  ElementDtoOptions options;
  options.retimeSegments = retimeSegmentsDto(r.retime());
  options.parameters = parameterCurvesToDto(r.parameters());
  if (r.inheritedAudioGain()) options.inheritedAudioGain = r.inheritedAudioGain()->toDto();
  options.payloadRef = r.payloadRef();
  // The media start decides whether a range is written; a start without a duration is exported
  // with duration 0.
  if (r.mediaStart()) options.mediaRange = TimeRange(timeOf(*r.mediaStart()), timeOf(r.mediaDuration().value_or(0)));
  options.sourceExtendable = r.sourceExtendable();
  if (r.containerStoryline()) {
    const StorylineRecord* s = storylines.find(r.containerStoryline()->slot());
    // Without the storyline there is no identifier to write, so the export fails instead of
    // silently dropping the link.
    if (!s) throw PreconditionFailure("container storyline is missing from the version");
    options.containerStorylineId = s->id();
  }
  options.containerViewMode = r.containerViewMode();
  if (r.selectedChild()) options.selectedChildId = reader.read(*r.selectedChild()).id();
  options.parallelOffset = timeOf(r.parallelOffset());
  options.enabled = r.enabled();
  options.name = r.name();
  return ElementDto(r.id(), r.structure(), TimeRange(timeOf(r.sourceStart()), timeOf(r.sourceDuration())),
                    timeOf(r.duration()), std::move(options));
}

// Defines the export order used by both exportDto and matchesDto, so changing it changes which
// DTOs match. Storylines come first, each after its own elements and transitions; connected
// elements with their connections follow. Inconsistent indexes raise StateFailure, possibly after
// some objects have already been delivered.
void detail::visitDto(const TimelineVersion& version, const DtoVisitor& visitor) {
  const VersionRoots& roots = version.roots();
  TimelineQuery& query = version.sharedQuery();
  ElementArenaReader reader(roots.elements);
  // shouldStop is optional, and exportDto leaves it out to walk to the end.
  const auto stop = [&] { return visitor.shouldStop && visitor.shouldStop(); };
  // Holds the storylines completed so far, in export order, for the transition check and the
  // connection pass.
  std::vector<StorylineHandle> visited;
  std::unordered_set<std::string> emitted;
  bool stopped = false;

  roots.storylineIds.forEach([&](const std::string&, StorylineHandle handle) {
    // The callback cannot end forEach, so once stopped is set the remaining calls return at once.
    if (stopped || stop()) {
      stopped = true;
      return;
    }
    const StorylineRecord& storyline = query.storyline(handle);
    std::vector<ElementId> ids;
    // Empty at the first element, so a transition at the head must have no left neighbour.
    std::optional<ElementHandle> previous;
    for (const ElementHandle h : query.storylineElements(handle)) {
      if (stop()) {
        stopped = true;
        return;
      }
      const ElementRecord& record = reader.read(h);
      visitor.onElement(exportElementDto(record, roots.storylines, reader));
      ids.push_back(record.id());
      if (roots.transitionBoundaries.length() != 0) {
        // Side 0 is the boundary before h. In a storyline A, B, C, the lookup at B expects a
        // transition with A on the left and B on the right.
        if (const std::string* id = roots.transitionBoundaries.find(detail::boundaryKeyOf(h, 0))) {
          const TransitionRecord* t = roots.transitions.find(*id);
          if (!t || t->left() != previous || t->right() != h) {
            throw StateFailure("transition " + *id + " is not on an adjacent boundary");
          }
          emitted.insert(*id);
          visitor.onTransition(transitionDto(*t, storyline.id(), reader));
        }
      }
      previous = h;
    }
    // Side 1 is the boundary after the last element, where a transition has a left neighbour only.
    // An empty storyline leaves previous unset and skips this.
    if (previous && roots.transitionBoundaries.length() != 0) {
      if (const std::string* id = roots.transitionBoundaries.find(detail::boundaryKeyOf(*previous, 1))) {
        const TransitionRecord* t = roots.transitions.find(*id);
        if (!t || t->left() != previous || t->right()) throw StateFailure("invalid virtual-black tail boundary");
        emitted.insert(*id);
        visitor.onTransition(transitionDto(*t, storyline.id(), reader));
      }
    }
    visited.push_back(handle);
    // The storyline follows its elements because its identifier list is complete only now.
    visitor.onStoryline(StorylineDto(storyline.id(), std::move(ids), storyline.timeDomain(), storyline.name()));
  });
  if (stopped || stop()) return;

  // Some stored transitions were not reached through a boundary. That is accepted unless one
  // touches an element of a visited storyline, since it should then have been found above. The
  // member set is built only in this case, sparing the usual export a second pass over the
  // elements.
  if (roots.transitions.length() != static_cast<std::int64_t>(emitted.size())) {
    std::unordered_set<std::int64_t> members;
    for (const StorylineHandle s : visited) {
      for (const ElementHandle h : query.storylineElements(s)) members.insert(h.packedKey());
    }
    roots.transitions.forEach([&](const std::string& id, const TransitionRecord& t) {
      if (emitted.contains(id)) return;
      if ((t.left() && members.contains(t.left()->packedKey())) ||
          (t.right() && members.contains(t.right()->packedKey()))) {
        throw StateFailure("live transition ID and boundary indexes are inconsistent");
      }
    });
  }

  for (const StorylineHandle s : visited) {
    for (const ConnectionSide side : {ConnectionSide::above, ConnectionSide::below}) {
      // Slot and side share one key: slot 3 with side value 1 gives 7. The long long factor keeps
      // the product from overflowing 32 bits.
      const RopeRoot* root = roots.connectionOrderRoots.find(s.slot() * 2LL + static_cast<int>(side));
      if (!root || !*root) continue;
      for (const ElementHandle target : query.connectionOrderRope().handles(*root)) {
        if (stop()) return;
        const ConnectionRecord* c = roots.connectionsByTarget.find(target.packedKey());
        if (!c) throw StateFailure("connection order root is inconsistent");
        // A target that is not live yields neither an element nor a connection. The
        // missing-connection check comes first, so a broken index is reported even for such a
        // target.
        if (!query.isLive(target)) continue;
        const ElementRecord& anchor = reader.read(c->anchor());
        const ElementRecord& connected = reader.read(c->target());
        visitor.onElement(exportElementDto(connected, roots.storylines, reader));
        visitor.onConnection(ConnectionDto(c->id(), anchor.id(), connected.id(), timeOf(c->anchorTime()),
                                           timeOf(c->targetTime()), side));
      }
    }
  }
}

// Collects the walker's output into one timeline. Identifier, format and name come from the kernel
// and not from the chosen version, so an export of another version carries the kernel's values.
TimelineDto TimelineKernel::exportDto(const TimelineVersionRef& version) const {
  const TimelineVersion& v = *versionOrCurrent(version);
  if (!v.belongsWith(*current())) throw ArgumentFailure("export version belongs to another Kernel");
  std::vector<StorylineDto> storylines;
  std::vector<ElementDto> elements;
  std::vector<ConnectionDto> connections;
  std::vector<TransitionDto> transitions;
  // The slot count serves as a size estimate. Clamping at 0 matters because a negative count would
  // turn into a huge unsigned size.
  elements.reserve(static_cast<std::size_t>(std::max<std::int64_t>(v.roots().elements.slotCount(), 0)));
  detail::visitDto(v, {
                          .onStoryline = [&](StorylineDto&& s) { storylines.push_back(std::move(s)); },
                          .onElement = [&](ElementDto&& e) { elements.push_back(std::move(e)); },
                          .onConnection = [&](ConnectionDto&& c) { connections.push_back(std::move(c)); },
                          .onTransition = [&](TransitionDto&& t) { transitions.push_back(std::move(t)); },
                      });
  const StorylineRecord* primary = v.roots().storylines.find(v.roots().primaryStoryline.slot());
  if (!primary) throw PreconditionFailure("the version has no primary storyline");
  return TimelineDto(id_, format_, primary->id(), std::move(storylines), std::move(elements), std::move(connections),
                     std::move(transitions), name_);
}

// Exports a single element without walking the timeline. Kernel membership and liveness are
// checked before the record is read, because a handle alone does not show that its element exists
// in this version.
ElementDto TimelineKernel::exportElementDto(ElementHandle element, const TimelineVersionRef& version) const {
  const TimelineVersion& v = *versionOrCurrent(version);
  if (!v.belongsWith(*current())) throw ArgumentFailure("export version belongs to another Kernel");
  if (!v.sharedQuery().isLive(element)) throw StateFailure("element is not live");
  ElementArenaReader reader(v.roots().elements);
  return detail::exportElementDto(reader.read(element), v.roots().storylines, reader);
}

}  // namespace velmor::timeline
