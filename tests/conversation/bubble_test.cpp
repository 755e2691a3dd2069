// Bubbles, the time tail, reactions, replies, link previews and the chat text size,
// offscreen against the real AppState and the test server.

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <QTextLayout>
#include "common/shots.h"

#include <functional>

#include "base/haptics.h"
#include "conversation/bubble.h"
#include "conversation/link_card.h"
#include "conversation/reactions.h"
#include "conversation/reply.h"
#include "conversation/text_tail.h"
#include "core/chat_support.h"
#include "kit/emoji_font.h"
#include "kit/hold.h"
#include "kit/theme.h"
#include "media/upload_ring.h"
#include "server/send_routes.h"
#include "shared/chat_text.h"

namespace lk::test {
namespace {

// Checks chat bubbles from the inside out: text measuring and drawing against plain QTextLayout
// runs, small helpers for reactions, links and replies, then whole Bubble widgets on an app state
// and a test server. BubbleFixture holds what the later tests share: a private and a group chat, a
// themed root that owns the bubbles, and counters raised by their callbacks. Tests typically shape
// a message with text(), hand it to make(), and read the result from the bubble, the server's
// request log or a grabbed picture. Theme blends and the double-tap delay run on the fixture's
// clock, so tests advance it and then process events.
QString shotsDir() {
  const QString dir = QCoreApplication::applicationDirPath() + "/../screenshots/conversation";
  QDir().mkpath(dir);
  return dir;
}

// A fixed-size stand-in for the tail.
class Box : public QWidget {
 public:
  Box(QSize s) : _s(s) {}
  QSize sizeHint() const override { return _s; }
  QSize _s;
};

TEST(TextTailMeasure, TailOnLastLineOrOwnLine) {
  struct Case {
    double last;
    QSizeF size;
    bool fits;
    QPointF tail;
  };
  // The tail is 50 wide and needs a gap of 8, so it joins the last line when last + 58 ≤ 200. For
  // 100 that gives width 158 and the tail at x = 158 − 50 = 108, y = 20 − 16 − 1 = 3. For 150 it
  // would need 208, so the tail gets its own row: height 20 + 16 = 36, x = 150 − 50 = 100. For 0
  // the widest line, 150, sets the width.
  const QList<Case> cases = {{100, {158, 20}, true, {108, 3}},
                             {150, {150, 36}, false, {100, 20}},
                             {142, {200, 20}, true, {150, 3}},  // exactly W
                             {0, {150, 20}, true, {100, 3}}};
  for (const Case& c : cases) {
    const auto m = TextTail::measure(200, c.last, {150, 20}, {50, 16});
    EXPECT_EQ(m.size, c.size) << c.last;
    EXPECT_EQ(m.fits, c.fits) << c.last;
    EXPECT_EQ(m.tailAt, c.tail) << c.last;
  }
  // A last line that is not a number must count as not fitting; an unlimited width takes the tail
  // on the line even after 100,000 pixels of text.
  EXPECT_FALSE(TextTail::measure(200, std::nan(""), {150, 20}, {50, 16}).fits);
  EXPECT_TRUE(TextTail::measure(std::numeric_limits<double>::infinity(), 1e5, {150, 20}, {50, 16}).fits);
}

TEST(TextTailWidget, EqualSetKeepsLayoutAndWrapsLongText) {
  auto* tail = new Box({50, 16});
  TextTail tt(tail);
  QFont f = tt.font();
  f.setPointSizeF(15.5);
  tt.set("hello", f, Qt::LeftToRight, 1.0);
  tt.heightForWidth(200);
  // layouts() counts the layouts made, so an unchanged number after an equal set() shows that the
  // kept lines were reused, and a higher one after the scale change shows that they were not.
  const int before = tt.layouts();
  tt.set("hello", f, Qt::LeftToRight, 1.0);
  tt.heightForWidth(200);
  EXPECT_EQ(tt.layouts(), before);
  tt.set("hello", f, Qt::LeftToRight, 1.5);
  tt.heightForWidth(200);
  EXPECT_GT(tt.layouts(), before);
  // A long text wraps within the width; the tail stays inside it.
  tt.set(QString(100000, QChar('a')) + " " + QString(500, QChar(0xD800)), f, Qt::LeftToRight, 1.0);
  // The text has no space in its first 100,000 characters and ends in unpaired surrogates, so it
  // has to break inside a word and get through malformed UTF-16.
  const auto m = tt.measureAt(200);
  EXPECT_LE(m.size.width(), 200);
  EXPECT_GT(m.size.height(), 100);
  // An empty text: the tail fits on its own whenever 8 + tail ≤ W.
  tt.set("", f, Qt::LeftToRight, 1.0);
  EXPECT_TRUE(tt.measureAt(58).fits);
  EXPECT_FALSE(tt.measureAt(57).fits);
}

// A text over one plain colour is drawn once and copied on later paints: each
// change of what it shows is drawn again, and what the window holds is what a
// fresh drawing of it gives.
TEST(TextTailWidget, AKeptDrawingFollowsEveryChangeAndMatchesAFreshOne) {
  QFont f = QApplication::font();
  f.setPointSizeF(15.5);
  struct Case {
    const char* change;
    std::function<void(TextTail&)> apply;
  };
  // Each change starts from the same text, colour and geometry in a new window, so a failure
  // points at one change alone.
  const Case cases[] = {
      {"text",
       [f](TextTail& t) { t.set("Another text, longer than the first one", f, Qt::LeftToRight, 1.0); }},
      {"scale", [f](TextTail& t) { t.set("See you at nine", f, Qt::LeftToRight, 1.4); }},
      {"colour", [](TextTail& t) { t.setColor(QColor(0x1565c0)); }},
      {"line height", [](TextTail& t) { t.setLineHeight(1.8); }},
      {"selection", [](TextTail& t) { t.selectBetween(QPointF(2, 8), QPointF(60, 8)); }},
      {"width", [](TextTail& t) { t.resize(70, t.height()); }},
  };
  for (const Case& c : cases) {
    QWidget window;
    window.setAutoFillBackground(true);
    QPalette plain = window.palette();
    plain.setColor(QPalette::Window, QColor(0xf4f1ea));
    window.setPalette(plain);
    window.resize(260, 120);
    auto* text = new TextTail(new Box({40, 14}), &window);
    text->set("See you at nine", f, Qt::LeftToRight, 1.0);
    text->setColor(QColor(0x202020));
    text->setGeometry(10, 10, 220, 90);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, int(kWaitLimit.count()))) << c.change;
    const auto shown = [&window] { return window.screen()->grabWindow(window.winId()).toImage(); };
    // repaint() paints at once, so the picture taken next holds the first drawing; the paint after
    // the change then has an old drawing it could wrongly reuse.
    text->repaint();
    const QImage before = shown();
    c.apply(*text);
    text->repaint();
    const QImage after = shown();
    // Without this check, a change that had no visible effect would pass the comparison that
    // follows.
    EXPECT_NE(after, before) << c.change;
    // The window's own grab draws every view afresh, off the window's surface.
    EXPECT_EQ(after.convertToFormat(QImage::Format_RGB32),
              window.grab().toImage().convertToFormat(QImage::Format_RGB32))
        << c.change;
  }
}

