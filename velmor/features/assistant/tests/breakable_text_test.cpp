/*
 * Checks that long unbroken text can wrap in a narrow chat bubble and still be copied unchanged. A
 * zero-width space goes between neighbouring printable ASCII characters to allow a line break
 * there, and the text widget has to leave these out of what it copies, by key and by menu alike.
 */
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <gtest/gtest.h>

#include <velmor/features/assistant/breakable_selectable_text.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::assistant {
namespace {

TEST(BreakableText, EveryTwoAdjacentPrintableAsciiCharactersGetABreak) {
  const QString zw(QChar(0x200B));
  // A space counts as no printable character here, so "a b" stays as it is, while "a/b" gets a
  // break on both sides of the slash. An emoji or a lone surrogate passes through whole.
  const std::vector<std::pair<QString, QString>> cases = {
      {"ab", "a" + zw + "b"},
      {"a b", "a b"},
      {QStringLiteral("a😀b"), QStringLiteral("a😀b")},
      {QStringLiteral("好好a"), QStringLiteral("好好a")},
      {"a/b", "a" + zw + "/" + zw + "b"},
      {QString(QChar(0xD800)) + "ab", QString(QChar(0xD800)) + "a" + zw + "b"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(breakLongAsciiRuns(text), shown) << text.toStdString();
}

TEST(BreakableText, ALongUrlWrapsInANarrowBubbleAndCopiesBackByteForByte) {
  QString url = QStringLiteral("https://example.com/");
  while (url.size() < 200) url += QStringLiteral("segment-") + QString::number(url.size()) + "/";
  // The loop may run past 200, so the cut gives an exact length. The URL holds no spaces.
  url.truncate(200);
  const ui::ThemeData theme = ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light);
  BreakableSelectableText text(url, ui::AppTheme::chatMessageTextStyle(theme));
  text.resize(160, text.heightForWidth(160));
  text.show();
  const int line = text.label()->fontMetrics().lineSpacing();
  EXPECT_GT(text.heightForWidth(160), 4 * line) << "it wraps instead of running on";
  EXPECT_LE(text.label()->sizeHint().width(), 160 * 40);

  // A known text in the clipboard shows whether a copy took place at all.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  QTest::keyClick(text.label(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before")) << "nothing selected, nothing copied";

  // The length comes from the label's own text, which can be longer than url because of the added
  // breaks.
  text.label()->setSelection(0, static_cast<int>(text.label()->text().size()));
  QTest::keyClick(text.label(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toUtf8(), url.toUtf8());

  // Reset so that the last check can pass only through the menu's copy; the selection is still in
  // place.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  QMenu* menu = text.contextMenu();
  ASSERT_FALSE(menu->actions().isEmpty());
  EXPECT_EQ(menu->actions().at(0)->text(), QStringLiteral("&Copy"));
  menu->actions().at(0)->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), url);
}

}  // namespace
}  // namespace velmor::features::assistant
