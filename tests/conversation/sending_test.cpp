// Sending from the composer against the real AppState and the test server:
// the text as sent, staged files with caption and reply, the send menu, the
// radio route, sending later, edits, and what a failure puts back.

#include <gtest/gtest.h>
#include "common/shots.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTextEdit>

#include "attachments/schedule_ui.h"
#include "base/i18n.h"
#include "communities/secret.h"
#include "conversation/chat_support.h"
#include "conversation/composer.h"
#include "conversation/sending.h"
#include "kit/menu.h"
#include "kit/notices.h"
#include "server/send_routes.h"

namespace lk::test {
namespace {

TEST(SendingText, TrimsAndReplacesWholeWordEmoticons) {
  // An emoticon is replaced only when it stands as a word between spaces or at an end of the text.
  // "ok:)" and ":)." stay, and so does "a\n:)", since a line break doesn't count as a space here.
  // Case matters, as "xD" changes and "XD" doesn't. Spaces and line breaks inside the text are
  // kept; only the ends are trimmed.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {":)", "🙂"},
      {"ok :)", "ok 🙂"},
      {"  :)  ", "🙂"},
      {"a  :)", "a  🙂"},
      {"ok:)", "ok:)"},
      {":).", ":)."},
      {"XD", "XD"},
      {"xD", "😆"},
      {"a\n:)", "a\n:)"},
      {"<3 :D", "❤️ 😃"},
      {":-) ;) :( :P :O", "🙂 😉 🙁 😛 😮"},
      {"a\n\nb  c", "a\n\nb  c"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sending::prepareText(QString::fromUtf8(c.in), true), QString::fromUtf8(c.out)) << c.in;
  EXPECT_EQ(sending::prepareText(" ok :) ", false), "ok :)") << "replacement off: only trimmed";
}

TEST(ScheduleWhen, TodayTomorrowOrTheDate) {
  ManualClock clk;
  // Late in the evening on purpose: 09:05 on the next day is only 10 hours 35 minutes away and
  // still has to read "tomorrow", as the calendar day decides and not a span of 24 hours.
  const QDateTime now(QDate(2026, 3, 10), QTime(22, 30));
  clk.set(now.toMSecsSinceEpoch());
  // Installed for the whole process, since whenText takes no "now" and gets the current day from
  // the clock.
  clock::install(&clk);
  // The expected texts are English words and dates, so the language can't be left to the machine.
  i18n::setPlatformLocale("en");
  EXPECT_EQ(schedule_ui::whenText(QDateTime(QDate(2026, 3, 10), QTime(23, 0))), "today, 23:00");
  EXPECT_EQ(schedule_ui::whenText(QDateTime(QDate(2026, 3, 11), QTime(9, 5))), "tomorrow, 09:05");
  EXPECT_EQ(schedule_ui::whenText(QDateTime(QDate(2026, 3, 13), QTime(7, 0))), "Fri, Mar 13, 07:00");
  // The clock is a local of this test. Left installed, it would be a dangling pointer for the
  // tests that follow.
  clock::install(nullptr);
}

// Tests type into the real composer, run its tasks to their end and then look in three places: the
// composer's state, the posts the server logged, and `handed`, which takes the arguments of each
// send from a probe. The seams and the probe are shared by the whole process, so they are reset
// both before and after each test.
class SendingTest : public ChatViewFixture {
 protected:
  void SetUp() override {
    // The base comes first, because it sets up the server that the send routes are added to.
    ChatViewFixture::SetUp();
    sendData = installSendRoutes(server);
    schedule_ui::seams() = {};
    sending::probe() = {};
    // Holds `this`, so it must be gone before the fixture is. TearDown therefore clears the probe
    // before it calls the base.
    sending::probe().sent = [this](const QString& text, const SendArgs& args) {
      handed.append({text, args});
    };
  }
  void TearDown() override {
    schedule_ui::seams() = {};
    sending::probe() = {};
    ChatViewFixture::TearDown();
  }