// The last line at the narrower measure is what a layout at that width gives,
// whether it comes from the drawn lines or from laying the text out again.
TEST(TextTailWidget, NarrowerLastLineMatchesALayoutAtThatWidth) {
  // The samples cover what moves line breaks: Cyrillic, Hebrew and mixed direction, Japanese
  // without spaces, joined emoji, runs of spaces, tabs, a line separator and words longer than the
  // line.
  const QString texts[] = {
      "See you at the station at nine, the train leaves at 9:20 and the next one an hour later, so "
      "do not be late; bring the tickets, the map and something to eat on the way there",
      "Привет! Как дела? Давно не виделись, может быть встретимся на выходных у реки или в парке",
      "ok 😀😀 nice 👨‍👩‍👧 family photo 👍🏽 from the lake, more tomorrow 🎉🎉🎉 "
      "see "
      "you",
      "a  double  spaced   text with    runs of spaces   and a trailing run      ",
      "https://example.org/a/very/long/path/that/has/no/spaces/at/all/and/must/break/somewhere "
      "and then some words after it, well-known hyphenated-words and slashes/between/them",
      "今日は天気がいいので、公園で散歩をしましょう。それから駅の近くでお茶を飲みましょう。",
      "שלום לכולם, מה שלומכם היום? נפגש מחר בבוקר ליד התחנה המרכזית",
      "mixed text עם קצת עברית in the middle and back to English at the end of it all",
      "tab\tseparated\twords and a line\u2028separator inside the text of this message",
      "Supercalifragilisticexpialidocious Supercalifragilisticexpialidocious word",
      "ok Could you send me the photos from yesterday? The ones by the lake 😀😀 Привет! Как дела? "
      "The meeting moved to Thursday afternoon, same room as last time, bring the slides and the notes "
      "from the last two weeks so we can go through them together See you at the station at nine, the "
      "train leaves at 9:20 ok Could you send me the photos from yesterday? The ones by the lake 😀😀 "
      "Привет! Как дела? The meeting moved to Thursday afternoon, same room as last time, bring the",
  };
  QFont f = QApplication::font();
  f.setPointSizeF(15.5);
  auto* tail = new Box({50, 16});
  TextTail tt(tail);
  for (const QString& text : texts) {
    for (const auto direction : {Qt::LeftToRight, Qt::RightToLeft}) {
      tt.set(text, f, direction, 1.0);
      // The text is set once per direction and then asked about at 65 widths, from 40 up in steps
      // of 6.5, so answers can come from kept lines as well as from new layouts.
      for (double width = 40; width <= 460; width += 6.5) {
        // Laid out as drawn: emoji in the colour font.
        const emoji_font::Clusters emoji = emoji_font::clusters(text);
        QTextLayout layout(emoji.shown, f);
        layout.setFormats(emoji.formats(f));
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setTextDirection(direction);
        layout.setTextOption(option);
        layout.beginLayout();
        double last = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
          // The reference leaves the same slack free as TextTail; without it lines could break at
          // another word. The value of last is overwritten per line and so ends with the final
          // one.
          line.setLineWidth(width - TextTail::kSlack);
          last = line.naturalTextWidth();
        }
        layout.endLayout();
        ASSERT_NEAR(tt.lastLine(width), last, 0.01) << text.toStdString() << " at " << width;
      }
    }
  }
}

