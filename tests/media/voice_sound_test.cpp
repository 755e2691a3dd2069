// The real engines with sound: a private PulseAudio daemon (tests/common/
// private_pulse.h) runs for this executable; the player (QMediaPlayer and
// QAudioOutput) plays files made at run time into its null sink, and the
// recorder (the GStreamer pipeline) records that sink's monitor while a tone
// plays into it. Skipped, with the reason, only when the daemon cannot start.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gst/gst.h>

#include <algorithm>
#include <memory>

#include "base/audio_session.h"
#include "common/private_pulse.h"
#include "common/pulse_provider_log.h"
#include "common/sound_files.h"
#include "common/video_files.h"
#include "common/test_support.h"
#include "kit/media.h"
#include "media/sound_server.h"
#include "media/video_player.h"
#include "media/voice.h"
#include "media/voice_recorder.h"

using namespace lk;
using namespace lk::test;

namespace {

// Runs the real player and recorder against a private sound daemon that an environment object
// starts before the first test; gPulse stays null if that fails, with the reason in gWhy. Playback
// tests play files made at run time while Heard logs the player's reports, and judge length, pace
// and completion from that log. Recording tests play a Tone into the null sink, record its monitor
// and inspect the file. Cases that need a fresh process start this executable again with
// LK_SOUND_CHILD set. The default sink is shared by the tests, so those that change it set it
// back.
std::unique_ptr<PrivatePulse> gPulse;
QString gWhy;

// The daemon starts before the first test of the executable, so that Qt's
// PulseAudio engine, made once per process, meets it; it stops after the last.
class SoundServer : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qEnvironmentVariableIsSet("LK_SOUND_CHILD")) return;  // the parent's daemon is not this one's
    gPulse = std::make_unique<PrivatePulse>(QStringLiteral(LK_PULSE_DIR), QStringLiteral("media"));
    if (gPulse->start()) {
      gPulse->exportToProcess();
      return;
    }
    gWhy = gPulse->why();
    // A null gPulse is what the skip checks look for, so a daemon that failed to start must not be
    // kept.
    gPulse.reset();
  }
  void TearDown() override { gPulse.reset(); }
};

// GoogleTest takes ownership of the environment. The initializer runs before main, so it is
// registered in time for the first test.
[[maybe_unused]] ::testing::Environment* const kSoundServer =
    ::testing::AddGlobalTestEnvironment(new SoundServer);

}  // namespace

// A borrowed pointer, null when the daemon did not start and in a child process. The voice tests
// on the server use it to decide whether to skip.
PrivatePulse* lk::test::soundServer() {
  return gPulse.get();
}

QString lk::test::soundServerWhy() {
  return gWhy;
}

namespace {

// A live sine tone played into a sink of the daemon, as a program would.
class Tone {
 public:
  explicit Tone(const QString& sink, double volume = 0.25) {
    // Calling this again after the first time does nothing, so each Tone may do it.
    gst_init(nullptr, nullptr);
    // is-live makes the source deliver at the pace of real time.
    const QString description =
        QStringLiteral(
            "audiotestsrc is-live=true wave=sine freq=440 volume=%1 ! audioconvert ! audioresample ! "
            "pulsesink device=%2 client-name=lk-tone")
            .arg(volume)
            .arg(sink);
    _pipeline = gst_parse_launch(description.toUtf8().constData(), nullptr);
    // The change to PLAYING completes in the background, so the tone begins some time after the
    // constructor returns. Tests that measure loudness leave a margin for that.
    if (_pipeline) gst_element_set_state(_pipeline, GST_STATE_PLAYING);
  }
  ~Tone() {
    if (!_pipeline) return;
    // GStreamer requires an element to be in the NULL state before its last reference goes.
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    gst_object_unref(_pipeline);
  }
  bool ok() const { return _pipeline != nullptr; }

