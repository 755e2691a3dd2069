// Media messages in the chat view: the seeded photo, video, round and call
// messages take their views, and a voice notification repaints only the rows
// of the current and the previous voice message.

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QPointer>
#include <QTemporaryDir>

#include "calls/call_card.h"
#include "calls/calls.h"
#include "calls/fake_engine.h"
#include "common/fake_video_player.h"
#include "common/video_files.h"
#include "conversation/bubble.h"
#include "conversation/chat_support.h"
#include "kit/hold.h"
#include "media/video_bubble.h"
#include "media/voice.h"
#include "media/voice_player.h"
#include "server/call_routes.h"
#include "server/seed.h"

namespace lk::test {
namespace {

// Counts the paints of one widget.
class PaintCount : public QObject {
 public:
  explicit PaintCount(QWidget* w) : QObject(w) { w->installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++count;
    return false;
  }
};

class MediaChat : public ChatViewFixture {
 protected:
  void SetUp() override {
    ChatViewFixture::SetUp();
    server.installFileRoutes();
    chat = addChat("private", {alice, bob});
  }
  int voice(qint64 at) {
    QByteArray wav("RIFF");
    const File& f = server.store().addFile(wav, "voice.ogg", "audio/ogg", bob);
    test::Message& m = server.store().addMessage(chat, bob, QString());
    m.kind = "voice";
    m.createdAt = at;
    m.extra.insert("file", f.toJson());
    m.extra.insert("duration", 3000);
    return m.id;
  }
  QTemporaryDir dir;
  int chat = 0;
};

TEST_F(MediaChat, SeededMediaMessagesTakeTheirViews) {
  FakeVideoPlayers players;
  const QByteArray mp4 = videoBytes(dir.filePath("seed.mp4"));
  ASSERT_FALSE(mp4.isEmpty());
  const QList<int> ids = seed::mediaMessages(server.store(), chat, bob, alice, mp4, clock::now() - 600'000);
  ASSERT_EQ(ids.size(), 6);
  open(chat);
  ASSERT_TRUE(row(ids[5]));
  const QStringList kinds = {"photo", "video", "round", "call", "call", "call"};
  int calls = 0;
  for (int i = 0; i < ids.size(); ++i) {
    view->list()->scrollToKey("in" + QString::number(ids[i]));
    processEvents();
    QWidget* r = row(ids[i]);
    ASSERT_TRUE(r) << i;
    auto* bubble = r->findChild<Bubble*>();
    ASSERT_TRUE(bubble);
    EXPECT_EQ(bubble->contentKind(), kinds[i]);
    if (kinds[i] == "video" || kinds[i] == "round") {
      auto* v = r->findChild<VideoBubble*>();
      ASSERT_TRUE(v);
      EXPECT_EQ(v->round(), kinds[i] == "round");
    }
    if (auto* card = r->findChild<CallCard*>()) {
      ++calls;
      if (i == 3) {
        EXPECT_EQ(card->title(), "Call declined");
      } else if (i == 4) {
        EXPECT_EQ(card->title(), "Cancelled call");
      } else if (i == 5) {
        EXPECT_TRUE(card->line().endsWith(" · 1:05"));
      }
    }
  }
  EXPECT_EQ(calls, 3);
}

// Every kind of media bubble as the app shows it: the test server's media
// chat (photo, video, round video, calls, an album, voice from each side) and
// a video of mine uploading and one whose upload failed, in the app's window,
// narrow and wide, in both themes, scrolled to each part of the chat.
TEST_F(MediaChat, ShotsOfTheMediaChat) {
  FakeVideoPlayers players;
  const QByteArray mp4 = videoBytes(dir.filePath("shot.mp4"), {.width = 320, .height = 180, .frames = 30});
  ASSERT_FALSE(mp4.isEmpty());
  const int media = seed::mediaChat(server.store(), alice, bob, mp4, clk.now() - 3'600'000);
  for (const QSize size : {kNarrowWindow, kWideWindow})
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
      const QString suffix =
          QString(size == kWideWindow ? "_wide" : "") + (b == Brightness::dark ? "_dark" : "_light");
      SCOPED_TRACE(suffix.toStdString());
      openInApp(media, b, size);
      // Two videos of mine on their way: one uploading, one failed.
      QList<lk::Message> list = app->messages.value(media);
      ASSERT_GE(list.size(), 12);
      for (const bool failed : {false, true}) {
        lk::Message up = pendingCopy(media, QString());
        up.kind = "video";
        up.localPath = dir.filePath("missing.mp4");
        up.fileSize = 2'400'000;
        up.progress = failed ? 0 : 0.42;
        up.failed = failed;
        up.createdAt = list.last().createdAt + 60'000;
        list.append(up);
      }
      app->messages[media] = list;
      app->notify(Change::History, media);
      appWindow->settle();
      // The photo, the round video, the calls, the album and voice, the uploads.
      const int parts[] = {0, 2, 5, 6, int(list.size()) - 3, int(list.size()) - 1};
      int shot = 0;
      for (const int at : parts) {
        const qint64 id = list.at(at).id;
        // An album is keyed by its first message.
        const QString key = (list.at(at).meta.startsWith("album:") ? "album" : "in") + QString::number(id);
        ASSERT_TRUE(waitUntil([&] {
          appWindow->settle();
          if (view->list()->widgetFor(key)) return true;
          view->list()->scrollToKey(key, VirtualList::Align::center);
          return false;
        })) << at;
        for (int i = 0; i < 6; ++i) {
          clk.advance(50);
          processEvents(10ms);
        }
        appWindow->settle();
        appWindow->saveShot(QStringLiteral(LK_MEDIA_SHOTS), QStringLiteral("media_chat_%1%2").arg(++shot).arg(suffix));
      }
    }
}

// The fake WebRTC engine as the process's own for as long as it lives.
struct FakeCallEngine {
  FakeCallEngine() { call_engine::install(std::make_unique<FakeEngine>()); }
  ~FakeCallEngine() { call_engine::install(nullptr); }
};

// The button of a call card calls the chat's peer back, with video for a video
// call; in a group, which has no peer, it calls nobody.
TEST_F(MediaChat, ACallCardsButtonCallsThePeerBack) {
  const std::shared_ptr<CallData> placed = installCallRoutes(server);
  FakeCallEngine engine;
  FakeVideoPlayers players;
  const QByteArray mp4 = videoBytes(dir.filePath("seed.mp4"));
  ASSERT_FALSE(mp4.isEmpty());
  const int group = addChat("group", {alice, bob, carol});
  const qint64 at = clock::now() - 600'000;
  const QList<int> mine = seed::mediaMessages(server.store(), chat, bob, alice, mp4, at);
  const QList<int> theirs = seed::mediaMessages(server.store(), group, bob, alice, mp4, at);
  CallController& calls = app->calls();
  const struct {
    int chat;
    int message;
    std::optional<bool> video;  // none: no call
  } cases[] = {
      {chat, mine[3], true},   // another's "video,declined"
      {chat, mine[4], false},  // my "audio"
      {chat, mine[5], false},  // another's answered "audio"
      {group, theirs[3], std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    open(c.chat);
    view->list()->scrollToKey("in" + QString::number(c.message));
    processEvents();
    ASSERT_TRUE(row(c.message));
    auto* card = row(c.message)->findChild<CallCard*>();
    ASSERT_TRUE(card);
    QTest::mouseClick(card, Qt::LeftButton, {}, card->buttonBox().center().toPoint());
    if (!c.video) {
      processEvents(300ms);
      EXPECT_TRUE(placed->live.empty());
      EXPECT_TRUE(calls.quiet());
      continue;
    }
    ASSERT_TRUE(waitUntil([&] { return placed->live.size() == 1; }));
    const CallData::Call call = placed->live.begin()->second;
    EXPECT_EQ(call.caller, alice);
    EXPECT_EQ(call.callee, bob);
    EXPECT_EQ(call.video, *c.video);
    EXPECT_EQ(calls.phase(), CallPhase::outgoing);
    ASSERT_TRUE(calls.peer());
    EXPECT_EQ(calls.peer()->id, bob);
    EXPECT_EQ(calls.video(), *c.video);
    run(calls.hangUp());
    ASSERT_TRUE(waitUntil([&] { return placed->live.empty() && calls.quiet(); }));
  }
}

TEST_F(MediaChat, AVideoRowOnScreenTakesTheVideosShapeOnceItOpens) {
  FakeVideoPlayers players;
  players.configure = [](FakeVideoPlayer& p) { p.answer.reset(); };
  // Shapes are remembered by file id for the whole process: an id no other test uses.
  server.store().files[7770].id = 7770;
  const File& f = server.store().addFile(videoBytes(dir.filePath("shape.mp4")), "clip.mp4", "video/mp4", bob);
  test::Message& m = server.store().addMessage(chat, bob, QString());
  m.kind = "video";
  m.createdAt = clock::now() - 60'000;
  m.extra.insert("file", f.toJson());
  open(chat);
  ASSERT_TRUE(waitUntil([&] { return players.last(); }));
  auto* before = row(m.id)->findChild<VideoBubble*>();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->height(), 210);  // 4:3 until the player knows better
  players.configure = {};
  players.last()->settle();
  ASSERT_TRUE(waitUntil([&] {
    auto* v = row(m.id) ? row(m.id)->findChild<VideoBubble*>() : nullptr;
    return v && v->height() == 158;
  }));
}

// A round video in the chat, in the app's window: it loops muted, and a tap
// through the window unmutes it and plays it from the start.
TEST_F(MediaChat, ATapOnARoundVideoInTheChatUnmutesIt) {
  FakeVideoPlayers players;
  const File& f = server.store().addFile(videoBytes(dir.filePath("round.mp4")), "round.mp4", "video/mp4", bob);
  test::Message& m = server.store().addMessage(chat, bob, QString());
  m.kind = "round";
  m.createdAt = clock::now() - 60'000;
  m.extra.insert("file", f.toJson());
  m.extra.insert("duration", 500);
  openInApp(chat, Brightness::light);
  VideoBubble* round = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    round = row(m.id) ? row(m.id)->findChild<VideoBubble*>() : nullptr;
    return round && round->player() && round->player()->initialised();
  }));
  FakeVideoPlayer* p = players.last();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->volume(), 0);
  EXPECT_TRUE(p->isPlaying());
  ASSERT_TRUE(appWindow->click(round));
  clk.advance(Hold::kDoubleTap + 50ms);
  processEvents();
  EXPECT_EQ(p->volume(), 1);
  EXPECT_FALSE(p->looping());
  EXPECT_TRUE(p->isPlaying());
  EXPECT_EQ(p->seeks, QList<qint64>{0});
}

