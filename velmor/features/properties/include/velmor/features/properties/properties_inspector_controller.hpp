#pragma once
// PropertiesInspectorController: how the inspector follows the selection of an open timeline. It
// listens to the editor session and to the view controller of the active sequence, and tells its
// own listeners only when the selected set changed, or when a selected element's structure,
// enabled flag, payload type or media tracks did: an edit of a selected clip's properties does not
// notify it (the category views follow the session themselves). A playhead move costs one identity
// comparison and reads no element record.
//
// It is also the edit session the inspector's picture edits run over, so every view of one
// timeline shares their state.
//
// propertiesInspectorProvider makes one for the session of editorTimelineProvider, none while
// that has no session, and disposes it when released (no watcher left) or rebuilt. UI thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor/features/properties/property_edit_session.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor_native_bridge/model/media.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/model/identifier.hpp>
#include <velmor_timeline_ui/timeline_viewport.hpp>

namespace velmor::workspace {
class EditorTimelineSession;
}  // namespace velmor::workspace

namespace velmor::features::properties {

// What of a selected element decides the inspector's content.
struct ClipSignature {
  timeline::ElementId id;
  timeline::ElementStructure structure = timeline::ElementStructure::content;
  bool enabled = true;
  std::optional<std::string> payloadType;
  std::optional<native_bridge::TrackSelection> audioTrack;
  std::optional<std::int64_t> videoTrackIndex;
  friend bool operator==(const ClipSignature&, const ClipSignature&) = default;
};

class PropertiesInspectorController final : public providers::ChangeNotifier, public PropertyEditSession {
 public:
  explicit PropertiesInspectorController(std::shared_ptr<workspace::EditorTimelineSession> session);
  ~PropertiesInspectorController() override;

  [[nodiscard]] workspace::EditorTimelineSession& session() const noexcept { return *session_; }
  [[nodiscard]] const std::shared_ptr<workspace::EditorTimelineSession>& sharedSession() const noexcept {
    return session_;
  }
  // The active sequence, none without one.
  [[nodiscard]] std::optional<timeline::SequenceId> sequence() const;
  // The records of the selected elements in the active view's version, each once, in selection
  // order; stale handles dropped; empty when every selected element is a gap.
  [[nodiscard]] std::vector<timeline::ElementRecord> selectedClips();
  // Unsubscribes from the session and the view; later notifications reach nobody.
  void dispose();
  [[nodiscard]] bool disposed() const noexcept { return disposed_; }

  // How many element records the captures have read: a quick capture reads none.
  [[nodiscard]] std::int64_t recordReads() const noexcept { return recordReads_; }

  // PropertyEditSession.
  [[nodiscard]] editor::EditorSession& editorSession() override;
  [[nodiscard]] std::optional<timeline::SequenceId> activeSequenceId() const override { return sequence(); }
  [[nodiscard]] timeline_ui::TimelineViewController& view(const timeline::SequenceId& sequence) override;

 private:
  struct Capture {
    std::optional<timeline::SequenceId> sequence;
    timeline::TimelineVersionRef version;
    std::vector<timeline_ui::TimelineIdentity> identities;
    std::vector<ClipSignature> signatures;
  };
  [[nodiscard]] std::vector<timeline::ElementRecord> selectedIn(timeline_ui::TimelineViewController& view);
  [[nodiscard]] ClipSignature signatureOf(const timeline::ElementRecord& record) const;
  void bindView();
  bool captureSelection(bool force);
  void viewChanged();
  void sessionChanged();

  std::shared_ptr<workspace::EditorTimelineSession> session_;
  std::shared_ptr<const std::function<void()>> sessionListener_;
  timeline_ui::TimelineViewController* bound_ = nullptr;
  providers::ChangeNotifier::ListenerId viewListener_ = 0;
  Capture last_;
  std::int64_t recordReads_ = 0;
  bool disposed_ = false;
};

using PropertiesInspector = std::shared_ptr<PropertiesInspectorController>;

// Released with its last watcher; keyed by (project, timeline) as editorTimelineProvider is.
extern const providers::Family<workspace::TimelineKey, providers::Provider<PropertiesInspector>>
    propertiesInspectorProvider;

}  // namespace velmor::features::properties
