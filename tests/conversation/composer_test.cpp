// The composer against the real AppState and the test server: keys, Escape
// and arrow-up, erasing by grapheme, drafts and typing, modes, sticker hints,
// staged files, bad input, screenshots.

#include <gtest/gtest.h>
#include "common/shots.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QGlyphRun>
#include <QImage>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QUrl>

#include "attachments/attach_panel.h"
#include "attachments/schedule_ui.h"
#include "base/prefs.h"
#include "common/glyphs.h"
#include "communities/secret.h"
#include "conversation/chat_support.h"
#include "conversation/composer.h"
#include "conversation/reply.h"
#include "conversation/sending.h"
#include "core/media_cache.h"
#include "kit/emoji_font.h"
#include "kit/notices.h"
#include "server/send_routes.h"

namespace lk::test {
namespace {

// Fixture for driving the composer as a user would, through key, mouse, drop and clipboard events,
// while the effects are read from three sides: the chat view's state, the app, and the requests
// the test server logged. Tests call open() or openInApp() before touching composer() or field(),
// as both reach through the view.
class ComposerTest : public ChatViewFixture {
 protected:
  // The hooks and the probe are reached through functions returning references, so their contents
  // outlive a fixture. They are reset before a test as well as after it, and so a test does not
  // depend on which one ran before. The send routes go onto the base fixture's server, after its
  // own setup has run.
  void SetUp() override {
    ChatViewFixture::SetUp();
    sendData = installSendRoutes(server);
    attach::seams() = {};
    schedule_ui::seams() = {};
    sending::probe() = {};
  }
  // GoogleTest also runs this after a failed ASSERT has left the test body early. Clearing matters
  // because a hook may hold references to a test's locals, as the attach panel one does, and these
  // are gone by now.
  void TearDown() override {
    attach::seams() = {};
    schedule_ui::seams() = {};
    sending::probe() = {};
    ChatViewFixture::TearDown();
  }

