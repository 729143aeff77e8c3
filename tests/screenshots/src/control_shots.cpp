// The kit's controls: toolbars, tabs, panels, dialogs, fields, value controls and feedback, each
// in the light and the dark theme.
#include <QtGui/QEnterEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>
#include <fmt/format.h>

#include "tour.hpp"
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>

// Configurations below name only the fields a shot is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmor::screenshots {
namespace control_shots {
namespace {

using namespace velmor::ui;

// Keeps the alpha of the colour, which the QColor constructor taking a QRgb would drop. The faint
// row tint of the long list depends on that.
QColor qc(Argb c) { return QColor::fromRgba(c); }

// Glyphs of the icon font the shots use.
constexpr char32_t kCursor = 0xE13A, kBlade = 0xE1F2, kTrimStart = 0xE0A6, kTrimEnd = 0xE0AE, kMagnet = 0xE2E8,
                   kUndo = 0xE438, kRedo = 0xE3D0, kZoom = 0xE30C, kWarning = 0xE4E0, kAlignLeft = 0xE268,
                   kAlignCenter = 0xE264, kAlignRight = 0xE26A, kSquare = 0xE45E, kCircle = 0xE18A, kStar = 0xE46A,
                   kLink = 0xE2E2, kEye = 0xE220, kDots = 0xE1FE;

// The window's backdrop: the canvas colour, behind everything a shot shows.
class Backdrop final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // The theme is looked up from the widget's place in the tree at each paint, so the same class
  // serves as the window's ground and, inside a nested scope, as the inspector's.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), qc(AppTheme::of(this).canvasColor));
  }
};

// A plain text line in a theme style.
class Caption final : public QWidget {
 public:
  // The parent may be null for a caption that is handed to a panel as its header, child or body.
  Caption(std::string text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {}
  QSize sizeHint() const override {
    // Measured in the same label style that paintEvent() draws with, so the two have to change
    // together. The 2 px added to the width leave a little room past the last glyph.
    const QFontMetrics fm(fontOf(AppTheme::of(this).textTheme.labelMedium));
    return {fm.horizontalAdvance(QString::fromStdString(text_)) + 2, fm.height()};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    p.setFont(fontOf(t.textTheme.labelMedium));
    p.setPen(qc(t.scheme.onSurfaceVariantOr()));
    p.drawText(rect(), Qt::AlignLeading | Qt::AlignVCenter, QString::fromStdString(text_));
  }

 private:
  std::string text_;
};

// Returns the first descendant of the type, or null. The root itself is not tested. The dynamic
// cast also tells apart classes without a meta-object of their own, which a lookup by Qt's meta
// type cannot. With several matches the order of creation decides, so builders that rely on it
// must create the wanted widget first.
template <typename T>
T* find(QWidget& root) {
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (auto* t = dynamic_cast<T*>(w)) return t;
  }
  return nullptr;
}

// The caller owns the window through the returned pointer, and the window owns its children. The
// backdrop is its first child, so whatever a builder adds later is stacked above it.
std::unique_ptr<ThemeScope> windowFor(Brightness b, TourContext& context, QSize size) {
  auto root = std::make_unique<ThemeScope>(
      AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, b)), *context.executor);
  auto* backdrop = new Backdrop(root.get());
  backdrop->setGeometry(QRect(QPoint(0, 0), size));
  return root;
}

// A region with the inspector's compact theme, filling `rect` of `parent`.
ThemeScope* inspector(QWidget* parent, QRect rect) {
  // The compact theme is derived from the one the parent has, so the region follows the light or
  // dark window around it. Children are placed in the region's own coordinates, counted from its
  // corner and not from the window's.
  auto* scope = new ThemeScope([](const ThemeData& t) { return AppTheme::propertiesPanelTheme(t); }, parent);
  scope->setGeometry(rect);
  auto* fill = new Backdrop(scope);
  fill->setGeometry(QRect(QPoint(0, 0), rect.size()));
  return scope;
}

AppToolbarCommand cmd(const char* label, char32_t icon, bool enabled = true) {
  AppToolbarCommand c;
  c.label = label;
  c.icon = icon;
  // A command without a handler is how the shots ask for a disabled one, as Link and Redo do in
  // the timeline's bar.
  if (enabled) c.onPressed = [] {};
  return c;
}

