// What the assistant panels open and show of the application: the settings page at a tab, and the
// media browser's covers, audio tiles and import feedback.
#include <QtGui/QPainter>

#include <velmor/app/app_router.hpp>
#include <velmor/app/application_workspace_binding.hpp>
#include <velmor/features/assistant/agent_panel_services.hpp>
#include <velmor/features/media/media_asset_cover.hpp>
#include <velmor/features/media/media_browser_feedback.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::app {
namespace {

namespace assistant = features::assistant;
namespace media = features::media;

constexpr int kCardIconSize = 28;
// The audio tile's width to height on an attachment card.
constexpr double kCardAudioAspect = 1.375;

// One icon in the middle of its area, in the on-surface-variant colour: a cover's placeholder.
class CentredIcon final : public QWidget {
 public:
  // Draws its glyph straight from the theme on each paint and keeps no colour, so a new theme
  // shows at the next repaint.
  CentredIcon(char32_t glyph, QWidget* parent) : QWidget(parent), glyph_(glyph) {
    // Clicks and hovers pass through to the widget beneath, so a card reacts the same with or
    // without its cover.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter p(this);
    p.setFont(ui::iconFont(ui::IconFace::regular, kCardIconSize));
    p.setPen(ui::toQColor(t.scheme.onSurfaceVariantOr()));
    p.drawText(rect(), Qt::AlignCenter, ui::glyphText(glyph_));
  }

 private:
  char32_t glyph_;
};

}  // namespace

// The opener is called long after this function has returned, so it captures a pointer to the
// container and not the Ref. It must not be called once the container is gone.
providers::Override agentSettingsPageOverride() {
  return assistant::agentSettingsPageProvider.overrideWith(
      [](providers::Ref& ref) -> std::shared_ptr<const assistant::AgentSettingsPageOpener> {
        providers::ProviderContainer* container = &ref.container();
        return std::make_shared<const assistant::AgentSettingsPageOpener>(
            [container](int tab) { showSettingsPage(*container, tab); });
      });
}

// Supplies the panels with three widget makers: cover, audio tile and feedback listener. The first
// two capture the container pointer, so they too depend on the container outliving them; the
// listener needs only the composer and the child it is given.
providers::Override agentPanelMediaViewsOverride() {
  return assistant::agentPanelMediaViewsProvider.overrideWith(
      [](providers::Ref& ref) -> std::shared_ptr<const assistant::AgentPanelMediaViews> {
        providers::ProviderContainer* container = &ref.container();
        auto views = std::make_shared<assistant::AgentPanelMediaViews>();
        views->previews.cover = [container](const project::AssetDocument& asset, char32_t placeholder, char32_t failure,
                                            QWidget* parent) -> QWidget* {
          // Both icons are made up front without a parent and handed over in the config, one for
          // the time before the cover is there and one for a cover that fails.
          media::MediaAssetCover::Config cover{.asset = asset,
                                               .placeholder = new CentredIcon(placeholder, nullptr),
                                               .errorPlaceholder = new CentredIcon(failure, nullptr),
                                               .fit = media::CoverFit::cover};
          return new media::MediaAssetCover(*container, std::move(cover), parent);
        };
        views->previews.audioTile = [container](const project::AssetDocument& asset, QWidget* parent) -> QWidget* {
          // The aspect is width over height, so a tile 64 high is 88 wide (64 * 1.375).
          return new media::AudioAssetTile(*container, asset, kCardAudioAspect, 0, parent);
        };
        views->feedbackListener = [](const std::shared_ptr<assistant::AgentComposerController>& composer,
                                     QWidget* child) -> QWidget* {
          // The controller is null in two cases: there is no composer, or the composer's import
          // feedback is not the kind that composer_projects_binding.cpp makes. The listener is
          // created around the child all the same.
          return new media::MediaImportFeedbackListener(composer ? composerFeedbackController(*composer) : nullptr,
                                                        child);
        };
        return views;
      });
}

}  // namespace velmor::app