 private:
  GstElement* _pipeline = nullptr;
};

// What a player reported.
struct Heard {
  QList<std::pair<qint64, qint64>> positions;  // (wall ms, position ms)
  // Negative until the first report, so it cannot pass for a measured length.
  qint64 length = -2;
  int completions = 0;
  bool playing = false;
  QElapsedTimer wall;

  void listen(AudioPlayer& p) {
    // All wall times in positions count from here. The connections below hold this, so a Heard
    // must stay where it is once it listens.
    wall.start();
    QObject::connect(&p, &AudioPlayer::positionChanged, &p, [this](qint64 ms) {
      positions << std::pair{wall.elapsed(), ms};
    });
    QObject::connect(&p, &AudioPlayer::lengthChanged, &p, [this](qint64 ms) { length = ms; });
    QObject::connect(&p, &AudioPlayer::stateChanged, &p, [this](bool now, bool completed) {
      playing = now;
      if (completed) ++completions;
    });
  }
  // -1 before the first report, so that waits such as last() >= 300 cannot succeed on their own.
  qint64 last() const { return positions.isEmpty() ? -1 : positions.last().second; }
  // "wall:position" of every report, for failure messages.
  std::string trace() const {
    QStringList out;
    for (const auto& [w, p] : positions)
      out << QString("%1:%2").arg(w).arg(p);
    return out.join(' ').toStdString();
  }
  // The fastest pace over any stretch of at least 500 ms after fromWall.
  double bestRate(qint64 fromWall) const {
    // Pairs each report after fromWall with the first one at least 500 ms later and divides the
    // gain in position by the wall time: from (1000, 200) to (1500, 1200) is 1000 / 500 = 2.0.
    // Taking the best pair keeps a slow start or a short stall from hiding the real pace. The
    // result is 0 when no stretch is long enough.
    double best = 0;
    for (qsizetype i = 0; i < positions.size(); ++i) {
      if (positions[i].first < fromWall) continue;
      for (qsizetype j = i + 1; j < positions.size(); ++j) {
        const qint64 span = positions[j].first - positions[i].first;
        if (span < 500) continue;
        best = std::max(best, double(positions[j].second - positions[i].second) / double(span));
        break;
      }
    }
    return best;
  }
};

struct Sound : ::testing::Test {
  QTemporaryDir dir;

  void SetUp() override {
    // A daemon that could not start skips the test, but one that started and has since died is a
    // failure, shown with the end of its log.
    if (!gPulse) GTEST_SKIP() << "no private PulseAudio daemon could start here: " << gWhy.toStdString();
    ASSERT_TRUE(gPulse->running()) << gPulse->log().right(3000).toStdString();
  }
  QString path(const QString& name) const { return dir.filePath(name); }
  // "index sink" of every stream playing on the daemon.
  QList<QStringList> streams() const {
    QList<QStringList> out;
    const auto text = gPulse->pactl({"list", "short", "sink-inputs"});
    // A failed pactl call yields an empty list here, the same as no streams at all.
    for (const QString& line : text.value_or(QString()).split('\n', Qt::SkipEmptyParts))
      out << line.split('\t');
    return out;
  }
  // Streams name their sink by index, so a sink's name has to be translated first. Empty if there
  // is no such sink.
  QString sinkIndex(const QString& name) const {
    const auto text = gPulse->pactl({"list", "short", "sinks"});
    for (const QString& line : text.value_or(QString()).split('\n', Qt::SkipEmptyParts)) {
      const QStringList cols = line.split('\t');
      if (cols.size() > 1 && cols[1] == name) return cols[0];
    }
    return {};
  }
  // The streams of this process (not the tone) on a sink.
  int ourStreamsOn(const QString& sink) const {
    // Counts every stream on the sink, whoever made it, so the number speaks for the player only
    // while no Tone is running. The tests that call it run none.
    const QString index = sinkIndex(sink);
    int n = 0;
    for (const QStringList& s : streams())
      if (s.size() > 1 && s[1] == index) ++n;
    return n;
  }
};

Message voiceAt(const QString& path, qint64 id = 1) {
  Message m;
  m.id = id;
  m.kind = QStringLiteral("voice");
  m.duration = 3000;
  // A local path, so the playback needs no download. The duration above is fixed and need not
  // match the file.
  m.audioPath = path;
  return m;
}

// Both fetching calls throw, so a playback that tried to download instead of using audioPath would
// fail. Neither body is a coroutine, so the exception leaves the call itself rather than the
// awaited task.
class LocalOwner : public VoicePlayback::Owner {
 public:
  QCoro::Task<QByteArray> fileBytes(FileRef) override { throw std::runtime_error("no server here"); }
  QCoro::Task<QString> videoFile(FileRef, std::function<void(double)>) override {
    throw std::runtime_error("no server here");
  }
  QString serverTag() const override { return QStringLiteral("local"); }
  QString cacheFolder() const override { return QDir::tempPath(); }
};

}  // namespace