// The timeline's tool bar: tools, edits, and the zoom at the end with the last failure.
AppCommandToolbar* timelineToolbar(QWidget* parent) {
  // The parent may be null, as in the full toolbar shot, where the bar is handed to a panel as its
  // header.
  AppCommandToolbar::Config c;
  c.groups = {
      {cmd("Select", kCursor), cmd("Blade", kBlade)},
      {cmd("Trim start", kTrimStart), cmd("Trim end", kTrimEnd), cmd("Snapping", kMagnet), cmd("Link", kLink, false)},
      {cmd("Undo", kUndo), cmd("Redo", kRedo, false)}};
  c.trailing = {cmd("Zoom to fit", kZoom)};
  // The configuration is filled in by a lambda called on the spot, since the nested style fields
  // are set one at a time. The button starts without a parent and reaches the bar through its
  // configuration.
  auto* status = new AppStyledButton([] {
    AppStyledButton::Config s;
    s.glyph = kWarning;
    s.tooltip = "The last edit failed";
    s.onPressed = [] {};
    s.style.fixedSize = Size{24, 24};
    s.style.iconSize = 16;
    return s;
  }());
  c.status = status;
  return new AppCommandToolbar(std::move(c), parent);
}

// Also used for single icon buttons outside a group, such as More, Link and Reset. It sets a
// handler each time, so nothing built with it lacks an action.
AppStyledButton::Config segment(char32_t glyph, const char* tooltip, bool selected) {
  AppStyledButton::Config c;
  c.glyph = glyph;
  c.tooltip = tooltip;
  c.selected = selected;
  c.onPressed = [] {};
  return c;
}

// Sends the enter event straight to the widget, so the hovered look does not depend on where the
// real pointer is. No leave event follows, and the state stays for the picture. The widget must
// not be null.
void hover(QWidget* w) {
  const QPointF at(6, 6);
  QEnterEvent enter(at, at, w->mapToGlobal(at));
  QApplication::sendEvent(w, &enter);
}

// A body of dialog choices.
QWidget* choices(QWidget* parent) {
  // The dialog calls this to build its content under the parent it passes. The options are created
  // without a parent and get the column as theirs when they are added to its layout.
  auto* column = new QWidget(parent);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (const char* label : {"Keep the clip and detach its audio", "Remove the clip only",
                            "Remove the clip and everything connected to it"}) {
    layout->addWidget(new AppDialogOption({label, [] {}}));
  }
  return column;
}

void openConfirmation(QWidget& view) {
  // The view has to be the scope that windowFor() returned, because the dialog is opened on it.
  auto* root = dynamic_cast<ThemeScope*>(&view);
  // The result is not awaited: the task is detached and the function returns with the dialog still
  // open, which is the state to be pictured. Both actions hold the route by reference, so it has
  // to outlive the dialog's buttons.
  showAppDialog<bool>(root, [](AppDialogRoute<bool>& route) -> QWidget* {
    AppDialog::Config c;
    c.title = "Remove 3 clips?";
    c.description = "Connected titles and audio move with the storyline.";
    c.content = choices;
    c.actions = {{"Remove", [&route] { route.close(true); }, AppDialogAction::Kind::text, true},
                 {"Keep clips", [&route] { route.close(false); }, AppDialogAction::Kind::filled}};
    // Wider than the narrow shot's window of 300 px, so that shot shows how the dialog copes with
    // less room than it asks for. The other window, 640 px wide, leaves it 110 px on either side
    // when centred.
    c.width = 420;
    return new AppDialog(std::move(c), route.host());
  }).detach();
}

AppTextField* textField(TextEditingController* c, QWidget* parent, AppTextField::Config config) {
  // Set here for each field, so a controller already in the configuration is replaced.
  config.controller = c;
  return new AppTextField(std::move(config), parent);
}

// Controllers live as long as the shot's window.
struct Controllers : QObject {
  // Held by pointer because make() hands out raw pointers: growing the vector moves the unique
  // pointers but leaves the controllers where they are.
  std::vector<std::unique_ptr<TextEditingController>> list;
  TextEditingController* make(std::string text) {
    list.push_back(std::make_unique<TextEditingController>(std::move(text)));
    return list.back().get();
  }
};

Controllers* controllersOf(QWidget* root) {
  // Becomes a child of the window, which deletes it. The builders can therefore keep a plain
  // pointer and need not return it.
  auto* c = new Controllers;
  c->setParent(root);
  return c;
}

// Rows of a long list.
class LongList final : public QWidget {
 public:
  // The height is fixed at 32 px a row, 6400 px for 200 rows, so a scroll area around it has a
  // known range. The paint code counts with the same 32.
  explicit LongList(int rows) : rows_(rows) { setFixedHeight(rows * 32); }

