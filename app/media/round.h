#pragma once
// The round video recorder: the camera picture in a circle with a progress
// ring and a clock, recorded straight into an MP4 of at most 60 s. As a
// dialog it ends with "Cancel" or "Send"; as an overlay the caller's
// press-and-hold drives it through three notifiers.

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "kit/overlay.h"

namespace lk {

class CameraController;
class CameraPreview;

namespace round {

inline constexpr qint64 kMaxMs = 60'000;
inline constexpr qint64 kTickMs = 50;
inline constexpr qint64 kShortestMs = 700;
inline constexpr int kSettleChecks = 25;
inline constexpr auto kSettleWait = std::chrono::milliseconds(200);
inline constexpr int kCircle = 300;
inline constexpr auto kGrow = std::chrono::milliseconds(260);
inline constexpr double kGrowFrom = 0.82;
inline constexpr double kCancelSlide = 120;
inline constexpr double kLockSlide = 70;
inline constexpr double kLockClosedAt = 0.6;
inline constexpr QRgb kBackdrop = 0xB8000000;  // black at 72 %

struct RoundResult {
  QString path;
  qint64 durationMs = 0;
};

// An integer that tells when it changes: 0 while the hold lasts, positive to send, negative to discard.
class StopNotifier : public QObject {
  Q_OBJECT
 public:
  int value() const { return _value; }
  void set(int v) {
    if (v == _value) return;
    _value = v;
    Q_EMIT changed(v);
  }
 Q_SIGNALS:
  void changed(int value);

 private:
  int _value = 0;
};

class LockNotifier : public QObject {
  Q_OBJECT
 public:
  bool value() const { return _value; }
  void set(bool v) {
    if (v == _value) return;
    _value = v;
    Q_EMIT changed(v);
  }
 Q_SIGNALS:
  void changed(bool value);

 private:
  bool _value = false;
};

// The pointer's movement since the hold began (x right, y down).
class SlideNotifier : public QObject {
  Q_OBJECT
 public:
  QPointF value() const { return _value; }
  void set(QPointF v) {
    if (v == _value) return;
    _value = v;
    Q_EMIT changed(v);
  }
 Q_SIGNALS:
  void changed(QPointF value);

 private:
  QPointF _value;
};

// The folder round recordings go to: private to the user (0700).
QString folder();

// Shows the recorder above the whole window: a dialog without stop, an
// overlay driven by the notifiers with it. Answers the recording, or nothing.
QCoro::Task<std::optional<RoundResult>> recordRound(QWidget* context, LockNotifier* locked = nullptr,
                                                    SlideNotifier* slide = nullptr,
                                                    StopNotifier* stop = nullptr);

// The camera view of the recorder: the default camera at the medium preset
// with audio, flash off, mirrored, covering a circle; hands its controller
// over once it is open.
class RoundCameraView : public QWidget {
  Q_OBJECT
 public:
  explicit RoundCameraView(QWidget* parent = nullptr);
  ~RoundCameraView() override;
  CameraController* controller() const { return _controller.get(); }

 Q_SIGNALS:
  void ready(lk::CameraController* controller);
  void failed(const QString& error);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QCoro::Task<> _open();
  CameraPreview* _preview;
  std::unique_ptr<CameraController> _controller;
};

// The recorder's column: viewfinder with ring, clock, hold hints, buttons.
class RoundRecorder : public QWidget {
  Q_OBJECT
 public:
  using OnDone = std::function<void(std::optional<RoundResult>)>;

  RoundRecorder(OnDone onDone, LockNotifier* locked, SlideNotifier* slide, StopNotifier* stop,
                QWidget* parent = nullptr);
  ~RoundRecorder() override;

  // 0..1 of the opening transition: the circle grows from 82 % and fades in.
  void setGrow(double t);

  qint64 elapsedMs() const;
  bool running() const { return _startedAt.has_value() && !_stoppedAt.has_value(); }
  const std::optional<QString>& path() const { return _path; }
  const std::optional<QString>& error() const { return _error; }
  bool finishing() const { return _finishing; }
  QString clockShown() const;
  // The hold hints: shown, the cancel line's opacity and shift, the lock's look.
  bool hintsShown() const;
  double cancelOpacity() const;
  double cancelShift() const;
  double lockOpacity() const;
  bool lockClosed() const;

  QWidget* cancelButton() const { return _cancel; }
  QWidget* sendButton() const { return _send; }
  QWidget* viewfinder() const;
  RoundCameraView* cameraView() const { return _camera; }

  // Ends the recording, sending it or not.
  QCoro::Task<> finish(bool send);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _onReady(CameraController* controller);
  QCoro::Task<> _record(CameraController* controller);
  void _onStop();
  void _tick();
  void _close(std::optional<RoundResult> result);
  void _sync();
  void _layout();

  OnDone _onDone;
  QPointer<LockNotifier> _locked;
  QPointer<SlideNotifier> _slide;
  QPointer<StopNotifier> _stop;
  std::optional<qint64> _startedAt;
  std::optional<qint64> _stoppedAt;
  Timer _ticker;
  std::optional<QString> _path;
  std::optional<QString> _error;
  bool _finishing = false;
  bool _closed = false;
  QPointer<CameraController> _controller;
  double _grow = 1;

  class Viewfinder;
  class Hints;
  Viewfinder* _viewfinder = nullptr;
  RoundCameraView* _camera = nullptr;
  QWidget* _clock = nullptr;
  Hints* _hints = nullptr;
  QWidget* _cancel = nullptr;
  QWidget* _send = nullptr;
};

// The layer that holds the recorder over the window.
class RoundLayer : public ModalLayer {
  Q_OBJECT
 public:
  RoundLayer(QWidget* context, LockNotifier* locked, SlideNotifier* slide, StopNotifier* stop);
  RoundRecorder* recorder() const { return _recorder; }
  // Completed once with what the recorder answered.
  const Completer<std::optional<RoundResult>>& answer() const { return _answer; }

 protected:
  void place() override;

 private:
  RoundRecorder* _recorder;
  Completer<std::optional<RoundResult>> _answer;
};

}  // namespace round

}  // namespace lk
