#include <algorithm>

#include "workspace_internal.hpp"
#include <velmor/shared/prepared_media.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>

namespace velmor::workspace {

using errors::AppErrorCode;
using project::ProjectFile;

namespace {

const char* const kHiddenKey = "velmor.catalogHidden";
const char* const kSourceUriKey = "velmor.sourceUri";

std::string trimmedText(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

}  // namespace

bool ProjectWorkspace::isImage(const AssetDocument& asset) {
  const project::Json& metadata = asset.metadata().value();
  return metadata.contains("kind") && metadata.at("kind") == "image";
}

// ---- Catalogue values --------------------------------------------------------------------------------

bool isCatalogHidden(const AssetDocument& asset) {
  const project::Json& metadata = asset.metadata().value();
  const auto found = metadata.find(kHiddenKey);
  return found != metadata.end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string> mediaSourceLocation(const AssetDocument& asset) {
  if (asset.storage() == project::AssetStorage::external) return asset.location();
  const project::Json& metadata = asset.metadata().value();
  const auto found = metadata.find(kSourceUriKey);
  if (found == metadata.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

editor::EditorMediaAsset editorAsset(const AssetDocument& asset) {
  return {.mediaId = asset.id(), .name = asset.name(), .metadata = asset.metadata().value()};
}

AssetDocument catalogAsset(const AssetDocument& asset, std::optional<bool> hidden, std::optional<std::string> name) {
  project::Json metadata = project::Json::object();
  for (const auto& [key, value] : asset.metadata().value().items()) {
    if (hidden && key == kHiddenKey) continue;
    metadata[key] = value;
  }
  if (hidden && *hidden) metadata[kHiddenKey] = true;
  return AssetDocument(asset.id(), name ? *name : asset.name(), asset.storage(), asset.location(), asset.byteLength(),
                       metadata, {.contentHash = asset.contentHash(), .accessData = asset.accessData().value()});
}

async::Task<std::vector<AssetDocument>> ProjectWorkspace::visibleAssets(ProjectFile& file) {
  auto listing = file.listAssets();
  std::vector<AssetDocument> assets = co_await std::move(listing);
  std::erase_if(assets, [](const AssetDocument& asset) { return isCatalogHidden(asset); });
  co_return assets;
}

void ProjectWorkspace::announce(const std::string& projectId, const std::vector<AssetDocument>& assets) {
  if (!assetChanges_.isClosed()) assetChanges_.add(ProjectAssetsChanged{projectId, assets});
}

// ---- Listing and preparing -----------------------------------------------------------------------------

async::Task<std::vector<AssetDocument>> ProjectWorkspace::listAssets(std::string projectId) {
  return run<std::vector<AssetDocument>>(
      [this, projectId = std::move(projectId)]() -> async::Task<std::vector<AssetDocument>> {
        const std::shared_ptr<ProjectFile> file = fileFor(projectId);
        if (!file) fail(AppErrorCode::openMatchingProject);
        auto listing = visibleAssets(*file);
        co_return co_await std::move(listing);
      });
}

async::Task<editor::PreparedEditorMedia> ProjectWorkspace::prepareMedia(std::string projectId, std::string mediaId) {
  return run<editor::PreparedEditorMedia>([this, projectId = std::move(projectId), mediaId = std::move(mediaId)] {
    return prepareNow(projectId, mediaId);
  });
}

async::Task<editor::PreparedEditorMedia> ProjectWorkspace::prepareNow(std::string projectId, std::string mediaId) {
  const std::shared_ptr<ProjectFile> file = fileFor(projectId);
  if (!file) fail(AppErrorCode::openMatchingProject);
  auto listing = file->listAssets();
  const std::vector<AssetDocument> assets = co_await std::move(listing);
  const auto asset = std::ranges::find_if(assets, [&](const AssetDocument& a) { return a.id() == mediaId; });
  if (asset == assets.end()) fail(AppErrorCode::mediaNoLongerExists);
  auto resolving = file->resolveAsset(*asset);
  const std::string uri = co_await std::move(resolving);
  std::optional<shared::PreparedMediaMetadata> prepared;
  if (isImage(*asset)) {
    prepared = shared::PreparedMediaMetadata::image();
  } else {
    std::optional<native_bridge::MediaInfo> info;
    std::optional<errors::AppFailure> refused;
    try {
      auto probing = runtime_.probe(native_bridge::MediaReference(asset->id(), uri));
      info = co_await std::move(probing);
    } catch (const native_bridge::RuntimeException& e) {
      refused = errors::AppFailure(
          e.code() == "unsupported" ? AppErrorCode::mediaInfoUnsupported : AppErrorCode::mediaInfoFailed, e.what());
    }
    if (refused) throw errors::AppException(*refused);
    prepared = shared::PreparedMediaMetadata::fromInfo(*info);
  }
  co_return editor::PreparedEditorMedia{.asset = editorAsset(*asset),
                                        .sourceUri = uri,
                                        .duration = prepared->duration,
                                        .kind = prepared->kind,
                                        .hasAudio = prepared->hasAudio,
                                        .audioTrackTimings = prepared->audioTrackTimings};
}

async::Task<editor::PreparedEditorMedia> ProjectWorkspace::importGeneratedMedia(std::string projectId,
                                                                                std::filesystem::path path,
                                                                                std::string name) {
  auto importing =
      run<std::string>([this, projectId, path = std::move(path), name = std::move(name)]() -> async::Task<std::string> {
        const std::shared_ptr<ProjectFile> file = fileFor(projectId);
        if (!file) throw editor::CommandRejected("closed", "Media project has changed");
        const std::filesystem::path absolute = std::filesystem::absolute(path);
        auto copying = file->importFile(absolute, name, {.recoveryKey = "generated:" + absolute.string()});
        const AssetDocument asset = co_await std::move(copying);
        auto listing = visibleAssets(*file);
        announce(projectId, co_await std::move(listing));
        co_return asset.id();
      });
  const std::string mediaId = co_await std::move(importing);
  auto preparing = prepareMedia(std::move(projectId), mediaId);
  co_return co_await std::move(preparing);
}

// ---- Catalogue edits ---------------------------------------------------------------------------------------

async::Task<std::pair<std::vector<AssetDocument>, bool>> ProjectWorkspace::editCatalogNow(
    std::string projectId, std::string mediaId, std::optional<std::string> name) {
  const std::shared_ptr<ProjectFile> file = fileFor(projectId);
  if (!file) throw editor::CommandRejected("closed", "Media project has changed");
  auto listing = file->listAssets();
  const std::vector<AssetDocument> assets = co_await std::move(listing);
  const auto asset = std::ranges::find_if(assets, [&](const AssetDocument& a) { return a.id() == mediaId; });
  if (asset == assets.end()) throw editor::CommandRejected("missingMedia", "Media does not exist");
  if (name) {
    name = trimmedText(*name);
    if (name->empty()) throw editor::CommandRejected("invalidArguments", "Name is empty");
  }
  const bool changed = name ? *name != asset->name() : !isCatalogHidden(*asset);
  if (changed) {
    auto saving = file->saveAsset(name ? catalogAsset(*asset, std::nullopt, name) : catalogAsset(*asset, true));
    co_await std::move(saving);
  }
  auto visible = visibleAssets(*file);
  std::vector<AssetDocument> shown = co_await std::move(visible);
  if (changed) announce(projectId, shown);
  co_return std::pair{std::move(shown), changed};
}

async::Task<std::vector<AssetDocument>> ProjectWorkspace::editAsset(std::string projectId, std::string mediaId,
                                                                    std::string name) {
  auto editing = run<std::pair<std::vector<AssetDocument>, bool>>(
      [this, projectId = std::move(projectId), mediaId = std::move(mediaId), name = std::move(name)] {
        return editCatalogNow(projectId, mediaId, name);
      });
  co_return (co_await std::move(editing)).first;
}

async::Task<bool> ProjectWorkspace::editCatalog(std::string projectId, std::string mediaId,
                                                std::optional<std::string> name) {
  auto editing = run<std::pair<std::vector<AssetDocument>, bool>>(
      [this, projectId = std::move(projectId), mediaId = std::move(mediaId), name = std::move(name)] {
        return editCatalogNow(projectId, mediaId, name);
      });
  co_return (co_await std::move(editing)).second;
}

// ---- The editor media port -----------------------------------------------------------------------------------

ProjectWorkspace& ProjectWorkspace::EditorMediaPort::workspace(AppErrorCode gone) const {
  if (alive_.expired()) fail(gone);
  return *workspace_;
}

async::Task<editor::PreparedEditorMedia> ProjectWorkspace::EditorMediaPort::prepare(std::string mediaId) {
  auto preparing = workspace().prepareMedia(projectId_, std::move(mediaId));
  co_return co_await std::move(preparing);
}

async::Task<editor::EditorMediaImportResult> ProjectWorkspace::EditorMediaPort::importFile(
    std::string path, std::function<bool()> isCancelled) {
  auto importing = workspace().importExternalMedia(
      projectId_, {integrations::platform::LocalMediaFile{std::move(path)}}, std::move(isCancelled));
  const MediaImportResult result = co_await std::move(importing);
  if (!result.failures.empty()) throw errors::AppException(result.failures.front().failure);
  editor::EditorMediaImportResult out{.media = {}, .added = result.added, .duplicates = result.duplicates};
  for (const AssetDocument& asset : result.assets) out.media.push_back(editorAsset(asset));
  co_return out;
}

async::Task<editor::PreparedEditorMedia> ProjectWorkspace::EditorMediaPort::importGenerated(std::string path,
                                                                                            std::string displayName) {
  if (alive_.expired()) throw editor::CommandRejected("closed", "Media project has changed");
  auto running = workspace_->importGeneratedMedia(projectId_, std::move(path), std::move(displayName));
  co_return co_await std::move(running);
}

async::Task<native_bridge::MediaWaveform> ProjectWorkspace::EditorMediaPort::waveform(std::string mediaId,
                                                                                      std::int64_t audioTrackIndex) {
  ProjectWorkspace& owner = workspace();
  auto listing = owner.listAssets(projectId_);
  const std::vector<AssetDocument> assets = co_await std::move(listing);
  const auto asset = std::ranges::find_if(assets, [&](const AssetDocument& a) { return a.id() == mediaId; });
  if (asset == assets.end()) throw editor::CommandRejected("missingMedia", "Audio asset is unavailable");
  ui_engine::BinaryMessenger& messenger = owner.messenger_;
  native_bridge::DiagnosticSink sink = owner.diagnostics_;
  auto loading = owner.withAssetMedia<native_bridge::MediaWaveform>(
      projectId_, *asset,
      [&messenger, sink,
       audioTrackIndex](native_bridge::MediaReference media) -> async::Task<native_bridge::MediaWaveform> {
        const native_bridge::VelmorRuntime client(messenger, sink);
        auto requesting = client.waveform(editor::editorWaveformRequest(std::move(media), audioTrackIndex));
        co_return co_await std::move(requesting);
      });
  co_return co_await std::move(loading);
}

async::Task<std::vector<editor::EditorMediaAsset>> ProjectWorkspace::EditorMediaPort::query() {
  auto listing = workspace().listAssets(projectId_);
  const std::vector<AssetDocument> assets = co_await std::move(listing);
  std::vector<editor::EditorMediaAsset> out;
  out.reserve(assets.size());
  for (const AssetDocument& asset : assets) out.push_back(editorAsset(asset));
  co_return out;
}

async::Task<bool> ProjectWorkspace::EditorMediaPort::remove(std::string mediaId) {
  if (alive_.expired()) throw editor::CommandRejected("closed", "Media project has changed");
  auto running = workspace_->editCatalog(projectId_, std::move(mediaId));
  co_return co_await std::move(running);
}

async::Task<bool> ProjectWorkspace::EditorMediaPort::rename(std::string mediaId, std::string name) {
  if (alive_.expired()) throw editor::CommandRejected("closed", "Media project has changed");
  auto running = workspace_->editCatalog(projectId_, std::move(mediaId), std::move(name));
  co_return co_await std::move(running);
}

}  // namespace velmor::workspace
