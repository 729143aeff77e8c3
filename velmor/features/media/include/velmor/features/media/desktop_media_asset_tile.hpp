#pragma once
// The desktop media browser's tile of one asset, in its grid and list forms, and the strip of
// frames the touch list shows.
//
// Grid: the cover (corners of radius 5), the name, the metadata line, and over the cover of an
// available asset a duration badge. List: a 56 × 31.5 cover, then by the tile's width the name
// over the metadata line (the duration inline under 240), a 64-wide duration column from 240, the
// dimensions from 480 (name alone), the type from 620. Texts are plain text; the name carries a
// tooltip of the full name.

#include <optional>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/features/media/media_asset_cover.hpp>
#include <velmor/features/media/media_asset_texts.hpp>

namespace velmor::features::media {

namespace detail {
class MediaTextLine;
}

class DesktopMediaAssetTile final : public QWidget {
 public:
  DesktopMediaAssetTile(providers::ProviderContainer& container, project::AssetDocument asset, bool grid,
                        std::optional<MediaAvailability> availability, QWidget* parent = nullptr);

  // The height the name line and the metadata line take together: the probe "国Ag" laid out once
  // in each style, each rounded up to whole pixels.
  [[nodiscard]] static int gridLabelHeight(const ui::ThemeData& theme);

  void setAvailability(std::optional<MediaAvailability> availability);
  [[nodiscard]] const std::optional<MediaAvailability>& availability() const noexcept { return availability_; }
  [[nodiscard]] const project::AssetDocument& asset() const noexcept { return asset_; }
  [[nodiscard]] bool grid() const noexcept { return grid_; }
  [[nodiscard]] QWidget* cover() const noexcept { return cover_; }
  [[nodiscard]] QString nameText() const;
  [[nodiscard]] QString metadataText() const;
  // The duration views shown now: the badge (grid), inline or in its column (list).
  [[nodiscard]] std::vector<QWidget*> durationViews() const;
  [[nodiscard]] MediaListColumns listColumns() const noexcept { return columns_; }
  // The dimensions and type columns' texts (empty when not shown).
  [[nodiscard]] QString dimensionsColumnText() const;
  [[nodiscard]] QString typeColumnText() const;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void rebuildCover();
  void refreshTexts();
  void arrangeGrid();
  void arrangeList();
  void ensureListColumns();

  providers::ProviderContainer& container_;
  project::AssetDocument asset_;
  bool grid_;
  std::optional<MediaAvailability> availability_;
  MediaListColumns columns_;
  QWidget* cover_ = nullptr;
  detail::MediaTextLine* name_ = nullptr;
  detail::MediaTextLine* metadata_ = nullptr;
  MediaAssetDuration* badge_ = nullptr;           // grid
  MediaAssetDuration* inlineDuration_ = nullptr;  // list, under 240
  MediaAssetDuration* columnDuration_ = nullptr;  // list, from 240
  detail::MediaTextLine* dimensions_ = nullptr;   // list, from 480
  detail::MediaTextLine* type_ = nullptr;         // list, from 620
};

// A row 46 high: the waveform across it for audio, else frames of 16:9 at times spread over the
// video (the same cover for an image), at most 16.
class MediaAssetStrip final : public QWidget {
 public:
  MediaAssetStrip(providers::ProviderContainer& container, project::AssetDocument asset, QWidget* parent = nullptr);
  ~MediaAssetStrip() override;
  [[nodiscard]] int frameCount() const noexcept { return static_cast<int>(frames_.size()); }
  [[nodiscard]] const std::vector<std::int64_t>& frameTimes() const noexcept { return times_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  struct Watch;
  void rebuild();
  providers::ProviderContainer& container_;
  project::AssetDocument asset_;
  std::optional<double> duration_;
  std::vector<QWidget*> frames_;
  std::vector<std::int64_t> times_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace velmor::features::media
