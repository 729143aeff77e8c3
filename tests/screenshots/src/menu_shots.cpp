// Menus and popovers, each in the light and the dark theme.
#include <QtGui/QEnterEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "tour.hpp"
#include <velmor_ui/menu.hpp>
#include <velmor_ui/popover.hpp>
#include <velmor_ui/select.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace menu_shots {
namespace {

using namespace velmor::ui;

// The workspace backdrop the menus open over: a toolbar strip and a panel.
class Backdrop final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // Fills the whole area first and then paints the strip over rows 0 to 47 and the dividing line
  // on row 48, so the free panel starts at 49, where the context menu's region is placed.
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(t.canvasColor));
    p.fillRect(QRect(0, 0, width(), 48), QColor::fromRgba(t.scheme.surfaceContainerLowOr()));
    p.fillRect(QRect(0, 48, width(), 1), QColor::fromRgba(t.dividerColor));
  }
};

// The kit's widgets carry no meta-object of their own, so findChild<T*> cannot tell them apart.
template <typename T>
T* find(QWidget& root) {
  // Takes the first match among the descendants at any depth; the root itself is not tested.
  // Returns null without a match, which the callers check.
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (auto* t = dynamic_cast<T*>(w)) return t;
  }
  return nullptr;
}

// Makes an entry without a parent, to be handed to a menu or a layout that takes it over. selected
// has three values: empty, false and true, so an entry can leave the choice out rather than be
// unselected.
AppMenuItem* item(const char* label, bool enabled = true, bool destructive = false, std::optional<bool> selected = {},
                  const char* description = nullptr) {
  AppMenuItem::Config c;
  c.label = label;
  // Being enabled is expressed by having a handler. It does nothing here, as a shot needs just the
  // look.
  if (enabled) c.onPressed = [] {};
  c.destructive = destructive;
  c.selected = selected;
  if (description != nullptr) c.description = description;
  return new AppMenuItem(std::move(c));
}

// Makes new widgets on each call, so it can be given to a menu as the function that supplies its
// entries. Between them the entries cover a label, a selected, a disabled and a destructive one,
// and a separator.
std::vector<QWidget*> clipEntries() {
  return {new AppMenuLabel("Clip"),
          item("Rename", true, false, false),
          item("Duplicate", true, false, true),
          item("Detach audio", false, false, false),
          new AppMenuSeparator,
          item("Delete", true, true, false)};
}

QPushButton* triggerButton(QWidget* parent, const char* text, std::function<void()> toggle) {
  auto* b = new QPushButton(text, parent);
  b->setFlat(true);
  // An empty function would throw when called on a click, so it is not connected. With the button
  // as context, the connection ends when the button does.
  if (toggle) QObject::connect(b, &QPushButton::clicked, b, toggle);
  return b;
}

// Builds the themed root that each menu shot starts from. The backdrop is its first child, so the
// widgets added later stack above it, and it has the 520 by 400 of the shots.
std::unique_ptr<ThemeScope> windowFor(Brightness b, TourContext& context) {
  auto root = std::make_unique<ThemeScope>(
      AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, b)), *context.executor);
  auto* backdrop = new Backdrop(root.get());
  backdrop->setGeometry(0, 0, 520, 400);
  return root;
}

// Gives the entry "Duplicate" an enter event, as if the pointer had moved onto it. The menu must
// be open already: with no menu found, or none open, it does nothing.
void hoverSecondEntry(QWidget& view) {
  auto* menu = find<AppDropdownMenu>(view);
  if (menu == nullptr || menu->menu() == nullptr) return;
  for (QWidget* w : menu->menu()->content()->findChildren<QWidget*>()) {
    auto* e = dynamic_cast<AppMenuItem*>(w);
    if (e != nullptr && e->config().label == "Duplicate") {
      const QPointF at(10, 10);
      // The same point serves as local and as window position; just the screen position is mapped.
      QEnterEvent enter(at, at, e->mapToGlobal(at));
      QApplication::sendEvent(e, &enter);
    }
  }
}

}  // namespace
}  // namespace menu_shots

