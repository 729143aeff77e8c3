#pragma once
// PictureProperties: the inspector's picture panel for the one selected clip at the playhead:
// position, rotation, scale with an aspect lock, alignment on the canvas, the corner radius with
// independent corners, each channel's key button and, once it has keys, its key tools (count,
// previous and next key, interpolation menu, remove all); below them the clip's distortion,
// strokes and effects. The animation variant shows the keyframe strip on top and no alignment.
//
// A typed value inside its field's range is committed at once through the clip's PictureEdits;
// outside it the field shows "Not applied" and nothing is sent. Dragging a field's label scrubs:
// the values show live on the panel and, through the preview's transform session, on the preview
// without writing the timeline; the release commits one edit (the preview's own commit, or
// PictureEdits without a preview). A scrub goes stale, and is cancelled with nothing committed,
// when the playhead, the timeline version or the active sequence changes.
//
// The panel updates only when what it shows changes (a value record; `updates` counts them), so a
// playhead moving over a clip without keys changes nothing unless the panel has the focus. While a
// canvas gesture holds a live edit on the preview the panel is blocked: it takes no pointer input
// and no focus, and is not greyed.
//
// The theme's control density picks the arrangement: titled groups on the desktop theme, plain
// sections on the touch theme, where X and Y, W and H stand side by side from 240 pixels of the
// pair's width on and one above the other below that. A panel built apart takes the arrangement of
// the theme it is placed under; its controls and what they hold carry over. UI thread only.

#include <memory>
#include <string>

#include <QtWidgets/QWidget>

#include <velmor/features/properties/editor_preview_provider.hpp>
#include <velmor/features/properties/picture_edits.hpp>
#include <velmor/features/properties/property_edit_session.hpp>
#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>

namespace velmor::features::properties {

class PropertyNumberInput;

class PictureProperties final : public QWidget {
 public:
  struct Config {
    std::string projectId;
    std::string timelineId;
    PropertyEditSession* session = nullptr;             // required
    providers::ProviderContainer* container = nullptr;  // required: the edits and the preview come from here
    timeline::SequenceId sequence;
    timeline::ElementRecord record;  // the clip as the inspector saw it
    bool animation = false;
  };

  explicit PictureProperties(Config config, QWidget* parent = nullptr);
  ~PictureProperties() override;
  // Another clip, sequence, session or timeline ends a scrub and forgets the corners override.
  void setConfig(Config config);
  void refreshNow();

  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] PictureEdits& edits() const;
  // How many times what the panel shows changed.
  [[nodiscard]] int updates() const noexcept;
  [[nodiscard]] bool scrubbing() const noexcept;
  [[nodiscard]] bool aspectLocked() const noexcept;
  [[nodiscard]] bool blocked() const noexcept;
  // The shown transform: the scrub's, the preview's live value, the stored one at the playhead.
  [[nodiscard]] editor::ClipTransform shownTransform();
  [[nodiscard]] QString failureText() const;

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {280, heightForWidth(280)}; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
  Config config_;
};

}  // namespace velmor::features::properties
