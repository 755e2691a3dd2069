// The message menu: which rows a message gets, what the chosen row does,
// and saving a file under a safe name that never replaces another.

#include <gtest/gtest.h>

#include <QFile>
#include <QFontMetricsF>
#include <QTemporaryDir>

#include "base/saved_files.h"
#include "calls/call_card.h"
#include "common/glyphs.h"
#include "conversation/chat_header.h"
#include "conversation/composer.h"
#include "conversation/menu_support.h"
#include "conversation/message_menu.h"
#include "conversation/reactions.h"
#include "conversation/selection.h"
#include "conversation/text_tail.h"
#include "kit/emoji_font.h"
#include "kit/hold.h"
#include "kit/rows.h"
#include "media/video_bubble.h"
#include "media/voice_player.h"
#include "server/sticker_routes.h"

namespace lk::test {
namespace {

using lk::message_menu::valuesFor;

// Adds the sticker routes to the send routes, for the rows that store a sticker or a GIF.
class MessageMenuTest : public MenuFixture {
 protected:
  void SetUp() override {
    MenuFixture::SetUp();
    installStickerRoutes(server);
  }
};

// A message as the app holds it, built without a server. The lk:: is needed because in this
// namespace a bare Message is the test server's own type.
lk::Message msg(qint64 id, qint64 sender, const QString& kind = "text", const QString& text = "hi") {
  lk::Message m;
  m.id = id;
  m.senderId = sender;
  m.kind = kind;
  m.text = text;
  return m;
}

lk::FileRef file(const QString& name, const QString& mime, bool sealed = false) {
  lk::FileRef f;
  f.id = 5;
  f.name = name;
  f.mime = mime;
  f.sealed = sealed;
  return f;
}

TEST(MessageMenuRows, RowsSuitTheMessageAndTheChat) {
  const qint64 me = 1;
  lk::Chat plain;
  plain.type = "private";
  lk::Chat secret = plain;
  secret.secret = true;
  lk::Chat saved;
  saved.type = "saved";
  // What another person's text gets in a private chat. The cases below are told apart by what they
  // add to this list or lose from it.
  const QStringList base{"reply", "copy", "forward", "keep", "select", "delete"};

  lk::Message forwarded = msg(10, me);
  forwarded.fwdFrom = 3;
  lk::Message sealedImage = msg(11, 2, "photo", "");
  sealedImage.file = file("x.png", "image/png", true);
  lk::Message gif = msg(12, 2, "photo", "");
  gif.file = file("a.gif", "image/gif");
  lk::Message audio = msg(13, 2, "file", "");
  audio.file = file("song.mp3", "audio/mpeg");
  lk::Message sealedAudio = audio;
  // Set on the copy, so audio itself stays unsealed for its own cases.
  sealedAudio.file->sealed = true;

  // The whole list is compared, order included. A secret chat loses forwarding and keeping, and so
  // does a local copy with its negative id; the saved chat loses only keeping. Polls and
  // checklists cannot be copied. Edit appears for my own text, but not for a forwarded one or a
  // location. Files offer save in place of copy, and the sticker, GIF and music rows are withheld
  // when the file is sealed or, for music, while the library is not loaded.
  struct Case {
    const char* name;
    lk::Message message;
    const lk::Chat* chat;
    bool music;
    QStringList values;
  } cases[] = {
      {"my text",
       msg(10, me),
       &plain,
       false,
       {"reply", "copy", "forward", "keep", "edit", "select", "delete"}},
      {"their text", msg(10, 2), &plain, false, base},
      {"secret chat", msg(10, me), &secret, true, {"reply", "copy", "edit", "select", "delete"}},
      {"saved chat", msg(10, 2), &saved, false, {"reply", "copy", "forward", "select", "delete"}},
      {"my forwarded text", forwarded, &plain, false, base},
      {"my poll with a text",
       msg(10, me, "poll", "Lunch?"),
       &plain,
       false,
       {"reply", "forward", "keep", "select", "delete"}},
      {"checklist",
       msg(10, 2, "checklist", "Todo"),
       &plain,
       false,
       {"reply", "forward", "keep", "select", "delete"}},
      {"my location", msg(10, me, "location", "55,37"), &plain, false, base},
      {"local copy", msg(-4, me), &plain, false, {"reply", "copy", "edit", "select", "delete"}},
      {"sealed image", sealedImage, &plain, false, {"reply", "forward", "keep", "save", "select", "delete"}},
      {"gif", gif, &plain, false, {"reply", "forward", "keep", "save", "sticker", "gif", "select", "delete"}},
      {"audio, library not loaded",
       audio,
       &plain,
       false,
       {"reply", "forward", "keep", "save", "select", "delete"}},
      {"audio, library loaded",
       audio,
       &plain,
       true,
       {"reply", "forward", "keep", "save", "music", "select", "delete"}},
      {"sealed audio", sealedAudio, &plain, true, {"reply", "forward", "keep", "save", "select", "delete"}},
      {"audio in a secret chat", audio, &secret, true, {"reply", "save", "select", "delete"}},
      {"chat unknown", msg(10, 2), nullptr, false, base},
  };
  for (const Case& c : cases)
    EXPECT_EQ(valuesFor(c.message, c.chat, me, c.music), c.values) << c.name;

  // An admin may act for all on another's message, a member just on their own. With no chat known,
  // another's message is refused, as the role cannot be told.
  lk::Chat admin = plain;
  admin.type = "group";
  admin.role = "admin";
  lk::Chat member = admin;
  member.role = "member";
  EXPECT_TRUE(message_menu::forAll(msg(1, 2), &admin, me));
  EXPECT_FALSE(message_menu::forAll(msg(1, 2), &member, me));
  EXPECT_TRUE(message_menu::forAll(msg(1, me), &member, me));
  EXPECT_FALSE(message_menu::forAll(msg(1, 2), nullptr, me));
}

TEST_F(MessageMenuTest, TheMenuOpensWithReactionsAndRunsItsRows) {
  const int chat = chatWith(bob);
  const int mine = say(chat, alice, "my words", clk.now() - 5000);
  const int theirs = say(chat, bob, "their words", clk.now() - 4000);
  open(chat);

  ASSERT_TRUE(openMenu(theirs));
  PopupMenu* m = menu();
  // Guards the reads of rows 0 and 1 that follow.
  ASSERT_GE(m->rows().size(), 3);
  EXPECT_NE(qobject_cast<ReactionRow*>(m->rows().at(0)), nullptr);
  EXPECT_TRUE(m->rows().at(1)->isDivider());
  EXPECT_EQ(m->rows().at(1)->height(), 9);
  // The message is from the other person, so there is no Edit row. The reactions and the divider
  // have no text and are not listed.
  EXPECT_EQ(menuTexts(), QStringList({"Reply", "Copy", "Forward", "To Saved Messages", "Select", "Delete"}));
  EXPECT_GE(m->card().width(), 210);
  EXPECT_LE(m->card().width(), 340);
  EXPECT_TRUE(menuRow("Delete")->danger());
  EXPECT_EQ(m->options().enter, std::chrono::milliseconds(140));
  EXPECT_EQ(m->options().exit, std::chrono::milliseconds(90));

  // Copy: the text on the clipboard, "Copied".
  chooseRow("Copy");
  // The copy may finish after the click has returned, so its result is awaited rather than read at
  // once.
  ASSERT_TRUE(waitUntil([] { return QApplication::clipboard()->text() == "their words"; }));
  EXPECT_EQ(toastText(), "Copied");

  // A reaction from the row.
  ASSERT_TRUE(openMenu(theirs));
  // The index counts from zero, so this is the second emoji of the row, the heart checked below.
  static_cast<ReactionRow*>(menu()->rows().at(0))->choose(1);
  ASSERT_TRUE(waitUntil(
      [&] { return !asked("POST", QStringLiteral("/messages/%1/reactions").arg(theirs)).isEmpty(); }));
  EXPECT_EQ(
      asked("POST", QStringLiteral("/messages/%1/reactions").arg(theirs)).first().object().value("emoji"),
      "❤️");

  // Edit, then Reply ends the edit and keeps the text.
  ASSERT_TRUE(openMenu(mine));
  chooseRow("Edit");
  ASSERT_TRUE(waitUntil([this] { return view->state().editing.has_value(); }));
  EXPECT_EQ(view->state().editing->id, mine);
  // The edit puts the message's text into the composer; the same text must still be there after
  // Reply has ended the edit.
  EXPECT_EQ(view->state().input.toPlainText(), "my words");
  ASSERT_TRUE(openMenu(theirs));
  chooseRow("Reply");
  ASSERT_TRUE(waitUntil([this] { return view->state().replyTo.has_value(); }));
  EXPECT_EQ(view->state().replyTo->id, theirs);
  EXPECT_FALSE(view->state().editing);
  EXPECT_EQ(view->state().input.toPlainText(), "my words");

  // Select: selection mode with this message, the bar in the composer's place.
  ASSERT_TRUE(openMenu(theirs));
  chooseRow("Select");
  ASSERT_TRUE(waitUntil([this] { return !view->state().picked.isEmpty(); }));
  EXPECT_EQ(view->state().picked, QSet<qint64>({theirs}));
  EXPECT_TRUE(view->pickBar()->isVisible());
  EXPECT_EQ(view->pickBar()->label(), "Selected: 1");

  // Dismissed: nothing happens.
  ASSERT_TRUE(openMenu(mine));
  menu()->close();
  // Leaves time for a late effect to show. The selection from the step before must be neither
  // cleared nor extended by message mine.
  processEvents(20ms);
  EXPECT_EQ(view->state().picked, QSet<qint64>({theirs}));
}

// On a voice, call or video bubble a right-click and a long press open the
// message menu, and a tap that is no key opens none once the long press is due.
TEST_F(MessageMenuTest, MediaBubblesOpenTheMenuOnRightClickAndLongPress) {
  const int chat = chatWith(bob);
  // Stores a message of any kind straight on the server; meta and file are added when given, so
  // the call has no file and the voice and video no meta.
  auto seed = [&](const QString& kind, const QString& meta, const QString& mime) {
    lk::test::Message& m = server.store().addMessage(chat, bob, QString());
    m.kind = kind;
    // All are under a minute old, and adding the id gives each its own time in the order they were
    // made.
    m.createdAt = clk.now() - 60'000 + m.id;
    if (!meta.isEmpty()) m.extra.insert(QStringLiteral("meta"), meta);
    if (!mime.isEmpty())
      m.extra.insert(QStringLiteral("file"),
                     server.store().addFile(QByteArray(64, 'x'), "f." + kind, mime, bob).toJson());
    return m.id;
  };
  const int voice = seed("voice", {}, "audio/ogg");
  const int call = seed("call", "audio", {});
  const int video = seed("video", {}, "video/mp4");
  openAt(chat, {720, 900});
  struct Case {
    const char* name;
    int id;
    std::function<QWidget*(QWidget*)> find;
  };
  const Case cases[] = {
      {"voice", voice, [](QWidget* r) -> QWidget* { return r->findChild<VoicePlayer*>(); }},
      {"call", call, [](QWidget* r) -> QWidget* { return r->findChild<CallCard*>(); }},
      {"video", video, [](QWidget* r) -> QWidget* { return r->findChild<VideoBubble*>(); }},
  };
  // Waits until the menu no longer counts as open, so the next gesture cannot find the old one and
  // pass by mistake.
  auto closeMenu = [&] {
    QTest::keyClick(menu(), Qt::Key_Escape);
    return waitUntil([&] { return menu() == nullptr; });
  };
  for (const Case& c : cases) {
    QWidget* r = row(c.id);
    ASSERT_TRUE(r) << c.name;
    QWidget* media = c.find(r);
    ASSERT_TRUE(media) << c.name;
    // A spot that is no key: the card's left edge, the voice's right end.
    const QPoint spot =
        c.id == voice ? QPoint(media->width() - 3, media->height() - 3) : QPoint(6, media->height() / 2);
    QTest::mouseClick(media, Qt::RightButton, {}, spot);
    EXPECT_TRUE(waitMenu()) << c.name << ": right-click";
    // A menu that did not open is already reported above; going on without it lets the other
    // gestures be tested and keeps the key press from reaching a null widget.
    if (menu()) {
      ASSERT_TRUE(closeMenu()) << c.name;
    }

    QTest::mousePress(media, Qt::LeftButton, {}, spot);
    // The test clock is moved 50 ms past the limit while the button is still down, so the menu
    // must come from the hold itself and not from the release.
    clk.advance(Hold::kLongPress + 50ms);
    processEvents();
    EXPECT_TRUE(waitMenu()) << c.name << ": long press";
    QTest::mouseRelease(media, Qt::LeftButton, {}, spot);
    processEvents();
    if (menu()) {
      ASSERT_TRUE(closeMenu()) << c.name;
    }

    if (c.id == video) continue;  // a tap plays it
    QTest::mouseClick(media, Qt::LeftButton, {}, spot);
    // The button is already up when the limit passes. A hold that the release had not ended would
    // open the menu now.
    clk.advance(Hold::kLongPress + 50ms);
    processEvents(30ms);
    EXPECT_EQ(menu(), nullptr) << c.name << ": a tap";
    if (menu()) {
      ASSERT_TRUE(closeMenu()) << c.name;
    }
  }
}

// A drag across a bubble's text in the app's window selects the characters
// it passes and the copy key copies them; a drag is no long press, and a
// right-click still opens the menu.
TEST_F(MessageMenuTest, DraggingOverTheTextSelectsItForCopy) {
  const int chat = chatWith(bob);
  const QString words = QStringLiteral("pick some of these words");
  const int id = say(chat, bob, words, clk.now() - 5000);
  // openAt reads this flag, so it must be set before the chat is opened; the view then sits in the
  // app's window, where the mouse goes through the window's own layers.
  appShots = true;
  openAt(chat, kWideWindow, Brightness::light);
  AppWindow& w = *appWindow;
  auto* tt = row(id) ? row(id)->findChild<TextTail*>("text-tail") : nullptr;
  ASSERT_TRUE(tt);
  const QFontMetricsF fm(tt->drawnFont());
  const int y = tt->height() / 2;
  const QPoint from = w.pointOf(tt, QPoint(1, y));
  // The drag ends where the first nine characters end in the font really drawn, so the expected
  // text does not depend on the width of a certain font.
  const QPoint to = w.pointOf(tt, QPoint(int(fm.horizontalAdvance(QStringLiteral("pick some"))), y));
  ASSERT_TRUE(w.reaches(tt, QPoint(1, y)));
  w.press(from);
  for (int i = 1; i <= 8; ++i) {
    w.move(from + (to - from) * i / 8);
    // Eight moves of a quarter each hold the button for twice the long press limit, so it is the
    // movement that must keep the menu closed.
    clk.advance(Hold::kLongPress / 4);
  }
  processEvents();
  w.release(to);
  processEvents();
  EXPECT_EQ(menu(), nullptr) << "the drag opened the menu";
  QWidget* focus = QApplication::focusWidget();
  ASSERT_TRUE(focus);
  // Sent to whichever widget has the focus, as a real key press is: the drag must have given the
  // focus to something that answers the copy key.
  QTest::keySequence(focus, QKeySequence::Copy);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("pick some"));