// The font drawn in is the font set at the scale set, through every change of
// text, font and scale, and the lines are laid out in it.
TEST(TextTailWidget, DrawsInTheFontSetAtTheScaleSetThroughEveryChange) {
  QFont points = QApplication::font();
  points.setPointSizeF(15.5);
  QFont larger = points;
  larger.setPointSizeF(20);
  QFont pixels = QApplication::font();
  pixels.setPixelSize(18);
  // One step of a run on a single TextTail: what is set, and the font that should then be drawn
  // in. Steps build on each other, so a scale or font left over from the step before would show.
  struct Step {
    const char* what;
    QString text;
    QFont font;
    double scale;
    QFont drawn;
  };
  // Point sizes scale without rounding, so 20 × 1.5 gives 30 and 15.5 × 1.5 gives 23.25; a pixel
  // size is an integer and has to be rounded.
  const auto scaledPoints = [](QFont f, double by) {
    f.setPointSizeF(f.pointSizeF() * by);
    return f;
  };
  QFont pixelsScaled = pixels;
  pixelsScaled.setPixelSize(23);  // 18 × 1.25, rounded
  const QList<Step> steps = {
      {"first", "hello there", points, 1.0, points},
      {"new text, same font", "a longer text than the first one", points, 1.0, points},
      {"larger font", "a longer text than the first one", larger, 1.0, larger},
      {"scale", "a longer text than the first one", larger, 1.5, scaledPoints(larger, 1.5)},
      {"new text at that scale", "short", larger, 1.5, scaledPoints(larger, 1.5)},
      {"back to the first font", "short", points, 1.5, scaledPoints(points, 1.5)},
      {"pixel font", "in pixels now", pixels, 1.25, pixelsScaled},
      {"scale back", "in pixels now", pixels, 1.0, pixels},
  };
  auto* tail = new Box({50, 16});
  TextTail tt(tail);
  for (const Step& s : steps) {
    tt.set(s.text, s.font, Qt::LeftToRight, s.scale);
    EXPECT_EQ(tt.drawnFont(), s.drawn) << s.what;
    // Both sizes are compared because a QFont holds one of them: pointSizeF() is −1 for a font set
    // in pixels, and pixelSize() is −1 for one set in points.
    EXPECT_EQ(tt.drawnFont().pointSizeF(), s.drawn.pointSizeF()) << s.what;
    EXPECT_EQ(tt.drawnFont().pixelSize(), s.drawn.pixelSize()) << s.what;
    QTextLayout layout(s.text, s.drawn);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double last = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(400 - TextTail::kSlack);
      last = line.naturalTextWidth();
    }
    layout.endLayout();
    EXPECT_NEAR(tt.lastLine(400), last, 0.01) << s.what;
  }
}

// The counts checked here take 8 per digit plus 3: 100 has three digits, so 3 × 8 + 3 = 27, and
// 9007199254740992 has sixteen. A negative count takes no room.
TEST(Reactions, WidthOf) {
  lk::Message m;
  auto r = [](qint64 count) { return Reaction{"👍", count, false}; };
  m.reactions = {r(1), r(1), r(12)};
  EXPECT_EQ(Reactions::widthOf(m), 109);
  EXPECT_EQ(Reactions::_count(r(100)), 27);
  EXPECT_EQ(Reactions::_count(r(-5)), 0);
  EXPECT_EQ(Reactions::_count(r(9007199254740992LL)), 16 * 8 + 3);
  EXPECT_EQ(ReactionRow::emoji().size(), 8);
  EXPECT_EQ(ReactionRow::emoji()[1], QString::fromUtf8("❤\xEF\xB8\x8F"));
}

// The ids −7 and 5 lie 12 apart and must get one colour, so a negative id wraps round to a valid
// colour.
TEST(BubbleText, NameColor) {
  EXPECT_EQ(bubble::nameColor(-7), bubble::nameColor(5));
}