  Composer* composer() const { return view->composer(); }
  QString text() const { return view->state().input.toPlainText(); }
  void setText(const QString& t) {
    composer()->field()->setPlainText(t);
    // Lets whatever follows a change of the text run before the test goes on.
    processEvents();
  }
  // Reads the server's log, not the app's messages, so copies that never left the app don't appear
  // here.
  QList<QJsonObject> posts(int chat) const {
    QList<QJsonObject> out;
    for (const Request& r : asked("POST", QStringLiteral("/chats/%1/messages").arg(chat)))
      out.append(r.json.toObject());
    return out;
  }
  QString toastText() {
    // A new notice takes the place of the one showing once that one has gone.
    clk.advance(400);
    processEvents();
    auto* area = NoticeArea::of(root.get());
    return area && area->current() ? area->current()->text() : QString();
  }
  // The extra fields go into the store before any test opens the chat. Bob's message from a minute
  // ago is the last one loaded, and tests use it as the message to reply to.
  int privateChat(QJsonObject extra = {}) {
    const int chat = addChat("private", {alice, bob});
    for (auto it = extra.begin(); it != extra.end(); ++it)
      server.store().chat(chat)->extra.insert(it.key(), it.value());
    say(chat, bob, "hello", clk.now() - 60'000);
    return chat;
  }
  // Opens the send menu and answers its row texts; leaves it open.
  QStringList openMenu() {
    // Menus opened earlier may still exist as children of the root, so a new one is recognised by
    // the count going up. If it doesn't, no menu came and the answer is an empty list.
    const qsizetype before = root->findChildren<PopupMenu*>().size();
    // Kept in the fixture because the task ends only when the menu is answered, which happens
    // later in choose or dismiss.
    menuTask.emplace(composer()->sendMenu());
    processEvents();
    clk.advance(300);
    processEvents();
    const QList<PopupMenu*> menus = root->findChildren<PopupMenu*>();
    if (menus.size() <= before) return {};
    PopupMenu* menu = menus.last();
    QStringList out;
    for (MenuRow* row : menu->rows())
      out.append(row->text());
    return out;
  }
  void choose(const QString& row) {
    ASSERT_FALSE(root->findChildren<PopupMenu*>().isEmpty());
    PopupMenu* menu = root->findChildren<PopupMenu*>().last();
    for (MenuRow* r : menu->rows()) {
      // Compared by the exact text. If no row has it, nothing is clicked and the menu stays open,
      // so the test fails on what it expected the choice to do.
      if (r->text() == row) QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(20, 20));
    }
    clk.advance(300);
    processEvents();
  }
  // A click outside the open menu.
  void dismiss() {
    ASSERT_FALSE(root->findChildren<PopupMenu*>().isEmpty());
    PopupMenu* menu = root->findChildren<PopupMenu*>().last();
    // The popup is larger than the card it draws, so a point in its own corner lies beside the
    // card.
    QTest::mouseClick(menu, Qt::LeftButton, {}, QPoint(5, 5));
    clk.advance(300);
    processEvents();
  }
  // Empty when a file can't be written, which callers assert on. The files live in the caller's
  // directory, so that has to outlast the send. Each file is closed at the end of its round, which
  // gets its data to disk before anything reads it.
  std::optional<QList<StagedFile>> stage(const QTemporaryDir& dir, int n) {
    QList<StagedFile> files;
    for (int i = 0; i < n; ++i) {
      const QString path = dir.filePath(QStringLiteral("f%1.txt").arg(i));
      QFile f(path);
      if (!f.open(QIODevice::WriteOnly)) return std::nullopt;
      f.write("data");
      files.append(StagedFile{path, {}});
    }
    view->state().staged = files;
    // The files were set in the state directly, without the composer's own way of adding them, so
    // the view has to be built again to show them.
    view->rebuild();
    return files;
  }