  // A click elsewhere drops the selection; a right-click on the text opens the menu.
  w.click(view->composer()->field());
  processEvents();
  // The click into the composer moves the focus away, and the highlighted text must not stay
  // behind.
  EXPECT_TRUE(tt->selectedText().isEmpty());
  w.click(from, Qt::RightButton);
  EXPECT_TRUE(waitMenu());
}

// An emoji with a presentation selector, or joined into one, is drawn as one
// picture of the colour font, not as a text glyph or in pieces; a drag over
// it still selects and copies the message's own characters.
TEST_F(MessageMenuTest, EmojiInATextAreColourPicturesThatCopyAsSent) {
  const int chat = chatWith(bob);
  struct Case {
    const char* text;
    int pictures;
    // Drawn text glyphs without the spaces: "I", "y", "o" and "u" make 4 in the first case, and
    // "See you at nine" has 12.
    int letters;
    // What a drag from the text's start to the first picture's end copies.
    const char* upToPicture;
  };
  const Case cases[] = {
      {"I \u2764\uFE0F you", 1, 4, "I \u2764\uFE0F"},
      {"\u2764\uFE0F\u200D\U0001F525", 1, 0, "\u2764\uFE0F\u200D\U0001F525"},
      {"\U0001F469\u200D\u2764\uFE0F\u200D\U0001F468 and \U0001F44D", 2, 3,
       "\U0001F469\u200D\u2764\uFE0F\u200D\U0001F468"},
      {"\U0001F3C3\U0001F3FD\u200D\u2642\uFE0F go", 1, 2, "\U0001F3C3\U0001F3FD\u200D\u2642\uFE0F"},
      // Emoji without a selector that the text font has text glyphs for.
      {"hi \U0001F600", 1, 2, "hi \U0001F600"},
      {"\U0001F602", 1, 0, "\U0001F602"},
      {"\u26A1 ok", 1, 2, "\u26A1"},
      {"\U0001F44B\U0001F3FD hey", 1, 3, "\U0001F44B\U0001F3FD"},
      // Symbols drawn as text by default stay text.
      {"\u00A9 2024 \u2122 \u2194", 0, 7, "\u00A9 2024 \u2122 \u2194"},
      {"See you at nine", 0, 12, "See you at nine"},
  };
  std::vector<int> ids;
  for (const Case& c : cases)
    ids.push_back(say(chat, bob, QString::fromUtf8(c.text), clk.now() - 5000));
  // Set before opening, as in the test of dragging, and after all messages are stored, so one
  // opened view serves every case.
  appShots = true;
  openAt(chat, kWideWindow, Brightness::light);
  AppWindow& w = *appWindow;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto* tt = row(ids[i]) ? row(ids[i])->findChild<TextTail*>("text-tail") : nullptr;
    ASSERT_TRUE(tt) << c.text;
    EXPECT_EQ(tt->text(), QString::fromUtf8(c.text));
    const QList<QGlyphRun> runs = tt->glyphRuns();
    const QList<emoji_paint::Placed> pictures = tt->pictures();
    // An emoji can be drawn as a glyph of the colour font within a run or as a picture placed by
    // itself; both are gathered, so the counts hold for either way.
    const DrawnGlyphs drawn = drawnGlyphs(runs, pictures);
    // A joined sequence must count once: the third case has a joined couple and a thumb, so 2, not
    // one for each of its parts.
    EXPECT_EQ(drawn.colour.size(), c.pictures) << c.text << ": " << drawn.colour.join(' ').toStdString();
    EXPECT_EQ(drawn.text.size(), c.letters) << c.text << ": " << drawn.text.join(' ').toStdString();

    // The drag ends just past the first picture, or past the text's end; a
    // run may hold several pictures.
    double end = tt->width() + 20;
    // Finds where the first picture ends. A placed picture ends at its left side plus its advance
    // in the colour font, and one more pixel takes the drag just beyond it.
    if (!pictures.isEmpty()) {
      const QFontMetricsF colour(emoji_font::colourFont(tt->drawnFont()));
      end = pictures.front().at.x() +
            colour.horizontalAdvance(emoji_font::shapeable(pictures.front().emoji)) + 1;
    }
    for (const QGlyphRun& run : runs) {
      const QRawFont font = run.rawFont();
      if (font.familyName() != QLatin1String("Noto Color Emoji")) continue;
      for (qsizetype g = 0; g < run.glyphIndexes().size(); ++g) {
        const QRectF box = font.boundingRect(run.glyphIndexes()[g]);
        // Glyphs with nothing to draw have an empty box and would end the drag too early.
        if (box.isEmpty()) continue;
        // The smallest end wins, so the picture furthest to the left is taken whether it was
        // placed or came from a run. The break leaves this run alone; later runs are still looked
        // at.
        end = std::min(end, run.positions()[g].x() + box.right() + 1);
        break;
      }
    }
    // Aims at the middle of the first line of glyphs. A text made of placed pictures alone has no
    // run, and half the height is used instead.
    const int y = int(runs.isEmpty() ? tt->height() / 2 : runs.first().boundingRect().center().y());
    ASSERT_TRUE(w.reaches(tt, QPoint(1, y))) << c.text;
    const QPoint from = w.pointOf(tt, QPoint(1, y));
    const QPoint to = w.pointOf(tt, QPoint(int(end), y));
    w.press(from);
    // Short drags: done well within a long press.
    for (int k = 1; k <= 8; ++k) {
      w.move(from + (to - from) * k / 8);
      // Eight sixteenths make half the long press limit, so the hold is never due during this
      // drag.
      clk.advance(Hold::kLongPress / 16);
    }
    processEvents();
    w.release(to);
    processEvents();
    ASSERT_EQ(menu(), nullptr) << c.text;
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus) << c.text;
    QTest::keySequence(focus, QKeySequence::Copy);
    // Compares the characters as sent, selectors and joiners included: what is drawn must not
    // alter what is copied. A text without a picture is dragged past its end and copied whole.
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromUtf8(c.upToPicture)) << c.text;
    // Drops this case's selection, so the next copy cannot repeat it.
    w.click(view->composer()->field());
    processEvents();
  }
}

