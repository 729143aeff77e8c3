/*
 * Checks that a LocalizationScope set on a window decides which texts the widgets below it read,
 * and that a locale change reaches them before setLocale returns. Each test builds its own widget
 * tree, so no scope carries over; only the QApplication is shared. Retranslations are counted as
 * well as texts compared, since a view translated twice would still show the right words.
 */
#include <memory>

#include <QtCore/QEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>
#include <gtest/gtest.h>

#include <velmor/l10n/l10n.hpp>

namespace velmor::l10n {
namespace {

// Built on the first call and kept until the process ends. QApplication holds on to argc and argv
// by reference, so these are static too.
QApplication& application() {
  static int argc = 1;
  static char name[] = "velmor_l10n_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// A view as every view of the application reads its texts: on construction and on LanguageChange.
class UndoLabel final : public QLabel {
 public:
  explicit UndoLabel(QWidget* parent) : QLabel(parent) {}
  void retranslate() {
    setText(LocalizedContext::l10n(this).undo());
    ++retranslations;
  }
  int retranslations = 0;

 protected:
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QLabel::changeEvent(event);
  }
};

class LocalizationScopeTest : public ::testing::Test {
 protected:
  // Qt needs the application object before the first QWidget is constructed.
  void SetUp() override { (void)application(); }
};

TEST_F(LocalizationScopeTest, ViewsShowTheNewTextsRightAfterSetLocale) {
  QWidget window;
  auto* scope = new LocalizationScope(&window, AppLocale("en"));
  auto* inner = new QWidget(&window);
  auto* label = new UndoLabel(inner);
  // The constructor reads no text, so the first read is made by hand.
  label->retranslate();
  EXPECT_EQ(label->text(), "Undo");
  // Delivers events still posted from the setup, so that they cannot count towards the changes
  // measured below.
  QCoreApplication::processEvents();
  const int before = label->retranslations;

  scope->setLocale(AppLocale("de"));
  // No event loop turn lies between, so the LanguageChange must have been delivered inside
  // setLocale.
  EXPECT_EQ(label->text(), QString::fromUtf8("Rückgängig"));
  EXPECT_EQ(label->retranslations, before + 1);
  EXPECT_EQ(&LocalizedContext::l10n(label), &lookupAppLocalizations(AppLocale("de")));
  EXPECT_EQ(LocalizationScope::of(label), scope);

  scope->setLocale(AppLocale("zh", "Hant"));
  EXPECT_EQ(label->text(), QString::fromUtf8("復原"));
  // No second, posted retranslation arrives on the next loop turn.
  QCoreApplication::processEvents();
  // One retranslation for "de" and one for "zh" with "Hant".
  EXPECT_EQ(label->retranslations, before + 2);
}

TEST_F(LocalizationScopeTest, AnUnsupportedLocaleChangesNothing) {
  QWidget window;
  auto* scope = new LocalizationScope(&window, AppLocale("fr"));
  EXPECT_THROW(scope->setLocale(AppLocale("iw")), UnsupportedLocaleError);
  // The failed call must leave both the locale and its texts as they were.
  EXPECT_EQ(scope->locale(), AppLocale("fr"));
  EXPECT_EQ(&scope->l10n(), &lookupAppLocalizations(AppLocale("fr")));
  EXPECT_THROW(LocalizationScope(&window, AppLocale("he")), UnsupportedLocaleError);
}

TEST_F(LocalizationScopeTest, ReadingTextsOutsideEveryScopeFailsItsCheck) {
  QWidget loose;
  auto* child = new QLabel(&loose);
  // Without a scope, of() answers null while l10n() throws.
  EXPECT_EQ(LocalizedContext::of(child), nullptr);
  EXPECT_THROW((void)LocalizedContext::l10n(child), MissingLocalizationScope);
  {
    QWidget scoped;
    (void)new LocalizationScope(&scoped, AppLocale("en"));
    EXPECT_NE(LocalizedContext::of(&scoped), nullptr);
    EXPECT_EQ(LocalizedContext::of(child), nullptr);
  }
  // A destroyed window's scope is gone from the lookup.
  EXPECT_EQ(LocalizationScope::of(child), nullptr);
}

TEST_F(LocalizationScopeTest, TheToolkitsOwnButtonsChangeLanguageToo) {
  QWidget window;
  auto* scope = new LocalizationScope(&window, AppLocale("en"));
  auto* layout = new QVBoxLayout(&window);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &window);
  layout->addWidget(buttons);
  QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
  // Stops the test here, before a null button is dereferenced.
  ASSERT_NE(cancel, nullptr);
  // text() returns a copy, so stripping the mnemonic marker ("&Cancel" to "Cancel") leaves the
  // button unchanged.
  EXPECT_EQ(cancel->text().remove(u'&'), "Cancel");
  scope->setLocale(AppLocale("de"));
  EXPECT_EQ(cancel->text().remove(u'&'), "Abbrechen");
  // Going back shows that the German button texts do not linger.
  scope->setLocale(AppLocale("en"));
  EXPECT_EQ(cancel->text().remove(u'&'), "Cancel");
}

}  // namespace
}  // namespace velmor::l10n
