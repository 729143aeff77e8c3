#pragma once
// The dialog that offers the download of a processing model package and then follows it. It holds
// no state of its own: the caller hands it a new set of fields for every change of the download.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

namespace velmor::ui {
class AppDialog;
}

namespace velmor::shared {

class ProcessingResourceDownloadDialog final : public QWidget {
 public:
  static constexpr double kWidth = 440;

  struct Fields {
    std::string title;
    std::string description;
    std::string resourceLabel;  // shown during the download
    std::string sizeText;       // shown before it
    bool downloading = false;
    bool paused = false;
    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0;
    std::int64_t bytesPerSecond = 0;
    std::function<void()> onCancel;
    std::function<void()> onDownload;
    std::function<void()> onTogglePause;
    std::function<void()> onBackground;
    std::optional<std::string> errorText;
    std::string downloadKey;
    std::string pauseKey;
    std::string backgroundKey;
  };

  explicit ProcessingResourceDownloadDialog(Fields fields, QWidget* parent = nullptr);
  ~ProcessingResourceDownloadDialog() override;

  // Progress alone updates the shown dialog; anything else builds it anew, keeping the focus on
  // the control of the same key.
  void setFields(Fields fields);
  [[nodiscard]] const Fields& fields() const noexcept { return fields_; }

  // ⌊received × 100 / total⌋ within 0 … 100; 0 while the total is not above 0.
  [[nodiscard]] static int percent(std::int64_t receivedBytes, std::int64_t totalBytes) noexcept;

  [[nodiscard]] ui::AppDialog* dialog() const noexcept;
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Body;
  void rebuild();

  Fields fields_;
  QPointer<ui::AppDialog> dialog_;
  QPointer<Body> body_;
};

}  // namespace velmor::shared