 protected:
  void paintEvent(QPaintEvent* e) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    p.setFont(fontOf(t.textTheme.bodyMedium));
    // Paints just the rows the update touches. For an update from y 1600 to 1899, first is 1600 /
    // 32 = 50 and last is 1899 / 32 = 59. The lower bound on the rows keeps an update past the end
    // of the list from painting rows that do not exist.
    const int first = e->rect().top() / 32;
    const int last = std::min(rows_ - 1, e->rect().bottom() / 32);
    for (int i = first; i <= last; ++i) {
      const QRect row(0, i * 32, width(), 32);
      // Every other row gets a faint band, inset so that the bands do not touch the sides or each
      // other.
      if (i % 2 == 0) p.fillRect(row.adjusted(8, 2, -8, -2), qc(atAlpha(t.scheme.onSurface, 0.04)));
      p.setPen(qc(t.scheme.onSurface));
      // Numbers are shown from one and the takes repeat after seven: row 50 reads "Clip 051" with
      // take 2, as 50 % 7 is 1.
      p.drawText(row.adjusted(16, 0, -16, 0), Qt::AlignVCenter,
                 QString::fromStdString(fmt::format("Clip {:03} — interview take {}", i + 1, i % 7 + 1)));
    }
  }

 private:
  int rows_;
};

}  // namespace
}  // namespace control_shots