  Composer* composer() const { return view->composer(); }
  QTextEdit* field() const { return composer()->field(); }
  // Reads the document held in the view's state, not the widget. Tests write through field() and
  // check here, so they also check that the widget edits that same document.
  QString text() const { return view->state().input.toPlainText(); }
  void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(field(), Qt::Key(k), mods);
    processEvents();
  }
  void type(const QString& s) {
    QTest::keyClicks(field(), s);
    processEvents();
  }
  // Rebuilt from the request log at each call, and the log keeps growing during a test. A test
  // that sends more than once must therefore note the size first and wait for size + 1, not for a
  // fixed count.
  QList<QJsonObject> posts(int chat) const {
    QList<QJsonObject> out;
    for (const Request& r : asked("POST", QStringLiteral("/chats/%1/messages").arg(chat)))
      out.append(r.json.toObject());
    return out;
  }
  // A drop on the text field, as a file manager makes it.
  void drop(QMimeData* mime) {
    // A QTextEdit is a scroll area, so its drag events arrive at the viewport and not at the edit
    // itself. The enter event goes first because the target accepts or refuses the drag there. The
    // mime data is only lent for the two calls, so a caller may keep it on the stack.
    QWidget* target = field()->viewport();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent dropped(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    processEvents();
  }
  // A paste through the clipboard.
  void paste(QMimeData* mime) {
    // The clipboard takes ownership of the mime data, so callers must allocate it with new and
    // must not delete it. This is the opposite of drop().
    QApplication::clipboard()->setMimeData(mime);
    field()->setFocus();
    field()->paste();
    processEvents();
  }
  QString toastText() {
    auto* area = NoticeArea::of(root.get());
    return area && area->current() ? area->current()->text() : QString();
  }
  // The one message is from bob and a minute old. Tests rely on both: last() gives them something
  // to reply to, and arrow-up finds no message of one's own to edit until the test sends one.
  int privateChat() {
    const int chat = addChat("private", {alice, bob});
    say(chat, bob, "hello", clk.now() - 60'000);
    return chat;
  }

  // Shared with the routes installed in SetUp, which record into it as requests come in. Tests
  // count the typing notices here, and may clear them to start a fresh count.
  std::shared_ptr<SendData> sendData;
};

// Each row sets the preference, types "one" and presses one key. Ctrl+Return sends even with
// enter-sends off, while the keypad's Enter sends in neither of its rows: plain it breaks the
// line, and with Ctrl it leaves "one" as it was.
TEST_F(ComposerTest, EnterSendsOnlyByTheRules) {
  struct Case {
    const char* name;
    bool enterSends;
    int key;
    Qt::KeyboardModifiers mods;
    bool sends;
    QString after;  // the text when nothing was sent
  } cases[] = {
      {"Enter, enter-sends on", true, Qt::Key_Return, Qt::NoModifier, true, ""},
      {"Enter, enter-sends off", false, Qt::Key_Return, Qt::NoModifier, false, "one\n"},
      {"Shift+Enter", true, Qt::Key_Return, Qt::ShiftModifier, false, "one\n"},
      {"Ctrl+Enter, enter-sends off", false, Qt::Key_Return, Qt::ControlModifier, true, ""},
      {"keypad Enter", true, Qt::Key_Enter, Qt::KeypadModifier, false, "one\n"},
      {"keypad Enter with Ctrl", false, Qt::Key_Enter, Qt::KeypadModifier | Qt::ControlModifier, false,
       "one"},
  };
  const int chat = privateChat();
  open(chat);
  for (const Case& c : cases) {
    run(app->setPrefs(InterfaceChange{.enter = c.enterSends}));
    // A row that sent nothing leaves its text behind, such as "one\n", which would otherwise run
    // into the next row's.
    field()->clear();
    type("one");
    const int before = int(posts(chat).size());
    key(c.key, c.mods);
    if (c.sends) {
      EXPECT_TRUE(waitUntil([&] { return int(posts(chat).size()) == before + 1; })) << c.name;
      EXPECT_EQ(posts(chat).last().value("text").toString(), "one") << c.name;
      EXPECT_EQ(text(), "") << c.name;
    } else {
      // That something does not happen cannot be waited for, so the event loop gets 30 ms in which
      // a wrong send would reach the server and raise the count.
      processEvents(30ms);
      EXPECT_EQ(int(posts(chat).size()), before) << c.name;
      EXPECT_EQ(text(), c.after) << c.name << ": a line break, never a line separator";
    }
  }
}

// Return has to be swallowed even though it sends nothing. If it fell through to the text field,
// the first check would find "\n" instead of an empty text. With three spaces the text must stay
// exactly as typed, neither trimmed nor broken.
TEST_F(ComposerTest, EnterInAnEmptyComposerIsConsumed) {
  const int chat = privateChat();
  open(chat);
  key(Qt::Key_Return);
  processEvents(30ms);
  EXPECT_EQ(text(), "");
  EXPECT_TRUE(posts(chat).isEmpty());
  type("   ");
  key(Qt::Key_Return);
  processEvents(30ms);
  EXPECT_EQ(text(), "   ") << "only spaces stay and nothing goes";
  EXPECT_TRUE(posts(chat).isEmpty());
}

// Three things are open at once, and each press may close just one: first the panel, then the
// selection, then the reply. The checks between the presses look at the next level too, so a press
// that closes two levels fails.
TEST_F(ComposerTest, EscapeClosesThePanelThenTheSelectionThenTheReplyOrEdit) {
  const int chat = privateChat();
  open(chat);
  const lk::Message reply = app->messages.value(chat).last();
  ChatViewState& s = view->state();
  s.replyTo = reply;
  composer()->toggleEmoji();
  ASSERT_NE(composer()->emojiPanel(), nullptr);
  // The selection is written straight into the state, past the code that would update the view, so
  // the rebuild is what makes the view take it in.
  s.picked.insert(reply.id);
  view->rebuild();
  key(Qt::Key_Escape);
  EXPECT_FALSE(s.emojiOpen);
  EXPECT_EQ(composer()->emojiPanel(), nullptr);
  EXPECT_FALSE(s.picked.isEmpty());
  key(Qt::Key_Escape);
  EXPECT_TRUE(s.picked.isEmpty());
  EXPECT_TRUE(s.replyTo.has_value());
  key(Qt::Key_Escape);
  EXPECT_FALSE(s.replyTo.has_value());
  // onKey() is called directly here because its result is the point: false means the key was not
  // used and may go on to others. A simulated key click would not show that.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  EXPECT_FALSE(composer()->onKey(&escape)) << "nothing left for Escape";

  // An edit: Escape empties the text and drops a reply pending with it.
  run(app->send(chat, "mine"));
  const lk::Message mine = app->messages.value(chat).last();
  composer()->startEdit(mine);
  s.replyTo = reply;
  EXPECT_EQ(text(), "mine");
  key(Qt::Key_Escape);
  EXPECT_EQ(text(), "");
  EXPECT_FALSE(s.editing.has_value());
  EXPECT_FALSE(s.replyTo.has_value());
}

// The newest message that qualifies is wanted, not the newest one. After "first" and "second" come
// a poll of one's own and a text from bob, and both must be passed over, so that the edit opens on
// "second".
TEST_F(ComposerTest, ArrowUpEditsMyNewestPlainText) {
  const int chat = privateChat();
  open(chat);
  // One event is used for three direct calls, each in another state: nothing to edit gives true,
  // text in the field gives false so that the caret can move, and an edit under way gives false
  // for the same reason.
  QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
  EXPECT_TRUE(composer()->onKey(&up)) << "consumed with nothing to edit";
  EXPECT_FALSE(view->state().editing.has_value());

  run(app->send(chat, "first"));
  run(app->send(chat, "second"));
  // Taken now, while "second" is still last. The poll and bob's message come after it.
  const qint64 second = app->messages.value(chat).last().id;
  run(app->sendSpecial(chat, "poll", std::nullopt, "", "a poll"));
  say(chat, bob, "from bob", clk.now());
  run(app->loadHistory(chat));
  processEvents();
  type("  ");
  EXPECT_FALSE(composer()->onKey(&up)) << "spaces count as text";
  field()->clear();
  processEvents();
  key(Qt::Key_Up);
  ASSERT_TRUE(view->state().editing.has_value());
  EXPECT_EQ(view->state().editing->id, second);
  EXPECT_EQ(text(), "second");
  EXPECT_FALSE(composer()->onKey(&up)) << "an edit under way";
}

// The emoji rows differ in how one visible sign is built: the family is three emoji held together
// by joiners, 8 UTF-16 units in all, the flag is two regional letters, and a thumb with a skin
// tone is 4 units. Erasing by unit or by code point would leave a remnant in each of them.
TEST_F(ComposerTest, EraseBackRemovesOneGraphemeOrTheRange) {
  const int chat = privateChat();
  open(chat);
  struct Case {
    const char* name;
    QString before;
    // -1 means no selection and the caret at the end. Otherwise the anchor is at from and the
    // caret at to: 1 and 3 in "hello" select "el" and leave "hlo", while 0 and 0 is a bare caret
    // with nothing before it to erase.
    int from, to;  // selection
    QString after;
  } cases[] = {
      {"family", QString::fromUtf8("a👨‍👩‍👧"), -1, -1, "a"},
      {"flag", QString::fromUtf8("x🇫🇷"), -1, -1, "x"},
      {"skin tone", QString::fromUtf8("👍🏽👍🏽"), -1, -1, QString::fromUtf8("👍🏽")},
      {"range", "hello", 1, 3, "hlo"},
      {"at the start", "ab", 0, 0, "ab"},
      {"lone surrogate", QString("a") + QChar(0xD83D), -1, -1, "a"},
  };
  for (const Case& c : cases) {
    field()->setPlainText(c.before);
    QTextCursor cursor = field()->textCursor();
    if (c.from < 0) {
      cursor.movePosition(QTextCursor::End);
    } else {
      cursor.setPosition(c.from);
      cursor.setPosition(c.to, QTextCursor::KeepAnchor);
    }
    field()->setFocus();
    field()->setTextCursor(cursor);
    composer()->eraseBack();
    EXPECT_EQ(text(), c.after) << c.name;
  }
}

// The emoji key opens the panel whole above the field and closes it again:
// the chat measures the composer with the panel in it.
TEST_F(ComposerTest, EmojiPanelOpensWholeAndCloses) {
  const int chat = privateChat();
  open(chat);
  // The height without the panel is the measure for both directions: open, the composer must grow
  // by at least the panel's height, and closed, it must come back to this value within 1, which
  // leaves room for rounding.
  const double closedHeight = view->state().composerHeight;
  QWidget* key = composer()->emojiButton();
  ASSERT_TRUE(key && key->isVisible());
  QTest::mouseClick(key, Qt::LeftButton, {}, key->rect().center());
  ASSERT_TRUE(waitUntil([&] { return composer()->emojiPanel() && composer()->emojiPanel()->isVisible(); }));
  QWidget* panel = composer()->emojiPanel();
  ASSERT_TRUE(waitUntil([&] { return view->state().composerHeight >= closedHeight + panel->height(); }))
      << view->state().composerHeight << " " << panel->height();
  processEvents();
  // The panel's rectangle is moved into the view's coordinates, since its own position is relative
  // to its parent. Only then does contains() tell whether a part sticks out of the view.
  const QRect panelInView(panel->mapTo(view.get(), QPoint()), panel->size());
  EXPECT_TRUE(view->rect().contains(panelInView)) << panelInView.y() << "+" << panelInView.height();
  EXPECT_GE(panel->height(), 200);
  // Asked for again instead of using the earlier pointer, so the test does not rely on the button
  // surviving the panel's opening.
  key = composer()->emojiButton();
  ASSERT_TRUE(key->isVisible());
  EXPECT_TRUE(view->rect().contains(QRect(key->mapTo(view.get(), QPoint()), key->size())));
  QTest::mouseClick(key, Qt::LeftButton, {}, key->rect().center());
  ASSERT_TRUE(waitUntil([&] { return composer()->emojiPanel() == nullptr; }));
  ASSERT_TRUE(waitUntil([&] { return std::abs(view->state().composerHeight - closedHeight) <= 1; }));
}

// After "Send now" the scheduled bar leaves the open chat at once.
TEST_F(ComposerTest, TheScheduledBarLeavesAfterSendNow) {
  const int chat = privateChat();
  open(chat);
  // 86'400'000 ms puts the message a full day ahead of the test clock, so it cannot fall due by
  // itself and only "Send now" can take it away.
  run(app->scheduleText(chat, "later", QDateTime::fromMSecsSinceEpoch(clk.now() + 86'400'000), std::nullopt));
  view->rebuild();
  // Searches anew at each call, because a label kept from before may have been deleted when the
  // bar was rebuilt. isVisibleTo() keeps a label that is merely hidden from counting as a bar.
  auto bar = [&]() -> QLabel* {
    for (QLabel* l : composer()->findChildren<QLabel*>())
      if (l->isVisibleTo(composer()) && l->text().startsWith("Scheduled")) return l;
    return nullptr;
  };
  ASSERT_TRUE(waitUntil([&] { return bar() != nullptr; }));
  ASSERT_EQ(app->scheduledOf(chat).size(), 1);
  // No rebuild follows this, unlike after the scheduling above. The composer has to notice the
  // change by itself.
  run(app->sendScheduledNow(app->scheduledOf(chat).first()));
  ASSERT_TRUE(waitUntil([&] { return bar() == nullptr; }));
}

TEST_F(ComposerTest, InsertEmojiAtTheCaretStoresNoDraft) {
  const int chat = privateChat();
  open(chat);
  view->state().input.setPlainText("ok");
  QTextCursor start = field()->textCursor();
  start.setPosition(0);
  field()->setTextCursor(start);
  // Setting "ok" counts as typing and starts the 700 ms draft delay. A full second lets it run
  // out, so that a draft stored later could only come from the emoji.
  clk.advance(1000);
  processEvents();
  run(app->saveDraft(chat, "ok"));
  // The notice the typed "ok" sent lands before the count starts.
  ASSERT_TRUE(waitUntil([&] { return sendData->typing.size() == 1; }));
  sendData->typing.clear();
  composer()->insertEmoji(QString::fromUtf8("🙂"));
  EXPECT_EQ(text(), QString::fromUtf8("🙂ok"));
  // The caret counts UTF-16 units, and this emoji is a surrogate pair, so it moves from 0 to 2 and
  // not to 1.
  EXPECT_EQ(view->state().caret, 2) << "after the inserted UTF-16 units";
  // Long enough for a draft to be stored if the insertion had started the delay. The draft would
  // then be the emoji with "ok" instead of plain "ok".
  clk.advance(1000);
  processEvents();
  EXPECT_EQ(app->draftOf(chat), "ok") << "the panel's edits store no draft";
  EXPECT_TRUE(sendData->typing.isEmpty());
}

// Emoji typed through an input method or picked from the panel are drawn in
// the field as the bubble draws them, one colour picture each, and the text
// sent is the characters typed, selectors included.
TEST_F(ComposerTest, EmojiTypedOrPickedAreColourPicturesAndSendAsTyped) {
  // The three ways a piece can enter the field. They take different code paths, yet must end in
  // the same text, the same pictures and a caret at the end.
  enum class By { keys, inputMethod, panel };
  struct Piece {
    By by;
    const char* text;
  };
  // The pieces are entered in order. pictures counts the colour glyphs expected and letters the
  // others, spaces left out: "I ", a heart and " you" give 1 picture and the 4 letters I, y, o, u.
  // The signs in "© 2024 ™ ↔" carry no emoji selector, so they count as letters: 3 signs and 4
  // digits make 7.
  struct Case {
    std::vector<Piece> pieces;
    int pictures;
    int letters;
  };
  const char* fire = "\u2764\uFE0F\u200D\U0001F525";
  const char* couple = "\U0001F469\u200D\u2764\uFE0F\u200D\U0001F468";
  const char* grinning = "\U0001F600";
  const Case cases[] = {
      {{{By::keys, "I "}, {By::inputMethod, "\u2764\uFE0F"}, {By::keys, " you"}}, 1, 4},
      {{{By::panel, fire}}, 1, 0},
      {{{By::panel, couple}, {By::keys, " and "}, {By::inputMethod, "\U0001F44D"}}, 2, 3},
      {{{By::inputMethod, "\U0001F3C3\U0001F3FD\u200D\u2642\uFE0F"}, {By::keys, " go"}}, 1, 2},
      {{{By::keys, "hi "}, {By::panel, grinning}}, 1, 2},
      {{{By::inputMethod, "\U0001F602"}}, 1, 0},
      {{{By::inputMethod, "\U0001F44B\U0001F3FD"}, {By::keys, " hey"}}, 1, 3},
      {{{By::inputMethod, "\u00A9 2024 \u2122 \u2194"}}, 0, 7},
      {{{By::keys, "See you at nine"}}, 0, 12},
  };
  const int chat = privateChat();
  run(app->setPrefs(InterfaceChange{.enter = true}));
  // Puts the emoji the panel rows need among the recent ones, where pickRecent can work out their
  // place from their index.
  run(app->setPref(emoji_panel::kRecentKey, QString::fromUtf8(fire) + "  " + QString::fromUtf8(couple) + " " +
                                                QString::fromUtf8(grinning)));
  openInApp(chat, Brightness::light);
  AppWindow& w = *appWindow;
  // Clicks an emoji by computing where its cell lies. The index in shownEmoji() serves as the
  // place in the recent section, which holds as long as the recent emoji come first in that list.
  // With index 2 in the first row, the click goes 2.5 cells from the left.
  auto pickRecent = [&](const QString& emoji) {
    // The panel may still be open from an earlier pick, and a click on the emoji key would then
    // close it.
    if (!composer()->emojiPanel()) {
      ASSERT_TRUE(w.click(composer()->emojiButton()));
      ASSERT_TRUE(
          waitUntil([&] { return composer()->emojiPanel() && composer()->emojiPanel()->isVisible(); }));
      w.settle();
    }
    EmojiPanel* panel = composer()->emojiPanel();
    const int index = int(panel->shownEmoji().indexOf(emoji));
    ASSERT_GE(index, 0) << emoji.toStdString();
    QWidget* recent = nullptr;
    for (const QString& k : panel->emojiList()->keys()) {
      if (k.startsWith("recent:")) recent = panel->emojiList()->widgetFor(k);
    }
    ASSERT_TRUE(recent);
    const double cell = panel->cellSize();
    // The section does not say whether it has a title, so its height has to tell. If it is more
    // than 20 px taller than the rows up to this emoji, a title is assumed and the click moves
    // down by its height.
    const bool titled = recent->height() > cell * ((index / panel->columns()) + 1) + 20;
    const QPoint at(
        int((index % panel->columns()) * cell + cell / 2),
        int((titled ? emoji_panel::kTitleHeight : 0) + (index / panel->columns()) * cell + cell / 2));
    // The click must go to the widget really under the point, so the point is mapped from the
    // section into that child's coordinates.
    QWidget* section = recent->childAt(at);
    ASSERT_TRUE(section);
    ASSERT_TRUE(w.clickAt(section, section->mapFrom(recent, at)));
  };
  // textCursor() returns a copy, so moving it to the end gives the position to compare with and
  // leaves the field's own caret alone.
  auto atEnd = [](QTextEdit* edit) {
    QTextCursor c = edit->textCursor();
    c.movePosition(QTextCursor::End);
    return c;
  };
  // Collects the glyphs from the laid-out lines of the document, that is, what is painted and not
  // what is stored. A block that has no layout or no lines yet adds nothing, which is why callers
  // wait for a first glyph before they count.
  auto drawn = [&] {
    QList<QGlyphRun> runs;
    for (QTextBlock b = view->state().input.begin(); b.isValid(); b = b.next()) {
      const QTextLayout* layout = b.layout();
      for (int i = 0; layout && i < layout->lineCount(); ++i)
        runs += layout->lineAt(i).glyphRuns();
    }
    return drawnGlyphs(runs);
  };
  for (const Case& c : cases) {
    QString typed;
    for (const Piece& p : c.pieces) {
      const QString piece = QString::fromUtf8(p.text);
      typed += piece;
      if (p.by == By::panel) {
        pickRecent(piece);
        // Typing goes on in the field, the caret after the emoji.
        ASSERT_TRUE(waitUntil([&] { return text() == typed; }));
        ASSERT_EQ(QApplication::focusWidget(), field());
        EXPECT_EQ(field()->textCursor().position(), atEnd(field()).position());
      } else if (p.by == By::keys) {
        // Sent to whatever has the focus instead of to field(), so a panel that kept the keyboard
        // would make the text check below fail.
        QTest::keyClicks(QApplication::focusWidget(), piece);
      } else {
        // An input method delivers its result whole in one commit, not as key presses, so a
        // sequence such as a hand with a skin tone arrives in a single event.
        QInputMethodEvent commit;
        commit.setCommitString(piece);
        QApplication::sendEvent(QApplication::focusWidget(), &commit);
      }
      ASSERT_TRUE(waitUntil([&] { return text() == typed; }))
          << typed.toStdString() << " / " << text().toStdString();
    }
    ASSERT_TRUE(waitUntil([&] { return drawn().colour.size() + drawn().text.size() > 0; }))
        << typed.toStdString();
    const DrawnGlyphs glyphs = drawn();
    EXPECT_EQ(glyphs.colour.size(), c.pictures)
        << typed.toStdString() << ": " << glyphs.colour.join(' ').toStdString();
    EXPECT_EQ(glyphs.text.size(), c.letters)
        << typed.toStdString() << ": " << glyphs.text.join(' ').toStdString();
    EXPECT_EQ(view->state().caret, typed.size()) << typed.toStdString();
    const int before = int(posts(chat).size());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return int(posts(chat).size()) == before + 1; })) << typed.toStdString();
    // Compared as UTF-8 bytes, so a dropped U+FE0F selector or joiner shows up even where the two
    // texts would look alike.
    EXPECT_EQ(posts(chat).last().value("text").toString().toUtf8(), typed.toUtf8());
    // The next case compares the whole field with its own pieces, so this one's text must be gone
    // before it starts.
    ASSERT_TRUE(waitUntil([&] { return text().isEmpty(); }));
  }
}

