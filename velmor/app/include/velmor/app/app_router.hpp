#pragma once
// The application's locations and the pages that show them.
//
//   "/"                  the editing page, the first page after start
//   "/settings?tab=N"    the settings page (a child of "/"), N parsed as an integer, 0 when missing
//                        or not one, then clamped to 0..3
//   anything else        the error page: one button, "Back to editing", that goes to "/"
//
// A location names a stack of pages: "/settings" lies on "/", so the editing page stays built
// below it and `pop` goes back to it. `go` replaces the stack, `push` adds one location on top.
// Pages are registered by path, so later parts of the application put their pages in place of the
// stand-ins; a builder that gives no page shows an empty one.
//
// `RouterView` shows the top page of the stack, keeping the pages below it built, and tells the
// window chromes which of them is current after every change.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::app {

struct AppLocation {
  std::string path;  // "/settings"
  std::map<std::string, std::string> query;
  std::string text;  // as given: "/settings?tab=2"

  // A path without a leading "/" gets one; an empty text is "/".
  [[nodiscard]] static AppLocation parse(std::string_view location);
  [[nodiscard]] std::optional<std::string> parameter(const std::string& name) const;
  friend bool operator==(const AppLocation& a, const AppLocation& b) { return a.text == b.text; }
};

// The settings tab a location asks for: its "tab" parameter as an integer, 0 when missing or not
// an integer, clamped to 0..3.
[[nodiscard]] int settingsTabOf(const AppLocation& location);

class AppRouter;
using AppPageBuilder = std::function<QWidget*(const AppLocation& location, AppRouter& router)>;

class AppRouter final : public providers::ChangeNotifier {
 public:
  static constexpr const char* kEditingPath = "/";
  static constexpr const char* kSettingsPath = "/settings";

  explicit AppRouter(std::string_view initialLocation = kEditingPath);

  // Registers (or replaces) the page of "/" or "/settings"; another path is std::invalid_argument.
  void setPage(const std::string& path, AppPageBuilder builder);
  void setErrorPage(AppPageBuilder builder);
  // The builder of the location's page: its route's, or the error page's.
  [[nodiscard]] const AppPageBuilder& pageFor(const AppLocation& location) const;

  void go(std::string_view location);
  void push(std::string_view location);
  [[nodiscard]] bool canPop() const noexcept { return stack_.size() > 1; }
  // Nothing when only one page is left.
  void pop();

  [[nodiscard]] const std::vector<AppLocation>& stack() const noexcept { return stack_; }
  [[nodiscard]] const AppLocation& location() const noexcept { return stack_.back(); }
  // Whether the location matches one of the routes (else it shows the error page).
  [[nodiscard]] static bool matches(const AppLocation& location);

  // After this, navigation does nothing and listeners are no longer told.
  void dispose() noexcept { disposed_ = true; }
  [[nodiscard]] bool disposed() const noexcept { return disposed_; }

 private:
  [[nodiscard]] static std::vector<AppLocation> stackFor(const AppLocation& location);

  std::map<std::string, AppPageBuilder> pages_;
  AppPageBuilder errorPage_;
  std::vector<AppLocation> stack_;
  bool disposed_ = false;
};

// The application's router, kept alive; disposed with the container. Its pages are the
// stand-ins until the editing and settings pages are registered.
extern const providers::Provider<std::shared_ptr<AppRouter>> appRouterProvider;

// Shows the settings at `tab` (none keeps the last one): on the desktop as the content area's
// settings surface, otherwise by going to "/settings?tab=" and the tab (0 when none).
void showSettingsPage(providers::ProviderContainer& container, std::optional<int> tab = std::nullopt);

// The error page of a location that matches no route: one filled button, centred.
class RouterErrorPage final : public QWidget {
 public:
  explicit RouterErrorPage(AppRouter& router, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  AppRouter& router_;
  QWidget* button_ = nullptr;
};

class RouterView final : public QWidget {
 public:
  explicit RouterView(std::shared_ptr<AppRouter> router, QWidget* parent = nullptr);
  ~RouterView() override;

  // The page of each stack entry, bottom first.
  [[nodiscard]] std::vector<QWidget*> pages() const;
  [[nodiscard]] QWidget* currentPage() const;
  [[nodiscard]] AppRouter& router() const noexcept { return *router_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void sync();
  struct Entry {
    AppLocation location;
    QPointer<QWidget> page;
  };
  std::shared_ptr<AppRouter> router_;
  providers::ChangeNotifier::ListenerId listener_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace velmor::app
