// The media bubbles (video box, video and round bubbles, voice player, call
// card) and the video page, against the real AppState and the test server;
// videos are MP4s made at run time, players the real one or a fake.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkReply>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/audio_session.h"
#include "base/i18n.h"
#include "calls/call_card.h"
#include "common/fake_video_player.h"
#include "common/pixels.h"
#include "common/app_window.h"
#include "common/shots.h"
#include "common/video_files.h"
#include "core/chat_support.h"
#include "core/media_cache.h"
#include "core/seal.h"
#include "kit/media.h"
#include "kit/navigator.h"
#include "kit/theme.h"
#include "media/upload_ring.h"
#include "media/video_bubble.h"
#include "media/video_page.h"
#include "media/video_player.h"
#include "media/voice.h"
#include "media/voice_player.h"
#include "server/seed.h"

namespace lk::test {
namespace {

using video_bubble::videoBox;

// ---------------------------------------------------------------------------
// videoBox

TEST(VideoBox, SizesFromTheAspect) {
  // Infinity and NaN stand in for an aspect worked out from a broken picture size. Like zero, a
  // negative value and no value, they must fall back to 4:3, which is 280 by 210 at full width.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With fixed false the width follows a tall picture: 9:16 at 280 would be 498 high, so the
  // height stops at 360 and the width becomes 360 * 9 / 16 = 202.5. With fixed true the width
  // stays 280. The limits show in the other rows: 3.0 would be 93 high but gets 150, 0.5 would be
  // 180 wide but gets 200, and widths of 500 and 100 become 280 and 200.
  struct Case {
    std::optional<double> aspect;
    bool fixed;
    double width;
    QSizeF size;
  } cases[] = {
      {16.0 / 9, false, 280, {280, 157.5}}, {9.0 / 16, false, 280, {202.5, 360}},
      {9.0 / 16, true, 280, {280, 360}},    {3.0, false, 280, {280, 150}},
      {1.0, false, 280, {280, 280}},        {0.5, false, 280, {200, 360}},
      {4.0 / 3, false, 280, {280, 210}},    {std::nullopt, false, 280, {280, 210}},
      {0.0, false, 280, {280, 210}},        {-1.0, false, 280, {280, 210}},
      {inf, false, 280, {280, 210}},        {nan, false, 280, {280, 210}},
      {16.0 / 9, false, 500, {280, 157.5}}, {1.0, false, 100, {200, 200}},
  };
  for (const Case& c : cases) {
    // The sizes are fractions such as 157.5 and come from divisions, so they are compared within a
    // tiny tolerance instead of exactly. The sentinel -99 in the failure text marks a case that
    // had no aspect.
    const QSizeF s = videoBox(c.aspect, c.fixed, c.width);
    EXPECT_NEAR(s.width(), c.size.width(), 1e-9)
        << c.aspect.value_or(-99) << " " << c.fixed << " " << c.width;
    EXPECT_NEAR(s.height(), c.size.height(), 1e-9) << c.aspect.value_or(-99) << " " << c.fixed;
  }
}

// ---------------------------------------------------------------------------
// CallCard

lk::Message callMessage(const QString& meta, qint64 duration) {
  lk::Message m;
  m.id = 7;
  m.kind = QStringLiteral("call");
  m.meta = meta;
  m.duration = duration;
  // The time is built as local time, so a card that prints local time shows 09:05 in whatever zone
  // the test runs.
  m.createdAt = QDateTime(QDate(2026, 3, 4), QTime(9, 5)).toMSecsSinceEpoch();
  return m;
}

TEST(CallCardTest, TitlesArrowsAndIcons) {
  // Names the colour rule a case expects: missed is the card's own missed colour, green the
  // palette's online colour, and mineMeta the muted colour of one's own bubbles. A call of one's
  // own takes mineMeta whatever its outcome, and a declined or failed incoming call is green, so
  // it does not count as missed.
  enum class Arrow { missed, green, mineMeta };
  struct Case {
    QString meta;
    qint64 duration;
    bool mine;
    QString title;
    Arrow arrow;
    QString icon;
    QString suffix;
  } cases[] = {
      {"video,declined", 0, false, "Call declined", Arrow::green, "video", ""},
      {"audio", 0, false, "Missed call", Arrow::missed, "calls", ""},
      {"audio", 0, true, "Cancelled call", Arrow::mineMeta, "calls", ""},
      {"video,declined", 0, true, "Call declined", Arrow::mineMeta, "video", ""},
      {"audio,failed", 0, false, "Call failed", Arrow::green, "calls", ""},
      {"audio", 65'000, false, "Incoming call", Arrow::green, "calls", " · 1:05"},
      {"video", 65'000, true, "Outgoing call", Arrow::mineMeta, "video", " · 1:05"},
      // Bad input: no meta, a bare comma, a third part, odd lengths.
      {"", 0, false, "Missed call", Arrow::missed, "calls", ""},
      {",", 0, false, "Missed call", Arrow::missed, "calls", ""},
      {"video,declined,x", 0, false, "Call declined", Arrow::green, "video", ""},
      {"audio", -1, false, "Missed call", Arrow::missed, "calls", ""},
      {"audio", qint64(1) << 53, true, "Outgoing call", Arrow::mineMeta, "calls", " · "},
  };
  // The cards are built without a parent, so the expected colours come from the palette that is
  // handed out when there is no widget to ask.
  const ChatColors& palette = ChatTheme::chat(nullptr);
  for (const Case& c : cases) {
    CallCard card(callMessage(c.meta, c.duration), c.mine, {});
    // Several cases share a title, so the trace names the meta and the duration of the one that
    // failed.
    SCOPED_TRACE((c.meta + " " + QString::number(c.duration)).toStdString());
    EXPECT_EQ(card.title(), c.title);
    const QColor want = c.arrow == Arrow::missed  ? QColor::fromRgba(call_card::kMissed)
                        : c.arrow == Arrow::green ? palette.online
                                                  : palette.mineMeta;
    EXPECT_EQ(card.arrowColor(), want);
    EXPECT_EQ(card.missed(), c.arrow == Arrow::missed);
    EXPECT_EQ(card.iconName(), c.icon);
    EXPECT_EQ(card.iconColor(), c.mine ? QColor(Qt::white) : palette.accent);
    EXPECT_TRUE(card.line().startsWith("09:05")) << card.line().toStdString();
    // Without a talk time the line must be the bare time, so a stray separator fails. With one,
    // just the suffix is looked for: 65000 ms must give 1:05, while for the huge duration of 2^53
    // ms the separator is enough and the exact figure is left open.
    if (c.suffix.isEmpty())
      EXPECT_EQ(card.line(), "09:05");
    else
      EXPECT_TRUE(card.line().contains(c.suffix)) << card.line().toStdString();
  }
}

TEST(CallCardTest, TheButtonCallsBackWithTheType) {
  QList<bool> calls;
  for (const QString& meta : {QStringLiteral("video"), QStringLiteral("audio")}) {
    CallCard card(callMessage(meta, 0), false, [&](bool video) { calls.append(video); });
    // No layout sizes this card, so it takes its own hint before the clicks aim at points inside
    // it.
    card.resize(card.sizeHint());
    QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(10, 10));  // the text takes no taps
    QTest::mouseClick(&card, Qt::LeftButton, {}, card.buttonBox().center().toPoint());
  }
  // The list proves two things at once: the button reports true for video and false for audio, and
  // the clicks at (10, 10) added nothing, since each of them would have left an extra entry.
  EXPECT_EQ(calls, (QList<bool>{true, false}));
}

// ---------------------------------------------------------------------------
// Fixture: the signed-in AppState, the file routes, a themed window.

QByteArray wavBytes(int ms) {
  // Mono 16-bit sound at 8000 samples a second. For 2000 ms that is 16000 samples and 32000 bytes
  // of data. The product rate * ms is an int, so lengths must stay below about 268 seconds.
  const int rate = 8000;
  const int samples = rate * ms / 1000;
  QByteArray pcm(samples * 2, Qt::Uninitialized);
  for (int i = 0; i < samples; ++i) {
    // A 440 Hz tone at about a quarter of full scale, so the value always fits a qint16. The two
    // bytes are then written low byte first by hand, which keeps the data the same on any host.
    const qint16 v = qint16(8000 * std::sin(i * 2 * M_PI * 440 / rate));
    pcm[2 * i] = char(v & 0xff);
    pcm[2 * i + 1] = char((v >> 8) & 0xff);
  }
  QByteArray out("RIFF");
  // WAV numbers are little-endian: the lowest byte goes out first, so 16 is written as 16, 0, 0,
  // 0.
  auto u32 = [&](quint32 v) {
    for (int i = 0; i < 4; ++i)
      out.append(char((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](quint16 v) {
    out.append(char(v & 0xff));
    out.append(char(v >> 8));
  };
  // The RIFF size leaves out the first 8 bytes of the file. The header is 44 bytes long, so 36 of
  // them count, plus the samples: 32036 for two seconds.
  u32(36 + pcm.size());
  out.append("WAVEfmt ");
  u32(16);
  // Format 1 is plain PCM, and the next 1 is the channel count. The later fields must agree with
  // it: 16 bits on one channel make 2 bytes a sample frame and rate * 2 bytes a second. A player
  // would misread the length if they did not.
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.append("data");
  u32(pcm.size());
  out.append(pcm);
  return out;
}

// Base of the tests here that need a server. It joins the signed-in app of ChatFixture to a window
// with both themes and a temporary folder, and makes messages whose files really lie in the test
// server. Widgets given to show() belong to the window and live until TearDown.
class Media : public ChatFixture {
 protected:
  void SetUp() override {
    // The base comes first: server, alice and bob, used just below, are set up by it.
    ChatFixture::SetUp();
    server.installFileRoutes();
    ASSERT_TRUE(dir.isValid());
    chat = addChat("private", {alice, bob});
    window = std::make_unique<QWidget>();
    window->resize(420, 760);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(window.get());
  }
  void TearDown() override {
    // The bubbles and pages in the window hold references to the app, so they must be destroyed
    // before the base takes the app down.
    window.reset();
    ChatFixture::TearDown();
  }

  void setTheme(Brightness b) {
    themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    // The theme change animates on the test clock, which stands still by itself. Moving it on by
    // the whole duration ends the blend, so that grabs and shots show final colours.
    if (themes.isAnimating()) clk.advance(theme::kThemeChange);
    processEvents();
  }

  // A made MP4 once per test.
  const QByteArray& mp4() {
    // The bytes stay empty when making the file fails. The expectation below then reports it at
    // each use, and the next call tries again.
    if (_mp4.isEmpty())
      _mp4 = videoBytes(dir.filePath("made.mp4"), {.width = 160, .height = 90, .frames = 15});
    EXPECT_FALSE(_mp4.isEmpty());
    return _mp4;
  }
  QString mp4Path() {
    // Called for its side effect: the file has to exist on disk before its path is handed out.
    mp4();
    return dir.filePath("made.mp4");
  }

  // A server video (or round) message with the given bytes.
  lk::Message videoMessage(const QByteArray& bytes, const QString& kind = "video",
                           const QString& name = "clip.mp4", qint64 duration = 500) {
    const File& f = server.store().addFile(bytes, name, "video/mp4", bob);
    lk::Message m;
    // Ids count up from 101, so messages of one test never share an id. The file reference is then
    // parsed from the store's own JSON, and the tests read its id, size and sealed flag from
    // there.
    m.id = ++_ids;
    m.chatId = chat;
    m.senderId = bob;
    m.kind = kind;
    m.duration = duration;
    m.createdAt = clock::now();
    m.file = FileRef::fromJson(f.toJson());
    return m;
  }
  lk::Message voiceMessage(const QString& waveform = {}, bool pending = false) {
    // The sound really is 2000 ms long, the same as the duration given to the message, so
    // positions and the shown length can be checked against each other.
    const File& f = server.store().addFile(wavBytes(2000), "voice.wav", "audio/wav", bob);
    lk::Message m;
    m.id = ++_ids;
    m.chatId = chat;
    m.senderId = bob;
    m.kind = "voice";
    m.duration = 2000;
    m.waveform = waveform;
    m.pending = pending;
    m.file = FileRef::fromJson(f.toJson());
    return m;
  }
  // Counts the requests that reached the server for one file. Tests use it to tell a single
  // download from a stream followed by a download, or from none at all.
  int fileGets(qint64 fileId) const { return int(asked("GET", "/files/" + QString::number(fileId)).size()); }
  void setPref(const QString& key, bool on) { run(app->setPref(key, on)); }

  template <typename W>
  W* show(W* w) {
    // The window takes ownership here, so callers pass a new widget and do not delete it. Setting
    // a parent also hides a widget, which is why it is shown again below. Later widgets land on
    // the same spot, which does no harm to clicks sent straight to a widget.
    w->setParent(window.get());
    w->move(20, 20);
    w->resize(w->sizeHint());
    window->show();
    w->show();
    processEvents();
    return w;
  }

  QTemporaryDir dir;
  int chat = 0;
  std::unique_ptr<QWidget> window;
  ThemeController themes;
  QByteArray _mp4;
  // The first message gets 101. Unsent messages in the tests carry negative ids, so the two ranges
  // do not meet.
  qint64 _ids = 100;
};

// ---------------------------------------------------------------------------
// VideoBubble

TEST_F(Media, RegularVideoPlaysTheDownloadedCopyAndRemembersItsShape) {
  // While this object lives, the players that bubbles and pages open are fakes, gathered in made.
  // The configure hook runs on each new one before it is used. Its answer decides the opening:
  // text is an error, and an empty optional leaves it open until settle() is called.
  FakeVideoPlayers players;
  players.configure = [](FakeVideoPlayer& p) { p.aspect = 9.0 / 16; };
  const lk::Message m = videoMessage(mp4());
  // The shape is kept per file id and outside the bubble. It must be unknown here, or the check
  // after the opening would prove nothing.
  EXPECT_FALSE(VideoBubble::shapeOf(m.file->id));
  auto* bubble = show(new VideoBubble(*app, m, false, 280, false));
  // The local copy can be ready within the first events: the size shows only until then.
  if (!bubble->player() || !bubble->player()->initialised()) {
    EXPECT_EQ(bubble->chipText(), i18n::fileSize(m.file->size));
  }
  ASSERT_TRUE(waitUntil([&] { return bubble->player() && bubble->player()->initialised(); }));
  EXPECT_EQ(fileGets(m.file->id), 1);
  EXPECT_TRUE(players.last()->url.isLocalFile());
  EXPECT_FALSE(players.last()->onDevice);
  EXPECT_EQ(VideoBubble::shapeOf(m.file->id), 9.0 / 16);
  // The picture's 202.5 by 360 is rounded up to whole pixels.
  EXPECT_EQ(bubble->sizeHint(), QSize(203, 360));
  // The fake is 4000 ms long while the message says 500, which would read 0:01. The chip thus
  // follows the player once one is open.
  EXPECT_EQ(bubble->chipText(), "0:04");
  EXPECT_EQ(players.last()->plays, 0);  // a regular video waits for its page

  // Built again, it takes its final size before its player opens.
  players.configure = [](FakeVideoPlayer& p) { p.answer.reset(); };
  auto* again = show(new VideoBubble(*app, m, false, 280, true));
  // Its player never finishes opening, so the height can only come from the remembered 9:16 shape.
  // With no shape known, 4:3 would give 280 by 210. The last argument keeps the width at 280 where
  // the first bubble shrank to 203.
  EXPECT_EQ(again->sizeHint(), QSize(280, 360));
}

TEST_F(Media, AutomaticDownloadOffWaitsWithTheFileSize) {
  FakeVideoPlayers players;
  for (const QString& key : {QStringLiteral("auto.videos"), QStringLiteral("auto.on")}) {
    // Both switches go back on first, so each pass has exactly one of them off and proves that
    // either alone holds back the download.
    setPref("auto.videos", true);
    setPref("auto.on", true);
    setPref(key, false);
    const lk::Message m = videoMessage(mp4());
    auto* bubble = show(new VideoBubble(*app, m, false, 280, false));
    // Time for a wrongly started download to reach the server; without it the count of zero below
    // would pass too early.
    processEvents(50ms);
    EXPECT_TRUE(bubble->waiting());
    EXPECT_FALSE(bubble->player());
    EXPECT_EQ(bubble->chipText(), i18n::fileSize(m.file->size));
    EXPECT_EQ(fileGets(m.file->id), 0);
    // A round video loads whatever the switch says.
    auto* round = show(new VideoBubble(*app, videoMessage(mp4(), "round"), true, 220, true));
    EXPECT_TRUE(waitUntil([&] { return round->player() && round->player()->initialised(); }));
  }
}

TEST_F(Media, TappingARegularVideoOpensThePage) {
  FakeVideoPlayers players;
  // With downloads off the bubble has no local copy and no player, so this also shows that the
  // page opens straight from the waiting state.
  setPref("auto.videos", false);
  auto* nav = new Navigator(window.get());
  nav->setGeometry(window->rect());
  auto* root = new QWidget;
  nav->setRoot(root);
  window->show();
  const lk::Message m = videoMessage(mp4());
  // The bubble sits inside the root page and not directly in the window, so the tap comes from
  // within the Navigator whose depth it must raise.
  auto* bubble = new VideoBubble(*app, m, false, 280, false, root);
  bubble->resize(bubble->sizeHint());
  bubble->show();
  processEvents();
  QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->rect().center());
  // The push transition runs on the test clock and would not move without this.
  clk.advance(1000);
  ASSERT_TRUE(waitUntil([&] { return nav->depth() == 2; }));
  auto* page = qobject_cast<VideoPage*>(nav->top());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title(), "clip.mp4");
}

TEST_F(Media, RoundVideoLoopsMutedThenPlaysWithSoundFromTheStart) {
  FakeVideoPlayers players;
  auto* bubble = show(new VideoBubble(*app, videoMessage(mp4(), "round"), true, 220, true));
  ASSERT_TRUE(waitUntil([&] { return bubble->player() && bubble->player()->initialised(); }));
  FakeVideoPlayer* p = players.last();
  EXPECT_EQ(p->volume(), 0);
  EXPECT_TRUE(p->looping());
  EXPECT_TRUE(p->isPlaying());
  EXPECT_EQ(bubble->chipText(), "0:01");  // the message's 500 ms, rounded
  // Setting the position on the fake moves the playhead without counting as a seek, which is why
  // seeks holds a single 0 after the tap.
  p->setPosition(1000);
  EXPECT_EQ(bubble->ringValue(), 0);  // muted: no ring

  QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->rect().center());
  EXPECT_EQ(p->volume(), 1);
  EXPECT_FALSE(p->looping());
  EXPECT_EQ(p->seeks, QList<qint64>{0});
  EXPECT_TRUE(p->isPlaying());
  p->setPosition(1000);
  // 1000 ms of the fake's 4000 give a quarter of the ring.
  EXPECT_DOUBLE_EQ(bubble->ringValue(), 0.25);

  QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->rect().center());
  EXPECT_FALSE(p->isPlaying());
  EXPECT_DOUBLE_EQ(bubble->ringValue(), 0.25);  // paused keeps its ring
  QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->rect().center());
  EXPECT_TRUE(p->isPlaying());
}

TEST_F(Media, RoundVideoWithoutAutoplayStaysStillAndPlaysOnce) {
  FakeVideoPlayers players;
  // Switching this off stops the playing but not the loading: the player still opens, so that
  // there is a frame to show, and plays stays 0 until the tap.
  setPref("autoplay.round", false);
  auto* bubble = show(new VideoBubble(*app, videoMessage(mp4(), "round"), true, 220, true));
  ASSERT_TRUE(waitUntil([&] { return bubble->player() && bubble->player()->initialised(); }));
  FakeVideoPlayer* p = players.last();
  EXPECT_FALSE(p->isPlaying());
  EXPECT_EQ(p->plays, 0);
  QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->rect().center());
  EXPECT_TRUE(p->isPlaying());
  EXPECT_EQ(p->volume(), 1);
  EXPECT_FALSE(p->looping());
}