TEST_F(MessageMenuTest, KeepGifAndStickerReportTheirResults) {
  const int chat = chatWith(bob);
  const int gifFile = server.store().addFile("GIF89a", "cat.gif", "image/gif").id;
  const int text = say(chat, bob, "keep me", clk.now() - 5000);
  Message& g = server.store().addMessage(chat, bob, "");
  g.kind = "photo";
  // The message carries the stored file's own record, so the id sent when the GIF is saved can be
  // compared with gifFile.
  g.extra.insert("file", server.store().files.at(gifFile).toJson());
  open(chat);

  ASSERT_TRUE(openMenu(text));
  chooseRow("To Saved Messages");
  ASSERT_TRUE(waitUntil([this] { return toastText() == "Saved to Saved Messages"; }));
  EXPECT_EQ(asked("POST", "/chats/saved").size(), 1);

  ASSERT_TRUE(openMenu(g.id));
  chooseRow("Save GIF");
  // The notice of the step before may still be showing, so the wait is for any other text. The
  // check that follows then names what was really shown if it is not the expected one.
  ASSERT_TRUE(
      waitUntil([this] { return !toastText().isEmpty() && toastText() != "Saved to Saved Messages"; }));
  EXPECT_EQ(toastText(), "GIF saved");
  EXPECT_EQ(asked("POST", "/gifs").first().object().value("file_id").toInt(), gifFile);

  // Makes the sticker request fail with a text of its own; the notice must show that text,
  // translated if there is a translation, and not a general failure.
  server.fault("/api/v1/stickers", Response::error(500, "sticker store is down"), 1, "POST");
  ASSERT_TRUE(openMenu(g.id));
  chooseRow("Add to stickers");
  ASSERT_TRUE(waitUntil([this] { return toastText() == i18n::trError("sticker store is down"); }));
}