// A click on the emoji panel anywhere but its search field leaves the keyboard
// in the field: what is typed next lands there and Return sends it.
TEST_F(ComposerTest, AClickOnThePanelBesideTheEmojiLeavesTheKeyboardInTheField) {
  const int chat = privateChat();
  run(app->setPrefs(InterfaceChange{.enter = true}));
  // Three recent emoji: the rest of their row is blank.
  run(app->setPref(emoji_panel::kRecentKey, QString::fromUtf8("\U0001F600 \U0001F602 \U0001F44D")));
  openInApp(chat, Brightness::light);
  AppWindow& w = *appWindow;
  ASSERT_TRUE(w.click(field()));
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == field(); }));
  // Keys go to the window, which hands them to whatever holds the keyboard.
  const auto typeInWindow = [&](const QString& s) {
    for (const QChar c : s)
      QTest::keyClick(w.widget()->windowHandle(), c.toLatin1());
    processEvents();
  };
  typeInWindow("hi");
  ASSERT_EQ(text(), "hi");
  ASSERT_TRUE(w.click(composer()->emojiButton()));
  ASSERT_TRUE(waitUntil([&] { return composer()->emojiPanel() && composer()->emojiPanel()->isVisible(); }));
  w.settle();
  EmojiPanel* panel = composer()->emojiPanel();
  // The sections must be in the list before the recent one is looked up and the spots are
  // measured.
  ASSERT_TRUE(waitUntil([&] { return panel->emojiList()->count() > 2; }));
  w.settle();
  QWidget* recent = nullptr;
  for (const QString& k : panel->emojiList()->keys()) {
    if (k.startsWith("recent:")) recent = panel->emojiList()->widgetFor(k);
  }
  ASSERT_TRUE(recent);
  const double cell = panel->cellSize();
  // The vertical middle of the first row of emoji, below the title. The three recent ones fill
  // columns 0 to 2 there, so the last column of the same row is blank.
  const int emojiRow = int(emoji_panel::kTitleHeight + cell / 2);
  const struct {
    const char* what;
    QWidget* widget;
    QPoint at;
  } spots[] = {
      {"a blank cell after the recent emoji", recent,
       QPoint(int((panel->columns() - 1) * cell + cell / 2), emojiRow)},
      {"a section title", recent, QPoint(recent->width() / 2, int(emoji_panel::kTitleHeight / 2))},
      {"a group's icon", panel->groupStrip(), panel->groupStrip()->rect().center()},
      // The Emoji tab, the one shown: last in the row.
      {"the tab row", panel->tabBar(), QPoint(panel->tabBar()->width() - 20, panel->tabBar()->height() / 2)},
  };
  // A click at a point of widget, on whatever child of it lies there.
  const auto clickOn = [&](QWidget* widget, QPoint at) {
    // childAt() gives null where no child covers the point, and the click then goes to the widget
    // itself.
    QWidget* under = widget->childAt(at);
    return under ? w.clickAt(under, under->mapFrom(widget, at)) : w.clickAt(widget, at);
  };
  QString typed = "hi";
  for (const auto& spot : spots) {
    SCOPED_TRACE(spot.what);
    ASSERT_TRUE(clickOn(spot.widget, spot.at));
    EXPECT_EQ(QApplication::focusWidget(), field());
    typeInWindow(" x");
    typed += " x";
    EXPECT_EQ(text(), typed);
  }
  // Four spots, each followed by " x". An emoji picked by one of the clicks would stand between
  // the letters.
  EXPECT_EQ(text(), "hi x x x x") << "no emoji was picked";
  // The same in the sticker tab, its label in the middle of the row.
  const QPoint emojiLabel(panel->tabBar()->width() - 20, panel->tabBar()->height() / 2);
  ASSERT_TRUE(clickOn(panel->tabBar(), panel->tabBar()->rect().center()));
  ASSERT_TRUE(waitUntil([&] { return panel->stickerTab() && panel->stickerTab()->list()->count() > 1; }));
  w.settle();
  StickerTab* stickers = panel->stickerTab();
  QWidget* tail = stickers->list()->widgetFor("tail");
  ASSERT_TRUE(tail);
  // The strip of packs has no name to look up, so it is found as a scroll area directly under the
  // tab. Those nested deeper are left out.
  QScrollArea* strip = nullptr;
  for (QScrollArea* area : stickers->findChildren<QScrollArea*>(Qt::FindDirectChildrenOnly))
    strip = area;
  ASSERT_TRUE(strip);
  const struct {
    const char* what;
    QWidget* widget;
    QPoint at;
  } stickerSpots[] = {
      {"the sticker tab, below the stickers", tail, QPoint(60, 10)},
      {"the pack strip beside its packs", strip->viewport(),
       QPoint(strip->width() - 60, strip->height() / 2)},
      {"the Emoji tab again", panel->tabBar(), emojiLabel},
  };
  for (const auto& spot : stickerSpots) {
    SCOPED_TRACE(spot.what);
    ASSERT_TRUE(clickOn(spot.widget, spot.at));
    EXPECT_EQ(QApplication::focusWidget(), field());
    typeInWindow(" y");
    typed += " y";
    EXPECT_EQ(text(), typed);
  }
  // The last of the sticker spots was the Emoji tab, so the panel has to be back on it before the
  // search field is used.
  ASSERT_TRUE(waitUntil([&] { return panel->tab() == EmojiPanel::Tab::emoji; }));
  w.settle();
  EXPECT_TRUE(posts(chat).isEmpty()) << "nothing was sent yet";
  typeInWindow(" there");
  QTest::keyClick(w.widget()->windowHandle(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !posts(chat).isEmpty(); }));
  EXPECT_EQ(posts(chat).last().value("text").toString(), "hi x x x x y y y there");
  EXPECT_EQ(posts(chat).size(), 1) << "no emoji or sticker went on its own";

  // The search field still takes the keyboard when clicked.
  ASSERT_TRUE(composer()->emojiPanel());
  // The exception to the rule above. The message has just been sent and the field is empty, so
  // "smile" must show up here and leave the message field empty.
  QLineEdit* search = composer()->emojiPanel()->searchField();
  ASSERT_TRUE(clickOn(search, search->rect().center()));
  EXPECT_EQ(QApplication::focusWidget(), search);
  typeInWindow("smile");
  EXPECT_EQ(search->text(), "smile");
  EXPECT_TRUE(text().isEmpty());
}