TEST_F(Media, RoundVideoThatFailsShowsBrokenAndATapRetries) {
  FakeVideoPlayers players;
  players.configure = [](FakeVideoPlayer& p) { p.answer = "no picture"; };
  auto* bubble = show(new VideoBubble(*app, videoMessage(mp4(), "round"), true, 220, true));
  ASSERT_TRUE(waitUntil([&] { return bubble->failed(); }));
  // Back to a player that opens. This has to happen before the tap, because the tap makes the new
  // player at once or soon after.
  players.configure = {};
  QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->rect().center());
  EXPECT_FALSE(bubble->failed());
  ASSERT_TRUE(waitUntil([&] { return bubble->player() && bubble->player()->initialised(); }));
  EXPECT_EQ(players.made.size(), 2);
  EXPECT_FALSE(players.made.first());  // the failed player was released
}

TEST_F(Media, SealedVideoWhoseCopyFailsTakesTheFailedLook) {
  FakeVideoPlayers players;
  // The key must be known under this name before anything is closed with it. The same name goes
  // into the file name below, which ties the message to its key.
  Seal::keys().set("vb-seal", QByteArray(32, 'k'));
  const QByteArray sealed = run(Seal::closeFileAsync("vb-seal", mp4()));
  lk::Message m = videoMessage(sealed, "round", Seal::closeName("vb-seal", "round.mp4"));
  // If the name were not recognised as sealed, the bubble would treat the bytes as a plain video
  // and the rest would test the wrong path.
  ASSERT_TRUE(m.file->sealed);
  // The fault serves one request. The first download fails with it, and the retry after the tap
  // gets the real bytes.
  server.fault("/api/v1/files/{id}", Response::error(404, "not found"), 1);
  auto* bubble = show(new VideoBubble(*app, m, true, 220, true));
  ASSERT_TRUE(waitUntil([&] { return bubble->failed(); }));
  // Without a copy there is nothing to open, so the failed look comes from the download and not
  // from a player's error.
  EXPECT_TRUE(players.made.isEmpty());
  // The tap tries again and the opened copy plays.
  QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->rect().center());
  ASSERT_TRUE(waitUntil([&] { return bubble->player() && bubble->player()->initialised(); }));
  EXPECT_TRUE(players.last()->url.isLocalFile());
  EXPECT_TRUE(QFileInfo(players.last()->url.toLocalFile()).fileName().startsWith("lk-sealed-"));
}

