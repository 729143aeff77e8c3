/*
 * Turns location strings into a stack of pages and keeps the widgets in step with it. A location
 * is parsed into a decoded path and query, the router holds the stack and a builder for each known
 * path, and go, push and pop change the stack and notify listeners. The view listens, keeps the
 * pages whose locations are unchanged, rebuilds the rest and shows the top one. The provider at
 * the end of this chain wires in the editing, settings and error pages, while desktop devices open
 * the settings as content without touching the stack.
 */
#include <velmor/app/app_router.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QVBoxLayout>

#include <velmor/app/agent_surface_binding.hpp>
#include <velmor/app/desktop_content.hpp>
#include <velmor/features/editor/editor_workspace.hpp>
#include <velmor/features/media/media_panel.hpp>
#include <velmor/features/projects/editing_page.hpp>
#include <velmor/features/properties/properties_panel.hpp>
#include <velmor/features/settings/settings_content.hpp>
#include <velmor/features/timeline/editor_placeholders.hpp>
#include <velmor/features/timeline/timeline_panel.hpp>
#include <velmor/integrations/platform/device_experience.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::app {

namespace {

// A plus becomes a space before the percent codes are decoded, so an encoded plus survives:
// "a+b%2Bc" gives "a b+c". Paths go through here too, so a bare plus in a path also turns into a
// space.
std::string decoded(std::string_view text) {
  return QByteArray::fromPercentEncoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())).replace('+', ' '))
      .toStdString();
}

// The result points into the caller's text, which has to outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Leaving the settings deletes the page whose button asked for it: the router moves on the next
// turn, and not at all once it is gone.
std::function<void()> settingsBack(std::weak_ptr<AppRouter> router) {
  return [router = std::move(router)] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [router] {
          const auto shown = router.lock();
          if (shown == nullptr) return;
          if (shown->canPop()) {
            shown->pop();
          } else {
            shown->go(AppRouter::kEditingPath);
          }
        },
        Qt::QueuedConnection);
  };
}

// The settings page reads the theme and texts where it is built: it is made once the router has
// placed this holder.
class RoutedSettingsPage final : public QWidget {
 public:
  RoutedSettingsPage(providers::ProviderContainer& container, int tab, std::function<void()> onBack)
      : container_(container), tab_(tab), onBack_(std::move(onBack)) {
    setObjectName(QStringLiteral("settings-route"));
  }

 protected:
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    // Setting a parent is what triggers the build. Losing the parent does not count, and page_
    // keeps a later move from building a second page.
    if (event->type() != QEvent::ParentChange || page_ != nullptr || parentWidget() == nullptr) return;
    page_ = new features::settings::SettingsPage(container_, tab_, onBack_, /*desktop=*/false, this);
    page_->setGeometry(rect());
    page_->show();
  }
  void resizeEvent(QResizeEvent*) override {
    // The router view sets the parent before the geometry, so the page is first built at the old
    // size and gets its real one here.
    if (page_ != nullptr) page_->setGeometry(rect());
  }

 private:
  providers::ProviderContainer& container_;
  int tab_;
  std::function<void()> onBack_;
  QWidget* page_ = nullptr;
};

// The panels the editor page places; the slots not filled yet show their named placeholders.
features::editor::EditorPanels editorPanels(providers::ProviderContainer& container) {
  using features::timeline::EditorTimelinePanel;
  using features::timeline::TimelineOperationRegion;
  // Shared by the create and update callbacks below, so both map the inputs in the same way.
  const auto config = [](const features::editor::EditorInputs& in) {
    return EditorTimelinePanel::Config{in.projectId, in.timelineId, in.timelinePending, in.opening};
  };
  features::editor::EditorPanels panels;
  panels.timeline = [&container, config](const features::editor::EditorInputs& in) -> QWidget* {
    return new EditorTimelinePanel(container, config(in));
  };
  panels.updateTimeline = [config](QWidget* panel, const features::editor::EditorInputs& in) {
    // The cast is unchecked: the widget must be one that panels.timeline made.
    static_cast<EditorTimelinePanel*>(panel)->setConfig(config(in));
  };
  panels.emptyPanel = []() -> QWidget* { return new features::timeline::EditorEmptyPanel; };
  panels.operationRegion = [&container](const std::string& projectId, bool forced, QWidget* content) -> QWidget* {
    return new TimelineOperationRegion(container, projectId, forced, content);
  };
  panels.setRegionForced = [](QWidget* region, bool forced) {
    // Unchecked as well; the region must come from panels.operationRegion.
    static_cast<TimelineOperationRegion*>(region)->setForced(forced);
  };
  panels.media = [&container](const std::string& projectId) -> QWidget* {
    return new features::media::MediaPanel(container, {.projectId = projectId});
  };
  panels.properties = [&container](const std::string& projectId, const std::string& timelineId) -> QWidget* {
    return new features::properties::EditorPropertiesPanel(container, {projectId, timelineId});
  };
  return panels;
}

