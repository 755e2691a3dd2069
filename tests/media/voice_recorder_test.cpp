// The voice recorder bar over a fake microphone on the manual clock: the
// start, its errors, Stop and listen, Send, the radio limit and the screens.

#include <gtest/gtest.h>
#include "common/shots.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

#include "base/audio_session.h"
#include "base/haptics.h"
#include "common/fake_recorder.h"
#include "common/scoped_clock.h"
#include "common/test_support.h"
#include "kit/media.h"
#include "kit/motion.h"
#include "kit/theme.h"
#include "media/voice.h"
#include "media/voice_recorder.h"

using namespace lk;
using namespace lk::test;

namespace {

class NullPlayer : public AudioPlayer {
 public:
  QCoro::Task<> open(QString) override { co_return; }
  void play() override { Q_EMIT stateChanged(playingNow = true, false); }
  void pause() override { Q_EMIT stateChanged(playingNow = false, false); }
  QCoro::Task<> stop() override { co_return; }
  void seek(qint64 ms) override { Q_EMIT positionChanged(ms); }
  void setSpeed(double) override {}
  bool isPlaying() const override { return playingNow; }
  bool playingNow = false;
};

struct Bar : ::testing::Test {
  ScopedClock clk;
  QTemporaryDir dir;
  VoiceRecController controller;
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  QList<VoiceRecording> done;
  int cancels = 0;
  std::unique_ptr<VoiceRecorderBar> bar;

  void SetUp() override {
    controller.makeRecorder = [this] { return recorder; };
    controller.makePlayer = [] { return std::make_unique<NullPlayer>(); };
    controller.folder = [this] { return dir.path(); };
  }
  void open(bool radio = false) {
    bar = std::make_unique<VoiceRecorderBar>([this](VoiceRecording r) { done << r; }, [this] { ++cancels; },
                                             controller, radio);
    bar->resize(480, 52);
    processEvents();
  }
  void tap(const char* name) {
    auto* w = bar->findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_TRUE(w) << name;
    ASSERT_TRUE(w->isVisibleTo(bar.get())) << name;
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    processEvents();
  }
  void levels(int n, double dbfs) {
    for (int i = 0; i < n; ++i)
      Q_EMIT recorder->level(dbfs);
  }
};

}  // namespace

TEST(VoiceLevel, DecibelsBecomeLoudness) {
  for (const auto& [dbfs, level] : std::initializer_list<std::pair<double, double>>{
           {-30, 0.5}, {-80, 0}, {3, 1}, {0, 1}, {-60, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}})
    EXPECT_DOUBLE_EQ(VoiceRecorder::levelOf(dbfs), level) << dbfs;
}

TEST_F(Bar, StopAndListenThenSend) {
  open();
  EXPECT_EQ(VoiceRecorderBar::openBars, 1);
  ASSERT_EQ(bar->phase(), VoiceRecorderBar::Phase::recording);
  EXPECT_TRUE(recorder->path.startsWith(dir.path() + "/voice-"));
  EXPECT_TRUE(recorder->path.endsWith(".m4a"));
  EXPECT_EQ(recorder->mode, RecordMode::normal);
  levels(10, -30);
  EXPECT_DOUBLE_EQ(controller.level.value(), 0.5);
  clk.advance(800);
  EXPECT_EQ(bar->timeText(), "0:01");
  tap("voiceStop");
  ASSERT_EQ(bar->phase(), VoiceRecorderBar::Phase::preview);
  EXPECT_EQ(audio_session::last(), audio_session::kPlayback);
  clk.advance(5000);  // the length is the stopwatch's, stopped at Stop and listen
  tap("voiceSend");
  ASSERT_EQ(done.size(), 1);
  EXPECT_EQ(done[0].durationMs, 800);
  EXPECT_EQ(done[0].waveform.size(), 88);
  EXPECT_EQ(done[0].path, recorder->path);
  EXPECT_EQ(recorder->stops, 1);
  controller.finish(true);  // a second Send
  processEvents();
  EXPECT_EQ(done.size(), 1);
  EXPECT_EQ(cancels, 0);
  bar.reset();
  EXPECT_EQ(VoiceRecorderBar::openBars, 0);
  EXPECT_EQ(controller.level.value(), 0.0);
}

TEST_F(Bar, TooShortOrDeletedIsNotSentAndNotKept) {
  open();
  clk.advance(500);
  tap("voiceStop");
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(done.isEmpty());
  EXPECT_FALSE(QFile::exists(recorder->path));

  recorder = std::make_shared<FakeRecorder>();
  cancels = 0;
  open();
  clk.advance(2000);
  tap("voiceCancel");
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(QFile::exists(recorder->path));
  tap("voiceCancel");  // Send after Delete does nothing either
  controller.finish(true);
  processEvents();
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(done.isEmpty());
}

TEST_F(Bar, SendWhileRecordingStopsAndSends) {
  open();
  levels(3, -6);
  clk.advance(1200);
  tap("voiceSend");
  ASSERT_EQ(done.size(), 1);
  EXPECT_EQ(done[0].durationMs, 1200);
  EXPECT_EQ(cancels, 0);
}