TEST(LinkCard, FirstLink) {
  struct Case {
    QString text;
    std::optional<QString> link;
  };
  const QList<Case> cases = {
      {"see https://a.b/x.", "https://a.b/x"},
      {"https://a.b/a_(b)", "https://a.b/a_(b)"},
      {"(https://a.b/x)", "https://a.b/x"},
      {"see https://) and https://ok.example", std::nullopt},
      {"HTTPS://A.B/c!?;:,", "HTTPS://A.B/c"},
      {"go https://a.b/q»x", "https://a.b/q"},
      {"<https://a.b/q>", "https://a.b/q"},
      {"ftp://a.b www.a.b", std::nullopt},
      {"https://a.b/x'\"]}", "https://a.b/x"},
      {QString("x ") + QChar(0xDC00) + " https://a.b", "https://a.b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(link_card::firstLink(c.text), c.link) << c.text.toStdString();
  // Opening must refuse schemes that could reach local files or run script.
  EXPECT_FALSE(LinkPreviewCard::open(QUrl("file:///etc/passwd")));
  EXPECT_FALSE(LinkPreviewCard::open(QUrl("javascript:alert(1)")));
}

// The quoted line is the caption when there is one, otherwise a word for the kind. Having a
// picture depends on more than the kind: a .tgs sticker has none, while a round video without a
// file reference and a photo with just a local path both count.
TEST(Reply, LinesAndPictures) {
  lk::Message photo;
  photo.kind = "photo";
  photo.file = FileRef{1, 10, "p.jpg", "image/jpeg"};
  EXPECT_TRUE(reply::hasReplyPicture(photo));
  EXPECT_EQ(reply::replyLine(photo), "Photo");
  photo.text = "caption";
  EXPECT_EQ(reply::replyLine(photo), "caption");
  lk::Message gif;
  gif.kind = "file";
  gif.file = FileRef{2, 10, "a.gif", "image/gif"};
  EXPECT_EQ(reply::replyLine(gif), "GIF");
  lk::Message tgs;
  tgs.kind = "sticker";
  tgs.file = FileRef{3, 10, "s.tgs", "application/x-tgsticker"};
  EXPECT_FALSE(reply::hasReplyPicture(tgs));
  lk::Message roundVideo;
  roundVideo.kind = "round";
  EXPECT_TRUE(reply::hasReplyPicture(roundVideo));
  EXPECT_EQ(reply::replyLine(roundVideo), "Video message");
  lk::Message local;
  local.kind = "photo";
  local.localPath = "/nonexistent.jpg";
  EXPECT_TRUE(reply::hasReplyPicture(local));
}

// The percentage is cut, not rounded: 0.426 shows 42%. There is no label at 0, at 1, for NaN, or
// when the second argument is true.
TEST(UploadRingView, Label) {
  EXPECT_EQ(UploadRing(0.426, false).label(), "42%");
  EXPECT_EQ(UploadRing(0, false).label(), "");
  EXPECT_EQ(UploadRing(1, false).label(), "");
  EXPECT_EQ(UploadRing(0.5, true).label(), "");
  EXPECT_EQ(UploadRing(std::nan(""), false).label(), "");
}

// Gives the tests chats known to both the server and the app, and a themed root to build bubbles
// on. Messages passed to make() need not exist on the server, so odd ones can be drawn directly.
class BubbleFixture : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    send = installSendRoutes(server);
    chatId = addChat("private", {alice, bob});
    groupId = addChat("group", {alice, bob, carol}, "Team");
    // The app has to fetch the new chats before make() is used, since chat() dereferences what
    // chatById() returns.
    run(app->refreshChats());
    app->users.insert(bob, lk::User{.id = bob, .login = "bob", .displayName = "Bob"});
    app->users.insert(carol, lk::User{.id = carol, .login = "carol", .displayName = "Carol"});
  }
  void TearDown() override {
    // The bubbles under root were built on *app, so they are deleted before the base fixture is
    // torn down.
    root.reset();
    ChatFixture::TearDown();
  }
  // Replaces the root, which deletes the bubbles built on the old one; pointers to them must not
  // be used afterwards. The loop then runs the theme blend forward, at most 10 × 50 ms, so that
  // colours read later are the final ones.
  void theme(Brightness b) {
    root = std::make_unique<QWidget>();
    root->resize(700, 400);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    themes.attach(root.get());
    for (int i = 0; i < 10 && themes.isAnimating(); ++i) {
      clk.advance(50ms);
      processEvents();
    }
  }
  lk::Chat chat(qint64 id) { return *app->chatById(id); }
  lk::Message text(qint64 id, qint64 from, const QString& t) {
    lk::Message m = message(id, chatId, 1'700'000'000'000, from);
    m.text = t;
    return m;
  }
  // Builds a bubble at its natural height for the width, owned by root. An inChat of 0 means the
  // private chat, and a dark theme is set up if the test has chosen none.
  Bubble* make(const lk::Message& m, qint64 inChat = 0, int width = 640) {
    if (!root) theme(Brightness::dark);
    BubbleArgs a;
    a.chat = chat(inChat ? inChat : chatId);
    a.message = m;
    a.onMenu = [this](QPoint) { ++menus; };
    a.onRetry = [this] { ++retries; };
    auto* b = new Bubble(*app, a, root.get());
    b->resize(width, b->heightForWidth(width));
    b->show();
    return b;
  }

  std::shared_ptr<SendData> send;
  std::unique_ptr<QWidget> root;
  ThemeController themes;
  int chatId = 0;
  int groupId = 0;
  int menus = 0;
  int retries = 0;
};

TEST_F(BubbleFixture, EmojiSizes) {
  struct Case {
    QString text;
    double points;
  };
  // Up to six emoji alone are drawn at 40; a seventh, or other text beside them, brings the normal
  // 15.5 back, and so does the keycap, which is built on a digit.
  const QList<Case> cases = {{"😀😀", 40}, {"😀😀😀😀😀😀", 40}, {"😀 a", 15.5}, {"1️⃣", 15.5}, {"😀😀😀😀😀😀😀", 15.5}};
  // Sizes are logical pixels, as everywhere else in the app, not points.
  const auto pixels = [](Bubble* b) { return b->textTail()->drawnFont().pointSizeF() * b->logicalDpiY() / 72.0; };
  for (const Case& c : cases) {
    Bubble* b = make(text(5, bob, c.text));
    ASSERT_TRUE(b->textTail());
    EXPECT_NEAR(pixels(b), c.points, 0.01) << c.text.toStdString();
  }
  run(app->setPref("emoji.large", false));
  EXPECT_NEAR(pixels(make(text(5, bob, "😀😀"))), 15.5, 0.01);
}

TEST_F(BubbleFixture, StatusMarks) {
  // With the peer's read mark at 10, my message 10 counts as read and 11 as merely sent.
  app->chatById(chatId)->peerRead = 10;
  auto statusOf = [this](lk::Message m, qint64 in = 0) { return make(m, in)->timeRow()->status(); };
  lk::Message failed = text(-3, alice, "x");
  failed.failed = true;
  lk::Message pending = text(-4, alice, "x");
  pending.pending = true;
  lk::Message relay = text(-5, alice, "x");
  relay.flockId = "f1";
  lk::Message heard = relay;
  heard.heard = true;
  EXPECT_EQ(statusOf(failed), time_row::Status::failed);
  EXPECT_EQ(statusOf(pending), time_row::Status::pending);
  EXPECT_EQ(statusOf(relay), time_row::Status::relay);
  EXPECT_EQ(statusOf(heard), time_row::Status::relayHeard);
  EXPECT_EQ(statusOf(text(10, alice, "x")), time_row::Status::read);
  EXPECT_EQ(statusOf(text(11, alice, "x")), time_row::Status::sent);
  EXPECT_EQ(statusOf(text(11, bob, "x")), time_row::Status::none);
  // In a saved chat my own message carries no mark. The chat is added to app->chats because make()
  // looks it up by id.
  lk::Chat saved;
  saved.id = 999;
  saved.type = "saved";
  app->chats.append(saved);
  EXPECT_EQ(statusOf(text(11, alice, "x"), 999), time_row::Status::none);
  // A failed message: the retry line, and a tap retries.
  Bubble* f = make(failed);
  QTest::mouseClick(f->frame(), Qt::LeftButton, {}, QPoint(10, 10));
  // A single tap is held back until a second one can no longer follow, so the clock passes the
  // double-tap limit before the retry is counted.
  clk.advance(Hold::kDoubleTap + 10ms);
  processEvents();
  EXPECT_EQ(retries, 1);
}

