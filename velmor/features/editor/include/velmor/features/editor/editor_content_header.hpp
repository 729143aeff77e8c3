#pragma once
// The editor content header: the media button, the title of what the preview shows with the
// timeline's save state in its tooltip, and the properties button, in a bar 36 high on the
// surface colour, clear of the window's own controls. Both buttons are title-bar control regions.
//
// The title is "Preview" while no timeline is open; else the shown asset's name (as the
// project's asset list has it) or the current timeline's name. Once the timeline's session is
// open the tooltip adds the save state: "Unsaved" after a failed save, "Saving…", "Pending save"
// or "Saved", worked out again only when one of those three inputs changes. UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtWidgets/QWidget>

#include <velmor/features/editor/editor_panels.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::ui {
class AppStyledButton;
}

namespace velmor::features::editor {

namespace detail {
class ElidedText;
}

class PreviewHeaderTitle final : public QWidget {
 public:
  PreviewHeaderTitle(providers::ProviderContainer& container, EditorInputs inputs, QWidget* parent = nullptr);
  ~PreviewHeaderTitle() override;

  [[nodiscard]] QString text() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct SaveState {
    bool failed = false;
    bool saving = false;
    bool dirty = false;
    friend bool operator==(const SaveState&, const SaveState&) = default;
  };
  void watchSession();
  void followSession();
  void refresh();
  [[nodiscard]] QString title() const;

  providers::ProviderContainer& container_;
  EditorInputs inputs_;
  detail::ElidedText* label_;
  providers::Subscription navigationWatch_;
  providers::Subscription projectsWatch_;
  providers::Subscription sessionWatch_;
  std::shared_ptr<workspace::EditorTimelineSession> session_;
  std::shared_ptr<const std::function<void()>> sessionListener_;
  std::optional<SaveState> saveState_;
};

class EditorContentHeader final : public QWidget {
 public:
  static constexpr int kHeight = 36;
  static constexpr int kButton = 28;

  struct State {
    bool mediaSelected = false;
    bool propertiesSelected = false;
    bool propertiesEnabled = false;
    friend bool operator==(const State&, const State&) = default;
  };

  EditorContentHeader(providers::ProviderContainer& container, EditorInputs inputs, std::function<void()> onMedia,
                      std::function<void()> onProperties, QWidget* parent = nullptr);
  ~EditorContentHeader() override;

  void setState(State state);
  [[nodiscard]] const State& state() const noexcept { return state_; }
  [[nodiscard]] ui::AppStyledButton* mediaButton() const noexcept { return mediaButton_; }
  [[nodiscard]] ui::AppStyledButton* propertiesButton() const noexcept { return propertiesButton_; }
  [[nodiscard]] PreviewHeaderTitle* title() const noexcept { return title_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  class Row;
  void rebuildButtons();

  std::function<void()> onMedia_;
  std::function<void()> onProperties_;
  State state_;
  bool built_ = false;
  QWidget* padding_;
  Row* row_;
  PreviewHeaderTitle* title_;
  QWidget* mediaRegion_ = nullptr;
  QWidget* propertiesRegion_ = nullptr;
  ui::AppStyledButton* mediaButton_ = nullptr;
  ui::AppStyledButton* propertiesButton_ = nullptr;
  // The catalogue and theme the buttons were made with.
  const void* madeTexts_ = nullptr;
  const void* madeTheme_ = nullptr;
};

}  // namespace velmor::features::editor
