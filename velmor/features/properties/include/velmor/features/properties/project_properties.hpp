#pragma once
// ProjectProperties: what the inspector shows with no sequence or no clip selected: a read-only
// summary of the project (timeline name, canvas size and aspect ratio, output colour space,
// current sequence, its frame rate and total duration) and Modify, which opens the project
// settings dialog. Each row follows the session and changes as soon as an edit, an undo or a
// switch of the active sequence lands; a row is touched only when its text changes. UI thread only.

#include <array>
#include <memory>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

namespace velmor::workspace {
class EditorTimelineSession;
}  // namespace velmor::workspace

namespace velmor::features::properties {

class ProjectPropertyRow;

class ProjectProperties final : public QWidget {
 public:
  static constexpr int kRows = 7;
  struct Config {
    std::shared_ptr<workspace::EditorTimelineSession> session;  // required
  };

  // A whole value without decimals, any other with three and its trailing zeros dropped.
  [[nodiscard]] static QString number(double value);

  explicit ProjectProperties(Config config, QWidget* parent = nullptr);
  ~ProjectProperties() override;
  void setConfig(Config config);
  void refreshNow();

  [[nodiscard]] const Config& config() const noexcept { return config_; }
  // The rows in order: timeline name, canvas size, aspect ratio, output colour space, current
  // sequence, frame rate, total duration.
  [[nodiscard]] ProjectPropertyRow& row(int index) const;
  [[nodiscard]] QString value(int index) const;
  // How many times a row's text changed.
  [[nodiscard]] int updates() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> s_;
  Config config_;
};

}  // namespace velmor::features::properties
