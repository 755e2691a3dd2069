// The chats section against the test server: title, visible set, body,
// folder tabs, pinned drag, pull-to-refresh and row refreshes.

#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QWheelEvent>

#include <limits>

#include "home/folder_tabs.h"
#include "home/section_support.h"
#include "kit/pull_refresh.h"
#include "kit/sheet.h"
#include "kit/skeleton.h"
#include "kit/still_shown.h"
#include "settings/folders_page.h"

namespace lk {
// Reaches the community's switch, as the community's own tests do.
class FlockPeer {
 public:
  static void setActive(Flock& f, bool on) { f._active = on; }
};
}  // namespace lk

namespace lk::test {
namespace {

using Body = ChatsSection::Body;

class ChatsSectionTest : public SectionFixture {
 protected:
  // A message.new from the socket, handed to the state as the link hands it; its id.
  qint64 arrive(int chat, int from, const QString& text = QStringLiteral("news")) {
    ++_lastLive;
    QJsonObject m{{"id", _lastLive}, {"chat_id", chat}, {"sender_id", from}, {"text", text},
                  {"created_at", double(clk.now() + _lastLive)}};
    StatePeer::handleEvent(*app, QJsonObject{{"type", "message.new"}, {"payload", m}});
    return _lastLive;
  }
  // n private chats with bob and carol in turn, each with one older message, newest first.
  QList<int> fillerChats(int n) {
    QList<int> chats;
    for (int i = 0; i < n; ++i) {
      const int peer = i % 2 ? bob : carol;
      chats.append(addChat("private", {alice, peer}));
      say(chats.last(), peer, QStringLiteral("filler %1").arg(i), clk.now() - 1000 - i * 1000);
    }
    return chats;
  }
  qint64 _lastLive = 1'000'000;
};

// A row's key is "c" and the chat's id, which the list reads back from it.
TEST(ChatsSectionKeys, AKeyIsTheLetterAndTheIdReadBackWhole) {
  for (const qint64 id : {qint64(0), qint64(7), qint64(10'000), qint64(-42),
                          std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()}) {
    const QString key = chats_section::chatKey(id);
    EXPECT_EQ(key, QStringLiteral("c") + QString::number(id));
    EXPECT_EQ(key.mid(1).toLongLong(), id);
  }
}

TEST_F(ChatsSectionTest, TitleFollowsArchiveLinkAndGuardian) {
  const int chat = addChat("private", {alice, bob});
  say(chat, bob, "hello", clk.now());
  appShots = true;
  show();
  struct Case {
    bool archive;
    Link link;
    std::optional<QString> guardian;
    bool flock;
    QString want;
  };
  const QList<Case> cases = {
      {true, Link::online, QString("Backup"), true, "Archive"},
      {false, Link::online, QString("Backup"), true, "Via Backup"},
      {false, Link::online, std::nullopt, true, "Chats"},
      {false, Link::connecting, QString("Backup"), true, "Connecting…"},
      {false, Link::offline, std::nullopt, true, "Flock mode"},
      {false, Link::offline, std::nullopt, false, "Waiting for network…"},
  };
  // The link's change told alone, and together with one chat's change.
  for (const bool withChat : {false, true}) {
    SCOPED_TRACE(withChat);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.want.toStdString());
      section->_setArchive(c.archive);
      app->link = c.link;
      app->guardianName = c.guardian;
      FlockPeer::setActive(app->flock(), c.flock);
      if (withChat) {
        app->notify(Change::Link | Change::ChatRow | Change::Chats, chat);
      } else {
        app->notify(Change::Link);
      }
      EXPECT_EQ(section->title(), c.want);
      EXPECT_EQ(section->header()->title(), c.want);
    }
  }
}

TEST_F(ChatsSectionTest, EightSkeletonRowsBeforeTheFirstFetchThenTheEmptyState) {
  fetch = false;
  show();
  EXPECT_EQ(section->body(), Body::skeleton);
  EXPECT_EQ(section->skeleton()->rows(), 8);
  refetch();
  EXPECT_EQ(section->body(), Body::empty);
  EXPECT_NE(section->findChild<QLabel*>("emptyTitle"), nullptr);
  EXPECT_EQ(section->findChild<QLabel*>("emptyTitle")->text(), "No chats yet");
}

// An empty archive shows the empty state; shown again after the list, it is the same one.
TEST_F(ChatsSectionTest, TheEmptyStateShownTwiceIsBuiltOnce) {
  const int talk = addChat("private", {alice, carol});
  say(talk, carol, "hi", clk.now());
  show();
  EXPECT_EQ(section->body(), Body::list);
  for (int round = 0; round < 2; ++round) {
    section->_setArchive(true);
    processEvents();
    ASSERT_EQ(section->body(), Body::empty) << round;
    const auto titles = section->findChildren<QLabel*>("emptyTitle");
    ASSERT_EQ(titles.size(), 1) << round;
    EXPECT_TRUE(titles[0]->isVisible()) << round;
    EXPECT_EQ(section->findChildren<QPushButton*>("emptyNewChat").size(), 1) << round;
    section->_setArchive(false);
    processEvents();
    EXPECT_EQ(section->body(), Body::list) << round;
  }
}

TEST_F(ChatsSectionTest, BlankPrivateChatHiddenUntilOpen) {
  const int blank = addChat("private", {alice, bob});
  const int talk = addChat("private", {alice, carol});
  say(talk, carol, "hi", clk.now());
  show();
  EXPECT_EQ(section->visibleIds(), QList<qint64>{talk});
  app->openChat(blank);
  processEvents();
  EXPECT_EQ(section->visibleIds(), chatIds());
  EXPECT_TRUE(section->visibleIds().contains(blank));
}

TEST_F(ChatsSectionTest, ArchiveRowLeadsIntoTheArchiveAndFoldersShowArchivedChats) {
  const int live = addChat("private", {alice, bob});
  const int old = addChat("group", {alice, bob}, "Old group");
  say(live, bob, "a", clk.now() - 10);
  say(old, bob, "b", clk.now());
  viewerKeys(old).insert("archived", true);
  server.store().addFolder(
      alice, QJsonObject{{"name", "Groups"}, {"rules", QJsonObject{{"types", QJsonArray{"groups"}}}}});
  server.store().addFolder(alice,
                           QJsonObject{{"name", "No archive"},
                                       {"rules", QJsonObject{{"types", QJsonArray{"groups", "private"}},
                                                             {"exclude", QJsonArray{"archived"}}}}});
  run(app->loadFolders());
  show();
  EXPECT_EQ(section->visibleIds(), QList<qint64>{live});
  EXPECT_EQ(section->list()->keyAt(0), chats_section::kArchiveKey);
  section->_chooseFolder(0);
  EXPECT_EQ(section->visibleIds(), QList<qint64>{old});
  EXPECT_EQ(section->list()->keyAt(0), chats_section::kArchiveKey);
  section->_chooseFolder(1);
  EXPECT_EQ(section->visibleIds(), QList<qint64>{live});
  section->_chooseFolder(-1);
  // A click on the archive row opens the archive: no archive row, no tabs.
  QWidget* row = section->list()->widgetFor(chats_section::kArchiveKey);
  ASSERT_NE(row, nullptr);
  QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
  EXPECT_TRUE(section->archive());
  EXPECT_EQ(section->visibleIds(), QList<qint64>{old});
  EXPECT_NE(section->list()->keyAt(0), chats_section::kArchiveKey);
  EXPECT_FALSE(section->folderTabs()->isVisible());
  EXPECT_EQ(section->title(), "Archive");
  EXPECT_FALSE(section->editPill()->isVisible()) << "the archive has no edit pill";
  tap(section->backButton());
  EXPECT_FALSE(section->archive());
}

TEST_F(ChatsSectionTest, FolderTabCounts) {
  const int marked = addChat("private", {alice, bob});
  const int unread = addChat("group", {alice, bob}, "G");
  const int muted = addChat("group", {alice, carol}, "M");
  const int archived = addChat("private", {alice, carol});
  for (int id : {marked, unread, muted, archived})
    say(id, bob, "x", clk.now());
  viewerKeys(marked).insert("marked_unread", true);
  viewerKeys(unread).insert("unread", 4);
  viewerKeys(muted).insert("unread", 9);
  viewerKeys(muted).insert("muted", true);
  viewerKeys(archived).insert("unread", 2);
  viewerKeys(archived).insert("archived", true);
  server.store().addFolder(
      alice, QJsonObject{{"name", "Private"}, {"rules", QJsonObject{{"types", QJsonArray{"private"}}}}});
  server.store().addFolder(
      alice, QJsonObject{{"name", "Groups"}, {"rules", QJsonObject{{"types", QJsonArray{"groups"}}}}});
  server.store().addFolder(
      alice, QJsonObject{{"name", "Quiet"}, {"rules", QJsonObject{{"include", QJsonArray{muted}}}}});
  run(app->loadFolders());
  show();
  const QList<FolderTab*> tabs = section->folderTabs()->tabs();
  ASSERT_EQ(tabs.size(), 4);
  QList<qint64> counts;
  for (FolderTab* t : tabs)
    counts.append(t->count());
  // All chats: marked + unread; Private: marked + archived; Groups: unread; Quiet: none.
  EXPECT_EQ(counts, (QList<qint64>{2, 2, 1, 0}));
  EXPECT_EQ(tabs[0]->label(), "All chats");
  EXPECT_TRUE(tabs[0]->selected());
  QTest::mouseClick(tabs[2], Qt::LeftButton);
  EXPECT_EQ(app->folderIndex, 1);
  EXPECT_TRUE(section->visibleIds().contains(unread));
  EXPECT_FALSE(section->visibleIds().contains(marked));
  EXPECT_TRUE(section->folderTabs()->tabs()[2]->selected());
}

TEST_F(ChatsSectionTest, ASecondaryClickOnAFolderTabOpensItsEditor) {
  const int chat = addChat("group", {alice, bob}, "G");
  say(chat, bob, "x", clk.now());
  server.store().addFolder(
      alice, QJsonObject{{"name", "Groups"}, {"rules", QJsonObject{{"types", QJsonArray{"groups"}}}}});
  run(app->loadFolders());
  show();
  auto editorShown = [&]() -> FolderEditor* {
    for (BottomSheet* s : root->findChildren<BottomSheet*>())
      if (!still_shown::isClosed(s)) return qobject_cast<FolderEditor*>(s->content());
    return nullptr;
  };
  const QList<FolderTab*> tabs = section->folderTabs()->tabs();
  ASSERT_EQ(tabs.size(), 2);
  QTest::mouseClick(tabs[0], Qt::RightButton);
  processEvents();
  EXPECT_FALSE(editorShown()) << "All chats has no editor";
  QTest::mouseClick(tabs[1], Qt::RightButton);
  processEvents();
  FolderEditor* editor = editorShown();
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->name(), "Groups");
  EXPECT_EQ(editor->types(), QStringList{"groups"});
}

