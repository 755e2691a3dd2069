// The chat row's swipe buttons, menu, mute picker, confirmations and
// preview against the test server.

#include <QJsonArray>

#include <functional>

#include "accounts/report_sheet.h"
#include "home/row_actions.h"
#include "home/search_support.h"
#include "kit/swipe.h"

namespace lk::test {
namespace {

// Checks what a chat row offers and what each choice sends. The tests put chats and the viewer's
// flags into the test server's store, show the chats section, then start an action by swipe, by
// menu or straight through _chatDo, and answer the popup or dialog that opens. The result is read
// from two sides: the request bodies the server logged and the app's own copy of the chat.
// Requests go out asynchronously, so a test waits for them before it reads the log.
class RowActionsTest : public SearchFixture {
 protected:
  // Passing false leaves the chat without messages, for a test that compares the whole history and
  // must add each message itself.
  int privateChat(bool withMessage = true) {
    const int id = addChat("private", {alice, bob});
    if (withMessage) say(id, bob, "hi", clk.now());
    return id;
  }
  // Returns a copy, which does not follow later changes; a condition that waits for a change has
  // to call this again each time. An unknown id fails the test but still gives a default chat, so
  // nothing dereferences null.
  lk::Chat chat(int id) {
    const lk::Chat* c = app->chatById(id);
    EXPECT_NE(c, nullptr);
    return c ? *c : lk::Chat{};
  }
  static QStringList labels(const QList<SwipeAction>& actions) {
    QStringList out;
    for (const SwipeAction& a : actions)
      out.append(a.label);
    return out;
  }
  // Flattens the menu so that one list comparison covers order, dividers and the danger mark: a
  // dangerous "Leave group" becomes "Leave group!", and a divider becomes a lone dash.
  static QStringList menuTexts(const QList<row_actions::Entry>& entries) {
    QStringList out;
    for (const row_actions::Entry& e : entries)
      out.append(e.divider ? "—" : e.label + (e.danger ? "!" : ""));
    return out;
  }
  // Scrolls first because the list need not hold a widget for a row out of view. The result is
  // null when there is no widget or it is of another type, so callers check it.
  SwipeActions* swipeOf(int id) {
    section->list()->scrollToKey(chats_section::chatKey(id));
    return qobject_cast<SwipeActions*>(section->list()->widgetFor(chats_section::chatKey(id)));
  }
  // Drags a row past the point where letting go runs the action by itself, with no button tapped.
  // The ASSERT in here leaves just this helper, not the test that called it.
  void fullSwipe(int id, bool right) {
    SwipeActions* s = swipeOf(id);
    ASSERT_NE(s, nullptr);
    // The threshold depends on the number of buttons on that side. The start side has two in each
    // case tested here, while the end side varies, for example three for a group and two for saved
    // messages.
    const int n = right ? 2 : int(section->_swipeEnd(chat(id)).size());
    const double far = SwipeActions::threshold(n, s->width()) + 20;
    // The order matters: armed() has to be read while the drag is still held, before _end releases
    // it and the action runs.
    s->_start();
    s->_update(right ? far : -far);
    EXPECT_TRUE(s->armed());
    s->_end(0);
    settle();
  }
  QList<QByteArray> patches(int id) { return bodies("PATCH", "/chats/" + QString::number(id)); }
};

// Four chats cover both forms of each label. The list order is checked too, since the position of
// a button decides where it appears.
TEST_F(RowActionsTest, SwipeButtonsFollowTheChat) {
  const int saved = addChat("saved", {alice});
  const int group = addChat("group", {alice, bob}, "G");
  const int muted = privateChat();
  const int unread = privateChat();
  // privateChat already adds a message; these two chats come from addChat, so they get theirs
  // here.
  for (int id : {saved, group})
    say(id, alice, "x", clk.now());
  // Three flags on one chat let a single case show "Sound on", "Unpin" and "From archive"
  // together.
  viewerKeys(muted).insert("muted", true);
  viewerKeys(muted).insert("pinned", true);
  viewerKeys(muted).insert("archived", true);
  viewerKeys(unread).insert("unread", 2);
  show();
  struct Case {
    int id;
    QStringList start;
    QStringList end;
  };
  const QList<Case> cases = {
      {saved, {"Unread", "Pin"}, {"Delete", "To archive"}},
      {group, {"Unread", "Pin"}, {"Mute", "Leave", "To archive"}},
      {muted, {"Unread", "Unpin"}, {"Sound on", "Delete", "From archive"}},
      {unread, {"Mark read", "Pin"}, {"Mute", "Delete", "To archive"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(labels(section->_swipeStart(chat(c.id))), c.start) << c.id;
    EXPECT_EQ(labels(section->_swipeEnd(chat(c.id))), c.end) << c.id;
  }
  // Index 1 is "Leave" at the end side and "Pin" at the start side, as the group's case above
  // lists them.
  EXPECT_EQ(section->_swipeEnd(chat(group))[1].color, QColor::fromRgba(0xFFE5484D));
  EXPECT_EQ(section->_swipeStart(chat(group))[1].color, QColor::fromRgba(0xFF2FB36A));
}

// menuEntries works from the chat alone, so the chats are built by hand and neither the server nor
// a shown section takes part.
TEST_F(RowActionsTest, MenuRowsFollowTheChat) {
  lk::Chat saved;
  saved.type = "saved";
  lk::Chat group;
  group.type = "group";
  group.muted = true;
  group.archived = true;
  lk::Chat lonely;  // private without a peer
  lonely.unread = 1;
  lk::Chat withPeer;
  // An empty user is enough: having a peer at all is what adds "Report" and "Block user", as the
  // lonely chat without one shows.
  withPeer.peer = lk::User{};
  withPeer.pinned = true;
  struct Case {
    lk::Chat chat;
    QStringList want;
  };
  const QList<Case> cases = {
      {saved, {"Pin", "Mark as unread", "Preview", "—", "Archive", "—", "Clear history", "Delete chat!"}},
      {group,
       {"Pin", "Unmute", "Mark as unread", "Preview", "—", "Unarchive", "—", "Clear history",
        "Leave group!"}},
      {lonely,
       {"Pin", "Mute …", "Mark as read", "Preview", "—", "Archive", "—", "Clear history", "Delete chat!"}},
      {withPeer,
       {"Unpin", "Mute …", "Mark as unread", "Preview", "—", "Archive", "—", "Clear history", "Report",
        "Block user!", "Delete chat!"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(menuTexts(row_actions::menuEntries(c.chat)), c.want) << c.chat.type.toStdString();
}

TEST_F(RowActionsTest, TheRowMenuOpensOnAHoldAndRunsTheChoice) {
  const int id = privateChat();
  show();
  ChatTile* t = tile(id);
  ASSERT_NE(t, nullptr);
  // A right click is the mouse's way to the same menu that a hold opens.
  QTest::mouseClick(t, Qt::RightButton, {}, t->rect().center());
  PopupMenu* menu = waitLayer<PopupMenu>();
  ASSERT_NE(menu, nullptr);
  EXPECT_GE(menu->card().width(), row_actions::kMenuMinWidth);
  EXPECT_LE(menu->card().width(), row_actions::kMenuMaxWidth);
  // The choice is made by the entry's id, "pin", not by its visible label, which changes to
  // "Unpin" on a pinned chat.
  choose(QString("pin"));
  waitRequests("PATCH", "/chats/" + QString::number(id), 1);
  EXPECT_EQ(patches(id), QList<QByteArray>{R"({"pinned":true})"});
}

// Bodies are compared whole, so an extra key would fail as well. "Forever" sends -1, an hour sends
// an absolute time in milliseconds, unmuting sends 0, and turning off the sound sends silent
// without touching muted_until.
TEST_F(RowActionsTest, MuteSendsOnlyMutedUntilOrSilent) {
  // Each step on a chat of its own: a chat the server answers as muted unmutes at once.
  const int endless = privateChat();
  const int hour = privateChat();
  const int sound = privateChat();
  const int muted = privateChat();
  const int swiped = privateChat();
  viewerKeys(muted).insert("muted", true);
  viewerKeys(swiped).insert("muted", true);
  show();
  // "Forever" from the picker; the answer shows the chat muted.
  detached(section->_chatDo(chat(endless), "mute", QPoint(40, 40)));
  choose(QVariant(qint64(row_actions::kForever)));
  waitRequests("PATCH", "/chats/" + QString::number(endless), 1);
  EXPECT_TRUE(waitUntil([&] { return chat(endless).muted; }));
  // "For 1 hour" counts from when the picker opened, not from the choice.
  settle();
  detached(section->_chatDo(chat(hour), "mute", QPoint(40, 40)));
  // The picker has to be open before the clock moves, or its hour would be counted from the later
  // time.
  ASSERT_NE(waitLayer<PopupMenu>(), nullptr);
  // This local hides the fixture's list of opened chats for the rest of the test.
  const qint64 opened = clk.now();
  // Ninety seconds pass with the picker open. The value sent is still opened + kHourMs, with none
  // of the 90'000 added.
  clk.advance(90'000);
  choose(QVariant(opened + row_actions::kHourMs));
  waitRequests("PATCH", "/chats/" + QString::number(hour), 1);
  // "Disable sound" on a chat that is not muted.
  settle();
  detached(section->_chatDo(chat(sound), "mute", QPoint(40, 40)));
  choose(QVariant(qint64(row_actions::kToggleSound)));
  waitRequests("PATCH", "/chats/" + QString::number(sound), 1);
  EXPECT_EQ(patches(endless), QList<QByteArray>{R"({"muted_until":-1})"});
  EXPECT_EQ(patches(hour),
            QList<QByteArray>{QString(R"({"muted_until":%1})").arg(opened + row_actions::kHourMs).toUtf8()});
  EXPECT_EQ(patches(sound), QList<QByteArray>{R"({"silent":true})"});
  // A muted chat unmutes at once, from the menu's row and from the swipe's "Sound on".
  run(section->_chatDo(chat(muted), "mute", QPoint()));
  // Unmuting asks nothing, so run can drive the action to its end; the mute steps above are
  // detached because they wait for a choice.
  EXPECT_EQ(layer<PopupMenu>(), nullptr);
  run(section->_chatDo(chat(swiped), "quiet", QPoint()));
  EXPECT_EQ(patches(muted), QList<QByteArray>{R"({"muted_until":0})"});
  EXPECT_EQ(patches(swiped), QList<QByteArray>{R"({"muted_until":0})"});
  EXPECT_FALSE(chat(muted).muted);
  EXPECT_FALSE(chat(swiped).muted);
  // A dismissed picker does nothing.
  settle();
  detached(section->_chatDo(chat(sound), "mute", QPoint(40, 40)));
  dismiss();
  settle();
  // The one request is the silent one from the earlier step on this chat.
  EXPECT_EQ(patches(sound).size(), 1);
}

// A full swipe to the right marks an unread chat read and a read chat unread; one to the left runs
// the archive action.
TEST_F(RowActionsTest, FullSwipesMarkReadOrUnreadAndToggleTheArchive) {
  const int unread = privateChat();
  viewerKeys(unread).insert("unread", 3);
  const int read = privateChat();
  show();
  fullSwipe(unread, true);
  waitRequests("POST", "/chats/" + QString::number(unread) + "/read", 1);
  const QStringList paths = pathsOf(server.log());
  // indexOf gives -1 for a path that was not asked for, so load is checked against 0 first. Then
  // mark > load proves that the history was fetched before the chat was marked read.
  const int load = int(paths.indexOf("/chats/" + QString::number(unread) + "/messages?limit=60"));
  const int mark = int(paths.indexOf("/chats/" + QString::number(unread) + "/read"));
  EXPECT_GE(load, 0);
  EXPECT_GT(mark, load);
  fullSwipe(read, true);
  waitRequests("PATCH", "/chats/" + QString::number(read), 1);
  EXPECT_EQ(patches(read), QList<QByteArray>{R"({"marked_unread":true})"});
  fullSwipe(read, false);
  // The count covers the whole log for this chat: one PATCH from marking it unread and one from
  // archiving it.
  waitRequests("PATCH", "/chats/" + QString::number(read), 2);
  EXPECT_EQ(patches(read).last(), R"({"archived":true})");
  EXPECT_TRUE(waitUntil([&] { return chat(read).archived; }));
}

// A row scrolled off screen comes back showing another chat: its texts, its
// name, its tap and its swipe buttons are that chat's, never the one before.
// A row filled or taken for another chat keeps its swipe buttons only while
// they are the ones that chat's own would be: after each change of a chat
// that moves its buttons, and for rows that scrolled in for other chats.
TEST_F(RowActionsTest, EachRowsSwipeButtonsAreItsChatsAfterChangesAndScrolls) {
  QList<int> ids;
  // The remainders mix the states, so neighbouring rows need different buttons: chat 0 is an
  // unread, muted group, chat 1 a plain private chat, chat 7 muted only. Each message is a second
  // older than the one before, which gives the chats distinct times.
  for (int i = 0; i < 30; ++i) {
    const int id = addChat(i % 5 == 0 ? "group" : "private", {alice, bob}, i % 5 == 0 ? "G" : QString());
    say(id, bob, QStringLiteral("message %1").arg(i), clk.now() - i * 1000);
    if (i % 3 == 0) viewerKeys(id).insert("unread", 2);
    if (i % 7 == 0) viewerKeys(id).insert("muted", true);
    ids.append(id);
  }
  show();
  VirtualList* list = section->list();
  // Icon, label and colour are compared together, since a reused row could keep an old colour
  // under a right label.
  const auto parts = [](const QList<SwipeAction>& actions) {
    QStringList out;
    for (const SwipeAction& a : actions)
      out.append(a.icon + "|" + a.label + "|" + QString::number(a.color.rgba(), 16));
    return out;
  };
  // Compares the buttons each visible row holds with those built afresh from its chat. The row
  // count at the end keeps the check from passing when no widget was found.
  const auto check = [&](const char* when) {
    int rows = 0;
    for (qint64 id : section->visibleIds()) {
      auto* s = qobject_cast<SwipeActions*>(list->widgetFor(chats_section::chatKey(id)));
      if (!s) continue;
      ++rows;
      EXPECT_EQ(parts(s->startActions()), parts(section->_swipeStart(chat(int(id))))) << when << " " << id;
      EXPECT_EQ(parts(s->endActions()), parts(section->_swipeEnd(chat(int(id))))) << when << " " << id;
    }
    EXPECT_GT(rows, 3) << when;
  };
  check("shown");
  // Changes the app's copy directly, without a request. The notification is what tells the row
  // about it, and the events must run before the row is checked.
  const auto flag = [&](int id, const std::function<void(lk::Chat&)>& set) {
    set(*app->chatById(id));
    app->notify(Change::ChatRow, id);
    processEvents();
  };
  // Chat 0 starts with two unread, so clearing them turns "Mark read" into "Unread". Chats 1 to 3
  // likewise start without the flag they are given below.
  flag(ids[0], [](lk::Chat& c) { c.unread = 0; });
  check("read");
  flag(ids[1], [](lk::Chat& c) { c.markedUnread = true; });
  check("marked unread");
  flag(ids[2], [](lk::Chat& c) { c.pinned = true; });
  check("pinned");
  flag(ids[3], [](lk::Chat& c) { c.muted = true; });
  check("muted");
  // Steps of 40 make rows leave and enter a few at a time, and each stop is checked. The limit of
  // 100 steps ends the loop even if the offset stops growing.
  for (int i = 0; i < 100 && list->offset() < list->maxOffset(); ++i) {
    list->setOffset(list->offset() + 40);
    processEvents();
    check("scrolled down");
  }
  for (int i = 0; i < 100 && list->offset() > 0; ++i) {
    // A different step on the way back stops at other offsets than the way down; the last step is
    // held at 0.
    list->setOffset(std::max(0.0, list->offset() - 55));
    processEvents();
    check("scrolled up");
  }
}

TEST_F(RowActionsTest, ARowShowingAnotherChatActsForIt) {
  QList<int> ids;
  for (int i = 0; i < 30; ++i) {
    const int id = addChat("private", {alice, bob});
    say(id, bob, QStringLiteral("message %1").arg(i), clk.now() - i * 1000);
    ids.append(id);
  }
  show();
  VirtualList* list = section->list();
  // Remembers which chat each row widget showed at the top of the list. After scrolling, a widget
  // found here under another id is a reused one.
  QHash<QWidget*, qint64> first;
  for (qint64 id : section->visibleIds()) {
    if (QWidget* w = list->widgetFor(chats_section::chatKey(id))) first.insert(w, id);
  }
  ASSERT_FALSE(first.isEmpty());
  for (int i = 0; i < 100 && list->offset() < list->maxOffset(); ++i) {
    list->setOffset(list->offset() + 40);
    processEvents();
  }
  SwipeActions* again = nullptr;
  qint64 shown = 0;
  for (qint64 id : section->visibleIds()) {
    auto* s = qobject_cast<SwipeActions*>(list->widgetFor(chats_section::chatKey(id)));
    if (!s) continue;
    auto* t = qobject_cast<ChatTile*>(s->child());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->model().chatId, id);
    EXPECT_EQ(t->model().preview, chat_row::model(*app, chat(int(id)), false).preview);
    EXPECT_EQ(s->objectName(), "swipe" + QString::number(id));
    // Only a reused widget can prove the point, so the last one found is kept for the tap and the
    // swipe below.
    if (first.contains(s) && first.value(s) != id) {
      again = s;
      shown = id;
    }
  }
  ASSERT_NE(again, nullptr) << "a row that left shows a chat that came in";
  const qint64 before = first.value(again);
  // The tap and the swipe must both act on the chat now shown; the chat the widget showed before
  // must get no request.
  tap(again->child());
  EXPECT_EQ(opened, QList<qint64>{shown});
  fullSwipe(int(shown), true);
  waitRequests("PATCH", "/chats/" + QString::number(shown), 1);
  EXPECT_EQ(patches(int(shown)), QList<QByteArray>{R"({"marked_unread":true})"});
  EXPECT_TRUE(patches(int(before)).isEmpty());
}

// In these dialogs button 0 cancels and button 1 carries out the action. Each action is checked by
// the request that follows the answer.
TEST_F(RowActionsTest, ConfirmationsGuardClearDeleteAndLeave) {
  const int group = addChat("group", {alice, bob}, "Night owls");
  const int direct = privateChat();
  say(group, bob, "x", clk.now());
  show();
  // Cancel does nothing; the action button leaves with the title as the text.
  detached(section->_chatDo(chat(group), "leave", QPoint()));
  Dialog* d = waitLayer<Dialog>();
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->findChild<QLabel*>(), nullptr);
  QStringList texts;
  for (QLabel* l : d->findChildren<QLabel*>())
    texts.append(l->text());
  EXPECT_TRUE(texts.contains("Leave group"));
  EXPECT_TRUE(texts.join("|").contains("Night owls"));
  EXPECT_EQ(d->buttons()[1]->text(), "Leave");
  answer(0);
  settle();
  EXPECT_TRUE(asked("DELETE", "/chats/{id}/members/{user}").isEmpty());
  detached(section->_chatDo(chat(group), "leave", QPoint()));
  answer(1);
  waitRequests("DELETE", "/chats/{id}/members/{user}", 1);
  // Leaving is sent as removing a member, the viewer, so the path ends in alice's id.
  EXPECT_EQ(asked("DELETE", "/chats/{id}/members/{user}")[0].path,
            QString("/api/v1/chats/%1/members/%2").arg(group).arg(alice));
  settle();
  detached(section->_chatDo(chat(direct), "clear", QPoint()));
  answer(1);
  waitRequests("POST", "/chats/" + QString::number(direct) + "/clear", 1);
  settle();
  detached(section->_chatDo(chat(direct), "delete", QPoint()));
  answer(1);
  waitRequests("DELETE", "/chats/" + QString::number(direct), 1);
  // A deleted chat must also go from the app's own list, which happens after the request has been
  // answered.
  EXPECT_TRUE(waitUntil([&] { return app->chatById(direct) == nullptr; }));
}

TEST_F(RowActionsTest, AFailedActionShowsTheErrorAndChangesNothing) {
  const int id = privateChat();
  show();
  // The fault hits one PATCH to this chat. The toast shows the server's own message with its first
  // letter raised, and the pin must not stay set.
  server.fault("/api/v1/chats/" + QString::number(id), Response::error(500, "flags are down"), 1, "PATCH");
  run(section->_chatDo(chat(id), "pin", QPoint()));
  EXPECT_EQ(toastText(), "Flags are down");
  EXPECT_FALSE(chat(id).pinned);
}

TEST_F(RowActionsTest, PreviewFetchesTwentyWithoutTouchingTheHistory) {
  const int id = privateChat(false);
  // The chat began empty, so the preview must show exactly the four messages added here, oldest
  // first.
  say(id, alice, "mine", clk.now() - 30);
  say(id, bob, "theirs", clk.now() - 20);
  Message& clip = server.store().addMessage(id, bob, "");
  clip.createdAt = clk.now() - 10;
  clip.kind = "file";
  clip.extra.insert("file", QJsonObject{{"id", 3}, {"name", "plan.pdf"}, {"size", 10}});
  // A file message without a file record still gets a bubble: the paper clip with an empty name
  // after it.
  server.store().addMessage(id, bob, "").kind = "file";
  viewerKeys(id).insert("unread", 2);
  show();
  // The history is loaded and its ids noted first, then the log is cleared, so the one request
  // left in it is the preview's own.
  run(app->loadHistory(id));
  const QList<qint64> loaded = messageIds(id);
  server.clearLog();
  run(section->_chatDo(chat(id), "preview", QPoint()));
  auto* preview = waitLayer<ChatPreview>();
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(pathsOf(server.log()), QStringList{"/chats/" + QString::number(id) + "/messages?limit=20"});
  EXPECT_EQ(preview->bubbleTexts(), (QStringList{"mine", "theirs", "📎 plan.pdf", "📎 "}));
  // The fetched messages stay out of the chat's history, and looking at them does not lower the
  // unread count.
  EXPECT_EQ(messageIds(id), loaded);
  EXPECT_EQ(chat(id).unread, 2);
  // "Open" opens the chat like a tap on its row.
  auto* open = preview->openButton();
  QTest::mouseClick(open, Qt::LeftButton, {}, open->rect().center());
  EXPECT_EQ(opened, QList<qint64>{id});
  EXPECT_TRUE(asked("POST", "/chats/{id}/read").isEmpty());
}

TEST_F(RowActionsTest, APreviewOfTheWrongShapeShowsTheErrorAndNoDialog) {
  const int id = privateChat();
  show();
  // The answer is valid JSON but holds no messages, so the failure comes from reading it rather
  // than from an error status.
  server.fault("/api/v1/chats/" + QString::number(id) + "/messages", Response::json(QJsonObject{{"x", 1}}), 1,
               "GET");
  run(section->_chatDo(chat(id), "preview", QPoint()));
  EXPECT_EQ(layer<ChatPreview>(), nullptr);
  EXPECT_FALSE(toastText().isEmpty());
}

TEST_F(RowActionsTest, ReportAndBlockTakeTheFreshestCopyOfThePeer) {
  const int id = privateChat();
  show();
  // Only the copy in app->users gets the new name. The title "Report: Bob Fresh" shows that the
  // sheet looks there instead of using the peer stored with the chat.
  lk::User fresh = app->users.value(bob);
  fresh.displayName = "Bob Fresh";
  app->users.insert(bob, fresh);
  detached(section->_chatDo(chat(id), "report", QPoint()));
  BottomSheet* s = waitLayer<BottomSheet>();
  ASSERT_NE(s, nullptr);
  auto* sheet = qobject_cast<ReportSheet*>(s->content());
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->titleLabel()->text(), "Report: Bob Fresh");
  dismiss();
  settle();
  detached(section->_chatDo(chat(id), "block", QPoint()));
  answer(1);
  waitRequests("POST", "/blocks", 1);
  EXPECT_EQ(data->blocks.size(), 1);
  // The sheet was dismissed, so blocking afterwards must not have sent a report.
  EXPECT_TRUE(asked("POST", "/users/{id}/report").isEmpty());
}

}  // namespace
}  // namespace lk::test