TEST_F(BubbleFixture, DoubleTapSendsQuickReactionOnlyOnAcceptedText) {
  const int id = say(chatId, bob, "hello", 1000);
  Bubble* b = make(text(id, bob, "hello"));
  b->doubleTap();
  ASSERT_TRUE(waitUntil([&] { return !asked("POST", QString("/messages/%1/reactions").arg(id)).isEmpty(); }));
  const auto body =
      QJsonDocument::fromJson(asked("POST", QString("/messages/%1/reactions").arg(id))[0].body).object();
  EXPECT_EQ(body, QJsonObject({{"emoji", "👍"}}));

  lk::Message photo = text(id, bob, "");
  photo.kind = "photo";
  photo.file = FileRef{1, 10, "p.jpg", "image/jpeg"};
  lk::Message failed = text(-9, alice, "x");
  failed.failed = true;
  make(photo)->doubleTap();
  make(failed)->doubleTap();
  // Gives a wrongly sent request time to arrive; the pattern counts reactions to whichever
  // message, so the total must still be the first one.
  processEvents(50ms);
  EXPECT_EQ(asked("POST", "/messages/{id}/reactions").size(), 1);
}

TEST_F(BubbleFixture, PreviewsAskOncePerLinkAndNeverForClosedChats) {
  // The stored answer has a url that differs from the message's link and a picture that is not
  // valid data, to show that the card keeps the message's link and does without the picture.
  server.store().previews.insert(
      "https://a.example/x",
      QJsonObject{
          {"url", "file:///etc"}, {"site", "A"}, {"title", "T"}, {"image", QJsonObject{{"data", "%%%"}}}});
  for (int i = 0; i < 5; ++i)
    make(text(100 + i, bob, "look https://a.example/x."));
  ASSERT_TRUE(waitUntil([&] { return !asked("GET", "/link-preview").isEmpty(); }));
  Bubble* last = nullptr;
  // Each try builds another bubble for the same link, and these too must be served by the single
  // request.
  ASSERT_TRUE(waitUntil([&] {
    last = make(text(200, bob, "again https://a.example/x"));
    return last->linkCard() != nullptr;
  }));
  EXPECT_EQ(asked("GET", "/link-preview").size(), 1);
  auto* card = static_cast<LinkPreviewCard*>(last->linkCard());
  EXPECT_EQ(card->link(), QUrl("https://a.example/x"));  // the message's own link, not the answer's
  EXPECT_FALSE(card->hasPicture());

  lk::Chat secret = chat(chatId);
  secret.id = 501;
  secret.secret = true;
  lk::Chat sealed = chat(chatId);
  sealed.id = 502;
  sealed.sealed = true;
  app->chats.append(secret);
  app->chats.append(sealed);
  for (qint64 in : {501, 502}) {
    lk::Message m = text(300, bob, "https://b.example/");
    m.chatId = in;
    make(m, in);
  }
  EXPECT_FALSE(link_card::previewsAllowed(*app, 777));
  processEvents(100ms);
  EXPECT_EQ(asked("GET", "/link-preview").size(), 1);
}

// A bubble measured once measures again when its parts change: a preview
// that arrives later, a part that asks for another size.
TEST_F(BubbleFixture, MeasuresFollowChangedParts) {
  theme(Brightness::light);
  root->show();
  server.store().previews.insert("https://c.example/y",
                                 QJsonObject{{"url", "https://c.example/y"}, {"site", "C"}, {"title", "Y"}});
  Bubble* linked = make(text(400, bob, "see https://c.example/y"));
  // This first call gives the bubble a height to remember; if that were not dropped when the card
  // arrives, the second call would return the same number.
  const int bare = linked->heightForWidth(640);
  ASSERT_TRUE(waitUntil([&] { return linked->linkCard() != nullptr; }));
  EXPECT_GT(linked->heightForWidth(640), bare);

  Bubble* grown = make(text(401, bob, "short"));
  const int one = grown->heightForWidth(640);
  QFont f = grown->font();
  f.setPointSizeF(15.5);
  QString longer;
  for (int i = 0; i < 12; ++i)
    longer += QStringLiteral("a line long enough to wrap across the bubble ");
  // Sets the text directly on the part, without setArgs(), so the bubble has to learn of the new
  // size from the part itself; processEvents() delivers posted layout requests.
  grown->textTail()->set(longer, f, Qt::LeftToRight, 1.0);
  processEvents();
  EXPECT_GT(grown->heightForWidth(640), one);
}

TEST_F(BubbleFixture, BadInputFallsBackPlainly) {
  // An unknown kind falls back to showing the text, here with reaction counts of −3 and 2^53 and a
  // reply to itself, which must not lead to endless lookups.
  lk::Message odd = text(7, bob, QString(100000, QChar('x')));
  odd.kind = "hologram";
  odd.reactions = {{"🔥", -3, false}, {"👍", 9007199254740992LL, true}};
  odd.replyTo = 7;
  Bubble* b = make(odd);
  EXPECT_GT(b->height(), 100);
  // A high surrogate followed by a letter, then two low ones: text that is not valid UTF-16 must
  // still give a text bubble.
  lk::Message surrogate = text(8, bob, QString(QChar(0xD83D)) + "a" + QChar(0xDE00) + QChar(0xDE00));
  EXPECT_TRUE(make(surrogate)->textTail());
  LinkPreview huge;
  // A PNG header claiming 60,000 × 60,000, then nothing.
  QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
  png += QByteArray::fromHex("0000ea600000ea600806000000");
  huge.image = png;
  LinkPreviewCard card(huge, QUrl("https://a.b"), Qt::white, Qt::white, false);
  // Decoded at four bytes a pixel, the claimed size would need 14.4 GB, so the card has to do
  // without the picture.
  EXPECT_FALSE(card.hasPicture());
  EXPECT_FALSE(LinkPreview::fromJson(QJsonObject{{"image", "nope"}}).image);
}