void addMenuShots(std::vector<Shot>& shots) {
  using namespace menu_shots;
  // Each pass adds five shots, so the two themes give ten, told apart by the suffix.
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    const std::string suffix = b == Brightness::light ? "-light" : "-dark";
    // Shared by the plain and the hover shot. It captures the brightness by value because the tour
    // calls it after this loop has ended.
    auto dropdown = [b](TourContext& context) -> std::unique_ptr<QWidget> {
      auto root = windowFor(b, context);
      AppDropdownMenu::Config config;
      // The function itself is stored, not its result, so the entries are made when the menu asks
      // for them.
      config.items = clipEntries;
      config.builder = [](QWidget* parent, std::function<void()> toggle) {
        return triggerButton(parent, "Clip", toggle);
      };
      auto* menu = new AppDropdownMenu(std::move(config), root.get());
      // Within the strip of the backdrop, which is 48 high: the button spans 10 to 38.
      menu->setGeometry(12, 10, 72, 28);
      return root;
    };
    // Runs once the view is shown. It toggles, so a second call on the same view would close the
    // menu again.
    auto open = [](QWidget& view) {
      if (auto* menu = find<AppDropdownMenu>(view)) menu->toggle();
    };
    shots.push_back(Shot{"menu-dropdown" + suffix, QSize(520, 400), dropdown, open});
    shots.push_back(Shot{"menu-dropdown-hover" + suffix, QSize(520, 400), dropdown, [open](QWidget& view) {
                           open(view);
                           // Lets the opened menu take its place before an entry in it is looked
                           // up.
                           QApplication::processEvents();
                           hoverSecondEntry(view);
                         }});
    shots.push_back(Shot{"menu-context" + suffix, QSize(520, 400),
                         [b](TourContext& context) -> std::unique_ptr<QWidget> {
                           auto root = windowFor(b, context);
                           auto* region = new QWidget;
                           auto* context_menu = new AppContextMenu(
                               [] {
                                 return std::vector<QWidget*>{item("Cut"), item("Copy"), item("Paste", false),
                                                              new AppMenuSeparator,
                                                              item("Split at playhead", true, false, {},
                                                                   "Cuts the clip under the playhead in two")};
                               },
                               region, root.get());
                           // Covers the area below the strip and its line: 49 + 351 = 400, the
                           // window's height.
                           context_menu->setGeometry(0, 49, 520, 351);
                           return root;
                         },
                         [](QWidget& view) {
                           if (auto* c = find<AppContextMenu>(view)) c->openAt(QPoint(140, 60), false);
                         }});
    shots.push_back(Shot{
        "select-open" + suffix, QSize(520, 400),
        [b](TourContext& context) -> std::unique_ptr<QWidget> {
          auto root = windowFor(b, context);
          // The value 2 is the key of the second option, not an index, so "4:3 Standard" is the
          // current choice.
          AppSelect<int>::Config config{
              .value = 2,
              .options = {{1, "16:9 Widescreen"}, {2, "4:3 Standard"}, {3, "1:1 Square"}, {4, "9:16 Vertical", false}},
              .onChanged = [](const int&) {},
              .label = "Canvas",
              .emptyLabel = "No match",
              .filled = true,
              .height = std::nullopt,
              .closeOnActivate = true,
              .searchable = false,
              .searchHint = {},
              .textStyle = std::nullopt};
          auto* select = new AppSelect<int>(std::move(config), root.get());
          select->setGeometry(16, 64, 180, 36);
          return root;
        },
        [](QWidget& view) {
          // The select opens through the dropdown it contains, so the toggle goes there.
          if (auto* s = find<AppSelect<int>>(view)) s->dropdown()->toggle();
        }});
    shots.push_back(Shot{"popover" + suffix, QSize(520, 400),
                         [b](TourContext& context) -> std::unique_ptr<QWidget> {
                           auto root = windowFor(b, context);
                           AppPopover::Config config;
                           config.builder = [](QWidget* parent, std::function<void()> toggle) {
                             return triggerButton(parent, "Layout", toggle);
                           };
                           // Builds the panel's widgets on demand, like the menu entries above.
                           // The column has no parent at first, and its layout takes in the label
                           // and the entries.
                           config.content = [] {
                             auto* column = new QWidget;
                             auto* layout = new QVBoxLayout(column);
                             // Without this the style's default margins and spacing would set the
                             // entries apart, unlike in a menu.
                             layout->setContentsMargins(0, 0, 0, 0);
                             layout->setSpacing(0);
                             layout->addWidget(new AppMenuLabel("Workspace layout"));
                             layout->addWidget(item("Editing", true, false, true));
                             layout->addWidget(item("Assistant", true, false, false));
                             layout->addWidget(item("Review", true, false, false));
                             return column;
                           };
                           config.width = 240;
                           // The trigger spans 420 to 508. A panel of 240 starting at its left
                           // edge would reach 660, past the window's 520; lined up with the right
                           // edge it runs from 268 to 508.
                           config.alignEnd = true;
                           auto* pop = new AppPopover(std::move(config), root.get());
                           pop->setGeometry(420, 10, 88, 28);
                           return root;
                         },
                         [](QWidget& view) {
                           if (auto* p = find<AppPopover>(view)) p->toggle();
                         }});
  }
}

}  // namespace velmor::screenshots