// The editing page's editor area: the editor page, which follows the projects itself.
class EditorArea final : public features::projects::EditorAreaView {
 public:
  explicit EditorArea(providers::ProviderContainer& container) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new features::editor::EditorPage(container, editorPanels(container), this));
  }
  void setInputs(const features::projects::EditorAreaInputs&) override {}
};

}  // namespace

// Splits before decoding, so an encoded question mark, ampersand or equals sign stays part of the
// data. For example "a%3Fb?x=1&x=2#top" gives the path "/a?b" and x as "1"; the fragment is
// ignored but remains in text.
AppLocation AppLocation::parse(std::string_view location) {
  AppLocation result;
  result.text = location.empty() ? "/" : std::string(location);
  std::string_view rest = location;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto mark = rest.find('?');
  result.path = decoded(rest.substr(0, mark));
  // A missing leading slash is added, so "settings" reads as "/settings" and an empty location as
  // "/".
  if (result.path.empty() || result.path.front() != '/') result.path.insert(result.path.begin(), '/');
  if (mark == std::string_view::npos) return result;
  std::string_view query = rest.substr(mark + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Doubled or trailing ampersands leave empty pairs, which would otherwise be stored under an
    // empty key.
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    const std::string key = decoded(pair.substr(0, equals));
    // The first value of a key counts.
    if (!result.query.contains(key)) {
      // The first equals sign splits the pair, so "a=b=c" stores "b=c" under "a". A key without
      // one gets an empty value, just as "a=" does.
      result.query[key] = equals == std::string_view::npos ? std::string() : decoded(pair.substr(equals + 1));
    }
  }
  return result;
}

// Tells an absent name, which gives nullopt, from one that is present with an empty value.
std::optional<std::string> AppLocation::parameter(const std::string& name) const {
  const auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return found->second;
}

// Yields a tab from 0 to 3. Numbers outside are clamped, so "7" gives 3 and "-2" gives 0; a
// missing value, trailing text as in "2x" or a number too large for 64 bits gives 0.
int settingsTabOf(const AppLocation& location) {
  const auto tab = location.parameter("tab");
  if (!tab) return 0;
  std::string_view text = trimmed(*tab);
  // from_chars does not accept a leading plus, so it is taken off first.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, 3));
}

// The stack starts with at least one location, and go, push and pop keep it that way.
AppRouter::AppRouter(std::string_view initialLocation) : stack_(stackFor(AppLocation::parse(initialLocation))) {}

// Accepts just the two known paths and replaces an earlier builder. Listeners are not told, so a
// page that is already shown stays as it was built.
void AppRouter::setPage(const std::string& path, AppPageBuilder builder) {
  if (path != kEditingPath && path != kSettingsPath) {
    throw std::invalid_argument("No route has the path \"" + path + "\"");
  }
  pages_[path] = std::move(builder);
}

void AppRouter::setErrorPage(AppPageBuilder builder) { errorPage_ = std::move(builder); }

// Hands out a reference, so the empty builder is static and outlives the call. A known path
// without a builder gets that empty one, which the view turns into a blank page; an unknown path
// gets the error page.
const AppPageBuilder& AppRouter::pageFor(const AppLocation& location) const {
  static const AppPageBuilder none;
  if (matches(location)) {
    const auto found = pages_.find(location.path);
    return found == pages_.end() ? none : found->second;
  }
  return errorPage_;
}

bool AppRouter::matches(const AppLocation& location) {
  return location.path == kEditingPath || location.path == kSettingsPath;
}

