#pragma once
// Small pieces the media views share: the glyphs they draw by role, a centred icon, a one-line
// text drawn as plain text with an ellipsis, tooltips that show a name as it is, watching one
// provider entry for a widget's life, and the tiles' text styles.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <QtCore/QString>
#include <QtGui/QFont>
#include <QtWidgets/QWidget>

#include <velmor_providers/providers.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::ui {
class FrameClock;
}

namespace velmor::features::media::detail {

// Phosphor code points, chosen by role.
struct MediaGlyph {
  static constexpr char32_t search = 0xE30C;       // magnifying-glass
  static constexpr char32_t sort = 0xE444;         // sort-ascending
  static constexpr char32_t size = 0xE310;         // magnifying-glass-plus
  static constexpr char32_t list = 0xE2F2;         // list-bullets
  static constexpr char32_t grid = 0xE464;         // squares-four
  static constexpr char32_t importMedia = 0xE20C;  // download-simple
  static constexpr char32_t filters = 0xE268;      // funnel-simple
  static constexpr char32_t warning = 0xE4E0;      // warning
  static constexpr char32_t image = 0xE2CA;        // image
  static constexpr char32_t video = 0xE792;        // film-strip
  static constexpr char32_t waveform = 0xE802;     // waveform
  static constexpr char32_t media = 0xE230;        // file
  static constexpr char32_t caretDown = 0xE136;
  static constexpr char32_t add = 0xE3D4;          // plus
  static constexpr char32_t folder = 0xE24A;       // folder
  static constexpr char32_t music = 0xE340;        // music-notes
  static constexpr char32_t text = 0xE48A;         // text-t
  static constexpr char32_t sticker = 0xE5AC;      // sticker
  static constexpr char32_t effects = 0xE6A2;      // sparkle
  static constexpr char32_t transitions = 0xE0A0;  // arrows-left-right
};

// The muted on-surface colour: the on-surface variant, else the on-surface colour.
[[nodiscard]] ui::Argb mutedColor(const ui::ThemeData& theme) noexcept;

// A tooltip that shows `text` exactly, markup included, as characters.
[[nodiscard]] QString plainToolTip(const QString& text);

// One glyph of the icon font, centred.
class MediaIcon final : public QWidget {
 public:
  using Color = std::function<ui::Argb(const ui::ThemeData&)>;
  MediaIcon(char32_t glyph, int size, Color color, QWidget* parent = nullptr);
  [[nodiscard]] char32_t glyph() const noexcept { return glyph_; }
  [[nodiscard]] QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  char32_t glyph_;
  int size_;
  Color color_;
};

// A box on the surface colour behind media, corners of `radius`, with the generic media icon.
class GenericMediaCover final : public QWidget {
 public:
  GenericMediaCover(double radius, int iconSize, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double radius_;
  int iconSize_;
};

// One line of plain text with an ellipsis at its end.
class MediaTextLine final : public QWidget {
 public:
  using Color = std::function<ui::Argb(const ui::ThemeData&)>;
  MediaTextLine(QString text, QFont font, Color color, QWidget* parent = nullptr);
  void setText(QString text);
  void setColor(Color color);
  void setAlignment(Qt::Alignment alignment);
  [[nodiscard]] const QString& text() const noexcept { return text_; }
  // The text as painted, with its ellipsis when it does not fit.
  [[nodiscard]] QString shownText() const;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QFont font_;
  Color color_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

// A pane's surface, filled with the surface colour; `onResize` places its children.
class MediaSurface final : public QWidget {
 public:
  explicit MediaSurface(QWidget* parent = nullptr);
  std::function<void()> onResize{};

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
};

// An indeterminate linear progress bar: a segment of the progress colour sweeping over a faint
// track, moved on every frame of the frame clock while shown.
class IndeterminateProgressBar final : public QWidget {
 public:
  static constexpr int kHeight = 2;
  explicit IndeterminateProgressBar(QWidget* parent = nullptr);
  ~IndeterminateProgressBar() override;
  [[nodiscard]] QSize sizeHint() const override { return {100, kHeight}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void stop() noexcept;
  ui::FrameClock* clock_ = nullptr;
  std::uint64_t ticker_ = 0;
  double phase_ = 0;  // 0 up to 1 over one sweep
  std::optional<std::chrono::steady_clock::time_point> start_;
};

// The desktop tiles' Inter at 11 px, line height 16, letter spacing 0.055: the name at weight 500,
// the metadata at 450.
[[nodiscard]] ui::TextStyle tileNameStyle(const ui::ThemeData& theme);
[[nodiscard]] ui::TextStyle tileMetadataStyle(const ui::ThemeData& theme);

// Watches one provider entry while the owner lives: `onValue` now and on every change.
template <class P>
class ProviderWatch {
 public:
  ProviderWatch() = default;
  void watch(providers::ProviderContainer& container, const P& provider,
             std::function<void(const typename P::Value&)> onValue) {
    subscription_ = container.listen(
        provider, [onValue](const typename P::Value*, const typename P::Value& next) { onValue(next); }, true);
  }
  void close() { subscription_.close(); }

 private:
  providers::Subscription subscription_;
};

}  // namespace velmor::features::media::detail
