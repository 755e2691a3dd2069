// The round video recorder on the GStreamer test camera and the app clock:
// both forms, the shortest and longest recordings, the settle wait, the
// hold hints, start failures, what is kept and deleted, and screenshots.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTest>

#include "base/platform.h"
#include "common/file_mode.h"
#include "common/scoped_clock.h"
#include "common/shots.h"
#include "common/test_camera.h"
#include "common/test_support.h"
#include "kit/motion.h"
#include "kit/theme.h"
#include "media/camera_capture.h"
#include "media/camera_frame.h"
#include "media/round.h"

namespace lk::round {
namespace {

using namespace std::chrono_literals;
using test::processEvents;
using test::waitUntil;

// Fixture for both recorder forms. start() opens a recorder in the camera window and leaves its
// answer to arrive in the background, waitRecording() waits for the camera, and settle() moves the
// app clock until the answer is there. The three notifiers are members because the overlay form
// gets their addresses and reads them while it runs.
class RoundTest : public CameraFrame {
 protected:
  void SetUp() override {
    CameraFrame::SetUp();
    if (!test::testCameraWorks()) GTEST_SKIP() << "GStreamer test elements missing";
    frame(test::kWideWindow);
    ASSERT_TRUE(show());
    auto* behind = new QLabel("Chat behind the recorder", root);
    behind->setGeometry(root->rect());
    behind->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    behind->setStyleSheet("background: #5b8def; color: white; font-size: 40px;");
    behind->show();
  }