TEST_F(BubbleFixture, UploadingPhotoHasItsBox) {
  lk::Message photo = text(-53, alice, "");
  photo.kind = "photo";
  photo.localPath = "/nonexistent.jpg";
  photo.pending = true;
  Bubble* b = make(photo);
  // The local file does not exist, yet the frame is at least 240 high, so an upload has its place
  // without a readable picture.
  EXPECT_EQ(b->contentKind(), "uploading-photo");
  EXPECT_FALSE(b->filled());
  EXPECT_GE(b->frame()->height(), 240);
}

// A file's name that fits beside its icon is shown whole, sent or on its
// way, in either theme; one too long for the bubble is cut.
TEST_F(BubbleFixture, AFileNameThatFitsIsShownWhole) {
  struct Case {
    const char* name;
    bool fits;
  };
  const Case cases[] = {
      {"big archive.bin", true},
      {"report.pdf", true},
      {"план сада 2.txt", true},
      {"Beds and rows.ods", true},
      {"a name far too long to be shown whole in any file bubble at all.txt", false},
  };
  for (const Brightness br : {Brightness::dark, Brightness::light}) {
    theme(br);
    for (const Case& c : cases) {
      for (const bool sent : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (sent ? ", sent" : ", uploading"));
        const QString name = QString::fromUtf8(c.name);
        lk::Message m = text(sent ? 60 : -60, sent ? bob : alice, "");
        m.kind = "file";
        if (sent) {
          m.file = FileRef{9, 40'000'000, name, "application/octet-stream"};
        } else {
          m.localPath = "/tmp/" + name;
          m.fileName = name;
          m.fileSize = 40'000'000;
          m.progress = 0.4;
          m.pending = true;
        }
        Bubble* b = make(m);
        processEvents();
        auto* row = b->findChild<QWidget*>("fileRow");
        ASSERT_TRUE(row);
        // The name is drawn right of the icon and its gap.
        const double room = row->width() - 54;
        // Cuts the name with font metrics at the room the row really has; the result equals the
        // name exactly when it fits.
        const QString shown =
            QFontMetricsF(chat_text::font(row, 15, 600)).elidedText(name, Qt::ElideRight, room);
        EXPECT_EQ(shown == name, c.fits) << shown.toStdString() << " in " << room;
        delete b;
      }
    }
  }
}

TEST_F(BubbleFixture, GroupNameAvatarAndCorners) {
  lk::Message first = text(20, bob, "one");
  first.chatId = groupId;
  BubbleArgs a;
  Bubble* start = make(first, groupId);
  EXPECT_FALSE(start->avatar() == nullptr);  // groupEnd defaults to true
  EXPECT_EQ(start->radii(), (std::array<double, 4>{18, 18, 18, 18}));
  lk::Message mine = text(21, alice, "mine");
  Bubble* own = make(mine);
  BubbleArgs mid = own->args();
  // Neither first nor last in its group, my bubble keeps two corners at 18, and the other two
  // shrink to 6.
  mid.groupStart = false;
  mid.groupEnd = false;
  own->setArgs(mid);
  EXPECT_EQ(own->radii(), (std::array<double, 4>{18, 6, 6, 18}));
  EXPECT_EQ(own->avatar(), nullptr);
}

TEST_F(BubbleFixture, EqualArgsBuildNothing) {
  // Object identity is the test: the same tail and frame pointers after setArgs() mean that they
  // were not rebuilt. Callbacks held in a std::function cannot be compared, so they are replaced
  // without counting as a change.
  Bubble* b = make(text(30, bob, "hello"));
  TextTail* tail = b->textTail();
  QWidget* frame = b->frame();
  ASSERT_TRUE(tail);
  BubbleArgs same = b->args();
  int menusFromNew = 0;
  same.onMenu = [&menusFromNew](QPoint) { ++menusFromNew; };
  b->setArgs(same);
  EXPECT_EQ(b->textTail(), tail);
  EXPECT_EQ(b->frame(), frame);
  b->args().onMenu(QPoint());
  EXPECT_EQ(menusFromNew, 1) << "the new callbacks apply";

  struct Change {
    const char* what;
    std::function<void(BubbleArgs&)> apply;
  };
  const QList<Change> changes = {
      {"text", [](BubbleArgs& a) { a.message.text = "hello!"; }},
      {"reaction",
       [](BubbleArgs& a) {
         a.message.reactions = {{"👍", 1, false}};
       }},
      {"edited", [](BubbleArgs& a) { a.message.editedAt = 9; }},
      {"group end", [](BubbleArgs& a) { a.groupEnd = false; }},
      {"peer read", [](BubbleArgs& a) { a.chat.peerRead += 1; }},
      {"width", [](BubbleArgs& a) { a.maxWidth = 400; }},
  };
  for (const Change& c : changes) {
    TextTail* before = b->textTail();
    BubbleArgs next = b->args();
    c.apply(next);
    b->setArgs(next);
    EXPECT_NE(b->textTail(), before) << c.what;
  }
}

