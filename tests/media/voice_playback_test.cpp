// VoicePlayback over a fake engine and a fake owner: loads, the queue,
// repeat, previous, speed, seeking and the voice cache.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <qcoro/qcorosignal.h>

#include <map>

#include "base/audio_session.h"
#include "base/clock.h"
#include "common/test_support.h"
#include "media/voice.h"

using namespace lk;
using namespace lk::test;

namespace {

// Moved by hand: events are sent by the test.
class FakePlayer : public AudioPlayer {
 public:
  // The path is noted before the failure check, so `opened` counts failed attempts too. Because
  // `co_return` makes this a coroutine, the throw is held in the task and reaches whoever awaits
  // it, not the caller of `open`.
  QCoro::Task<> open(QString path) override {
    opened << path;
    if (failOpen) throw std::runtime_error("no audio in the file");
    co_return;
  }
  void play() override {
    ++plays;
    playingNow = true;
    Q_EMIT stateChanged(true, false);
  }
  void pause() override {
    ++pauses;
    playingNow = false;
    Q_EMIT stateChanged(false, false);
  }
  // Unlike `pause`, this emits no `stateChanged`, so after a stop the code under test has to
  // update its own state.
  QCoro::Task<> stop() override {
    ++stops;
    playingNow = false;
    co_return;
  }
  void seek(qint64 ms) override { seeks << ms; }
  void setSpeed(double s) override { speed = s; }
  bool isPlaying() const override { return playingNow; }

  // Plays the engine's part when a track runs out; the second argument of `stateChanged` marks the
  // end. `playingNow` is cleared before the emit because a handler may call `play()` during it, as
  // repeat one does, and clearing it afterwards would undo that.
  void finish() {
    playingNow = false;
    Q_EMIT stateChanged(false, true);
  }

  QStringList opened;
  QList<qint64> seeks;
  int plays = 0, pauses = 0, stops = 0;
  // Zero is no speed the tests ask for, so any other value shows that `setSpeed` was called.
  double speed = 0;
  bool playingNow = false;
  bool failOpen = false;
};

// Stands in for the server and the cache folder. Each fetch is counted in `gets` before it can
// fail or wait, so the tests can tell a cache hit from a second download.
class FakeOwner : public VoicePlayback::Owner {
 public:
  QCoro::Task<QByteArray> fileBytes(FileRef file) override {
    ++gets[file.id];
    if (!bytes.contains(file.id)) throw std::runtime_error("404");
    co_return bytes.value(file.id);
  }
  // A file with no gate returns at once and reports no progress. A held one reports 0.5, waits for
  // its gate, then either throws or reports 1. It reads `failing` and `dir` after the wait, so the
  // owner must outlive the download. The returned path is only a name; no file is written there.
  QCoro::Task<QString> videoFile(FileRef file, std::function<void(double)> progress) override {
    ++gets[file.id];
    if (const auto gate = gates.find(file.id); gate != gates.end() && gate->second) {
      progress(0.5);
      co_await qCoro(gate->second.get(), &Timer::timeout);
      if (failing.contains(file.id)) throw std::runtime_error("download failed");
      progress(1);
    }
    co_return dir.path() + QStringLiteral("/track-") + QString::number(file.id) + QStringLiteral(".mp3");
  }
  QString serverTag() const override { return QStringLiteral("127.0.0.1-8080"); }
  QString cacheFolder() const override { return dir.path() + QStringLiteral("/cache"); }
  // The caller owns the player and `player` merely points at it. It is null until the first player
  // is made, and it dangles once the `VoicePlayback` holding that player is destroyed.
  std::unique_ptr<AudioPlayer> makePlayer() override {
    auto p = std::make_unique<FakePlayer>();
    player = p.get();
    return p;
  }
  // A download that waits until release(id).
  void hold(qint64 id) { gates[id] = std::make_unique<Timer>(); }
  // Emits the timer's signal by hand; the timer itself is never started. A download must already
  // be waiting, or the signal is lost, and `at` throws for an id that was not held.
  void release(qint64 id) { Q_EMIT gates.at(id)->timeout(); }

