// Insertion of a project medium into the primary storyline as a new clip with a new payload.

#include <utility>

#include <velmor_editor/session/editor_session.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_timeline/layout/layout_primary_edit.hpp>
#include <velmor_timeline/layout/layout_target.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

namespace {

// Puts a medium on the primary storyline as a single committed step. publishInsertion unpacks
// prepared media and hands it to insertAsset, which resolves a target from the requested tick,
// builds a payload and an element that refers to it, and previews the edit. The preview is then
// projected onto the sequence's layout engine and committed, after which the payload and the
// asset's address are recorded. The payload's type has to be held from before the projection until
// the payload is stored.
const char* kindName(EditorMediaKind kind) noexcept {
  switch (kind) {
    case EditorMediaKind::video:
      return "video";
    case EditorMediaKind::audio:
      return "audio";
    case EditorMediaKind::image:
      break;
  }
  return "image";
}

}  // namespace

timeline::ElementId EditorSession::publishInsertion(const SequenceId& sequence,
                                                    const std::optional<timeline::ElementId>& clipId,
                                                    const timeline::RationalTime& duration,
                                                    const PreparedEditorMedia& media, std::int64_t positionTick,
                                                    const timeline::RationalTime& sourceStart) {
  // Two durations travel together here: the clip's own length and the length of the whole medium.
  // Swapping them would give the clip a wrong range.
  return insertAsset(media.asset.mediaId, media.asset.name, clipId, duration, media.hasAudio, kindName(media.kind),
                     media.duration, positionTick, sequence, sourceStart, media.sourceUri);
}

timeline::ElementId EditorSession::insertAsset(const std::string& assetId, const std::string& assetName,
                                               const std::optional<timeline::ElementId>& clipId,
                                               const timeline::RationalTime& duration, bool hasAudio,
                                               const std::string& kindName, const timeline::RationalTime& mediaDuration,
                                               std::int64_t positionTick, const SequenceId& sequence,
                                               const timeline::RationalTime& sourceStart,
                                               const std::string& sourceUri) {
  using timeline::layout::kTimelineLayoutTargetResolver;
  return commit(
      [&] {
        TimelineLayoutEngine& engine = layout(sequence);
        timeline::TimelineKernel& kernel = saveSession_.timeline(sequence);
        const timeline::layout::LayoutPrimaryInsertTarget target =
            kTimelineLayoutTargetResolver.resolvePrimaryInsertTarget(timeline::TimelineClock::toTicks(duration),
                                                                     positionTick, kernel.current());

        project::Json data = project::Json::object();
        if (kindName == "video") data["videoTrackIndex"] = 0;
        // The audio index has three states: 0 when there is sound, an explicit null for an audio
        // medium without it, and no key at all for a silent video or image.
        if (hasAudio) {
          data["audioTrackIndex"] = 0;
        } else if (kindName == "audio") {
          data["audioTrackIndex"] = nullptr;
        }
        project::PayloadDocument payload(project::randomUuidV4(), kindName, data, {assetId}, 1);
        // Copied because the payload is moved away during the commit, while the cleanup after it
        // and the catch block still need the id.
        const std::string payloadId = payload.id();

        // A caller that must know the id beforehand can pass one; otherwise a random one is made.
        // Either way it is the id returned.
        timeline::ElementId element = clipId.value_or(timeline::ElementId(project::randomUuidV4()));
        const bool image = kindName == "image";
        // Four seconds taken from second 3 of a ten-second medium give a source range starting at
        // 3 with length 4, and a media range from 0 with length 10. An image has no media range.
        timeline::ElementDto dto(
            element, timeline::ElementStructure::content, timeline::TimeRange(sourceStart, duration), duration,
            {.payloadRef = timeline::PayloadRef(payloadId),
             .mediaRange = image ? std::nullopt
                                 : std::optional(timeline::TimeRange(timeline::RationalTime::zero(), mediaDuration)),
             .name = assetName});
        timeline::layout::LayoutPrimaryEditPreview preview =
            timeline::layout::LayoutPrimaryInsertEdit(target, std::move(dto),
                                                      timeline::ElementId(project::randomUuidV4()),
                                                      timeline::ElementId(project::randomUuidV4()))
                .preview(kernel);

        // The layout classifies the new clip by its payload type while it is prepared.
        heldPayloadTypes_.insert_or_assign(payloadId, kindName);
        try {
          const LayoutApplyResult result = preview.prepareProjectedComponents(engine).commit();
          putPayload(std::move(payload));
          heldPayloadTypes_.erase(payloadId);
          // Replaces any address recorded earlier for the same asset.
          assetUris_.insert_or_assign(assetId, sourceUri);
          didPublishLayout(sequence, result);
          didInsertClip(sequence, element);
        } catch (...) {
          // A failure may come before or after the payload was stored, so the held type is erased
          // only if editedPayloads_ lacks the id. The rethrow lets the surrounding commit see the
          // failure.
          if (!editedPayloads_.contains(payloadId)) heldPayloadTypes_.erase(payloadId);
          preview.cancel();
          throw;
        }
        return element;
      },
      sequence);
}

}  // namespace velmor::editor