TEST_F(Sound, TheDaemonAnswersWithItsNullSinkAndMicrophone) {
  const QString info = gPulse->pactl({"info"}).value_or(QString());
  EXPECT_TRUE(info.contains("Default Sink: lk_null")) << info.toStdString();
  EXPECT_TRUE(info.contains("Default Source: lk_mic")) << info.toStdString();
  EXPECT_TRUE(gPulse->folder().startsWith(QStringLiteral(LK_PULSE_DIR))) << gPulse->folder().toStdString();
  audio_session::watchRoutes();
  // The watcher connects in the background; the default names below are read only after it reports
  // that it is watching.
  ASSERT_TRUE(waitUntil([] { return audio_session::watching(); }));
  EXPECT_EQ(audio_session::defaultOutput(), "lk_null");
  EXPECT_EQ(audio_session::defaultInput(), "lk_mic");
}

TEST_F(Sound, AWavMadeInCodePlaysToItsEnd) {
  ASSERT_TRUE(sound::write(path("tone.wav"), sound::wav(1500)));
  auto player = makeMediaPlayer();
  Heard heard;
  heard.listen(*player);
  run(player->open(path("tone.wav")));
  player->play();
  ASSERT_TRUE(waitUntil([&] { return heard.last() >= 300; })) << "no position reported";
  EXPECT_TRUE(player->isPlaying());
  EXPECT_EQ(ourStreamsOn("lk_null"), 1);  // the sound goes to the null sink
  ASSERT_TRUE(waitUntil([&] { return heard.completions > 0; })) << "the end never came";
  EXPECT_NEAR(double(heard.length), 1500, 30);
  EXPECT_GE(heard.last(), 1400);
  EXPECT_FALSE(player->isPlaying());
  // Positions may repeat but never fall. The rewind to 0 that VoicePlayback shows at the end is
  // therefore not among the engine's own reports.
  for (qsizetype i = 1; i < heard.positions.size(); ++i)
    EXPECT_GE(heard.positions[i].second, heard.positions[i - 1].second);
}

TEST_F(Sound, OggAndM4aMadeByGStreamerPlayToTheirEnd) {
  for (const QString kind : {"ogg", "m4a"}) {
    SCOPED_TRACE(kind.toStdString());
    const QString file = path("tone." + kind);
    ASSERT_EQ(sound::encode(file, kind, 1200), QString());
    const sound::Info info = sound::inspect(file);
    EXPECT_EQ(info.codec, kind == "ogg" ? "opus" : "aac");
    auto player = makeMediaPlayer();
    Heard heard;
    heard.listen(*player);
    run(player->open(file));
    player->play();
    ASSERT_TRUE(waitUntil([&] { return heard.completions > 0; })) << "the end never came";
    // Twice the tolerance of the WAV test, since encoded sound is stored in whole codec frames and
    // its length is less exact.
    EXPECT_NEAR(double(heard.length), 1200, 60);
    EXPECT_GE(heard.last(), 1000);
  }
}

