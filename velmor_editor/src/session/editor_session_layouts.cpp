// The session's layout of each sequence: one engine per sequence, its components (caption tracks
// open up into rows of cues) and its stack policy.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/layout/layout_media_index.hpp>
#include <velmor_timeline/layout/layout_policy.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>

namespace velmor::editor {

namespace {

namespace layout = timeline::layout;
using timeline::ElementHandle;
using timeline::ElementRecord;
using timeline::TimelineQuery;

// Builds and keeps a layout engine for each sequence and gives the other session operations access
// to it. buildLayout classifies the media, projects the connected clips into a scene with a height
// for each, picks out the caption tracks and hands the engine callbacks that derive cue rows from
// them. CaptionCues does that derivation, either for a whole track or for a few edited captions.
// layout must run before the engine is used, since it creates and builds it on first request;
// timeline and publishLayout both call it first.
const layout::LayoutDomainId& editorDomain() {
  static const layout::LayoutDomainId domain("editor");
  return domain;
}

// Distinct for every handle: the slot in the high half, the generation in the low half.
std::int64_t cueGroupKey(ElementHandle track) {
  // Both halves pass through a 32-bit unsigned type first, so a negative generation can't spread
  // its sign into the slot's bits. Slot 3 with generation 2 gives 3 * 2^32 + 2, or 12884901890.
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(track.slot())) << 32) |
                            static_cast<std::uint32_t>(track.generation());
  return static_cast<std::int64_t>(key);
}

// The cue rows of caption tracks: a caption with a duration has one cue, at its track's start plus
// its offset, numbered by its place among the track's captions and placed in the slot after the
// track's body.
struct CaptionCues {
  // Gives no value for an element without a payload, which then matches no type name in the
  // comparisons below.
  std::function<std::optional<std::string>(const ElementRecord&)> typeOf;
  std::int64_t rowHeight;

  struct Slot {
    // Stays null when the owner has no body in the scene; callers must test it before they use the
    // slot.
    layout::LayoutSceneBodyRef track = nullptr;
    layout::LayoutOrderBoundary boundary = layout::LayoutOrderBoundary::end();
  };

  // Finds the place right after the owner in its partition's order. In an order of four, an owner
  // at rank 1 gets the boundary between itself and rank 2, while one at rank 3 has no successor
  // and gets the end. The partition of a body in the scene must have an order, as the lookup isn't
  // tested.
  static Slot slotOf(const layout::LayoutBodyId& owner, const layout::LayoutScene& scene) {
    const layout::LayoutSceneBodyRef body = scene.body(owner);
    if (body == nullptr) return {};
    const layout::LayoutOrderSequence& order = scene.orders().find(body->partition().key)->order;
    const std::int64_t rank = order.rankOf(owner);
    return {body, rank + 1 < order.length() ? layout::LayoutOrderBoundary::between(owner, order[rank + 1])
                                            : layout::LayoutOrderBoundary::end()};
  }

  // Appends at most one cue. With the track's extent starting at 100, an offset of 20 and a
  // duration of 30, the cue runs from 120 to 150. The slot's track must not be null. A caption
  // without a positive duration appends nothing, which members detects by comparing sizes.
  void cueOf(const TimelineQuery& q, const layout::LayoutBodyId& owner, const layout::LayoutOwnerExtent& extent,
             const Slot& slot, ElementHandle member, std::int64_t ordinal,
             std::vector<layout::LayoutDerivedAttachment>& attachments) const {
    const ElementRecord& cue = q.element(member);
    if (cue.duration() <= 0) return;
    const std::int64_t start = extent.first + cue.parallelOffset();
    attachments.push_back(layout::LayoutDerivedAttachment{
        layout::LayoutBody(layout::LayoutBodyId::derived("caption-cue", ordinal, owner.source(), 1), start,
                           start + cue.duration(), rowHeight, slot.track->partition(),
                           layout::LayoutPlacementClass::visualLike),
        slot.boundary, cueGroupKey(owner.source()), ordinal, member});
  }

