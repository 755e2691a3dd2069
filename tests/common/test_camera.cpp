/*
 * Stands in for the device camera with GStreamer test sources, so pictures and recordings are real
 * files with known content. The service holds the scripted delays, errors and answers and logs
 * what was asked of it; its controllers read it at each call through a plain pointer, so it must
 * outlive them. A recording's pipeline runs from start to stop, while the preview frame and a
 * picture each use a short pipeline that ends after one frame.
 */
#include "common/test_camera.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "base/clock.h"

namespace lk::test {

namespace {

// The bound for each blocking wait on GStreamer here, so a stuck pipeline ends in a timeout
// instead of hanging the test.
constexpr GstClockTime kWait = 10 * GST_SECOND;

QString aacEncoder() {
  // The first encoder installed wins, in this order; the answer is empty when there is none. The
  // lookup returns a reference, which is dropped because only the name is needed.
  for (const char* name : {"voaacenc", "avenc_aac", "fdkaacenc"}) {
    if (GstElementFactory* f = gst_element_factory_find(name)) {
      gst_object_unref(f);
      return QString::fromLatin1(name);
    }
  }
  return {};
}

GstElement* launch(const QString& description) {
  GError* error = nullptr;
  // The parser can return a partly built pipeline along with an error, so that one is released too
  // and the caller gets null. A pipeline that is returned belongs to the caller.
  GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
  if (error) {
    qWarning().noquote() << "test camera pipeline:" << error->message;
    g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return nullptr;
  }
  return pipeline;
}

// Runs a finite pipeline to its end; false on an error.
bool runToEnd(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg =
      gst_bus_timed_pop_filtered(bus, kWait, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  // The message is null when the wait times out, which counts as a failure just as an error
  // message does.
  const bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  // An element has to be back in the NULL state before its last reference goes, so callers can
  // release the pipeline right after this.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return ok;
}

QString quoted(const QString& path) {
  // The pipeline description is split at spaces; the quotes keep a path with a space in one piece.
  return QStringLiteral("\"%1\"").arg(path);
}

class TestCameraController : public CameraController {
 public:
  TestCameraController(TestCameraService* service, CameraDescription camera)
      : _service(service), _camera(std::move(camera)) {}
  ~TestCameraController() override {
    stopPipeline(false);
    // Cleared only if it still points here, as a newer controller may have taken the place.
    if (_service && _service->last == this) _service->last = nullptr;
  }

  QCoro::Task<> initialize() override {
    // The wait comes before the scripted error, so an initialize that fails takes the same time as
    // one that works.
    if (_service->initAfterMs > 0) co_await clock::sleep(std::chrono::milliseconds(_service->initAfterMs));
    if (_service->initError) throw *_service->initError;
    const QSize s = _service->frameSize;
    // RGBA is asked for so that the buffer matches the QImage format below, at 4 bytes per pixel.
    GstElement* p = launch(QStringLiteral("videotestsrc num-buffers=1 pattern=smpte ! videoconvert ! "
                                          "video/x-raw,format=RGBA,width=%1,height=%2 ! appsink name=sink")
                               .arg(s.width())
                               .arg(s.height()));
    if (!p) throw CameraException(QStringLiteral("CameraError"), QStringLiteral("no test source"));
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
    gst_element_set_state(p, GST_STATE_PLAYING);
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kWait);
    if (sample) {
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        QImage frame(map.data, s.width(), s.height(), s.width() * 4, QImage::Format_RGBA8888);
        // The QImage only wraps the mapped memory, so a deep copy is taken before the buffer is
        // unmapped.
        _setFrame(frame.copy());
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
    gst_object_unref(sink);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    _initialized = true;
  }
  bool isInitialized() const override { return _initialized; }
  // Read from the service at each call, so a frameSize changed after initialize shows here at
  // once.
  QSize previewSize() const override { return _service->frameSize; }

  QCoro::Task<> setFlashMode(FlashMode mode) override {
    // Turning the flash off works even with an error scripted, and a mode that was refused is not
    // logged.
    if (mode != FlashMode::off && _service->flashError) throw *_service->flashError;
    _service->flashes.append(mode);
    co_return;
  }

  QCoro::Task<QString> takePicture() override {
    QPointer<TestCameraController> self(this);
    TestCameraService* service = _service;
    if (service->pictureAfterMs > 0)
      co_await clock::sleep(std::chrono::milliseconds(service->pictureAfterMs));
    if (service->pictureError) throw *service->pictureError;
    const QString path = _newFile(QStringLiteral("jpg"));
    const QSize s = service->frameSize;
    GstElement* p = launch(QStringLiteral("videotestsrc num-buffers=1 pattern=smpte ! "
                                          "video/x-raw,width=%1,height=%2 ! jpegenc ! filesink location=%3")
                               .arg(s.width())
                               .arg(s.height())
                               .arg(quoted(path)));
    // One buffer and then end of stream, so this pipeline stops by itself and the file is complete
    // when runToEnd returns true.
    const bool ok = p && runToEnd(p);
    if (p) gst_object_unref(p);
    if (!ok)
      throw CameraException(QStringLiteral("captureFailed"), QStringLiteral("The test picture failed"));
    co_return path;
  }

  QCoro::Task<> release() override {
    // A recording still running is dropped without being finished, so its MP4 stays incomplete.
    stopPipeline(false);
    if (_service) ++_service->released;
    co_return;
  }

 protected:
  QCoro::Task<> _startRecording(QString path) override {
    if (_service->startError) throw *_service->startError;
    // A path of the camera's own gets the scripted extension.
    if (path.endsWith(QLatin1String(".mp4")) && _service->videoExtension != QLatin1String("mp4") &&
        path.contains(QLatin1String("/camera/"))) {
      // Removes "mp4" but keeps the dot: with "mov" scripted, /camera/a.mp4 becomes /camera/a.mov.
      // Only the name changes; the content is still MP4.
      path.chop(3);
      path += _service->videoExtension;
    }
    const QString aac = aacEncoder();
    const QSize s = _service->frameSize;
    // Live sources produce at clock speed, so the file's length follows the time between start and
    // stop. The queue before each muxer input gives picture and sound a thread of their own; the
    // muxer waits for both, and one must not hold up the other.
    _pipeline =
        launch(QStringLiteral(
                   "videotestsrc is-live=true pattern=ball ! video/x-raw,width=%1,height=%2,framerate=15/1 ! "
                   "videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast ! h264parse ! queue ! "
                   "mp4mux name=mux ! filesink location=%3 "
                   "audiotestsrc is-live=true wave=sine ! audioconvert ! %4 ! aacparse ! queue ! mux.")
                   .arg(s.width())
                   .arg(s.height())
                   .arg(quoted(path), aac));
    if (!_pipeline)
      throw CameraException(QStringLiteral("videoRecordingFailed"), QStringLiteral("no encoder"));
    gst_element_set_state(_pipeline, GST_STATE_PLAYING);
    GstState state = GST_STATE_NULL;
    // A state change can still be under way when the call above returns; this waits until it
    // settles or the time runs out.
    gst_element_get_state(_pipeline, &state, nullptr, kWait);
    _path = path;
    _service->recordings.append(path);
    co_return;
  }

  QCoro::Task<QString> _stopRecording() override {
    // Becomes null if the controller is deleted during the wait, which is checked before any
    // member is used again.
    QPointer<TestCameraController> self(this);
    TestCameraService* service = _service;
    if (service->stopAfterMs > 0) co_await clock::sleep(std::chrono::milliseconds(service->stopAfterMs));
    if (!self) throw CameraException(QStringLiteral("cameraReleased"));
    if (service->stopError) {
      // Stops the pipeline before the throw, so a failed stop does not leave it writing in the
      // background.
      stopPipeline(false);
      throw *service->stopError;
    }
    stopPipeline(true);
    // A scripted answer changes only the path that is returned; the file was still written to the
    // path from the start.
    const QString path = service->stopAnswer.value_or(_path);
    co_return path;
  }

 private:
  void stopPipeline(bool finish) {
    // Does nothing without a pipeline, so release and the destructor can both call it after a
    // normal stop.
    if (!_pipeline) return;
    if (finish) {
      // The muxer writes the MP4 index only at end of stream. The wait for the message on the bus
      // makes sure that it has reached the file before the pipeline is shut down.
      gst_element_send_event(_pipeline, gst_event_new_eos());
      GstBus* bus = gst_element_get_bus(_pipeline);
      GstMessage* msg =
          gst_bus_timed_pop_filtered(bus, kWait, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
      if (msg) gst_message_unref(msg);
      gst_object_unref(bus);
    }
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    gst_object_unref(_pipeline);
    _pipeline = nullptr;
  }

  TestCameraService* _service;
  CameraDescription _camera;
  bool _initialized = false;
  GstElement* _pipeline = nullptr;
  QString _path;
};

}  // namespace

TestCameraService::TestCameraService() {
  // Repeated calls do nothing, so it does not matter whether testCameraWorks ran first.
  gst_init(nullptr, nullptr);
  CameraService::install(this);
}

TestCameraService::~TestCameraService() {
  CameraService::install(nullptr);
}

QCoro::Task<QList<CameraDescription>> TestCameraService::cameras() {
  // A copy: g++ 12 moves from a member named in co_return.
  const QList<CameraDescription> copy = list;
  co_return copy;
}

std::unique_ptr<CameraController> TestCameraService::create(const CameraDescription& camera,
                                                            CameraPreset preset, bool) {
  ++created;
  opened.append(camera);
  presets.append(preset);
  auto c = std::make_unique<TestCameraController>(this, camera);
  // The caller owns the controller; this plain pointer is reset by the controller's destructor.
  last = c.get();
  return c;
}

// Looks up the installed elements by name without running a pipeline, and can be called without a
// service.
bool testCameraWorks() {
  gst_init(nullptr, nullptr);
  for (const char* name :
       {"videotestsrc", "audiotestsrc", "jpegenc", "x264enc", "h264parse", "aacparse", "mp4mux"}) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) return false;
    gst_object_unref(f);
  }
  return !aacEncoder().isEmpty();
}

}  // namespace lk::test