  struct Handed {
    QString text;
    SendArgs args;
  };
  std::shared_ptr<SendData> sendData;
  QList<Handed> handed;
  std::optional<QCoro::Task<>> menuTask;
};

TEST_F(SendingTest, ANewTextGoesTrimmedAndEmptiesTheComposer) {
  const int chat = privateChat();
  open(chat);
  const lk::Message reply = app->messages.value(chat).last();
  view->state().replyTo = reply;
  // Saved beforehand so that the empty draft at the end shows the send cleared it, not that there
  // never was one.
  run(app->saveDraft(chat, "old draft"));
  setText("  a\n\nb  c :)  ");
  run(composer()->send());
  ASSERT_EQ(posts(chat).size(), 1);
  // The ends are trimmed and the emoticon replaced, but the blank line and the two spaces inside
  // stay as typed.
  EXPECT_EQ(posts(chat)[0].value("text").toString(), QString::fromUtf8("a\n\nb  c 🙂"));
  EXPECT_EQ(posts(chat)[0].value("reply_to").toInt(), reply.id);
  EXPECT_EQ(text(), "");
  EXPECT_FALSE(view->state().replyTo.has_value());
  EXPECT_EQ(app->draftOf(chat), "");
  // A timer still running would later save a draft for a message that has already gone.
  EXPECT_FALSE(view->state().draftTimer->isActive());
}

TEST_F(SendingTest, ThreeStagedFilesCarryCaptionAndReplyOnTheFirstOnly) {
  const int chat = privateChat();
  open(chat);
  const lk::Message reply = app->messages.value(chat).last();
  QTemporaryDir dir;
  ASSERT_TRUE(stage(dir, 3));
  view->state().replyTo = reply;
  setText("c");
  run(composer()->send());
  const QList<QJsonObject> sent = posts(chat);
  ASSERT_EQ(sent.size(), 3);
  EXPECT_EQ(sent[0].value("text").toString(), "c");
  EXPECT_EQ(sent[0].value("reply_to").toInt(), reply.id);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(sent[i].value("text").toString(), "") << i;
    EXPECT_TRUE(sent[i].value("reply_to").isNull()) << i;
  }
  // Each file was uploaded first, and its post names it by the number the server gave it.
  for (const QJsonObject& s : sent)
    EXPECT_TRUE(s.value("file_id").isDouble());
  EXPECT_TRUE(view->state().staged.isEmpty());
}

TEST_F(SendingTest, AnUnreadableFileStaysFailedAndTheNextStillGoes) {
  const int chat = privateChat();
  open(chat);
  QTemporaryDir dir;
  ASSERT_TRUE(stage(dir, 3));
  // Removed after staging, so the composer still lists three files and finds the middle one
  // missing only when it sends. That leaves two posts, and the third file goes in spite of the
  // failure before it.
  QFile::remove(dir.filePath("f1.txt"));
  run(composer()->send());
  EXPECT_EQ(posts(chat).size(), 2);
  const QList<lk::Message> list = app->messages.value(chat);
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const lk::Message& m) { return m.failed; }))
      << "the unreadable one stays, marked failed";
}

TEST_F(SendingTest, TheSendMenuByChat) {
  const int plain = privateChat();
  const int secret = privateChat({{"secret", true}, {"sec_b", "b"}});
  const QString slot = "secret:" + app->account->key();
  // The slot holds a JSON object from chat id to key. It has to be written before load() reads it;
  // without a key the secret chat would show the SecretNoKey widget, and there would be no
  // composer to test.
  run(app->secretStore().secretWrite(
      slot, QStringLiteral("{\"%1\":\"key:%2\"}").arg(secret).arg(QString(QByteArray(32, 's').toBase64()))));
  run(app->secrets().load());
  run(app->refreshChats());
  ASSERT_TRUE(app->secrets().has(secret));

  open(plain, Brightness::dark, {720, 780}, false);
  setText("x");
  EXPECT_EQ(openMenu(), (QStringList{"Send without sound", "Send later"}));
  const QRect card = root->findChildren<PopupMenu*>().last()->card();
  EXPECT_GE(card.width(), 210);
  EXPECT_LE(card.width(), 340);
  // The button is mapped to the root's coordinates so it can be compared with the card.
  const QRect button(composer()->sendButton()->mapTo(root.get(), QPoint()), composer()->sendButton()->size());
  EXPECT_LE(card.right(), button.right()) << "anchored 1 px inside the button's right edge";
  EXPECT_LT(card.bottom(), button.top()) << "above the button";
  choose("Send without sound");
  // The send belongs to the menu's task, which goes on after the row is clicked, so the post may
  // arrive a little later.
  ASSERT_TRUE(waitUntil([&] { return posts(plain).size() == 1; }));
  EXPECT_TRUE(posts(plain)[0].value("silent").toBool());

  open(secret, Brightness::dark, {720, 780}, false);
  ASSERT_EQ(view->findChild<SecretNoKey*>(), nullptr);
  setText("x");
  // The same text in a secret chat gets no "Send later".
  EXPECT_EQ(openMenu(), QStringList{"Send without sound"});
  dismiss();
  EXPECT_EQ(text(), "x") << "a dismissed menu sends nothing";

  // An edit has no menu.
  run(app->send(plain, "mine"));
  open(plain, Brightness::dark, {720, 780}, false);
  composer()->startEdit(app->messages.value(plain).last());
  // Earlier menus may still be around, but no new one appeared, which openMenu answers with an
  // empty list.
  EXPECT_TRUE(openMenu().isEmpty());
}