  QTemporaryDir dir;
  QHash<qint64, QByteArray> bytes;
  QHash<qint64, int> gets;
  // Gates stay here after a release, so a later fetch of the same id waits again.
  std::map<qint64, std::unique_ptr<Timer>> gates;
  QSet<qint64> failing;  // held downloads that fail when released
  FakePlayer* player = nullptr;
};

// The message id and the file id are separate, so two messages can share one file. Keys follow the
// file: file 42 gives "f42" whatever the message id.
Message voice(qint64 id, qint64 fileId, QString name = QStringLiteral("memo.ogg")) {
  Message m;
  m.id = id;
  m.kind = QStringLiteral("voice");
  m.duration = 4000;
  m.file = FileRef{};
  m.file->id = fileId;
  m.file->name = std::move(name);
  return m;
}

// The file id is the message id plus 100, so `track(1)` has key "f101" and downloads to
// "track-101.mp3".
Message track(qint64 id) {
  Message m;
  m.id = id;
  m.kind = QStringLiteral("audio");
  m.duration = 200'000;
  m.file = FileRef{};
  m.file->id = 100 + id;
  m.file->name = QStringLiteral("Artist - Song %1.mp3").arg(id);
  m.file->mime = QStringLiteral("audio/mpeg");
  return m;
}

// `owner` is declared before `voicePlayback`, which holds on to it, so it is built first and
// destroyed last.
struct Playback : ::testing::Test {
  FakeOwner owner;
  VoicePlayback voicePlayback{owner};
  int notes = 0;
  void SetUp() override {
    QObject::connect(&voicePlayback, &VoicePlayback::changed, [this] { ++notes; });
  }
  // Ids start at 1 while indexes start at 0: `list[1]` is track 2, with key "f102".
  QList<Message> tracks(int n) {
    QList<Message> out;
    for (int i = 1; i <= n; ++i)
      out << track(i);
    return out;
  }
};

}  // namespace

// An extension is kept only if it has one to five plain characters after a non-empty stem:
// "x.abcde" passes, "x.abcdef" falls back to ".m4a". The result becomes part of a path, so
// slashes, spaces and non-ASCII letters also fall back.
TEST(VoiceCache, ExtensionOfTheFileName) {
  for (const auto& [name, ext] :
       std::initializer_list<std::pair<const char*, const char*>>{{"memo.ogg", ".ogg"},
                                                                  {"memo", ".m4a"},
                                                                  {".ogg", ".m4a"},
                                                                  {"x.abcdef", ".m4a"},
                                                                  {"x.abcde", ".abcde"},
                                                                  {"a.b/c", ".m4a"},
                                                                  {"../x", ".m4a"},
                                                                  {"x.", ".m4a"},
                                                                  {"x.o g", ".m4a"},
                                                                  {"x.\xc3\xa9t", ".m4a"}})
    EXPECT_EQ(VoicePlayback::cacheExtension(QString::fromUtf8(name)), QString::fromLatin1(ext)) << name;
}