TEST_F(MessageMenuTest, ForwardOneMessageThroughTheChooser) {
  const int chat = chatWith(bob);
  const int target = group();
  // Sent by bob in the private chat and passed on to the group, so its id can be recognised in the
  // request to the other chat.
  const int text = say(chat, bob, "pass it on", clk.now() - 5000);
  appShots = true;
  openAt(chat, kWideWindow);
  ASSERT_TRUE(openMenu(text));
  chooseRow("Forward");
  ASSERT_TRUE(waitUntil([this] { return sheet() && sheet()->findChild<ChatPicker*>(); }));
  auto* picker = sheet()->findChild<ChatPicker*>();
  // The group must be offered in the full list before the search narrows it.
  ASSERT_GE(pickerRow(*app, picker, target), 0);
  appWindow->settle();
  // Narrowed by a search first: the rows built for the whole list stay.
  ASSERT_TRUE(appWindow->click(picker->findChild<QLineEdit*>(QStringLiteral("pickerSearch"))));
  // Typed in lower case and matching the start of "Hikers", which leaves one chat.
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("hik"));
  ASSERT_TRUE(waitUntil([&] { return picker->rows().count() == 1; }));
  appWindow->settle();
  // The chat's row, clicked where the user clicks it: on its name.
  const OneLine* name = nullptr;
  // More titles than the one shown may exist, since rows built earlier are kept; the text tells
  // which one to click.
  for (const OneLine* line : picker->findChildren<OneLine*>(QStringLiteral("pickerTitle"))) {
    if (line->text() == "Hikers") name = line;
  }
  ASSERT_NE(name, nullptr);
  ASSERT_TRUE(appWindow->click(name));
  ASSERT_TRUE(
      waitUntil([&] { return !asked("POST", QStringLiteral("/chats/%1/messages").arg(target)).isEmpty(); }));
  EXPECT_EQ(
      asked("POST", QStringLiteral("/chats/%1/messages").arg(target)).first().object().value("fwd_from"),
      text);
  ASSERT_TRUE(waitUntil([this] { return toastText() == "Forwarded → Hikers"; }));

  // A local copy is never forwarded, even when asked directly.
  server.clearLog();
  // The log was emptied first, so the forward above is not counted. The call is run to its end,
  // and the absence of a request and of a sheet can be checked at once.
  run(view->forward(pendingCopy(chat, "local")));
  EXPECT_TRUE(asked("POST", "/chats/*").isEmpty());
  EXPECT_EQ(sheet(), nullptr);
}

