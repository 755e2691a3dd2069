// The camera service on Qt Multimedia: QCamera in a capture session, pictures
// through QImageCapture, recordings through QMediaRecorder (MP4, H.264, AAC).
// Built into liblk_media.so; App makes it through lk_media_make_camera_service.

#include <QAudioInput>
#include <QCamera>
#include <QCameraDevice>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QPointer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include "base/gst_support.h"
#include "media/camera_capture.h"

namespace lk {

namespace {

// How one camera operation ended. An empty errorCode means success, and value then holds a file
// path where the operation has one.
struct Outcome {
  QString value;
  QString errorCode;
  QString error;
};

CameraLens lensOf(QCameraDevice::Position position) {
  switch (position) {
    case QCameraDevice::FrontFace:
      return CameraLens::front;
    case QCameraDevice::BackFace:
      return CameraLens::back;
    case QCameraDevice::UnspecifiedPosition:
      break;
  }
  // A camera that states no position counts as external.
  return CameraLens::external;
}

QCameraFormat formatFor(const QCameraDevice& device, CameraPreset preset) {
  const QList<QCameraFormat> formats = device.videoFormats();
  QList<QSize> resolutions;
  for (const QCameraFormat& f : formats)
    resolutions.append(f.resolution());
  // The resolutions are listed in the order of the formats, so the index picked from one list is
  // valid in the other. A negative index means no match and gives a null format.
  const int chosen = camera_capture::pickFormat(resolutions, preset);
  return chosen < 0 ? QCameraFormat() : formats.at(chosen);
}

class QtCameraController : public CameraController {
 public:
  QtCameraController(const QCameraDevice& device, CameraPreset preset, bool audio)
      : _camera(device), _format(formatFor(device, preset)) {
    // A null format is not set, so the camera keeps the one it chooses itself.
    if (!_format.isNull()) _camera.setCameraFormat(_format);
    _session.setCamera(&_camera);
    _session.setImageCapture(&_capture);
    _session.setRecorder(&_recorder);
    _session.setVideoSink(&_sink);
    if (audio) {
      // Without audio no input is attached to the session, and recordings have no sound.
      _audio = std::make_unique<QAudioInput>();
      _session.setAudioInput(_audio.get());
    }
    QMediaFormat format(QMediaFormat::MPEG4);
    format.setVideoCodec(QMediaFormat::VideoCodec::H264);
    format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
    _recorder.setMediaFormat(format);
    _recorder.setQuality(QMediaRecorder::HighQuality);
    connect(&_sink, &QVideoSink::videoFrameChanged, this,
            [this](const QVideoFrame& f) { _setFrame(f.toImage()); });
    connect(&_camera, &QCamera::errorOccurred, this, [this](QCamera::Error, const QString& text) {
      fail(_opening, QStringLiteral("CameraError"), text);
    });
    // Going inactive is ignored here; only activation ends the wait in initialize().
    connect(&_camera, &QCamera::activeChanged, this, [this](bool active) {
      if (active) _opening.complete(Outcome{});
    });
    connect(&_capture, &QImageCapture::imageSaved, this, [this](int, const QString& path) {
      _picture.complete(Outcome{path, {}, {}});
    });
    connect(&_capture, &QImageCapture::errorOccurred, this,
            [this](int, QImageCapture::Error, const QString& text) {
              fail(_picture, QStringLiteral("captureFailed"), text);
            });
    // RecordingState ends the wait in _startRecording and StoppedState the one in _stopRecording.
    // The path comes from the recorder, which may have written somewhere other than the location
    // asked for.
    connect(&_recorder, &QMediaRecorder::recorderStateChanged, this, [this](QMediaRecorder::RecorderState s) {
      if (s == QMediaRecorder::RecordingState) _started.complete(Outcome{});
      if (s == QMediaRecorder::StoppedState)
        _stopped.complete(Outcome{_recorder.actualLocation().toLocalFile(), {}, {}});
    });
    // A recorder error may come while starting or while stopping, so both waits are failed.
    connect(&_recorder, &QMediaRecorder::errorOccurred, this,
            [this](QMediaRecorder::Error, const QString& text) {
              fail(_started, QStringLiteral("videoRecordingFailed"), text);
              fail(_stopped, QStringLiteral("videoRecordingFailed"), text);
            });
  }
  // Ends the waits still open with cameraReleased, so that no caller hangs on a signal that can no
  // longer come.
  ~QtCameraController() override { failAll(); }

