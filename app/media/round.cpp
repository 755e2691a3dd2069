/*
 * Records a short video message in a circle inside a modal layer and answers its file and length,
 * or nothing. recordRound opens the layer and waits for it to close; the recorder keeps the time
 * and the buttons, while the camera view opens the device and hands over its controller. The
 * buttons, the stop notifier, the time limit and the camera ending by itself all lead to finish,
 * which runs once, decides whether the file is kept and answers through _close. Widgets can be
 * deleted while a coroutine waits, so a QPointer is checked before they are touched again.
 */
#include "media/round.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "base/i18n.h"
#include "base/platform.h"
#include "base/secrets.h"
#include "core/media_cache.h"
#include "kit/icons.h"
#include "kit/media.h"
#include "kit/theme.h"
#include "media/camera_capture.h"

namespace lk::round {

namespace {

constexpr int kRing = 4;
constexpr int kRingGap = 6;
// Room for the circle plus gap and ring on both sides: kCircle + 2 * (6 + 4) = kCircle + 20. The
// viewfinder draws the ring's outer edge exactly on this border at full scale, so a wider ring
// must be counted here or it is clipped.
constexpr int kFinder = kCircle + 2 * (kRingGap + kRing);
constexpr int kButton = 56;
constexpr int kButtonGap = 56;
constexpr int kHintsHeight = 52;
constexpr int kClockHeight = 28;
constexpr int kGap = 14;
constexpr int kWidth = 360;
constexpr QRgb kRingTrack = 0x33FFFFFF;
// The alpha byte 0x33 is 51 of 255, white at one fifth opacity. It has to go through
// QColor::fromRgba, as the plain QColor(QRgb) constructor ignores alpha.
constexpr QRgb kFaint = 0x33FFFFFF;

QString startError() {
  return i18n::tr(QStringLiteral("Camera access is needed for video messages"));
}

class RoundButton : public QAbstractButton {
 public:
  RoundButton(const QString& icon, const QString& tip, bool accent, QWidget* parent)
      : QAbstractButton(parent), _icon(icon), _accent(accent) {
    setToolTip(tip);
    setFixedSize(kButton, kButton);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The accent is looked up at paint time rather than stored. Disabling multiplies the fill's
    // own alpha, so the faint button drops from 0.2 to 0.08 and does not become stronger than it
    // was when enabled.
    QColor fill = _accent ? ChatTheme::chat(this).accent : QColor::fromRgba(kFaint);
    if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.4);
    p.setBrush(fill);
    p.drawEllipse(QRectF(rect()));
    QColor ink = Qt::white;
    if (!isEnabled()) ink.setAlphaF(0.5);
    icons::paint(p, QRectF(rect()), _icon, 26, ink);
  }

 private:
  QString _icon;
  bool _accent;
};

}  // namespace

// ---- viewfinder: the circle, its ring and what it holds

class RoundRecorder::Viewfinder : public QWidget {
 public:
  // Draws only the ring, the dark disc and the error text. The live picture is a sibling widget
  // that _layout places over circle(), and it is created later, so it lies on top until _sync
  // hides it.
  explicit Viewfinder(RoundRecorder* owner) : QWidget(owner), _owner(owner) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QRectF circle() const {
    const double side = kCircle * _scale;
    return QRectF((width() - side) / 2, (height() - side) / 2, side, side);
  }
  void setScale(double s, double opacity) {
    _scale = s;
    _opacity = opacity;
    update();
  }
  double opacity() const { return _opacity; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(_opacity);
    const QRectF c = circle();
    // The pen is centred on its path, so the radius takes the gap plus half the ring: 6 + 2 = 8
    // beyond the circle at full scale.
    const double ringRadius = c.width() / 2 + (kRingGap + kRing / 2.0) * _scale;
    const QPointF centre = c.center();
    p.setPen(QPen(QColor::fromRgba(kRingTrack), kRing * _scale));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, ringRadius, ringRadius);
    const double progress = std::clamp(double(_owner->elapsedMs()) / double(kMaxMs), 0.0, 1.0);
    if (progress > 0) {
      QPen pen(Qt::white, kRing * _scale);
      pen.setCapStyle(Qt::RoundCap);
      p.setPen(pen);
      const QRectF ring(centre.x() - ringRadius, centre.y() - ringRadius, 2 * ringRadius, 2 * ringRadius);
      // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. Starting
      // at 90 * 16 puts the start at the top and the minus sign runs it clockwise: a progress of
      // 0.25 gives a span of -1440, a quarter turn.
      p.drawArc(ring, 90 * 16, -int(std::lround(progress * 360 * 16)));
    }
    const bool holdsCamera = !_owner->error() && _owner->path();
    if (!holdsCamera) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0x10, 0x10, 0x10));
      p.drawEllipse(c);
    }
    if (_owner->error()) {
      QFont f = font();
      f.setPixelSize(15);
      p.setFont(f);
      p.setPen(Qt::white);
      p.drawText(c.adjusted(36, 0, -36, 0), Qt::AlignCenter | Qt::TextWordWrap, *_owner->error());
    }
  }

 private:
  RoundRecorder* _owner;
  double _scale = 1;
  double _opacity = 1;
};

