#pragma once
// EditorTimelineSession: the application's editing session of one open timeline.
//
// An EditorSession (commit, undo records, the 400 ms save, the media workflows) with what the
// workspace's views need on top: one timeline view controller per sequence, made on first use;
// the active sequence; the clips whose custom speed is switched on (kept in memory only) and the
// lane heights that follow from them (a connected clip 76, 92 with custom speed; the primary lane
// 88, 98 while a primary clip with custom speed carries speed segments); a live audio-gain
// preview the clip waveforms follow; the runtime's thumbnails and waveforms; and view leases: a
// session closed while views hold it is disposed when the last of them lets go.
//
// The speed geometry a layout version was built with is stamped on the version, weakly (a stamp
// never keeps a version alive), so a synchronisation that finds nothing changed only restamps,
// and an undo or redo lays the restored version out again only when it was built otherwise.
//
// The project workspace is the only maker of sessions and the one that closes them. UI thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <velmor/errors/app_failure.hpp>
#include <velmor_editor/commands/clip_audio_gain.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::integrations::runtime {
class RuntimeTimelineThumbnails;
class RuntimeTimelineWaveforms;
}  // namespace velmor::integrations::runtime

namespace velmor::workspace {

using editor::SequenceId;
using timeline::ElementHandle;
using timeline::ElementId;
using timeline_ui::TimelineViewController;

// The gain being previewed on a clip and the timeline version it was taken on.
struct AudioGainPreview {
  ElementId clip;
  editor::ClipAudioGain gain;
  SequenceId sequence;
  std::weak_ptr<const timeline::TimelineVersion> version;
};

class EditorTimelineSession final : public editor::EditorSession {
 public:
  static constexpr std::int64_t kConnectedLaneHeight = 76;
  static constexpr std::int64_t kCustomSpeedLaneHeight = 92;
  static constexpr std::int64_t kPrimaryLaneHeight = 88;
  // The primary lane grows by 10 (kept within 0 to 16) while it holds a speed owner.
  static constexpr std::int64_t kPrimarySpeedGrowth = 10;
  // The transition band starts this far above the primary lane's bottom.
  static constexpr std::int64_t kTransitionInset = 40;

  // The EditorSession's arguments, passed on unchanged.
  EditorTimelineSession(async::Executor& executor, std::map<std::string, std::string> assetUris,
                        editor::DiagnosticReporter diagnosticReporter, project::TimelineDocument document,
                        project::TimelineSaveSession& saveSession, editor::EditorSessionServices services = {});
  ~EditorTimelineSession() override;

  // The document's own default sequence, else its first; none without sequences.
  [[nodiscard]] const std::optional<SequenceId>& activeSequenceId() const noexcept { return activeSequenceId_; }
  // Notifies when it changes; ArgumentFailure "Unknown sequence" for a sequence the document lacks.
  void selectSequence(const SequenceId& sequence);

  // Made on first use: 60 px a second from tick 0. The controller's own ArgumentFailure while the
  // sequence's layout has no published definition root.
  TimelineViewController& view(const SequenceId& sequence);
  [[nodiscard]] bool hasView(const SequenceId& sequence) const { return views_.contains(sequence); }

  // Lane heights, as the session lays the sequence out.
  [[nodiscard]] std::int64_t primaryHeightFor(const SequenceId& sequence) const override;
  [[nodiscard]] std::int64_t clipHeightFor(const SequenceId& sequence,
                                           const timeline::ElementRecord& record) const override;
  // The viewport bands a view of the sequence gets.
  [[nodiscard]] timeline::layout::TimelineViewportGeometry geometryFor(const SequenceId& sequence) const;

  [[nodiscard]] bool isCustomSpeedEnabled(const SequenceId& sequence, const ElementId& clip) const;
  // Lays out and notifies only when the set changed.
  void setCustomSpeedEnabled(const SequenceId& sequence, const ElementId& clip, bool enabled);

  // The step, then the sequence's speed geometry synchronised (forced).
  void undo(const SequenceId& sequence) override;
  void redo(const SequenceId& sequence) override;

