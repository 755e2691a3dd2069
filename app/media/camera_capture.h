#pragma once
// The computer's cameras: a service that lists them and makes controllers
// (live frames, flash, pictures, recordings with a length limit), and the
// full-screen camera page that takes one photo or video for its caller.

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "base/lifecycle.h"
#include "kit/completer.h"
#include "kit/fit.h"

namespace lk {

class VideoPlayer;

enum class CameraLens { front, back, external };
enum class FlashMode { off, autoFlash, always };
enum class CameraPreset { medium, high };

struct CameraDescription {
  QString id;
  QString name;
  CameraLens lens = CameraLens::external;
};

// A failure of the camera service: a code and an optional description.
class CameraException : public std::runtime_error {
 public:
  explicit CameraException(QString code, QString description = {});
  const QString& code() const { return _code; }
  const QString& description() const { return _description; }

 private:
  QString _code;
  QString _description;
};

// One open camera. Frames arrive on the UI thread through frameChanged.
class CameraController : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~CameraController() override;

  // Opens the camera; throws CameraException.
  virtual QCoro::Task<> initialize() = 0;
  virtual bool isInitialized() const = 0;
  // The size of the frames, as the sensor gives them.
  virtual QSize previewSize() const = 0;
  // Throws CameraException when the mode is not supported.
  virtual QCoro::Task<> setFlashMode(FlashMode mode) = 0;
  // Takes a picture into a new JPEG file and answers its path.
  virtual QCoro::Task<QString> takePicture() = 0;
  // Records video (with audio when the controller has it) into path, or into
  // a file of the controller's choosing when path is empty. With maxMs the
  // recording ends by itself after that long on the app clock and
  // endedByItself follows.
  QCoro::Task<> startVideoRecording(QString path = {}, std::optional<qint64> maxMs = std::nullopt);
  // Stops the recording; answers its file, or none when nothing was recording.
  QCoro::Task<std::optional<QString>> stopVideoRecording();
  bool isRecording() const { return _recording; }
  // Closes the camera; pending steps fail.
  virtual QCoro::Task<> release() = 0;

  const QImage& frame() const { return _frame; }

 Q_SIGNALS:
  void frameChanged(const QImage& frame);
  // A recording with a limit reached it; path holds the finished file.
  void endedByItself(const QString& path);

 protected:
  virtual QCoro::Task<> _startRecording(QString path) = 0;
  virtual QCoro::Task<QString> _stopRecording() = 0;
  void _setFrame(QImage frame);
  // A path for a new file of the given extension in the private camera folder.
  static QString _newFile(const QString& extension);

 private:
  QCoro::Task<> _endByItself();
  bool _recording = false;
  QImage _frame;
  Timer _limit;
};

class CameraService {
 public:
  virtual ~CameraService() = default;
  virtual QCoro::Task<QList<CameraDescription>> cameras() = 0;
  virtual std::unique_ptr<CameraController> create(const CameraDescription& camera, CameraPreset preset,
                                                   bool audio) = 0;

  // The service in use: Qt Multimedia unless one was installed.
  static CameraService& current();
  // Installs a replacement (nullptr restores Qt Multimedia); the caller keeps ownership.
  static void install(CameraService* service);
};

