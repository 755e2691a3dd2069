// Track lists and audio cards against the real AppState, VoicePlayback and the
// test server: rows shown, header texts, taps, "Play all", seeking, menus,
// and the cards drawn in every state in both themes.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include "base/i18n.h"
#include "common/shots.h"
#include "kit/hold.h"
#include "kit/theme.h"
#include "media/voice.h"
#include "music/audio_card.h"
#include "music/music_support.h"

namespace lk::test {
namespace {

using namespace std::chrono_literals;

// Builds cards inside one shown root widget and drives them with real mouse events, while the test
// moves the clock and decides how the server answers file requests. The message helpers store a
// generated tone on the server for each track, so a tap can go all the way from the row through
// the voice player to a download. Cards are children of the root and report menu requests into a
// list of message ids. State that changes after an event is waited for, not read at once.
class AudioCardTest : public MusicFixture {
 protected:
  void SetUp() override {
    MusicFixture::SetUp();
    server.installFileRoutes();
    root = std::make_unique<QWidget>();
    root->resize(kRootWidth, 900);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(root.get());
    setBrightness(Brightness::dark);
    root->show();
  }
  void TearDown() override {
    // Playback stops while the rows that show it still exist. The root then takes its remaining
    // cards with it before the base fixture goes down.
    run(app->voice().stop());
    root.reset();
    processEvents();
    MusicFixture::TearDown();
  }

  void setBrightness(Brightness brightness) {
    themes.setMode(brightness == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    // The clock moves on by the whole length of the theme change, so the background read below is
    // the new theme's final colour.
    clk.advance(theme::kThemeChange);
    processEvents();
    // The chat's background behind the cards.
    root->setAutoFillBackground(true);
    QPalette pal = root->palette();
    pal.setColor(QPalette::Window, ChatTheme::chat(root.get()).background);
    root->setPalette(pal);
  }
  // Time moves in steps of 20 ms with events handled after each, so a timer started in one step
  // can fire in a later one. The count is rounded down: 50 ms gives two steps, and less than 20
  // gives none.
  void settle(int ms = 400) {
    for (int i = 0; i < ms / 20; ++i) {
      clk.advance(20ms);
      processEvents();
    }
  }

  // An accepted audio message with a stored file of a generated tone.
  lk::Message track(qint64 id, qint64 chatId, qint64 sender, const QString& name, qint64 ms,
                    qint64 bytes = 0) {
    // Times grow by one second per id, so a list built in id order is in time order too.
    lk::Message m = message(id, chatId, 1'700'000'000'000 + id * 1000, sender);
    m.kind = "file";
    m.duration = ms;
    // The stored tone lasts at least one second even when the message says 0, so a track without a
    // known duration still has sound in its file.
    const QByteArray wav = toneWav(int(std::max<qint64>(ms, 1000)));
    const int fileId = server.store().addFile(wav, name, "audio/wav", int(sender)).id;
    m.file = FileRef{};
    m.file->id = fileId;
    m.file->name = name;
    m.file->mime = "audio/wav";
    // A given size changes only what the message claims, not the stored file. The tests use it to
    // get exact size texts without storing megabytes.
    m.file->size = bytes > 0 ? bytes : wav.size();
    return m;
  }
  // Ids count up from firstId, names repeat after seven, and each track is 15 s longer than the
  // one before: 1:00, 1:15, 1:30. The seek test relies on the second being 1:15.
  QList<lk::Message> run_(qint64 chatId, int n, qint64 sender, qint64 firstId = 100) {
    static const char* names[] = {"01 Low Tide - Harbour.wav",
                                  "02 Low Tide - Gulls.wav",
                                  "03 Foghorn.wav",
                                  "04 Low Tide - Ropes.wav",
                                  "05 Pier.wav",
                                  "06 Low Tide - Night.wav",
                                  "07 Buoy.wav"};
    QList<lk::Message> out;
    for (int i = 0; i < n; ++i)
      out.append(track(firstId + i, chatId, sender, names[i % 7], 60'000 + i * 15'000));
    return out;
  }
  lk::Chat chat(qint64 id, const QString& type, qint64 peerRead = 0) {
    lk::Chat c;
    c.id = id;
    c.type = type;
    c.peerRead = peerRead;
    return c;
  }
  // The root owns the card, but a test may delete it earlier. Each card is laid at the same place,
  // with the height it wants when it is built; a list that unfolds later is resized only by
  // shoot().
  AudioAlbumCard* card(const lk::Chat& c, const QList<lk::Message>& messages, bool mine) {
    auto* card = new AudioAlbumCard(
        *app, c, messages, mine, 560, [this](const lk::Message& m, QPoint) { menus.append(m.id); },
        root.get());
    card->setGeometry(0, 0, kRootWidth, card->sizeHint().height());
    card->show();
    processEvents();
    return card;
  }
  // Collapsed rows may still exist as hidden children, so counting children is not enough.
  // isVisibleTo() leaves out the hidden ones without asking whether the window itself is on
  // screen.
  static QList<TrackRow*> shownRows(QWidget* w) {
    QList<TrackRow*> out;
    for (TrackRow* r : w->findChildren<TrackRow*>()) {
      if (r->isVisibleTo(w)) out.append(r);
    }
    return out;
  }
  static QWidget* toggle(QWidget* w) { return w->findChild<QWidget*>("trackListToggle"); }
  static TrackRow* row(QWidget* w, qint64 id) {
    return w->findChild<TrackRow*>("track" + QString::number(id));
  }
  // A null point means the centre. QPoint(0, 0) is null as well, so this helper cannot click the
  // top left corner.
  static void click(QWidget* w, QPoint at = {}) {
    QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at);
  }
  // The button is hit by position, 30 pixels from the right edge of the header, so moving it there
  // breaks the tests that call this. The assertion leaves only this helper; the calling test goes
  // on.
  void clickPlayAll(QWidget* w) {
    QWidget* header = w->findChild<QWidget*>("trackListHeader");
    ASSERT_TRUE(header);
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(header->width() - 30, header->height() / 2));
  }
  // A track becomes current before its download ends, so the id alone does not prove that it
  // plays; the load must be over too.
  bool playingNow(qint64 id) {
    const VoicePlayback& v = app->voice();
    return v.current() && v.current()->id == id && v.playing() && !v.loading();
  }
  void shoot(QWidget* w, const QString& name) {
    settle();
    // A list that has just been unfolded or changed state may want another height than the one set
    // when it was built.
    if (w->sizeHint().isValid()) w->resize(w->width(), w->sizeHint().height());
    processEvents();
    EXPECT_FALSE(w->size().isEmpty()) << name.toStdString();
    // A card has no fill of its own and takes the chat background from the root. The lone track's
    // bubble sets its own fill and keeps it.
    if (!w->autoFillBackground()) {
      w->setAutoFillBackground(true);
      w->setPalette(root->palette());
    }
    saveShot(w, QStringLiteral(LK_MUSIC_SHOTS), name);
  }

