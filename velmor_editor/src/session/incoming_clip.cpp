// The incoming clip of a medium dragged over a sequence, from the first hover to the drop.
#include <velmor_editor/session/incoming_clip.hpp>

#include <utility>

#include <velmor_project/digest.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor {

namespace {

using project::Json;
using timeline::ElementDto;
using timeline::RationalTime;
using timeline::TimeRange;

bool isIncomingType(const std::string& type) { return type == "video" || type == "audio" || type == "image"; }

}  // namespace

// Prepares a clip that is not yet part of the project. Its payload type and media binding are held
// in the session under a fresh payload id until the clip is committed or cancelled.
EditorIncomingClip EditorSession::beginIncomingClip(const RationalTime& duration, bool hasAudio,
                                                    const std::string& payloadType,
                                                    const native_bridge::MediaReference& media,
                                                    const std::string& displayName, const SequenceId& sequence) {
  checkOpen(sequence);
  if (!isIncomingType(payloadType)) {
    throw timeline::ArgumentFailure("payloadType", "must be video, audio or image", payloadType);
  }
  std::string payloadId = project::randomUuidV4();
  timeline::ElementId elementId(project::randomUuidV4());
  const bool audioOnly = payloadType == "audio";
  heldPayloadTypes_.insert_or_assign(payloadId, payloadType);
  heldMediaBindings_.insert_or_assign(
      payloadId,
      execution::EditorMediaBinding{.media = media,
                                    .videoTrackIndex = audioOnly ? std::nullopt : std::optional<std::int64_t>(0),
                                    .audioTrackIndex = hasAudio ? std::optional<std::int64_t>(0) : std::nullopt,
                                    .videoTrackID = std::nullopt,
                                    .audioTrackID = std::nullopt});
  try {
    TimelineLayoutEngine& engine = layout(sequence);
    timeline::TimelineKernel& kernel = saveSession_.timeline(sequence);
    const TimeRange range(RationalTime::zero(), duration);
    // Source range and duration are both the full length, so the clip starts untrimmed and at
    // normal speed. An image gets no media range, as a still has no time span of its own.
    ElementDto element(elementId, timeline::ElementStructure::content, range, duration,
                       {.payloadRef = timeline::PayloadRef(payloadId),
                        .mediaRange = payloadType == "image" ? std::nullopt : std::optional(range),
                        .name = displayName});
    LayoutIncomingClip incoming(audioOnly, timeline::ConnectionId(project::randomUuidV4()), std::move(element), engine,
                                timeline::ElementId(project::randomUuidV4()), kernel);
    return EditorIncomingClip(*this, sequence, payloadType, payloadId, hasAudio, std::move(elementId),
                              std::move(incoming));
  } catch (...) {
    // If the layout or the element cannot be built, no clip object exists to cancel, so the held
    // entries are removed here.
    heldPayloadTypes_.erase(payloadId);
    heldMediaBindings_.erase(payloadId);
    throw;
  }
}

EditorIncomingClip::EditorIncomingClip(EditorSession& session, SequenceId sequence, std::string payloadType,
                                       std::string payloadId, bool hasAudio, timeline::ElementId elementId,
                                       LayoutIncomingClip incoming)
    : session_(&session),
      sequence_(std::move(sequence)),
      payloadType_(std::move(payloadType)),
      payloadId_(std::move(payloadId)),
      hasAudio_(hasAudio),
      elementId_(std::move(elementId)),
      incoming_(std::move(incoming)) {}

// Each hover replaces the last placement. The old preview is cancelled before a new one is placed,
// and if placing throws, none remains, so layout returns nothing and commit refuses.
void EditorIncomingClip::update(std::optional<timeline::ConnectionSide> side, std::int64_t start,
                                std::int64_t verticalPosition) {
  if (closed_) throw timeline::StateFailure("Incoming clip is closed");
  if (preview_) preview_->cancel();
  preview_.reset();
  preview_.emplace(incoming_.place(verticalPosition, side, start));
}

std::optional<LayoutVersion> EditorIncomingClip::layout() const {
  if (!preview_) return std::nullopt;
  return preview_->layout();
}

// Needs an open clip with a current placement. The payload document takes the id the element has
// referred to since the hover began, so the dropped element needs no change.
void EditorIncomingClip::commit(const std::string& assetId, const std::string& assetUri) {
  if (closed_ || !preview_) throw timeline::StateFailure("No incoming placement");
  Json data = Json::object();
  // A video with sound gets both indices, a silent video only the video index, and an image
  // without audio an empty object.
  if (payloadType_ == "video") data["videoTrackIndex"] = 0;
  // An audio medium that reports no audio keeps the key, empty, so nothing resolves a track.
  if (hasAudio_) {
    data["audioTrackIndex"] = 0;
  } else if (payloadType_ == "audio") {
    data["audioTrackIndex"] = nullptr;
  }
  project::PayloadDocument payload(payloadId_, payloadType_, data, {assetId}, 1);
  EditorSession& session = *session_;
  session.commit(
      [&] {
        // Commits the kernel version and the layout, or neither: on failure nothing below happens.
        const LayoutApplyResult result = preview_->commit();
        // From here the real payload stands in for the held entries, so it is stored before they
        // are erased.
        session.putPayload(std::move(payload));
        session.assetUris_.insert_or_assign(assetId, assetUri);
        session.heldMediaBindings_.erase(payloadId_);
        session.heldPayloadTypes_.erase(payloadId_);
        // Set only after the preview has been committed. If that commit throws, the clip stays
        // open with its held entries, and cancel can still clear them.
        closed_ = true;
        preview_.reset();
        // Announced last, when payload, asset URI and layout are all in place for whoever reacts.
        session.didPublishLayout(sequence_, result);
        session.didInsertClip(sequence_, elementId_);
      },
      sequence_);
}

// Does nothing after a commit or an earlier cancel, so it can be called repeatedly. Otherwise it
// withdraws the preview and drops the held entries, leaving no payload in the project.
void EditorIncomingClip::cancel() noexcept {
  if (closed_) return;
  closed_ = true;
  if (preview_) preview_->cancel();
  preview_.reset();
  session_->heldPayloadTypes_.erase(payloadId_);
  session_->heldMediaBindings_.erase(payloadId_);
}

}  // namespace velmor::editor