TEST_F(Sound, PauseSeekAndSpeedOnTheRealEngine) {
  ASSERT_TRUE(sound::write(path("long.wav"), sound::wav(6000)));
  auto player = makeMediaPlayer();
  Heard heard;
  heard.listen(*player);
  run(player->open(path("long.wav")));
  player->play();
  ASSERT_TRUE(waitUntil([&] { return heard.last() >= 500; })) << heard.trace();

  player->pause();
  ASSERT_TRUE(waitUntil([&] { return !player->isPlaying(); }));
  // Lets reports already on their way arrive before the held position is read.
  processEvents(100ms);
  const qint64 held = heard.last();
  processEvents(500ms);
  EXPECT_LE(heard.last() - held, 30) << "the position moved while paused";

  player->seek(3000);
  ASSERT_TRUE(waitUntil([&] { return heard.last() >= 2990; })) << heard.trace();
  // The seek is reported while paused, and the upper bound shows that it did not start the sound.
  EXPECT_LE(heard.last(), 3100);

  player->play();
  ASSERT_TRUE(waitUntil([&] { return heard.last() >= 3300; })) << heard.trace();
  // Measuring starts only once the resumed sound has moved 300 ms, which leaves the start-up out
  // of the normal pace.
  const qint64 normalFrom = heard.wall.elapsed();
  processEvents(700ms);
  const double normal = heard.bestRate(normalFrom);
  player->setSpeed(2);
  const qint64 fastFrom = heard.wall.elapsed();
  // About 2000 ms of the file are left at this point, some 1000 ms at double speed, enough for one
  // stretch of 500 ms in bestRate.
  ASSERT_TRUE(waitUntil([&] { return heard.completions > 0; })) << heard.trace();
  EXPECT_NEAR(normal, 1.0, 0.2) << heard.trace();
  EXPECT_GT(heard.bestRate(fastFrom), 1.7) << heard.trace();
}

TEST_F(Sound, ASpeedChosenBeforePlayIsTakenOnceTheSoundRuns) {
  // VoicePlayback's order: open, speed, play; then the next item.
  ASSERT_TRUE(sound::write(path("long.wav"), sound::wav(4000)));
  auto player = makeMediaPlayer();
  Heard heard;
  heard.listen(*player);
  // Set once, before anything is open; it has to survive stop() and the opening of both items.
  player->setSpeed(2);
  for (int item = 0; item < 2; ++item) {
    SCOPED_TRACE(item);
    // In the first round nothing is open yet, so stop() must also cope with an idle player.
    run(player->stop());
    const int before = heard.completions;
    // Keeps the first item's reports out of the second item's pace.
    const qint64 from = heard.wall.elapsed();
    run(player->open(path("long.wav")));
    player->play();
    ASSERT_TRUE(waitUntil([&] { return heard.completions > before; })) << heard.trace();
    EXPECT_GT(heard.bestRate(from), 1.7) << heard.trace();
  }
}

