// The attachment panel against the real AppState and the test server: its
// tabs and size, the order of picked files with caption, reply and album
// mark, the recent lists, the Poll and Checklist tabs and their sends.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include "attachments/attach_panel.h"
#include "attachments/attach_support.h"
#include "common/app_window.h"
#include "attachments/attach_ui.h"
#include "attachments/contact_tab.h"
#include "attachments/location_tab.h"
#include "attachments/map_view.h"
#include "base/audio_length.h"
#include "base/platform.h"
#include "communities/secret.h"
#include "core/special.h"
#include "core/track_info.h"
#include "kit/still_shown.h"
#include "shared/header.h"
#include "server/tile_routes.h"

namespace lk::test {
namespace {

// Each open() replaces both shared flags, so taken and closed() speak of the panel opened last. A
// test that opens several panels waits for closed() before the next open(), otherwise the earlier
// panel's result is lost.
class AttachPanelTest : public AttachFixture {
 protected:
  // The hooks set by tests are lambdas that capture the test's locals by reference. Those locals
  // are gone by the time this runs, so the hooks are emptied before the base fixture is taken
  // down.
  void TearDown() override {
    attach::seams() = {};
    AttachFixture::TearDown();
  }

  // Opens the panel as the composer does; the task completes when it closes.
  AttachPanel* open(qint64 chatId, bool rich = true, std::optional<qint64> reply = std::nullopt,
                    const QString& caption = "cap") {
    // A test that has already called show() for a theme or the app window keeps that window; the
    // others get a default one here.
    if (!host()) show();
    // addChat and the secret-chat setup write to the server's store, so the app has to fetch the
    // chats before the panel is opened on one of them.
    run(app->refreshChats());
    // Null would not do here: the flag is handed to the panel and also read by the test, so both
    // sides hold the same bool. A new one per open starts again at false.
    taken = std::make_shared<bool>(false);
    // Shared: a panel still open at the end of a test closes after the fixture has gone.
    closedFlag = std::make_shared<bool>(false);
    // The lambda captures nothing and takes the task and the flag as parameters. Parameters live
    // in the coroutine's frame, so they outlast the temporary lambda when the co_await resumes
    // much later.
    [](QCoro::Task<> t, std::shared_ptr<bool> done) -> QCoro::Task<> {
      co_await std::move(t);
      *done = true;
    }(attach::showAttachPanel(host(), *app, caption, taken, chatId, rich, reply, false), closedFlag);
    // The panel is looked up in the widget tree, so it must have been built and laid out first.
    settle();
    // The last panel that is still open.
    AttachPanel* found = nullptr;
    // A closed panel can still hang in the tree until it is deleted, which matters when a test
    // closes one and opens another. Closed ones are skipped, and the result is null if no open one
    // is left.
    for (AttachPanel* p : top()->findChildren<AttachPanel*>())
      if (!still_shown::isClosed(p)) found = p;
    return found;
  }
  // Writes a few plain-text bytes under the given name, so a ".mp3" made here is audio by name
  // only. The file is flushed and closed when f goes out of scope, before the caller uses the
  // path.
  QString file(const QString& name) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not really " + name.toUtf8());
    return f.fileName();
  }
  template <typename T = QWidget>
  T* named(AttachPanel* panel, const QString& name) {
    return panel->findChild<T*>(name);
  }
  // Finds a row by its accessible name. The visibility check passes over rows in tab bodies that
  // are hidden but still in the tree; null means that no such row is on screen.
  attach_ui::TapRow* action(AttachPanel* panel, const QString& text) {
    for (auto* row : panel->findChildren<attach_ui::TapRow*>())
      if (row->accessibleName() == text && row->isVisible()) return row;
    return nullptr;
  }

