#pragma once
// MaskProperties: the masks of the one selected clip: the list (add a rectangle or an ellipse,
// select, enable or disable, reorder, delete, choose how a mask combines with those before it;
// the first enabled mask is the initial region and has no mode) and, for the selected mask, its
// shape, centre, rotation, size, feather and inversion, with key buttons that add or remove the
// keys of a group of mask channels at the playhead.
//
// The panel owns no mask data: it reads the masks through the timeline's preview and changes them
// only through the preview's mask editing, each change one "editMask" command; a label scrub shows
// live on the canvas and its release commits once. While shown it puts the canvas into mask
// editing for its clip (requested after the current turn) and releases that when it goes, is
// rebound, or the preview changes (in a call queued with its owner, which releases only while the
// owner still holds the mode). Without a preview it shows nothing; while the preview cannot play,
// or the canvas edits another clip's masks, every control that changes a mask is off.
//
// The panel updates only when its presentation record changes (the masks, the shown mask, key
// states, the playhead only while it is focused or a scrub runs; `updates` counts them), so
// playback over an unkeyed clip touches no widget. The desktop arrangement only. UI thread only.

#include <memory>
#include <string>

#include <QtWidgets/QWidget>

#include <velmor_providers/providers.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::features::properties {

class MaskProperties final : public QWidget {
 public:
  struct Config {
    std::string projectId;
    std::string timelineId;
    providers::ProviderContainer* container = nullptr;  // required: the preview comes from here
    timeline::ElementId element;
  };

  explicit MaskProperties(Config config, QWidget* parent = nullptr);
  ~MaskProperties() override;
  // The same clip only rebinds; another one ends the scrub and moves the canvas mask editing.
  void setConfig(Config config);
  void refreshNow();

  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] int updates() const noexcept;
  [[nodiscard]] bool scrubbing() const noexcept;
  [[nodiscard]] QString errorText() const;
  // The object that owns the canvas mask editing for this panel, none before it asked.
  [[nodiscard]] const void* editingOwner() const noexcept;
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {280, heightForWidth(280)}; }

 protected:
  bool event(QEvent* event) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
  Config config_;
};

}  // namespace velmor::features::properties
