// The searchable select: the transcription language picker with a typed filter, in both themes.
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include "tour.hpp"
#include <velmor_ui/combobox.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace combobox_shots {
namespace {

using namespace velmor::ui;

// Backdrop and heading of the picker. The heading is painted and not a widget, so its place at y
// 16 to 36 has to stay clear of the picker, which starts at y 40.
class Page final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(t.canvasColor));
    p.setPen(QColor::fromRgba(t.scheme.onSurfaceVariantOr()));
    p.drawText(QRect(16, 16, 300, 20), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Source language"));
  }
};

// Chosen for the filter "ne", which keeps four of the eight: Nederlands and Nepālī by their
// labels, 日本語 and 中文 by the terms "Japanese" and "Chinese". Nepālī is the one entry with false as
// its third field, so the filtered list also shows that state.
std::vector<AppSelectOption<std::string>> languages() {
  return {{"en", "English", true, {"en", "English"}}, {"de", "Deutsch", true, {"de", "German"}},
          {"fr", "Français", true, {"fr", "French"}}, {"nl", "Nederlands", true, {"nl", "Dutch"}},
          {"ne", "Nepālī", false, {"ne", "Nepali"}},  {"no", "Norsk", true, {"no", "Norwegian"}},
          {"ja", "日本語", true, {"ja", "Japanese"}}, {"zh", "中文", true, {"zh", "Chinese"}}};
}

}  // namespace
}  // namespace combobox_shots

void addComboboxShots(std::vector<Shot>& shots) {
  using namespace combobox_shots;
  // The builders run later than this loop, so they capture the brightness by value.
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    const std::string suffix = b == Brightness::light ? "-light" : "-dark";
    shots.push_back(
        Shot{"combobox-filtered" + suffix, QSize(420, 320),
             [b](TourContext& context) -> std::unique_ptr<QWidget> {
               auto root = std::make_unique<ThemeScope>(
                   AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, b)), *context.executor);
               // Created before the picker, as later siblings are stacked on top and the page
               // fills the window.
               auto* page = new Page(root.get());
               page->setGeometry(0, 0, 420, 320);
               auto* combo = new AppCombobox<std::string>({.value = "en",
                                                           .options = languages(),
                                                           .onChanged = [](const std::string&) {},
                                                           .label = "Source language",
                                                           .emptyLabel = "No matching language",
                                                           .hintText = "Search languages"},
                                                          root.get());
               // The step after showing finds the picker by this name. If the two differ, it
               // returns early and the shot shows an unfiltered picker.
               combo->setObjectName(QStringLiteral("languages"));
               combo->setGeometry(16, 40, 260, 36);
               return root;
             },
             [](QWidget& view) {
               auto* combo = view.findChild<QWidget*>(QStringLiteral("languages"));
               auto* field = combo != nullptr ? combo->findChild<QLineEdit*>(QStringLiteral("comboboxField")) : nullptr;
               if (field == nullptr) return;
               // Typed key by key: "ne" keeps the options whose label or terms hold it, in any case.
               QTest::mouseClick(field, Qt::LeftButton);
               // Lets the events that the click posts be handled before the first key arrives.
               for (int i = 0; i < 3; ++i) QApplication::processEvents();
               // Sends real key events, so the text passes through the field's own input handling
               // as typing does.
               QTest::keyClicks(field, QStringLiteral("ne"));
             }});
  }
}

}  // namespace velmor::screenshots