// ---- the hold hints

class RoundRecorder::Hints : public QWidget {
 public:
  // Holds no state of its own: the recorder derives text opacity, shift and lock icon from the
  // slide notifier, and each change there only asks for a repaint.
  explicit Hints(RoundRecorder* owner) : QWidget(owner), _owner(owner) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!_owner->hintsShown()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QFont f = font();
    f.setPixelSize(14);
    p.setFont(f);
    const QFontMetricsF m(f);
    const double line = height() / 2.0;
    // Slide left to cancel.
    {
      const QString text = i18n::tr(QStringLiteral("Slide left to cancel"));
      // Icon 18, gap 6, then the text, centred as one group before the shift is added. The text
      // therefore starts at x + 24, and both numbers must change together.
      const double w = 18 + 6 + m.horizontalAdvance(text);
      const double x = (width() - w) / 2 + _owner->cancelShift();
      p.setOpacity(_owner->cancelOpacity());
      icons::paint(p, QRectF(x, 0, 18, line), QStringLiteral("chevron_left"), 18, Qt::white);
      p.setPen(Qt::white);
      p.drawText(QRectF(x + 24, 0, w, line), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
    // Slide up to let go.
    {
      const QString text = i18n::tr(QStringLiteral("Slide up to let go"));
      // The lock takes 18, the arrow starts at 20 and the text at 46, which is the 18 + 18 + 10
      // reserved here.
      const double w = 18 + 18 + 10 + m.horizontalAdvance(text);
      const double x = (width() - w) / 2;
      p.setOpacity(_owner->lockOpacity());
      icons::paint(p, QRectF(x, line, 18, line),
                   _owner->lockClosed() ? QStringLiteral("lock") : QStringLiteral("lock_open"), 18,
                   Qt::white);
      icons::paint(p, QRectF(x + 20, line, 18, line), QStringLiteral("arrow_up"), 16, Qt::white);
      p.setPen(Qt::white);
      p.drawText(QRectF(x + 46, line, w, line), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
  }

 private:
  RoundRecorder* _owner;
};

// ---- folder

QString folder() {
  const QString path = MediaCache::folder() + QStringLiteral("/round");
  makePrivateFolder(path);
  return path;
}

// ---- camera view

RoundCameraView::RoundCameraView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  _preview = new CameraPreview(BoxFit::cover, this);
  _preview->setMirrored(true);
  _preview->setCircle(true);
  // Queued so that the owner can connect to ready and failed first; a QCoro task starts running at
  // once, so an early failure could otherwise be emitted with nobody listening. If the view dies
  // before then, Qt drops the call.
  QMetaObject::invokeMethod(
      this, [this] { detached(_open()); }, Qt::QueuedConnection);
}

RoundCameraView::~RoundCameraView() {
  if (!_controller) return;
  // Ownership moves into the coroutine's by-value parameter, which lives in its frame until the
  // release is over. A capture would not do, because the lambda object itself is gone after this
  // statement.
  CameraController* c = _controller.release();
  // Released off this view; a recording still going is stopped first.
  detached([](std::unique_ptr<CameraController> owned) -> QCoro::Task<> {
    try {
      if (owned->isRecording()) co_await owned->stopVideoRecording();
      co_await owned->release();
    } catch (const std::exception& e) {
      qWarning().noquote() << "round camera release failed:" << e.what();
    }
  }(std::unique_ptr<CameraController>(c)));
}

void RoundCameraView::resizeEvent(QResizeEvent*) {
  _preview->setGeometry(rect());
}

QCoro::Task<> RoundCameraView::_open() {
  QPointer<RoundCameraView> self(this);
  // Stays local until the camera is fully set up, so _controller is either null or initialized,
  // and a view deleted halfway leaves the controller here to be released.
  std::unique_ptr<CameraController> controller;
  try {
    const QList<CameraDescription> cameras = co_await CameraService::current().cameras();
    if (!self) co_return;
    if (cameras.isEmpty()) throw CameraException(QStringLiteral("noCamera"), startError());
    controller = CameraService::current().create(cameras.first(), CameraPreset::medium, true);
    co_await controller->initialize();
    // A failure to set the flash mode is swallowed on its own, so it does not end the opening as
    // the outer handler would.
    try {
      co_await controller->setFlashMode(FlashMode::off);
    } catch (const std::exception&) {
    }
    if (!self) {
      co_await controller->release();
      co_return;
    }
    _controller = std::move(controller);
    connect(_controller.get(), &CameraController::frameChanged, _preview, &CameraPreview::setFrame);
    // Shows the frame the controller already has; the connection above delivers only later ones.
    _preview->setFrame(_controller->frame());
    Q_EMIT ready(_controller.get());
  } catch (const std::exception& e) {
    qWarning().noquote() << "round camera failed:" << e.what();
    if (controller) detached(controller->release());
    if (self) Q_EMIT failed(QString::fromUtf8(e.what()));
  }
}

// ---- recorder

RoundRecorder::RoundRecorder(OnDone onDone, LockNotifier* locked, SlideNotifier* slide, StopNotifier* stop,
                             QWidget* parent)
    : QWidget(parent), _onDone(std::move(onDone)), _locked(locked), _slide(slide), _stop(stop) {
  setObjectName(QStringLiteral("roundRecorder"));
  _viewfinder = new Viewfinder(this);
  auto* clockLabel = new QLabel(this);
  clockLabel->setObjectName(QStringLiteral("roundClock"));
  clockLabel->setAlignment(Qt::AlignCenter);
  clockLabel->setStyleSheet(QStringLiteral("color: white; font-size: 17px; font-weight: 600;"));
  _clock = clockLabel;
  _hints = new Hints(this);
  auto* cancel = new RoundButton(QStringLiteral("close"), i18n::tr(QStringLiteral("Cancel")), false, this);
  connect(cancel, &QAbstractButton::clicked, this, [this] { detached(finish(false)); });
  _cancel = cancel;
  auto* send = new RoundButton(QStringLiteral("send"), i18n::tr(QStringLiteral("Send")), true, this);
  connect(send, &QAbstractButton::clicked, this, [this] { detached(finish(true)); });
  _send = send;
  setFixedSize(kWidth, kFinder + kGap + kClockHeight + kGap + kHintsHeight + kGap + kButton);

  _ticker.setSingleShot(false);
  connect(&_ticker, &Timer::timeout, this, [this] { _tick(); });
  if (_locked) connect(_locked, &LockNotifier::changed, this, [this] { _sync(); });
  if (_slide) connect(_slide, &SlideNotifier::changed, this, [this] { _hints->update(); });
  if (_stop) {
    connect(_stop, &StopNotifier::changed, this, [this] { _onStop(); });
    // The notifier may have fired before the connection existed, so its value is read too. The
    // call is queued because finish can answer at once, and _onDone must not run while the
    // recorder and its layer are still being constructed.
    if (_stop->value() != 0)
      QMetaObject::invokeMethod(
          this, [this] { _onStop(); }, Qt::QueuedConnection);
  }
  // Named by the clock, so recordings started at different times do not share a file.
  _path = folder() + QStringLiteral("/round-%1.mp4").arg(clock::now());
  _camera = new RoundCameraView(this);
  connect(_camera, &RoundCameraView::ready, this, [this](CameraController* c) { _onReady(c); });
  // The signal's own text is ignored in favour of the translated message. After finish has begun,
  // an error no longer matters and must not change the display.
  connect(_camera, &RoundCameraView::failed, this, [this] {
    if (_finishing || _closed) return;
    _error = startError();
    _sync();
  });
  // Needs the clock, buttons, hints and camera view to exist, so it stays last.
  _sync();
}

// After _close the file has been answered or removed, so it is deleted here only while unanswered.
// A finish still waiting sees its QPointer cleared and removes the file itself, as the camera may
// write it after this point.
RoundRecorder::~RoundRecorder() {
  // Torn down unanswered (its window went): the recording is not kept.
  if (!_closed && _path) QFile::remove(*_path);
  _closed = true;
  _ticker.stop();
}

void RoundRecorder::setGrow(double t) {
  _grow = std::clamp(t, 0.0, 1.0);
  _layout();
}

// Returns 0 until the camera has really started, which finish takes as nothing recorded. Once
// _stoppedAt is set the value is frozen, and the max keeps a clock set backwards from giving a
// negative time.
qint64 RoundRecorder::elapsedMs() const {
  if (!_startedAt) return 0;
  return std::max<qint64>(0, _stoppedAt.value_or(clock::now()) - *_startedAt);
}

QWidget* RoundRecorder::viewfinder() const {
  return _viewfinder;
}

QString RoundRecorder::clockShown() const {
  return static_cast<QLabel*>(_clock)->text();
}

// The hints describe a held gesture, so they need a stop notifier and disappear once the recording
// is locked or has failed.
bool RoundRecorder::hintsShown() const {
  return _stop && !_error && !(_locked && _locked->value());
}

// Fades from 1 to 0.15 over a leftward slide of kCancelSlide: halfway gives 1 - 0.85 * 0.5 =
// 0.575. Sliding right, or having no notifier, leaves it at 1.
double RoundRecorder::cancelOpacity() const {
  const double dx = _slide ? _slide->value().x() : 0;
  return 1 - 0.85 * std::clamp(-dx / kCancelSlide, 0.0, 1.0);
}

// The text follows the finger at 0.55 of its distance and stops once kCancelSlide is reached; it
// does not move right.
double RoundRecorder::cancelShift() const {
  const double dx = _slide ? _slide->value().x() : 0;
  return 0.55 * std::clamp(dx, -kCancelSlide, 0.0);
}

// Upward is negative y, hence the sign change. The hint brightens from 0.55 at rest to 1 at
// kLockSlide, with 0.775 halfway.
double RoundRecorder::lockOpacity() const {
  const double dy = _slide ? _slide->value().y() : 0;
  return 0.55 + 0.45 * std::clamp(-dy / kLockSlide, 0.0, 1.0);
}

bool RoundRecorder::lockClosed() const {
  const double dy = _slide ? _slide->value().y() : 0;
  return std::clamp(-dy / kLockSlide, 0.0, 1.0) > kLockClosedAt;
}

void RoundRecorder::_onReady(CameraController* controller) {
  if (_finishing || _closed) return;
  _controller = controller;
  // The camera ending on its own counts as a send, just as reaching the time limit does in _tick.
  connect(controller, &CameraController::endedByItself, this, [this] {
    if (_finishing || _closed) return;
    detached(finish(true));
  });
  detached(_record(controller));
}

// The clock starts only after startVideoRecording returns, so the camera's start-up time is not
// counted. A failed start shows the error instead of closing, unless the user has already
// finished.
QCoro::Task<> RoundRecorder::_record(CameraController* controller) {
  QPointer<RoundRecorder> self(this);
  QPointer<CameraController> alive(controller);
  try {
    co_await controller->startVideoRecording(*_path, kMaxMs);
  } catch (const std::exception& e) {
    qWarning().noquote() << "round recording failed:" << e.what();
    if (!self || _finishing) co_return;
    _error = startError();
    _sync();
    co_return;
  }
  if (!self) co_return;
  // finish ran while the camera was starting, saw an elapsed time of 0 and answered without
  // stopping anything, so the stop and the removal fall to this coroutine.
  if (_finishing) {
    // Ended before the camera began: nothing is kept.
    if (alive) {
      const std::optional<QString> dropped = co_await alive->stopVideoRecording();
      if (dropped) QFile::remove(*dropped);
    }
    co_return;
  }
  _startedAt = clock::now();
  _ticker.start(kTickMs);
  _sync();
}

// A positive value sends, anything else discards. After an error the notifier is ignored, so
// releasing the hold does not close the layer before the message is read; the cancel button still
// does.
void RoundRecorder::_onStop() {
  if (_error || !_stop) return;
  detached(finish(_stop->value() > 0));
}

void RoundRecorder::_tick() {
  if (_finishing || _closed) return;
  // The camera got the same limit when it started; whichever notices first calls finish, and the
  // second call does nothing.
  if (elapsedMs() >= kMaxMs) {
    detached(finish(true));
    return;
  }
  _sync();
}

QCoro::Task<> RoundRecorder::finish(bool send) {
  if (_finishing || _closed) co_return;
  // Set before the first co_await, so a second click, tick or notifier change during the wait
  // returns at the guard above.
  _finishing = true;
  _ticker.stop();
  const qint64 elapsed = elapsedMs();
  // Rebuilt from the measured length instead of reading the clock again, so the time shown, the
  // ring and the answer agree.
  if (_startedAt) _stoppedAt = _startedAt.value() + elapsed;
  _sync();
  QPointer<RoundRecorder> self(this);
  if (elapsed == 0) {
    if (_path) QFile::remove(*_path);
    _close(std::nullopt);
    co_return;
  }
  // A local copy, since _path cannot be read once the recorder is deleted. It also serves as the
  // fallback when the stop fails or returns no path.
  std::optional<QString> path = _path;
  if (_controller) {
    try {
      const std::optional<QString> stopped = co_await _controller->stopVideoRecording();
      if (stopped && !stopped->isEmpty()) path = stopped;
    } catch (const std::exception& e) {
      qWarning().noquote() << "round stop failed:" << e.what();
    }
  }
  // The destructor's removal may have come before the camera finished writing, so the file is
  // removed again here.
  if (!self) {
    if (path) QFile::remove(*path);
    co_return;
  }
  if (send && path) {
    // Waits until two checks in a row see the same non-zero size: sizes 0, 4000, 9000, 9000 would
    // end the loop at the fourth. The -1 keeps the first check from matching. After kSettleChecks
    // the loop gives up without a last wait, and the file is used as it is.
    qint64 previous = -1;
    for (int check = 1; check <= kSettleChecks; ++check) {
      const QFileInfo info(*path);
      const qint64 size = info.exists() ? info.size() : 0;
      if (size > 0 && size == previous) break;
      previous = size;
      if (check == kSettleChecks) break;
      co_await clock::sleep(kSettleWait);
      if (!self) {
        QFile::remove(*path);
        co_return;
      }
    }
  }
  std::optional<RoundResult> result;
  // The comparison is strict, so a recording of exactly kShortestMs is dropped like a shorter one.
  // The duration answered is the measured time, not one read from the file.
  if (send && path && elapsed > kShortestMs) {
    const QFileInfo info(*path);
    if (info.exists() && info.size() > 0) result = RoundResult{*path, elapsed};
  }
  // What is not answered is not kept.
  if (!result && path) QFile::remove(*path);
  // Only the owner may read or write a kept recording.
  if (result) QFile::setPermissions(result->path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  _close(std::move(result));
}

void RoundRecorder::_close(std::optional<RoundResult> result) {
  if (_closed) return;
  // Set before the callback, which closes the layer: anything that comes back in meanwhile finds
  // the recorder closed, and the destructor leaves the answered file alone.
  _closed = true;
  _ticker.stop();
  // The notifiers come from the caller and can go on changing after the answer, so they are cut
  // off here.
  if (_locked) disconnect(_locked, nullptr, this, nullptr);
  if (_stop) disconnect(_stop, nullptr, this, nullptr);
  if (_slide) disconnect(_slide, nullptr, this, nullptr);
  // Stays the last step, and finish touches no member after it, because the callback may lead to
  // this object's deletion.
  if (_onDone) _onDone(std::move(result));
}

// Brings the children in line with the state and can be called at any time after construction.
// Hiding the camera on an error uncovers the message drawn in the viewfinder beneath it.
void RoundRecorder::_sync() {
  static_cast<QLabel*>(_clock)->setText(media::clock(elapsedMs()));
  _send->setEnabled(running() && !_finishing);
  _camera->setVisible(!_error && _path);
  _hints->setVisible(hintsShown());
  _viewfinder->update();
  _hints->update();
  _send->update();
}

void RoundRecorder::_layout() {
  // Growth 0 gives kGrowFrom and growth 1 gives full size. Only the circle and ring scale; the
  // rows below keep their places, as the viewfinder widget itself stays kFinder wide.
  const double scale = kGrowFrom + (1 - kGrowFrom) * _grow;
  _viewfinder->setGeometry((width() - kFinder) / 2, 0, kFinder, kFinder);
  _viewfinder->setScale(scale, _grow);
  // Read after setScale, since circle() depends on the scale, and moved from the viewfinder's
  // coordinates into the recorder's.
  const QRectF c = _viewfinder->circle().translated(_viewfinder->pos());
  _camera->setGeometry(c.toAlignedRect());
  int y = kFinder + kGap;
  _clock->setGeometry(0, y, width(), kClockHeight);
  y += kClockHeight + kGap;
  _hints->setGeometry(0, y, width(), kHintsHeight);
  y += kHintsHeight + kGap;
  // Centres the two buttons as a pair: (360 - 112 - 56) / 2 = 96, so cancel starts at 96 and send
  // at 208, which leaves 96 on the right as well.
  const int left = (width() - 2 * kButton - kButtonGap) / 2;
  _cancel->move(left, y);
  _send->move(left + kButton + kButtonGap, y);
}

void RoundRecorder::resizeEvent(QResizeEvent*) {
  _layout();
}

// ---- layer

RoundLayer::RoundLayer(QWidget* context, LockNotifier* locked, SlideNotifier* slide, StopNotifier* stop)
    : ModalLayer(context, Options{QColor::fromRgba(kBackdrop), false, kGrow, std::nullopt}) {
  setObjectName(QStringLiteral("roundLayer"));
  _recorder = new RoundRecorder(
      [this](std::optional<RoundResult> result) {
        // The answer must be complete before close(), because recordRound wakes on the closing and
        // then only peeks at the answer.
        _answer.complete(result);
        close();
      },
      locked, slide, stop);
  setPanel(_recorder);
  _recorder->setGrow(0);
}

// Feeds the layer's progress to the recorder, so the circle grows and fades in with the layer.
void RoundLayer::place() {
  if (!_recorder) return;
  _recorder->move((width() - _recorder->width()) / 2, (height() - _recorder->height()) / 2);
  _recorder->setGrow(progress());
}

QCoro::Task<std::optional<RoundResult>> recordRound(QWidget* context, LockNotifier* locked,
                                                    SlideNotifier* slide, StopNotifier* stop) {
  if (!context || !context->window()) co_return std::nullopt;
  // Without stop the notifiers have no caller to drive them.
  if (!stop) {
    locked = nullptr;
    slide = nullptr;
  }
  auto* layer = new RoundLayer(context, locked, slide, stop);
  // Both handles are taken before the wait, because the layer may be deleted by the time it ends
  // and must not be touched afterwards.
  const Completer<std::optional<RoundResult>> answer = layer->answer();
  const Completer<ModalLayer::Result> closed = layer->result();
  layer->open();
  // A layer torn down with its window answers nothing.
  QPointer<RoundLayer> alive(layer);
  const ModalLayer::Result gone = co_await closed.wait();
  Q_UNUSED(gone);
  if (const auto* got = answer.peek()) co_return *got;
  co_return std::nullopt;
}

}  // namespace lk::round