// The same with the real player: the bubble keeps its player once open (its
// square needs no new measure, so the row is not built again), and the tap
// plays it once with sound from the start.
TEST_F(MediaChat, ATapOnARoundVideoInTheChatUnmutesItWithTheRealPlayer) {
  const File& f = server.store().addFile(videoBytes(dir.filePath("round.mp4")), "round.mp4", "video/mp4", bob);
  test::Message& m = server.store().addMessage(chat, bob, QString());
  m.kind = "round";
  m.createdAt = clock::now() - 60'000;
  m.extra.insert("file", f.toJson());
  m.extra.insert("duration", 500);
  openInApp(chat, Brightness::light);
  QPointer<VideoBubble> round;
  ASSERT_TRUE(waitUntil([&] {
    round = row(m.id) ? row(m.id)->findChild<VideoBubble*>() : nullptr;
    return round && round->player() && (round->player()->initialised() || round->failed());
  })) << "the round video never opened";
  ASSERT_FALSE(round->failed());
  const QPointer<VideoPlayer> p = round->player();
  EXPECT_EQ(p->volume(), 0);
  // Looping muted: it goes round past its end and is still the same bubble.
  EXPECT_TRUE(waitUntil([&] { return !p || p->position() > 300; }));
  EXPECT_TRUE(waitUntil([&] { return !p || (p->isPlaying() && p->position() < 200); }));
  ASSERT_TRUE(round && p) << "the row was built again";
  ASSERT_EQ(row(m.id)->findChild<VideoBubble*>(), round.data());
  ASSERT_TRUE(appWindow->click(round));
  clk.advance(Hold::kDoubleTap + 50ms);
  processEvents();
  ASSERT_TRUE(round && p);
  EXPECT_EQ(p->volume(), 1);
  EXPECT_FALSE(p->looping());
  EXPECT_TRUE(waitUntil([&] { return round->ringValue() > 0.3; }));
  EXPECT_TRUE(waitUntil([&] { return p && !p->isPlaying(); })) << "played once";
}

