// The camera page on the GStreamer test camera, offscreen: choosing the
// camera, failures, photos and videos with their names, the clock, flash,
// flip, closing early, a pause mid-recording, and screenshots.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include "base/platform.h"
#include "common/scoped_clock.h"
#include "common/shots.h"
#include "common/test_camera.h"
#include "common/test_support.h"
#include "core/media_cache.h"
#include "kit/motion.h"
#include "kit/navigator.h"
#include "kit/theme.h"
#include "media/camera_capture.h"
#include "media/camera_frame.h"

namespace lk {
namespace {

using namespace std::chrono_literals;
using test::processEvents;
using test::run;
using test::waitUntil;

// Drives the camera page as a caller would: takeShot opens it on the navigator, the test works its
// buttons, and the coroutine's answer lands in the fixture. The test camera decides what devices,
// delays and errors the page meets, and records what was opened, created and released. Camera work
// finishes asynchronously, so tests wait for a state before they read it, while holds, the
// recording clock and limits follow the test clock. The first tests check the text and format
// helpers without a page, and one runs on the platform's own camera service.
const CameraDescription kFront{"front", "Front camera", CameraLens::front};
const CameraDescription kBack{"back", "Back camera", CameraLens::back};
const CameraDescription kOther{"usb", "USB camera", CameraLens::external};

TEST(CameraText, ClockAndNames) {
  // Minutes are not padded but seconds are, so 65 becomes "1:05". A negative time is shown as
  // zero.
  const QList<std::pair<int, QString>> clocks = {
      {0, "0:00"}, {7, "0:07"}, {65, "1:05"}, {720, "12:00"}, {-3, "0:00"}};
  for (const auto& [seconds, text] : clocks)
    EXPECT_EQ(camera_capture::clockText(seconds), text) << seconds;
  // An mp4 or mov ending is kept in any letter case. Other names get .mp4 added and not swapped
  // in, so v.webm becomes v.webm.mp4.
  const QList<std::pair<QString, QString>> names = {{"/a/v.mp4", "/a/v.mp4"},
                                                    {"/a/X.MOV", "/a/X.MOV"},
                                                    {"/a/v.webm", "/a/v.webm.mp4"},
                                                    {"/a/v", "/a/v.mp4"},
                                                    {"/a/v.Mp4", "/a/v.Mp4"}};
  for (const auto& [path, named] : names)
    EXPECT_EQ(camera_capture::videoName(path), named) << path.toStdString();
}

TEST(CameraText, PresetFormats) {
  const QList<QSize> formats = {{320, 240}, {1920, 1080}, {640, 360}, {1280, 720}, {800, 600}};
  // The result is an index into the list, not a size: 1 is 1920 by 1080 and 2 is 640 by 360. An
  // empty list gives -1, which a caller must check before indexing.
  EXPECT_EQ(camera_capture::pickFormat(formats, CameraPreset::high), 1);
  EXPECT_EQ(camera_capture::pickFormat(formats, CameraPreset::medium), 2);
  EXPECT_EQ(camera_capture::pickFormat({{640, 480}, {4096, 2160}}, CameraPreset::medium), 0);
  EXPECT_EQ(camera_capture::pickFormat({}, CameraPreset::high), -1);
}

TEST(CameraText, OpenErrors) {
  struct Case {
    std::exception_ptr error;
    QString shown;
  };
  // An access code wins over the exception's own message, as "no" shows. Otherwise the message is
  // used, and the code if there is none. Other exceptions show their text with a capital first
  // letter.
  const QList<Case> cases = {
      {std::make_exception_ptr(CameraException("CameraAccessDenied")),
       "Allow access to the camera in the system settings."},
      {std::make_exception_ptr(CameraException("permission denied", "no")),
       "Allow access to the camera in the system settings."},
      {std::make_exception_ptr(CameraException("CameraError", "Device busy")), "Device busy"},
      {std::make_exception_ptr(CameraException("CameraError")), "CameraError"},
      {std::make_exception_ptr(std::runtime_error("boom")), "Boom"},
  };
  for (const Case& c : cases) {
    try {
      // exception_ptr keeps the real type of each error. Stored by value as std::exception they
      // would be sliced, and the helper could no longer tell a CameraException from the rest.
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(camera_capture::openErrorText(e), c.shown);
    }
  }
}

class CameraPageTest : public CameraFrame {
 protected:
  void SetUp() override {
    CameraFrame::SetUp();
    // A skip here also skips the test body, but TearDown still runs. It copes with a window that
    // was not created, since resetting an empty pointer does nothing.
    if (!test::testCameraWorks()) GTEST_SKIP() << "GStreamer test elements missing";
    frame(test::kWideWindow);
    ASSERT_TRUE(show());
    nav = appWindow->navigator();
  }