TEST_F(ComposerTest, TypedTextIsTheDraftAfter700MsAndTellsTheServer) {
  const int chat = privateChat();
  open(chat);
  type("hi");
  EXPECT_TRUE(waitUntil([&] { return sendData->typing.size() == 1; })) << "one notice per 4 s";
  // 699 ms and then 1 ms more pin the delay from both sides: nothing may be stored at 699, and
  // "hi" must be there at 700.
  clk.advance(699);
  processEvents();
  const QString key = prefs::draftKey(app->account->key(), chat);
  EXPECT_FALSE(app->drafts.contains(key));
  clk.advance(1);
  processEvents();
  EXPECT_EQ(app->drafts.value(key), "hi");
  // The key is spelled out by hand so that a change of its form is caught. Drafts stored under the
  // old form would no longer be found.
  EXPECT_EQ(key, "dr:" + app->account->key() + ":" + QString::number(chat));

  // During an edit nothing is stored.
  run(app->send(chat, "mine"));
  composer()->startEdit(app->messages.value(chat).last());
  type(" more");
  // Well past the 700 ms delay, so "mine more" would have replaced "hi" if edits were stored.
  clk.advance(1000);
  processEvents();
  EXPECT_EQ(app->drafts.value(key), "hi");
}

// Three chats in which the usual composer gives way to something else. The flags are set in the
// server's store, so the app learns of them only through refreshChats(), which therefore has to
// come before the chats are opened.
TEST_F(ComposerTest, TheComposerFollowsTheChat) {
  const int channel = addChat("group", {bob, alice});
  server.store().chat(channel)->extra.insert("broadcast", true);
  const int waiting = addChat("private", {alice, carol});
  server.store().chat(waiting)->extra.insert("secret", true);
  const int lost = addChat("private", {alice, bob});
  server.store().chat(lost)->extra.insert("secret", true);
  // This is what sets the two secret chats apart. Without the part the chat is still waiting for
  // the other side; with it, and no key for the chat put on this device by the test, the key
  // counts as lost.
  server.store().chat(lost)->extra.insert("sec_b", "b-part");
  run(app->refreshChats());
  // Until the keys have been loaded, a missing key cannot be told from one not read yet, and the
  // lost state would not be shown.
  run(app->secrets().load());

  open(channel, Brightness::dark, {720, 780}, false);
  auto* notice = view->findChild<QLabel*>("adminsOnly");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), "Only the admins post in this channel");
  // The full composer is still among the children in a channel and is just hidden, so the lookup
  // has to find it.
  EXPECT_FALSE(composer()->findChild<QWidget*>("composerFull")->isVisible());

  open(waiting, Brightness::dark, {720, 780}, false);
  auto* secret = view->findChild<SecretNoKey*>();
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->state(), SecretNoKey::State::waiting);
  EXPECT_TRUE(secret->text().startsWith("Waiting for ")) << secret->text().toStdString();
  EXPECT_TRUE(secret->text().endsWith(" to come online…"));

  open(lost, Brightness::dark, {720, 780}, false);
  secret = view->findChild<SecretNoKey*>();
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->state(), SecretNoKey::State::lost);
  EXPECT_NE(secret->findChild<QPushButton*>("newSecret"), nullptr);
}

