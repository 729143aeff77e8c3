// The software-updates row of the settings page: no plug-in in this build, up to date, a download
// at 40% and a downloaded release waiting, in both themes. The update plug-in's side is scripted.
#include <QtCore/QCoreApplication>
#include <QtGui/QPainter>
#include <QtWidgets/QVBoxLayout>

#include "scripted_update_plugin.hpp"
#include "tour.hpp"
#include "tour_wait.hpp"
#include <velmor/features/settings/update_settings.hpp>
#include <velmor/integrations/platform/app_updates.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace update_shots {
namespace {

using namespace velmor::ui;
using features::settings::testing::ScriptedUpdatePlugin;
using features::settings::testing::StatusMap;

// A settings panel holding the row, with the providers it reads.
class UpdatesPanel final : public QWidget {
 public:
  // Without a status, `plugin_` is built with false and its own status is left alone. A given
  // status is stored before the container and the row exist, so neither can ask the plug-in before
  // its answer is in place.
  UpdatesPanel(std::optional<StatusMap> status, QWidget* parent) : QWidget(parent), plugin_(status.has_value()) {
    if (status) plugin_.status = *status;
    // A plain pointer into `plugin_`, which the override's closure keeps: it holds as long as
    // `plugin_` outlives `container_`.
    ui_engine::BinaryMessenger* appEnd = &plugin_.appEnd();
    container_ = std::make_unique<providers::ProviderContainer>(
        executor_, std::vector<providers::Override>{
                       integrations::platform::appUpdateBridgeProvider.overrideWith([appEnd](providers::Ref& ref) {
                         auto bridge = std::make_shared<integrations::platform::AppUpdateBridge>(
                             std::make_shared<pramol::Pramol>(std::nullopt, appEnd));
                         // The closure shares ownership of the bridge, so it is still there to be
                         // disposed when the provider ends.
                         ref.onDispose([bridge] { bridge->dispose(); });
                         return bridge;
                       })});
    row_ = new features::settings::UpdateSettings(*container_, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 24, 32, 24);
    layout->addWidget(row_);
    layout->addStretch(1);
  }
  // The row refers to `*container_`, so it goes first. Left to QWidget's destructor, it would be
  // deleted as a child only after the members, the container among them, were gone.
  ~UpdatesPanel() override { delete row_; }

  // Until the row shows what the plug-in answered.
  void settle() {
    (void)waitFor("the plug-in's answer", [this] { return row_->findChildren<QWidget*>().size() >= 4; });
    // Handling one event can post another, so several passes let such follow-ups reach the row.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    // A page background of 0 counts as unset and gives way to the scheme's surface colour.
    p.fillRect(rect(), QColor::fromRgba(t.pageBackground != 0 ? t.pageBackground : t.scheme.surface));
    p.setPen(QColor::fromRgba(t.dividerColor));
    // Inset like the layout's side margins: in a 720 × 200 panel the line runs from x 32 to 688 at
    // y 199.
    p.drawLine(32, height() - 1, width() - 32, height() - 1);
  }

 private:
  // Members are destroyed in reverse order, so the container ends before the plug-in and the
  // executor it uses. Keep this order.
  async_qt::QtExecutor executor_;
  ScriptedUpdatePlugin plugin_;
  std::unique_ptr<providers::ProviderContainer> container_;
  features::settings::UpdateSettings* row_ = nullptr;
};

Shot updatesShot(const std::string& name, Brightness brightness, std::optional<StatusMap> status) {
  // Both themes and the status are captured by value, since the builder runs after this function
  // has returned.
  return Shot{name, QSize(720, 200),
              [brightness, status](TourContext& context) -> std::unique_ptr<QWidget> {
                auto root = std::make_unique<ThemeScope>(AppTheme::settingsContentTheme(AppTheme::desktopWorkspaceTheme(
                                                             AppTheme::forPalette(AppPalette::graphite, brightness))),
                                                         *context.executor);
                // Owned by `root` as its child, so returning `root` hands over both.
                auto* panel = new UpdatesPanel(status, root.get());
                panel->setObjectName(QStringLiteral("updates-panel"));
                panel->setGeometry(0, 0, 720, 200);
                return root;
              },
              [](QWidget& view) {
                // Must be the name the builder set; with another, the panel is not found and its
                // wait is skipped without a word.
                if (auto* panel = view.findChild<UpdatesPanel*>(QStringLiteral("updates-panel"))) panel->settle();
              }};
}

// Gives two shots, such as "updates-ready" in light and "updates-ready-dark".
void addUpdatesShotPair(std::vector<Shot>& shots, const std::string& name, std::optional<StatusMap> status) {
  shots.push_back(updatesShot(name, Brightness::light, status));
  shots.push_back(updatesShot(name + "-dark", Brightness::dark, status));
}

}  // namespace
}  // namespace update_shots

void addUpdateShots(std::vector<Shot>& shots) {
  using namespace update_shots;
  addUpdatesShotPair(shots, "updates-unavailable", std::nullopt);
  addUpdatesShotPair(shots, "updates-current", StatusMap{true, true, true, "current", 0, "", ""});
  addUpdatesShotPair(shots, "updates-downloading", StatusMap{true, false, true, "downloading", 40, "0.1.4", ""});
  addUpdatesShotPair(shots, "updates-ready", StatusMap{true, true, false, "ready", 100, "0.1.4", ""});
}

}  // namespace velmor::screenshots