void addControlShots(std::vector<Shot>& shots) {
  using namespace control_shots;
  // Adds the whole set in light and then again in dark. A shot holds its name, its window size, a
  // builder and a step for the finished view, which is left empty where the resting state is the
  // picture. The suffix keeps the names of the two rounds apart, and the builders capture the
  // brightness by value because they run after the loop has moved on.
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    const std::string suffix = b == Brightness::light ? "-light" : "-dark";

    shots.push_back(Shot{"toolbar-full" + suffix,
                         QSize(520, 120),
                         [b](TourContext& context) -> std::unique_ptr<QWidget> {
                           const QSize size(520, 120);
                           auto root = windowFor(b, context, size);
                           // The bar and the caption are made without a parent, as the panel is
                           // given both as its parts.
                           auto* panel = new WorkspacePanel({.header = timelineToolbar(nullptr),
                                                             .body = new Caption("Storyline", nullptr),
                                                             .headerPadding = Insets::symmetric(12, 0),
                                                             .showDivider = true,
                                                             .filled = true},
                                                            root.get());
                           // Leaves 10 px of backdrop on all four sides of the 520 by 120 window.
                           panel->setGeometry(10, 10, 500, 100);
                           return root;
                         },
                         {}});

    shots.push_back(Shot{"toolbar-overflow-open" + suffix, QSize(360, 320),
                         [b](TourContext& context) -> std::unique_ptr<QWidget> {
                           auto root = windowFor(b, context, {360, 320});
                           auto* toolbar = timelineToolbar(root.get());
                           // 200 px is meant to be too narrow for eight commands and the status
                           // button, so that part of them moves into the overflow menu. The rest
                           // of the window's height is room for that menu.
                           toolbar->setGeometry(12, 12, 200, 24);
                           return root;
                         },
                         [](QWidget& view) {
                           // Opened in the step after the builder, when the bar has been laid out
                           // and knows what fits. Without an overflow button the shot stays a
                           // plain bar.
                           if (auto* t = find<AppCommandToolbar>(view); t && t->overflow()) t->overflow()->toggle();
                         }});

    shots.push_back(Shot{
        "button-group" + suffix, QSize(360, 150),
        [b](TourContext& context) -> std::unique_ptr<QWidget> {
          auto root = windowFor(b, context, {360, 150});
          // Has to be the first group created: the step below takes the first one it finds and
          // hovers its segment 1, the selected centre.
          auto* align = new AppButtonGroup({"Alignment",
                                            {segment(kAlignLeft, "Left", false), segment(kAlignCenter, "Centre", true),
                                             segment(kAlignRight, "Right", false)}},
                                           root.get());
          align->setGeometry(16, 16, 150, align->height());
          auto* shapes = new AppButtonGroup({"Mask shape",
                                             {segment(kSquare, "Rectangle", true), segment(kCircle, "Ellipse", false),
                                              segment(kStar, "Star", false), segment(kLink, "Path", false)}},
                                            root.get());
          shapes->setGeometry(16, 64, 328, shapes->height());
          auto* single = new AppButtonGroup({"Visibility", {segment(kEye, "Visible", true)}}, root.get());
          // Sits beside the alignment group and ends where the shapes below end: 16 + 150 leaves a
          // 16 px gap before 182, and 182 + 162 = 344 = 16 + 328.
          single->setGeometry(182, 16, 162, single->height());
          return root;
        },
        [](QWidget& view) {
          // The selected centre segment, hovered: the stronger tint.
          if (auto* g = find<AppButtonGroup>(view)) hover(g->segments()[1]);
        }});

    shots.push_back(Shot{
        "panel-tabs" + suffix,
        QSize(420, 190),
        [b](TourContext& context) -> std::unique_ptr<QWidget> {
          auto root = windowFor(b, context, {420, 190});
          // Turns an item into its label by index, so the items have to stay within 0 to 7. The
          // names are static and outlive the builder, as the strips keep a copy of this function.
          auto labels = [](const int& i) {
            static const char* names[] = {"Picture", "Mask",     "Effects", "Audio",
                                          "Speed",   "Captions", "Strokes", "Distortion"};
            return std::string(names[i]);
          };
          // Captures by reference, which holds because it is called only while the builder runs.
          // The height is the strip's own, and just the row and the width are chosen here.
          auto make = [&](QWidget* parent, std::vector<int> items, int selected, int y, int width) {
            auto* tabs = new CompactPanelTabs<int>({items, selected, labels, [](const int&) {}, {}}, parent);
            tabs->setGeometry(0, y, width, tabs->height());
            return tabs;
          };
          new Caption("Workspace", root.get());
          // Picks the caption made on the line above as the last child in the list, so nothing may
          // be created between the two lines.
          root->findChildren<Caption*>().back()->setGeometry(12, 4, 200, 20);
          make(root.get(), {0, 1, 2, 3}, 1, 24, 420);
          ThemeScope* region = inspector(root.get(), QRect(0, 76, 420, 114));
          auto* caption = new Caption("Inspector, more tabs than fit", region);
          caption->setGeometry(12, 4, 300, 20);
          auto* strip = make(region, {0, 1, 2, 3, 4, 5, 6, 7}, 0, 28, 300);
          const QPointF at(20, 10);
          // Two wheel notches down, at Qt's 120 units a notch, to show a strip that has been
          // scrolled.
          QWheelEvent wheel(at, at, QPoint(), QPoint(0, -240), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
          strip->resize(300, strip->height());
          // Sent when the strip has its final 300 px, because how far it can scroll depends on its
          // width. sendEvent() returns after the event is handled, so the stack object is enough.
          QApplication::sendEvent(strip, &wheel);
          return root;
        },
        {}});

    shots.push_back(
        Shot{"workspace-panel" + suffix,
             QSize(560, 300),
             [b](TourContext& context) -> std::unique_ptr<QWidget> {
               auto root = windowFor(b, context, {560, 300});
               auto* more = new AppStyledButton(segment(kDots, "More", false));
               auto* sort = new AppToolbarDropdownButton(
                   {.key = "media-sort", .onPressed = [] {}, .child = new Caption("Sort: Name", nullptr)}, root.get());
               auto* media = new WorkspacePanel({.title = "Media",
                                                 .header = sort,
                                                 .trailing = more,
                                                 .body = new Caption("  Drop media here", nullptr),
                                                 .headerPadding = Insets::symmetric(12, 0),
                                                 .showDivider = true,
                                                 .filled = true},
                                                root.get());
               // The two panels share the 560 px width evenly: 10 + 265 = 275, a gap of 10, then
               // 285 + 265 = 550, which leaves 10 at the right.
               media->setGeometry(10, 10, 265, 280);
               auto* trail = new AppStyledButton(segment(kDots, "More", false));
               // Neither title nor header, to show what the header row looks like with the
               // trailing control alone.
               auto* bare = new WorkspacePanel({.trailing = trail,
                                                .body = new Caption("  Trailing control only", nullptr),
                                                .headerPadding = Insets::symmetric(12, 0),
                                                .showDivider = true,
                                                .filled = true},
                                               root.get());
               bare->setGeometry(285, 10, 265, 280);
               // A floating window over the panel, as the assistant's.
               auto* floating =
                   new AppFloatingDialog({[](QWidget* parent) { return new Caption("   Floating assistant", parent); },
                                          AppTheme::popoverBackground(root->theme()), 22},
                                         root.get());
               // Created last, so it is stacked above both panels. It covers x 330 to 530 and y
               // 190 to 280, wholly inside the right panel, whose edge and body stay visible
               // around it.
               floating->setGeometry(330, 190, 200, 90);
               return root;
             },
             {}});

    shots.push_back(Shot{"dialog" + suffix, QSize(640, 420),
                         [b](TourContext& context) -> std::unique_ptr<QWidget> {
                           auto root = windowFor(b, context, {640, 420});
                           // Gets no geometry and so stays in the top left corner, where the
                           // leading spaces serve as its margin. It gives the dialog something to
                           // lie over.
                           new Caption("  Project", root.get());
                           return root;
                         },
                         openConfirmation});

    // The same dialog in a window narrower than the width it asks for.
    shots.push_back(
        Shot{"dialog-narrow" + suffix, QSize(300, 420),
             [b](TourContext& context) -> std::unique_ptr<QWidget> { return windowFor(b, context, {300, 420}); },
             openConfirmation});

    shots.push_back(Shot{
        "fields-desktop" + suffix,
        QSize(560, 330),
        [b](TourContext& context) -> std::unique_ptr<QWidget> {
          auto root = windowFor(b, context, {560, 330});
          Controllers* c = controllersOf(root.get());
          auto* dialogs =
              new ThemeScope([](const ThemeData& t) { return AppTheme::dialogContentTheme(t); }, root.get());
          dialogs->setGeometry(20, 20, 520, 300);
          // The field's third value is the description and the fourth the error. Between them the
          // three fields show a description, a unit suffix and an error, the first two with the
          // label beside the control and the last with it above.
          auto* name = new AppField({"Project name", textField(c->make("Summer trip"), nullptr, {}),
                                     "Shown in the sidebar and the window title", std::nullopt,
                                     AppFieldOrientation::horizontal});
          auto* rate = new AppField({"Frame rate", textField(c->make("29.97"), nullptr, {.suffix = "fps"}),
                                     std::nullopt, std::nullopt, AppFieldOrientation::horizontal});
          auto* folder = new AppField({"Media folder", textField(c->make("/data/shoots"), nullptr, {}), std::nullopt,
                                       "The folder cannot be written to", AppFieldOrientation::vertical});
          auto* group = new AppFieldGroup({name, rate, folder}, dialogs);
          group->setGeometry(0, 0, 520, 300);
          return root;
        },
        {}});

    shots.push_back(
        Shot{"fields-inspector" + suffix,
             QSize(300, 270),
             [b](TourContext& context) -> std::unique_ptr<QWidget> {
               auto root = windowFor(b, context, {300, 270});
               Controllers* c = controllersOf(root.get());
               ThemeScope* region = inspector(root.get(), QRect(0, 0, 300, 270));
               // Builds a row of two fields that share one unit, with a link button at its end. It
               // uses the controllers by reference and is called only within this builder.
               auto row = [&](const char* a, const char* va, const char* bb, const char* vb,
                              std::optional<std::string> unit) {
                 return new AppPropertyRow({{textField(c->make(va), nullptr, {.label = a, .suffix = unit}),
                                             textField(c->make(vb), nullptr, {.label = bb, .suffix = unit})},
                                            new AppStyledButton(segment(kLink, "Link", false)),
                                            true});
               };
               // Starts without a parent: the group takes it as its content, and the section that
               // holds the group is the one widget placed in the region.
               auto* column = new QWidget;
               auto* layout = new QVBoxLayout(column);
               layout->setContentsMargins(0, 0, 0, 0);
               layout->setSpacing(0);
               layout->addWidget(row("X", "120", "Y", "-48", "px"));
               layout->addWidget(row("W", "1920", "H", "1080", "px"));
               // A row with one field and no button at its end, next to the rows of two above.
               layout->addWidget(new AppPropertyRow(
                   {{textField(c->make("0.0"), nullptr, {.label = "Rotation", .suffix = "°"})}, nullptr, true}));
               auto* group = new AppPropertyGroup(
                   {"Transform", nullptr, {new AppStyledButton(segment(kDots, "Reset", false))}, false, column});
               auto* section = new AppPropertySection({group}, region);
               // The section's height depends on its width, so it is asked for at the width it is
               // given.
               section->setGeometry(0, 0, 300, section->heightForWidth(300));
               auto* above = textField(c->make("Lower third"), region, {.label = "Caption", .labelAbove = true});
               // Starts 8 px below the section, whatever height that turned out to have. 16 + 276
               // = 292 leaves 8 px at the right.
               above->setGeometry(16, section->heightForWidth(300) + 8, 276, above->heightForWidth(276));
               return root;
             },
             {}});

    shots.push_back(Shot{"text-field-states" + suffix, QSize(380, 300),
                         [b](TourContext& context) -> std::unique_ptr<QWidget> {
                           auto root = windowFor(b, context, {380, 300});
                           Controllers* c = controllersOf(root.get());
                           // The first text of each pair does three jobs: it is the caption, the
                           // object name by which the later step finds the field, and the test for
                           // the disabled field's value. Renaming one here means renaming it there
                           // too.
                           const std::pair<const char*, AppTextField::Config> states[] = {
                               {"Rest", {.label = "Name"}},
                               {"Hovered", {.label = "Name"}},
                               {"Focused", {.label = "Name"}},
                               {"Error", {.label = "Name", .errorText = "A clip with this name exists"}},
                               {"Disabled", {.label = "Gain", .suffix = "dB", .enabled = false}},
                           };
                           int y = 12;
                           for (const auto& [caption, config] : states) {
                             auto* label = new Caption(caption, root.get());
                             label->setGeometry(16, y, 90, 36);
                             auto* field =
                                 textField(c->make(std::string(caption) == "Disabled" ? "-6.0" : "Interview A"),
                                           root.get(), config);
                             field->setObjectName(QString::fromUtf8(caption));
                             field->setGeometry(110, y, 250, field->heightForWidth(250));
                             // Moves on by the field's own height and not by a fixed step, as the
                             // field with an error text needs more room than the others.
                             y += field->heightForWidth(250) + 16;
                           }
                           return root;
                         },
                         [](QWidget& view) {
                           // Qt gives keyboard focus to a widget only in the active window, so the
                           // window is made active before the focus is set.
                           QApplication::setActiveWindow(&view);
                           for (QWidget* w : view.findChildren<QWidget*>()) {
                             auto* f = dynamic_cast<AppTextField*>(w);
                             if (f == nullptr) continue;
                             if (f->objectName() == "Hovered") hover(f);
                             // The focus goes to the inner input, which takes the text, and not to
                             // the field around it.
                             if (f->objectName() == "Focused") f->input()->setFocus();
                           }
                         }});

    shots.push_back(
        Shot{"property-rows" + suffix, QSize(300, 280),
             [b](TourContext& context) -> std::unique_ptr<QWidget> {
               auto root = windowFor(b, context, {300, 280});
               Controllers* c = controllersOf(root.get());
               ThemeScope* region = inspector(root.get(), QRect(0, 0, 300, 280));
               std::vector<AppItem*> items;
               const char* masks[] = {"Rectangle 1", "Ellipse", "Path 2"};
               // The rows differ on purpose: the eye is on for the first two and off for the
               // third, and the middle one alone has the item's own flag set. The step below
               // hovers the first, so the states appear on separate rows.
               for (int i = 0; i < 3; ++i) {
                 items.push_back(new AppItem({masks[i],
                                              new AppStyledButton(segment(kEye, "Show", i != 2)),
                                              {new AppStyledButton(segment(kDots, "More", false))},
                                              i == 1,
                                              [] {}}));
               }
               auto* column = new QWidget;
               auto* layout = new QVBoxLayout(column);
               layout->setContentsMargins(0, 0, 0, 0);
               layout->setSpacing(0);
               layout->addWidget(new AppItemGroup(items));
               // Has a keyframe button at its end and false as its last value, against no button
               // and true in the row after it. Together they show both forms of a row.
               layout->addWidget(
                   new AppPropertyRow({{textField(c->make("12"), nullptr, {.label = "Feather", .suffix = "px"})},
                                       new AppStyledButton(segment(kLink, "Keyframe", false)),
                                       false}));
               layout->addWidget(new AppPropertyRow(
                   {{textField(c->make("100"), nullptr, {.label = "Opacity", .suffix = "%"})}, nullptr, true}));
               auto* group = new AppPropertyGroup(
                   {"Masks", nullptr, {new AppStyledButton(segment(kSquare, "Add", false))}, true, column});
               auto* section = new AppPropertySection({group}, region);
               section->setGeometry(0, 0, 300, section->heightForWidth(300));
               return root;
             },
             [](QWidget& view) {
               if (auto* item = find<AppItem>(view)) hover(item);
             }});

    shots.push_back(Shot{"slider" + suffix, QSize(340, 200),
                         [b](TourContext& context) -> std::unique_ptr<QWidget> {
                           auto root = windowFor(b, context, {340, 200});
                           int y = 12;
                           // The last row gives no handler, which is what disables that slider.
                           // The others have empty ones, so they look usable though nothing
                           // listens.
                           const std::pair<const char*, AppSlider::Config> rows[] = {
                               {"0%", {0.0, [](double) {}}},
                               {"40%", {0.4, [](double) {}}},
                               {"100%", {1.0, [](double) {}}},
                               {"Disabled", {0.6}},
                           };
                           for (const auto& [caption, config] : rows) {
                             (new Caption(caption, root.get()))->setGeometry(16, y, 70, 36);
                             auto* s = new AppSlider(config, root.get());
                             s->setGeometry(90, y, 230, s->height());
                             y += s->height() + 10;
                           }
                           return root;
                         },
                         [](QWidget& view) {
                           // The 40 % slider held down: its halo.
                           int n = 0;
                           for (QWidget* w : view.findChildren<QWidget*>()) {
                             auto* s = dynamic_cast<AppSlider*>(w);
                             // The counter goes up for sliders alone, because the null test comes
                             // first and skips it for other widgets. Index 1 is therefore the
                             // second slider, at 40 %, as long as the rows above keep their order.
                             if (s == nullptr || n++ != 1) continue;
                             // Aims at the thumb, with the track taken as inset 12 px on both
                             // sides. At a width of 230 that is 12 + 0.4 * 206 = 94.4. A point off
                             // the thumb could move the value.
                             const QPointF at(12 + 0.4 * (s->width() - 24), s->height() / 2.0);
                             QMouseEvent press(QEvent::MouseButtonPress, at, s->mapToGlobal(at), Qt::LeftButton,
                                               Qt::LeftButton, Qt::NoModifier);
                             // No release follows, so the slider is still held when the picture is
                             // taken.
                             QApplication::sendEvent(s, &press);
                           }
                         }});

    shots.push_back(Shot{"switches" + suffix, QSize(320, 230),
                         [b](TourContext& context) -> std::unique_ptr<QWidget> {
                           auto root = windowFor(b, context, {320, 230});
                           // An empty handler disables a switch, so the last two rows show on and
                           // off in that state.
                           const std::pair<const char*, AppSwitch::Config> rows[] = {
                               {"On", {true, [](bool) {}, "On"}},
                               {"Off", {false, [](bool) {}, "Off"}},
                               {"Keyboard focus", {true, [](bool) {}, "Focus"}},
                               {"Disabled on", {true, {}, "Disabled on"}},
                               {"Disabled off", {false, {}, "Disabled off"}},
                           };
                           int y = 8;
                           for (const auto& [caption, config] : rows) {
                             (new Caption(caption, root.get()))->setGeometry(16, y, 160, 36);
                             auto* s = new AppSwitch(config, root.get());
                             s->setObjectName(QString::fromUtf8(caption));
                             s->move(200, y);
                             // A fixed step of 42 px. The fifth row starts at 8 + 4 * 42 = 176 and
                             // its 36 px caption ends at 212, inside the 230 px window.
                             y += 42;
                           }
                           return root;
                         },
                         [](QWidget& view) {
                           QApplication::setActiveWindow(&view);
                           for (QWidget* w : view.findChildren<QWidget*>()) {
                             auto* s = dynamic_cast<AppSwitch*>(w);
                             if (s != nullptr && s->objectName() == "Keyboard focus") {
                               // The reason tells Qt that the focus came from the Tab key, so that
                               // the control can show its keyboard focus look, which focus from a
                               // click need not bring. The window was made active first for the
                               // focus to take hold.
                               s->control()->setFocus(Qt::TabFocusReason);
                             }
                           }
                         }});

    shots.push_back(Shot{
        "scrub-dragging" + suffix, QSize(320, 130),
        [b](TourContext& context) -> std::unique_ptr<QWidget> {
          auto root = windowFor(b, context, {320, 130});
          Controllers* c = controllersOf(root.get());
          ThemeScope* region = inspector(root.get(), QRect(0, 0, 320, 130));
          // Shared by the scrub label and the field: the label writes the dragged value into the
          // controller and the field shows it.
          TextEditingController* value = c->make("120");
          // Each update adds the distance to the fixed 120 and not to the last text, so the
          // distance has to be the whole one since the press. A distance of 37 gives 157, and the
          // cast drops any fraction.
          auto* scrub = new AppScrubLabel(
              {.label = "X",
               .alignment = Qt::AlignCenter,
               .onScrubStart = [] { return true; },
               .onScrubUpdate = [value](double d) { value->setText(fmt::format("{}", 120 + static_cast<int>(d))); }});
          scrub->setObjectName("scrub");
          // The scrub label takes the leading place, where the Y field beside it has a plain
          // label.
          auto* x = textField(value, nullptr, {.leading = scrub, .suffix = "px"});
          auto* y = textField(c->make("-48"), nullptr, {.label = "Y", .suffix = "px"});
          auto* row = new AppPropertyRow({{x, y}, nullptr, true});
          auto* section = new AppPropertySection({new AppPropertyGroup({"Position", nullptr, {}, false, row})}, region);
          section->setGeometry(0, 0, 320, section->heightForWidth(320));
          return root;
        },
        [](QWidget& view) {
          for (QWidget* w : view.findChildren<QWidget*>()) {
            if (w->objectName() != "scrub") continue;
            // A move carries no button of its own but still lists the left one as held, as Qt
            // expects during a drag.
            auto send = [w](QEvent::Type type, double x) {
              const QPointF at(x, 10);
              QMouseEvent e(type, at, w->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                            Qt::LeftButton, Qt::NoModifier);
              QApplication::sendEvent(w, &e);
            };
            // Pressed at x 10 and moved to 30 and then 47, which is 20 and then 37 px from the
            // press. There is no release, so the picture shows the drag under way.
            send(QEvent::MouseButtonPress, 10);
            send(QEvent::MouseMove, 30);
            send(QEvent::MouseMove, 47);
          }
        }});

    shots.push_back(Shot{"download-progress" + suffix,
                         QSize(420, 230),
                         [b](TourContext& context) -> std::unique_ptr<QWidget> {
                           auto root = windowFor(b, context, {420, 230});
                           // The first two numbers are the amount received and the total. The rows
                           // cover an ordinary state at 15 %, a paused one with its own text, one
                           // that has received more than its total, and one whose total is zero,
                           // for which no share can be worked out.
                           const std::pair<const char*, ResourceDownloadProgress::Config> rows[] = {
                               {"Speech model", {1500000, 10000000, "", false, 250000}},
                               {"Vocal separation", {61'400'000, 182'000'000, "Paused", true, 0}},
                               {"Translation pack", {12000000, 10000000, "", false, 0}},
                               {"Waiting for size", {0, 0, "", false, 0}},
                           };
                           int y = 12;
                           for (const auto& [caption, config] : rows) {
                             (new Caption(caption, root.get()))->setGeometry(16, y, 380, 18);
                             auto* p = new ResourceDownloadProgress(config, root.get());
                             p->setGeometry(16, y + 20, 388, p->sizeHint().height());
                             // Each block takes 54 px: an 18 px caption, 2 px of space, and the
                             // progress row with the gap after it.
                             y += 54;
                           }
                           return root;
                         },
                         {}});

    shots.push_back(Shot{"scroll-fade-middle" + suffix, QSize(320, 340),
                         [b](TourContext& context) -> std::unique_ptr<QWidget> {
                           auto root = windowFor(b, context, {320, 340});
                           auto* fade = new ScrollEdgeFadeBuilder(
                               [](ScrollController& controller) {
                                 auto* area = new QScrollArea;
                                 area->setFrameShape(QFrame::NoFrame);
                                 area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                                 // The list follows the width of the view, while its fixed height
                                 // stays as it is and gives the vertical range.
                                 area->setWidgetResizable(true);
                                 area->setWidget(new LongList(200));
                                 // The controller needs the scroll area attached before the later
                                 // step can ask it for the vertical bar.
                                 controller.attach(area);
                                 return area;
                               },
                               root.get());
                           fade->setGeometry(10, 20, 300, 300);
                           return root;
                         },
                         [](QWidget& view) {
                           if (auto* f = find<ScrollEdgeFadeBuilder>(view)) {
                             // 1600 px is 50 rows down a list of 6400 px, well away from both
                             // ends, so there is content to fade at the top and the bottom. It is
                             // set after the builder, since a scroll bar clamps a value to its
                             // range and the range comes with the layout.
                             f->controller().bar(Qt::Vertical)->setValue(1600);
                           }
                         }});
  }
}

}  // namespace velmor::screenshots