  // Files made by file() live here and are deleted with the fixture, so their paths are good for
  // one test only.
  QTemporaryDir dir;
  std::shared_ptr<bool> taken;
  // Starts as a real flag, not null, so closed() can be called before the first open().
  std::shared_ptr<bool> closedFlag = std::make_shared<bool>(false);
  bool closed() const { return *closedFlag; }
};

TEST_F(AttachPanelTest, TabsAndSize) {
  using Tab = AttachPanel::Tab;
  const int chat = addChat("private", {alice, bob});
  AttachPanel* panel = open(chat);
  ASSERT_TRUE(panel);
  // The whole list is compared, so adding, dropping or moving a tab for a rich panel has to be
  // repeated here and in the labels below.
  EXPECT_EQ(panel->tabs(),
            (QList<Tab>{Tab::file, Tab::location, Tab::checklist, Tab::poll, Tab::sound, Tab::contact}));
  EXPECT_EQ(panel->tab(), Tab::file);
  QStringList labels;
  for (Tab t : panel->tabs())
    labels << AttachPanel::label(t);
  EXPECT_EQ(labels, (QStringList{"File", "Location", "Checklist", "Poll", "Audio", "Contact"}));
  // A tap on a strip tab selects it; the Location tab has no header.
  click(panel->findChild<QWidget*>("tab:Poll"));
  EXPECT_EQ(panel->tab(), Tab::poll);
  EXPECT_TRUE(panel->sendButton()->isVisible());
  click(panel->findChild<QWidget*>("tab:Location"));
  EXPECT_TRUE(panel->findChild<LocationTab*>());
  click(named(panel, "attachClose"));
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  // Closing with the button uses nothing of the caption, so taken stays false and the caller may
  // keep its text.
  EXPECT_FALSE(*taken);
  panel = open(chat);

  // A narrow window scrolls the strip; the tabs keep 82 points each.
  window->resize(420, 700);
  // The resize only reaches the strip's layout once events have run; the scroll range read below
  // would otherwise be the one for the wide window.
  processEvents();
  auto* strip = panel->findChild<QScrollArea*>("stripScroll");
  ASSERT_TRUE(strip);
  // Six tabs of at least 82 points need 492, which is more than the 420 of the window, so there
  // must be something to scroll.
  EXPECT_GT(strip->horizontalScrollBar()->maximum(), 0);
  EXPECT_GE(panel->findChild<QWidget*>("tab:File")->width(), AttachPanel::kTabMinWidth);
  click(named(panel, "attachClose"));
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  window->resize(900, 900);

  // With rich off only the File and Audio tabs are offered. Two tabs fit easily into 900 points,
  // hence the scroll range of 0 below.
  panel = open(chat, false);
  EXPECT_EQ(panel->tabs(), (QList<Tab>{Tab::file, Tab::sound}));
  EXPECT_EQ(named<QScrollArea>(panel, "stripScroll")->horizontalScrollBar()->maximum(), 0);

  // Expected heights: 900 gives 594 and 1000 gives 660, both 66% of the window. At 500 that share
  // would be 330, but 380 is the floor. At 400 the result is 320, so the 80 points left free win
  // over the floor. An inset of 200 raises 594 to 704, and a huge inset stops at 820, again 80
  // below the window.
  struct Case {
    int window, inset, panel;
  };
  for (const Case& c : {Case{900, 0, 594}, Case{1000, 0, 660}, Case{500, 0, 380}, Case{460, 0, 380},
                        Case{400, 0, 320}, Case{900, 200, 704}, Case{900, 1000, 820}})
    EXPECT_EQ(AttachPanel::heightFor(c.window, c.inset), c.panel) << c.window << " " << c.inset;
}

// The Audio tab's and audio rows' play circle: its triangle shows the ground it is drawn on.
TEST(AttachGlyph, ThePlayCircleShowsTheGroundThroughItsTriangle) {
  // Two grounds are needed: a triangle painted in fixed white would pass on the white one and fail
  // on the dark one.
  for (const QColor ground : {QColor(Qt::white), QColor(0x1c, 0x1c, 0x1e)}) {
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(ground);
    QPainter p(&image);
    attach_ui::glyph(p, QRectF(0, 0, 48, 48), QStringLiteral("play"), 40, QColor(0x33, 0x66, 0xcc));
    // Painting is ended before the pixels are read, so that the image holds the finished drawing.
    p.end();
    EXPECT_EQ(image.pixelColor(24, 24), ground) << "the triangle";
    // 14 pixels right of the centre is beyond the triangle but still inside the glyph, whose half
    // width is 20.
    EXPECT_EQ(image.pixelColor(24 + 14, 24), QColor(0x33, 0x66, 0xcc)) << "the circle";
  }
}

TEST_F(AttachPanelTest, PickOrderAndAlbumMark) {
  // The mark is "album:", the pick's stamp in base 36, then the number of audio files, here 3; the
  // pdf is not counted.
  const QRegularExpression album("^album:[0-9a-z]+3$");
  attach::PickPlan plan = attach::planPicked(
      {"/d/b.pdf", "/d/2 Song.mp3", "/d/10 Other.mp3", "/d/1 Intro.mp3"}, 1'772'000'000'000'000);
  // The numbered tracks are sorted by value, so 2 comes before 10, and the pdf goes behind them
  // although it was picked first.
  EXPECT_EQ(plan.order, (QStringList{"/d/1 Intro.mp3", "/d/2 Song.mp3", "/d/10 Other.mp3", "/d/b.pdf"}));
  EXPECT_TRUE(album.match(plan.albumMeta).hasMatch()) << plan.albumMeta.toStdString();
  EXPECT_EQ(plan.albumMeta, "album:" + QString::number(1'772'000'000'000'000, 36) + "3");

  plan = attach::planPicked({"/d/Intro.mp3", "/d/2 Song.mp3"}, 1);
  // One name has no leading number and the picked order stays. Sorting by compareTrackNames would
  // have put "2 Song" first, since digits come before letters there.
  EXPECT_EQ(plan.order, (QStringList{"/d/Intro.mp3", "/d/2 Song.mp3"}));
  // Read it as stamp 1 followed by count 2, not as the number twelve.
  EXPECT_EQ(plan.albumMeta, "album:12");
  plan = attach::planPicked({"/d/a.txt", "/d/x.FLAC"}, 1);
  // The suffix is matched without regard to case, so x.FLAC counts as audio and moves ahead of the
  // text file. One track alone makes no album, hence the empty mark.
  EXPECT_EQ(plan.order, (QStringList{"/d/x.FLAC", "/d/a.txt"}));
  EXPECT_TRUE(plan.albumMeta.isEmpty());

  struct Case {
    const char *a, *b;
    int sign;
  };
  // What each case guards: 2 before 10 needs comparison by value; "10 a" before "10 B" and "A"
  // equal to "a" need case to be ignored; the ten-digit pair must differ in its last digit; digits
  // sort before letters; and "007" before "7" shows that equal values with different zeros are not
  // a tie.
  for (const Case& c :
       {Case{"2 a", "10 a", -1}, Case{"10 a", "10 B", -1}, Case{"B", "a", 1}, Case{"A", "a", 0},
        Case{"1234567890 x", "1234567891 x", 0 - 1}, Case{"a1", "1a", 1}, Case{"007", "7", -1}})
    EXPECT_EQ((track_info::compareTrackNames(c.a, c.b) > 0) - (track_info::compareTrackNames(c.a, c.b) < 0),
              c.sign)
        << c.a << " / " << c.b;
}

TEST_F(AttachPanelTest, PickedFilesGoInOrderWithCaptionAndReply) {
  const int chat = addChat("private", {alice, bob});
  const int replied = say(chat, bob, "hello", clk.now() - 60'000);
  run(app->refreshChats());
  // The replied message exists only on the server until the history is loaded into the app.
  run(app->loadHistory(chat));
  // Picked out of order on purpose, with the pdf first, so that sending in picked order would fail
  // the name check below.
  const QStringList picked = {file("b.pdf"), file("2 Song.mp3"), file("10 Other.mp3"), file("1 Intro.mp3")};

  // A cancelled dialog takes nothing.
  QList<attach::PickType> asked;
  // Stands in for the system's file dialog. It notes which kind of file was asked for, and an
  // empty list means that the user cancelled.
  attach::seams().pickFiles = [&](attach::PickType t) {
    asked << t;
    return QStringList();
  };
  AttachPanel* panel = open(chat, true, replied, "  the caption ");
  click(action(panel, "Choose from Gallery"));
  EXPECT_EQ(asked, (QList<attach::PickType>{attach::PickType::media}));
  // After a cancel the panel stays open with the caption unused, and the next pick below works on
  // the same panel.
  EXPECT_FALSE(closed());
  EXPECT_FALSE(*taken);

  attach::seams().pickFiles = [&](attach::PickType t) {
    asked << t;
    return picked;
  };
  click(action(panel, "Choose from Files"));
  EXPECT_EQ(asked.last(), attach::PickType::any);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  // Tells the composer that its caption went out with the files and must not be put back.
  EXPECT_TRUE(*taken);
  // A closed panel does not prove that all four files have been posted, so the count is waited for
  // separately.
  ASSERT_TRUE(waitUntil([&] { return posts(chat).size() == 4; }));
  const QList<QJsonObject> sent = posts(chat);
  QStringList names;
  // A post carries only the id of its file; the name comes from the server's record of the upload.
  for (const QJsonObject& p : sent)
    names << sendData->files.at(p.value("file_id").toInt()).name;
  EXPECT_EQ(names, (QStringList{"1 Intro.mp3", "2 Song.mp3", "10 Other.mp3", "b.pdf"}));
  // The caption arrives without its outer spaces. It and the reply belong to the first file in
  // sending order, "1 Intro.mp3", not to b.pdf, which was picked first.
  EXPECT_EQ(sent[0].value("text").toString(), "the caption");
  EXPECT_EQ(sent[0].value("reply_to").toInt(), replied);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(sent[i].value("text").toString(), "") << i;
    EXPECT_TRUE(sent[i].value("reply_to").isNull()) << i;
  }
  // The three tracks must share one identical mark, since that is what groups them; the pdf at the
  // end carries none.
  const QString meta = sent[0].value("meta").toString();
  EXPECT_TRUE(QRegularExpression("^album:[0-9a-z]+3$").match(meta).hasMatch()) << meta.toStdString();
  EXPECT_EQ(sent[1].value("meta").toString(), meta);
  EXPECT_EQ(sent[2].value("meta").toString(), meta);
  EXPECT_TRUE(sent[3].value("meta").toString().isEmpty());
}

TEST_F(AttachPanelTest, RefusedFirstFileGivesTheCaptionBack) {
  // A secret chat whose key is not on this device: send refuses before staging.
  const int chat = addChat("private", {alice, bob});
  server.store().chat(chat)->extra.insert("secret", true);
  server.store().chat(chat)->extra.insert("sec_b", "b-part");
  // The chat's secret fields have to be in the store before this refresh, otherwise the app would
  // take it for an ordinary chat and send.
  run(app->refreshChats());
  run(app->secrets().load());
  const QStringList picked = {file("a.pdf"), file("b.pdf")};
  attach::seams().pickFiles = [&](attach::PickType) { return picked; };
  AttachPanel* panel = open(chat, false, std::nullopt, "caption");
  click(action(panel, "Choose from Files"));
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  EXPECT_FALSE(*taken);  // the composer puts the caption back
  EXPECT_EQ(noticeText(), "This secret chat is open on another device");
  EXPECT_TRUE(posts(chat).isEmpty());
  // No upload request either: the refusal comes before any file content leaves the device, and the
  // second file is not tried.
  EXPECT_TRUE(server.requests("POST", "/api/v1/files").isEmpty());
}

TEST_F(AttachPanelTest, RecentLists) {
  const int chat = addChat("private", {alice, bob});
  run(app->refreshChats());
  // Builds a message with a file attached, whose file id equals the message id. The time decides
  // the order in the lists, and the kind separates plain files from voice messages.
  auto fileMessage = [&](qint64 id, qint64 sender, const QString& name, qint64 size, const QString& mime,
                         qint64 at, const QString& kind = "file") {
    lk::Message m = message(id, chat, at, sender);
    m.kind = kind;
    FileRef f;
    f.id = id;
    f.name = name;
    f.size = size;
    f.mime = mime;
    m.file = f;
    return m;
  };
  QList<lk::Message> list;
  // Ten own files, then 26 newer files of others.
  for (int i = 0; i < 10; ++i)
    list << fileMessage(1 + i, alice, QString("own%1.pdf").arg(i), 100 + i, "application/pdf", 1000 + i);
  for (int i = 0; i < 26; ++i)
    list << fileMessage(100 + i, bob, QString("bob%1.pdf").arg(i), 100 + i, "application/pdf", 5000 + i);
  // The recent lists are worked out from app->messages, so the test writes there directly and
  // needs no server messages.
  app->messages[chat] = list;
  AttachPanel* panel = open(chat);
  // The search stops at the 25 newest files of the chat. Bob's 26 newer ones fill that up, so none
  // of Alice's ten is reached and her own list is empty.
  EXPECT_TRUE(panel->recentFiles().isEmpty());

  // Same name and size show once, as the newer one; pictures, voice and
  // local copies never show; audio shows from anyone.
  list = {fileMessage(1, alice, "a.pdf", 10, "application/pdf", 100),
          fileMessage(2, alice, "a.pdf", 10, "application/pdf", 200),
          fileMessage(3, alice, "a.pdf", 11, "application/pdf", 150),
          fileMessage(4, alice, "p.jpg", 10, "image/jpeg", 300),
          fileMessage(-5, alice, "local.pdf", 10, "application/pdf", 400),
          fileMessage(6, alice, "v.ogg", 10, "audio/ogg", 500, "voice"),
          fileMessage(7, bob, "song.mp3", 10, "audio/mpeg", 600)};
  app->messages[chat] = list;
  // Message 2 replaces 1 because name and size agree and it is newer. Message 3 has size 11, so it
  // is a different file, and at time 150 it comes after 2 at time 200.
  EXPECT_EQ(idsOf(panel->recentFiles()), (QList<qint64>{2, 3}));
  // Bob's song is listed although only own files appear in the file list; the voice message is
  // left out in spite of its audio type.
  EXPECT_EQ(idsOf(panel->recentAudio()), (QList<qint64>{7}));
  // With false as the second argument the result is empty even though the filter accepts every
  // file.
  EXPECT_TRUE(attach::sentFiles(app->messages, false, [](const FileRef&) { return true; }).isEmpty());
  QList<lk::Message> many;
  for (int i = 0; i < 40; ++i)
    many << fileMessage(1 + i, bob, QString("f%1").arg(i), 1, "application/pdf", i);
  app->messages[chat] = many;
  const QList<lk::Message> recent =
      attach::sentFiles(app->messages, true, [](const FileRef&) { return true; });
  // Of 40 files the newest 25 remain, newest first, so the list starts with id 40, which has the
  // latest time.
  ASSERT_EQ(recent.size(), 25);
  EXPECT_EQ(recent.first().id, 40);

  // A recent row forwards the message into this chat and closes the panel.
  app->messages[chat] = {fileMessage(1, alice, "a.pdf", 10, "application/pdf", 100)};
  // Forwarding needs a source that the server knows. A real message is made there and its id is
  // given to the file message in the app's list.
  const int fwd = say(chat, alice, "x", 100);
  app->messages[chat][0].id = fwd;
  // The messages were swapped under an open panel, so the tab is selected again and events are run
  // before its rows are searched.
  panel->select(AttachPanel::Tab::file);
  processEvents();
  auto* row = [&]() -> attach_ui::TapRow* {
    for (auto* r : panel->findChildren<attach_ui::TapRow*>())
      if (r->accessibleName() == "a.pdf" && r->isVisible()) return r;
    return nullptr;
  }();
  ASSERT_TRUE(row);
  click(row);
  click(row);  // a second tap while busy forwards nothing more
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  const QList<QJsonObject> sent = posts(chat);
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].value("fwd_from").toInt(), fwd);
  // A forward does not use the caption, so the composer keeps it.
  EXPECT_FALSE(*taken);
}

TEST_F(AttachPanelTest, PollTab) {
  const int chat = addChat("group", {alice, bob}, "G");
  const int replied = say(chat, bob, "hello", clk.now() - 60'000);
  AttachPanel* panel = open(chat, true, replied);
  panel->select(AttachPanel::Tab::poll);
  processEvents();
  QPushButton* send = panel->sendButton();
  EXPECT_FALSE(send->isEnabled());
  // The fields are looked up afresh on each call, because adding and removing answers changes
  // which widgets exist and how they are numbered. Pointers kept from an earlier call could be
  // stale.
  auto fields = [&] {
    QList<QLineEdit*> out;
    for (int i = 0; i < AttachPanel::kMaxAnswers; ++i)
      if (auto* f = panel->body()->findChild<QLineEdit*>(QString("field%1").arg(i))) out << f;
    return out;
  };
  auto removes = [&] { return int(panel->body()->findChildren<QPushButton*>("removeField").size()); };
  ASSERT_EQ(fields().size(), 2);
  // A poll needs two answers, so with only two fields there is nothing to remove.
  EXPECT_EQ(removes(), 0);
  auto* question = panel->body()->findChild<QPlainTextEdit*>("questionField");
  ASSERT_TRUE(question);
  QTest::keyClicks(question, "   ");
  QTest::keyClicks(fields()[0], "A");
  QTest::keyClicks(fields()[1], "B");
  EXPECT_FALSE(send->isEnabled());  // a blank question
  question->clear();
  QTest::keyClicks(question, "Q");
  EXPECT_TRUE(send->isEnabled());

  // A third answer brings remove buttons; removing the second renumbers.
  click(panel->body()->findChild<QWidget*>("addField"));
  processEvents();
  ASSERT_EQ(fields().size(), 3);
  EXPECT_EQ(removes(), 3);
  QTest::keyClicks(fields()[2], "C");
  EXPECT_EQ(fields()[2]->placeholderText(), "Answer 3");
  // Index 1 is the answer "B". After it goes, "C" moves up to field1 and its hint changes from
  // "Answer 3" to "Answer 2".
  click(panel->body()->findChildren<QPushButton*>("removeField")[1]);
  processEvents();
  ASSERT_EQ(fields().size(), 2);
  EXPECT_EQ(removes(), 0);
  EXPECT_EQ(fields()[1]->text(), "C");
  EXPECT_EQ(fields()[1]->placeholderText(), "Answer 2");
  // Up to ten answers.
  for (int i = 2; i < AttachPanel::kMaxAnswers; ++i)
    click(panel->body()->findChild<QWidget*>("addField"));
  processEvents();
  EXPECT_EQ(fields().size(), 10);
  EXPECT_FALSE(panel->body()->findChild<QWidget*>("addField"));
  click(panel->body()->findChildren<QPushButton*>("removeField").last());
  processEvents();
  EXPECT_TRUE(panel->body()->findChild<QWidget*>("addField"));

  // The fields live while the tab changes.
  panel->select(AttachPanel::Tab::file);
  panel->select(AttachPanel::Tab::poll);
  processEvents();
  EXPECT_EQ(fields()[0]->text(), "A");
  // Voters are shown by default; this tap turns that off, which is what puts "anon":true into the
  // sent text.
  click(panel->body()->findChild<QWidget*>("showVoters"));
  click(send);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  const QList<QJsonObject> sent = posts(chat);
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].value("kind").toString(), "poll");
  // Nine fields are left at this point, but only "A" and "C" have text. The seven blank ones are
  // dropped, not sent as empty answers.
  EXPECT_EQ(sent[0].value("text").toString(), R"({"q":"Q","opts":[{"t":"A"},{"t":"C"}],"anon":true})");
  EXPECT_EQ(sent[0].value("reply_to").toInt(), replied);
}

TEST_F(AttachPanelTest, ChecklistTabAndFailedSend) {
  const int chat = addChat("group", {alice, bob}, "G");
  const int replied = say(chat, bob, "hello", clk.now() - 60'000);
  AttachPanel* panel = open(chat, true, replied);
  panel->select(AttachPanel::Tab::checklist);
  processEvents();
  auto field = [&](int i) { return panel->body()->findChild<QLineEdit*>(QString("field%1").arg(i)); };
  QTest::keyClicks(field(0), "A");
  EXPECT_FALSE(panel->sendButton()->isEnabled());  // no title
  QTest::keyClicks(panel->body()->findChild<QLineEdit*>("titleField"), "T");
  EXPECT_TRUE(panel->sendButton()->isEnabled());
  click(panel->body()->findChild<QWidget*>("addField"));
  processEvents();
  // The second task is left blank on purpose: the sent list must hold only "A" and "B", without a
  // gap between them.
  QTest::keyClicks(field(2), "B");
  EXPECT_EQ(field(1)->placeholderText(), "Task 2");

  // The server refuses once: the panel stays, busy clears, the reply is kept.
  server.fault(QStringLiteral("/api/v1/chats/%1/messages").arg(chat), Response::error(500, "no room"), 1,
               "POST");
  click(panel->sendButton());
  // The notice is the sign that the refused send has come back; only then do the checks for an
  // open, idle panel mean anything.
  ASSERT_TRUE(waitUntil([&] { return !noticeText().isEmpty(); }));
  EXPECT_EQ(noticeText(), "No room");
  EXPECT_FALSE(closed());
  EXPECT_FALSE(panel->busy());
  // The fault was set for one request, so the same button now succeeds with the title, tasks and
  // reply still in place.
  click(panel->sendButton());
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  const QList<QJsonObject> sent = posts(chat);
  ASSERT_FALSE(sent.isEmpty());
  // Only the last post is looked at, so the result does not depend on whether the refused attempt
  // is listed too.
  EXPECT_EQ(sent.last().value("kind").toString(), "checklist");
  EXPECT_EQ(sent.last().value("text").toString(), R"({"title":"T","items":[{"t":"A"},{"t":"B"}]})");
  EXPECT_EQ(sent.last().value("reply_to").toInt(), replied);
}

// The location tab sends through the panel's own send and the real AppState:
// locate until it gives up, drag, switch tabs and back, drag, send.
TEST_F(AttachPanelTest, LocationSendsThroughThePanel) {
  installTileRoutes(server);
  // Map tiles come from the test server, so the test needs no outside network. The setting is made
  // before the panel opens, ahead of the first tile request.
  run(app->setPref(TileSource::kSetting, server.url() + "/tiles/{z}/{x}/{y}.png"));
  const int chat = addChat("group", {alice, bob}, "Walks");
  const int replied = say(chat, bob, "where?", clk.now() - 60'000);
  AttachPanel* panel = open(chat, true, replied);
  ASSERT_TRUE(panel);
  // Looked up again at every use, and only the visible one counts, so the test does not rely on
  // the same widget being shown after a change of tab.
  auto shownTab = [&]() -> LocationTab* {
    for (LocationTab* t : panel->findChildren<LocationTab*>())
      if (t->isVisible()) return t;
    return nullptr;
  };
  // Drags in two steps, first half way and then to the end, so the map sees a real movement
  // between press and release. A location tab must be on screen, since its map is used unchecked.
  auto drag = [&](QPoint by) {
    QWidget* map = shownTab()->map();
    const QPoint from = map->rect().center();
    QTest::mousePress(map, Qt::LeftButton, {}, from);
    QTest::mouseMove(map, from + by / 2);
    QTest::mouseMove(map, from + by);
    QTest::mouseRelease(map, Qt::LeftButton, {}, from + by);
    processEvents();
  };
  panel->select(AttachPanel::Tab::location);
  settle();
  ASSERT_TRUE(shownTab());
  // The drag must wait until the search for the position has ended, here without a result, so that
  // a late answer cannot move the map afterwards.
  ASSERT_TRUE(waitUntil([&] { return shownTab()->subtitle() != "Finding where you are…"; }));
  drag({-60, 30});
  panel->select(AttachPanel::Tab::poll);
  settle();
  panel->select(AttachPanel::Tab::location);
  settle();
  ASSERT_TRUE(shownTab());
  ASSERT_TRUE(waitUntil([&] { return shownTab()->subtitle() != "Finding where you are…"; }));
  drag({40, -20});
  ASSERT_TRUE(shownTab()->sendEnabled());
  // Read before the tap, because the tab goes away with the panel. The sent place must be this
  // centre, after the second drag.
  const Location centre = shownTab()->map()->camera().centre;
  QTest::mouseClick(shownTab()->sendRow(), Qt::LeftButton, {}, shownTab()->sendRow()->rect().center());
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  const QList<QJsonObject> sent = posts(chat);
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].value("kind").toString(), "location");
  EXPECT_EQ(sent[0].value("meta").toString(), special::locationMeta(centre.latitude, centre.longitude));
  EXPECT_EQ(sent[0].value("reply_to").toInt(), replied);
  // The server having the post is not enough: the app's own list must end with the location
  // message too.
  ASSERT_TRUE(waitUntil([&] {
    const QList<lk::Message> list = app->messages.value(chat);
    return !list.isEmpty() && list.last().kind == "location";
  }));
}

// In the app's window: a tap on the strip's Poll key puts the focus in the
// question, so that typing right away writes it; the poll goes out through
// the panel's own send.
TEST_F(AttachPanelTest, ThePollTabTakesTheTypingAtOnce) {
  const int chat = addChat("group", {alice, bob}, "G");
  // Has to be set before show(), which then provides the appWindow used for the taps; open() finds
  // this window and does not make another.
  appShots = true;
  show(Brightness::light);
  AttachPanel* panel = open(chat);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(appWindow->click(panel->stripTab(AttachPanel::Tab::poll)));
  settle();
  ASSERT_EQ(panel->tab(), AttachPanel::Tab::poll);
  // Types into whatever has the focus, not into the question field directly, as keys sent straight
  // to the field would arrive even if the tab had not focused it.
  QWidget* focus = QApplication::focusWidget();
  ASSERT_TRUE(focus);
  QTest::keyClicks(focus, "Lunch?");
  auto* question = panel->body()->findChild<QPlainTextEdit*>("questionField");
  ASSERT_TRUE(question);
  EXPECT_EQ(question->toPlainText(), "Lunch?") << "typed into " << describeWidget(focus).toStdString();
  for (const auto& [name, text] : {std::pair<const char*, const char*>{"field0", "Soup"}, {"field1", "Salad"}}) {
    auto* field = panel->body()->findChild<QLineEdit*>(name);
    ASSERT_TRUE(field);
    ASSERT_TRUE(appWindow->click(field));
    QTest::keyClicks(QApplication::focusWidget(), text);
  }
  ASSERT_TRUE(appWindow->click(panel->sendButton()));
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  const QList<QJsonObject> sent = posts(chat);
  ASSERT_EQ(sent.size(), 1);
  // The voters switch was not touched, so there is no "anon" key at all, rather than one set to
  // false.
  EXPECT_EQ(sent[0].value("text").toString(), R"({"q":"Lunch?","opts":[{"t":"Soup"},{"t":"Salad"}]})");
}

// The Location tab keeps what it found and what was chosen while another tab
// is shown: back on it, the error, the dragged place and the map stand as
// they were, and the place is sent.
TEST_F(AttachPanelTest, TheLocationTabKeepsItsStateAcrossTabs) {
  installTileRoutes(server);
  run(app->setPref(TileSource::kSetting, server.url() + "/tiles/{z}/{x}/{y}.png"));
  const int chat = addChat("group", {alice, bob}, "Walks");
  appShots = true;
  show(Brightness::light);
  AttachPanel* panel = open(chat);
  ASSERT_TRUE(panel);
  auto shownTab = [&]() -> LocationTab* {
    for (LocationTab* t : panel->findChildren<LocationTab*>())
      if (t->isVisible()) return t;
    return nullptr;
  };
  ASSERT_TRUE(appWindow->click(panel->stripTab(AttachPanel::Tab::location)));
  settle();
  ASSERT_TRUE(shownTab());
  ASSERT_TRUE(waitUntil([&] { return shownTab()->subtitle() != "Finding where you are…"; }));
  // The text shown once locating has given up; it must be found again unchanged after the detour
  // through the Poll tab.
  const QString error = shownTab()->subtitle();
  QWidget* map = shownTab()->map();
  appWindow->drag(appWindow->pointOf(map), appWindow->pointOf(map) + QPoint(-60, 30));
  ASSERT_TRUE(shownTab()->sendEnabled());
  // Camera and place are copied before leaving the tab, so the later comparison does not read from
  // a widget that may have changed.
  const MapCamera camera = shownTab()->map()->camera();
  const std::optional<Location> place = shownTab()->place();

  ASSERT_TRUE(appWindow->click(panel->stripTab(AttachPanel::Tab::poll)));
  settle();
  ASSERT_TRUE(appWindow->click(panel->stripTab(AttachPanel::Tab::location)));
  settle();
  LocationTab* tab = shownTab();
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->subtitle(), error);
  EXPECT_TRUE(tab->sendEnabled());
  // Stops the test here if the place was lost, since the next lines dereference it.
  ASSERT_TRUE(tab->place());
  EXPECT_DOUBLE_EQ(tab->place()->latitude, place->latitude);
  EXPECT_DOUBLE_EQ(tab->place()->longitude, place->longitude);
  EXPECT_DOUBLE_EQ(tab->map()->camera().centre.latitude, camera.centre.latitude);
  EXPECT_DOUBLE_EQ(tab->map()->camera().zoom, camera.zoom);
  ASSERT_TRUE(appWindow->click(tab->sendRow()));
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  const QList<QJsonObject> sent = posts(chat);
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].value("meta").toString(), special::locationMeta(place->latitude, place->longitude));
}