TEST_F(Media, UnsentVideoPlaysItsLocalFileWithTheUploadRing) {
  FakeVideoPlayers players;
  // An unsent message has no server file, just a path, a name and a size of its own, so the bubble
  // has to work from these alone.
  lk::Message m;
  m.id = -3;
  m.chatId = chat;
  m.kind = "video";
  m.pending = true;
  m.localPath = mp4Path();
  m.fileName = "made.mp4";
  m.fileSize = 123'456;
  m.progress = 0.42;
  players.configure = [](FakeVideoPlayer& p) { p.answer.reset(); };
  auto* bubble = show(new VideoBubble(*app, m, false, 280, false));
  // 123456 / 1024 is 120.56, shown as 120.6. The fake is held open so that this text can be seen;
  // after settle() the chip changes to the length.
  EXPECT_EQ(bubble->chipText(), "120.6 KB");
  auto* ring = bubble->findChild<UploadRing*>();
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->label(), "42%");
  ASSERT_TRUE(players.last());
  players.last()->settle();
  ASSERT_TRUE(waitUntil([&] { return bubble->player() && bubble->player()->initialised(); }));
  EXPECT_EQ(bubble->chipText(), "0:04");
  EXPECT_EQ(players.last()->url, QUrl::fromLocalFile(mp4Path()));
  EXPECT_TRUE(server.requests("GET", "/api/v1/files/{id}").isEmpty());
}

