#pragma once
// ColorInterpretationProperties: the colour category of a video clip: in which colour space its
// source video stream is read. The choice belongs to the asset and its video track, not to the
// clip: it is stored in the project's media colour interpretations and applies to every clip of
// that stream, as one undoable edit.
//
// The view reads the stored choice and the colour spaces that the timeline's preview detected for
// the asset's video tracks. Before the preview has probed the asset (or for a track beyond those
// it found) it says "Color information not loaded" and is read-only; with neither a choice nor a
// detected space it says "Unknown color space. Displaying as Rec.709.". "Automatic" names the
// detected space ("Automatic · Display P3"). A refused change shows its message through the
// nearest notification host. The view updates only when the pair (choice, detected spaces) or its
// editability changes; `updates` counts them. UI thread only.

#include <cstdint>
#include <memory>
#include <string>

#include <QtWidgets/QWidget>

#include <velmor_providers/providers.hpp>

namespace velmor::editor {
class EditorSession;
}  // namespace velmor::editor

namespace velmor::features::properties {

class ColorInterpretationControls;

class ColorInterpretationProperties final : public QWidget {
 public:
  struct Config {
    std::string projectId;
    std::string timelineId;
    velmor::editor::EditorSession* session = nullptr;   // required
    providers::ProviderContainer* container = nullptr;  // the preview comes from here
    std::string assetId;                                // the clip's video payload's asset
    std::int64_t videoTrackIndex = 0;                   // of the clip's media binding
  };

  explicit ColorInterpretationProperties(Config config, QWidget* parent = nullptr);
  ~ColorInterpretationProperties() override;
  void setConfig(Config config);
  void refreshNow();

  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] ColorInterpretationControls& controls() const noexcept { return *controls_; }
  [[nodiscard]] int updates() const noexcept;
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {280, heightForWidth(280)}; }

 protected:
  bool event(QEvent* event) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
  Config config_;
  ColorInterpretationControls* controls_ = nullptr;
};

}  // namespace velmor::features::properties