// A bubble takes a new plain text in place only while the message it shows is
// a plain text too: never over a link's, whatever it showed before.
TEST_F(BubbleFixture, TakesANewTextInPlaceOnlyOverAPlainText) {
  // With previews off no card is involved, and the link in the text alone makes the difference.
  run(app->setPref("linkpreview.on", false));
  const lk::Message plain = text(40, bob, "see you at nine");
  const lk::Message link = text(41, bob, "the notes: https://example.org/notes");
  const lk::Message next = text(42, bob, "and then lunch");
  const auto argsFor = [](Bubble* b, const lk::Message& m) {
    BubbleArgs a = b->args();
    a.message = m;
    return a;
  };
  struct Step {
    const char* what;
    const lk::Message* shown;  // set through setArgs first; none: as it stands
    const lk::Message* offered;
    bool taken;
  };
  // The steps run on one bubble, so the order matters: after the second step is refused the link's
  // text is still shown, which is why the third is refused too.
  const QList<Step> steps = {
      {"a plain text over a plain one", nullptr, &next, true},
      {"a plain text over a link's", &link, &plain, false},
      {"asked again over the link's", nullptr, &next, false},
      {"a plain text over a plain one again", &plain, &next, true},
      {"a link's text over a plain one", nullptr, &link, false},
      {"a plain text over the plain one kept", nullptr, &plain, true},
  };
  Bubble* b = make(plain);
  for (const Step& s : steps) {
    if (s.shown) b->setArgs(argsFor(b, *s.shown));
    ASSERT_TRUE(b->textTail()) << s.what;
    const lk::Message was = b->args().message;
    const bool taken = b->rebindText(argsFor(b, *s.offered));
    EXPECT_EQ(taken, s.taken) << s.what;
    // A refused call must leave arguments and text as they were, so the caller can still fall back
    // on setArgs().
    const lk::Message& now = taken ? *s.offered : was;
    EXPECT_EQ(b->args().message.id, now.id) << s.what;
    ASSERT_TRUE(b->textTail()) << s.what;
    EXPECT_EQ(b->textTail()->text(), now.text) << s.what;
  }
}

TEST_F(BubbleFixture, TextSize) {
  EXPECT_EQ(chat_text::chatTextScale(*app), 1.0);
  {
    ChatTextSizeSetting s(*app);
    EXPECT_EQ(s.percent()->text(), "100%");
    EXPECT_TRUE(s.reset()->isHidden());
  }
  // A stored 2.5 is beyond the range and is shown as 180%, the slider's last step: 0.85 + 19 ×
  // 0.05 = 1.80.
  run(app->setPref("chat.textScale", 2.5));
  {
    ChatTextSizeSetting s(*app);
    EXPECT_EQ(s.percent()->text(), "180%");
    EXPECT_EQ(s.slider()->value(), ChatTextSizeSetting::kSteps);
  }
  run(app->setPref("chat.textScale", 1.0005));
  {
    ChatTextSizeSetting s(*app);
    EXPECT_TRUE(s.reset()->isHidden());
  }
  run(app->setPref("chat.textScale", 1.0));
  ChatTextSizeSetting s(*app);
  s.show();
  // The cast is to a reference, so it throws if the haptics in place are not the recording ones.
  auto& recorded = dynamic_cast<RecordingHaptics&>(Haptics::generic());
  recorded.clear();
  // While the slider is held, the value lives in dragged(); releasing it stores the value, and
  // dragged() empties. Two steps give two haptic calls, and step 5 stands for 0.85 + 5 × 0.05 =
  // 1.10.
  s.slider()->setSliderDown(true);
  s.slider()->setValue(4);  // 1.05
  s.slider()->setValue(5);  // 1.10
  processEvents(20ms);
  EXPECT_EQ(recorded.calls().size(), 2);
  EXPECT_EQ(*s.dragged(), 0.85 + 5 * 0.05);
  s.slider()->setSliderDown(false);
  ASSERT_TRUE(waitUntil([&] { return !s.dragged(); }));
  EXPECT_NEAR(chat_text::chatTextScale(*app), 1.10, 1e-9);
  EXPECT_FALSE(s.reset()->isHidden());
  s.reset()->click();
  ASSERT_TRUE(waitUntil([&] { return s.reset()->isHidden(); }));
  EXPECT_EQ(app->pref<double>("chat.textScale", 0), 1.0);

  // A root at 1.2 with a chat factor of 1.5: 1.8 in the chat only.
  run(app->setPref("chat.textScale", 1.5));
  QWidget top;
  QFont f = QApplication::font();
  f.setPointSizeF(f.pointSizeF() * 1.2);
  top.setFont(f);
  auto* outside = new QWidget(&top);
  auto* inside = new QWidget;
  auto* chatText = new ChatText(*app, inside, &top);
  EXPECT_NEAR(chat_text::scaleOf(inside), 1.8, 1e-6);
  EXPECT_NEAR(chatText->factor(), 1.8, 1e-6);
  EXPECT_NEAR(chat_text::scaleOf(outside), 1.2, 1e-6);
}