TEST_F(Sound, AnotherDefaultOutputPausesPlaybackAndTheResumeTakesIt) {
  audio_session::watchRoutes();
  ASSERT_TRUE(waitUntil([] { return audio_session::watching(); }));
  ASSERT_TRUE(sound::write(path("long.wav"), sound::wav(8000)));
  LocalOwner owner;
  VoicePlayback voice(owner);
  run(voice.toggle(voiceAt(path("long.wav"))));
  ASSERT_TRUE(waitUntil([&] { return voice.playing() && voice.position() >= 300; }));
  EXPECT_EQ(ourStreamsOn("lk_null"), 1);

  // Sinks are never unloaded here: Qt 6.4's device monitor unrefs a removed device twice.
  ASSERT_TRUE(gPulse->pactl({"load-module", "module-null-sink", "sink_name=lk_other", "norewinds=1"}));
  // Loading a sink leaves the default as it was; this call makes the route change.
  ASSERT_TRUE(gPulse->pactl({"set-default-sink", "lk_other"}));
  EXPECT_TRUE(waitUntil([&] { return !voice.playing(); })) << "the route change did not pause";
  EXPECT_EQ(audio_session::defaultOutput(), "lk_other");
  const qint64 at = voice.position();
  processEvents(400ms);
  EXPECT_LE(voice.position() - at, 30);

  // A new Message with the same id and path counts as the current item, so toggling it resumes
  // instead of starting over.
  run(voice.toggle(voiceAt(path("long.wav"))));  // resume
  EXPECT_TRUE(waitUntil([&] { return voice.playing() && voice.position() > at + 200; }));
  EXPECT_TRUE(waitUntil([&] { return ourStreamsOn("lk_other") == 1; })) << "the sound stayed on lk_null";
  run(voice.stop());
  ASSERT_TRUE(gPulse->pactl({"set-default-sink", "lk_null"}));
  // lk_other stays loaded and only the default goes back. The wait gives news of that change time
  // to arrive before the next test.
  processEvents(200ms);
}

TEST_F(Sound, AnInterruptionPausesRealPlayback) {
  ASSERT_TRUE(sound::write(path("long.wav"), sound::wav(5000)));
  LocalOwner owner;
  VoicePlayback voice(owner);
  run(voice.toggle(voiceAt(path("long.wav"))));
  ASSERT_TRUE(waitUntil([&] { return voice.playing() && voice.position() >= 200; }));
  // Reported through audio_session alone, without touching the player, so the pause has to come
  // from VoicePlayback listening there.
  audio_session::reportInterruption();
  EXPECT_TRUE(waitUntil([&] { return !voice.playing(); }));
  run(voice.stop());
}

TEST_F(Sound, TheRecorderHearsTheMonitorAndWritesAacMono44k) {
  auto recorder = makeMicRecorder();
  QList<std::pair<qint64, double>> levels;
  QElapsedTimer wall;
  wall.start();
  QObject::connect(recorder.get(), &VoiceRecorder::level, recorder.get(), [&](double dbfs) {
    levels << std::pair{wall.elapsed(), dbfs};
  });
  const QString file = path("voice-1.m4a");
  ASSERT_TRUE(run(recorder->permission()));
  run(recorder->start(file, RecordMode::normal));
  const qint64 began = wall.elapsed();
  // A silent stretch before the tone, to compare the levels against.
  processEvents(800ms);
  const qint64 toneAt = wall.elapsed();
  std::optional<QString> made;
  {
    Tone tone(PrivatePulse::kSink);
    ASSERT_TRUE(tone.ok());
    processEvents(1500ms);
    // Stopped inside the block, while the tone still plays, so the recording ends in sound rather
    // than silence.
    made = run(recorder->stop());
  }
  const qint64 recorded = wall.elapsed() - began;
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, file);

  // Reports every 80 ms, silence before the tone and the tone well above it.
  ASSERT_GE(levels.size(), 10);
  // With about 2300 ms recorded, 2300 / 80 is roughly 29 reports, and the 35 percent allowance
  // accepts about 19 to 38.
  EXPECT_NEAR(double(levels.size()), double(recorded) / 80, double(recorded) / 80 * 0.35) << recorded;
  // Starts below any level expected here so that max() can work. If no report fell into the tone's
  // window, loud would stay at -200 and fail its check.
  double silence = -200, loud = -200;
  for (const auto& [at, dbfs] : levels) {
    // Reports from 100 ms before to 500 ms after the tone is made are left out, because the moment
    // it becomes audible is not exact.
    if (at < toneAt - 100) silence = std::max(silence, dbfs);
    if (at > toneAt + 500) loud = std::max(loud, dbfs);
  }
  EXPECT_LT(silence, -50) << "silence";
  EXPECT_GT(loud, -30) << "tone";
  // The same bound as the line above in other units, since levelOf(-30) is 0.5.
  EXPECT_GT(VoiceRecorder::levelOf(loud), 0.5);

  const sound::Info info = sound::inspect(file);
  ASSERT_EQ(info.error, QString());
  // The type name GStreamer gives to the MP4 family of containers, to which m4a belongs.
  EXPECT_EQ(info.container, "video/quicktime");
  EXPECT_EQ(info.audioStreams, 1);
  EXPECT_EQ(info.codec, "aac");
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.rate, 44100);
  EXPECT_NEAR(double(info.durationMs), double(recorded), 400);
}

