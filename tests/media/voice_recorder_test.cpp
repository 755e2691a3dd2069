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
#include "conversation/chat_support.h"
#include "conversation/composer.h"
#include "server/send_routes.h"

using namespace lk;
using namespace lk::test;

namespace {

// Runs the voice recorder bar through its phases with a fake microphone, a silent player and a
// clock moved by hand, so durations and time limits are exact. The Bar fixture gives the
// controller factories for recorder, player and folder, builds a bar, clicks its buttons by object
// name and collects the outcome in done and cancels. RecorderInChat puts the same fakes into a
// chat view and saves a picture of each state. A test that needs a differently behaving microphone
// must replace the shared recorder before the recording starts, since the factory returns whatever
// the fixture holds at that moment.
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

// The bar is declared last so that it is destroyed first, while the controller, the callback
// targets and the clock it depends on still exist.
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
  // On a second call the new bar is constructed before the old one is destroyed, so both use the
  // controller for a moment. Reset bar first where that matters, as StartFailures does.
  void open(bool radio = false) {
    bar = std::make_unique<VoiceRecorderBar>([this](VoiceRecording r) { done << r; }, [this] { ++cancels; },
                                             controller, radio);
    bar->resize(480, 52);
    processEvents();
  }
  // The bar is never shown in this fixture, so visibility is asked relative to it: would the
  // button show if the bar did? A failed ASSERT returns only from this helper; the calling test
  // goes on.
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

// The expected values fit a straight line from -60 dBFS at 0 to 0 dBFS at 1, held at both ends:
// -30 gives (-30 + 60) / 60 = 0.5, and 3 stays at 1. NaN counts as silence.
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
  // 800 ms already reads as 0:01, so the shown time is not cut down to whole seconds.
  EXPECT_EQ(bar->timeText(), "0:01");
  tap("voiceStop");
  ASSERT_EQ(bar->phase(), VoiceRecorderBar::Phase::preview);
  EXPECT_EQ(audio_session::last(), audio_session::kPlayback);
  clk.advance(5000);  // the length is the stopwatch's, stopped at Stop and listen
  tap("voiceSend");
  ASSERT_EQ(done.size(), 1);
  EXPECT_EQ(done[0].durationMs, 800);
  // Only ten levels came in, yet the size is the same 88 as in the test with a real microphone: it
  // does not follow the number of reports.
  EXPECT_EQ(done[0].waveform.size(), 88);
  EXPECT_EQ(done[0].path, recorder->path);
  // Stop and listen has already stopped the recorder; Send from the preview must not stop it
  // again.
  EXPECT_EQ(recorder->stops, 1);
  controller.finish(true);  // a second Send
  processEvents();
  EXPECT_EQ(done.size(), 1);
  EXPECT_EQ(cancels, 0);
  bar.reset();
  EXPECT_EQ(VoiceRecorderBar::openBars, 0);
  // The controller outlives the bar, so its level has to fall back to zero instead of staying at
  // the last loudness.
  EXPECT_EQ(controller.level.value(), 0.0);
}

