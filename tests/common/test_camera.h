#pragma once
// A camera for tests, made of GStreamer's test sources: pictures are JPEGs of
// videotestsrc, recordings real MP4s (H.264 and AAC) of videotestsrc and
// audiotestsrc. The camera list and each step's failure are scripted; it is
// installed as the camera service for as long as it lives.

#include <QList>
#include <QSize>
#include <QString>

#include <optional>

#include "media/camera_capture.h"

namespace lk::test {

class TestCameraService : public CameraService {
 public:
  TestCameraService();
  ~TestCameraService() override;
  TestCameraService(const TestCameraService&) = delete;
  TestCameraService& operator=(const TestCameraService&) = delete;

  QCoro::Task<QList<CameraDescription>> cameras() override;
  std::unique_ptr<CameraController> create(const CameraDescription& camera, CameraPreset preset,
                                           bool audio) override;

  // The script.
  QList<CameraDescription> list{
      {QStringLiteral("test-back"), QStringLiteral("Back camera"), CameraLens::back}};
  std::optional<CameraException> initError;
  std::optional<CameraException> flashError;  // for any mode but off
  std::optional<CameraException> pictureError;
  std::optional<CameraException> startError;
  std::optional<CameraException> stopError;
  // Steps that take this long on the app clock.
  qint64 initAfterMs = 0;
  qint64 pictureAfterMs = 0;
  qint64 stopAfterMs = 0;
  // A file that stopping answers in place of the recording.
  std::optional<QString> stopAnswer;
  // The extension of recordings the camera names itself.
  QString videoExtension = QStringLiteral("mp4");
  QSize frameSize{320, 240};

  // What happened.
  int created = 0;
  int released = 0;
  QList<CameraDescription> opened;
  QList<CameraPreset> presets;
  QList<FlashMode> flashes;
  QStringList recordings;
  CameraController* last = nullptr;
};

// Whether GStreamer can make the test camera's files here.
bool testCameraWorks();

}  // namespace lk::test
