// The chat header and its history popover: the popover's heights, the search field only with
// entries, case-insensitive filtering with its empty message, rows made near the viewport only,
// and busy turning all three controls off.
#include <velmor/features/projects/chat_header.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <gtest/gtest.h>

#include "support/projects_world.hpp"
#include <velmor_ui/fields.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/popover.hpp>

namespace velmor::features::projects {
namespace {

using testing::ProjectsWorld;
using testing::settle;
using testing::spinUntil;

// Numbering starts at 0, so entries(12) runs from "Film talk 0" with id c0 to "Film talk 11" with
// id c11.
std::vector<ChatHistoryEntry> entries(int count) {
  std::vector<ChatHistoryEntry> all;
  for (int i = 0; i < count; ++i) all.push_back({"c" + std::to_string(i), "Film talk " + std::to_string(i)});
  return all;
}

// A given `selected` is captured as a bare pointer and has to outlive the menu; with null, presses
// are simply not recorded.
ChatHistoryMenu::Config menuConfig(std::vector<ChatHistoryEntry> list, std::vector<std::string>* selected = nullptr) {
  ChatHistoryMenu::Config config;
  config.entries = std::move(list);
  config.onSelect = [selected](const std::string& id) {
    if (selected != nullptr) selected->push_back(id);
  };
  config.rowBuilder = [](const std::string& id, std::function<void()> press) -> QWidget* {
    auto* row = new QPushButton(QString::fromStdString(id));
    row->setObjectName(QString::fromStdString("row-" + id));
    QObject::connect(row, &QPushButton::clicked, std::move(press));
    // Wrapped as the sidebar wraps its rows: a region without a size hint of its own.
    return new ui::AppContextMenu([] { return std::vector<QWidget*>{}; }, row);
  };
  return config;
}

// A missing label and a hidden one both give an empty string, so a match with a message also
// proves that the message is visible.
QString shownText(const QWidget* under, const char* key) {
  const auto* label = under->findChild<QLabel*>(QString::fromLatin1(key));
  return label != nullptr && label->isVisible() ? label->text() : QString();
}

TEST(ChatHistoryMenuTest, IsShortWhenItHasNothingAndSearchesOnlyWithEntries) {
  ProjectsWorld w;
  auto* menu = new ChatHistoryMenu(menuConfig({}));
  w.show(menu, {300, 360});
  EXPECT_EQ(menu->menuHeight(), ChatHistoryMenu::kEmptyHeight);
  EXPECT_EQ(menu->searchField(), nullptr);
  EXPECT_EQ(shownText(menu, "project-chat-empty"), QStringLiteral("No conversations yet"));

  // Only the trash below: the full height, still nothing to search.
  ChatHistoryMenu::Config trash = menuConfig({});
  // The footer alone lifts the menu to its full height; the search field depends on the entries
  // and stays away.
  trash.footer = [] { return new QLabel(QStringLiteral("Trash")); };
  menu->setConfig(std::move(trash));
  EXPECT_EQ(menu->menuHeight(), ChatHistoryMenu::kFullHeight);
  EXPECT_EQ(menu->searchField(), nullptr);

  ChatHistoryMenu::Config failed = menuConfig({});
  // A message without entries or footer is the third way to the full height, so each of the three
  // is tried alone.
  failed.message = "Could not restore the Agent session. Try again later.";
  menu->setConfig(std::move(failed));
  EXPECT_EQ(menu->menuHeight(), ChatHistoryMenu::kFullHeight);

  menu->setConfig(menuConfig(entries(2)));
  EXPECT_EQ(menu->menuHeight(), ChatHistoryMenu::kFullHeight);
  EXPECT_NE(menu->searchField(), nullptr);
}

TEST(ChatHistoryMenuTest, FiltersCaseInsensitivelyAndMakesOnlyTheRowsNearTheViewport) {
  // The spaces around the query are ignored and the case does not count. Of the titles 0 to 11,
  // "film talk 1" is contained in those of 1, 10 and 11.
  EXPECT_EQ(matchingHistoryEntries(entries(12), "  FILM TALK 1 ").size(), 3U) << "1, 10 and 11";
  EXPECT_TRUE(matchingHistoryEntries(entries(3), "").size() == 3U);

  ProjectsWorld w;
  std::vector<std::string> selected;
  auto* menu = new ChatHistoryMenu(menuConfig(entries(500), &selected));
  w.show(menu, {300, 360});
  const std::size_t built = menu->builtRows().size();
  EXPECT_GT(built, 0U);
  EXPECT_LT(built, 60U) << "500 entries, a screenful of rows";
  const std::vector<QWidget*> rows = menu->builtRows();
  // The wrapper has no size hint of its own, so the expected height comes from the button inside
  // it.
  const int rowHeight = rows.front()->findChild<QPushButton*>()->sizeHint().height();
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]->height(), rowHeight) << "a row is as tall as its content";
    // QRect::bottom() is the last pixel row inside the rectangle: a row at y 0 with height 30 ends
    // at 29, and the next has to start at 30.
    EXPECT_EQ(rows[i]->y(), rows[i - 1]->geometry().bottom() + 1) << "rows stack without overlapping";
  }

  QLineEdit* search = menu->searchField()->lineEdit();
  // Only one title of 0 to 499 contains "talk 499". That entry lies far below the first screenful,
  // so the filter must work on the entries and not on the rows already built.
  QTest::keyClicks(search, QStringLiteral("TALK 499"));
  settle(2);
  ASSERT_EQ(menu->builtRows().size(), 1U);
  QTest::mouseClick(menu->builtRows().front()->findChild<QPushButton*>(), Qt::LeftButton);
  EXPECT_EQ(selected, std::vector<std::string>{"c499"});

  // The letter is added to the text already typed, giving "TALK 499x", which matches nothing. The
  // message differs from the one for a menu without conversations.
  QTest::keyClicks(search, QStringLiteral("x"));
  settle(2);
  EXPECT_TRUE(menu->builtRows().empty());
  EXPECT_EQ(shownText(menu, "project-chat-empty"), QStringLiteral("No matching options"));
}

