// Selection mode, deleting with its confirmation, forwarding the picked
// messages and the chat chooser.

#include <gtest/gtest.h>

#include <QScreen>

#include "common/list_rows.h"
#include "common/pixels.h"
#include "conversation/bubble.h"
#include "conversation/composer.h"
#include "conversation/menu_support.h"
#include "conversation/message_list.h"
#include "conversation/selection.h"

namespace lk::test {
namespace {

// The helpers act through the view, its pick bar and its dialogs. They read `view`, so a test has
// to open a chat before it calls them. Whatever waits for an answer from the user (the delete
// dialog, the chat chooser) runs as a detached task, and the test then plays the user: it waits
// for the dialog or sheet, presses something and checks the state, the notice and the requests the
// server logged.
class SelectionTest : public MenuFixture {
 protected:
  // The asserts leave only this helper, not the test: with an id that isn't loaded the failure is
  // recorded, the ids after it stay unpicked and the test goes on.
  void pickAll(std::initializer_list<qint64> ids) {
    for (qint64 id : ids) {
      const lk::Message* m = app->findMessage(view->chatId(), id);
      ASSERT_NE(m, nullptr);
      view->pick(*m);
    }
  }
  IconTap* bar(const QString& name) const { return view->pickBar()->button(name); }
  void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }
  // Starts deleting the loaded messages and waits for the dialog.
  bool askDelete(QList<qint64> ids, bool forAll) {
    QList<lk::Message> list;
    for (qint64 id : ids) {
      // Ids that aren't loaded are skipped here without a failure, unlike in pickAll, so a wrong
      // id only shows up later as a message that was never deleted.
      if (const lk::Message* m = app->findMessage(view->chatId(), id)) list.append(*m);
    }
    // The caller still has to answer the dialog this task opens, so it can't be waited for here.
    detached(view->deleteMessages(list, forAll));
    return waitUntil([this] { return dialog() != nullptr; });
  }
  // Null while no sheet is open. Tests wait for it to become non-null before they use the chooser
  // or rowOf.
  ChatPicker* picker() const { return sheet() ? sheet()->findChild<ChatPicker*>() : nullptr; }
  int rowOf(int chatId) const { return pickerRow(*app, picker(), chatId); }
};

TEST_F(SelectionTest, PicksShowOnTheRowsAndTheBar) {
  const int chat = chatWith(bob);
  const int a = say(chat, bob, "a", clk.now() - 5000);
  const int b = say(chat, alice, "b", clk.now() - 4000);
  open(chat);
  EXPECT_FALSE(view->pickBar()->isVisible());
  auto* composer = view->findChild<QWidget*>("composerText");
  ASSERT_NE(composer, nullptr);

  pickAll({a, b});
  // Compared as a set: the order in which messages were picked is not kept in the state.
  EXPECT_EQ(view->state().picked, QSet<qint64>({a, b}));
  EXPECT_TRUE(view->pickBar()->isVisible());
  EXPECT_EQ(view->pickBar()->label(), "Selected: 2");
  for (Pickable* p : view->list()->findChildren<Pickable*>()) {
    EXPECT_TRUE(p->selecting());
    EXPECT_TRUE(p->picked());
    // With the bubble letting the pointer through, a click lands on the Pickable around it and
    // toggles the row instead of acting on the bubble's content.
    EXPECT_TRUE(p->child()->testAttribute(Qt::WA_TransparentForMouseEvents)) << "the bubble takes no pointer";
  }

  // A tap on a row toggles its message.
  auto* row = qobject_cast<Pickable*>(view->list()->findChildren<Pickable*>().first());
  ASSERT_NE(row, nullptr);
  // The id is read from the row found, as findChildren gives no promise about which message comes
  // first.
  const qint64 tapped = row->messageId();
  click(row);
  EXPECT_FALSE(view->state().picked.contains(tapped));
  EXPECT_FALSE(row->picked());
  EXPECT_EQ(view->pickBar()->label(), "Selected: 1");

  // Ids whose messages went drop out of the count.
  app->messages[chat].clear();
  // The messages were cleared without a notice to the view, so the sync is called by hand. One id
  // is still picked at this point, but it has no message any more: the count falls from 1 to 0 and
  // every action goes off, while the bar itself stays until it is closed.
  view->syncPicks();
  EXPECT_EQ(view->pickBar()->label(), "Selected: 0");
  EXPECT_FALSE(bar("pickCopy")->isEnabled());
  EXPECT_FALSE(bar("pickForward")->isEnabled());
  EXPECT_FALSE(bar("pickDelete")->isEnabled());

  click(bar("pickClose"));
  EXPECT_TRUE(view->state().picked.isEmpty());
  EXPECT_FALSE(view->pickBar()->isVisible());
}

TEST_F(SelectionTest, ANarrowRowGrowsToHoldItsBubbleBesideTheMark) {
  const int chat = chatWith(bob);
  // Twelve times 22 characters gives 264, enough to take several lines in a window 360 wide.
  const int m = say(chat, bob, QString("a few words that wrap ").repeated(12), clk.now() - 1000);
  openAt(chat, {360, 700});
  auto* bubble = view->list()->findChild<Bubble*>();
  ASSERT_NE(bubble, nullptr);
  // Taken before picking, while the bubble still has the whole width of the row.
  const int before = bubble->height();
  pickAll({m});
  auto* pick = view->list()->findChild<Pickable*>();
  ASSERT_NE(pick, nullptr);
  // Picking puts the existing bubble into the Pickable instead of building a new one, so pointers
  // taken earlier still name the bubble on show.
  EXPECT_EQ(pick->child(), bubble);
  // The growth follows the manual clock and stands still unless the test moves it. Time goes on in
  // 50 ms steps until the row is as high as its present width asks for.
  ASSERT_TRUE(waitUntil([&] {
    clk.advance(std::chrono::milliseconds(50));
    return pick->height() >= pick->heightForWidth(pick->width());
  }));
  EXPECT_GT(pick->height(), before) << "narrower beside the mark, the bubble takes more lines";
}

// Rows get their mark's area only when picking starts. In the app's window,
// picking started from the hold menu grows the marks on the rows shown, which
// then look as rows built while picking; a tap anywhere on a row toggles it,
// and once picking ends the rows look and take input as before.
TEST_F(SelectionTest, MarksGrowOnTheRowsShownAsOnRowsBuiltWhilePicking) {
  const Brightness themesToTry[] = {Brightness::light, Brightness::dark};
  for (const Brightness brightness : themesToTry) {
    SCOPED_TRACE(brightness == Brightness::light ? "light" : "dark");
    const int chat = chatWith(bob);
    QList<int> ids;
    // Rows 0 and 3 are alice's and the other four bob's, so both sides of the chat are compared.
    // The times run from 40 minutes ago down to 6 minutes 40 seconds ago, which makes ids.last()
    // the newest message.
    for (int i = 0; i < 6; ++i)
      ids.append(say(chat, i % 3 ? bob : alice, QStringLiteral("Row %1 of the picking walk").arg(i),
                     clk.now() - (6 - i) * 400'000));
    openInApp(chat, brightness, kWideWindow);
    AppWindow& w = *appWindow;
    VirtualList* list = view->list();
    // What the window shows of the rows, from the first's top to the last's bottom.
    const auto shown = [&] {
      QWidget* win = window();
      // Uniting an empty QRect with another gives the other, so the first row found sets the area
      // and the later ones stretch it. Rows that aren't built are left out.
      QRect rows;
      for (int id : ids) {
        if (QWidget* r = row(id)) rows |= QRect(r->mapTo(win, QPoint(0, 0)), r->size());
      }
      // Both shots of a comparison get the same pixel format, so a difference can only come from
      // what is drawn.
      const QImage screen =
          win->screen()->grabWindow(win->winId()).toImage().convertToFormat(QImage::Format_RGB32);
      return screen.copy(rows);
    };
    // Looks the row up on every call, because a refresh replaces row widgets. Null when the row
    // isn't built or holds no bubble.
    const auto frameOf = [&](qint64 id) -> QWidget* {
      QWidget* r = row(id);
      auto* b = r ? r->findChild<Bubble*>() : nullptr;
      return b ? b->frame() : nullptr;
    };
    // Each of the four steps is as long as growing and filling together, with the window settled
    // in between, so that an animation started by an earlier step or by a new layout gets to its
    // end too. Shots taken sooner could catch a mark halfway.
    const auto rest = [&] {
      for (int i = 0; i < 4; ++i) {
        clk.advance(std::chrono::milliseconds(Pickable::kGrowMs + Pickable::kFillMs));
        w.settle();
      }
    };
    rest();
    EXPECT_EQ(list->findChild<Pickable*>(), nullptr) << "no mark's area before picking";
    // The look without marks; the last comparison of the round goes back to it.
    const QImage before = shown();

    // The hold menu's Select, as the user picks it.
    const qint64 first = ids.last();
    ASSERT_NE(frameOf(first), nullptr);
    ASSERT_TRUE(w.click(frameOf(first), Qt::RightButton));
    ASSERT_TRUE(waitMenu());
    ASSERT_NE(menuRow("Select"), nullptr);
    ASSERT_TRUE(w.click(menuRow("Select")));
    ASSERT_TRUE(waitUntil([&] { return view->state().picked == QSet<qint64>({first}); }));
    rest();
    const QImage grown = shown();
    // Gives the comparisons below their worth: if the shots couldn't tell rows with marks from
    // rows without, a difference of 0 would prove nothing.
    EXPECT_GT(worstDifference(before, grown), 0) << "the marks show";
    for (int id : ids) {
      auto* r = qobject_cast<MessageRow*>(row(id));
      ASSERT_NE(r, nullptr);
      ASSERT_NE(r->pick(), nullptr) << id;
      EXPECT_EQ(r->pick()->child()->x() - r->pick()->x(), Pickable::kBefore + Pickable::kMark + Pickable::kAfter)
          << "the bubble beside its mark";
    }

    // The same rows built anew while picking.
    QList<QWidget*> was;
    // The old pointers are kept only to be compared, never followed, as the refresh may delete the
    // widgets they name. The list knows rows by key, so each message id is first turned into its
    // key.
    for (int id : ids) {
      was.append(row(id));
      list->refresh(view->state().keys.value(id));
    }
    w.settle();
    // Makes sure every row really was replaced. Otherwise the next shot would compare the grown
    // rows with themselves.
    for (qsizetype i = 0; i < ids.size(); ++i)
      ASSERT_NE(row(ids.at(i)), was.at(i)) << "built anew";
    EXPECT_EQ(worstDifference(shown(), grown), 0);

    // A tap on another row's text toggles that row: its mark's area takes it, not the bubble.
    const qint64 other = ids.at(1);
    auto* otherRow = qobject_cast<MessageRow*>(row(other));
    ASSERT_NE(otherRow, nullptr);
    const QPoint onText = w.pointOf(frameOf(other));
    // Asks what lies under the point before clicking it: the text belongs to the bubble, yet the
    // Pickable must be what the pointer meets.
    EXPECT_EQ(w.hitAt(onText), otherRow->pick());
    w.click(onText);
    ASSERT_TRUE(waitUntil([&] { return view->state().picked == QSet<qint64>({first, other}); }));
    EXPECT_TRUE(otherRow->pick()->picked());

    // Picking ends: the marks shrink away, and the rows look and take input as before.
    ASSERT_TRUE(w.click(view->pickBar()->button("pickClose")));
    ASSERT_TRUE(waitUntil([&] { return view->state().picked.isEmpty(); }));
    rest();
    // Compared with the shot from before picking, so a leftover shift, mark or changed line break
    // would show.
    EXPECT_EQ(worstDifference(shown(), before), 0);
    for (int id : ids)
      EXPECT_TRUE(w.reaches(frameOf(id))) << id;
    ASSERT_TRUE(w.click(frameOf(first), Qt::RightButton));
    ASSERT_TRUE(waitMenu()) << "the hold menu again";
    menu()->close();
    w.settle();
    // Dropped so that the round with the other brightness starts without this round's view.
    view.reset();
  }
}

TEST_F(SelectionTest, CopyJoinsTheTextsInChatOrderWithoutPolls) {
  const int chat = chatWith(bob);
  const int a = say(chat, bob, "a", clk.now() - 5000);
  Message& poll = server.store().addMessage(chat, bob, "Lunch?");
  // Set before the chat is opened, so the view loads the message as a poll from the start.
  poll.kind = "poll";
  const int b = say(chat, alice, "b", clk.now());
  open(chat);
  // Picked newest first with the poll in between. The clipboard must still read "a", a blank line,
  // "b": the order comes from the chat, and the poll adds neither its text nor a second gap.
  pickAll({b, poll.id, a});
  ASSERT_TRUE(bar("pickCopy")->isEnabled());
  click(bar("pickCopy"));
  EXPECT_EQ(QApplication::clipboard()->text(), "a\n\nb");
  EXPECT_TRUE(view->state().picked.isEmpty());
  EXPECT_EQ(toastText(), "Copied");
  // The notice stands above the composer, clear of its attach key and field.
  Notice* notice = NoticeArea::of(root.get())->current();
  ASSERT_TRUE(notice);
  // The notice may still be moving, so the clock goes on until its bottom edge is more than half
  // of kBottomGap above the composer. The composer's top is mapped to the root to bring both into
  // the same coordinates.
  ASSERT_TRUE(waitUntil([&] {
    clk.advance(std::chrono::milliseconds(50));
    return notice->geometry().bottom() <
           view->composer()->mapTo(root.get(), QPoint(0, 0)).y() - Notice::kBottomGap / 2;
  })) << "notice bottom "
      << notice->geometry().bottom() << ", composer top "
      << view->composer()->mapTo(root.get(), QPoint(0, 0)).y();
}

TEST_F(SelectionTest, DeleteOffersEveryoneOnlyWhereAllowed) {
  // `role` is alice's role in the group. One message by somebody else is enough to decide for the
  // whole selection: a member who picks her own message together with carol's is not offered the
  // deletion for everyone, while an admin is.
  struct Case {
    const char* name;
    QString role;
    bool mineToo;
    bool everyone;
  } cases[] = {
      {"member, mine and theirs", "member", true, false},
      {"admin, mine and theirs", "admin", true, true},
      {"owner, theirs", "owner", false, true},
  };
  for (const Case& c : cases) {
    const int chat = group(c.role);
    // The owner's case uses bob's message, the other two carol's.
    const int theirs = say(chat, c.role == "owner" ? bob : carol, "theirs", clk.now() - 3000);
    const int mine = say(chat, alice, "mine", clk.now() - 2000);
    open(chat);
    if (c.mineToo) {
      pickAll({mine, theirs});
    } else {
      pickAll({theirs});
    }
    click(bar("pickDelete"));
    ASSERT_TRUE(waitUntil([this] { return dialog() != nullptr; })) << c.name;
    // The list is compared in order, so this also fixes Cancel as the first button and the widest
    // deletion as the last.
    QStringList expected{"Cancel", "Delete for me"};
    if (c.everyone) expected << "Delete for everyone";
    EXPECT_EQ(dialogButtons(), expected) << c.name;
    pressDialog("Cancel");
    // Leaves time for anything that follows the closing dialog, so a selection cleared late would
    // still be caught by the next check.
    processEvents(20ms);
    EXPECT_FALSE(view->state().picked.isEmpty()) << c.name << ": cancel keeps the selection";
  }
}

TEST_F(SelectionTest, NoForwardingOutOfASecretChat) {
  const int chat = chatWith(carol);
  // Both marks go into the store before the chat is opened, so the loaded chat already carries
  // them.
  server.store().chat(chat)->extra.insert("secret", true);
  server.store().chat(chat)->extra.insert("sec_init", alice);
  const int m = say(chat, carol, "between us", clk.now() - 1000);
  open(chat);
  pickAll({m});
  // Only the way out to other chats is shut. Copying and deleting stay on for the same picked
  // message.
  EXPECT_FALSE(bar("pickForward")->isEnabled());
  EXPECT_TRUE(bar("pickCopy")->isEnabled());
  EXPECT_TRUE(bar("pickDelete")->isEnabled());
}

TEST_F(SelectionTest, LocalCopiesGoWithoutARequest) {
  const int chat = chatWith(bob);
  open(chat);
  const lk::Message one = pendingCopy(chat, "one");
  const lk::Message two = pendingCopy(chat, "two");
  app->messages[chat] << one << two;
  // The copies were put straight into the app's list, and this notice is what tells the view about
  // them before they are picked.
  app->notify(Change::History, chat);
  pickAll({one.id, two.id});
  // A forward names its source by the message's id on the server, and neither of these two has
  // one.
  EXPECT_FALSE(bar("pickForward")->isEnabled());
  EXPECT_TRUE(bar("pickDelete")->isEnabled());
  click(bar("pickDelete"));
  ASSERT_TRUE(waitUntil([this] { return dialog() != nullptr; }));
  EXPECT_EQ(dialogButtons(), QStringList({"Cancel", "Delete for me", "Delete for everyone"}));
  // Opening the chat made requests of its own. They are cleared so the checks below see only what
  // the deletion asks for.
  server.clearLog();
  pressDialog("Delete for everyone");
  ASSERT_TRUE(waitUntil([&] { return app->messages.value(chat).isEmpty(); }));
  EXPECT_TRUE(view->state().picked.isEmpty());
  // Two nets: no request by any method under /messages/, and no DELETE to any path at all.
  EXPECT_TRUE(asked("*", "/messages/*").isEmpty());
  EXPECT_TRUE(server.requests("DELETE", "*").isEmpty());
}

TEST_F(SelectionTest, AFailureMidLoopStopsWithANotice) {
  struct Case {
    const char* name;
    bool everyone;
    Response r;
    // An empty notice means that its words aren't checked, only that one appears. The two 404
    // cases differ in their text: "page not found" is reported as a server that lacks the route,
    // while "message not found" is shown as the translated error.
    QString notice;
  } cases[] = {
      {"hide, 405", false, Response::error(405, "method not allowed"),
       "This server needs an update for that."},
      {"hide, 404 page", false, Response::error(404, "page not found"),
       "This server needs an update for that."},
      {"hide, 404", false, Response::error(404, "message not found"), i18n::trError("message not found")},
      {"delete, 500", true, Response::error(500, "boom"), i18n::trError("boom")},
      {"delete, no answer", true, Response::drop(), ""},
  };
  // In each round m1 goes through, m2 meets the prepared fault and m3 must never be asked for, so
  // the chat ends with m2 and m3. A new chat per round keeps the ids and the faulty path apart.
  for (const Case& c : cases) {
    const int chat = chatWith(bob);
    const int m1 = say(chat, alice, "m1", clk.now() - 3000);
    const int m2 = say(chat, alice, "m2", clk.now() - 2000);
    const int m3 = say(chat, alice, "m3", clk.now() - 1000);
    openAt(chat, {720, 780});
    server.clearLog();
    // Deleting for everyone is a DELETE on the message, deleting for oneself a POST to its /hide.
    // The fault has to sit on the path the pressed button leads to.
    const QString path = c.everyone ? QStringLiteral("/api/v1/messages/%1").arg(m2)
                                    : QStringLiteral("/api/v1/messages/%1/hide").arg(m2);
    server.fault(path, c.r);
    // Called with forAll true in each case: the dialog then has both deletions, and the case
    // chooses between them by the button it presses.
    ASSERT_TRUE(askDelete({m1, m2, m3}, true)) << c.name;
    pressDialog(c.everyone ? "Delete for everyone" : "Delete for me");
    ASSERT_TRUE(waitUntil([this] { return !toastText().isEmpty(); })) << c.name;
    if (!c.notice.isEmpty()) {
      EXPECT_EQ(toastText(), c.notice) << c.name;
    }
    EXPECT_EQ(messageIds(chat), QList<qint64>({m2, m3})) << c.name << ": the first went, the rest stay";
    const QString method = c.everyone ? "DELETE" : "POST";
    const QString m3path =
        c.everyone ? QStringLiteral("/messages/%1").arg(m3) : QStringLiteral("/messages/%1/hide").arg(m3);
    EXPECT_TRUE(asked(method.toLatin1(), m3path).isEmpty()) << c.name << ": nothing for the last";
    server.clearFaults();
  }
}

// Runs the chooser's filter on hand-made lists, with no view or server involved.
TEST_F(SelectionTest, ChooserCandidatesAndQuery) {
  auto chatOf = [](qint64 id, const QString& type, const QString& title) {
    lk::Chat c;
    c.id = id;
    c.type = type;
    c.title = title;
    return c;
  };
  lk::Chat secret = chatOf(1, "private", "Secret Sam");
  secret.secret = true;
  lk::Chat channel = chatOf(2, "group", "News");
  channel.broadcast = true;
  // Copied from the channel before it, so what matters between the two is the role: the one with
  // "admin" is offered, the one without it is not.
  lk::Chat myChannel = channel;
  myChannel.id = 3;
  myChannel.title = "My news";
  myChannel.role = "admin";
  const QList<lk::Chat> withSaved{secret,
                                  channel,
                                  chatOf(4, "private", "Bob"),
                                  myChannel,
                                  chatOf(5, "saved", ""),
                                  chatOf(6, "group", "Hikers")};
  QList<lk::Chat> noSaved = withSaved;
  // Index 4 is the "saved" chat, so both lists are otherwise equal.
  noSaved.removeAt(4);
  struct Case {
    const char* name;
    const QList<lk::Chat>* chats;
    QString query;
    // The row offered for Saved Messages while the list holds no such chat. It follows the query
    // as well: "mess" finds it, "zzz" doesn't.
    bool savedRow;
    // In the order offered. From the full list the saved chat moves from fifth place to the front,
    // 4, 3 and 6 keep the order of the list, and 1 and 2 fall out.
    QList<qint64> ids;
  } cases[] = {
      {"all, Saved first", &withSaved, "", false, {5, 4, 3, 6}},
      {"no Saved chat", &noSaved, "", true, {4, 3, 6}},
      {"query, any case", &withSaved, "NEWS", false, {3}},
      {"Saved by its name", &withSaved, "saved", false, {5}},
      {"Saved row by its name", &noSaved, "mess", true, {}},
      {"nobody", &noSaved, "zzz", false, {}},
      {"a secret chat is never offered", &withSaved, "sam", false, {}},
  };
  for (const Case& c : cases) {
    const chat_picker::Rows rows = chat_picker::filter(*c.chats, c.query);
    EXPECT_EQ(rows.savedRow, c.savedRow) << c.name;
    QList<qint64> ids;
    // The filter answers with indexes into the list it was given, so they mean something only
    // together with that same list.
    for (int i : rows.chats)
      ids.append(c.chats->at(i).id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST_F(SelectionTest, ChooserSearchAndEmptyState) {
  const int chat = chatWith(bob);
  group();
  const int text = say(chat, bob, "x", clk.now());
  open(chat);
  // The task waits for a choice in the sheet, which this test never makes.
  detached(view->forward(*app->findMessage(chat, text)));
  ASSERT_TRUE(waitUntil([this] { return picker() != nullptr; }));
  ChatPicker* p = picker();
  EXPECT_TRUE(p->rows().savedRow);
  // The Saved row, the chat with bob and the group: the row counts although no such chat exists
  // yet, and so does the chat the message comes from.
  EXPECT_EQ(p->countText(), "3");
  p->field()->setText("  HIK ");
  // Spaces at the ends are cut, but the letters stay as typed; case is ignored only when titles
  // are matched.
  EXPECT_EQ(p->query(), "HIK");
  EXPECT_EQ(p->countText(), "1");
  p->field()->setText("nobody here");
  EXPECT_EQ(p->countText(), "0");
  auto* empty = p->findChild<QLabel*>("pickerEmpty");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->text(), "Nobody found");
  sheet()->close();
  // Gives a send started by mistake the time to reach the server's log before the log is read.
  processEvents(20ms);
  EXPECT_TRUE(asked("POST", "/chats/*/messages").isEmpty()) << "dismissed: nothing sent";
}

TEST_F(SelectionTest, ForwardPickedToANewSavedChat) {
  const int chat = chatWith(bob);
  const int a = say(chat, bob, "a", clk.now() - 3000);
  const int b = say(chat, bob, "b", clk.now() - 2000);
  open(chat);
  const lk::Message local = pendingCopy(chat, "not yet");
  app->messages[chat] << local;
  app->notify(Change::History, chat);
  // The unsent copy is picked between the two real messages, to show that it is passed over and
  // doesn't stop the one after it.
  pickAll({a, local.id, b});
  // One picked message that the server knows is enough to turn the button on; with local copies
  // alone it stays off.
  ASSERT_TRUE(bar("pickForward")->isEnabled());
  click(bar("pickForward"));
  ASSERT_TRUE(waitUntil([this] { return picker() != nullptr; }));
  ASSERT_TRUE(picker()->rows().savedRow);
  detached(picker()->chooseSaved());
  ASSERT_TRUE(waitUntil([this] { return toastText() == "Forwarded → Saved Messages"; }));
  // The chat is created once, not once for each forwarded message.
  EXPECT_EQ(asked("POST", "/chats/saved").size(), 1);
  // Points into app->chats, so it is good only until that list changes. It is read right away.
  const lk::Chat* saved = nullptr;
  for (const lk::Chat& c : app->chats) {
    if (c.isSaved()) saved = &c;
  }
  ASSERT_NE(saved, nullptr);
  QList<qint64> from;
  // The requests are read in the order they were logged, so the check covers the order of
  // forwarding as well.
  for (const Request& r : asked("POST", QStringLiteral("/chats/%1/messages").arg(saved->id)))
    from.append(r.object().value("fwd_from").toInteger());
  EXPECT_EQ(from, QList<qint64>({a, b})) << "the local copy stays behind";
  EXPECT_TRUE(view->state().picked.isEmpty());
}

TEST_F(SelectionTest, ForwardingStopsAtTheFirstFailure) {
  const int chat = chatWith(bob);
  const int target = group();
  const int a = say(chat, bob, "a", clk.now() - 3000);
  const int b = say(chat, bob, "b", clk.now() - 2000);
  const int c = say(chat, bob, "c", clk.now() - 1000);
  open(chat);
  pickAll({a, b, c});
  int posts = 0;
  // Takes over sending to the target chat: the first message is stored, the second refused with
  // "full". The counter goes up before the check, so the refused request counts too, and a third
  // one would make it 3.
  server.routeAuthed("POST", QStringLiteral("/api/v1/chats/%1/messages").arg(target),
                     [&](const Request& r, User&) {
                       if (++posts == 2) return Response::error(500, "full");
                       Message& m = server.store().addMessage(target, alice, "");
                       m.fwdFrom = r.object().value("fwd_from").toInt();
                       return Response::json(m.toJson());
                     });
  click(bar("pickForward"));
  ASSERT_TRUE(waitUntil([this] { return picker() != nullptr; }));
  // chooseChat takes a row of the chooser, not a chat id. The row is negative when the chat isn't
  // listed, hence the assert before it is used.
  const int row = rowOf(target);
  ASSERT_GE(row, 0);
  picker()->chooseChat(row);
  ASSERT_TRUE(waitUntil([this] { return toastText() == i18n::trError("full"); }));
  EXPECT_EQ(posts, 2) << "nothing after the failure";
}

}  // namespace
}  // namespace lk::test