TEST_F(Media, AStreamNeverFollowsARedirectToAnotherHost) {
  TestServer other;
  other.installFileRoutes();
  const lk::Message m = videoMessage(mp4());
  // The redirect points at a file route that exists on the second server, so a client that
  // followed it would leave a request there.
  Response moved = Response::raw(302, {}, "text/plain");
  moved.headers.append({"Location", (other.url() + "/api/v1/files/1").toUtf8()});
  server.fault("/api/v1/files/{id}", moved, 1);
  MediaStream stream(*app->api, m.file->id);
  ASSERT_TRUE(stream.reply());
  ASSERT_TRUE(waitUntil([&] { return stream.reply()->isFinished(); }));
  EXPECT_NE(stream.reply()->error(), QNetworkReply::NoError);
  // Any request at all on the second server fails the test, not just one for a file. The first
  // server must have seen exactly one, carrying alice's token.
  EXPECT_TRUE(other.requests("*", "*").isEmpty());
  const QList<Request> gets = asked("GET", "/files/" + QString::number(m.file->id));
  ASSERT_EQ(gets.size(), 1);
  EXPECT_EQ(gets[0].token, server.store().user(alice)->token);
}

// The real player over MP4s made here; broken files fail without a crash.
TEST_F(Media, RealPlayerShowsTheFirstFrameAndRefusesBrokenFiles) {
  // No fakes are set up in this test, so the bubbles open the real player and its times pass in
  // real time.
  const QByteArray good = mp4();
  auto* bubble = show(new VideoBubble(*app, videoMessage(good, "round"), true, 220, true));
  ASSERT_TRUE(waitUntil([&] { return bubble->player() && bubble->player()->initialised(); }));
  EXPECT_NEAR(bubble->player()->aspectRatio(), 16.0 / 9, 0.01);
  EXPECT_FALSE(bubble->player()->image().isNull());
  // Fifteen frames last a little while; 300 ms is a loose lower bound, not the exact length.
  EXPECT_GT(bubble->player()->duration(), 300);
  EXPECT_TRUE(waitUntil([&] { return bubble->player()->position() > 100; }));
  // The tap on the muted loop plays it once with sound from the start.
  processEvents(200ms);
  QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->rect().center());
  EXPECT_TRUE(waitUntil([&] { return bubble->ringValue() > 0.3; }));
  EXPECT_TRUE(waitUntil([&] { return !bubble->player()->isPlaying(); }));  // no loop

  // An empty file and the first third of a good one.
  for (const QByteArray& bad : {QByteArray(), good.left(good.size() / 3)}) {
    auto* broken = show(new VideoBubble(*app, videoMessage(bad, "round"), true, 220, true));
    clk.advance(video_bubble::kOpenLimit.count());
    // Either end is accepted, since a cut file may still give a first frame. What must not happen
    // is an opening that hangs: the clock has passed the open limit and keeps moving in each round
    // of the wait.
    ASSERT_TRUE(waitUntil([&] {
      clk.advance(1000);
      return broken->failed() || (broken->player() && broken->player()->initialised());
    }));
  }
}