TEST_F(Sound, TheRadioRecorderWritesWav16kMono) {
  auto recorder = makeMicRecorder();
  int reports = 0;
  QObject::connect(recorder.get(), &VoiceRecorder::level, recorder.get(), [&](double) { ++reports; });
  const QString file = path("voice-2.wav");
  Tone tone(PrivatePulse::kSink);
  QElapsedTimer wall;
  run(recorder->start(file, RecordMode::radio));
  // Started only after start() has returned, so the time the pipeline needs to come up is not
  // counted as recorded.
  wall.start();
  processEvents(1200ms);
  const auto made = run(recorder->stop());
  const qint64 recorded = wall.elapsed();
  ASSERT_TRUE(made);
  QFile f(*made);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const sound::Wav wav = sound::readWav(f.readAll());
  ASSERT_TRUE(wav.ok);
  EXPECT_EQ(wav.rate, 16000);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.bits, 16);
  EXPECT_NEAR(double(wav.durationMs), double(recorded), 400);
  // At one report every 80 ms, 1200 ms would bring 15; 8 leaves room for a slow start.
  EXPECT_GE(reports, 8);
}

TEST_F(Sound, ARouteChangePausesTheRecording) {
  audio_session::watchRoutes();
  ASSERT_TRUE(waitUntil([] { return audio_session::watching(); }));
  auto recorder = makeMicRecorder();
  int reports = 0;
  QObject::connect(recorder.get(), &VoiceRecorder::level, recorder.get(), [&](double) { ++reports; });
  bool told = false;
  QObject::connect(recorder.get(), &VoiceRecorder::pausedChanged, recorder.get(), [&](bool p) { told = p; });
  Tone tone(PrivatePulse::kSink);
  run(recorder->start(path("voice-3.m4a"), RecordMode::normal));
  processEvents(700ms);
  ASSERT_TRUE(gPulse->pactl({"load-module", "module-null-sink", "sink_name=lk_headset", "norewinds=1"}));
  ASSERT_TRUE(gPulse->pactl({"set-default-sink", "lk_headset"}));
  ASSERT_TRUE(waitUntil([&] { return recorder->paused(); })) << "the route change did not pause";
  EXPECT_TRUE(told);
  // Reports already queued at the pause may still arrive; they must not count as new ones.
  processEvents(100ms);
  const int atPause = reports;
  processEvents(1000ms);
  EXPECT_EQ(reports, atPause) << "levels kept coming while paused";
  const auto made = run(recorder->stop());
  ASSERT_TRUE(made);
  const sound::Info info = sound::inspect(*made);
  EXPECT_EQ(info.codec, "aac");
  // About 700 ms were recorded before the change. Had the paused time been written too, the file
  // would last at least 700 + 100 + 1000 = 1800 ms.
  EXPECT_LT(info.durationMs, 1300) << "the paused second was recorded";
  ASSERT_TRUE(gPulse->pactl({"set-default-sink", "lk_null"}));
  processEvents(200ms);
}