// Putting the editing page underneath gives the settings something to pop back to, even when the
// application starts there.
std::vector<AppLocation> AppRouter::stackFor(const AppLocation& location) {
  // The settings are a child of the editing page.
  if (location.path == kSettingsPath) return {AppLocation::parse(kEditingPath), location};
  return {location};
}

void AppRouter::go(std::string_view location) {
  if (disposed_) return;
  auto next = stackFor(AppLocation::parse(location));
  // Going to where the router already is does nothing, which spares the view a needless sync.
  if (next == stack_) return;
  stack_ = std::move(next);
  notifyListeners();
}

// Adds the location as it is: no editing page is put beneath it, and pushing the same location
// twice gives two entries.
void AppRouter::push(std::string_view location) {
  if (disposed_) return;
  stack_.push_back(AppLocation::parse(location));
  notifyListeners();
}

void AppRouter::pop() {
  // The last location stays, so there is a page left to show.
  if (disposed_ || stack_.size() <= 1) return;
  stack_.pop_back();
  notifyListeners();
}

const providers::Provider<std::shared_ptr<AppRouter>> appRouterProvider{
    "appRouterProvider", [](providers::Ref& ref) {
      auto router = std::make_shared<AppRouter>();
      // The builders keep this plain pointer, so they must not be run after the container is gone.
      providers::ProviderContainer* container = &ref.container();
      router->setPage(AppRouter::kEditingPath, [container](const AppLocation&, AppRouter&) -> QWidget* {
        features::projects::EditingPage::Config config;
        config.showSettings = [container](std::optional<int> tab) { showSettingsPage(*container, tab); };
        config.editorArea =
            [container](const features::projects::EditorAreaInputs&) -> features::projects::EditorAreaView* {
          return new EditorArea(*container);
        };
        config.assistantSurface = [container](features::projects::AssistantPlacement placement) {
          return makeAgentSurface(*container, placement);
        };
        return new features::projects::EditingPage(*container, std::move(config));
      });
      // This builder is stored in the router itself, so it holds the router weakly; a shared
      // pointer would make a cycle and the router would never be freed.
      router->setPage(
          AppRouter::kSettingsPath,
          [container, weak = std::weak_ptr<AppRouter>(router)](const AppLocation& location, AppRouter&) -> QWidget* {
            return new RoutedSettingsPage(*container, settingsTabOf(location), settingsBack(weak));
          });
      router->setErrorPage([](const AppLocation&, AppRouter& r) -> QWidget* { return new RouterErrorPage(r); });
      ref.onDispose([router] { router->dispose(); });
      return router;
    }};

// On a desktop device the tab is passed on as it is, null included. Elsewhere it travels in the
// location, where settingsTabOf reads it back: tab 2 becomes "?tab=2" and no tab becomes "?tab=0".
void showSettingsPage(providers::ProviderContainer& container, std::optional<int> tab) {
  if (container.read(integrations::platform::deviceExperienceProvider()) ==
      integrations::platform::DeviceExperience::desktop) {
    container.notifier(desktopContentProvider).showSettings(tab);
    return;
  }
  container.read(appRouterProvider)
      ->go(std::string(AppRouter::kSettingsPath) + "?tab=" + std::to_string(tab.value_or(0)));
}

// ---- the error page ----

RouterErrorPage::RouterErrorPage(AppRouter& router, QWidget* parent) : QWidget(parent), router_(router) {
  setObjectName(QStringLiteral("router-error-page"));
  rebuild();
}

// Theme and texts are looked up from where the page sits now. The router's builder makes the page
// without a parent, so the button from the constructor is replaced after the view has placed the
// page.
void RouterErrorPage::rebuild() {
  delete button_;
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  ui::AppStyledButton::Config config;
  if (theme.filledButton) config.style = *theme.filledButton;
  const auto* texts = l10n::LocalizedContext::of(this);
  // The fixed English text covers the time when no localized texts can be found.
  config.text = texts != nullptr ? texts->backToProjects().toStdString() : "Back to editing";
  config.key = "router-error-back";
  config.onPressed = [this] { router_.go(AppRouter::kEditingPath); };
  button_ = new ui::AppStyledButton(std::move(config), this);
  button_->show();
  // A new button has no position yet; the handler ignores its event, so null is fine.
  resizeEvent(nullptr);
}

void RouterErrorPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Rebuilt after the change has gone through the children it is delivered to.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange ||
      event->type() == QEvent::PaletteChange) {
    // Tied to this page, so a rebuild still queued is dropped when the page is deleted.
    QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
  }
}

void RouterErrorPage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ui::toQColor(ui::AppTheme::of(this).scheme.surface));
}

void RouterErrorPage::resizeEvent(QResizeEvent*) {
  if (button_ == nullptr) return;
  const QSize hint = button_->sizeHint();
  // Centres the button at its preferred size: 400 wide with a hint of 120 puts it at x 140.
  button_->setGeometry(QRect(QPoint((width() - hint.width()) / 2, (height() - hint.height()) / 2), hint));
}

// ---- the view ----

RouterView::RouterView(std::shared_ptr<AppRouter> router, QWidget* parent)
    : QWidget(parent), router_(std::move(router)) {
  setObjectName(QStringLiteral("app-router"));
  listener_ = router_->addListener([this] { sync(); });
  // The test is set for the chrome class as a whole and captures this view, so the destructor has
  // to clear it. A chrome on a covered page gets false, one on the top page true.
  native::EditorWindowChrome::setRouteTest([this](const QWidget* chrome) {
    QWidget* current = currentPage();
    // A chrome outside the routed pages is always current.
    const bool routed = std::any_of(entries_.begin(), entries_.end(), [chrome](const Entry& e) {
      return e.page != nullptr && (e.page == chrome || e.page->isAncestorOf(chrome));
    });
    return !routed || (current != nullptr && (current == chrome || current->isAncestorOf(chrome)));
  });
  // The listener hears of later changes, so the pages of the initial stack are built here.
  sync();
}

// The listener and the route test go first, so neither can reach the entries while their pages are
// being deleted.
RouterView::~RouterView() {
  router_->removeListener(listener_);
  native::EditorWindowChrome::setRouteTest(nullptr);
  for (auto& entry : entries_) delete entry.page.data();
}

// An entry is null if its page was deleted elsewhere since the last sync.
std::vector<QWidget*> RouterView::pages() const {
  std::vector<QWidget*> pages;
  for (const auto& entry : entries_) pages.push_back(entry.page.data());
  return pages;
}

QWidget* RouterView::currentPage() const { return entries_.empty() ? nullptr : entries_.back().page.data(); }

// Keeps the longest run of entries that match the stack from the bottom up. From editing to
// editing plus settings the first page stays, with its state, and one page is built; going back
// deletes just the settings. A page that was deleted elsewhere ends the run and is built again.
void RouterView::sync() {
  const auto& stack = router_->stack();
  std::size_t kept = 0;
  while (kept < entries_.size() && kept < stack.size() && entries_[kept].location == stack[kept] &&
         entries_[kept].page != nullptr) {
    ++kept;
  }
  while (entries_.size() > kept) {
    delete entries_.back().page.data();
    entries_.pop_back();
  }
  for (std::size_t i = kept; i < stack.size(); ++i) {
    const AppPageBuilder& builder = router_->pageFor(stack[i]);
    QWidget* page = builder ? builder(stack[i], *router_) : nullptr;
    if (page == nullptr) page = new QWidget;  // the router supplied none: an empty page
    // The parent comes first because pages such as RoutedSettingsPage build their content on that
    // change. Setting it also hides the widget, so the visibility loop below has to follow.
    page->setParent(this);
    page->setGeometry(rect());
    entries_.push_back({stack[i], page});
  }
  // Covered pages are hidden, not deleted, so they are there unchanged when the top one is popped.
  for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].page->setVisible(i + 1 == entries_.size());
  if (QWidget* current = currentPage()) current->raise();
  // Announced last, when the entries are complete, so the route test answers for the new top page.
  native::EditorWindowChrome::routesChanged();
}

void RouterView::resizeEvent(QResizeEvent*) {
  // Hidden pages are resized too, so they already fit when they are shown again.
  for (const auto& entry : entries_) {
    if (entry.page != nullptr) entry.page->setGeometry(rect());
  }
}

}  // namespace velmor::app