  QCoro::Task<> initialize() override {
    // An active camera would send no further activeChanged, and waiting for it would never end.
    if (_camera.isActive()) co_return;
    // The new completer must be in place before start(), since the signal may arrive during that
    // call and would otherwise complete the old one.
    _opening = {};
    _camera.start();
    const Outcome o = co_await _opening.wait();
    throwIf(o);
    _initialized = true;
  }
  bool isInitialized() const override { return _initialized; }
  // Until the first frame arrives, the resolution of the chosen format stands in for the frame's
  // size.
  QSize previewSize() const override { return frame().isNull() ? _format.resolution() : frame().size(); }
  QCoro::Task<> setFlashMode(FlashMode mode) override {
    const QCamera::FlashMode m = mode == FlashMode::always      ? QCamera::FlashOn
                                 : mode == FlashMode::autoFlash ? QCamera::FlashAuto
                                                                : QCamera::FlashOff;
    if (!_camera.isFlashModeSupported(m)) {
      // Off counts as done on a camera without flash control; the other modes are refused there.
      if (m == QCamera::FlashOff) co_return;
      throw CameraException(QStringLiteral("setFlashModeFailed"), QStringLiteral("Flash is not supported"));
    }
    _camera.setFlashMode(m);
    co_return;
  }
  QCoro::Task<QString> takePicture() override {
    _picture = {};
    // A negative id means the capture was not accepted, so the error is thrown at once instead of
    // waiting for a signal.
    if (_capture.captureToFile(_newFile(QStringLiteral("jpg"))) < 0)
      throw CameraException(QStringLiteral("captureFailed"), _capture.errorString());
    const Outcome o = co_await _picture.wait();
    throwIf(o);
    co_return o.value;
  }
  QCoro::Task<> release() override {
    // Open waits fail before the camera stops, so their callers get cameraReleased and not some
    // effect of the stop.
    failAll();
    _camera.stop();
    co_return;
  }

 protected:
  QCoro::Task<> _startRecording(QString path) override {
    _started = {};
    // _stopped is renewed here, not in _stopRecording, so an error during the recording is kept
    // for the stop that follows it.
    _stopped = {};
    _recorder.setOutputLocation(QUrl::fromLocalFile(path));
    _recorder.record();
    const Outcome o = co_await _started.wait();
    throwIf(o);
  }
  QCoro::Task<QString> _stopRecording() override {
    // A recorder that is already stopped changes state no more, so the wait below would never end;
    // its last location is the answer.
    if (_recorder.recorderState() == QMediaRecorder::StoppedState)
      co_return _recorder.actualLocation().toLocalFile();
    _recorder.stop();
    const Outcome o = co_await _stopped.wait();
    throwIf(o);
    co_return o.value;
  }

 private:
  static void fail(const Completer<Outcome>& c, const QString& code, const QString& text) {
    c.complete(Outcome{{}, code, text});
  }
  static void throwIf(const Outcome& o) {
    // The code alone decides. failAll() passes an empty text and still has to throw.
    if (!o.errorCode.isEmpty()) throw CameraException(o.errorCode, o.error);
  }
  void failAll() {
    for (const Completer<Outcome>* c : {&_opening, &_picture, &_started, &_stopped})
      fail(*c, QStringLiteral("cameraReleased"), {});
  }

  QCamera _camera;
  QCameraFormat _format;
  QMediaCaptureSession _session;
  QImageCapture _capture;
  QMediaRecorder _recorder;
  QVideoSink _sink;
  std::unique_ptr<QAudioInput> _audio;
  bool _initialized = false;
  Completer<Outcome> _opening;
  Completer<Outcome> _picture;
  Completer<Outcome> _started;
  Completer<Outcome> _stopped;
};

class QtCameraService : public CameraService {
 public:
  QCoro::Task<QList<CameraDescription>> cameras() override {
    QList<CameraDescription> out;
    // The list is read anew at each call. The id turned to text here is what create() compares, so
    // both must convert it the same way.
    for (const QCameraDevice& d : QMediaDevices::videoInputs())
      out.append(CameraDescription{QString::fromUtf8(d.id()), d.description(), lensOf(d.position())});
    co_return out;
  }
  std::unique_ptr<CameraController> create(const CameraDescription& camera, CameraPreset preset,
                                           bool audio) override {
    for (const QCameraDevice& d : QMediaDevices::videoInputs()) {
      if (QString::fromUtf8(d.id()) == camera.id)
        return std::make_unique<QtCameraController>(d, preset, audio);
    }
    // Reached when the camera was unplugged after cameras() listed it, or when the id was never
    // valid.
    throw CameraException(QStringLiteral("cameraNotFound"), QStringLiteral("The camera is not available."));
  }
};

}  // namespace

}  // namespace lk

// The export App resolves (media/camera_capture.cpp).
extern "C" __attribute__((visibility("default"))) void lk_media_make_camera_service(
    std::unique_ptr<lk::CameraService>* out) {
  lk::gst_support::init();  // before Qt Multimedia starts its device monitor
  *out = std::make_unique<lk::QtCameraService>();
}