// ---------------------------------------------------------------------------
// Screenshots of every bubble state and of the page, light and dark.

// A bubble-coloured card around one view.
class Card : public QWidget {
 public:
  Card(QWidget* content, bool mine, QWidget* parent) : QWidget(parent), _mine(mine) {
    // The content becomes the first child, and sizeHint() finds it by that place. Adding another
    // child before it would change the card's size.
    content->setParent(this);
    content->move(kPad, kPad);
    content->resize(content->sizeHint());
    resize(sizeHint());
  }
  QSize sizeHint() const override {
    // An empty card gives an invalid size. Otherwise the padding counts on both sides, so a 220 by
    // 220 view makes a 232 by 232 card.
    return children().isEmpty()
               ? QSize()
               : static_cast<QWidget*>(children().first())->sizeHint() + QSize(2 * kPad, 2 * kPad);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ChatColors& c = ChatTheme::chat(this);
    p.setPen(Qt::NoPen);
    p.setBrush(_mine ? c.mine : c.theirs);
    p.drawRoundedRect(QRectF(rect()), 14, 14);
  }

 private:
  static constexpr int kPad = 6;
  bool _mine;
};

class Board : public QWidget {
 public:
  explicit Board(QWidget* parent) : QWidget(parent) {}
  // Places w at the next spot of a flowing layout.
  void place(QWidget* w) {
    w->setParent(this);
    const QSize s = w->sizeHint();
    // Starts a new row when the view would cross the right margin. On a 480 wide board, two views
    // of 220 fit: the second starts at 244 and ends at 464, inside 468. The check on _x keeps a
    // view wider than the board in the row it is first in, instead of leaving an empty row above
    // it.
    if (_x + s.width() > width() - 12 && _x > 12) {
      _x = 12;
      _y += _row + 12;
      _row = 0;
    }
    w->move(_x, _y);
    w->resize(s);
    w->show();
    _x += s.width() + 12;
    // The next row starts below the tallest view of this one, so views of mixed heights do not
    // overlap.
    _row = std::max(_row, s.height());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), ChatTheme::chat(this).background);
  }

 private:
  int _x = 12, _y = 12, _row = 0;
};

