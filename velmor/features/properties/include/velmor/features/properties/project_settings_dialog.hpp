#pragma once
// ProjectSettingsDialog: the form of the project settings dialog: the canvas size in whole pixels
// (a resolution preset or custom), the frame rate and the output colour space. It starts from the
// project's settings (an output space it cannot offer reads as Rec.709, as the project panel
// shows it; without an active sequence the frame rate is 24), writes nothing before Save, and
// saves through the session as one edit that changes every sequence's frame duration and keeps
// clip times and speeds. A width or height that is not a whole number from 1 to 16384 keeps the
// dialog open with the message under it; so does a refused save, with its message under the form.
// Saving unchanged settings adds no edit. UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor_async/task.hpp>
#include <velmor_native_bridge/model/layers.hpp>
#include <velmor_timeline/model/rational_time.hpp>

class QLineEdit;

namespace velmor::workspace {
class EditorTimelineSession;
}  // namespace velmor::workspace

namespace velmor::features::properties {

class ProjectSettingsDialog final : public QWidget {
 public:
  // `close` ends the dialog once the settings are saved. The dialog keeps the session: a session
  // closed meanwhile refuses the save.
  ProjectSettingsDialog(std::shared_ptr<workspace::EditorTimelineSession> session, std::function<void()> close,
                        QWidget* parent = nullptr);
  ~ProjectSettingsDialog() override;

  // Validates, saves and closes; false when it stays open.
  bool save();

  // The chosen values as the form holds them.
  [[nodiscard]] std::optional<std::string> resolution() const;
  [[nodiscard]] const velmor::timeline::RationalTime& frameDuration() const;
  [[nodiscard]] native_bridge::RenderColorSpace colorSpace() const;
  [[nodiscard]] QLineEdit* widthEdit() const;
  [[nodiscard]] QLineEdit* heightEdit() const;
  // The messages under the width and height fields and under the form, empty without one.
  [[nodiscard]] QString widthError() const;
  [[nodiscard]] QString heightError() const;
  [[nodiscard]] QString formError() const;
  // The labels of the frame rate options, in order ("23.976 fps", …).
  [[nodiscard]] std::vector<std::string> frameRateLabels() const;

  // Choosing an option, as the selects do.
  void chooseResolution(const std::string& label);  // a preset's label, or "custom"
  void chooseFrameDuration(const velmor::timeline::RationalTime& duration);
  void chooseColorSpace(native_bridge::RenderColorSpace space);

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {372, heightForWidth(372)}; }

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Opens the dialog over the context's window; completes when it closes.
async::Task<void> showProjectSettingsDialog(QWidget* context,
                                            std::shared_ptr<workspace::EditorTimelineSession> session);

}  // namespace velmor::features::properties
