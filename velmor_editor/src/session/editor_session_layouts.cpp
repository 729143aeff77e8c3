// The session's layout of each sequence: one engine per sequence, its components (caption tracks
// open up into rows of cues) and its stack policy.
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

const layout::LayoutDomainId& editorDomain() {
  static const layout::LayoutDomainId domain("editor");
  return domain;
}

// Distinct for every handle: the slot in the high half, the generation in the low half.
std::int64_t cueGroupKey(ElementHandle track) {
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(track.slot())) << 32) |
                            static_cast<std::uint32_t>(track.generation());
  return static_cast<std::int64_t>(key);
}

}  // namespace

TimelineLayoutEngine& EditorSession::layout(const SequenceId& sequence) {
  if (const auto it = layouts_.find(sequence); it != layouts_.end()) return *it->second;
  auto engine = std::make_unique<TimelineLayoutEngine>(saveSession_.timeline(sequence));
  (void)buildLayout(*engine, sequence);
  return *layouts_.emplace(sequence, std::move(engine)).first->second;
}

LayoutApplyResult EditorSession::refreshLayoutGeometry(const SequenceId& sequence) {
  return buildLayout(layout(sequence), sequence);
}

LayoutApplyResult EditorSession::buildLayout(TimelineLayoutEngine& engine, const SequenceId& sequence) {
  timeline::TimelineKernel& kernel = saveSession_.timeline(sequence);
  const timeline::TimelineVersionRef version = kernel.current();
  const timeline::StorylineHandle primary = version->roots().primaryStoryline;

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
            const std::int64_t height = typeOf(record) == "caption-role" ? 1 : clipHeightFor(sequence, record);
            return layout::LayoutBodyGeometry{editorDomain(), height};
          },
          media);

  const TimelineQuery& query = version->sharedQuery();
  std::vector<layout::LayoutBodyId> tracks;
  for (const layout::LayoutBodyId& id : projection.scene().bodies().keys()) {
    if (id.isElement() && typeOf(query.element(id.source())) == "caption-role") tracks.push_back(id);
  }

  const auto children = [](const TimelineQuery& q, const layout::LayoutBodyId& owner) {
    std::vector<ElementHandle> members;
    const auto storyline = q.element(owner.source()).containerStoryline();
    if (!storyline) return members;
    for (const ElementHandle member : q.storylineElements(*storyline)) members.push_back(member);
    return members;
  };
  const std::int64_t rowHeight = layoutConfiguration_.captionRowHeight;
  const auto cues = [typeOf, rowHeight](const TimelineQuery& q, const layout::LayoutBodyId& owner,
                                        const layout::LayoutOwnerExtent& extent, const layout::LayoutScene& scene) {
    std::vector<layout::LayoutDerivedAttachment> attachments;
    const auto storyline = q.element(owner.source()).containerStoryline();
    const layout::LayoutBody* body = scene.bodies().find(owner);
    if (!storyline || body == nullptr) return attachments;
    const layout::LayoutOrderSequence& order = scene.orders().find(body->partition().key)->order;
    const std::int64_t rank = order.rankOf(owner);
    const layout::LayoutOrderBoundary boundary = rank + 1 < order.length()
                                                     ? layout::LayoutOrderBoundary::between(owner, order[rank + 1])
                                                     : layout::LayoutOrderBoundary::end();
    std::int64_t ordinal = 0;
    for (const ElementHandle member : q.storylineElements(*storyline)) {
      const ElementRecord& cue = q.element(member);
      if (typeOf(cue) != "caption") continue;
      if (cue.duration() > 0) {
        const std::int64_t start = extent.first + cue.parallelOffset();
        attachments.push_back(layout::LayoutDerivedAttachment{
            layout::LayoutBody(layout::LayoutBodyId::derived("caption-cue", ordinal, owner.source(), 1), start,
                               start + cue.duration(), rowHeight, body->partition(),
                               layout::LayoutPlacementClass::visualLike),
            boundary, cueGroupKey(owner.source()), ordinal});
      }
      ++ordinal;
    }
    return attachments;
  };
  const layout::TimelineLayoutComponents components =
      layout::TimelineLayoutComponents::build(children, tracks, cues, projection);

  const std::vector<layout::LayoutDomainId> domains{editorDomain()};
  const std::int64_t offset = layoutConfiguration_.connectedOffset;
  const layout::LayoutPolicy policy(
      {layout::LayoutStackPolicy({primary, timeline::ConnectionSide::above}, offset, domains),
       layout::LayoutStackPolicy({primary, timeline::ConnectionSide::below}, primaryHeightFor(sequence) + offset,
                                 domains)});
  return engine.current() ? engine.rebuildComponents(kernel, components, policy)
                          : engine.buildComponents(kernel, components, policy);
}

void EditorSession::publishLayout(const SequenceId& sequence, LayoutConnectionEditPreview& preview) {
  commit(
      [&] {
        (void)layout(sequence);
        const LayoutApplyResult result = preview.commit();
        didPublishLayout(sequence, result);
      },
      sequence);
}

EditorTimelineAccess EditorSession::timeline(const SequenceId& sequence) {
  TimelineLayoutEngine& engine = layout(sequence);
  return EditorTimelineAccess{saveSession_.timeline(sequence), engine, layoutConfiguration_.connectedOffset,
                              primaryHeightFor(sequence)};
}

}  // namespace velmor::editor