// GStreamer's PulseAudio device provider is one per process and stays with the
// server it met first: a process of its own meets the other server.
TEST(SoundChild, NoMicrophone) {
  if (!qEnvironmentVariableIsSet("LK_SOUND_CHILD"))
    GTEST_SKIP() << "runs as a child of Sound.*IsNoMicrophone";
  QTemporaryDir dir;
  auto recorder = makeMicRecorder();
  QString error;
  // Both calls are inside the try, so the error is caught whether it appears at the start or only
  // at the stop.
  try {
    run(recorder->start(dir.filePath("voice.m4a"), RecordMode::normal));
    run(recorder->stop());
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  EXPECT_EQ(error, "there is no microphone");
  // A failed start must not leave an empty or partial file behind.
  EXPECT_FALSE(QFile::exists(dir.filePath("voice.m4a")));
}

namespace {

// Runs the SoundChild test in a new process against the given server.
QString childAgainst(const QString& server, const QString& test = "NoMicrophone") {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("LK_SOUND_CHILD", "1");
  // The child inherits the rest of the environment; this variable is the one libpulse reads to
  // find its server.
  env.insert("PULSE_SERVER", server);
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=SoundChild." + test});
  if (!child.waitForFinished(60000)) {
    child.kill();
    // Collects the killed process before the QProcess object is destroyed.
    child.waitForFinished();
    return "the child did not finish";
  }
  const QString out = QString::fromUtf8(child.readAll());
  // A skipped test, or a filter that matches nothing, also exits with 0. Only the summary line
  // with one passed test proves that the test ran.
  if (child.exitCode() != 0 || !out.contains("[  PASSED  ] 1 test")) return out;
  return {};
}

}  // namespace

TEST_F(Sound, AMonitorAloneIsNoMicrophone) {
  // A second daemon whose only input is the monitor of its null sink.
  PrivatePulse bare(QStringLiteral(LK_PULSE_DIR), QStringLiteral("bare"), false);
  ASSERT_TRUE(bare.start()) << bare.why().toStdString();
  EXPECT_TRUE(bare.pactl({"info"}).value_or("").contains("Default Source: lk_null.monitor"));
  EXPECT_EQ(childAgainst(bare.server()).toStdString(), "");
}

TEST_F(Sound, NoSoundServerIsNoMicrophone) {
  // The socket path lies in this test's own temporary folder, where nothing listens.
  EXPECT_EQ(childAgainst("unix:" + path("nothing-here")).toStdString(), "");
}

// Qt Multimedia's player starts a device monitor of every GStreamer provider,
// made once a process; the pulse one would keep a libpulse operation of every
// event of the sound server (each sound played makes some).
TEST(SoundChild, AVideoPlayerLeavesGstreamersPulseProviderAlone) {
  if (!qEnvironmentVariableIsSet("LK_SOUND_CHILD"))
    GTEST_SKIP() << "runs as a child of Sound.AVideoPlayerLeavesGstreamersPulseProviderAlone";
  // Created before the player, so that it logs from the player's very first step.
  PulseProviderLog provider;
  QTemporaryDir dir;
  const QString path = dir.filePath("clip.mp4");
  ASSERT_TRUE(makeVideo(path, {.frames = 10, .audio = true}));
  auto player = video_player::make();
  run(player->open(QUrl::fromLocalFile(path), std::chrono::seconds(30)));
  player->play();
  EXPECT_TRUE(waitUntil([&] { return player->position() >= 200; }));
  // The player goes before the log is read, so that whatever its destruction triggers is counted
  // too.
  player.reset();
  EXPECT_EQ(provider.lines().join('\n').toStdString(), "");
}

TEST_F(Sound, AVideoPlayerLeavesGstreamersPulseProviderAlone) {
  ASSERT_TRUE(soundServer()) << soundServerWhy().toStdString();
  EXPECT_EQ(childAgainst(soundServer()->server(), "AVideoPlayerLeavesGstreamersPulseProviderAlone").toStdString(),
            "");
}

TEST_F(Sound, TheBarShowsTheLiveLevelOfARealMicrophone) {
  // Only the folder is set, so the controller uses its own recorder and player instead of fakes.
  VoiceRecController controller;
  controller.folder = [this] { return dir.path(); };
  QList<VoiceRecording> done;
  int cancels = 0;
  Tone tone(PrivatePulse::kSink);
  auto bar = std::make_unique<VoiceRecorderBar>([&](VoiceRecording r) { done << r; }, [&] { ++cancels; },
                                                controller, false);
  bar->resize(480, 52);
  ASSERT_TRUE(waitUntil([&] { return bar->phase() == VoiceRecorderBar::Phase::recording; }))
      << bar->error().value_or("").toStdString();
  // Twelve reports 80 ms apart are about 960 ms of sound. A take that is too short would make Stop
  // cancel instead of opening the preview.
  ASSERT_TRUE(waitUntil([&] { return bar->levels().size() >= 12; }));
  // 0.4 corresponds to -36 dBFS: (-36 + 60) / 60.
  EXPECT_GT(*std::max_element(bar->levels().begin(), bar->levels().end()), 0.4);
  EXPECT_GT(controller.level.value(), 0.2);
  auto* stop = bar->findChild<QWidget*>("voiceStop");
  ASSERT_TRUE(stop);
  QTest::mouseClick(stop, Qt::LeftButton, {}, stop->rect().center());
  ASSERT_TRUE(waitUntil([&] { return bar->phase() == VoiceRecorderBar::Phase::preview; }));
  auto* send = bar->findChild<QWidget*>("voiceSend");
  QTest::mouseClick(send, Qt::LeftButton, {}, send->rect().center());
  ASSERT_TRUE(waitUntil([&] { return !done.isEmpty(); }));
  EXPECT_EQ(cancels, 0);
  EXPECT_TRUE(done[0].path.endsWith(".m4a"));
  EXPECT_EQ(done[0].waveform.size(), 88);
  const QList<double> wave = media::decodeWaveform(done[0].waveform);
  // The loudness has to survive the encoding into the waveform, not just show in the live levels.
  EXPECT_GT(*std::max_element(wave.begin(), wave.end()), 0.4);
  EXPECT_EQ(sound::inspect(done[0].path).codec, "aac");
  bar.reset();
}

TEST_F(Sound, AStreamHeldByItsSinkGoesOnWhereItStood) {
  ASSERT_TRUE(sound::write(path("long.wav"), sound::wav(4000)));
  auto player = makeMediaPlayer();
  Heard heard;
  heard.listen(*player);
  run(player->open(path("long.wav")));
  player->play();
  ASSERT_TRUE(waitUntil([&] { return heard.last() >= 800; })) << heard.trace();
  // A sink that stops taking sound holds the stream; the position stands meanwhile.
  ASSERT_TRUE(gPulse->pactl({"suspend-sink", "lk_null", "1"}));
  // Sound already buffered may still move the position for a moment, so the reading waits for it
  // to settle.
  processEvents(300ms);
  const qint64 stood = heard.last();
  processEvents(1500ms);
  EXPECT_LE(heard.last() - stood, 100) << heard.trace();
  // A held stream is not a pause: the player still counts as playing and goes on by itself when
  // the sink wakes.
  EXPECT_TRUE(player->isPlaying());
  ASSERT_TRUE(gPulse->pactl({"suspend-sink", "lk_null", "0"}));
  ASSERT_TRUE(waitUntil([&] { return heard.completions > 0; })) << heard.trace();
  // It went on from where it stood, not from the start.
  bool fromStart = false;
  // Low positions are normal in the first second, so only later reports count. If it stood at 900,
  // a report below 600 after that second would mean that the file had begun again.
  for (const auto& [w, p] : heard.positions)
    if (p < stood - 300 && w > heard.positions.first().first + 1000) fromStart = true;
  EXPECT_FALSE(fromStart) << heard.trace();
  EXPECT_FALSE(player->isPlaying());
}
