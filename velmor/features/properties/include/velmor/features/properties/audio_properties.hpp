#pragma once
// AudioProperties: the audio section of the one selected clip: its gain at the playhead (-90 to
// +12 dB) on a slider of the audio gain scale and in a dB field, its mute, a reset to 0 dB, the key
// button of the gain channel, and for a clip whose sound was detached only "Restore audio".
//
// A slider drag writes nothing: each step becomes the timeline session's audio gain preview, which
// the clip's waveform follows, and the release commits one "setAudio". A keyboard step is a drag
// of one step. A typed gain commits on Enter or when the field loses the focus. An edit remembers
// the version the view showed and the playhead when it began; when either moved, or another
// sequence became the active one, it commits nothing, the preview goes and the stored gain shows
// again. Failures show under the field ("Could not update volume", "Could not update keyframes",
// "Enter a value between -90 and +12").
//
// The section updates only when what it selects changes (the clip's record, its stored gain and
// mute, the key at the playhead, whether the session is open and an edit still valid; `updates`
// counts them), so playback over an unkeyed clip touches no widget. The desktop arrangement only.
// UI thread only.

#include <memory>

#include <QtWidgets/QWidget>

#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::workspace {
class EditorTimelineSession;
}  // namespace velmor::workspace

namespace velmor::features::properties {

class AudioProperties final : public QWidget {
 public:
  struct Config {
    workspace::EditorTimelineSession* session = nullptr;  // required
    timeline::SequenceId sequence;
    // The clip as the inspector saw it; stands in for it once it is gone.
    timeline::ElementRecord record;
    // The clip's media binds an audio track.
    bool hasAudio = false;
  };

  explicit AudioProperties(Config config, QWidget* parent = nullptr);
  ~AudioProperties() override;
  // Another clip or sequence starts over: nothing typed or dragged carries across.
  void setConfig(Config config);
  void refreshNow();

  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] int updates() const noexcept;
  [[nodiscard]] QString errorText() const;
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {280, heightForWidth(280)}; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
  Config config_;
};

}  // namespace velmor::features::properties