  static constexpr int kRootWidth = 420;
  ThemeController themes;
  std::unique_ptr<QWidget> root;
  // Ids of the messages whose menu was asked for, in order, with repeats kept.
  QList<qint64> menus;
};

TEST_F(AudioCardTest, RowsHeaderAndShowAll) {
  const lk::Chat group = chat(5, "group");
  AudioAlbumCard* six = card(group, run_(5, 6, bob), false);
  EXPECT_TRUE(six->findChild<QWidget*>("trackListHeader"));
  EXPECT_EQ(shownRows(six).size(), 6);
  EXPECT_FALSE(toggle(six));
  delete six;

  AudioAlbumCard* seven = card(group, run_(5, 7, bob), false);
  // Six tracks are shown in full, but seven fold to five, so the toggle always stands for at least
  // two hidden rows.
  EXPECT_EQ(shownRows(seven).size(), 5);
  auto* button = qobject_cast<QAbstractButton*>(toggle(seven));
  ASSERT_TRUE(button);
  EXPECT_EQ(button->text(), "Show all (7)");
  click(button);
  EXPECT_EQ(shownRows(seven).size(), 7);
  EXPECT_EQ(button->text(), "Show less");
  click(button);
  EXPECT_EQ(shownRows(seven).size(), 5);

  // The sixth track current (still loading): all rows, no toggle.
  server.fault("/api/v1/files/{id}", Response::stall());
  const QList<lk::Message> messages = seven->run();
  // The task is kept instead of awaited here, because it cannot finish while the download is
  // stalled.
  QCoro::Task<> playing = app->voice().playTrack(messages, messages[5]);
  ASSERT_TRUE(waitUntil([&] { return app->voice().loading(); }));
  EXPECT_EQ(seven->list()->currentIndex(), 5);
  EXPECT_EQ(shownRows(seven).size(), 7);
  EXPECT_TRUE(toggle(seven)->isHidden());
  EXPECT_EQ(row(seven, messages[5].id)->details(), "Low Tide · Loading…");
  // The fault goes first, then the waiting request gets its answer, and only then can the task be
  // run to its end. Awaiting it before the release would hang.
  server.clearFaults();
  server.releaseStalled(Response::error(500, "gone"));
  run(std::move(playing));
}

TEST_F(AudioCardTest, HeaderTotals) {
  lk::Message a = track(1, 5, bob, "a.wav", 180'000, 1 << 20);
  lk::Message b = track(2, 5, bob, "b.wav", 245'000, 1 << 20);
  TrackList timed(*app, {a, b}, false, 340, Qt::white, Qt::gray, {}, root.get());
  // 180 s and 245 s make 425 s, which is 7:05.
  EXPECT_EQ(timed.headerText(), "2 tracks · 7:05");
  EXPECT_EQ(timed.buttonText(), "Play all");
  EXPECT_EQ(timed.findChildren<TrackRow*>()[0]->details(), "3:00");
  // Without a duration the row falls back to the file size, and 1 << 20 bytes read as 1.0 MB.
  b.duration = 0;
  TrackList sized(*app, {a, b}, false, 340, Qt::white, Qt::gray, {}, root.get());
  EXPECT_EQ(sized.findChildren<TrackRow*>()[1]->details(), "1.0 MB");

  struct Case {
    QList<lk::Message> list;
    const char* text;
  };
  lk::Message noDuration = b;
  lk::Message withDuration = b;
  withDuration.duration = 245'000;
  // One track of unknown length is enough to turn the whole header to sizes: the sum of the known
  // durations would be too short, so it shows 2.0 MB.
  const QList<Case> cases = {{{a, withDuration}, "2 tracks · 7:05"}, {{a, noDuration}, "2 tracks · 2.0 MB"}};
  for (const Case& c : cases) {
    TrackList list(*app, c.list, false, 340, Qt::white, Qt::gray, {}, root.get());
    EXPECT_EQ(list.headerText(), c.text);
  }
}

TEST_F(AudioCardTest, TrackCounts) {
  struct Case {
    int n;
    const char* text;
  };
  run(i18n::loadLanguage("ru"));
  // Russian picks the form by the last digits: 1 and 21 share one, 2 and 22 another, and the rest
  // the third. 11, 12 and 111 are there because they end in 1 or 2 and still take the third form.
  const Case ru[] = {{1, "1 трек"},     {2, "2 трека"},      {5, "5 треков"},
                     {11, "11 треков"}, {12, "12 треков"},   {21, "21 трек"},
                     {22, "22 трека"},  {111, "111 треков"}, {0, "0 треков"}};
  for (const Case& c : ru)
    EXPECT_EQ(audio_card::trackCount(c.n), QString::fromUtf8(c.text)) << c.n;
  // The language is set for the whole program, and the checks below, like the other tests here,
  // expect English texts.
  run(i18n::loadLanguage("en"));
  EXPECT_EQ(audio_card::trackCount(1), "1 track");
  EXPECT_EQ(audio_card::trackCount(0), "0 tracks");
  EXPECT_EQ(audio_card::trackCount(3), "3 tracks");
}

TEST_F(AudioCardTest, TapQueuesTheChatsLoadedTracks) {
  server.fault("/api/v1/files/{id}", Response::stall());
  // Four loaded audio messages of the chat (and a text), the card holds two of them.
  QList<lk::Message> history;
  for (qint64 id : {10, 12, 14, 16})
    history.append(track(id, 5, bob, "t" + QString::number(id) + ".wav", 5000));
  // The text lands between 12 and 14, so the history reads 10, 12, 13, 14, 16 and the card gets
  // entries 3 and 4, which are 14 and 16. The queue must then reach beyond the card and leave out
  // 13.
  history.insert(2, message(13, 5, 0, bob));
  app->messages.insert(5, history);
  AudioAlbumCard* c = card(chat(5, "private"), {history[3], history[4]}, false);
  click(row(c, 14));
  ASSERT_TRUE(waitUntil([&] { return app->voice().current().has_value(); }));
  EXPECT_EQ(idsOf(app->voice().queue()), (QList<qint64>{10, 12, 14, 16}));
  EXPECT_EQ(app->voice().current()->id, 14);

  // A tap on the current row while it loads starts the load afresh.
  const auto generation = app->voice().generation();
  click(row(c, 14));
  ASSERT_TRUE(waitUntil([&] { return app->voice().generation() > generation; }));
  EXPECT_TRUE(app->voice().loading());

  // None of the chat's messages in memory: the card's own.
  app->messages.clear();
  click(row(c, 16));
  ASSERT_TRUE(waitUntil([&] { return app->voice().current() && app->voice().current()->id == 16; }));
  EXPECT_EQ(idsOf(app->voice().queue()), (QList<qint64>{14, 16}));
  server.clearFaults();
}

TEST_F(AudioCardTest, PlayAllPausesResumesAndSeeks) {
  AudioAlbumCard* c = card(chat(5, "private"), run_(5, 3, alice), true);
  const QList<lk::Message> messages = c->run();
  // Play all starts the first track.
  clickPlayAll(c);
  ASSERT_TRUE(waitUntil([&] { return playingNow(messages[0].id); }));
  // The second, then paused.
  click(row(c, messages[1].id));
  ASSERT_TRUE(waitUntil([&] { return playingNow(messages[1].id); }));
  EXPECT_EQ(c->list()->currentIndex(), 1);
  clickPlayAll(c);  // "Pause"
  ASSERT_TRUE(waitUntil([&] { return !app->voice().playing(); }));
  EXPECT_EQ(app->voice().current()->id, messages[1].id);
  clickPlayAll(c);  // "Play all" resumes the paused second track
  ASSERT_TRUE(waitUntil([&] { return playingNow(messages[1].id); }));

  // The seek line of the current row: a press seeks at once, a drag moves the shown position.
  TrackRow* current = row(c, messages[1].id);
  // The row has no seek line until it can show one, and pressing in an empty area would test
  // nothing.
  ASSERT_TRUE(waitUntil([&] { return !current->seekArea().isEmpty(); }));
  const QRectF line = current->seekArea();
  const int y = int(line.center().y());
  // The middle of 1:15 is 37.5 s, which clears the 30 s limit with room for rounding to whole
  // pixels.
  QTest::mousePress(current, Qt::LeftButton, {}, QPoint(int(line.left() + line.width() / 2), y));
  ASSERT_TRUE(waitUntil([&] { return app->voice().position() > 30'000; }));
  QTest::mouseMove(current, QPoint(int(line.left() + line.width() * 0.75), y));
  ASSERT_TRUE(current->dragPosition());
  EXPECT_NEAR(*current->dragPosition(), 0.75, 0.02);
  // 0.75 of 75 s is 56.25 s; the mouse position is in whole pixels, so the neighbouring second is
  // accepted as well.
  EXPECT_TRUE(current->details().endsWith("0:56 / 1:15") || current->details().endsWith("0:57 / 1:15"))
      << current->details().toStdString();
  QTest::mouseRelease(current, Qt::LeftButton, {}, QPoint(int(line.left() + line.width() * 0.75), y));
  EXPECT_FALSE(current->dragPosition());
  // The press left playback near 37.5 s and the drag changed only the row's own display, so
  // passing 50 s shows the seek made on release.
  ASSERT_TRUE(waitUntil([&] { return app->voice().position() > 50'000; }));
}

TEST_F(AudioCardTest, MenusOnRightClickAndLongPress) {
  AudioAlbumCard* c = card(chat(5, "group"), run_(5, 2, bob), false);
  TrackRow* first = c->findChildren<TrackRow*>()[0];
  QTest::mousePress(first, Qt::RightButton, {}, first->rect().center());
  QTest::mouseRelease(first, Qt::RightButton, {}, first->rect().center());
  EXPECT_EQ(menus, (QList<qint64>{first->message().id}));
  QTest::mousePress(first, Qt::LeftButton, {}, first->rect().center());
  // The button is still down while the clock passes the long press limit. The menu opens from the
  // hold, and the release that follows must not count as a tap.
  clk.advance(Hold::kLongPress + 10ms);
  processEvents();
  QTest::mouseRelease(first, Qt::LeftButton, {}, first->rect().center());
  EXPECT_EQ(menus.size(), 2);
  EXPECT_FALSE(app->voice().current());  // the long press played nothing
}

TEST_F(AudioCardTest, MoreButtonAndPlayerRows) {
  server.fault("/api/v1/files/{id}", Response::stall());
  const QList<lk::Message> queue = run_(0, 3, alice, 700);
  QList<qint64> more;
  TrackList::Options options;
  options.onMore = [&](const lk::Message& m, QPoint) { more.append(m.id); };
  options.queue = queue;
  options.player = true;
  // The list shows one row, 701, although the queue in its options holds 700 to 702. That
  // difference is what the queue check at the end tells apart.
  auto* list =
      new TrackList(*app, {queue[1]}, false, 340, Qt::white, Qt::gray, std::move(options), root.get());
  list->show();
  processEvents();
  TrackRow* r = row(list, 701);
  // The dots sit near the right edge; a click at the centre of the same row goes to playback
  // instead.
  click(r, QPoint(r->width() - 20, r->height() / 2));
  EXPECT_EQ(more, (QList<qint64>{701}));
  EXPECT_FALSE(app->voice().current());  // the dots do not play
  // A player row only toggles its message: the queue stays the player's own.
  click(r);
  ASSERT_TRUE(waitUntil([&] { return app->voice().current().has_value(); }));
  EXPECT_EQ(idsOf(app->voice().queue()), (QList<qint64>{701}));
  EXPECT_TRUE(r->seekArea().isEmpty());
  server.clearFaults();
  server.releaseStalled(Response::error(500, "gone"));
}

TEST_F(AudioCardTest, SenderNamesAndTicks) {
  app->users.insert(bob, lk::User{.id = bob, .displayName = "Bob"});
  struct Case {
    const char* type;
    bool mine;
    qint64 peerRead;
    bool named;
    const char* tick;  // object name, "" for none
  };
  // The messages are 100 and 101, and the tick follows the last one: a peer who has read up to 101
  // gives the read tick, up to 100 only the sent one. A sender's name appears just for other
  // people's messages in a group.
  const Case cases[] = {
      {"group", false, 0, true, ""},
      {"group", true, 0, false, "cardSent"},
      {"private", false, 0, false, ""},
      {"private", true, 101, false, "cardRead"},
      {"private", true, 100, false, "cardSent"},
      {"saved", true, 0, false, ""},
  };
  for (const Case& c : cases) {
    AudioAlbumCard* w = card(chat(5, c.type, c.peerRead), run_(5, 2, c.mine ? alice : bob), c.mine);
    auto* name = w->findChild<QLabel*>("cardSender");
    EXPECT_EQ(bool(name), c.named) << c.type << c.mine;
    if (name) {
      EXPECT_EQ(name->text(), "Bob");
    }
    EXPECT_EQ(bool(w->findChild<QWidget*>("cardSent")), QLatin1String(c.tick) == "cardSent") << c.type;
    EXPECT_EQ(bool(w->findChild<QWidget*>("cardRead")), QLatin1String(c.tick) == "cardRead") << c.type;
    delete w;
  }
}

TEST_F(AudioCardTest, Screenshots) {
  app->users.insert(bob, lk::User{.id = bob, .displayName = "Bob Reed"});
  for (const Brightness brightness : {Brightness::dark, Brightness::light}) {
    setBrightness(brightness);
    const QString theme = brightness == Brightness::dark ? "dark" : "light";
    const ChatColors& palette = ChatTheme::chat(root.get());
    // Everything made for one theme is deleted at the end of the round, so the next theme starts
    // from newly built widgets.
    QList<QWidget*> made;

    // Idle cards.
    AudioAlbumCard* own = card(chat(5, "private", 200), run_(5, 2, alice, 100), true);
    shoot(own, "card-own-2-" + theme);
    AudioAlbumCard* group = card(chat(6, "group"), run_(6, 6, bob, 200), false);
    shoot(group, "card-group-6-" + theme);
    AudioAlbumCard* seven = card(chat(7, "group"), run_(7, 7, bob, 300), false);
    shoot(seven, "card-7-collapsed-" + theme);
    click(toggle(seven));
    shoot(seven, "card-7-expanded-" + theme);
    QList<lk::Message> saved = run_(8, 2, alice, 400);
    // The tags are there to show in the picture how a caption with markup in it is drawn.
    saved[0].text = "For the <b>road</b>";
    AudioAlbumCard* savedCard = card(chat(8, "saved"), saved, true);
    shoot(savedCard, "card-saved-caption-" + theme);

    // Covers from the tags: a picture, and one that does not decode.
    QList<lk::Message> covered = run_(10, 2, bob, 600);
    QImage art(120, 120, QImage::Format_RGB32);
    QPainter paint(&art);
    QLinearGradient g(0, 0, 120, 120);
    g.setColorAt(0, QColor(0xF0, 0x9A, 0x3E));
    g.setColorAt(1, QColor(0x6A, 0x2C, 0x91));
    paint.fillRect(art.rect(), g);
    // The painter has to let go of the image before it is saved.
    paint.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    art.save(&buffer, "JPG");
    // The tags are stored under the file's id before the card is built, so the covers do not
    // depend on a download.
    app->voice().id3Tags().insert(covered[0].file->id, TrackInfo{"Sunset", "Low Tide", jpeg});
    app->voice().id3Tags().insert(covered[1].file->id,
                                  TrackInfo{"", "", QByteArray("\xFF\xD8 not a picture")});
    AudioAlbumCard* coverCard = card(chat(10, "private"), covered, false);
    shoot(coverCard, "card-covers-" + theme);
    made << coverCard;

    // A lone track as the bubble shows it.
    auto* bubble = new QWidget(root.get());
    bubble->setAutoFillBackground(true);
    QPalette pal = bubble->palette();
    pal.setColor(QPalette::Window, palette.theirs);
    bubble->setPalette(pal);
    auto* time = new QLabel("12:04");
    QPalette timePal = time->palette();
    timePal.setColor(QPalette::WindowText, palette.subtle);
    time->setPalette(timePal);
    TrackList::Options options;
    options.trailing = time;
    // With no duration the idle row shows the claimed 3,400,000 bytes, while the stored file is
    // the one second tone.
    const lk::Message lone = track(500, 9, bob, "Harbour Lights - Slow Boat.wav", 0, 3'400'000);
    auto* list = new TrackList(*app, {lone}, false, audio_card::kLoneWidth, palette.onTheirs, palette.subtle,
                               std::move(options), bubble);
    // Eight pixels more than the list needs, with the list moved down by four, leave an equal
    // margin above and below.
    bubble->resize(list->width(), list->sizeHint().height() + 8);
    list->move(0, 4);
    bubble->show();
    shoot(bubble, "lone-idle-" + theme);
    made << own << group << seven << savedCard << bubble;

    // Loading (download stalled), then failed (download refused).
    server.fault("/api/v1/files/{id}", Response::stall());
    click(row(own, 100));
    ASSERT_TRUE(waitUntil([&] { return app->voice().loading(); }));
    shoot(own, "card-own-loading-" + theme);
    // The loading track is given up before its stalled request is answered, and the stall is
    // removed before the refusal takes its place for the next tap.
    run(app->voice().stop());
    server.releaseStalled(Response::error(500, "gone"));
    server.clearFaults();
    server.fault("/api/v1/files/{id}", Response::error(500, "gone"));
    click(row(bubble, 500));
    ASSERT_TRUE(waitUntil([&] { return !app->voice().loading() && !app->voice().currentKey(); }));
    shoot(bubble, "lone-failed-" + theme);
    server.clearFaults();

    // Playing and paused.
    click(row(group, 201));
    ASSERT_TRUE(waitUntil([&] { return playingNow(201); }));
    shoot(group, "card-group-playing-" + theme);
    click(row(own, 101));
    ASSERT_TRUE(waitUntil([&] { return playingNow(101); }));
    shoot(own, "card-own-playing-" + theme);
    // A tap on the current row pauses it when it plays; during a load the same tap would start the
    // load again.
    click(row(own, 101));
    ASSERT_TRUE(waitUntil([&] { return !app->voice().playing(); }));
    shoot(own, "card-own-paused-" + theme);
    // Playback ends before the rows that show it are deleted.
    run(app->voice().stop());
    qDeleteAll(made);
  }
}

}  // namespace
}  // namespace lk::test