TEST_F(Bar, TooShortOrDeletedIsNotSentAndNotKept) {
  open();
  // 500 ms is too short to keep, while the 800 ms of StopAndListenThenSend is enough. Stop
  // therefore cancels here instead of opening the preview.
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
  // Cancelling only calls onCancel; the bar stays until its owner removes it, so the button can be
  // clicked again and the count must stay at 1.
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
  // Send during recording skips the preview: one click stops the recorder and delivers the clip.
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
  // A permission answer after 701 ms closes the bar without an error, whereas a start that takes
  // 6001 ms leaves one. The 5999 ms start at the end of the test checks the other side of that
  // second limit.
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
    // Goes one millisecond past the longer delay, 6002 ms for the slow start, so that the fake's
    // own answer is due as well as the bar's time limit.
    clk.advance(std::max(c.permissionMs, c.startMs) + 1);
    processEvents();
    EXPECT_EQ(bar->error(), c.error) << c.name;
    // An error keeps the bar open to be read, so onCancel waits for voiceDelete; without an error
    // it has already run.
    EXPECT_EQ(cancels, c.error ? 0 : 1) << c.name;
    EXPECT_FALSE(bar->recording()) << c.name;
    if (c.error) {
      EXPECT_FALSE(bar->findChild<QWidget*>("voiceSend")->isVisibleTo(bar.get())) << c.name;
      tap("voiceDelete");
      EXPECT_EQ(cancels, 1) << c.name;
    }
    // openBars follows the lifetime of the object, not its phase: a bar that has failed or
    // cancelled still counts until it is destroyed.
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
  // The clock stands at 19,950 + 100 = 20,050 ms, so the range accepts a cut exactly at the limit
  // as well as one made at the next tick.
  EXPECT_GE(bar->result()->durationMs, 20'000);
  EXPECT_LT(bar->result()->durationMs, 20'100);
}

// The count is shared by bars of different controllers. A bar destroyed while recording calls
// neither callback and leaves no file.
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
  // Bars stand 5 px apart, so 100 px hold 20 of them, and only the last 20 of the 300 levels are
  // loud. Drawing the first levels, or squeezing in all 300, would leave probed pixels
  // transparent.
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

// Each state in both themes, in the composer of a chat in the app's window,
// narrow and wide: the mic is clicked through the window as a user does.
class RecorderInChat : public ChatViewFixture {
 protected:
  void SetUp() override {
    ChatViewFixture::SetUp();
    installSendRoutes(server);
    chat = addChat("private", {alice, bob});
    say(chat, bob, "Send me a voice note?", clk.now() - 60'000);
  }
  // The controller belongs to the view's state, so the fakes are set again for each opened view,
  // and before the mic is clicked.
  ChatView* openChat(Brightness b, QSize size) {
    ChatView* v = openInApp(chat, b, size);
    v->state().recCtl.makeRecorder = [this] { return recorder; };
    v->state().recCtl.makePlayer = [] { return std::make_unique<NullPlayer>(); };
    v->state().recCtl.folder = [this] { return folder.path(); };
    return v;
  }
  // Looked up anew on each call, because the chat destroys the bar after Delete; null when there
  // is none.
  VoiceRecorderBar* bar() const { return view->composer()->findChild<VoiceRecorderBar*>(); }
  void click(QWidget* w, QPoint at = {}) {
    ASSERT_TRUE(w);
    // QPoint(0, 0) counts as null, so the top left corner itself cannot be asked for.
    if (at.isNull()) at = w->rect().center();
    ASSERT_TRUE(appWindow->clickAt(w, at));
    processEvents();
  }

  int chat = 0;
  QTemporaryDir folder;
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
};

TEST_F(RecorderInChat, Screens) {
  const QString shots = QStringLiteral(LK_MEDIA_SHOTS);
  for (const QSize size : {kNarrowWindow, kWideWindow})
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
      const QString suffix =
          QString(size == kWideWindow ? "_wide" : "") + (b == Brightness::dark ? "_dark" : "_light");
      SCOPED_TRACE(suffix.toStdString());
      auto shoot = [&](const QString& name) {
        // Lets the header's slide clear of the window's buttons end.
        for (int i = 0; i < 6; ++i) {
          // Six steps add 300 ms to the clock, and so to a running recording too.
          clk.advance(50);
          processEvents();
        }
        appWindow->settle();
        appWindow->saveShot(shots, "voice_bar_" + name + suffix);
      };
      recorder = std::make_shared<FakeRecorder>();
      // Long enough for the 300 ms that shoot spends to pass while the bar is still starting.
      recorder->startAfterMs = 1000;
      openChat(b, size);
      click(view->composer()->micButton());
      ASSERT_TRUE(bar());
      shoot("starting");
      clk.advance(1000);
      processEvents();
      ASSERT_TRUE(bar()->recording());
      // The levels swing between -70 and -10 dBFS, so the picture has silent dips as well as high
      // bars.
      for (int i = 0; i < 120; ++i)
        Q_EMIT recorder->level(-40 + 30 * std::sin(i / 3.0));
      clk.advance(7300);
      shoot("recording");
      click(bar()->findChild<QWidget*>("voiceStop"));
      ASSERT_EQ(bar()->phase(), VoiceRecorderBar::Phase::preview);
      shoot("preview");
      click(bar()->findChild<QWidget*>("voiceField"), QPoint(20, 22));
      shoot("preview_playing");
      click(bar()->findChild<QWidget*>("voiceDelete"));
      ASSERT_TRUE(waitUntil([&] { return !bar(); }));

      recorder = std::make_shared<FakeRecorder>();
      recorder->allowed = false;
      openChat(b, size);
      click(view->composer()->micButton());
      ASSERT_TRUE(waitUntil([&] { return bar() != nullptr; }));
      shoot("error");
    }
}