// Saves into a temporary folder of its own, which is removed with the fixture. The folder must be
// valid before it becomes the preference, or files could land elsewhere.
class SaveFileTest : public MessageMenuTest {
 protected:
  void SetUp() override {
    MessageMenuTest::SetUp();
    ASSERT_TRUE(folder.isValid());
    run(app->setPref(saved_files::kPathPref, folder.path()));
  }
  // A message in chat with a file of that name and bytes.
  qint64 fileMessage(int chat, const QString& name, const QByteArray& bytes) {
    const int id = server.store().addFile(bytes, name).id;
    Message& m = server.store().addMessage(chat, bob, "");
    m.kind = "file";
    QJsonObject f = server.store().files.at(id).toJson();
    // The name is set again on the message's copy of the record, so the app receives exactly the
    // given one, even when it is empty or holds a path.
    f.insert("name", name);
    m.extra.insert("file", f);
    return m.id;
  }
  QString saveVia(qint64 messageId) {
    const lk::Message* m = app->findMessage(view->chatId(), messageId);
    EXPECT_NE(m, nullptr);
    // The EXPECT above reports a missing message but does not stop, so the null must be caught
    // before it is used.
    if (!m) return {};
    // Run to its end, so the notice read next is the outcome of this very save.
    run(view->saveFile(*m));
    return toastText();
  }
  QTemporaryDir folder;
};