  // Starts the recorder as a caller would.
  RoundRecorder* start(bool overlay = false) {
    // Cleared first, because several tests start more than one recorder and must not read the
    // answer of the one before.
    answered = false;
    answer.reset();
    // The lambda captures nothing and takes all it needs as parameters: those are kept in the
    // coroutine frame, while captures would die with the temporary lambda at the first suspension.
    detached([](RoundTest* self, QCoro::Task<std::optional<RoundResult>> t) -> QCoro::Task<> {
      self->answer = co_await std::move(t);
      self->answered = true;
    }(this, overlay ? recordRound(root, &locked, &slide, &stop) : recordRound(root)));
    RoundLayer* layer = nullptr;
    // A recorder from an earlier pass may still be closing under the same window, so closing
    // layers are skipped.
    for (RoundLayer* l : window->findChildren<RoundLayer*>())
      if (!l->isClosing()) layer = l;
    EXPECT_NE(layer, nullptr);
    return layer ? layer->recorder() : nullptr;
  }
  // An error ends the wait with true as well, so a test that needs a real recording checks error()
  // itself.
  bool waitRecording(RoundRecorder* r) {
    return waitUntil([r] { return r->running() || r->error(); });
  }
  // Moves the app clock in settle steps until the answer comes.
  bool settle() {
    for (int i = 0; i < 40 && !answered; ++i) {
      // Events run before each step so that the recorder has reached its next wait when the clock
      // moves.
      processEvents(5ms);
      clk.advance(kSettleWait);
    }
    return waitUntil([this] { return answered; });
  }
  LockNotifier locked;
  SlideNotifier slide;
  StopNotifier stop;
  // Kept apart from answer, which is empty both before the end and after a discarded recording.
  bool answered = false;
  std::optional<RoundResult> answer;
};

TEST_F(RoundTest, SendAnswersOnlyRecordingsLongerThan700Ms) {
  struct Case {
    qint64 at;
    bool answered;
  };
  // The limit itself is too short: 500 and 700 ms give no answer, 800 ms does.
  for (const Case& c : {Case{500, false}, Case{700, false}, Case{800, true}}) {
    RoundRecorder* r = start();
    ASSERT_TRUE(r);
    ASSERT_TRUE(waitRecording(r));
    ASSERT_FALSE(r->error());
    EXPECT_EQ(camera.presets.last(), CameraPreset::medium);
    EXPECT_TRUE(r->sendButton()->isEnabled());
    EXPECT_FALSE(r->hintsShown()) << "the dialog form has no hold hints";
    ASSERT_EQ(camera.recordings.size(), 1);
    // Taken out of the list, so the check for exactly one recording holds again in the next pass.
    const QString path = camera.recordings.takeLast();
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith("round-"));
    clk.advance(c.at);
    // All three lengths show 0:01, so a started second is not cut down to 0:00.
    EXPECT_EQ(r->clockShown(), "0:01");
    click(r->sendButton());
    ASSERT_TRUE(settle());
    EXPECT_EQ(answer.has_value(), c.answered) << c.at;
    if (answer) {
      // settle() moved the clock on after the click, yet the length stays at 800: it is fixed when
      // sending begins.
      EXPECT_EQ(answer->durationMs, 800);
      EXPECT_EQ(answer->path, path);
      EXPECT_GT(QFileInfo(path).size(), 0);
      EXPECT_EQ(test::modeOf(path), 0600u);
      EXPECT_EQ(test::modeOf(folder()), 0700u);
    } else {
      EXPECT_FALSE(QFile::exists(path)) << "a recording not answered is deleted";
    }
  }
}

TEST_F(RoundTest, ARecordingLeftRunningIsSentAtSixtySeconds) {
  RoundRecorder* r = start();
  ASSERT_TRUE(waitRecording(r));
  shot("round-dialog");
  clk.advance(30'000);
  EXPECT_EQ(r->clockShown(), "0:30");
  EXPECT_FALSE(answered);
  // The second 30,000 ms reaches the limit of 60,000 with no button pressed; the recorder has to
  // end by itself.
  clk.advance(30'000);
  ASSERT_TRUE(settle());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->durationMs, kMaxMs);
}

TEST_F(RoundTest, CancelAndEarlyEndsAnswerNothing) {
  // Cancel after recording began.
  RoundRecorder* r = start();
  ASSERT_TRUE(waitRecording(r));
  const QString path = camera.recordings.last();
  clk.advance(2000);
  click(r->cancelButton());
  ASSERT_TRUE(settle());
  EXPECT_FALSE(answer);
  EXPECT_FALSE(QFile::exists(path));

  // An overlay whose stop is set before its first frame.
  stop.set(-1);
  r = start(true);
  ASSERT_TRUE(waitUntil([this] { return answered; }));
  EXPECT_FALSE(answer);
  EXPECT_TRUE(QDir(folder()).entryList(QDir::Files).isEmpty());

  // A recorder torn down with its window answers nothing and keeps nothing.
  stop.set(0);
  r = start();
  ASSERT_TRUE(waitRecording(r));
  const QString torn = camera.recordings.last();
  clk.advance(3000);
  appWindow.reset();
  // Both pointers are cleared along with the window, so that nothing later in the fixture follows
  // them into destroyed widgets.
  window = nullptr;
  root = nullptr;
  ASSERT_TRUE(waitUntil([this] { return answered; }));
  EXPECT_FALSE(answer);
  // Waited for, since the file may go a little after the answer.
  EXPECT_TRUE(waitUntil([&] { return !QFile::exists(torn); }));
}

TEST_F(RoundTest, OverlayStopSendsOrDiscards) {
  for (int value : {1, -1}) {
    // Put back before each start; a value left from the pass before would end the new overlay at
    // once.
    stop.set(0);
    RoundRecorder* r = start(true);
    ASSERT_TRUE(waitRecording(r));
    const QString path = camera.recordings.last();
    clk.advance(1500);
    stop.set(value);
    ASSERT_TRUE(settle());
    EXPECT_EQ(answer.has_value(), value > 0);
    if (answer) {
      EXPECT_EQ(answer->durationMs, 1500);
    } else {
      EXPECT_FALSE(QFile::exists(path));
    }
  }
}

TEST_F(RoundTest, TheSettleWaitReadsAGrowingFile25TimesAtMost) {
  struct Case {
    bool grows;
    int sleeps;
  };
  // A still file needs one wait, to see the same size twice. A growing one uses up all the checks,
  // and n checks have n - 1 waits between them.
  for (const Case& c : {Case{false, 1}, Case{true, kSettleChecks - 1}}) {
    // The bool prints as 0 or 1, which gives each case a file of its own.
    const QString answered_ = folder() + QString("/answered-%1.mp4").arg(c.grows);
    QFile grow(answered_);
    ASSERT_TRUE(grow.open(QIODevice::WriteOnly));
    grow.write("x");
    // Without the flush the byte stays in QFile's buffer and the size on disk does not change.
    grow.flush();
    camera.stopAnswer = answered_;
    RoundRecorder* r = start();
    ASSERT_TRUE(waitRecording(r));
    clk.advance(2000);
    click(r->sendButton());
    int sleeps = 0;
    // The bound of 40 ends the loop if no answer comes. The break inside keeps a step from being
    // counted once the answer is there.
    while (!answered && sleeps < 40) {
      processEvents(5ms);
      if (answered) break;
      if (c.grows) {
        grow.write("x");
        grow.flush();
      }
      clk.advance(kSettleWait);
      ++sleeps;
      processEvents(5ms);
    }
    ASSERT_TRUE(waitUntil([this] { return answered; }));
    EXPECT_EQ(sleeps, c.sleeps);
    ASSERT_TRUE(answer) << "a file that exists and is not empty is sent";
    EXPECT_EQ(answer->path, answered_) << "the path stopping answered replaces the prepared one";
  }
}

TEST_F(RoundTest, HoldHintsFollowTheSlide) {
  RoundRecorder* r = start(true);
  ASSERT_TRUE(waitRecording(r));
  EXPECT_TRUE(r->hintsShown());
  struct Case {
    QPointF slide;
    double cancel;
    double shift;
    double lock;
    bool closed;
  };
  // Cancel fades by 0.85 over 120 px to the left and shifts by 0.55 of the slide: -60 gives 1 -
  // 0.425 = 0.575 and -33, and beyond -120 both stand still. The lock grows from 0.55 by 0.45 over
  // 70 px upwards: 42 gives 0.55 + 0.27 = 0.82, still open, while 43 closes it. Slides to the
  // right or down change nothing.
  const QList<Case> cases = {
      {{0, 0}, 1.0, 0, 0.55, false},       {{-60, 0}, 0.575, -33, 0.55, false},
      {{-120, 0}, 0.15, -66, 0.55, false}, {{-300, 0}, 0.15, -66, 0.55, false},
      {{0, -42}, 1.0, 0, 0.82, false},     {{0, -43}, 1.0, 0, 0.55 + 0.45 * 43 / 70, true},
      {{0, -200}, 1.0, 0, 1.0, true},      {{40, 30}, 1.0, 0, 0.55, false},
  };
  for (const Case& c : cases) {
    slide.set(c.slide);
    EXPECT_NEAR(r->cancelOpacity(), c.cancel, 1e-9) << c.slide.x() << "," << c.slide.y();
    EXPECT_NEAR(r->cancelShift(), c.shift, 1e-9);
    EXPECT_NEAR(r->lockOpacity(), c.lock, 1e-9);
    EXPECT_EQ(r->lockClosed(), c.closed);
  }
  slide.set({-70, -20});
  shot("round-overlay");
  locked.set(true);
  EXPECT_FALSE(r->hintsShown());
  EXPECT_TRUE(r->sendButton()->isVisible());
  EXPECT_TRUE(r->cancelButton()->isVisible());
  shot("round-overlay-locked");
  // Ends the recorder inside the test, so its coroutine does not outlive the notifiers.
  stop.set(-1);
  ASSERT_TRUE(settle());
}

TEST_F(RoundTest, AStartFailureShowsTheTextAndOnlyCancelLeadsOn) {
  struct Case {
    QList<CameraDescription> list;
    std::optional<CameraException> startError;
    std::optional<CameraException> initError;
  };
  // Recording that does not start, no camera at all and refused access lead to the same text.
  const QList<Case> cases = {
      {{{"c", "Camera", CameraLens::front}}, CameraException("videoRecordingFailed"), std::nullopt},
      {{}, std::nullopt, std::nullopt},
      {{{"c", "Camera", CameraLens::front}}, std::nullopt, CameraException("CameraAccessDenied")},
  };
  for (const Case& c : cases) {
    camera.list = c.list;
    camera.startError = c.startError;
    camera.initError = c.initError;
    // The pass before left it at 1.
    stop.set(0);
    RoundRecorder* r = start(true);
    ASSERT_TRUE(waitUntil([r] { return r->error().has_value(); }));
    EXPECT_EQ(*r->error(), "Camera access is needed for video messages");
    EXPECT_FALSE(r->sendButton()->isEnabled());
    EXPECT_FALSE(r->hintsShown());
    stop.set(1);
    // Gives the recorder a chance to react to the stop; without it the check below would prove
    // nothing.
    processEvents();
    EXPECT_FALSE(answered) << "stop is ignored while the error shows";
    if (c.startError) shot("round-error");
    click(r->cancelButton());
    ASSERT_TRUE(waitUntil([this] { return answered; }));
    EXPECT_FALSE(answer);
  }
}

}  // namespace
}  // namespace lk::round