// A round bubble painted straight from the player's frame looks as one painted
// from the frame's toImage (a player that hands out no frame), light and dark.
TEST_F(Media, ARoundBubbleFromItsFrameLooksAsFromTheFramesImage) {
  // The real player is made before the fakes are set up, since after that new players would be
  // fakes. It serves to supply one genuine decoded frame.
  std::unique_ptr<VideoPlayer> real = video_player::make();
  run(real->open(QUrl::fromLocalFile(mp4Path()), 15s));
  const QVideoFrame frame = realFrame(*real);
  ASSERT_TRUE(frame.isValid());
  FakeVideoPlayers players;
  bool withFrame = true;
  players.configure = [&](FakeVideoPlayer& p) {
    p.picture = frame.toImage();
    if (withFrame) p.frame = frame;
  };
  window->resize(480, 250);
  auto* board = new Board(window.get());
  // The board needs its width before the first place(), which wraps by it.
  board->setGeometry(window->rect());
  board->show();
  VideoBubble* bubbles[2] = {};
  for (VideoBubble*& bubble : bubbles) {
    withFrame = &bubble == &bubbles[0];
    bubble = new VideoBubble(*app, videoMessage(mp4(), "round", "round.mp4", 12'000), true, 220, true);
    board->place(bubble);
  }
  window->show();
  ASSERT_TRUE(waitUntil([&] {
    return std::all_of(std::begin(bubbles), std::end(bubbles),
                       [](VideoBubble* v) { return v->player() && v->player()->initialised(); });
  }));
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    setTheme(b);
    const QImage fromFrame = bubbles[0]->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage fromImage = bubbles[1]->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(fromFrame.size(), fromImage.size());
    // Both ways convert the video's colours on their own path, so a difference of 2 in the worst
    // place is allowed for rounding. A shifted, scaled or wrongly cropped picture would differ far
    // more.
    EXPECT_LE(worstDifference(fromFrame, fromImage), 2);
    saveShot(window.get(), QStringLiteral(LK_MEDIA_SHOTS),
             b == Brightness::dark ? "round_frame_dark" : "round_frame_light");
  }
}

// A round bubble on a screen of scale 2.
class SharpBubble : public VideoBubble {
 public:
  using VideoBubble::VideoBubble;

 protected:
  // Qt asks for the ratio in two forms, a whole number and one scaled up to carry fractions. Both
  // must say 2, or sizes worked out from one would not match those from the other.
  int metric(PaintDeviceMetric m) const override {
    if (m == PdmDevicePixelRatio) return 2;
    if (m == PdmDevicePixelRatioScaled) return int(2 * devicePixelRatioFScale());
    return VideoBubble::metric(m);
  }
};

// At scale 2 every paint of a round bubble shows the whole frame, the first
// and the ones after it, from the frame and from its image alike.
TEST_F(Media, AtScaleTwoEveryPaintOfARoundBubbleShowsTheWholeFrame) {
  std::unique_ptr<VideoPlayer> real = video_player::make();
  run(real->open(QUrl::fromLocalFile(mp4Path()), 15s));
  const QVideoFrame frame = realFrame(*real);
  ASSERT_TRUE(frame.isValid());
  FakeVideoPlayers players;
  bool withFrame = true;
  players.configure = [&](FakeVideoPlayer& p) {
    p.picture = frame.toImage();
    if (withFrame) p.frame = frame;
  };
  QList<QImage> paints;
  for (const bool fromFrame : {true, false}) {
    withFrame = fromFrame;
    auto* bubble = show(new SharpBubble(*app, videoMessage(mp4(), "round"), true, 220, true));
    ASSERT_TRUE(waitUntil([&] { return bubble->player() && bubble->player()->initialised(); }));
    // Guards the test itself: if the override had no effect, the paints would be made at the
    // screen's own scale and still agree.
    ASSERT_EQ(bubble->devicePixelRatioF(), 2);
    for (int i = 0; i < 2; ++i) {
      // Twice the pixels with a ratio of 2 keeps the logical size, so a 220 wide bubble fills 440
      // pixels.
      QImage shown(bubble->size() * 2, QImage::Format_ARGB32_Premultiplied);
      shown.setDevicePixelRatio(2);
      // A new QImage holds undefined pixels. The corners outside the circle are not sure to be
      // painted, so they need the same start in each image.
      shown.fill(Qt::transparent);
      bubble->render(&shown);
      paints.append(shown);
    }
  }
  // Four images are in the list: two paints from the frame, then two from its image. Each is held
  // against the very first, so a wrong second paint and a wrong source both show up.
  for (int i = 1; i < paints.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(worstDifference(paints[0], paints[i]), 2);
  }
}

// ---------------------------------------------------------------------------
// VoicePlayer

TEST_F(Media, VoicePlayerBarsChipAndPending) {
  auto* flat = show(new VoicePlayer(*app, voiceMessage(), false, nullptr));
  // A message without a waveform gets 40 equal bars at 0.3 instead of an empty strip.
  EXPECT_EQ(flat->levels(), QList<double>(40, 0.3));
  EXPECT_EQ(flat->timeText(), "0:02");
  EXPECT_EQ(flat->lengthMs(), 2000);
  EXPECT_EQ(flat->positionMs(), 0);

  QStringList chips;
  for (int i = 0; i < 4; ++i) {
    // The text is read before each click. Four clicks go from 1 through 1.5, 2 and 1 to 1.5, and
    // that last speed is what the pending player below starts from.
    chips.append(flat->speedText());
    QTest::mouseClick(flat, Qt::LeftButton, {}, flat->chipBox().center().toPoint());
  }
  EXPECT_EQ(chips, (QStringList{"1×", "1.5×", "2.0×", "1×"}));

  // Pending: the button and the waveform take no taps; the chip does.
  auto* pending = show(new VoicePlayer(*app, voiceMessage({}, true), true, nullptr));
  QTest::mouseClick(pending, Qt::LeftButton, {}, pending->buttonBox().center().toPoint());
  QTest::mouseClick(pending, Qt::LeftButton, {}, pending->waveBox().center().toPoint());
  processEvents(50ms);
  EXPECT_FALSE(app->voice().currentKey());
  // The speed belongs to the app's voice player and is shared by every message, so it is still the
  // 1.5 left by the first widget. A click on the pending one moves the same value on to 2.0.
  EXPECT_EQ(app->voice().speed(), 1.5);
  QTest::mouseClick(pending, Qt::LeftButton, {}, pending->chipBox().center().toPoint());
  EXPECT_EQ(app->voice().speed(), 2.0);
  // Goes on from 2.0 to 1, so the rest of the test runs at normal speed.
  app->voice().cycleSpeed();

  // Odd lengths and a waveform that is not Base64 draw without trouble.
  for (const qint64 duration : {qint64(-1), qint64(1) << 53}) {
    lk::Message odd = voiceMessage("not base64!");
    odd.duration = duration;
    auto* p = show(new VoicePlayer(*app, odd, false, nullptr));
    EXPECT_EQ(p->levels(), QList<double>(40, 0.3));
    // A duration of -1 must not turn into a zero or negative length, as progress is a share of it.
    EXPECT_GE(p->lengthMs(), 1);
    EXPECT_EQ(p->progress(), 0);
    EXPECT_FALSE(p->timeText().isEmpty());
    // Paints at once, inside the test, so trouble in the drawing shows in this pass and not in
    // some later event.
    p->repaint();
  }
}

TEST_F(Media, DraggingOnAVoiceMessageNotPlayingStartsItThere) {
  const lk::Message m = voiceMessage(media::encodeWaveform(QList<double>(64, 0.8)));
  auto* player = show(new VoicePlayer(*app, m, false, nullptr));
  player->followPlayback();
  // The bar count follows the decoded waveform: 64 here, against the 40 used when there is none.
  EXPECT_EQ(player->levels().size(), 64);
  const QRectF wave = player->waveBox();
  const QPoint at(int(wave.left() + 90), int(wave.center().y()));  // x / 180 = 0.5
  QTest::mousePress(player, Qt::LeftButton, {}, at);
  QTest::mouseRelease(player, Qt::LeftButton, {}, at);
  // Half of 2000 ms is 1000. The lower bound leaves some room for a seek that lands slightly
  // early, and the upper one shows that the sound did not start at the end.
  ASSERT_TRUE(waitUntil([&] { return player->current() && player->positionMs() >= 900; }));
  EXPECT_LT(player->positionMs(), 1900);
  EXPECT_NE(player->timeText(), "0:02");
  run(app->voice().stop());
}

// ---------------------------------------------------------------------------
// VideoPage

class Page : public Media {
 protected:
  void SetUp() override {
    Media::SetUp();
    previous = qInstallMessageHandler(&Page::record);
    logged().clear();
    nav = new Navigator(window.get());
    nav->setGeometry(window->rect());
    nav->setRoot(new QWidget);
    window->show();
  }
  void TearDown() override {
    // The handler is put back first, so messages from the checks and from the teardown go their
    // usual way.
    qInstallMessageHandler(previous);
    // The token has to be read while the server's store still exists, before the base teardown. It
    // must not be found in anything logged during the whole test.
    const QString token = server.store().user(alice)->token;
    for (const QString& line : logged())
      EXPECT_FALSE(line.contains(token)) << line.toStdString();
    Media::TearDown();
  }
  static QStringList& logged() {
    static QStringList l;
    return l;
  }
  static void record(QtMsgType, const QMessageLogContext&, const QString& text) { logged().append(text); }

  VideoPage* open(const lk::Message& m) {
    const int depth = nav->depth();
    detached(openVideo(nav->top(), *app, m));
    clk.advance(1000);
    EXPECT_TRUE(waitUntil([&] { return nav->depth() == depth + 1; }));
    auto* page = qobject_cast<VideoPage*>(nav->top());
    EXPECT_TRUE(page);
    if (page) QObject::connect(page, &VideoPage::lookChanged, [this, page] { looks.append(page->look()); });
    return page;
  }
  // Moves the pop transition along until the page is gone.
  bool closed(const QPointer<VideoPage>& page) {
    return waitUntil([&] {
      clk.advance(100);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return !page;
    });
  }
  bool playing(VideoPage* page) {
    return waitUntil([&] { return page->look() == VideoPage::Look::playing; });
  }

  QtMessageHandler previous = nullptr;
  Navigator* nav = nullptr;
  QList<VideoPage::Look> looks;
};

// The page as the app shows it: pushed in the app's window, narrow and wide.
TEST_F(Page, ShotsOfThePage) {
  const QString shots = QStringLiteral(LK_MEDIA_SHOTS);
  const QByteArray real = videoBytes(dir.filePath("page.mp4"), {.width = 320, .height = 180, .frames = 30});
  Navigator* own = nav;
  for (const QSize size : {test::kNarrowWindow, test::kWideWindow})
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    test::AppWindow appWindow(*app, size, [this](std::chrono::milliseconds d) { clk.advance(d); });
    appWindow.setTheme(b);
    appWindow.show(new QWidget);
    nav = appWindow.navigator();
    const QString theme = QString(size == test::kWideWindow ? "wide_" : "") + (b == Brightness::dark ? "dark" : "light");
    auto shoot = [&](VideoPage* page, const QString& name) {
      processEvents(50ms);
      appWindow.saveShot(shots, "video_page_" + name + "_" + theme);
      const QPointer<VideoPage> guard(page);
      nav->pop();
      ASSERT_TRUE(closed(guard));
      server.clearFaults();
    };
    {
      FakeVideoPlayers players;
      players.configure = [](FakeVideoPlayer& p) { p.answer = "no"; };
      const lk::Message m = videoMessage(real);
      server.fault("/api/v1/files/{id}",
                   Response::raw(200, real, "video/mp4").stallAfter(real.size() * 37 / 100),
                   TestServer::kAlways, "GET");
      VideoPage* page = open(m);
      ASSERT_TRUE(waitUntil([&] { return page->progress() && *page->progress() >= 0.3; }));
      EXPECT_TRUE(page->loadingText().startsWith("Loading… 3")) << page->loadingText().toStdString();
      shoot(page, "loading");
      server.releaseStalled(Response::error(500, "gone"));
      server.fault("/api/v1/files/{id}", Response::error(404, "not found"), TestServer::kAlways, "GET");
      page = open(m);
      ASSERT_TRUE(waitUntil([&] { return page->look() == VideoPage::Look::error; }));
      shoot(page, "error");
    }
    lk::Message m;
    m.id = -11;
    m.kind = "video";
    m.localPath = dir.filePath("page.mp4");
    m.fileName = "garden walk.mp4";
    VideoPage* page = open(m);
    ASSERT_TRUE(playing(page));
    ASSERT_TRUE(waitUntil([&] { return page->player()->position() >= 300; }));
    page->toggle();
    shoot(page, "playing");
    nav = own;
  }
}