TEST_F(MediaChat, AVoiceNotificationRepaintsOnlyTheCurrentAndPreviousRows) {
  const qint64 t = clock::now() - 600'000;
  const int a = voice(t), b = voice(t + 1000), c = voice(t + 2000);
  open(chat);
  QHash<int, PaintCount*> counts;
  QHash<int, VoicePlayer*> players;
  for (int id : {a, b, c}) {
    QWidget* r = row(id);
    ASSERT_TRUE(r);
    players[id] = r->findChild<VoicePlayer*>();
    ASSERT_TRUE(players[id]);
    counts[id] = new PaintCount(players[id]);
  }
  VoicePlayback& playback = app->voice();
  auto notify = [&] {
    processEvents();
    for (PaintCount* p : counts)
      p->count = 0;
    Q_EMIT playback.changed();
    processEvents();
    return QList<int>{counts[a]->count, counts[b]->count, counts[c]->count};
  };
  // Nothing current: nothing repaints.
  EXPECT_EQ(notify(), (QList<int>{0, 0, 0}));

  // b becomes current (its file fails to play, which changes nothing here).
  lk::Message mb = players[b]->message();
  detached(playback.toggle(mb));
  ASSERT_TRUE(
      waitUntil([&] { return playback.current() && playback.current()->id == b && !playback.loading(); }));
  EXPECT_EQ(notify(), (QList<int>{0, 1, 0}));
  // The others keep their own length, no progress and the play sign.
  EXPECT_FALSE(players[a]->current());
  EXPECT_EQ(players[a]->timeText(), "0:03");
  EXPECT_EQ(players[a]->progress(), 0);
  EXPECT_FALSE(players[a]->playing());
  // Then a: a and the previous b repaint once; after that only a.
  const lk::Message ma = players[a]->message();
  detached(playback.toggle(ma));
  ASSERT_TRUE(
      waitUntil([&] { return playback.current() && playback.current()->id == a && !playback.loading(); }));
  const QList<int> once = notify();
  EXPECT_EQ(once[0], 1);
  EXPECT_EQ(once[2], 0);
  EXPECT_EQ(notify(), (QList<int>{1, 0, 0}));
  run(playback.stop());
}

}  // namespace
}  // namespace lk::test

namespace lk::test {
namespace {

// A second voice message, and a stop, while one still loads: the newer one wins, nothing breaks.
TEST_F(MediaChat, TogglingWhileAVoiceMessageLoadsLeavesTheNewerOne) {
  const qint64 t = clock::now() - 600'000;
  const int a = voice(t), b = voice(t + 1000);
  open(chat);
  VoicePlayback& playback = app->voice();
  const lk::Message ma = row(a)->findChild<VoicePlayer*>()->message();
  const lk::Message mb = row(b)->findChild<VoicePlayer*>()->message();
  for (int round = 0; round < 3; ++round) {
    detached(playback.toggle(mb));
    detached(playback.toggle(ma));
    ASSERT_TRUE(
        waitUntil([&] { return playback.current() && playback.current()->id == a && !playback.loading(); }));
    detached(playback.toggle(mb));
    detached(playback.stop());
    ASSERT_TRUE(waitUntil([&] { return !playback.current() && !playback.loading(); }));
    processEvents(50ms);
  }
}

}  // namespace
}  // namespace lk::test