TEST(ChatHeaderTest, BusyTurnsOffTheHistoryTheNewButtonAndTheMenuAndClosesTheOpenHistory) {
  ProjectsWorld w;
  int created = 0;
  // The same config is changed and applied again below, so `busy` is the only difference between
  // the steps.
  ChatHeader::Config config{
      .title = "Cut the intro",
      .historyBuilder = [](std::function<void()>) -> QWidget* { return new ChatHistoryMenu(menuConfig(entries(3))); },
      .onNewConversation = [&created] { ++created; },
      .actions = {{.label = "Rename", .onPressed = [] {}, .key = "conversation-rename"}}};
  auto* header = new ChatHeader(config);
  w.show(header, {300, ChatHeader::kHeight});
  for (const char* key : {"project-chat-new", "project-chat-history", "project-chat-more"}) {
    ASSERT_NE(testing::shown(QString::fromLatin1(key)), nullptr) << key;
  }
  ASSERT_TRUE(testing::click(QStringLiteral("project-chat-new")));
  EXPECT_EQ(created, 1);
  ASSERT_TRUE(testing::click(QStringLiteral("project-chat-history")));
  ASSERT_NE(header->history(), nullptr);
  // Opening may take some turns of the event loop; without the wait, the later check that busy
  // closes the history could pass on one that never opened.
  ASSERT_TRUE(spinUntil([&] { return header->history()->isOpen(); }));

  config.busy = true;
  header->setConfig(config);
  settle(2);
  EXPECT_FALSE(header->history()->isOpen());
  for (const char* key : {"project-chat-new", "project-chat-history", "project-chat-more"}) {
    QWidget* control = testing::shown(QString::fromLatin1(key));
    ASSERT_NE(control, nullptr) << key;
    EXPECT_FALSE(control->isEnabled()) << key;
  }
  // The results of these clicks are ignored on purpose. What counts is that the history stays
  // closed and `created` stays at 1 from the press before.
  testing::click(QStringLiteral("project-chat-history"));
  testing::click(QStringLiteral("project-chat-new"));
  EXPECT_FALSE(header->history()->isOpen());
  EXPECT_EQ(created, 1);

  config.busy = false;
  header->setConfig(config);
  ASSERT_NE(testing::shown(QStringLiteral("project-chat-more")), nullptr);
  EXPECT_TRUE(testing::shown(QStringLiteral("project-chat-more"))->isEnabled());
}

}  // namespace
}  // namespace velmor::features::projects