// Frames of a camera or player, drawn in a fit, optionally mirrored.
class CameraPreview : public QWidget {
  Q_OBJECT
 public:
  explicit CameraPreview(BoxFit fit, QWidget* parent = nullptr);
  void setFrame(const QImage& frame);
  void setMirrored(bool mirrored);
  void setCircle(bool circle);
  const QImage& frame() const { return _frame; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  BoxFit _fit;
  bool _mirrored = false;
  bool _circle = false;
  QImage _frame;
};

namespace camera_capture {

inline constexpr auto kShutterChange = std::chrono::milliseconds(160);
inline constexpr qint64 kClockTickMs = 1000;

// The recording clock: m:ss from whole seconds.
QString clockText(int seconds);
// A recording that ends neither in .mp4 nor in .mov (any case) gets .mp4 appended.
QString videoName(const QString& path);
// The index of the format a preset takes among a camera's resolutions: high
// the largest, medium the nearest to 640×480; -1 for none.
int pickFormat(const QList<QSize>& resolutions, CameraPreset preset);
// The error text of a failure while opening the camera.
QString openErrorText(const std::exception& error);

}  // namespace camera_capture

struct CameraShot {
  QString path;
  bool video = false;
  bool operator==(const CameraShot&) const = default;
};

// Pushes the camera page; answers the shot chosen with "Use", else nothing.
QCoro::Task<std::optional<CameraShot>> takeShot(QWidget* context);

class LifecycleWatcher;
class Animation;
class Spinner;

// The full-screen camera page on black: live preview, shutter (tap: photo,
// hold: video), flash and flip, then the shot with "Retake" and "Use".
class CameraPage : public QWidget {
  Q_OBJECT
 public:
  explicit CameraPage(QWidget* parent = nullptr);
  ~CameraPage() override;

  const QList<CameraDescription>& cameras() const { return _cameras; }
  int cameraIndex() const { return _index; }
  CameraController* controller() const { return _controller.get(); }
  const std::optional<QString>& error() const { return _error; }
  bool busy() const { return _busy; }
  bool recording() const { return _recording; }
  FlashMode flash() const { return _flash; }
  int seconds() const { return _seconds; }
  const std::optional<CameraShot>& shot() const { return _shot; }
  bool closed() const { return _closed; }

  // The controls, for tests and screenshots.
  QWidget* shutter() const { return _shutter; }
  QWidget* flipButton() const { return _flipButton; }
  QWidget* flashButton() const { return _flashButton; }
  QWidget* closeButton() const { return _closeButton; }
  QWidget* retakeButton() const { return _retake; }
  QWidget* useButton() const { return _use; }
  QString clockShown() const;
  QString hintShown() const;
  // What the shot view shows: the photo, or the preview player's current frame.
  QImage shotFrame() const;

  // Ends the page with a result (Use) or without (Close).
  void close(std::optional<CameraShot> shot);
  // The application lifecycle, as the page's watcher reports it.
  void onLifecycle(AppLifecycle state);

  QCoro::Task<> open();
  QCoro::Task<> photo();
  QCoro::Task<> startVideo();
  QCoro::Task<> stopVideo();
  QCoro::Task<> toggleFlash();
  QCoro::Task<> flip();
  QCoro::Task<> retake();
  void use();

 Q_SIGNALS:
  void finished(std::optional<lk::CameraShot> shot);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QCoro::Task<> _releaseController(bool wait);
  void _releasePlayer();
  void _showError(const QString& text);
  void _sync();
  void _layout();
  void _tick();

  QList<CameraDescription> _cameras;
  int _index = 0;
  std::unique_ptr<CameraController> _controller;
  std::optional<QString> _error;
  bool _busy = false;
  bool _recording = false;
  FlashMode _flash = FlashMode::off;
  Timer _clock;
  int _seconds = 0;
  std::optional<CameraShot> _shot;
  VideoPlayer* _player = nullptr;  // the recorded video under review
  bool _closed = false;
  bool _opening = false;
  quint64 _opens = 0;

  LifecycleWatcher* _lifecycle = nullptr;
  CameraPreview* _preview = nullptr;
  CameraPreview* _shotView = nullptr;
  Spinner* _spinner = nullptr;
  QWidget* _errorLabel = nullptr;
  QWidget* _closeButton = nullptr;
  QWidget* _flashButton = nullptr;
  QWidget* _pill = nullptr;
  QWidget* _hint = nullptr;
  QWidget* _shutter = nullptr;
  QWidget* _flipButton = nullptr;
  QWidget* _retake = nullptr;
  QWidget* _use = nullptr;
};

}  // namespace lk