TEST_F(ChatsSectionTest, DraggingTheFirstPinnedChatBelowTheSecondSendsTheSwappedOrder) {
  QList<int> ids;
  for (const char* title : {"A", "B", "C"}) {
    const int id = addChat("group", {alice, bob}, title);
    say(id, bob, title, clk.now());
    ids.append(id);
  }
  for (int i = 0; i < 3; ++i) {
    viewerKeys(ids[i]).insert("pinned", true);
    viewerKeys(ids[i]).insert("pin_order", i);
  }
  show();
  ASSERT_EQ(section->visibleIds(), (QList<qint64>{ids[0], ids[1], ids[2]}));
  tap(section->editPill());
  ASSERT_EQ(section->body(), Body::reorder);
  QWidget* grip = section->reorderBlock()->gripOf(ids[0]);
  ASSERT_NE(grip, nullptr);
  const int rowHeight = section->reorderBlock()->rows()[0].widget->height();
  const QPoint start = grip->rect().center();
  QTest::mousePress(grip, Qt::LeftButton, {}, start);
  for (int dy = 10; dy <= int(rowHeight * 1.6); dy += 10) {
    QMouseEvent move(QEvent::MouseMove, start + QPoint(0, dy), grip->mapToGlobal(start + QPoint(0, dy)),
                     Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(grip, &move);
  }
  QTest::mouseRelease(grip, Qt::LeftButton, {}, start + QPoint(0, int(rowHeight * 1.6)));
  ASSERT_TRUE(waitUntil([&] { return !asked("POST", "/chats/pin-order").isEmpty(); }));
  const QJsonObject body = QJsonDocument::fromJson(asked("POST", "/chats/pin-order").first().body).object();
  EXPECT_EQ(body.value("ids").toArray(), (QJsonArray{ids[1], ids[0], ids[2]}));
  EXPECT_EQ(chatIds().mid(0, 3), (QList<qint64>{ids[1], ids[0], ids[2]}));
}

// In edit mode the pinned chats lead as one block, though the server lists a
// pinned chat after unpinned ones.
TEST_F(ChatsSectionTest, ThePinnedBlockLeadsInEditMode) {
  QList<int> ids;
  for (const char* title : {"A", "B", "C", "D"}) {
    const int id = addChat("group", {alice, bob}, title);
    ids.append(id);
  }
  for (int i = 0; i < 4; ++i)
    say(ids[i], bob, "hi", clk.now() - i);
  viewerKeys(ids[3]).insert("pinned", true);
  viewerKeys(ids[3]).insert("pin_order", 0);
  viewerKeys(ids[1]).insert("pinned", true);
  viewerKeys(ids[1]).insert("pin_order", 1);
  show();
  tap(section->editPill());
  ASSERT_EQ(section->body(), Body::reorder);
  QList<qint64> order;
  for (const auto& r : section->reorderBlock()->rows())
    order.append(r.chatId);
  ASSERT_EQ(order.size(), 4);
  const QList<qint64> lead = order.mid(0, 2);
  EXPECT_TRUE(lead.contains(ids[3]) && lead.contains(ids[1])) << "pinned first";
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(section->reorderBlock()->gripOf(order[i]) != nullptr, i < 2) << i;
}

TEST_F(ChatsSectionTest, FailedPinReorderToastsAndReloadsTheServerOrder) {
  QList<int> ids;
  for (const char* title : {"A", "B"}) {
    const int id = addChat("group", {alice, bob}, title);
    say(id, bob, title, clk.now());
    viewerKeys(id).insert("pinned", true);
    viewerKeys(id).insert("pin_order", int(ids.size()));
    ids.append(id);
  }
  show();
  server.fault("/api/v1/chats/pin-order", Response::error(500, "nope"));
  const int fetches = int(asked("GET", "/chats").size());
  run(section->_reorderPinned({ids[1], ids[0]}));
  EXPECT_GT(int(asked("GET", "/chats").size()), fetches);
  EXPECT_EQ(chatIds(), (QList<qint64>{ids[0], ids[1]}));
  EXPECT_EQ(section->visibleIds(), (QList<qint64>{ids[0], ids[1]}));
}

TEST_F(ChatsSectionTest, ClickOpensTheChatAndClearsTheSearch) {
  const int id = addChat("private", {alice, bob});
  say(id, bob, "hi", clk.now());
  show();
  section->searchField()->setText("h");
  EXPECT_EQ(section->query(), "h");
  ChatTile* t = tile(id);
  ASSERT_NE(t, nullptr);
  QTest::mouseClick(t, Qt::LeftButton, {}, t->rect().center());
  EXPECT_EQ(opened, QList<qint64>{id});
  EXPECT_EQ(section->searchField()->text(), "");
  EXPECT_EQ(section->query(), "");
  EXPECT_EQ(section->searchField()->placeholderText(), "Search (Ctrl+K)");
}

TEST_F(ChatsSectionTest, RowChangeRefreshesThatRowOnly) {
  const int a = addChat("private", {alice, bob});
  const int b = addChat("private", {alice, carol});
  say(a, bob, "one", clk.now());
  say(b, carol, "two", clk.now() - 5);
  show();
  ChatTile* ta = tile(a);
  ChatTile* tb = tile(b);
  ASSERT_TRUE(ta && tb);
  local(b)->unread = 3;
  app->notify(Change::ChatRow, b);
  EXPECT_EQ(tile(a), ta);
  ASSERT_NE(tile(b), nullptr);
  EXPECT_EQ(tile(b)->model().badge, std::optional<QString>("3"));
}

TEST_F(ChatsSectionTest, WheelPastTheTopRefreshesTheList) {
  const int id = addChat("private", {alice, bob});
  say(id, bob, "hi", clk.now());
  show();
  const int fetches = int(asked("GET", "/chats").size());
  QWidget* viewport = section->list()->viewport();
  for (int i = 0; i < 4; ++i) {
    QWheelEvent wheel(QPointF(50, 50), viewport->mapToGlobal(QPointF(50, 50)), QPoint(0, 60), QPoint(0, 120),
                      Qt::NoButton, {}, Qt::ScrollUpdate, false);
    QApplication::sendEvent(viewport, &wheel);
  }
  EXPECT_TRUE(section->pullToRefresh()->armed());
  QWheelEvent end(QPointF(50, 50), viewport->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(), Qt::NoButton,
                  {}, Qt::ScrollEnd, false);
  QApplication::sendEvent(viewport, &end);
  EXPECT_TRUE(section->pullToRefresh()->refreshing());
  ASSERT_TRUE(waitUntil([&] { return !section->pullToRefresh()->refreshing(); }));
  EXPECT_EQ(int(asked("GET", "/chats").size()), fetches + 1);
}

TEST_F(ChatsSectionTest, ShortPullDoesNotRefresh) {
  const int id = addChat("private", {alice, bob});
  say(id, bob, "hi", clk.now());
  show();
  const int fetches = int(asked("GET", "/chats").size());
  section->pullToRefresh()->_pullBy(40);
  EXPECT_FALSE(section->pullToRefresh()->armed());
  section->pullToRefresh()->_release();
  EXPECT_FALSE(section->pullToRefresh()->refreshing());
  EXPECT_EQ(section->pullToRefresh()->pull(), 0);
  processEvents();
  EXPECT_EQ(int(asked("GET", "/chats").size()), fetches);
}

// A live switch of the theme repaints the section exactly as a section built
// in the new theme: nothing keeps a colour of the old one.
TEST_F(ChatsSectionTest, ThemeSwitchRepaintsLikeASectionBuiltInTheNewTheme) {
  const int unread = addChat("private", {alice, bob});
  say(unread, bob, "hello", clk.now() - 1000);
  viewerKeys(unread).insert("unread", 3);
  const int pinned = addChat("group", {alice, bob, carol}, "Garden club");
  say(pinned, carol, "tea at four", clk.now() - 2000);
  viewerKeys(pinned).insert("pinned", true);
  const int muted = addChat("private", {alice, carol});
  say(muted, carol, "later", clk.now() - 3000);
  viewerKeys(muted).insert("muted", true);
  viewerKeys(muted).insert("unread", 7);
  const int old = addChat("private", {alice, carol});
  say(old, carol, "old", clk.now() - 4000);
  viewerKeys(old).insert("archived", true);
  server.store().addFolder(
      alice, QJsonObject{{"name", "Groups"}, {"rules", QJsonObject{{"types", QJsonArray{"groups"}}}}});
  run(app->loadFolders());
  for (const auto& [from, to] :
       {std::pair{Brightness::dark, Brightness::light}, std::pair{Brightness::light, Brightness::dark}}) {
    show(true, 360, 600, from);
    app->openChat(pinned);
    processEvents();
    const QImage before = root->grab().toImage();
    setBrightness(to);
    const QImage switched = root->grab().toImage();
    EXPECT_NE(switched, before);
    show(true, 360, 600, to);
    app->openChat(pinned);
    processEvents();
    EXPECT_EQ(switched, root->grab().toImage())
        << "switched to " << (to == Brightness::dark ? "dark" : "light");
    app->openChat(std::nullopt);
  }
}

// LK_DEV_SCROLL: the list jumps to the number, clamped, 600 ms after the
// chats are in; what does not parse as a finite number is ignored.
TEST_F(ChatsSectionTest, DevScrollJumpsToTheClampedOffset) {
  for (int i = 0; i < 30; ++i) {
    const int id = addChat("private", {alice, bob});
    say(id, bob, "hi " + QString::number(i), clk.now() - i * 1000);
  }
  struct Case {
    QByteArray value;
    std::optional<double> want;  // none: the largest offset
  };
  const QList<Case> cases = {
      {"250", 250}, {"-40", 0}, {"1e9", std::nullopt}, {"nan", 0}, {"inf", 0}, {"abc", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.toStdString());
    qputenv("LK_DEV_SCROLL", c.value);
    show(true, 360, 600);
    processEvents();
    clk.advance(chats_section::kDevScrollSettle - std::chrono::milliseconds(1));
    processEvents();
    EXPECT_EQ(section->list()->offset(), 0) << "not before the wait is over";
    clk.advance(1);
    processEvents();
    const double max = section->list()->maxOffset();
    ASSERT_GT(max, 300);
    EXPECT_DOUBLE_EQ(section->list()->offset(), c.want.value_or(max));
    qunsetenv("LK_DEV_SCROLL");
  }
}

}  // namespace
}  // namespace lk::test