// The attach button keeps its place but is disabled, while the emoji key is hidden altogether.
// When the edit ends with an empty text, the microphone takes the send button's place again.
TEST_F(ComposerTest, EditModeHidesWhatAnEditCannotUse) {
  const int chat = privateChat();
  open(chat);
  run(app->send(chat, "mine"));
  composer()->startEdit(app->messages.value(chat).last());
  processEvents();
  EXPECT_FALSE(composer()->attachButton()->isEnabled());
  EXPECT_FALSE(composer()->emojiButton()->isVisible());
  auto* bar = composer()->findChild<ReplyBar*>("replyBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(composer()->sendButton()->isVisible());
  // Closing the bar during an edit empties the text.
  composer()->closeReply();
  EXPECT_EQ(text(), "");
  EXPECT_FALSE(view->state().editing.has_value());
  EXPECT_TRUE(composer()->micButton()->isVisible());
}

TEST_F(ComposerTest, StickerHintsForOneEmojiSendWithTheReply) {
  const int chat = privateChat();
  SavedSticker sticker;
  sticker.id = 1;
  sticker.emoji = QString::fromUtf8("🙂");
  sticker.file.id = 77;
  sticker.packId = "p1";
  open(chat);
  // Set after the chat was opened, so the hints must be worked out from the app's current stickers
  // as the text changes.
  app->stickers = {sticker};
  const lk::Message reply = app->messages.value(chat).last();
  view->state().replyTo = reply;
  // Hints need exactly one emoji, and one that a saved sticker carries. Spaces around it are
  // ignored, a second emoji or a letter rules it out, and the last row is a lone emoji without a
  // sticker.
  struct Case {
    QString text;
    bool hints;
  } cases[] = {{QString::fromUtf8(" 🙂 "), true},
               {QString::fromUtf8("🙂🙂"), false},
               {QString::fromUtf8("🙂a"), false},
               {"a", false},
               {QString::fromUtf8("😃"), false}};
  for (const Case& c : cases) {
    field()->setPlainText(c.text);
    processEvents();
    EXPECT_EQ(composer()->findChild<QWidget*>("sticker-hints") != nullptr, c.hints) << c.text.toStdString();
  }
  run(app->setPref("stickers.suggest", "none"));
  field()->setPlainText(QString::fromUtf8("🙂"));
  processEvents();
  EXPECT_EQ(composer()->findChild<QWidget*>("sticker-hints"), nullptr) << "suggestions off";
  run(app->setPref("stickers.suggest", "all"));
  // The text is set again after the preference changed, so that the composer decides anew with
  // suggestions switched on.
  field()->setPlainText(QString::fromUtf8("🙂"));
  processEvents();
  auto* hint = composer()->findChild<QWidget*>("stickerHint");
  ASSERT_NE(hint, nullptr);
  QTest::mouseClick(hint, Qt::LeftButton);
  processEvents();
  EXPECT_EQ(text(), "");
  EXPECT_FALSE(view->state().replyTo.has_value()) << "the reply bar goes at once";
  // The reply is already gone from the state here, yet the request must carry its id. The sending
  // code therefore has to take the reply along before the composer is cleared.
  ASSERT_TRUE(waitUntil([&] { return !posts(chat).isEmpty(); }));
  EXPECT_EQ(posts(chat).last().value("reply_to").toInt(), reply.id);
  EXPECT_EQ(app->draftOf(chat), "");
  // The entry is built from the file's id, 77, and not from the sticker's own id, 1, or its pack.
  EXPECT_TRUE(app->recentStickers().contains("f:77"));
}

// Three addresses are dropped and two files staged: the remote one has no local file behind it and
// is passed over without stopping the others.
TEST_F(ComposerTest, DroppedFilesAreStagedWithThumbnails) {
  const int chat = privateChat();
  open(chat);
  QTemporaryDir dir;
  QImage wide(1200, 600, QImage::Format_RGB32);
  wide.fill(Qt::red);
  ASSERT_TRUE(wide.save(dir.filePath("p.jpg")));
  QFile other(dir.filePath("notes.txt"));
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.write("x");
  // Closing writes the buffered byte out, so the file is complete on disk before it is dropped.
  other.close();
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(dir.filePath("p.jpg")), QUrl::fromLocalFile(dir.filePath("notes.txt")),
                QUrl("https://example.com/remote.png")});
  drop(&mime);
  ASSERT_TRUE(waitUntil([&] { return view->state().staged.size() == 2; }));
  const QImage thumb = QImage::fromData(view->state().staged.at(0).thumbnail, "PNG");
  // 1200 x 600 is reduced by 5 on both sides to 240 x 120, which keeps its proportions.
  EXPECT_EQ(thumb.width(), 240);
  EXPECT_EQ(thumb.height(), 120);
  EXPECT_FALSE(QImage::fromData(view->state().staged.at(1).thumbnail, "PNG").isNull());
  EXPECT_EQ(text(), "") << "files are staged, not inserted";
  EXPECT_TRUE(composer()->sendButton()->isVisible()) << "staged files are content";

  // A pasted picture is kept in the private cache and staged too.
  auto* picture = new QMimeData;
  // The picture exists only in memory, with no path of its own, so it has to be written to a file
  // before it can be staged.
  picture->setImageData(wide);
  paste(picture);
  ASSERT_TRUE(waitUntil([&] { return view->state().staged.size() == 3; }));
  const QString kept = view->state().staged.at(2).path;
  EXPECT_TRUE(kept.startsWith(MediaCache::folder())) << kept.toStdString();
  // Masking with the group and other read bits must leave nothing: a pasted picture is readable by
  // its owner alone.
  EXPECT_EQ(QFile::permissions(kept) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

  // The close badge removes one item; a picture opens the editor.
  const Composer::PhotoEditor editor = Composer::photoEditor();
  Composer::photoEditor() = [&](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
    co_return dir.filePath("p.jpg");
  };
  run(composer()->editStaged(0));
  Composer::photoEditor() = editor;
  // Editing replaces the item in its place. A result added as a new item would make it 4.
  EXPECT_EQ(view->state().staged.size(), 3);
  // Tiles are named by index, so this is the text file. The click lands 10 px in from the top
  // right corner, on the badge; elsewhere on the tile it would not remove the item.
  QWidget* tile = composer()->findChild<QWidget*>("staged1");
  ASSERT_NE(tile, nullptr);
  QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(tile->width() - 10, 10));
  processEvents();
  ASSERT_EQ(view->state().staged.size(), 2);
  // The items behind the removed one move up, so index 1 is now the pasted picture that was at 2.
  EXPECT_TRUE(composer::isPicture(view->state().staged.at(1).path));
}