TEST_F(Playback, VoiceIsFetchedOnceAndTogglesPauseAndResume) {
  owner.bytes[42] = QByteArray("OggS voice");
  const Message m = voice(1, 42);
  EXPECT_EQ(VoicePlayback::keyOf(m), "f42");
  run(voicePlayback.toggle(m));
  ASSERT_TRUE(owner.player);
  EXPECT_TRUE(voicePlayback.playing());
  EXPECT_FALSE(voicePlayback.loading());
  EXPECT_EQ(audio_session::last(), audio_session::kPlayback);
  const QString path = owner.cacheFolder() + "/lk-voice-127.0.0.1-8080-42.ogg";
  EXPECT_EQ(owner.player->opened, QStringList{path});
  QFile copy(path);
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(copy.readAll(), "OggS voice");
  // The cached copy of a voice message must be unreadable to the group and to others.
  EXPECT_EQ(copy.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
            QFileDevice::Permissions());

  run(voicePlayback.toggle(m));  // pause
  EXPECT_FALSE(voicePlayback.playing());
  run(voicePlayback.toggle(m));  // resume
  EXPECT_TRUE(voicePlayback.playing());
  EXPECT_EQ(owner.gets[42], 1);
  EXPECT_EQ(owner.player->opened.size(), 1);

  // Another bubble of the same file starts it anew from the cached copy.
  run(voicePlayback.stop());
  // A different message id with the same file id: the fetch count stays at 1 while the player
  // opens the path a second time.
  run(voicePlayback.toggle(voice(2, 42)));
  EXPECT_EQ(owner.gets[42], 1);
  EXPECT_EQ(owner.player->opened.size(), 2);
}

TEST_F(Playback, FailedLoadsLeaveNothingCurrent) {
  struct Case {
    const char* name;
    QByteArray bytes;  // none: the server answers 404
    bool badAudio;
  };
  // The order matters. `failOpen` can only be set on a player that exists, so the bad audio case
  // comes last, after the earlier loads have had one made.
  for (const Case& c : {Case{"404", {}, false}, Case{"empty copy", QByteArray(""), false},
                        Case{"no audio in the file", QByteArray("text"), true}}) {
    owner.bytes.clear();
    // A null array means no entry, hence a 404, while `QByteArray("")` is empty but not null and
    // so is served as a file of zero bytes.
    if (!c.bytes.isNull()) owner.bytes[7] = c.bytes;
    if (owner.player) owner.player->failOpen = c.badAudio;
    run(voicePlayback.toggle(voice(1, 7, "memo")));
    EXPECT_FALSE(voicePlayback.currentKey()) << c.name;
    EXPECT_FALSE(voicePlayback.loading()) << c.name;
    EXPECT_FALSE(voicePlayback.playing()) << c.name;
    // The message is still remembered after a failure, although `currentKey` is empty.
    EXPECT_TRUE(voicePlayback.current()) << c.name;
    if (!c.badAudio) {
      EXPECT_FALSE(QFile::exists(owner.cacheFolder() + "/lk-voice-127.0.0.1-8080-7.m4a")) << c.name;
    }
  }
  // Neither a file nor a local audio file: ignored.
  Message bare;
  bare.kind = QStringLiteral("voice");
  const int before = notes;
  run(voicePlayback.toggle(bare));
  EXPECT_EQ(notes, before);
}

TEST_F(Playback, ANewerLoadDropsTheOlderOne) {
  const Message a = track(1), b = track(2);
  owner.hold(a.file->id);
  // The task is dropped, not awaited, since it cannot finish while the gate is held. The coroutine
  // has already run up to its wait and carries on by itself after the release.
  voicePlayback.toggle(a);
  ASSERT_TRUE(waitUntil([&] { return voicePlayback.progress() == 0.5; }));
  run(voicePlayback.toggle(b));
  EXPECT_EQ(voicePlayback.currentKey(), QStringLiteral("f102"));
  owner.release(a.file->id);
  // Gives the older load time to resume and find itself outdated; without this the checks below
  // could pass too early.
  processEvents(50ms);
  EXPECT_EQ(voicePlayback.currentKey(), QStringLiteral("f102"));
  EXPECT_EQ(voicePlayback.progress(), 0);  // A's report of 1 was dropped
  EXPECT_EQ(owner.player->opened, QStringList{owner.dir.path() + "/track-102.mp3"});
}

