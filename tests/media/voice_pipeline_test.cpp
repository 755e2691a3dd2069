// The recorder's GStreamer pipeline fed by a live test source (no sound server
// needed): the file formats of both modes, the level reports, the pause on an
// interruption and the errors of a source that cannot be made.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/audio_session.h"
#include "common/sound_files.h"
#include "common/test_support.h"
#include "media/voice_recorder.h"

using namespace lk;
using namespace lk::test;

namespace {

// A sine tone whose peak is at dbfs.
QString toneAt(double dbfs) {
  return QStringLiteral("audiotestsrc is-live=true wave=sine freq=440 volume=%1")
      .arg(std::pow(10.0, dbfs / 20));
}

// "lktone": the test source with its live instances counted, so that a test
// sees whether the pipeline it was in let go of it.
std::atomic<int> liveTones{0};
GObjectClass* toneParent = nullptr;

void registerCountedTone() {
  static const bool registered = [] {
    gst_init(nullptr, nullptr);
    GstElement* plain = gst_element_factory_make("audiotestsrc", nullptr);
    if (!plain) return false;
    const GType parent = G_OBJECT_TYPE(plain);
    gst_object_unref(plain);
    GTypeQuery query;
    g_type_query(parent, &query);
    const GType type = g_type_register_static_simple(
        parent, "LkCountedTone", query.class_size,
        [](gpointer klass, gpointer) {
          toneParent = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
          G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {
            --liveTones;
            toneParent->finalize(object);
          };
        },
        query.instance_size, [](GTypeInstance*, gpointer) { ++liveTones; }, GTypeFlags(0));
    return bool(gst_element_register(nullptr, "lktone", GST_RANK_NONE, type));
  }();
  ASSERT_TRUE(registered);
}

struct Pipeline : ::testing::Test {
  QTemporaryDir dir;
  QList<std::pair<qint64, double>> levels;
  QElapsedTimer wall;

  std::shared_ptr<VoiceRecorder> make(const QString& source) {
    auto r = makeGstRecorder(source);
    wall.start();
    QObject::connect(r.get(), &VoiceRecorder::level, r.get(), [this](double dbfs) {
      levels << std::pair{wall.elapsed(), dbfs};
    });
    return r;
  }
};

}  // namespace

TEST_F(Pipeline, NormalIsOneAacMonoTrackAt44kInMp4) {
  auto recorder = make(toneAt(-12));
  const QString file = dir.filePath("voice-1700000000000.m4a");
  run(recorder->start(file, RecordMode::normal));
  const qint64 began = wall.elapsed();
  processEvents(1200ms);
  const auto made = run(recorder->stop());
  const qint64 recorded = wall.elapsed() - began;
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, file);
  const sound::Info info = sound::inspect(file);
  ASSERT_EQ(info.error, QString());
  EXPECT_EQ(info.container, "video/quicktime");
  EXPECT_EQ(info.audioStreams, 1);
  EXPECT_EQ(info.codec, "aac");
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.rate, 44100);
  EXPECT_NEAR(double(info.durationMs), double(recorded), 350);
  // A level every 80 ms; the tone is loud (the gain control may lift it a little).
  ASSERT_GE(levels.size(), 8);
  EXPECT_NEAR(double(levels.size()), double(recorded) / 80, double(recorded) / 80 * 0.35);
  EXPECT_GT(levels.last().second, -20);
  EXPECT_LE(levels.last().second, 0.5);
}

TEST_F(Pipeline, RadioIsWav16kMonoWithTheLevelAsItIs) {
  auto recorder = make(toneAt(-30));
  const QString file = dir.filePath("voice-1700000000000.wav");
  run(recorder->start(file, RecordMode::radio));
  processEvents(1000ms);
  const auto made = run(recorder->stop());
  ASSERT_TRUE(made);
  QFile f(*made);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  EXPECT_TRUE(bytes.startsWith("RIFF"));
  const sound::Wav wav = sound::readWav(bytes);
  ASSERT_TRUE(wav.ok);
  EXPECT_EQ(wav.rate, 16000);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.bits, 16);
  EXPECT_NEAR(double(wav.durationMs), 1000, 300);
  ASSERT_GE(levels.size(), 8);
  // No gain control in radio mode: the peak is the tone's, −30 dBFS, loudness 0.5.
  const double last = levels.last().second;
  EXPECT_NEAR(last, -30, 1);
  EXPECT_NEAR(VoiceRecorder::levelOf(last), 0.5, 0.02);
}