  // Opens the page as a caller would and waits for it to settle.
  CameraPage* open(bool waitForCamera = true) {
    answered = false;
    answer.reset();
    // The fixture and the task are passed as parameters and not captured. The lambda object dies
    // at the end of this statement while the coroutine may still be suspended, and parameters live
    // on in the coroutine's frame.
    detached([](CameraPageTest* self, QCoro::Task<std::optional<CameraShot>> t) -> QCoro::Task<> {
      self->answer = co_await std::move(t);
      self->answered = true;
    }(this, takeShot(root)));
    // The page is read right after the call, so takeShot has to push it before it first waits for
    // anything.
    page = qobject_cast<CameraPage*>(nav->top());
    EXPECT_NE(page, nullptr);
    if (page && waitForCamera) {
      // An error also ends the wait, so tests of failures can open the page the same way.
      EXPECT_TRUE(waitUntil([this] { return page->controller() || page->error(); }));
    }
    processEvents();
    return page;
  }
  void tapShutter() {
    ASSERT_TRUE(appWindow->reaches(page->shutter()));
    appWindow->click(appWindow->pointOf(page->shutter()));
    processEvents();
  }
  void holdShutter() {
    ASSERT_TRUE(appWindow->reaches(page->shutter()));
    appWindow->press(appWindow->pointOf(page->shutter()));
    // Advancing by 400 turns the press into a hold. Recording starts asynchronously after that, so
    // it is waited for.
    clk.advance(400);
    EXPECT_TRUE(waitUntil([this] { return page->recording(); }));
  }
  void releaseShutter() {
    appWindow->release(appWindow->pointOf(page->shutter()));
    // Stopping either yields a shot or fails, and both end the wait. Callers check which one they
    // got.
    EXPECT_TRUE(waitUntil([this] { return page->shot().has_value() || page->error(); }));
  }
  Navigator* nav = nullptr;
  CameraPage* page = nullptr;
  bool answered = false;
  std::optional<CameraShot> answer;
};

TEST_F(CameraPageTest, ChoosesTheBackCameraAndFlipsOnlyAmongTwo) {
  struct Case {
    QList<CameraDescription> list;
    int chosen;
    bool flip;
  };
  // The back camera is preferred wherever it stands in the list, and without one the first entry
  // is used. The flip button needs at least two cameras.
  const QList<Case> cases = {
      {{kFront, kBack}, 1, true},
      {{kFront}, 0, false},
      {{kOther, kFront}, 0, true},
      {{kBack}, 0, false},
  };
  for (const Case& c : cases) {
    camera.list = c.list;
    ASSERT_TRUE(open());
    EXPECT_EQ(page->cameraIndex(), c.chosen);
    ASSERT_TRUE(page->controller());
    EXPECT_EQ(camera.opened.last().id, c.list.at(c.chosen).id);
    EXPECT_EQ(camera.presets.last(), CameraPreset::high);
    EXPECT_EQ(page->flipButton()->isVisible(), c.flip);
    EXPECT_EQ(page->hintShown(), "Tap for a photo, hold for a video");
    EXPECT_FALSE(page->controller()->frame().isNull()) << "live frames reach the page";
    click(page->closeButton());
    EXPECT_TRUE(waitUntil([this] { return answered; }));
    EXPECT_FALSE(answer);
  }
  // A flip moves to the next camera and opens it.
  camera.list = {kFront, kBack};
  open();
  run(page->flip());
  EXPECT_EQ(page->cameraIndex(), 0);
  EXPECT_EQ(camera.opened.last().id, "front");
  // The four cases above each opened and closed one controller. The fifth release can thus come
  // only from the flip, which has to give up the old camera.
  EXPECT_TRUE(waitUntil([this] { return camera.released >= 5; })) << "the previous controller is released";
}

TEST_F(CameraPageTest, FailuresShowTheirText) {
  struct Case {
    QList<CameraDescription> list;
    std::optional<CameraException> error;
    QString shown;
  };
  const QList<Case> cases = {
      {{}, std::nullopt, "The camera is not available."},
      {{kBack}, CameraException("CameraAccessDenied"), "Allow access to the camera in the system settings."},
      {{kBack}, CameraException("CameraError", "The device is busy"), "The device is busy"},
      {{kBack}, CameraException("CameraFailure"), "CameraFailure"},
  };
  for (const Case& c : cases) {
    camera.list = c.list;
    camera.initError = c.error;
    open();
    ASSERT_TRUE(page->error());
    EXPECT_EQ(*page->error(), c.shown);
    EXPECT_FALSE(page->shutter()->isVisible()) << "the error replaces the shutter row";
    EXPECT_FALSE(page->flashButton()->isVisible());
    if (c.shown.startsWith("Allow")) shot("camera-error");
    page->close(std::nullopt);
    EXPECT_TRUE(waitUntil([this] { return answered; }));
  }
}

TEST_F(CameraPageTest, PhotoRetakeAndUse) {
  open();
  shot("camera-live");
  tapShutter();
  ASSERT_TRUE(waitUntil([this] { return page->shot().has_value(); }));
  // The shot is copied, because retaking clears the one the page holds.
  const CameraShot first = *page->shot();
  EXPECT_FALSE(first.video);
  EXPECT_TRUE(first.path.endsWith(".jpg"));
  EXPECT_TRUE(QFileInfo(first.path).size() > 0);
  EXPECT_TRUE(page->useButton()->isVisible());
  EXPECT_FALSE(page->shutter()->isVisible());
  shot("camera-photo");
  click(page->retakeButton());
  EXPECT_FALSE(page->shot());
  EXPECT_TRUE(page->shutter()->isVisible());
  tapShutter();
  ASSERT_TRUE(waitUntil([this] { return page->shot().has_value(); }));
  const CameraShot second = *page->shot();
  click(page->useButton());
  ASSERT_TRUE(waitUntil([this] { return answered; }));
  ASSERT_TRUE(answer);
  // The answer must be the second shot, which shows that the retaken one was really dropped.
  EXPECT_EQ(*answer, second);
}

TEST_F(CameraPageTest, VideoNamesAndClock) {
  struct Case {
    QString extension;
    QString ending;
  };
  const QList<Case> cases = {{"mp4", ".mp4"}, {"webm", ".webm.mp4"}, {"MOV", ".MOV"}};
  for (const Case& c : cases) {
    camera.videoExtension = c.extension;
    open();
    holdShutter();
    EXPECT_EQ(page->clockShown(), "0:00");
    EXPECT_FALSE(page->flashButton()->isVisible());
    EXPECT_FALSE(page->flipButton()->isVisible());
    EXPECT_EQ(page->hintShown(), "");
    if (c.extension == "mp4") {
      // 7000 ms read as "0:07", and 53000 more make 60000, where the clock has to carry over to
      // "1:00".
      clk.advance(7000);
      EXPECT_EQ(page->clockShown(), "0:07");
      shot("camera-recording");
      clk.advance(53000);
      EXPECT_EQ(page->clockShown(), "1:00");
    }
    releaseShutter();
    ASSERT_TRUE(page->shot()) << (page->error() ? page->error()->toStdString() : "");
    EXPECT_TRUE(page->shot()->video);
    EXPECT_TRUE(page->shot()->path.endsWith(c.ending)) << page->shot()->path.toStdString();
    EXPECT_TRUE(QFileInfo(page->shot()->path).size() > 0);
    // Copied before the button is used, since using the shot closes the page it lives in.
    const CameraShot taken = *page->shot();
    if (c.extension == "mp4") {
      // The frame of the finished video arrives late, and the screenshot needs it to show
      // something.
      EXPECT_TRUE(waitUntil([this] { return !page->shotFrame().isNull(); })) << "the recording plays";
      shot("camera-video");
    }
    click(page->useButton());
    ASSERT_TRUE(waitUntil([this] { return answered; }));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, taken);
  }
  // The clock starts again at 0:00.
  camera.videoExtension = "mp4";
  open();
  holdShutter();
  EXPECT_EQ(page->clockShown(), "0:00");
}

TEST_F(CameraPageTest, FlashCyclesAndRefusalsChangeNothing) {
  open();
  QList<FlashMode> seen;
  for (int i = 0; i < 3; ++i) {
    run(page->toggleFlash());
    seen.append(page->flash());
  }
  // The cycle starts from off, so three presses pass through the other two modes and come back.
  EXPECT_EQ(seen, (QList<FlashMode>{FlashMode::autoFlash, FlashMode::always, FlashMode::off}));
  camera.flashError = CameraException("setFlashModeFailed");
  run(page->toggleFlash());
  // A refused change keeps the mode that was last accepted, so the button does not claim a flash
  // the camera lacks.
  EXPECT_EQ(page->flash(), FlashMode::off);
  // A flash that cannot be set while opening falls back to off.
  camera.flashError.reset();
  run(page->toggleFlash());
  ASSERT_EQ(page->flash(), FlashMode::autoFlash);
  camera.flashError = CameraException("setFlashModeFailed");
  camera.list = {kFront, kBack};
  page->close(std::nullopt);
  open();
  run(page->toggleFlash());
  EXPECT_EQ(page->flash(), FlashMode::off);
}

TEST_F(CameraPageTest, FlipIsIgnoredWhileRecording) {
  camera.list = {kFront, kBack};
  open();
  holdShutter();
  // Read once the recording runs, so a controller created by the flip would show up as a
  // difference.
  const int created = camera.created;
  run(page->flip());
  // The page opened on the back camera at index 1, and a flip that worked would have moved it to
  // 0.
  EXPECT_EQ(page->cameraIndex(), 1);
  EXPECT_EQ(camera.created, created);
}

TEST_F(CameraPageTest, ClosedDuringAPhotoAnswersNothing) {
  camera.pictureAfterMs = 500;
  open();
  tapShutter();
  EXPECT_TRUE(page->busy());
  // Closing may delete the page at once or later. QPointer turns null on deletion, so the check
  // below works in both cases.
  QPointer<CameraPage> gone(page);
  click(page->closeButton());
  // The picture takes 500 ms, so advancing 600 lets it arrive after the page was closed. The
  // answer must still be empty.
  clk.advance(600);
  ASSERT_TRUE(waitUntil([this] { return answered; }));
  EXPECT_FALSE(answer);
  processEvents(50ms);
  if (gone) {
    EXPECT_FALSE(gone->shot());
  }
  EXPECT_TRUE(QDir(MediaCache::folder() + "/camera").entryList({"*.jpg"}, QDir::Files).isEmpty())
      << "the late picture is not kept";
}

TEST_F(CameraPageTest, APauseDropsTheRecordingAndResumeReturnsToThePreview) {
  open();
  holdShutter();
  ASSERT_EQ(camera.recordings.size(), 1);
  // The path is noted before the pause, so the file can still be checked after the page has let go
  // of the recording.
  const QString recording = camera.recordings.last();
  page->onLifecycle(AppLifecycle::paused);
  // Recording flag and controller must be gone as soon as the call returns. Deleting the file may
  // take longer and is waited for.
  EXPECT_FALSE(page->recording());
  EXPECT_FALSE(page->controller());
  EXPECT_TRUE(waitUntil([&] { return !QFile::exists(recording); })) << "a cut recording is deleted";
  // The press from holdShutter is still open. Its release now arrives with no recording behind it
  // and must not produce a shot.
  QTest::mouseRelease(page->shutter(), Qt::LeftButton, {}, page->shutter()->rect().center());
  processEvents();
  EXPECT_FALSE(page->shot()) << "the end of the hold finds nothing to stop";
  page->onLifecycle(AppLifecycle::resumed);
  ASSERT_TRUE(waitUntil([this] { return page->controller() != nullptr; }));
  EXPECT_FALSE(page->shot());
  EXPECT_FALSE(page->error());
  EXPECT_TRUE(page->shutter()->isVisible());
}

TEST_F(CameraPageTest, ARecordingWithALimitEndsByItself) {
  std::unique_ptr<CameraController> c = camera.create(kBack, CameraPreset::medium, true);
  run(c->initialize());
  QStringList ended;
  // Connected before the recording starts, so no early signal is missed. Comparing the whole list
  // later also shows that the signal came exactly once.
  QObject::connect(c.get(), &CameraController::endedByItself, [&](const QString& path) { ended << path; });
  const QString path = MediaCache::folder() + "/round-limit.mp4";
  QDir().mkpath(MediaCache::folder());
  run(c->startVideoRecording(path, 1000));
  EXPECT_TRUE(c->isRecording());
  // At 999 of 1000 ms nothing may have ended yet, and one more reaches the limit.
  clk.advance(999);
  processEvents();
  EXPECT_TRUE(ended.isEmpty());
  clk.advance(1);
  ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
  EXPECT_EQ(ended, QStringList{path});
  EXPECT_FALSE(c->isRecording());
  EXPECT_GT(QFileInfo(path).size(), 0);
  // Stopping after the automatic end gives an empty result instead of the path again, so a caller
  // cannot take the same recording twice.
  EXPECT_EQ(run(c->stopVideoRecording()), std::nullopt) << "nothing is left to stop";
}

// Qt Multimedia's own service on a machine without cameras.
TEST(CameraWithoutDevices, ThePageSaysSo) {
  QWidget window;
  window.resize(700, 700);
  motion::setAnimationsEnabled(&window, false);
  auto* nav = new Navigator(&window);
  nav->setGeometry(window.rect());
  auto* root = new QWidget;
  nav->setRoot(root);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, int(lk::test::kWaitLimit.count())));
  const QList<CameraDescription> cameras = test::run(CameraService::current().cameras());
  // The empty-list message can be checked only where the platform finds no camera, so other
  // machines skip the test.
  if (!cameras.isEmpty()) GTEST_SKIP() << "this machine has a camera";
  detached([](QWidget* context) -> QCoro::Task<> { co_await takeShot(context); }(root));
  auto* page = qobject_cast<CameraPage*>(nav->top());
  ASSERT_TRUE(page);
  ASSERT_TRUE(waitUntil([page] { return page->error().has_value(); }));
  EXPECT_EQ(*page->error(), "The camera is not available.");
  // Closing lets the suspended takeShot finish, with events handled after it, before the window on
  // the stack is destroyed.
  page->close(std::nullopt);
  processEvents();
}

TEST_F(CameraPageTest, RecordingFailuresShowTheText) {
  camera.startError = CameraException("videoRecordingFailed");
  open();
  // holdShutter is not used here, because it waits for a recording that this error prevents from
  // starting.
  QTest::mousePress(page->shutter(), Qt::LeftButton, {}, page->shutter()->rect().center());
  clk.advance(400);
  ASSERT_TRUE(waitUntil([this] { return page->error().has_value(); }));
  EXPECT_EQ(*page->error(), "videoRecordingFailed");
  QTest::mouseRelease(page->shutter(), Qt::LeftButton, {}, page->shutter()->rect().center());
  // The first error is cleared so the second page fails for its own reason. That one has a
  // message, which is shown in place of its code.
  camera.startError.reset();
  camera.pictureError = CameraException("captureFailed", "The picture failed");
  page->close(std::nullopt);
  open();
  tapShutter();
  ASSERT_TRUE(waitUntil([this] { return page->error().has_value(); }));
  EXPECT_EQ(*page->error(), "The picture failed");
}

}  // namespace
}  // namespace lk