TEST_F(Bar, StartFailures) {
  struct Case {
    const char* name;
    bool allowed;
    qint64 permissionMs;
    qint64 startMs;
    QString startError;
    std::optional<QString> error;  // none: the bar closes with onCancel
  };
  const QList<Case> cases = {
      {"refused", false, 0, 0, {}, QStringLiteral("Microphone access is needed for voice messages")},
      {"slow permission", true, 701, 0, {}, std::nullopt},
      {"slow start", true, 0, 6001, {}, QStringLiteral("The microphone did not start")},
      {"no microphone", true, 0, 0, QString::fromLatin1(kNoMicrophone),
       QStringLiteral("The microphone did not start")},
      {"another failure", true, 0, 0, QStringLiteral("the pipeline broke"), QStringLiteral("the pipeline broke")},
  };
  for (const Case& c : cases) {
    recorder = std::make_shared<FakeRecorder>();
    recorder->allowed = c.allowed;
    recorder->permissionAfterMs = c.permissionMs;
    recorder->startAfterMs = c.startMs;
    recorder->startError = c.startError;
    cancels = 0;
    open();
    clk.advance(std::max(c.permissionMs, c.startMs) + 1);
    processEvents();
    EXPECT_EQ(bar->error(), c.error) << c.name;
    EXPECT_EQ(cancels, c.error ? 0 : 1) << c.name;
    EXPECT_FALSE(bar->recording()) << c.name;
    if (c.error) {
      EXPECT_FALSE(bar->findChild<QWidget*>("voiceSend")->isVisibleTo(bar.get())) << c.name;
      tap("voiceDelete");
      EXPECT_EQ(cancels, 1) << c.name;
    }
    EXPECT_EQ(VoiceRecorderBar::openBars, 1) << c.name;
    bar.reset();
    EXPECT_EQ(VoiceRecorderBar::openBars, 0) << c.name;
  }
  // A start under the limit records.
  recorder = std::make_shared<FakeRecorder>();
  recorder->startAfterMs = 5999;
  open();
  EXPECT_EQ(bar->timeText(), "0:00");
  clk.advance(5999);
  processEvents();
  EXPECT_TRUE(bar->recording());
  EXPECT_FALSE(bar->error());
}

TEST_F(Bar, RadioClipTurnsIntoThePreviewAtTwentySeconds) {
  open(true);
  EXPECT_EQ(recorder->mode, RecordMode::radio);
  EXPECT_TRUE(recorder->path.endsWith(".wav"));
  clk.advance(19'950);
  EXPECT_EQ(bar->phase(), VoiceRecorderBar::Phase::recording);
  clk.advance(100);
  processEvents();
  ASSERT_EQ(bar->phase(), VoiceRecorderBar::Phase::preview);
  EXPECT_GE(bar->result()->durationMs, 20'000);
  EXPECT_LT(bar->result()->durationMs, 20'100);
}

TEST_F(Bar, TwoBarsAndABarGoneWhileRecording) {
  open();
  VoiceRecController other;
  other.makeRecorder = [] { return std::make_shared<FakeRecorder>(); };
  other.folder = [this] { return dir.path(); };
  auto second = std::make_unique<VoiceRecorderBar>([](VoiceRecording) {}, [] {}, other, false);
  processEvents();
  EXPECT_EQ(VoiceRecorderBar::openBars, 2);
  second.reset();
  clk.advance(1000);
  bar.reset();
  processEvents();
  EXPECT_EQ(VoiceRecorderBar::openBars, 0);
  EXPECT_TRUE(done.isEmpty());
  EXPECT_EQ(cancels, 0);
  EXPECT_FALSE(QFile::exists(recorder->path));
}

TEST(LiveWave, ShowsTheLastLevelsThatFit) {
  QImage image(100, 20, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QList<double> levels(300, 0.0);
  for (int i = 280; i < 300; ++i)
    levels[i] = 1.0;
  QPainter p(&image);
  VoiceRecorderBar::paintLiveWave(p, QSizeF(100, 20), levels, Qt::red);
  p.end();
  // The last 20 levels are full height: every bar reaches the top row.
  for (int j = 0; j < 20; ++j)
    EXPECT_GT(qAlpha(image.pixel(j * 5 + 2, 1)), 0) << j;
}

// Each state in both themes, under the build folder.
TEST_F(Bar, Screens) {
  const QString shots = QStringLiteral(LK_MEDIA_SHOTS);
  QDir().mkpath(shots);
  ThemeController themes;
  themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    const QString suffix = b == Brightness::dark ? "_dark" : "_light";
    QWidget window;
    window.resize(520, 72);
    themes.attach(&window);
    themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    if (themes.isAnimating()) clk.advance(theme::kThemeChange);
    auto shoot = [&](const QString& name) {
      processEvents();
      saveShot(&window, shots + "/voice_bar_" + name + suffix + ".png");
    };
    auto place = [&] {
      bar->setParent(&window);
      bar->setGeometry(12, 10, 496, 52);
      window.setAutoFillBackground(true);
      bar->show();
      window.show();
    };
    recorder = std::make_shared<FakeRecorder>();
    recorder->startAfterMs = 1000;
    open();
    place();
    shoot("starting");
    clk.advance(1000);
    processEvents();
    ASSERT_TRUE(bar->recording());
    for (int i = 0; i < 120; ++i)
      Q_EMIT recorder->level(-40 + 30 * std::sin(i / 3.0));
    clk.advance(7300);
    shoot("recording");
    tap("voiceStop");
    ASSERT_EQ(bar->phase(), VoiceRecorderBar::Phase::preview);
    shoot("preview");
    QTest::mouseClick(bar->findChild<QWidget*>("voiceField"), Qt::LeftButton, {}, QPoint(20, 22));
    processEvents();
    shoot("preview_playing");
    bar.reset();
    recorder = std::make_shared<FakeRecorder>();
    recorder->allowed = false;
    open();
    place();
    shoot("error");
    bar.reset();
  }
}