// attach() empties the composer before the panel opens and settles afterwards by the flag the
// panel sets. When the caption was not taken, text, reply and draft come back, the text in its
// trimmed form.
TEST_F(ComposerTest, TheAttachPanelTakesTheCaptionOrGivesItBack) {
  const int chat = privateChat();
  open(chat);
  const lk::Message reply = app->messages.value(chat).last();
  for (const bool taken : {false, true}) {
    view->state().replyTo = reply;
    field()->setPlainText("  a caption ");
    QString seen;
    // Takes the place of the panel. It holds seen and taken by reference, which is sound because
    // run() below finishes before either goes out of scope.
    attach::seams().panel = [&](const QString& caption, bool& flag) {
      seen = caption;
      EXPECT_EQ(text(), "") << "the composer is empty while the panel is open";
      EXPECT_FALSE(view->state().replyTo.has_value());
      flag = taken;
    };
    run(composer()->attach());
    EXPECT_EQ(seen, "a caption");
    EXPECT_EQ(text(), taken ? "" : "a caption") << taken;
    EXPECT_EQ(view->state().replyTo.has_value(), !taken) << taken;
    EXPECT_EQ(app->draftOf(chat), taken ? "" : "a caption") << "the draft follows the panel";
  }
}

TEST_F(ComposerTest, TheActionButtonFollowsTheContentAndGrowsIn) {
  const int chat = privateChat();
  open(chat);
  EXPECT_TRUE(composer()->micButton()->isVisible());
  EXPECT_FALSE(composer()->sendButton()->isVisible());
  type("a");
  EXPECT_TRUE(composer()->sendButton()->isVisible());
  EXPECT_FALSE(composer()->micButton()->isVisible());
  // The effect exists only while the button is growing, so its presence stands for a running
  // animation and its absence for the full size.
  ASSERT_NE(composer()->sendButton()->graphicsEffect(), nullptr) << "growing in";
  // Half of the 240 ms. The second letter arrives in the middle of the animation and must not
  // leave the button stuck part-way.
  clk.advance(120);
  processEvents();
  type("b");
  clk.advance(300);
  // Two rounds, so that work queued while the first one ran is done before the effect is checked.
  processEvents();
  processEvents();
  EXPECT_EQ(composer()->sendButton()->graphicsEffect(), nullptr) << "full size after 240 ms";
  // Quick swaps back and forth never leave a half-grown button behind.
  for (int i = 0; i < 3; ++i) {
    field()->clear();
    processEvents();
    type("x");
  }
  clk.advance(300);
  processEvents();
  processEvents();
  EXPECT_EQ(composer()->sendButton()->graphicsEffect(), nullptr);
  EXPECT_EQ(composer()->micButton()->graphicsEffect(), nullptr);
}