TEST_F(SaveFileTest, SafeNamesInTheFolderThatNeverReplaceAFile) {
  const int chat = chatWith(bob);
  const QString longName = QString(300, 'n') + ".txt";
  // The order matters, as each save meets the files of those before: three times "notes.txt" gives
  // the plain name, then (1), then (2). An empty name and ".." both fall back to "file", which is
  // already taken, so they become "file (1)" and "file (2)". Slashes, leading dots and the NUL are
  // dropped, which keeps "../../etc/passwd" in the folder as "etcpasswd".
  struct Case {
    const char* name;
    QString received;
    QString saved;
  } cases[] = {
      {"plain", "notes.txt", "notes.txt"},
      {"again", "notes.txt", "notes (1).txt"},
      {"and again", "notes.txt", "notes (2).txt"},
      {"empty", "", "file (1)"},
      {"dots", "..", "file (2)"},
      {"a path", "a/b", "ab"},
      {"a path out", "../../etc/passwd", "etcpasswd"},
      {"NUL", QString("x") + QChar(0) + "y.bin", "xy.bin"},
  };
  QList<qint64> ids;
  // Each file contains its case's name, so reading it back shows which message it came from.
  for (const Case& c : cases)
    ids.append(fileMessage(chat, c.received, QByteArray(c.name)));
  ids.append(fileMessage(chat, longName, "long"));
  ids.append(fileMessage(chat, longName, "long again"));
  // Someone's file of that name is already in the folder.
  QFile taken(folder.filePath("file"));
  // Written before any save, so the fallback name meets a file that the app did not make.
  ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
  taken.write("theirs");
  taken.close();
  open(chat);

  for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
    const Case& c = cases[i];
    const QString path = folder.filePath(c.saved);
    EXPECT_EQ(saveVia(ids.at(i)), "Saved to " + path) << c.name;
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << c.name;
    EXPECT_EQ(f.readAll(), QByteArray(c.name)) << c.name;
  }
  QFile theirs(folder.filePath("file"));
  ASSERT_TRUE(theirs.open(QIODevice::ReadOnly));
  EXPECT_EQ(theirs.readAll(), "theirs");

  // 300 bytes: cut to a name the folder takes, twice.
  for (const QString& notice : {saveVia(ids.at(ids.size() - 2)), saveVia(ids.last())}) {
    ASSERT_TRUE(notice.startsWith("Saved to " + folder.path() + "/")) << notice.toStdString();
    const QString name = notice.mid(QString("Saved to " + folder.path() + "/").size());
    // Counted in bytes of UTF-8, not characters. The received name has 304 with its ending, and
    // the number that tells the second file from the first must fit into the limit as well.
    EXPECT_LE(name.toUtf8().size(), 255);
    EXPECT_TRUE(name.endsWith(".txt"));
    EXPECT_TRUE(QFile::exists(folder.filePath(name)));
  }
  // Eight cases, the file that was there before and the two long names make eleven. Fewer would
  // mean one file replaced another, more that something was left behind.
  EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files).size(), qsizetype(std::size(cases)) + 3);
}

TEST_F(SaveFileTest, FailuresAreNoticesAndWriteNothing) {
  const int chat = chatWith(bob);
  const qint64 gone = fileMessage(chat, "gone.bin", "x");
  open(chat);
  server.fault("/api/v1/files/{id}", Response::error(404, "not found"));
  EXPECT_EQ(saveVia(gone), i18n::trError("download failed"));
  // A failed download must not leave an empty or partial file under the name.
  EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());

  // A folder that cannot be made.
  server.clearFaults();
  // A plain file stands where the path needs a folder, so "blocker/sub" cannot be made. The faults
  // are cleared first so that the download works and saving is the step that fails.
  QFile blocker(folder.filePath("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  run(app->setPref(saved_files::kPathPref, folder.filePath("blocker/sub")));
  EXPECT_FALSE(saveVia(gone).startsWith("Saved to"));
}

}  // namespace
}  // namespace lk::test