  // The gain the waveforms of the clip show while the inspector adjusts it.
  void previewAudioGain(const SequenceId& sequence, const ElementId& clip, const editor::ClipAudioGain& gain);
  // Clears a preview of that clip only.
  void clearAudioGainPreview(const ElementId& clip);
  [[nodiscard]] const std::optional<AudioGainPreview>& audioGainPreview() const noexcept { return gainPreview_; }
  // Notifies when the preview changes (the waveforms repaint on it).
  [[nodiscard]] providers::ChangeNotifier& audioGainPreviewChanges() noexcept { return gainPreviewChanges_; }
  // The previewed gain's amplitude scale while the preview is of this clip, in the active
  // sequence, on the version the active view shows; else the clip's stored gain's.
  [[nodiscard]] double waveformGain(const timeline::ElementRecord& record);

  // Made on first use over the session's runtime (std::logic_error without one).
  integrations::runtime::RuntimeTimelineThumbnails& thumbnails();
  integrations::runtime::RuntimeTimelineWaveforms& waveforms();

  // saveTimelineFailed with the last save failure's text, until the next change or good save.
  [[nodiscard]] std::optional<errors::AppFailure> error() const;

  // A release callback that acts once. AppException(timelineSessionClosed) once disposal was asked.
  [[nodiscard]] std::function<void()> retainViews();
  [[nodiscard]] int viewLeases() const noexcept { return viewLeases_; }
  [[nodiscard]] bool disposeRequested() const noexcept { return disposeRequested_; }
  // Asks for disposal; done at once without view leases, else by the last release.
  void dispose() override;

  // What the timeline view state keeps of this session: whether its saved views were applied,
  // and the preparation that applies them while it runs.
  struct ViewStateMarks {
    bool initialized = false;
    async::SharedFuture<> preparing;
  };
  [[nodiscard]] ViewStateMarks& viewStateMarks() noexcept { return viewStateMarks_; }

  // Whether a subtitle job, transcription, translation, background removal or vocal separation of
  // the session is unfinished: the one test the workspace keeps busy sessions open by.
  [[nodiscard]] bool hasUnfinishedTasks();

 protected:
  void didPublishLayout(const SequenceId& sequence, const timeline::layout::LayoutApplyResult& result) override;
  void didInsertClip(const SequenceId& sequence, const ElementId& clip) override;
  void didChangeProjectProperties() override;

 private:
  struct SpeedGeometry {
    std::shared_ptr<const std::set<ElementHandle>> owners;
    bool primary = false;
    [[nodiscard]] bool sameAs(const SpeedGeometry& other) const;
  };
  struct Stamp {
    std::weak_ptr<const timeline::TimelineVersion> kernel;
    SpeedGeometry geometry;
  };
  struct SequenceState {
    std::set<ElementId> customSpeed;
    std::optional<SpeedGeometry> recorded;
    // Keyed by the layout version's identity; a stamp is valid while its kernel version lives and
    // the layout is the one stamped.
    std::unordered_map<const void*, Stamp> stamps;
    std::size_t stampsAtLastSweep = 0;
  };

  [[nodiscard]] SpeedGeometry resolveSpeedGeometry(const SequenceId& sequence);
  void synchronizeSpeedGeometry(const SequenceId& sequence, bool forced);
  void stamp(const SequenceId& sequence, const timeline::layout::LayoutVersion& version, SpeedGeometry geometry);
  [[nodiscard]] const Stamp* stampOf(const SequenceId& sequence, const timeline::layout::LayoutVersion& version);
  [[nodiscard]] TimelineViewController::EditableOptions viewOptions(const SequenceId& sequence);
  void splitPiecesInherit(const SequenceId& sequence, const std::map<ElementHandle, ElementId>& pieces);
  void historyStep(const SequenceId& sequence, bool undo);
  [[nodiscard]] std::shared_ptr<const native_bridge::MediaReference> mediaFor(const timeline::PayloadRef& payload,
                                                                              bool audio) const;
  void disposeNow();

  // Before the waveforms, which listen to it until they are gone.
  providers::ChangeNotifier gainPreviewChanges_;
  std::optional<AudioGainPreview> gainPreview_;
  std::unique_ptr<integrations::runtime::RuntimeTimelineThumbnails> thumbnails_;
  std::unique_ptr<integrations::runtime::RuntimeTimelineWaveforms> waveforms_;
  std::map<SequenceId, std::unique_ptr<TimelineViewController>> views_;
  std::optional<SequenceId> activeSequenceId_;
  std::map<SequenceId, SequenceState> sequences_;
  bool syncRunning_ = false;
  bool historyStep_ = false;
  int viewLeases_ = 0;
  bool disposeRequested_ = false;
  ViewStateMarks viewStateMarks_;
};

}  // namespace velmor::workspace
