#pragma once
// MediaBrowserController: the state of one project's media browser (kind filter, search text,
// sort, thumbnail size, layout, resource section, selection, whether an import runs) and the one
// way its views import, select, insert, rename, reveal and remove assets. It owns no asset data:
// the assets are the project state's, and every change goes through `Projects` or the project's
// `ExternalMediaImport`.
//
// A change notifier: each setter notifies once, and only when the value changes; `browseAnchor` is
// stored without notifying. An import (file picking included) makes the browser busy, and a busy
// browser refuses a second import, inserts, renames, reveals and removes (null or false, silently).
// After disposal the operations still complete but no longer notify, adjust the selection or record
// feedback. UI thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor/workspace/external_media_import.hpp>
#include <velmor/workspace/project_workspace.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::workspace {
struct ProjectState;
}

namespace velmor::features::media {

using integrations::platform::ExternalMediaFile;
using project::AssetDocument;
using workspace::ExternalMediaSelection;
using workspace::MediaAvailability;

enum class MediaFilter : std::uint8_t { all, image, video, audio };
enum class MediaSort : std::uint8_t { importOrder, nameAscending, nameDescending };
enum class MediaGridSize : std::uint8_t { small, medium, large };
enum class ResourceSection : std::uint8_t { imported, audio, text, stickers, effects, transitions };

inline constexpr std::array kMediaFilters{MediaFilter::all, MediaFilter::image, MediaFilter::video, MediaFilter::audio};
inline constexpr std::array kMediaSorts{MediaSort::importOrder, MediaSort::nameAscending, MediaSort::nameDescending};
inline constexpr std::array kMediaGridSizes{MediaGridSize::small, MediaGridSize::medium, MediaGridSize::large};
inline constexpr std::array kResourceSections{ResourceSection::imported, ResourceSection::audio,
                                              ResourceSection::text,     ResourceSection::stickers,
                                              ResourceSection::effects,  ResourceSection::transitions};

// The enumerators' names, as the views' keys spell them ("all", "nameAscending", "small", …).
[[nodiscard]] std::string_view name(MediaFilter filter) noexcept;
[[nodiscard]] std::string_view name(MediaSort sort) noexcept;
[[nodiscard]] std::string_view name(MediaGridSize size) noexcept;
[[nodiscard]] std::string_view name(ResourceSection section) noexcept;

// The asset kind a filter keeps: none for `all`.
[[nodiscard]] std::optional<std::string_view> filterKind(MediaFilter filter) noexcept;
// The tile extent of a grid size in logical pixels: 96, 120, 160.
[[nodiscard]] constexpr double gridExtent(MediaGridSize size) noexcept {
  switch (size) {
    case MediaGridSize::small:
      return 96;
    case MediaGridSize::medium:
      return 120;
    case MediaGridSize::large:
      return 160;
  }
  return 120;
}

// The asset's metadata "kind" when it is a text.
[[nodiscard]] std::optional<std::string> assetKind(const AssetDocument& asset);

// The first visible row's asset and how far into that row the view is scrolled, 0 up to 1.
struct BrowseAnchor {
  std::string mediaId{};
  double fraction = 0;
  friend bool operator==(const BrowseAnchor&, const BrowseAnchor&) = default;
};

// What a browser shows of `assets`, in order: those of the filter's kind (every asset under `all`)
// whose name, lower-cased, contains the trimmed, lower-cased query; sorted by lower-cased name in
// UTF-16 code-unit order (no collation), ties by media id, `nameDescending` the exact reverse.
// Without `searchAndSort` the query and the sort are left out and the import order stays.
[[nodiscard]] std::vector<AssetDocument> visibleMediaAssets(const std::vector<AssetDocument>& assets,
                                                            MediaFilter filter, std::string_view query, MediaSort sort,
                                                            bool searchAndSort);

class MediaBrowserController final : public providers::ChangeNotifier,
                                     public std::enable_shared_from_this<MediaBrowserController> {
 public:
  // `token` is the providing entry's: once it turns false the controller is no longer active.
  MediaBrowserController(providers::ProviderContainer& container, std::string projectId, providers::AliveToken token);
  ~MediaBrowserController() override;

  [[nodiscard]] const std::string& projectId() const noexcept { return projectId_; }
  // Shared with the feedback listeners, which may outlive the controller's provider.
  [[nodiscard]] const std::shared_ptr<workspace::MediaImportFeedbackController>& importFeedback() const noexcept {
    return importFeedback_;
  }
  [[nodiscard]] providers::ProviderContainer& container() const noexcept { return container_; }

  [[nodiscard]] const std::optional<std::string>& selectedAssetId() const noexcept { return selectedAssetId_; }
  [[nodiscard]] MediaFilter filter() const noexcept { return filter_; }
  [[nodiscard]] bool grid() const noexcept { return grid_; }
  [[nodiscard]] const std::string& query() const noexcept { return query_; }
  [[nodiscard]] MediaSort sort() const noexcept { return sort_; }
  [[nodiscard]] MediaGridSize gridSize() const noexcept { return gridSize_; }
  [[nodiscard]] ResourceSection resourceSection() const noexcept { return resourceSection_; }
  [[nodiscard]] const std::optional<BrowseAnchor>& browseAnchor() const noexcept { return browseAnchor_; }

  void setSelectedAssetId(std::optional<std::string> id);
  void setFilter(MediaFilter filter);
  void setGrid(bool grid);
  void setQuery(std::string query);
  void setSort(MediaSort sort);
  void setGridSize(MediaGridSize size);
  void setResourceSection(ResourceSection section);
  // Without notifying: only the browser body reads it.
  void setBrowseAnchor(std::optional<BrowseAnchor> anchor) { browseAnchor_ = std::move(anchor); }

  // The project's external import is loading.
  [[nodiscard]] bool importing() const;
  [[nodiscard]] bool busy() const { return importRunning_ || importing(); }
  [[nodiscard]] bool importRunning() const noexcept { return importRunning_; }
  // Not disposed, its provider still live, and this project the active one.
  [[nodiscard]] bool active() const;
  [[nodiscard]] bool canEdit() const;
  [[nodiscard]] bool canImport() const;

  [[nodiscard]] std::vector<AssetDocument> visibleAssets(const std::vector<AssetDocument>& assets,
                                                         bool searchAndSort) const {
    return visibleMediaAssets(assets, filter_, query_, sort_, searchAndSort);
  }

  // Null when refused, when nothing was given or imported; an import's failure is recorded for the
  // feedback and rethrown.
  async::Task<std::optional<ExternalMediaSelection>> importFiles(std::vector<ExternalMediaFile> files);
  // The same for the files the file picker gives (null when it was cancelled).
  async::Task<std::optional<ExternalMediaSelection>> pickFiles();
  // Selects the asset, checks its file again and shows it in the source preview.
  void selectAsset(const AssetDocument& asset);
  // Into the open timeline's active sequence at its playhead; then the preview shows the timeline.
  async::Task<bool> insertAsset(AssetDocument asset);
  async::Task<bool> rename(AssetDocument asset, std::string name);
  async::Task<bool> reveal(AssetDocument asset);
  // Hides the asset from the catalogue; a removed selected asset is no longer selected.
  async::Task<bool> remove(AssetDocument asset);

  void dispose();
  [[nodiscard]] bool disposed() const noexcept { return disposed_; }

 private:
  using FileLoader = std::function<async::Task<std::vector<ExternalMediaFile>>()>;
  async::Task<std::optional<ExternalMediaSelection>> runImport(FileLoader loader);
  [[nodiscard]] const workspace::ProjectState* projectState() const;
  // Makes the imported asset visible and selected, without notifying.
  void adoptImported(const AssetDocument& asset);
  void notify();

  providers::ProviderContainer& container_;
  std::string projectId_;
  providers::AliveToken token_;
  std::shared_ptr<workspace::MediaImportFeedbackController> importFeedback_;
  bool importRunning_ = false;
  bool disposed_ = false;
  std::optional<std::string> selectedAssetId_;
  MediaFilter filter_ = MediaFilter::all;
  bool grid_ = true;
  std::string query_;
  MediaSort sort_ = MediaSort::importOrder;
  MediaGridSize gridSize_ = MediaGridSize::medium;
  ResourceSection resourceSection_ = ResourceSection::imported;
  std::optional<BrowseAnchor> browseAnchor_;
};

// "mediaBrowserProvider", by project id: one controller per project for the application's life
// (not disposed when unwatched), disposed with the container.
extern const providers::Family<std::string, providers::Provider<std::shared_ptr<MediaBrowserController>>>
    mediaBrowserProvider;

}  // namespace velmor::features::media