// Only what follows the last dot of the file name counts, in either case: "a.png.txt" is no
// picture and "a.tar.png" is. A dot in a folder name does not count, while a name that is nothing
// but an extension does.
TEST_F(ComposerTest, IsPictureByTheLastExtension) {
  struct Case {
    const char* path;
    bool picture;
  } cases[] = {{"a.JPG", true},  {"a.heif", true},        {"a.tar.png", true}, {"a.png.txt", false},
               {"noext", false}, {"dir.jpg/file", false}, {".bmp", true}};
  for (const Case& c : cases)
    EXPECT_EQ(composer::isPicture(c.path), c.picture) << c.path;
}

TEST_F(ComposerTest, BadInputNeverBreaksIt) {
  const int chat = privateChat();
  open(chat);
  auto* big = new QMimeData;
  // A million letters, then half of a surrogate pair without its partner, then a whole emoji of 2
  // units: 1'000'003 units, and the paste must keep each of them.
  big->setText(QString(1'000'000, QLatin1Char('x')) + QChar(0xDC00) + QString::fromUtf8("🙂"));
  paste(big);
  processEvents();
  EXPECT_EQ(text().size(), 1'000'000 + 1 + 2);
  // After the paste the caret is at the end. The first call removes the emoji with both its units,
  // the second the lone half before it, leaving the million letters.
  composer()->eraseBack();
  composer()->eraseBack();
  EXPECT_EQ(text().size(), 1'000'000);
  // Put together unit by unit, as a lone surrogate has no valid UTF-8 form and cannot come from an
  // ordinary literal.
  QString lone = QStringLiteral("a");
  lone.append(QChar(0xD800));
  lone.append(QStringLiteral(" :) "));
  lone.append(QChar(0xDFFF));
  field()->setPlainText(lone);
  key(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !posts(chat).isEmpty(); }));
  // Only the start is compared, because the lone halves cannot travel unchanged in UTF-8 JSON.
  // What counts is that the message goes out and the field is emptied.
  EXPECT_TRUE(posts(chat).last().value("text").toString().startsWith("a"));
  EXPECT_EQ(text(), "");
}