namespace lk::test {
namespace {

// A change of one chat moves, adds, removes or refreshes its row alone; after
// each, the list, the archive row and the tab counts are those of a full count
// of the chats, in the main list, in folders and in the archive.
TEST_F(ChatsSectionTest, OneChatsChangeKeepsTheListAsAFullCountWouldHaveIt) {
  QList<int> ids;
  for (int i = 0; i < 24; ++i) {
    const int id = addChat(i % 3 == 0 ? "group" : "private", {alice, i % 2 ? bob : carol},
                           i % 3 == 0 ? QStringLiteral("Group %1").arg(i) : QString());
    say(id, i % 2 ? bob : carol, QStringLiteral("m%1").arg(i), clk.now() - 1000 * (i + 1));
    ids.append(id);
  }
  for (int i : {3, 9})
    viewerKeys(ids[i]).insert("pinned", true);
  for (int i : {5, 17, 20})
    viewerKeys(ids[i]).insert("archived", true);
  for (int i : {1, 6, 17})
    viewerKeys(ids[i]).insert("unread", 2);
  server.store().addFolder(
      alice, QJsonObject{{"name", "Groups"}, {"rules", QJsonObject{{"types", QJsonArray{"groups"}}}}});
  server.store().addFolder(alice, QJsonObject{{"name", "Few"},
                                              {"rules", QJsonObject{{"include", QJsonArray{ids[2], ids[7], ids[20]}}}}});
  server.store().addFolder(
      alice, QJsonObject{{"name", "Unread"},
                         {"rules", QJsonObject{{"types", QJsonArray{"groups", "private"}},
                                               {"exclude", QJsonArray{"archived", "read"}}}}});
  run(app->loadFolders());

  int removed = 0;
  const auto change = [&](int chat, const std::function<void(lk::Chat&)>& edit) {
    lk::Chat c = *local(chat);
    edit(c);
    StatePeer::upsertChat(*app, c);
  };
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const QList<Step> steps = {
      {"a message moves a chat from below to the top", [&] { arrive(ids[22], bob); }},
      {"a message in a pinned chat", [&] { arrive(ids[9], carol); }},
      {"a message in an archived chat", [&] { arrive(ids[20], bob); }},
      {"a message in the top chat", [&] { arrive(ids[22], bob); }},
      {"an own message in a read chat", [&] { arrive(ids[12], alice); }},
      {"a chat read", [&] {
         StatePeer::handleEvent(*app, QJsonObject{{"type", "chat.read"},
                                                  {"payload", QJsonObject{{"chat_id", ids[6]},
                                                                          {"user_id", alice},
                                                                          {"message_id", 1'000'000}}}});
       }},
      {"a chat archived", [&] { change(ids[2], [](lk::Chat& c) { c.archived = true; }); }},
      {"a chat pinned", [&] { change(ids[15], [](lk::Chat& c) { c.pinned = true; }); }},
      {"a chat marked unread", [&] { change(ids[8], [](lk::Chat& c) { c.markedUnread = true; }); }},
      {"a new chat", [&] {
         lk::Chat c = *local(ids[0]);
         c.id = 9000;
         c.title = QStringLiteral("Fresh");
         c.lastMessage->chatId = 9000;
         c.lastMessage->createdAt = clk.now() + 5'000'000;
         StatePeer::upsertChat(*app, c);
       }},
      {"a chat removed", [&] { run(app->deleteChat(*local(removed))); }},
      {"the archive emptied", [&] {
         for (int i : {2, 5, 17, 20})
           change(ids[i], [](lk::Chat& c) { c.archived = false; });
       }},
      {"a chat archived again", [&] { change(ids[4], [](lk::Chat& c) { c.archived = true; }); }},
  };

  struct View {
    const char* what;
    int folder;
    bool archive;
    int removes;
  };
  // Each view removes a chat of its own: the server forgets it for good.
  const View views[] = {{"main list", -1, false, 10}, {"groups", 0, false, 13}, {"few", 1, false, 14},
                        {"unread", 2, false, 16}, {"archive", -1, true, 18}};
  for (const View& view : views) {
    SCOPED_TRACE(view.what);
    removed = ids[view.removes];
    refetch();
    app->setFolderIndex(view.folder);
    show();
    section->_setArchive(view.archive);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.run();
      processEvents();
      const lk::ChatFolder* folder = section->_folder();
      const chats_section::Scan full =
          chats_section::scan(app->chats, app->folders, folder, view.archive, app->openChatId, true);
      ASSERT_EQ(section->visibleIds(), full.visible);
      QList<QString> keys;
      if (!view.archive && full.anyArchived) keys.append(chats_section::kArchiveKey);
      for (qint64 id : full.visible)
        keys.append(chats_section::chatKey(id));
      keys.append(QStringLiteral("end"));
      ASSERT_EQ(section->list()->keys(), keys);
      if (!view.archive) {
        const QList<FolderTab*> tabs = section->folderTabs()->tabs();
        ASSERT_EQ(tabs.size(), full.counts.size());
        for (qsizetype i = 0; i < tabs.size(); ++i)
          EXPECT_EQ(tabs[i]->count(), full.counts[i]) << "tab " << i;
      }
      // The rows on screen show their chats as they are now, in order.
      const auto [first, last] = section->list()->visibleRange();
      int y = -1;
      for (int i = first; i <= last; ++i) {
        QWidget* row = section->list()->widgetFor(keys[i]);
        ASSERT_NE(row, nullptr) << keys[i].toStdString();
        EXPECT_GE(row->y(), y);
        y = row->y() + row->height();
        if (!keys[i].startsWith('c')) continue;
        const qint64 id = keys[i].mid(1).toLongLong();
        ChatTile* t = section->tileOf(id);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(t->model() == chat_row::model(*app, *local(id), false)) << "chat " << id;
      }
    }
    section.reset();
  }
}

}  // namespace
}  // namespace lk::test