TEST_F(Pipeline, AnInterruptionPausesTheRecording) {
  auto recorder = make(toneAt(-20));
  int told = 0;
  QObject::connect(recorder.get(), &VoiceRecorder::pausedChanged, recorder.get(), [&](bool p) { told += p; });
  run(recorder->start(dir.filePath("voice.wav"), RecordMode::radio));
  processEvents(600ms);
  EXPECT_FALSE(recorder->paused());
  audio_session::reportInterruption();
  EXPECT_TRUE(recorder->paused());
  EXPECT_EQ(told, 1);
  audio_session::reportRouteChange(audio_session::Route::input);  // already paused
  EXPECT_EQ(told, 1);
  processEvents(100ms);
  const qsizetype atPause = levels.size();
  processEvents(800ms);
  EXPECT_EQ(levels.size(), atPause);
  const auto made = run(recorder->stop());
  ASSERT_TRUE(made);
  QFile f(*made);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const sound::Wav wav = sound::readWav(f.readAll());
  ASSERT_TRUE(wav.ok);
  EXPECT_NEAR(double(wav.durationMs), 600, 250);  // what came before the pause
}

TEST_F(Pipeline, ARecordingThatNeverStartedGivesNothing) {
  auto recorder = make(toneAt(-20));
  EXPECT_FALSE(run(recorder->stop()));
  EXPECT_FALSE(recorder->paused());
}

TEST_F(Pipeline, ASourceThatCannotBeMadeIsAStartError) {
  for (const QString source : {"nosuchelement", "audiotestsrc ! ! !"}) {
    auto recorder = make(source);
    const QString file = dir.filePath("voice.m4a");
    QString error;
    try {
      run(recorder->start(file, RecordMode::normal));
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    EXPECT_FALSE(error.isEmpty()) << source.toStdString();
    EXPECT_FALSE(QFile::exists(file)) << source.toStdString();
  }
}

TEST_F(Pipeline, AFileThatCannotBeWrittenIsAStartError) {
  auto recorder = make(toneAt(-20));
  QString error;
  try {
    run(recorder->start(dir.filePath("no/such/folder/voice.m4a"), RecordMode::normal));
    run(recorder->stop());
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  EXPECT_FALSE(error.isEmpty());
}

TEST_F(Pipeline, ARecorderGoneWhileRecordingLeavesNoPipelineRunning) {
  auto recorder = make(toneAt(-20));
  run(recorder->start(dir.filePath("voice.m4a"), RecordMode::normal));
  processEvents(200ms);
  recorder.reset();
  processEvents(300ms);  // reports still queued go nowhere
  SUCCEED();
}

// Every element a recording made goes with it: the bus's messages, which name
// their elements, are let go of as they are read.
TEST_F(Pipeline, RecordingsThatEndedLeaveNoElementBehind) {
  registerCountedTone();
  const QString tone = QStringLiteral("lktone is-live=true wave=sine freq=440 volume=0.25");
  for (const RecordMode mode : {RecordMode::normal, RecordMode::radio}) {
    auto recorder = make(tone);
    run(recorder->start(dir.filePath(mode == RecordMode::radio ? "voice.wav" : "voice.m4a"), mode));
    ASSERT_TRUE(waitUntil([&] { return levels.size() >= 3; }));
    ASSERT_TRUE(run(recorder->stop()));
  }
  // And one gone while it records.
  auto recorder = make(tone);
  run(recorder->start(dir.filePath("gone.m4a"), RecordMode::normal));
  ASSERT_TRUE(waitUntil([&] { return levels.size() >= 6; }));
  recorder.reset();
  EXPECT_TRUE(waitUntil([] { return liveTones == 0; })) << liveTones << " sources still alive";
}