// Writes pictures to look at and compares none of them. The states follow one another in the same
// chat, so each shot clears what the next must not show.
TEST_F(ComposerTest, Screenshots) {
  const QString folder = QStringLiteral(LK_CONVERSATION_SHOTS);
  QDir().mkpath(folder);
  const int chat = privateChat();
  const int channel = addChat("group", {bob, alice}, "News");
  server.store().chat(channel)->extra.insert("broadcast", true);
  const int secret = addChat("private", {alice, carol});
  server.store().chat(secret)->extra.insert("secret", true);
  const int lost = addChat("private", {alice, bob});
  server.store().chat(lost)->extra.insert("secret", true);
  server.store().chat(lost)->extra.insert("sec_b", "b-part");
  run(app->refreshChats());
  QTemporaryDir dir;
  QImage photo(800, 600, QImage::Format_RGB32);
  photo.fill(QColor(0x44, 0x99, 0x66));
  ASSERT_TRUE(photo.save(dir.filePath("garden.jpg")));
  SavedSticker sticker;
  sticker.emoji = QString::fromUtf8("🙂");
  sticker.file.id = 5;
  // Light has to come first: the keys are loaded at the start of the dark round, and after that
  // the state of still reading them can no longer be shown.
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    const QString theme = b == Brightness::dark ? "dark" : "light";
    if (b == Brightness::dark) {
      // Light shows the keys still being read, dark the lost key.
      run(app->secrets().load());
    }
    // The order matters: the first round of events starts the animation, the clock then jumps past
    // its 240 ms, and the last round lets the final state be laid out and painted before the shot.
    auto shoot = [&](const QString& name) {
      processEvents();
      clk.advance(300);  // the action button's entrance
      processEvents(20ms);
      saveShot(root.get(), folder + "/composer-" + name + "-" + theme + ".png");
    };
    open(chat, b, {720, 780}, false);
    view->state().replyTo = app->messages.value(chat).last();
    field()->setPlainText("A reply with\ntwo lines");
    // The same file twice gives two tiles, enough to show how they stand side by side.
    run(composer()->stageFiles({dir.filePath("garden.jpg"), dir.filePath("garden.jpg")}));
    view->rebuild();
    shoot("reply-staged");
    view->state().replyTo.reset();
    view->state().staged.clear();
    app->stickers = {sticker};
    field()->setPlainText(QString::fromUtf8("🙂"));
    composer()->toggleEmoji();
    shoot("hints-panel");
    app->stickers.clear();
    composer()->closeEmoji();
    field()->clear();
    run(app->scheduleText(chat, "later", QDateTime::fromMSecsSinceEpoch(clk.now() + 86'400'000),
                          std::nullopt));
    sending::probe().radio = std::pair{true, true};
    view->state().radioOn = true;
    view->rebuild();
    shoot("scheduled-radio");
    // Reset before the next chat is opened, so the radio state does not show up in the shots that
    // follow.
    sending::probe() = {};
    open(channel, b, {720, 780}, false);
    shoot("admins-only");
    open(secret, b, {720, 780}, false);
    shoot("secret-waiting");
    open(lost, b, {720, 780}, false);
    // The name follows the real state of the keys, so light gives "secret-reading" and dark
    // "secret-lost" from the same chat.
    shoot(app->secrets().ready() ? "secret-lost" : "secret-reading");
  }
}

}  // namespace
}  // namespace lk::test