TEST_F(Page, AVideoOpenedOnItsFirstFramePlaysOnWithOrWithoutSound) {
  for (const bool audio : {true, false}) {
    SCOPED_TRACE(audio);
    const QString path = dir.filePath(audio ? "sound.mp4" : "silent.mp4");
    ASSERT_TRUE(makeVideo(path, {.frames = 30, .audio = audio}));
    lk::Message m;
    m.id = -7;
    m.kind = "video";
    m.localPath = path;
    m.fileName = "clip.mp4";
    VideoPage* page = open(m);
    ASSERT_TRUE(playing(page));
    EXPECT_TRUE(waitUntil([&] { return page->player()->position() >= 300; }));
    const QPointer<VideoPage> guard(page);
    nav->pop();
    ASSERT_TRUE(closed(guard));
  }
}

TEST_F(Page, AnUnsentVideoPlaysWithNoRequest) {
  lk::Message m;
  m.id = -5;
  m.chatId = chat;
  m.kind = "video";
  m.localPath = mp4Path();
  m.fileName = "made.mp4";
  const int before = int(server.requests("*", "*").size());
  VideoPage* page = open(m);
  EXPECT_EQ(page->title(), "made.mp4");
  ASSERT_TRUE(playing(page));
  EXPECT_TRUE(page->player()->isPlaying());
  EXPECT_EQ(page->player()->volume(), 1);
  EXPECT_TRUE(waitUntil([&] { return page->player()->position() >= 200; }));
  EXPECT_EQ(audio_session::last(), audio_session::kPlayback);
  EXPECT_EQ(int(server.requests("*", "*").size()), before);
  const QPointer<VideoPage> guard(page);
  nav->pop();
  ASSERT_TRUE(closed(guard));
  EXPECT_EQ(audio_session::last(), audio_session::kAmbient);
}

TEST_F(Page, AServerVideoStreamsWithTheTokenInAHeaderOnly) {
  const lk::Message m = videoMessage(mp4());
  VideoPage* page = open(m);
  ASSERT_TRUE(playing(page));
  EXPECT_TRUE(page->streaming());
  const QList<Request> gets = asked("GET", "/files/" + QString::number(m.file->id));
  ASSERT_EQ(gets.size(), 1);
  EXPECT_EQ(gets[0].token, server.store().user(alice)->token);
  EXPECT_TRUE(gets[0].query.isEmpty());
  EXPECT_FALSE(gets[0].rawPath.contains(gets[0].token));
}