TEST_F(SendingTest, SendByRadioForcesTheRouteOnceAndLeavesTheToggleOff) {
  const int chat = privateChat();
  // The first flag stands for one's own radio, the second for one at the other end; only with both
  // is the route offered. Set before the chat is opened, so the toggle is there from the start.
  sending::probe().radio = std::pair{true, true};
  open(chat);
  ASSERT_TRUE(composer()->radioToggle()->isVisible());
  setText("over");
  EXPECT_EQ(openMenu(), (QStringList{"Send without sound", "Send by radio", "Send later"}));
  choose("Send by radio");
  // The route is visible in the arguments handed over, so the probe is waited for and not a post
  // on the server.
  ASSERT_TRUE(waitUntil([&] { return handed.size() == 1; }));
  EXPECT_TRUE(handed[0].args.viaRadio);
  // The menu sends this one message by radio and leaves the toggle alone, so the next plain send
  // must not inherit the route.
  EXPECT_FALSE(view->state().radioOn);
  setText("plain");
  run(composer()->send());
  ASSERT_EQ(handed.size(), 2);
  EXPECT_FALSE(handed[1].args.viaRadio) << "only once";

  // The toggle, unlike the menu row, lasts: it holds for the sends that follow until it is pressed
  // again.
  composer()->pressRadio();
  EXPECT_TRUE(view->state().radioOn);
  EXPECT_EQ(toastText(), "By radio: on");
  setText("again");
  run(composer()->send());
  EXPECT_TRUE(handed.last().args.viaRadio);
  composer()->pressRadio();
  EXPECT_EQ(toastText(), "By radio: off");
}

TEST_F(SendingTest, RadioToggleWithoutAPeerRadioExplains) {
  struct Case {
    const char* type;
    const char* notice;
  } cases[] = {{"private", "The other person has no radio connected"},
               {"group", "Nobody else in this chat has a radio connected"}};
  // One's own radio is there and the other end has none: pressing the toggle only explains why and
  // leaves it off, and the menu leaves out its radio row. The words of the notice depend on the
  // type of chat.
  sending::probe().radio = std::pair{true, false};
  for (const Case& c : cases) {
    const int chat = addChat(c.type, {alice, bob});
    open(chat);
    composer()->pressRadio();
    EXPECT_FALSE(view->state().radioOn) << c.type;
    EXPECT_EQ(toastText(), c.notice);
    setText("x");
    EXPECT_FALSE(openMenu().contains("Send by radio")) << c.type;
    dismiss();
  }
}

TEST_F(SendingTest, ScheduleFailureKeepsEverythingSuccessEmptiesIt) {
  const int chat = privateChat();
  open(chat);
  const lk::Message reply = app->messages.value(chat).last();
  // The day after the manual clock's today, which is why the notice below can be expected to say
  // "tomorrow".
  const QDateTime when(QDateTime::fromMSecsSinceEpoch(clk.now()).date().addDays(1), QTime(9, 5));
  // Answers in place of the user choosing a time.
  schedule_ui::seams().sendTime = [when](std::optional<QDateTime>) { return std::optional<QDateTime>(when); };
  QTemporaryDir dir;
  ASSERT_TRUE(stage(dir, 2));
  view->state().replyTo = reply;
  setText("later");
  // Used up by one POST: the first attempt is refused and the second meets the real route.
  server.fault(QStringLiteral("/api/v1/chats/%1/scheduled").arg(chat),
               Response::error(400, "files cannot be scheduled in this chat"), 1, "POST");
  run(composer()->scheduleCurrent());
  EXPECT_EQ(text(), "later");
  EXPECT_TRUE(view->state().replyTo.has_value());
  EXPECT_EQ(view->state().staged.size(), 2);
  EXPECT_EQ(toastText(), "Files cannot be scheduled in this chat");

  run(composer()->scheduleCurrent());
  // One refused request from the first attempt, which stopped at its first file, then one for each
  // of the two files in the second: 1 + 2 = 3.
  EXPECT_EQ(asked("POST", QStringLiteral("/chats/%1/scheduled").arg(chat)).size(), 1 + 2);
  EXPECT_EQ(text(), "");
  EXPECT_FALSE(view->state().replyTo.has_value());
  EXPECT_TRUE(view->state().staged.isEmpty());
  EXPECT_EQ(app->draftOf(chat), "");
  EXPECT_EQ(toastText(), "Scheduled: tomorrow, 09:05");
  // Nothing went out as an ordinary message along the way.
  EXPECT_TRUE(posts(chat).isEmpty());

  // No time chosen: nothing happens.
  schedule_ui::seams().sendTime = [](std::optional<QDateTime>) { return std::optional<QDateTime>(); };
  setText("kept");
  run(composer()->scheduleCurrent());
  EXPECT_EQ(text(), "kept");
}

