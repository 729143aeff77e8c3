#pragma once
// The covers of one asset: its image at a time (`MediaAssetCover`), the still frame of a video or
// image (`VisualAssetTile`), the waveform of an audio asset (`AudioAssetTile`), the placeholder of
// an asset whose file is missing or unreadable, and the duration text. Other views (the source
// preview, the assistant's attachment cards) reuse them.
//
// None keeps state of its own: each watches the one provider entry it needs (the runtime
// integration's covers, waveforms and durations, which cache their results) for as long as it
// lives, and shows a placeholder until the value is there. Every cover may clip its corners.

#include <cstdint>
#include <memory>
#include <optional>

#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>

#include <velmor/workspace/external_media_import.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_timeline_ui/timeline_content.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::media {

using workspace::MediaAvailability;

enum class CoverFit : std::uint8_t { contain, cover };

// Paints the bars of an audio cover into `area` (logical pixels) at the painter's device ratio,
// without antialiasing.
void paintAudioCover(QPainter& painter, const timeline_ui::TimelineWaveform& waveform, const QRectF& area,
                     const QColor& color, double devicePixelRatio);

// The asset's image at `timeMilliseconds`: `placeholder` until the bytes are there (and when there
// are none), `errorPlaceholder` (else `placeholder`) when they do not decode. Both are taken over.
class MediaAssetCover final : public QWidget {
 public:
  struct Config {
    project::AssetDocument asset;
    QWidget* placeholder = nullptr;
    QWidget* errorPlaceholder = nullptr;
    CoverFit fit = CoverFit::contain;
    std::int64_t timeMilliseconds = 0;
    double radius = 0;
  };
  MediaAssetCover(providers::ProviderContainer& container, Config config, QWidget* parent = nullptr);
  ~MediaAssetCover() override;

  [[nodiscard]] bool hasImage() const noexcept { return !image_.isNull(); }
  [[nodiscard]] bool decodeFailed() const noexcept { return failed_; }
  [[nodiscard]] QWidget* placeholder() const noexcept { return placeholder_; }
  [[nodiscard]] QWidget* errorPlaceholder() const noexcept { return error_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Watch;
  void showBytes(const std::optional<QByteArray>& bytes);
  Config config_;
  QWidget* placeholder_;
  QWidget* error_;
  QImage image_;
  QPixmap scaled_;  // the image at the widget's size and pixel ratio, made once per size
  bool failed_ = false;
  std::unique_ptr<Watch> watch_;
};

// A box on the surface colour holding the asset's cover at time 0, fitted inside without cropping;
// an image or video icon until it is there or when it does not decode. Kinds "video" and "image".
class VisualAssetTile final : public QWidget {
 public:
  VisualAssetTile(providers::ProviderContainer& container, project::AssetDocument asset, double radius = 0,
                  QWidget* parent = nullptr);
  [[nodiscard]] MediaAssetCover* cover() const noexcept { return cover_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  MediaAssetCover* cover_;
  double radius_;
};

// A box on the surface colour with the asset's waveform in the timeline's audio colour (the
// scheme's primary without a timeline theme), or a waveform icon while there is none.
class AudioAssetTile final : public QWidget {
 public:
  AudioAssetTile(providers::ProviderContainer& container, project::AssetDocument asset, double aspectRatio,
                 double radius = 0, QWidget* parent = nullptr);
  ~AudioAssetTile() override;
  [[nodiscard]] double aspectRatio() const noexcept { return aspectRatio_; }
  [[nodiscard]] bool hasWaveform() const noexcept { return waveform_ != nullptr; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  struct Watch;
  double aspectRatio_;
  double radius_;
  std::shared_ptr<const timeline_ui::TimelineWaveform> waveform_;
  QWidget* icon_;
  std::unique_ptr<Watch> watch_;
};

// A warning icon in the error colour (32 large, else 24) with, when asked, "Missing media" or
// "Media unavailable" below it; scaled down to fit, never up. Transparent when large, else on the
// surface colour.
class UnavailableMediaPlaceholder final : public QWidget {
 public:
  struct Config {
    MediaAvailability availability = MediaAvailability::missing;
    bool showLabel = true;
    bool large = false;
    double radius = 0;
  };
  explicit UnavailableMediaPlaceholder(Config config, QWidget* parent = nullptr);
  [[nodiscard]] QString label() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* event) override;

 private:
  Config config_;
};

// The duration of an audio or video asset once read: a badge over a cover, else muted text.
// Nothing for other kinds or before the duration is known.
class MediaAssetDuration final : public QWidget {
 public:
  MediaAssetDuration(providers::ProviderContainer& container, project::AssetDocument asset, bool overlay,
                     QWidget* parent = nullptr);
  ~MediaAssetDuration() override;
  // Empty while nothing is shown.
  [[nodiscard]] const QString& text() const noexcept { return text_; }
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  struct Watch;
  [[nodiscard]] QFont font() const;
  bool overlay_;
  QString text_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace velmor::features::media