  // Resolves the whole track in storyline order. The result is empty if the owner contains no
  // storyline or has no body in the scene.
  std::vector<layout::LayoutDerivedAttachment> group(const TimelineQuery& q, const layout::LayoutBodyId& owner,
                                                     const layout::LayoutOwnerExtent& extent,
                                                     const layout::LayoutScene& scene) const {
    std::vector<layout::LayoutDerivedAttachment> attachments;
    const auto storyline = q.element(owner.source()).containerStoryline();
    const Slot slot = slotOf(owner, scene);
    if (!storyline || slot.track == nullptr) return attachments;
    std::int64_t ordinal = 0;
    for (const ElementHandle member : q.storylineElements(*storyline)) {
      // The ordinal advances for each caption, even one that yields no cue: captions lasting 20, 0
      // and 30 ticks get cues numbered 0 and 2. Elements of other types don't use up a number.
      if (typeOf(q.element(member)) == "caption") cueOf(q, owner, extent, slot, member, ordinal++, attachments);
    }
    return attachments;
  }

  // The cues of some captions of the track, each numbered as before: an edited caption's cue alone
  // is resolved again. A caption without a cue before, or none now, changes the numbering of the
  // others: the track is resolved whole.
  std::optional<std::vector<layout::LayoutDerivedAttachment>> members(
      const TimelineQuery& q, const layout::LayoutBodyId& owner, const layout::LayoutOwnerExtent& extent,
      const layout::LayoutScene& scene, std::span<const layout::LayoutGroupMember> members) const {
    std::vector<layout::LayoutDerivedAttachment> attachments;
    const auto storyline = q.element(owner.source()).containerStoryline();
    const Slot slot = slotOf(owner, scene);
    if (!storyline || slot.track == nullptr) return std::nullopt;
    for (const layout::LayoutGroupMember& member : members) {
      const auto owned = q.ownerOf(member.element);
      // An element that has no owner now, or belongs to another storyline, contributes nothing to
      // this track and is passed over.
      if (!owned || *owned != timeline::ElementOwner(*storyline)) continue;
      // An empty optional asks for the whole track to be resolved, unlike an empty list, which
      // means there are no cues to replace.
      if (member.previous.size() != 1 || typeOf(q.element(member.element)) != "caption") return std::nullopt;
      const std::size_t before = attachments.size();
      // The earlier ordinal is reused because it is part of the cue's body id; a new number would
      // make it a different body.
      cueOf(q, owner, extent, slot, member.element, member.previous.front().ordinal, attachments);
      if (attachments.size() == before) return std::nullopt;
    }
    return attachments;
  }
};

}  // namespace

// The engine enters the map after its build has succeeded, so a build that throws leaves no
// half-made entry and the next call starts over. The map owns it through a pointer, so the
// returned reference stays good when other sequences are added.
TimelineLayoutEngine& EditorSession::layout(const SequenceId& sequence) {
  if (const auto it = layouts_.find(sequence); it != layouts_.end()) return *it->second;
  auto engine = std::make_unique<TimelineLayoutEngine>(saveSession_.timeline(sequence));
  (void)buildLayout(*engine, sequence);
  return *layouts_.emplace(sequence, std::move(engine)).first->second;
}

// Runs the build again on the sequence's engine, so that clip heights, caption tracks and stack
// offsets are read afresh from the current version and configuration.
LayoutApplyResult EditorSession::refreshLayoutGeometry(const SequenceId& sequence) {
  return buildLayout(layout(sequence), sequence);
}

