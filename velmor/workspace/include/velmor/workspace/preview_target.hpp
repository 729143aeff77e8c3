#pragma once
// What the editor's preview area shows: the timeline's program preview or a source preview of one
// asset.
//
// `PreviewTarget` (one per project and timeline) opens and closes source previews in strict order:
// every close joins one chain, and a new source starts loading only once the chain has ended. It
// remembers where each asset's source preview stood, so reopening resumes there. An opening and a
// control each check after every wait that the state still holds their own controller; a stale
// one fails ("Source preview changed") without touching the newer state. A target whose timeline
// stops being the shown one falls back to the timeline. UI thread only.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_preview/source_preview_controller.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::workspace {

class PreviewTargetState {
 public:
  [[nodiscard]] static PreviewTargetState timeline() { return {}; }
  [[nodiscard]] static PreviewTargetState source(std::shared_ptr<const project::AssetDocument> asset,
                                                 std::shared_ptr<preview::SourcePreviewController> controller,
                                                 bool opening, std::exception_ptr error = nullptr);

  [[nodiscard]] bool isTimeline() const noexcept { return controller_ == nullptr; }
  [[nodiscard]] const std::shared_ptr<const project::AssetDocument>& asset() const noexcept { return asset_; }
  [[nodiscard]] const std::shared_ptr<preview::SourcePreviewController>& controller() const noexcept {
    return controller_;
  }
  [[nodiscard]] bool opening() const noexcept { return opening_; }
  [[nodiscard]] const std::exception_ptr& error() const noexcept { return error_; }
  // The shown asset's media id, when a source is shown.
  [[nodiscard]] std::optional<std::string> mediaId() const;

  // Assets and controllers by identity; errors by type and text.
  friend bool operator==(const PreviewTargetState& a, const PreviewTargetState& b);

 private:
  std::shared_ptr<const project::AssetDocument> asset_;
  std::shared_ptr<preview::SourcePreviewController> controller_;
  bool opening_ = false;
  std::exception_ptr error_;
};

class PreviewTarget final : public providers::ChangeNotifier {
 public:
  using CreateSource = std::function<std::shared_ptr<preview::SourcePreviewController>(
      const project::AssetDocument& asset, std::int64_t startTick, std::function<void(std::int64_t)> onPosition)>;
  using PauseTimeline = std::function<async::SharedFuture<>()>;

  PreviewTarget(CreateSource createSource, PauseTimeline pauseTimeline);
  ~PreviewTarget() override;
  PreviewTarget(const PreviewTarget&) = delete;
  PreviewTarget& operator=(const PreviewTarget&) = delete;

  [[nodiscard]] const PreviewTargetState& state() const noexcept { return state_; }
  // StateFailure "Preview target is closed" once disposed; the asset already shown (and not
  // failed) gives the running opening.
  async::SharedFuture<> openSource(project::AssetDocument asset);
  // Ends when every closing so far has ended.
  async::SharedFuture<> closeSource();
  // The same with their failures swallowed.
  async::Task<void> showAsset(project::AssetDocument asset);
  async::Task<void> showTimeline();
  // CommandRejected "sourceUnavailable" / "sourceChanged"; StateFailure "Source changed during
  // control"; the controller's own refusals.
  async::Task<void> control(std::string mediaId, editor::SourcePreviewAction action,
                            std::optional<editor::CommandTime> at);
  void dispose();
  [[nodiscard]] bool closed() const noexcept { return *closed_; }

  // Toggles the shown preview's playback; the source's while a source is shown, else what the
  // preview panel sets.
  std::function<async::SharedFuture<>()> toggleAction;

 private:
  void closeController(std::shared_ptr<preview::SourcePreviewController> controller);
  async::Task<void> opening(std::shared_ptr<preview::SourcePreviewController> controller,
                            std::shared_ptr<const project::AssetDocument> asset);
  [[nodiscard]] bool holds(const std::shared_ptr<preview::SourcePreviewController>& controller) const noexcept;

  CreateSource createSource_;
  PauseTimeline pauseTimeline_;
  PreviewTargetState state_;
  std::map<std::string, std::int64_t> positions_;
  async::SharedFuture<> openResult_ = async::SharedFuture<>::ready();
  async::SharedFuture<> closeChain_ = async::SharedFuture<>::ready();
  std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
};

// "previewTargetProvider", kept alive; the target of one timeline of one project.
extern const providers::Family<TimelineKey, providers::Provider<std::shared_ptr<PreviewTarget>>> previewTargetProvider;

// Mirrors the target's state for views.
class PreviewNavigation final : public providers::Notifier<PreviewTargetState> {
 public:
  explicit PreviewNavigation(TimelineKey key) : key_(std::move(key)) {}
  PreviewTargetState build(providers::Ref& ref) override;
  void showTimeline();
  void showAsset(project::AssetDocument asset);

 private:
  TimelineKey key_;
  std::shared_ptr<PreviewTarget> target_;
};

// "previewNavigationProvider", kept alive.
extern const providers::Family<TimelineKey, providers::NotifierProvider<PreviewNavigation>> previewNavigationProvider;

}  // namespace velmor::workspace