// A player that goes while its track downloads is read no more: neither the
// download's progress nor the load's end touch it.
TEST_F(Playback, APlayerGoneDuringALoadIsNotTouchedAfter) {
  const Message a = track(1);
  owner.hold(a.file->id);
  auto gone = std::make_unique<VoicePlayback>(owner);
  // The task is kept so that the load can be awaited to its end after its player has been
  // destroyed.
  QCoro::Task<> load = gone->toggle(a);
  ASSERT_TRUE(waitUntil([&] { return gone->progress() == 0.5; }));
  gone.reset();
  // The pointer would dangle after the reset. Nulling it also lets the last check show that the
  // resumed load made no new player.
  owner.player = nullptr;
  owner.release(a.file->id);
  run(std::move(load));
  EXPECT_FALSE(owner.player);
}

TEST_F(Playback, StopWithNothingCurrentMakesALoadStale) {
  const int before = notes;
  run(voicePlayback.stop());
  EXPECT_EQ(notes, before);
  EXPECT_FALSE(owner.player);

  const Message a = track(1);
  owner.hold(a.file->id);
  voicePlayback.toggle(a);
  ASSERT_TRUE(waitUntil([&] { return voicePlayback.loading(); }));
  run(voicePlayback.stop());
  owner.release(a.file->id);
  processEvents(50ms);
  EXPECT_FALSE(voicePlayback.currentKey());
  // The player is made before the download ends, so it exists here even though the outdated load
  // never opened anything in it.
  EXPECT_TRUE(owner.player->opened.isEmpty());
}

TEST_F(Playback, TheQueueFollowsWhatIsToggled) {
  const QList<Message> list = tracks(3);
  run(voicePlayback.playTrack(list, list[1]));
  EXPECT_EQ(voicePlayback.queue().size(), 3);
  run(voicePlayback.toggle(list[2]));  // queued: the queue stays
  EXPECT_EQ(voicePlayback.queue().size(), 3);
  run(voicePlayback.toggle(track(9)));  // not queued: a queue of one
  ASSERT_EQ(voicePlayback.queue().size(), 1);
  EXPECT_EQ(voicePlayback.queue()[0].id, 9);
  owner.bytes[42] = "v";
  run(voicePlayback.toggle(voice(20, 42)));  // a voice message empties it
  EXPECT_TRUE(voicePlayback.queue().isEmpty());
  EXPECT_FALSE(voicePlayback.isMusic());
}

// `cycleRepeat` steps from 0 (off) to 1 (all) to 2 (one) and back to 0, and the setting carries
// over from one part of this test to the next.
TEST_F(Playback, RepeatAtTheEndOfATrack) {
  // Repeat all with one track stops, rewound.
  voicePlayback.cycleRepeat();
  run(voicePlayback.playTrack(tracks(1), track(1)));
  EXPECT_FALSE(voicePlayback.onTrackEnd());
  owner.player->finish();
  EXPECT_FALSE(voicePlayback.playing());
  EXPECT_EQ(owner.player->seeks.last(), 0);
  EXPECT_EQ(voicePlayback.currentKey(), QStringLiteral("f101"));

  // With two, the last wraps to the first.
  const QList<Message> two = tracks(2);
  run(voicePlayback.playTrack(two, two[1]));
  // Moving on to the next track is another load, so the result has to be waited for, unlike the
  // rewinds in this test, which happen within `finish()`.
  owner.player->finish();
  ASSERT_TRUE(waitUntil(
      [&] { return voicePlayback.currentKey() == QStringLiteral("f101") && voicePlayback.playing(); }));

  // Repeat one starts again from zero and keeps playing.
  voicePlayback.cycleRepeat();
  EXPECT_EQ(voicePlayback.repeat(), 2);
  // Cleared so that the comparison below proves there was exactly one seek, to zero.
  owner.player->seeks.clear();
  owner.player->finish();
  EXPECT_EQ(owner.player->seeks, QList<qint64>{0});
  EXPECT_TRUE(voicePlayback.playing());
  voicePlayback.cycleRepeat();
  EXPECT_EQ(voicePlayback.repeat(), 0);
}

