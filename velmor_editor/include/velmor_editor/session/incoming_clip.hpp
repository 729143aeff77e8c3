#pragma once
// EditorIncomingClip: the placement preview that follows a medium dragged from the media browser
// over a sequence. While the drag lasts, the session knows the new payload's type and media
// binding (so the layout and the preview can show it) but holds no payload document; committing
// the drop publishes the placement, the payload document and the asset's URI in one commit, and
// cancelling forgets the registrations again. The drop target ends every incoming clip with
// commit or cancel while the session lives; one merely dropped keeps its registrations.

#include <cstdint>
#include <optional>
#include <string>

#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/layout/layout_incoming_clip.hpp>

namespace velmor::editor {

using timeline::layout::LayoutIncomingClip;
using timeline::layout::LayoutVersion;

class EditorIncomingClip {
 public:
  EditorIncomingClip(EditorIncomingClip&&) noexcept = default;
  EditorIncomingClip& operator=(EditorIncomingClip&&) noexcept = default;
  EditorIncomingClip(const EditorIncomingClip&) = delete;
  EditorIncomingClip& operator=(const EditorIncomingClip&) = delete;
  ~EditorIncomingClip() = default;

  [[nodiscard]] const SequenceId& sequence() const noexcept { return sequence_; }
  // "video", "audio" or "image".
  [[nodiscard]] const std::string& payloadType() const noexcept { return payloadType_; }
  [[nodiscard]] const std::string& payloadId() const noexcept { return payloadId_; }
  [[nodiscard]] bool hasAudio() const noexcept { return hasAudio_; }
  [[nodiscard]] const timeline::ElementId& elementId() const noexcept { return elementId_; }
  [[nodiscard]] const LayoutIncomingClip& incoming() const noexcept { return incoming_; }
  [[nodiscard]] bool closed() const noexcept { return closed_; }

  // A new placement preview: into the primary storyline at the pointer when side is absent, else
  // hung on that side at start. StateFailure "Incoming clip is closed"; a failing placement
  // (StateFailure "Timeline changed during incoming drag", ...) leaves no preview.
  void update(std::optional<timeline::ConnectionSide> side, std::int64_t start, std::int64_t verticalPosition);
  // The layout the current placement preview shows.
  [[nodiscard]] std::optional<LayoutVersion> layout() const;
  // The drop, after the file became asset assetId at assetUri. StateFailure "No incoming
  // placement" when closed or before a placement; when the placement's base is stale its failure
  // passes and the clip stays open with nothing registered.
  void commit(const std::string& assetId, const std::string& assetUri);
  // Harmless when closed.
  void cancel() noexcept;

 private:
  friend class EditorSession;
  EditorIncomingClip(EditorSession& session, SequenceId sequence, std::string payloadType, std::string payloadId,
                     bool hasAudio, timeline::ElementId elementId, LayoutIncomingClip incoming);

  EditorSession* session_;
  SequenceId sequence_;
  std::string payloadType_;
  std::string payloadId_;
  bool hasAudio_;
  timeline::ElementId elementId_;
  LayoutIncomingClip incoming_;
  std::optional<LayoutConnectionEditPreview> preview_;
  bool closed_ = false;
};

}  // namespace velmor::editor