TEST_F(AttachPanelTest, AudioLengthOfWhatIsNotAudio) {
  // Both a path without a file and a file with no audio in it give a length of 0 instead of an
  // error or an endless wait.
  EXPECT_EQ(run(audio_length::of(dir.filePath("missing.mp3"))), 0);
  EXPECT_EQ(run(audio_length::of(file("junk.mp3"))), 0);
}

TEST_F(AttachPanelTest, AudioLengthOfAWaveFile) {
  // 1.5 s of 16-bit mono silence at 8 kHz, with a space in its name.
  const quint32 rate = 8000, bytes = rate * 2 * 3 / 2;
  QByteArray wav;
  // Appends a number with its lowest byte first, as the WAVE format requires: 24000 in four bytes
  // becomes C0 5D 00 00.
  auto word = [&wav](quint32 v, int size) {
    for (int i = 0; i < size; ++i)
      wav.append(char((v >> (8 * i)) & 0xFF));
  };
  wav.append("RIFF");
  // The RIFF size leaves out its own first 8 bytes: the header is 44 bytes long, so 36 of it plus
  // the samples are counted, 24036 here.
  word(36 + bytes, 4);
  wav.append("WAVEfmt ");
  // Length of the format block that follows: three pairs of 2-byte fields and two 4-byte fields,
  // 16 bytes in all.
  word(16, 4);
  word(1, 2);  // PCM
  word(1, 2);  // mono
  word(rate, 4);
  // Bytes per second, then bytes per sample frame, then bits per sample. They must agree with the
  // rate and the mono 16-bit layout, or the length would come out wrong.
  word(rate * 2, 4);
  word(2, 2);
  word(16, 2);
  wav.append("data");
  word(bytes, 4);
  wav.append(QByteArray(int(bytes), '\0'));
  QFile f(dir.filePath("take one.wav"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(wav);
  // Closed before measuring, so that all bytes are on disk when the file is opened by its name.
  f.close();
  // The length is in milliseconds; 20 either way leaves room for a decoder's rounding.
  EXPECT_NEAR(double(run(audio_length::of(f.fileName()))), 1500.0, 20.0);
}

// The Contact tab's search field is the app's own: the rounded fill of the
// search fields in the header's colours, no native frame, in both themes.
TEST_F(AttachPanelTest, TheContactTabSearchesInTheAppsField) {
  const int chat = addChat("private", {alice, bob});
  lk::User anna;
  anna.id = 50;
  anna.login = "anna";
  anna.displayName = "Anna";
  anna.address = "anna@s";
  // The contact is put straight into the app's directory, so the search has exactly one person to
  // find.
  app->directory = {anna};
  appShots = true;
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(b == Brightness::dark ? "dark" : "light");
    show(b);
    AttachPanel* panel = open(chat);
    ASSERT_TRUE(panel);
    ASSERT_TRUE(appWindow->click(panel->stripTab(AttachPanel::Tab::contact)));
    settle();
    auto* tab = qobject_cast<ContactTab*>(panel->body());
    ASSERT_TRUE(tab && tab->isVisible());
    QLineEdit* field = tab->field();
    EXPECT_FALSE(field->hasFrame());
    const QImage shot = appWindow->widget()->grab().toImage();
    const QColor fill = header::headerFill(tab);
    // The middles of the left, top and right edges, where a native frame would show. The corners
    // are left out, since the rounding lets the background through there.
    for (const QPoint at : {QPoint(0, field->height() / 2), QPoint(field->width() / 2, 0),
                            QPoint(field->width() - 1, field->height() / 2)}) {
      // The field's point is used directly as a pixel of the grabbed window, which fits as long as
      // the window is drawn at a device pixel ratio of 1.
      const QColor seen = shot.pixelColor(field->mapTo(appWindow->widget(), at));
      // Each colour channel may be off by 3, to allow for smoothing at the edge.
      EXPECT_TRUE(qAbs(seen.red() - fill.red()) <= 3 && qAbs(seen.green() - fill.green()) <= 3 &&
                  qAbs(seen.blue() - fill.blue()) <= 3)
          << "at " << at.x() << "," << at.y() << ": " << seen.name().toStdString() << " vs "
          << fill.name().toStdString();
    }
    ASSERT_TRUE(appWindow->click(field));
    QTest::keyClicks(QApplication::focusWidget(), "ann");
    EXPECT_EQ(field->text(), "ann");
    EXPECT_EQ(tab->rows().size(), 1);
    shoot("panel-contact", b);
    ASSERT_TRUE(appWindow->click(panel->findChild<QWidget*>("attachClose")));
    // The panel has to be closed before the loop shows the window again in the other theme.
    ASSERT_TRUE(waitUntil([&] { return closed(); }));
    settle();
  }
}

// Mostly produces pictures of four tabs in both themes; the assertions only make sure that the
// taps land and that the panel closes between themes.
TEST_F(AttachPanelTest, Screens) {
  const int chat = addChat("group", {alice, bob}, "Garden club");
  run(app->refreshChats());
  lk::Message m = message(10, chat, clk.now() - 3'600'000, alice);
  FileRef f;
  f.id = 10;
  f.name = "Quarterly report.pdf";
  f.size = 482'113;
  f.mime = "application/pdf";
  m.file = f;
  m.kind = "file";
  lk::Message a = m;
  a.id = 11;
  a.file->name = "02 Morning light.mp3";
  a.file->mime = "audio/mpeg";
  // Sent by Bob, which the Audio tab lists from anyone, while the pdf is Alice's own because the
  // File tab lists only own files.
  a.senderId = bob;
  app->messages[chat] = {m, a};
  appShots = true;
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    show(b);
    AttachPanel* panel = open(chat);
    shoot("panel-file", b);
    panel->select(AttachPanel::Tab::sound);
    shoot("panel-audio", b);
    panel->select(AttachPanel::Tab::poll);
    processEvents();
    QTest::keyClicks(panel->body()->findChild<QPlainTextEdit*>("questionField"), "Where do we meet?");
    QTest::keyClicks(panel->body()->findChild<QLineEdit*>("field0"), "The park");
    // A third answer field brings up the remove buttons, so they are part of the poll picture.
    ASSERT_TRUE(appWindow->click(panel->body()->findChild<QWidget*>("addField")));
    shoot("panel-poll", b);
    panel->select(AttachPanel::Tab::checklist);
    shoot("panel-checklist", b);
    ASSERT_TRUE(appWindow->click(panel->findChild<QWidget*>("attachClose")));
    ASSERT_TRUE(waitUntil([&] { return closed(); }));
    settle();
  }
}

}  // namespace
}  // namespace lk::test