TEST_F(Playback, PreviousRewindsOrGoesBack) {
  const QList<Message> list = tracks(3);
  struct Case {
    qint64 at;
    const char* key;
  };
  // The boundary is exact: at 3000 ms playback goes back to track 1, at 3001 ms it rewinds track 2
  // and stays on it.
  for (const Case& c : {Case{3000, "f101"}, Case{3001, "f102"}}) {
    run(voicePlayback.playTrack(list, list[1]));
    Q_EMIT owner.player->positionChanged(c.at);
    run(voicePlayback.previous());
    EXPECT_EQ(voicePlayback.currentKey(), QString::fromLatin1(c.key)) << c.at;
  }
  // On the first, also with repeat all: a rewind.
  voicePlayback.cycleRepeat();
  run(voicePlayback.playTrack(list, list[0]));
  Q_EMIT owner.player->positionChanged(1000);
  owner.player->seeks.clear();
  run(voicePlayback.previous());
  EXPECT_EQ(voicePlayback.currentKey(), QStringLiteral("f101"));
  EXPECT_EQ(voicePlayback.position(), 0);
  EXPECT_EQ(owner.player->seeks, QList<qint64>{0});
  EXPECT_TRUE(voicePlayback.playing());
}

TEST_F(Playback, ShuffleKeepsTheChosenTrackFirst) {
  const QList<Message> list = tracks(8);
  run(voicePlayback.playTrack(list, list[5], true));
  EXPECT_EQ(voicePlayback.playOrder().size(), 8);
  // The order holds indexes into the queue, not ids. Index 5 is track 6, so its key is "f106".
  EXPECT_EQ(voicePlayback.playOrder()[0], 5);
  EXPECT_FALSE(voicePlayback.hasPrevious());
  EXPECT_TRUE(voicePlayback.hasNext());
  // Leaving shuffle restores the list order without changing the track, so `next` then goes from
  // index 5 to 6, "f107".
  voicePlayback.setShuffle(false);
  EXPECT_EQ(voicePlayback.playOrder(), (QList<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(voicePlayback.currentKey(), QStringLiteral("f106"));
  run(voicePlayback.next());
  EXPECT_EQ(voicePlayback.currentKey(), QStringLiteral("f107"));
}

TEST_F(Playback, SpeedCyclesAndCarriesOver) {
  // Starting from 1, the cycle is 1.5, 2, 1. The fourth step leaves 1.5 set before any player
  // exists, and the load below must hand it to the new one.
  for (const double want : {1.5, 2.0, 1.0, 1.5}) {
    voicePlayback.cycleSpeed();
    EXPECT_EQ(voicePlayback.speed(), want);
  }
  run(voicePlayback.toggle(track(1)));
  EXPECT_EQ(owner.player->speed, 1.5);
  voicePlayback.cycleSpeed();
  EXPECT_EQ(owner.player->speed, 2.0);
}

TEST_F(Playback, SeekStartsAndClamps) {
  struct Case {
    double fraction;
    qint64 ms;
  };
  const Message m = track(1);
  // Fractions are limited to 0 to 1 and scaled by the length of 200000 ms. The last case gives 0.5
  // ms, which rounds up to 1. The first seek also loads the track; the others reuse it, hence a
  // single open.
  for (const Case& c : {Case{1.5, 200'000}, Case{-1, 0}, Case{0.25, 50'000}, Case{0.0000025, 1}}) {
    run(voicePlayback.seek(m, c.fraction));
    ASSERT_TRUE(owner.player);
    EXPECT_EQ(owner.player->seeks.last(), c.ms) << c.fraction;
  }
  EXPECT_EQ(owner.player->opened.size(), 1);
  // The engine's length wins over the message's.
  Q_EMIT owner.player->lengthChanged(10'000);
  run(voicePlayback.seek(m, 0.5));
  EXPECT_EQ(owner.player->seeks.last(), 5000);
}

TEST_F(Playback, PauseOnlyWhilePlaying) {
  run(voicePlayback.pause());
  EXPECT_FALSE(owner.player);
  run(voicePlayback.toggle(track(1)));
  run(voicePlayback.pause());
  EXPECT_FALSE(voicePlayback.playing());
  EXPECT_EQ(owner.player->pauses, 1);
  run(voicePlayback.pause());
  EXPECT_EQ(owner.player->pauses, 1);
}

TEST_F(Playback, InfoLaysLibraryOverTagsOverName) {
  const Message m = track(1);
  const TrackInfo byName = voicePlayback.infoOf(m);
  // Both tag maps are keyed by file id, so 101 belongs to `track(1)`. Layers merge field by field:
  // the library's empty artist lets the tag's artist through, while its title wins.
  voicePlayback.id3Tags()[101] = TrackInfo{QStringLiteral("Tag title"), QStringLiteral("Tag artist"), {}};
  voicePlayback.libraryTags()[101] = TrackInfo{QStringLiteral("Library title"), QString(), {}};
  const TrackInfo info = voicePlayback.infoOf(m);
  EXPECT_EQ(info.title, "Library title");
  EXPECT_EQ(info.artist, "Tag artist");
  EXPECT_NE(byName.title, info.title);
}

TEST_F(Playback, InterruptionsAndANewOutputPauseWhatPlays) {
  // Nothing made yet: the session's events reach no player.
  audio_session::reportInterruption();
  EXPECT_FALSE(owner.player);
  run(voicePlayback.toggle(track(1)));
  ASSERT_TRUE(voicePlayback.playing());
  // Only the loss of an output pauses playback; a changed input concerns recording.
  audio_session::reportRouteChange(audio_session::Route::input);  // a new microphone: playback goes on
  EXPECT_TRUE(voicePlayback.playing());
  EXPECT_EQ(owner.player->pauses, 0);
  audio_session::reportRouteChange(audio_session::Route::output);  // headphones out
  EXPECT_FALSE(voicePlayback.playing());
  EXPECT_EQ(owner.player->pauses, 1);
  EXPECT_TRUE(voicePlayback.isCurrent(track(1)));
  audio_session::reportRouteChange(audio_session::Route::output);  // already paused
  EXPECT_EQ(owner.player->pauses, 1);
  run(voicePlayback.toggle(track(1)));  // resumes
  EXPECT_TRUE(voicePlayback.playing());
  const qint64 at = voicePlayback.position();
  audio_session::reportInterruption();  // a call, another program
  EXPECT_FALSE(voicePlayback.playing());
  EXPECT_EQ(owner.player->pauses, 2);
  EXPECT_EQ(voicePlayback.position(), at);
  run(voicePlayback.stop());
  audio_session::reportInterruption();
  // After a stop nothing is playing, so the interruption must not send the engine another pause.
  EXPECT_EQ(owner.player->pauses, 2);
}

// The state that owned the player closed while a track downloaded: the
// download's end, or its failure, finds the player gone and touches nothing.
TEST(PlaybackGone, ADownloadEndingAfterThePlayerWentTouchesNothing) {
  for (const bool fails : {false, true}) {
    FakeOwner owner;
    const qint64 file = track(1).file->id;
    owner.hold(file);
    if (fails) owner.failing.insert(file);
    auto playback = std::make_unique<VoicePlayback>(owner);
    // The task outlives the player, so a failure thrown by the download must be swallowed inside
    // the coroutine, or awaiting it below would rethrow it.
    QCoro::Task<> playing = playback->playTrack({track(1)}, track(1));
    ASSERT_TRUE(waitUntil([&] { return playback->loading() && playback->progress() == 0.5; })) << fails;
    playback.reset();
    owner.release(file);
    EXPECT_NO_THROW(run(std::move(playing))) << fails;
    // One fetch in both cases: a failed download is not tried again.
    EXPECT_EQ(owner.gets[file], 1) << fails;
  }
}
