#pragma once
// The small views the preview's canvas regions are made of: the dark pen region, the black
// default frame, the failure cover, the start-up failure with Retry, the offline notice, the
// still image, the delayed loading ring, and the stand-ins for the media browser's unavailable
// placeholder and audio tile.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <velmor/workspace/external_media_import.hpp>
#include <velmor_ui/styled_button.hpp>

class QLabel;

namespace velmor::features::preview::detail {

// The failure's own text, for copyable details.
[[nodiscard]] std::string failureText(const std::exception_ptr& failure);

// A view context of the dark pen theme, whatever the theme above it.
[[nodiscard]] QWidget* penDarkRegion(QWidget* parent);
// Takes a replaced view off screen and deletes it once the current event is done: it may be the
// button whose press made it stale.
void retire(QWidget* widget);

// A button's configuration: a glyph or a text, the action (none: disabled), tooltip and key.
[[nodiscard]] ui::AppStyledButton::Config buttonConfig(ui::ButtonStyle style, std::optional<char32_t> glyph,
                                                       std::string text, std::function<void()> onPressed,
                                                       std::string tooltip, std::string key);

// A panel without header on the surface background holding `body`.
[[nodiscard]] QWidget* surfacePanel(QWidget* body, QWidget* parent);

// The canvas region: whatever it holds fills it, whenever its size changes (also a change made
// while it was hidden, which reaches it when shown).
class FillRegion final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// The catalogue and theme a view was made with. A view made away from the window (a parent not
// yet placed) finds neither, and no event tells it when an ancestor is placed: its next show
// renews the stamp and the view is made again.
struct ContextStamp {
  const void* texts = nullptr;
  const void* theme = nullptr;
  // Whether `widget` now sees another catalogue or theme than at the last call; stamps it.
  bool renew(const QWidget* widget);
  // The same for the catalogue alone, for views whose colours do not follow the theme above.
  bool renewTexts(const QWidget* widget);
};

// Lays `child` out filling `parent`.
void fillWith(QWidget* parent, QWidget* child);

// "preview-default-frame": black.
class BlackFrame final : public QWidget {
 public:
  explicit BlackFrame(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A centred sentence, padded 16, on the surface colour (or transparent).
class SentenceView final : public QWidget {
 public:
  SentenceView(QString text, bool surface, QWidget* parent = nullptr);
  [[nodiscard]] QString text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* label_;
  bool surface_;
};

// "preview-failure-cover": the sentence of a running preview's failure.
class FailureCover final : public QWidget {
 public:
  FailureCover(std::exception_ptr failure, QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  std::exception_ptr failure_;
  SentenceView* sentence_ = nullptr;
};

// "preview-startup-failure": the start-up's sentence and a Retry button, centred in a column that
// scrolls when short of room.
class StartupFailureView final : public QWidget {
 public:
  StartupFailureView(QString message, QString retryLabel, std::function<void()> onRetry, QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* scroller_;
};

// The offline notice's text: centred, at most two lines with an ellipsis, padded 16.
class OfflineNotice final : public QWidget {
 public:
  static constexpr int kPadding = 16;
  explicit OfflineNotice(QWidget* parent = nullptr);
  void setText(QString text);
  [[nodiscard]] const QString& text() const noexcept { return text_; }
  // The notice's size in a width.
  [[nodiscard]] QSize sizeFor(int width) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  [[nodiscard]] std::vector<QString> lines(int width) const;
  QString text_;
};

// A still image scaled to fit, centred.
class StillImageView final : public QWidget {
 public:
  StillImageView(const std::vector<std::uint8_t>& bytes, QWidget* parent = nullptr);
  [[nodiscard]] const QImage& image() const noexcept { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

// A turning ring in the primary colour.
class LoadingRing final : public QWidget {
 public:
  explicit LoadingRing(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  int angle_ = 0;
};

// Until the media browser gives its own: an icon in the error colour and "Missing media" or
// "Media unavailable", large, on a transparent background.
class UnavailableMediaStandIn final : public QWidget {
 public:
  UnavailableMediaStandIn(workspace::MediaAvailability availability, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  workspace::MediaAvailability availability_;
};

// Until the media browser gives its own: the audio asset's tile, a waveform mark on the surface.
class AudioTileStandIn final : public QWidget {
 public:
  explicit AudioTileStandIn(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velmor::features::preview::detail