namespace lk::test {
namespace {

// A row on screen takes its chat's change in place, keeping its widgets, while
// its swipe actions and height stay; otherwise it is built again. Either way it
// shows the chat as it is now, at the height it lays out.
TEST_F(ChatsSectionTest, ARowOnScreenTakesItsChatsChangeInPlace) {
  const int a = addChat("private", {alice, bob});
  const int b = addChat("private", {alice, carol});
  say(a, bob, "one", clk.now());
  say(b, carol, "two", clk.now() - 5);
  viewerKeys(a).insert("unread", 2);
  show();
  struct Step {
    const char* what;
    int chat;
    std::function<void()> run;
    bool sameRow;
  };
  const QList<Step> steps = {
      {"a message in a chat already unread", a, [&] { arrive(a, bob, "still unread"); }, true},
      {"an own message in a read chat", b, [&] { arrive(b, alice, "mine"); }, true},
      {"the chat read: its swipe offers Unread now", a, [&] {
         StatePeer::handleEvent(*app, QJsonObject{{"type", "chat.read"},
                                                  {"payload", QJsonObject{{"chat_id", a},
                                                                          {"user_id", alice},
                                                                          {"message_id", double(_lastLive)}}}});
       }, false},
      {"a preview of two lines", b, [&] {
         arrive(b, alice, QString("A much longer line about the allotment, the weather, the tea and the "
                                  "neighbours' cat, which does not fit one line of the row"));
       }, false},
      {"a short preview again", b, [&] { arrive(b, alice, "short"); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ChatTile* before = tile(step.chat);
    ASSERT_NE(before, nullptr);
    const QPointer<ChatTile> watch(before);
    step.run();
    processEvents();
    ChatTile* now = tile(step.chat);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now == before && watch, step.sameRow);
    EXPECT_TRUE(now->model() == chat_row::model(*app, *local(step.chat), false));
    EXPECT_EQ(now->height(), now->heightForWidth(now->width()));
  }
}

// A message that brings a chat from below up to the top takes the row
// leaving the screen as it stands, moved, and the rows between move down;
// a row under the pointer leaves hidden. After each change every row shown
// holds its own chat in its place, a click there finds it, it paints as a row
// built for it, and no other row is left showing.
TEST_F(ChatsSectionTest, AChatBroughtUpTakesTheRowThatLeavesAndEveryRowShowsItsOwnChat) {
  appShots = true;
  const QList<int> chats = fillerChats(24);
  // Unread as the message will leave them: their rows offer the same swipe
  // actions. Counts of one and two digits: a row taken for another chat
  // shows a badge of another width.
  for (int i = 0; i < chats.size(); ++i)
    viewerKeys(chats[i]).insert("unread", 1 + (i * 7) % 12);
  show(true, 420, 640);
  VirtualList* list = section->list();
  const auto idAt = [&](int index) {
    const QString key = list->keyAt(index);
    return key.startsWith(QLatin1Char('c')) ? key.mid(1).toLongLong() : 0;
  };
  const auto painted = [](QWidget* w) {
    QImage out(w->size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    w->render(&out, QPoint(), QRegion(), {});
    return out;
  };
  const auto check = [&] {
    const auto [first, last] = list->visibleRange();
    ASSERT_GE(first, 0);
    QSet<QWidget*> rows;
    int bottom = -1;
    for (int i = first; i <= last; ++i) {
      SCOPED_TRACE(i);
      QWidget* row = list->widgetFor(list->keyAt(i));
      ASSERT_NE(row, nullptr);
      ASSERT_TRUE(row->isVisible());
      rows.insert(row);
      EXPECT_EQ(row->width(), list->viewport()->width());
      if (bottom >= 0) {
        EXPECT_EQ(row->y(), bottom);
      }
      bottom = row->geometry().bottom() + 1;
      const qint64 id = idAt(i);
      if (!id) continue;
      ChatTile* shown = section->tileOf(id);
      ASSERT_NE(shown, nullptr);
      EXPECT_TRUE(row == shown || row->isAncestorOf(shown));
      EXPECT_TRUE(shown->model() == chat_row::model(*app, *local(id), false));
      EXPECT_EQ(row->height(), shown->heightForWidth(shown->width()));
      if (row->y() >= 0 && row->geometry().bottom() < list->viewport()->height()) {
        QWidget* hit = appWindow->hitAt(appWindow->pointOf(shown));
        EXPECT_TRUE(hit == shown || shown->isAncestorOf(hit)) << describeWidget(hit).toStdString();
      }
      ChatTile fresh(nullptr, chat_row::model(*app, *local(id), false), {}, {}, shown->parentWidget());
      fresh.setLine(true);
      fresh.setGeometry(shown->geometry());
      EXPECT_EQ(painted(shown), painted(&fresh));
      // The badge is a widget of its own: it shows the chat's count, as one made for it.
      ChatBadge* badge = shown->badgeWidget();
      ChatBadge* made = fresh.badgeWidget();
      ASSERT_EQ(badge != nullptr, made != nullptr);
      if (badge) {
        EXPECT_EQ(badge->text(), made->text());
        EXPECT_EQ(badge->fill(), made->fill());
        EXPECT_EQ(badge->size(), made->sizeHint());
        EXPECT_TRUE(badge->isVisible());
      }
    }
    // Nothing else shows in the list.
    for (QObject* child : list->viewport()->children()) {
      auto* w = qobject_cast<QWidget*>(child);
      if (w && w->isVisible()) {
        EXPECT_TRUE(rows.contains(w)) << describeWidget(w).toStdString();
      }
    }
  };
  check();
  const auto lastShown = [&] { return list->widgetFor(list->keyAt(list->visibleRange().second)); };
  struct Step {
    const char* what;
    std::function<int()> chat;  // where the message goes
    bool pointerOnLeaving;
    bool takesLeaving;          // the chat's row may be the one that left
  };
  const QList<Step> steps = {
      {"the last chat", [&] { return chats.last(); }, false, true},
      {"the chat just below the screen", [&] { return int(idAt(list->visibleRange().second + 1)); }, false,
       true},
      {"a chat on screen", [&] { return int(idAt(4)); }, false, false},
      {"a chat from below, the pointer on the row leaving", [&] { return chats.at(10); }, true, false},
      {"the chat below again, the pointer gone",
       [&] { return int(idAt(list->visibleRange().second + 3)); }, false, true},
  };
  int taken = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int chat = step.chat();
    ASSERT_NE(chat, 0);
    QWidget* leaving = lastShown();
    if (step.pointerOnLeaving) {
      appWindow->move(appWindow->pointOf(leaving, QPoint(leaving->width() / 2, 4)));
    } else {
      // Away from every row: on the window's title.
      appWindow->move(QPoint(appWindow->widget()->width() / 2, 4));
    }
    appWindow->settle();
    ASSERT_EQ(leaving->underMouse(), step.pointerOnLeaving);
    const QPointer<QWidget> watch(leaving);
    arrive(chat, bob, QStringLiteral("up it comes"));
    appWindow->settle();
    ASSERT_NE(section->tileOf(chat), nullptr);
    const bool took = list->widgetFor(chats_section::chatKey(chat)) == leaving && watch;
    if (step.takesLeaving) {
      taken += took ? 1 : 0;
    } else {
      EXPECT_FALSE(took);
    }
    if (step.pointerOnLeaving) {
      EXPECT_TRUE(!watch || !leaving->isVisible());
    }
    check();
  }
  // A loaded machine may lay out in between; the row that left is taken at least once.
  EXPECT_GE(taken, 1);
}

// A changed row is given its height before its texts are laid out (at its
// next paint): the height must be the one the laid-out preview takes, for
// previews on each side of a line's width and those a width cannot tell.
TEST_F(ChatsSectionTest, ARowsHeightBeforeItsTextsAreLaidOutIsTheOneTheyTake) {
  const int chat = addChat("private", {alice, bob});
  say(chat, bob, "one", clk.now());
  show();
  QStringList texts;
  const QString words =
      QStringLiteral("Tea at four on the allotment, then the weather and the neighbours' cat");
  for (qsizetype n = 1; n <= words.size(); n += 2)
    texts.append(words.left(n));
  const QString wide = QStringLiteral("WAVAWAVAWAVAWAVAWAVAWAVAWAVAWAVAWAVAWAVAWAVA");
  for (qsizetype n = 4; n <= wide.size(); n += 4)
    texts.append(wide.left(n / 2) + QLatin1Char(' ') + wide.left(n / 2));
  texts << QStringLiteral("short   ") << QStringLiteral("short") + QString(60, QLatin1Char(' '))
        << QString(80, QLatin1Char('m')) << QStringLiteral("tab\tand more tabs\tat the end\t")
        << QStringLiteral("two\nlines") << QStringLiteral("one line then a break\n")
        << QStringLiteral("🍵🍵🍵 tea 🍵🍵🍵 and cake 🎂🎂🎂 for everyone 🎉🎉🎉🎉🎉🎉")
        << QStringLiteral("שלום לכולם, התה מוכן על השולחן ליד החלון")
        << QStringLiteral("مرحبا بالجميع، الشاي جاهز على الطاولة بجانب النافذة")
        << QStringLiteral("a") + QString(50, QChar(0x0301))
        << QStringLiteral(" leading blank and more words here");
  std::map<qsizetype, int> heightOfLines;
  // Again in wider and in narrower letters: widths measured in one font must not serve another.
  for (const double spacing : {100.0, 160.0, 70.0}) {
    SCOPED_TRACE(spacing);
    if (spacing != 100) {
      QFont font = section->font();
      font.setLetterSpacing(QFont::PercentageSpacing, spacing);
      section->setFont(font);
      processEvents();
    }
    for (const QString& text : std::as_const(texts)) {
      SCOPED_TRACE(text.toStdString());
      arrive(chat, bob, text);
      // The height the list gave the row before anything painted it.
      ChatTile* before = tile(chat);
      ASSERT_NE(before, nullptr);
      const int unpainted = before->height();
      processEvents();
      ChatTile* row = tile(chat);
      ASSERT_NE(row, nullptr);
      const int given = row->height();
      EXPECT_EQ(unpainted, given);
      const qsizetype lines = row->shownPreview().size();
      EXPECT_EQ(given, row->heightForWidth(row->width()));
      // The lines the preview was laid out in take the height rows of as many lines take.
      const auto known = heightOfLines.try_emplace(lines, given).first;
      EXPECT_EQ(given, known->second) << lines << " lines";
    }
  }
}

// What a row paints after each change of its chat, the theme or the width
// is what a row built for the chat then paints.
TEST_F(ChatsSectionTest, ARowPaintsEachChangeAsARowBuiltForItThen) {
  appShots = true;
  const int a = addChat("private", {alice, bob});
  say(a, bob, "hello", clk.now() - 1000);
  const int b = addChat("private", {alice, carol});
  say(b, carol, "later", clk.now() - 2000);
  QList<int> others;
  for (int i = 0; i < 14; ++i) {
    others.append(addChat("private", {alice, carol}));
    say(others.last(), carol, QStringLiteral("filler %1").arg(i), clk.now() - 3000 - i * 1000);
  }
  show(true, 420, 640);
  const auto flag = [&](int chat, const std::function<void(lk::Chat&)>& set) {
    set(*local(chat));
    app->notify(Change::ChatRow, chat);
  };
  // The row's own paint alone: its children are widgets of their own.
  const auto painted = [](QWidget* w) {
    QImage out(w->size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    w->render(&out, QPoint(), QRegion(), {});
    return out;
  };
  struct Step {
    const char* what;
    int chat;
    std::function<void()> run;
  };
  const QList<Step> steps = {
      {"a new message", a, [&] { arrive(a, bob, "the tea is ready on the table by the window, come"); }},
      {"a message that brings a chat from below", others.last(),
       [&] { arrive(others.last(), carol, "from the bottom of the list"); }},
      {"read", a, [&] { flag(a, [](lk::Chat& c) { c.unread = 0; }); }},
      {"unread again", a, [&] { arrive(a, bob, "more"); }},
      {"pinned", b, [&] { flag(b, [](lk::Chat& c) { c.pinned = true; }); }},
      {"muted", b, [&] { flag(b, [](lk::Chat& c) { c.muted = true; }); }},
      {"a draft", b, [&] { run(app->saveDraft(b, QStringLiteral("half a thought"), true)); }},
      {"the draft gone", b, [&] { run(app->saveDraft(b, QString(), true)); }},
      {"typing", a,
       [&] {
         StatePeer::handleEvent(
             *app,
             QJsonObject{{"type", "typing"}, {"payload", QJsonObject{{"chat_id", a}, {"user_id", bob}}}});
       }},
      {"the light theme", a, [&] { appWindow->setTheme(Brightness::light); }},
      {"a wider window", a, [&] { appWindow->resize(QSize(760, 640)); }},
      {"a narrower window", b, [&] { appWindow->resize(QSize(440, 640)); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    clk.advance(std::chrono::seconds(1));
    appWindow->settle();
    ChatTile* row = tile(step.chat);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(row->isVisible());
    const QImage shown = painted(row);
    ChatTile fresh(nullptr, chat_row::model(*app, *local(step.chat), false), {}, {}, row->parentWidget());
    fresh.setLine(true);
    fresh.setGeometry(row->geometry());
    EXPECT_TRUE(fresh.model() == row->model());
    EXPECT_EQ(fresh.height(), fresh.heightForWidth(fresh.width()));
    EXPECT_EQ(shown, painted(&fresh));
  }
}

// The archive row's names and count follow the archived chats one change at
// a time: a message to one of them, a chat leaving the archive, one entering
// it, one renamed. Its names are the archived chats' titles in list order,
// and the row paints them as the whole joined list elided.
TEST_F(ChatsSectionTest, TheArchiveRowFollowsItsChatsOneChangeAtATime) {
  const int live = addChat("private", {alice, bob});
  say(live, bob, "hi", clk.now());
  const QStringList names = {"Allotment society", "Шура", QString::fromUtf8("שלום עליכם"), "Bo",
                             QString::fromUtf8("Tea \xF0\x9F\x8D\xB5 club"), "Weather\nwatchers", "Zed"};
  QList<int> archived;
  for (int i = 0; i < 30; ++i) {
    const int id = addChat("group", {alice, bob}, names[i % names.size()] + QString::number(i));
    say(id, bob, "x", clk.now() - 1000 * (i + 1));
    viewerKeys(id).insert("archived", true);
    viewerKeys(id).insert("unread", i % 3);
    archived.append(id);
  }
  appShots = true;
  show();
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    processEvents();
    auto* row = qobject_cast<ArchiveRow*>(section->list()->widgetFor(chats_section::kArchiveKey));
    ASSERT_NE(row, nullptr);
    QStringList titles;
    qint64 unread = 0;
    for (const lk::Chat& c : app->chats) {
      if (!c.archived) continue;
      titles.append(chat_row::title(c));
      unread += chat_row::unread(c);
    }
    const QString whole = titles.join(", ");
    EXPECT_EQ(row->subtitle(), whole);
    EXPECT_EQ(row->countText(), unread > 0 ? QString::number(unread) : QString());
    ArchiveRow painted({}, {}, row->parentWidget());
    painted.setArchived(1, [whole](qsizetype) { return whole; }, unread);
    painted.setGeometry(row->geometry());
    EXPECT_EQ(row->grab().toImage(), painted.grab().toImage());
  };
  check("shown");
  for (const int i : {20, 29, 0}) {
    arrive(archived[i], bob);
    check("a message to an archived chat");
  }
  run(app->setChatFlags(*local(archived[5]), {.archived = false}));
  check("a chat leaving the archive");
  run(app->setChatFlags(*local(live), {.archived = true}));
  check("a chat entering the archive");
  run(app->renameChat(*local(archived[0]), "Renamed"));
  check("an archived chat renamed");
}

// Rows read their chats without handing them out to be changed: a refresh
// of every row shown leaves the chat list's order known, so the next
// message moves its chat alone instead of sorting every chat again (and
// the list then counting all of them again).
TEST_F(ChatsSectionTest, RowsReadTheirChatsWithoutCostingTheListItsOrder) {
  appShots = true;
  const QList<int> chats = fillerChats(24);
  show(true, 360, 1000);
  const auto [first, last] = section->list()->visibleRange();
  // More rows than the list follows chats handed out.
  ASSERT_GE(last - first + 1, 10);
  // The first message after the list was fetched puts it in order.
  arrive(chats[20], bob);
  processEvents();
  const quint64 shape = app->chats.shape();
  // Every row shown refreshed, then a message from below.
  app->notify(Change::Users);
  processEvents();
  arrive(chats.last(), bob, QStringLiteral("up it comes"));
  processEvents();
  EXPECT_EQ(app->chats.shape(), shape);
  QList<qint64> order;
  for (const lk::Chat& c : app->chats)
    order.append(c.id);
  EXPECT_EQ(section->visibleIds(), order);
  // Up to the top, below the pinned chats.
  const auto pinned = std::count_if(app->chats.begin(), app->chats.end(), [](const lk::Chat& c) { return c.pinned; });
  EXPECT_EQ(section->visibleIds().value(pinned), chats.last());
}

}  // namespace
}  // namespace lk::test
