// Media messages in the chat view: the seeded photo, video, round and call
// messages take their views, and a voice notification repaints only the rows
// of the current and the previous voice message.

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QTemporaryDir>

#include "calls/call_card.h"
#include "common/fake_video_player.h"
#include "common/video_files.h"
#include "conversation/bubble.h"
#include "conversation/chat_support.h"
#include "media/video_bubble.h"
#include "media/voice.h"
#include "media/voice_player.h"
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
      if (i == 3) EXPECT_EQ(card->title(), "Call declined");
      if (i == 4) EXPECT_EQ(card->title(), "Cancelled call");
      if (i == 5) EXPECT_TRUE(card->line().endsWith(" · 1:05"));
    }
  }
  EXPECT_EQ(calls, 3);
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