TEST_F(SendingTest, AnEditGoesPreparedAndAFailedOneComesBack) {
  const int chat = privateChat();
  open(chat);
  run(app->send(chat, "first"));
  const lk::Message mine = app->messages.value(chat).last();
  composer()->startEdit(mine);
  // Only spaces, so nothing is left after trimming. The edit stays open and no request goes out,
  // which the count of a single PATCH below confirms as well.
  setText("   ");
  run(composer()->send());
  EXPECT_TRUE(view->state().editing.has_value()) << "an emptied edit does nothing";
  setText(" fixed :) ");
  run(composer()->send());
  ASSERT_EQ(asked("PATCH", QStringLiteral("/messages/%1").arg(mine.id)).size(), 1);
  EXPECT_EQ(
      asked("PATCH", QStringLiteral("/messages/%1").arg(mine.id))[0].json.toObject().value("text").toString(),
      QString::fromUtf8("fixed 🙂"));
  EXPECT_FALSE(view->state().editing.has_value());
  EXPECT_EQ(text(), "");

  server.fault(QStringLiteral("/api/v1/messages/%1").arg(mine.id), Response::error(500, "edit broke"), 1,
               "PATCH");
  // Taken from the app again, since `mine` still holds the text from before the first edit.
  composer()->startEdit(app->messages.value(chat).last());
  setText("again");
  run(composer()->send());
  // The server's "edit broke" is shown with a capital letter, as errors from the server are in the
  // scheduling test too.
  EXPECT_EQ(toastText(), "Edit broke");
  ASSERT_TRUE(view->state().editing.has_value()) << "edit mode is back";
  EXPECT_EQ(view->state().editing->id, mine.id);
  EXPECT_EQ(text(), "again");
}

TEST_F(SendingTest, ARefusedTextComesBackWithItsReply) {
  // A sealed chat whose key never came: AppState refuses before staging (code 0).
  const int chat = privateChat({{"sealed", true}});
  open(chat);
  const lk::Message reply = app->messages.value(chat).last();
  view->state().replyTo = reply;
  setText("secret plan");
  run(composer()->send());
  EXPECT_TRUE(posts(chat).isEmpty());
  EXPECT_FALSE(toastText().isEmpty());
  EXPECT_EQ(text(), "secret plan");
  ASSERT_TRUE(view->state().replyTo.has_value());
  EXPECT_EQ(view->state().replyTo->id, reply.id);
}

TEST_F(SendingTest, AStickerGoesAsAReplyAndTheBarGoesAtOnce) {
  const int chat = privateChat();
  open(chat);
  const lk::Message reply = app->messages.value(chat).last();
  view->state().replyTo = reply;
  composer()->sendSticker(StickerChoice{std::nullopt, QStringLiteral("assets/stickers/none.tgs")});
  // Checked right after the call with no events processed in between: the reply is taken off
  // before the sticker is sent, and so also when sending fails, as it does here.
  EXPECT_FALSE(view->state().replyTo.has_value());
  EXPECT_TRUE(waitUntil([&] { return !toastText().isEmpty(); })) << "a missing asset is shown";
}

TEST_F(SendingTest, SendMenuScreenshots) {
  const QString folder = QStringLiteral(LK_CONVERSATION_SHOTS);
  // Creates the folder, with its parents, if it isn't there yet.
  QDir().mkpath(folder);
  const int chat = privateChat();
  run(app->refreshChats());
  // Both radios present, so the picture shows the menu at its longest, with all three rows.
  sending::probe().radio = std::pair{true, true};
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    open(chat, b, {720, 780}, false);
    setText("See you at nine");
    ASSERT_EQ(openMenu().size(), 3);
    saveShot(root.get(),
             folder + "/composer-send-menu-" + (b == Brightness::dark ? "dark" : "light") + ".png");
    // Closes the menu, and with it the task waiting on it, before the next round opens the chat in
    // the other brightness.
    dismiss();
  }
}

}  // namespace
}  // namespace lk::test