TEST_F(BubbleFixture, Screenshots) {
  for (Brightness br : {Brightness::light, Brightness::dark}) {
    theme(br);
    root->resize(640, 1800);
    auto* col = new QWidget(root.get());
    col->setGeometry(0, 0, 640, 1800);
    col->setAutoFillBackground(true);
    QPalette pal = col->palette();
    pal.setColor(QPalette::Window, ChatTheme::chat(root.get()).wallBase);
    col->setPalette(pal);
    int y = 4;
    // Places a bubble at y at its full height and moves y down, so that successive calls stack in
    // order. The start and end flags say where the message stands in its group.
    auto put = [&](lk::Message m, qint64 in = 0, bool start = true, bool end = true) {
      BubbleArgs a;
      a.chat = chat(in ? in : chatId);
      a.message = m;
      a.groupStart = start;
      a.groupEnd = end;
      auto* b = new Bubble(*app, a, col);
      b->setGeometry(0, y, 640, b->heightForWidth(640));
      y += b->height();
    };
    // The read mark at 50 makes my sent messages up to that id appear as read.
    app->chatById(chatId)->peerRead = 50;
    const int kept = say(chatId, bob, "the kept one", 100);
    // Loads the quoted message into the app, where the reply bubble can find it by id.
    app->messages[chatId] = {text(kept, bob, "the kept one")};
    put(text(40, bob, "Hello there, this is a short one"));
    put(text(41, alice,
             "A longer message from me that should wrap over more than a single line inside the bubble"));
    put(text(42, alice, "😀😀"));
    lk::Message r = text(43, bob, "with reactions");
    r.reactions = {{"👍", 1, true}, {"🔥", 2, true}, {"😂", 12, false}};
    put(r);
    lk::Message q = text(44, alice, "a reply");
    q.replyTo = kept;
    put(q);
    lk::Message fw = text(45, bob, "forwarded and edited");
    fw.fwdFrom = 3;
    fw.editedAt = 5;
    put(fw);
    lk::Message file = text(46, bob, "");
    file.kind = "file";
    file.file = FileRef{9, 123456, "report.pdf", "application/pdf"};
    put(file);
    lk::Message up = text(-47, alice, "");
    up.kind = "file";
    up.localPath = "/tmp/x.bin";
    up.fileName = "x.bin";
    up.fileSize = 2048;
    up.progress = 0.4;
    up.pending = true;
    put(up);
    lk::Message fail = text(-48, alice, "did not go");
    fail.failed = true;
    put(fail);
    lk::Message loc = text(49, bob, "");
    loc.kind = "location";
    loc.meta = "52.520000,13.405000";
    put(loc);
    lk::Message voice = text(50, alice, "");
    voice.kind = "voice";
    put(voice);
    lk::Message g1 = text(51, bob, "group first");
    put(g1, groupId, true, false);
    lk::Message g2 = text(52, carol, "group last");
    put(g2, groupId, false, true);
    lk::Message photo = text(53, alice, "");
    photo.kind = "photo";
    photo.localPath = "/nonexistent.jpg";
    photo.pending = true;
    put(photo);
    // This bar, the size setting and the card live on the stack with col as parent. They are
    // destroyed at the end of the pass, before the next theme() deletes root and its children;
    // otherwise Qt would try to delete stack objects.
    ReplyBar bar(
        *app, text(kept, bob, "the kept one"), false, [] {}, {}, col);
    bar.setGeometry(8, y + 8, 400, ReplyBar::kHeight);
    ChatTextSizeSetting setting(*app, col);
    setting.setGeometry(8, y + 70, 400, setting.sizeHint().height());
    LinkPreview lp;
    lp.site = "Example";
    lp.title = "A title of the page";
    lp.description = "A description that runs long enough to wrap onto a second line of the card.";
    LinkPreviewCard card(lp, QUrl("https://a.b"), ChatTheme::chat(col).onTheirs, ChatTheme::chat(col).accent,
                         false, col);
    card.setGeometry(420, y + 8, 210, card.heightForWidth(210));
    root->show();
    processEvents(50ms);
    const QString name = br == Brightness::dark ? "bubbles_dark.png" : "bubbles_light.png";
    saveShot(root.get(), shotsDir() + "/" + name);
  }
}

// The message list builds its bubbles before they have a parent: they still
// take the process's theme, and follow a change of theme or accent.
TEST_F(BubbleFixture, ABubbleBuiltWithoutAParentTakesTheThemeAndFollowsItsChanges) {
  theme(Brightness::light);
  // Builds a bubble with no parent, moves it under root and reads one pixel of its fill. The grab
  // is a picture of its own, so the bubble can be deleted before the colour is returned.
  const auto fillOf = [&](const lk::Message& m) {
    BubbleArgs a;
    a.chat = chat(chatId);
    a.message = m;
    auto* b = new Bubble(*app, a, nullptr);
    b->setParent(root.get());
    b->resize(640, b->heightForWidth(640));
    b->show();
    processEvents();
    const QImage shot = b->grab().toImage();
    // Inside the frame, clear of its rounded corners and its text.
    const QColor c = shot.pixelColor(b->frame()->mapTo(b, QPoint(3, b->frame()->height() / 2)));
    delete b;
    return c;
  };
  const lk::Message theirs = text(1, bob, "Hello there");
  const lk::Message mine = text(2, alice, "Hi");
  EXPECT_EQ(fillOf(theirs).rgb(), ChatTheme::chat(root.get()).theirs.rgb()) << "light: the theme's incoming fill";

  // Another accent reaches my bubbles once the blend ends.
  const QColor before = fillOf(mine);
  themes.setThemes(theme::buildTheme(Brightness::light, 4, 0), theme::buildTheme(Brightness::dark, 4, 0));
  for (int i = 0; i < 10 && themes.isAnimating(); ++i) {
    clk.advance(50ms);
    processEvents();
  }
  BubbleArgs a;
  a.chat = chat(chatId);
  a.message = mine;
  // Built under the second accent and kept while the accent goes back, so its final colour can be
  // compared with the one taken under the first.
  auto* kept = new Bubble(*app, a, root.get());
  kept->resize(640, kept->heightForWidth(640));
  kept->show();
  const QColor fresh = fillOf(mine);
  // If the two accents gave one colour, the last check would prove nothing.
  EXPECT_NE(fresh.rgb(), before.rgb());
  // A bubble built before the change rebuilds its colours too.
  themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
  for (int i = 0; i < 10 && themes.isAnimating(); ++i) {
    clk.advance(50ms);
    processEvents();
  }
  processEvents();
  const QImage shot = kept->grab().toImage();
  EXPECT_EQ(shot.pixelColor(kept->frame()->mapTo(kept, QPoint(3, kept->frame()->height() / 2))).rgb(),
            before.rgb());
}

}  // namespace
}  // namespace lk::test