LayoutApplyResult EditorSession::buildLayout(TimelineLayoutEngine& engine, const SequenceId& sequence) {
  timeline::TimelineKernel& kernel = saveSession_.timeline(sequence);
  const timeline::TimelineVersionRef version = kernel.current();
  const timeline::StorylineHandle primary = version->roots().primaryStoryline;

  // Captures the session alone and is copied onward by value, so the callbacks built from it don't
  // depend on locals of this call. They do need the session to be alive when they run.
  const auto typeOf = [this](const ElementRecord& record) -> std::optional<std::string> {
    if (!record.payloadRef()) return std::nullopt;
    return payloadType(record.payloadRef()->value());
  };
  const layout::TimelineLayoutMediaIndex media = layout::TimelineLayoutMediaIndex::build(
      [this](const ElementRecord& record) { return classify(record); }, version);
  const layout::TimelineLayoutSceneProjection projection =
      layout::kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(
          primary,
          [this, typeOf, sequence](const TimelineQuery& query, const timeline::ConnectionRecord& connection,
                                   const layout::LayoutStackKey&) {
            const ElementRecord& record = query.element(connection.target());
            // A caption track's own body gets a height of 1; its visible rows come from the cues,
            // which use the configured caption row height.
            const std::int64_t height = typeOf(record) == "caption-role" ? 1 : clipHeightFor(sequence, record);
            return layout::LayoutBodyGeometry{editorDomain(), height};
          },
          media);

  const TimelineQuery& query = version->sharedQuery();
  std::vector<layout::LayoutBodyId> tracks;
  // Derived bodies are skipped, leaving the bodies that stand for elements themselves with a
  // caption-role payload.
  for (const layout::LayoutBodyId& id : projection.scene().bodyIds()) {
    if (id.isElement() && typeOf(query.element(id.source())) == "caption-role") tracks.push_back(id);
  }

  // Lists every element of the track's storyline, not just captions, and nothing for an owner
  // without one. The type filter is applied later, when cues are made.
  const auto children = [](const TimelineQuery& q, const layout::LayoutBodyId& owner) {
    std::vector<ElementHandle> members;
    const auto storyline = q.element(owner.source()).containerStoryline();
    if (!storyline) return members;
    for (const ElementHandle member : q.storylineElements(*storyline)) members.push_back(member);
    return members;
  };
  const CaptionCues captions{typeOf, layoutConfiguration_.captionRowHeight};
  const auto cues = [captions](const TimelineQuery& q, const layout::LayoutBodyId& owner,
                               const layout::LayoutOwnerExtent& extent,
                               const layout::LayoutScene& scene) { return captions.group(q, owner, extent, scene); };
  const auto memberCues = [captions](const TimelineQuery& q, const layout::LayoutBodyId& owner,
                                     const layout::LayoutOwnerExtent& extent, const layout::LayoutScene& scene,
                                     std::span<const layout::LayoutGroupMember> members) {
    return captions.members(q, owner, extent, scene, members);
  };
  // A track's cues read its extent, its body and the body after it, and its captions alone, each cue
  // at the track's start plus an offset: a track that only moved keeps its cues moved with it.
  const layout::TimelineLayoutComponents components = layout::TimelineLayoutComponents::build(
      children, tracks, cues, projection, memberCues, layout::LayoutGroupMotion::withOwner);

  const std::vector<layout::LayoutDomainId> domains{editorDomain()};
  const std::int64_t offset = layoutConfiguration_.connectedOffset;
  // Clips above start at the connected offset, while those below must also clear the primary row.
  // A primary height of 60 and an offset of 8 give 8 above and 68 below.
  const layout::LayoutPolicy policy(
      {layout::LayoutStackPolicy({primary, timeline::ConnectionSide::above}, offset, domains),
       layout::LayoutStackPolicy({primary, timeline::ConnectionSide::below}, primaryHeightFor(sequence) + offset,
                                 domains)});
  // An engine with no current layout gets a first build; one that has a layout is rebuilt in
  // place, so references handed out by layout remain usable.
  return engine.current() ? engine.rebuildComponents(kernel, components, policy)
                          : engine.buildComponents(kernel, components, policy);
}

void EditorSession::publishLayout(const SequenceId& sequence, LayoutConnectionEditPreview& preview) {
  // The layout call ensures the sequence has a built engine before the prepared edit is committed.
  // Publication follows inside the same commit, so a preview that throws publishes nothing.
  commit(
      [&] {
        (void)layout(sequence);
        const LayoutApplyResult result = preview.commit();
        didPublishLayout(sequence, result);
      },
      sequence);
}

// Pairs the sequence's kernel with its engine, building the layout first if needed. Callers such
// as detachAudio therefore get an engine that already has components to project an edit onto.
EditorTimelineAccess EditorSession::timeline(const SequenceId& sequence) {
  TimelineLayoutEngine& engine = layout(sequence);
  return EditorTimelineAccess{saveSession_.timeline(sequence), engine, layoutConfiguration_.connectedOffset,
                              primaryHeightFor(sequence)};
}

}  // namespace velmor::editor