TEST_F(Page, ASealedVideoIsFetchedWholeNeverStreamed) {
  FakeVideoPlayers players;
  Seal::keys().set("vp-seal", QByteArray(32, 's'));
  const QByteArray sealed = run(Seal::closeFileAsync("vp-seal", mp4()));
  const lk::Message m = videoMessage(sealed, "video", Seal::closeName("vp-seal", "clip.mp4"));
  ASSERT_TRUE(m.file->sealed);
  server.fault("/api/v1/files/{id}", Response::stall(), 1);
  VideoPage* page = open(m);
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  EXPECT_EQ(page->look(), VideoPage::Look::loading);
  EXPECT_EQ(page->loadingText(), "Loading… 0%");
  EXPECT_EQ(page->findChild<QLabel*>("loadingText")->text(), "Loading… 0%");
  server.releaseStalled(Response::raw(200, sealed, "application/octet-stream"));
  ASSERT_TRUE(playing(page));
  EXPECT_FALSE(page->streaming());
  EXPECT_FALSE(players.last()->onDevice);
  EXPECT_EQ(fileGets(m.file->id), 1);
  EXPECT_FALSE(looks.contains(VideoPage::Look::error));
}

TEST_F(Page, AStalledStreamFallsBackToTheDownloadWithoutAnError) {
  FakeVideoPlayers players;
  const lk::Message m = videoMessage(mp4());
  server.fault("/api/v1/files/{id}", Response::stall(), 1);
  players.configure = [](FakeVideoPlayer& p) { p.answer.reset(); };
  VideoPage* page = open(m);
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1 && players.last(); }));
  FakeVideoPlayer* stream = players.last();
  EXPECT_TRUE(stream->onDevice);
  EXPECT_EQ(stream->ext, "mp4");
  players.configure = {};
  clk.advance(video_page::kStreamLimit.count() - 1);
  processEvents(20ms);
  EXPECT_EQ(players.made.size(), 1);
  clk.advance(1);
  // The fake never settles on its own: time it out the way the real one does.
  stream->settle("timed out");
  ASSERT_TRUE(playing(page));
  EXPECT_FALSE(page->streaming());
  EXPECT_EQ(fileGets(m.file->id), 2);
  EXPECT_FALSE(looks.contains(VideoPage::Look::error));
}

TEST_F(Page, ARealStreamThatStallsTimesOutOnTheAppClock) {
  const lk::Message m = videoMessage(mp4());
  server.fault("/api/v1/files/{id}", Response::stall(), 1);
  VideoPage* page = open(m);
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  processEvents(50ms);
  EXPECT_EQ(page->look(), VideoPage::Look::loading);
  clk.advance(video_page::kStreamLimit.count());
  ASSERT_TRUE(playing(page));
  EXPECT_FALSE(page->streaming());
  EXPECT_FALSE(looks.contains(VideoPage::Look::error));
}

TEST_F(Page, AFailedDownloadShowsTheErrorAndTryAgainNeverStreams) {
  FakeVideoPlayers players;
  players.configure = [](FakeVideoPlayer& p) { p.answer = "not a video"; };
  const lk::Message m = videoMessage(mp4());
  server.fault("/api/v1/files/{id}", Response::error(404, "not found"), TestServer::kAlways, "GET");
  VideoPage* page = open(m);
  // The stream's player refuses, then the download 404s.
  ASSERT_TRUE(waitUntil([&] { return page->look() == VideoPage::Look::error; }));
  EXPECT_EQ(page->findChild<QLabel*>("errorTitle")->text(), "The video could not be played.");
  EXPECT_EQ(page->findChild<QLabel*>("errorText")->text(), "Download failed");
  ASSERT_EQ(players.made.size(), 1);
  EXPECT_FALSE(players.made[0]);  // released

  const int before = fileGets(m.file->id);
  QTest::mouseClick(page->findChild<QPushButton*>("video-again"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return fileGets(m.file->id) == before + 1; }));
  ASSERT_TRUE(waitUntil([&] { return page->look() == VideoPage::Look::error; }));
  processEvents(50ms);
  EXPECT_EQ(fileGets(m.file->id), before + 1);
  EXPECT_EQ(players.made.size(), 1);  // no stream was tried
  EXPECT_TRUE(looks.contains(VideoPage::Look::loading));
}

TEST_F(Page, PlayAfterTheEndStartsOverAndAStreamSeeksOnTheDownload) {
  FakeVideoPlayers players;
  const lk::Message m = videoMessage(mp4());
  VideoPage* page = open(m);
  ASSERT_TRUE(playing(page));
  ASSERT_TRUE(page->streaming());
  FakeVideoPlayer* stream = players.last();
  stream->pause();
  stream->setPosition(stream->length);
  // A stream cannot seek: replay restarts on the download.
  page->toggle();
  ASSERT_TRUE(
      waitUntil([&] { return players.made.size() == 2 && page->look() == VideoPage::Look::playing; }));
  EXPECT_FALSE(page->streaming());
  FakeVideoPlayer* local = players.last();
  EXPECT_EQ(local->seeks, QList<qint64>{0});
  EXPECT_TRUE(local->isPlaying());
  // On the local copy seeking and replay stay in the player.
  page->seekTo(1500);
  EXPECT_EQ(local->seeks, (QList<qint64>{0, 1500}));
  local->pause();
  local->setPosition(local->length);
  page->toggle();
  EXPECT_EQ(local->seeks, (QList<qint64>{0, 1500, 0}));
  EXPECT_TRUE(local->isPlaying());
  EXPECT_EQ(players.made.size(), 2);
}

TEST_F(Page, ClosedDuringTheDownloadDropsThePlayer) {
  FakeVideoPlayers players;
  Seal::keys().set("vp-close", QByteArray(32, 'c'));
  const QByteArray sealed = run(Seal::closeFileAsync("vp-close", mp4()));
  const lk::Message m = videoMessage(sealed, "video", Seal::closeName("vp-close", "clip.mp4"));
  server.fault("/api/v1/files/{id}", Response::stall(), 1);
  const QPointer<VideoPage> page = open(m);
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  nav->pop();
  ASSERT_TRUE(closed(page));
  server.releaseStalled(Response::raw(200, sealed, "application/octet-stream"));
  // The finished copy opens no player for a page that is gone.
  const QString copy = MediaCache::folder() + "/lk-video";
  ASSERT_TRUE(waitUntil([&] { return !QDir(copy).entryList(QDir::Files).filter(".mp4").isEmpty(); }));
  processEvents(50ms);
  EXPECT_TRUE(players.made.isEmpty());
  EXPECT_EQ(nav->depth(), 1);
}

}  // namespace
}  // namespace lk::test
