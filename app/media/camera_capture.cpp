/*
 * Runs a camera from the first listing of devices to a finished photo or video, with one page
 * showing every stage. takeShot() pushes the page, whose queued open() lists the cameras and
 * installs a controller; frames then travel from the controller's signal to the preview. photo()
 * and stopVideo() turn the result into _shot, and use() hands it back through finished. These
 * steps are coroutines on shared page state, so after a wait they check that the page still exists
 * and is not closed, and they pass state changes to the widgets through _sync(). Controllers being
 * dropped are moved into releaseLater(), which can outlive the page.
 */
#include "media/camera_capture.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdlib>

#include "base/engines.h"
#include "base/haptics.h"
#include "base/host.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "base/secrets.h"
#include "core/media_cache.h"
#include "kit/file_image.h"
#include "kit/hold.h"
#include "kit/icons.h"
#include "kit/motion.h"
#include "kit/navigator.h"
#include "kit/still_shown.h"
#include "kit/glass.h"
#include "kit/widgets.h"
#include "media/video_player.h"

namespace lk {

namespace {

// Stands in when liblk_media.so is missing: no cameras.
class MissingCameraService final : public CameraService {
 public:
  // The empty list makes CameraPage::open() show its "not available" error and return before it
  // would reach create().
  QCoro::Task<QList<CameraDescription>> cameras() override { co_return {}; }
  std::unique_ptr<CameraController> create(const CameraDescription&, CameraPreset, bool) override {
    throw CameraException(QStringLiteral("cameraNotFound"), QStringLiteral("The camera is not available."));
  }
};

// The Qt Multimedia service lives in liblk_media.so (media/camera_qt.cpp), loaded on the first use.
std::unique_ptr<CameraService> makeQtCameraService() {
  // Static, so the library function is looked up on the first call and the result is reused.
  static auto* make = engines::function<void(std::unique_ptr<CameraService>*)>("lk_media_make_camera_service",
                                                                               engines::Module::media);
  return engines::makeOr<CameraService>(make, [] { return std::make_unique<MissingCameraService>(); });
}

constexpr int kMargin = 16;
// How long a recorded video may take to open for review.
constexpr auto kReviewOpen = std::chrono::seconds(10);
constexpr int kRoundButton = 44;
constexpr int kFlipSlot = 48;
constexpr int kShutter = 76;
constexpr int kShotButtonHeight = 48;
constexpr int kHintGap = 14;
constexpr int kBottomGap = 28;
constexpr QRgb kRecordRed = 0xFFE53935;
// Black at 40% opacity: the top byte is alpha, 0x66 = 102 of 255. A pressed button uses 0x99,
// which is 60%. Both need QColor::fromRgba, since the plain QColor(QRgb) constructor ignores
// alpha.
constexpr QRgb kButtonFill = 0x66000000;

// Not owned. Whoever installed the service must install nullptr before destroying it, or current()
// would return a dangling reference.
CameraService* installed = nullptr;

// A round translucent button with a white icon.
class CircleButton : public QAbstractButton {
 public:
  CircleButton(const QString& icon, const QString& tip, int size, QWidget* parent)
      : QAbstractButton(parent), _icon(icon), _size(size) {
    setToolTip(tip);
    setFixedSize(size, size);
    setCursor(Qt::PointingHandCursor);
  }
  void setIcon(const QString& icon) {
    _icon = icon;
    update();
  }
  const QString& iconName() const { return _icon; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(isDown() ? 0x99000000 : kButtonFill));
    p.drawEllipse(QRectF(rect()));
    icons::paint(p, QRectF(rect()), _icon, _size * 0.5, Qt::white);
  }

 private:
  QString _icon;
  int _size;
};

// "Retake" (outlined) and "Use" (filled).
class ShotButton : public QAbstractButton {
 public:
  ShotButton(const QString& text, bool filled, QWidget* parent) : QAbstractButton(parent), _filled(filled) {
    setText(text);
    setFixedHeight(kShotButtonHeight);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The outline is 1.5 wide and centred on the edge of the box, so 0.75 falls outside it; the
    // inset of 1 keeps that inside the widget.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    // Half the height gives fully round ends: 48 - 2 = 46 high, so a radius of 23.
    const double r = box.height() / 2;
    if (_filled) {
      p.setPen(Qt::NoPen);
      p.setBrush(isDown() ? QColor(0xDD, 0xDD, 0xDD) : QColor(Qt::white));
    } else {
      p.setPen(QPen(Qt::white, 1.5));
      p.setBrush(QColor::fromRgba(isDown() ? 0x99000000 : kButtonFill));
    }
    p.drawRoundedRect(box, r, r);
    QFont f = font();
    f.setPixelSize(16);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(_filled ? QColor(Qt::black) : QColor(Qt::white));
    p.drawText(box, Qt::AlignCenter, text());
  }

 private:
  bool _filled;
};

// The shutter: a white ring around a white disc, or a red rounded square while recording.
class Shutter : public QWidget {
 public:
  Shutter(std::function<void()> onTap, std::function<void()> onHold, std::function<void()> onHoldEnd,
          QWidget* parent)
      : QWidget(parent),
        _onTap(std::move(onTap)),
        _onHold(std::move(onHold)),
        _onHoldEnd(std::move(onHoldEnd)),
        _change(camera_capture::kShutterChange, this) {
    setObjectName(QStringLiteral("shutter"));
    setFixedSize(kShutter, kShutter);
    setCursor(Qt::PointingHandCursor);
    _hold.setSingleShot(true);
    // Fires while the button is still down. From here on the press counts as a hold, and its
    // release will call _onHoldEnd instead of _onTap.
    connect(&_hold, &Timer::timeout, this, [this] {
      _held = true;
      if (_onHold) _onHold();
    });
    connect(&_change, &Animation::ticked, this, [this] { update(); });
  }
  void setRecording(bool recording) {
    // _sync() calls this on every refresh, including each tick of the recording clock, so an
    // unchanged value must not start the animation again.
    if (recording == _recording) return;
    _recording = recording;
    if (motion::animationsEnabled(this)) {
      recording ? _change.forward() : _change.reverse();
    } else {
      _change.setValue(recording ? 1 : 0);
      update();
    }
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    _pressed = true;
    _held = false;
    _hold.start(Hold::kLongPress);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton || !_pressed) return;
    // The position matters for a tap only: letting go outside the shutter cancels a tap but still
    // ends a hold.
    end(rect().contains(e->position().toPoint()));
  }
  // A shutter hidden in mid-press may get no release event. Ending the press here stops the timer,
  // so no hold starts on a hidden widget, and a hold already under way still gets its _onHoldEnd.
  void hideEvent(QHideEvent*) override {
    if (_pressed) end(false);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    p.setPen(QPen(Qt::white, 4));
    p.setBrush(Qt::NoBrush);
    // The ring's radius is 38 - 3 = 35 and its pen is 4 wide, so its outer edge is at 37, within
    // the 38 available.
    p.drawEllipse(c, kShutter / 2.0 - 3, kShutter / 2.0 - 3);
    // 0 is idle and 1 is recording; the values between blend size, corners and colour together. At
    // 0.5 the side is 43, the radius 21.5 - 13.5 * 0.5 = 14.75, and the fill is halfway from white
    // to red.
    const double t = _change.value();
    const double side = 56 - 26 * t;                      // disc 56 across, square 30
    const double radius = side / 2 - (side / 2 - 8) * t;  // corners 28 → 8
    QColor fill = QColor(Qt::white);
    const QColor red = QColor::fromRgba(kRecordRed);
    fill = QColor::fromRgbF(fill.redF() + (red.redF() - fill.redF()) * t,
                            fill.greenF() + (red.greenF() - fill.greenF()) * t,
                            fill.blueF() + (red.blueF() - fill.blueF()) * t);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(c.x() - side / 2, c.y() - side / 2, side, side), radius, radius);
  }

 private:
  // Tells a tap from a hold by the timer: still running means the press was short, already fired
  // means a hold. The flags are cleared before the callbacks run, because a callback can hide the
  // shutter, and hideEvent() would otherwise end the same press twice.
  void end(bool inside) {
    _pressed = false;
    if (_hold.isActive()) {
      _hold.stop();
      if (inside && _onTap) _onTap();
    } else if (_held) {
      _held = false;
      if (_onHoldEnd) _onHoldEnd();
    }
  }

  std::function<void()> _onTap;
  std::function<void()> _onHold;
  std::function<void()> _onHoldEnd;
  Timer _hold;
  Animation _change;
  bool _pressed = false;
  bool _held = false;
  bool _recording = false;
};

QString flashIcon(FlashMode mode) {
  switch (mode) {
    case FlashMode::autoFlash:
      return QStringLiteral("flash_auto");
    case FlashMode::always:
      return QStringLiteral("flash_on");
    case FlashMode::off:
      break;
  }
  return QStringLiteral("flash_off");
}

// One tap moves one step round the cycle off, auto, always, off.
FlashMode nextFlash(FlashMode mode) {
  switch (mode) {
    case FlashMode::off:
      return FlashMode::autoFlash;
    case FlashMode::autoFlash:
      return FlashMode::always;
    case FlashMode::always:
      break;
  }
  return FlashMode::off;
}

// A camera failure's description, else its code; any other error's own text.
QString failureText(const std::exception& e) {
  if (const auto* c = dynamic_cast<const CameraException*>(&e))
    return c->description().isEmpty() ? c->code() : c->description();
  return errorText(e);
}

// The navigator farthest out around context: full-screen pages cover the whole window.
Navigator* rootNavigator(QWidget* context) {
  // Climbs from each navigator to the one around its parent and keeps the last found. The result
  // is null when context is in no navigator, and takeShot() then answers nothing without showing a
  // page.
  Navigator* found = nullptr;
  for (Navigator* n = Navigator::of(context); n; n = Navigator::of(n->parentWidget()))
    found = n;
  return found;
}

// Takes the controller by value, so the coroutine's own frame keeps it alive until the camera has
// closed, even if the page is gone by then. A null controller is accepted, which lets callers move
// _controller in unchecked. Standard exceptions are logged and go no further, since most callers
// run this detached and have nobody to catch them.
QCoro::Task<> releaseLater(std::unique_ptr<CameraController> controller) {
  if (!controller) co_return;
  try {
    if (controller->isRecording()) {
      // A recording cut off this way is not kept.
      const std::optional<QString> dropped = co_await controller->stopVideoRecording();
      if (dropped) QFile::remove(*dropped);
    }
    co_await controller->release();
  } catch (const std::exception& e) {
    qWarning().noquote() << "camera release failed:" << e.what();
  }
}

}  // namespace

// The base class is built before the members, so both strings are read for the message before they
// are moved from.
CameraException::CameraException(QString code, QString description)
    : std::runtime_error((description.isEmpty() ? code : description).toStdString()),
      _code(std::move(code)),
      _description(std::move(description)) {}

// ---- controller

CameraController::~CameraController() = default;

QCoro::Task<> CameraController::startVideoRecording(QString path, std::optional<qint64> maxMs) {
  if (_recording)
    throw CameraException(QStringLiteral("videoRecordingFailed"), QStringLiteral("Already recording"));
  if (path.isEmpty()) path = _newFile(QStringLiteral("mp4"));
  // The controller can be destroyed while the recording starts; without this guard the lines after
  // the wait would write to a dead object.
  QPointer<CameraController> self(this);
  co_await _startRecording(path);
  if (!self) co_return;
  // Set only after _startRecording() has succeeded, so a start that throws leaves the controller
  // able to try again.
  _recording = true;
  if (maxMs) {
    _limit.setSingleShot(true);
    // The timer is reused for each recording. Without dropping the old connection, a second
    // limited recording would call _endByItself() twice.
    disconnect(&_limit, nullptr, this, nullptr);
    connect(&_limit, &Timer::timeout, this, [this] { detached(_endByItself()); });
    // A negative limit counts as 0 and ends the recording as soon as the timer can fire.
    _limit.start(std::max<qint64>(0, *maxMs));
  }
}

QCoro::Task<std::optional<QString>> CameraController::stopVideoRecording() {
  if (!_recording) co_return std::nullopt;
  // Cleared before the wait, so when a manual stop and the length limit meet, the later one gets
  // nullopt and does not stop the recorder a second time.
  _recording = false;
  _limit.stop();
  QString path = co_await _stopRecording();
  // Only the owner may read or write the finished recording. From the wait onward only the local
  // path is used, so no check that the controller still exists is needed.
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  co_return path;
}

QCoro::Task<> CameraController::_endByItself() {
  QPointer<CameraController> self(this);
  const std::optional<QString> path = co_await stopVideoRecording();
  // path is empty when another stop came first; the signal is then left out, because that caller
  // already has the file.
  if (self && path) Q_EMIT endedByItself(*path);
}

void CameraController::_setFrame(QImage frame) {
  _frame = std::move(frame);
  Q_EMIT frameChanged(_frame);
}

QString CameraController::_newFile(const QString& extension) {
  const QString folder = MediaCache::folder() + QStringLiteral("/camera");
  makePrivateFolder(folder);
  // Finds a free name but does not create the file. The counter separates shots with the same
  // clock value: if the name ending in -0 exists, -1 is tried next.
  for (int i = 0;; ++i) {
    const QString path = folder + QStringLiteral("/shot-%1-%2.%3").arg(clock::now()).arg(i).arg(extension);
    if (!QFile::exists(path)) return path;
  }
}

// ---- service

CameraService& CameraService::current() {
  // Checked on every call, so a replacement takes effect at once. The Qt service is built on the
  // first call that finds none installed, then kept for the life of the process.
  if (installed) return *installed;
  static std::unique_ptr<CameraService> qt = makeQtCameraService();
  return *qt;
}

void CameraService::install(CameraService* service) {
  installed = service;
}

// ---- preview

CameraPreview::CameraPreview(BoxFit fit, QWidget* parent) : QWidget(parent), _fit(fit) {
  // Mouse events pass through to the widget beneath, so a preview never takes a click itself.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CameraPreview::setFrame(const QImage& frame) {
  _frame = frame;
  update();
}

void CameraPreview::setMirrored(bool mirrored) {
  _mirrored = mirrored;
  update();
}

void CameraPreview::setCircle(bool circle) {
  _circle = circle;
  update();
}

void CameraPreview::paintEvent(QPaintEvent*) {
  if (_frame.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  if (_circle) {
    QPainterPath clip;
    clip.addEllipse(box);
    p.setClipPath(clip);
  } else {
    p.setClipRect(box);
  }
  if (_mirrored) {
    // The shift and the negative scale together map x to width - x: in a box 400 wide, x = 100 is
    // drawn at 300. Without the shift the picture would land left of the widget.
    p.translate(box.width(), 0);
    p.scale(-1, 1);
  }
  p.drawImage(fit::place(QSizeF(_frame.size()), box, _fit), _frame);
}

// ---- helpers

namespace camera_capture {

QString clockText(int seconds) {
  // Minutes are not split into hours: 5 gives 0:05, 75 gives 1:15 and 3600 gives 60:00. Negative
  // input shows as 0:00.
  seconds = std::max(0, seconds);
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString videoName(const QString& path) {
  // The lower-case copy serves the comparison only, so "a.MOV" comes back unchanged, while "a"
  // becomes "a.mp4".
  const QString lower = path.toLower();
  if (lower.endsWith(QLatin1String(".mp4")) || lower.endsWith(QLatin1String(".mov"))) return path;
  return path + QStringLiteral(".mp4");
}

int pickFormat(const QList<QSize>& resolutions, CameraPreset preset) {
  int best = -1;
  qint64 score = 0;
  for (int i = 0; i < resolutions.size(); ++i) {
    const QSize s = resolutions.at(i);
    // Both presets are scored so that the larger value wins. High uses the area, in 64 bits so
    // that the product cannot overflow. Medium uses the negated distance: 640×480 scores 0,
    // 800×600 scores -(160 + 120) = -280 and 320×240 scores -560.
    const qint64 value = preset == CameraPreset::high
                             ? qint64(s.width()) * s.height()
                             : -(std::llabs(qint64(s.width()) - 640) + std::llabs(qint64(s.height()) - 480));
    // The test for best < 0 accepts the first entry whatever its score; medium scores are at most
    // 0 and might otherwise never beat the starting value. Among equal scores the earliest entry
    // stays.
    if (best < 0 || value > score) {
      best = i;
      score = value;
    }
  }
  return best;
}

QString openErrorText(const std::exception& error) {
  if (const auto* c = dynamic_cast<const CameraException*>(&error)) {
    // contains() is case sensitive here, hence the two spellings. A refused permission gets advice
    // the user can act on; other failures keep their own text.
    if (c->code().contains(QLatin1String("Denied")) || c->code().contains(QLatin1String("denied")))
      return i18n::tr(QStringLiteral("Allow access to the camera in the system settings."));
  }
  return failureText(error);
}

}  // namespace camera_capture

// ---- page

CameraPage::CameraPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("cameraPage"));
  // Tells Qt not to clear the background, which obliges paintEvent() to fill the whole rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Child widgets stack in the order they are created, so the two picture views come first and the
  // controls made later lie on top of them.
  _preview = new CameraPreview(BoxFit::cover, this);
  _shotView = new CameraPreview(BoxFit::contain, this);
  _spinner = new Spinner(this);
  auto* error = new QLabel(this);
  error->setObjectName(QStringLiteral("cameraError"));
  error->setAlignment(Qt::AlignCenter);
  error->setWordWrap(true);
  error->setStyleSheet(QStringLiteral("color: white; font-size: 15px;"));
  _errorLabel = error;

  auto* close =
      new CircleButton(QStringLiteral("close"), i18n::tr(QStringLiteral("Close")), kRoundButton, this);
  close->setObjectName(QStringLiteral("cameraClose"));
  connect(close, &QAbstractButton::clicked, this, [this] { this->close(std::nullopt); });
  _closeButton = close;
  widgets::closeOnEscape(this, [this] { this->close(std::nullopt); });
  // The close key keeps clear of the window's own buttons.
  connect(&host::windowControls(), &ObservableDouble::changed, this, [this] { _layout(); });
  auto* flash = new CircleButton(flashIcon(_flash), i18n::tr(QStringLiteral("Flash")), kRoundButton, this);
  flash->setObjectName(QStringLiteral("flash"));
  connect(flash, &QAbstractButton::clicked, this, [this] { detached(toggleFlash()); });
  _flashButton = flash;

  auto* pill = new QLabel(this);
  pill->setObjectName(QStringLiteral("recordingClock"));
  pill->setAlignment(Qt::AlignCenter);
  pill->setStyleSheet(
      QStringLiteral("color: white; background: #E53935; border-radius: 12px; padding: 2px 12px;"
                     " font-size: 15px; font-weight: 600;"));
  _pill = pill;

  auto* hint = new QLabel(i18n::tr(QStringLiteral("Tap for a photo, hold for a video")), this);
  hint->setAlignment(Qt::AlignCenter);
  hint->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.85); font-size: 14px;"));
  _hint = hint;

  _shutter = new Shutter([this] { detached(photo()); }, [this] { detached(startVideo()); },
                         [this] { detached(stopVideo()); }, this);
  auto* flip = new CircleButton(QStringLiteral("camera_switch"), i18n::tr(QStringLiteral("Switch camera")),
                                kFlipSlot, this);
  flip->setObjectName(QStringLiteral("flip"));
  connect(flip, &QAbstractButton::clicked, this, [this] { detached(this->flip()); });
  _flipButton = flip;

  auto* retake = new ShotButton(i18n::tr(QStringLiteral("Retake")), false, this);
  connect(retake, &QAbstractButton::clicked, this, [this] { detached(this->retake()); });
  _retake = retake;
  auto* useButton = new ShotButton(i18n::tr(QStringLiteral("Use")), true, this);
  connect(useButton, &QAbstractButton::clicked, this, [this] { use(); });
  _use = useButton;

  _clock.setSingleShot(false);
  connect(&_clock, &Timer::timeout, this, [this] { _tick(); });

  _lifecycle = new LifecycleWatcher(this, this);
  connect(_lifecycle, &LifecycleWatcher::changed, this, [this](AppLifecycle s) { onLifecycle(s); });

  _sync();
  // Queued, so that the code creating the page can connect to finished before the camera starts to
  // open. The call is dropped if the page is destroyed first.
  QMetaObject::invokeMethod(
      this, [this] { detached(open()); }, Qt::QueuedConnection);
}

CameraPage::~CameraPage() {
  // Covers a page destroyed without close(). After close() the player and the controller are
  // already null, and both release steps do nothing.
  _closed = true;
  _clock.stop();
  _releasePlayer();
  detached(releaseLater(std::move(_controller)));
}

QString CameraPage::clockShown() const {
  // isVisible() also depends on the parents, so a page that is not on screen gives an empty string
  // even while recording.
  return _pill->isVisible() ? static_cast<QLabel*>(_pill)->text() : QString();
}

QImage CameraPage::shotFrame() const {
  return _shotView->frame();
}

QString CameraPage::hintShown() const {
  return _hint->isVisible() ? static_cast<QLabel*>(_hint)->text() : QString();
}

void CameraPage::close(std::optional<CameraShot> shot) {
  if (_closed) return;
  // Set before anything else, so a second close() returns at once and steps still waiting see it
  // when they resume.
  _closed = true;
  still_shown::markClosed(this);
  _clock.stop();
  _releasePlayer();
  detached(releaseLater(std::move(_controller)));
  // Must come before the pop: takeShot() reads the stored answer once its push has finished.
  Q_EMIT finished(shot);
  Navigator* nav = Navigator::of(this);
  // Pops only when this page is on top, so another page lying above it is not removed by mistake.
  if (nav && nav->top() == this) nav->pop();
}

void CameraPage::onLifecycle(AppLifecycle state) {
  if (_closed) return;
  if (state == AppLifecycle::resumed) {
    // An error on show does not prevent this, so returning from the system settings after allowing
    // access tries the camera again. With a shot under review nothing is opened; retake() does
    // that if needed.
    if (!_controller && !_shot && !_opening) detached(open());
    return;
  }
  if (state == AppLifecycle::inactive || state == AppLifecycle::paused || state == AppLifecycle::hidden) {
    if (!_controller) return;
    // Without waiting; a recording in progress is dropped with it.
    _clock.stop();
    _recording = false;
    _busy = false;
    ++_opens;
    detached(releaseLater(std::move(_controller)));
    _preview->setFrame(QImage());
    _sync();
  }
}

QCoro::Task<> CameraPage::open() {
  if (_closed) co_return;
  QPointer<CameraPage> self(this);
  // Numbers this attempt, so that only the newest may install its controller. If a second open()
  // starts while the first is still initializing, the first finds run 1 against _opens 2 and
  // releases the camera it has just opened.
  const quint64 run = ++_opens;
  _opening = true;
  _sync();
  std::unique_ptr<CameraController> controller;
  try {
    // The list is fetched until one attempt finds cameras, then kept. Later opens therefore keep
    // the _index that flip() chose instead of going back to the default.
    if (_cameras.isEmpty()) {
      const QList<CameraDescription> list = co_await CameraService::current().cameras();
      if (!self || _closed) co_return;
      _cameras = list;
      // Starts with the first back camera, or with the first entry when none faces back.
      _index = 0;
      for (int i = 0; i < _cameras.size(); ++i) {
        if (_cameras.at(i).lens == CameraLens::back) {
          _index = i;
          break;
        }
      }
    }
    if (_cameras.isEmpty()) {
      _opening = false;
      _showError(i18n::tr(QStringLiteral("The camera is not available.")));
      co_return;
    }
    // Waits until the old camera has closed before creating the next controller, so this attempt
    // does not hold two devices open at once.
    co_await _releaseController(true);
    if (!self || _closed) co_return;
    controller = CameraService::current().create(_cameras.at(std::clamp<int>(_index, 0, _cameras.size() - 1)),
                                                 CameraPreset::high, true);
    co_await controller->initialize();
    // Flash support is optional: a camera that refuses the mode still opens, with the flash set
    // back to off.
    try {
      co_await controller->setFlashMode(_flash);
    } catch (const std::exception&) {
      if (self) _flash = FlashMode::off;
    }
    if (!self || _closed || run != _opens) {
      co_await releaseLater(std::move(controller));
      co_return;
    }
    _controller = std::move(controller);
    connect(_controller.get(), &CameraController::frameChanged, _preview, &CameraPreview::setFrame);
    // Frames that arrived during initialize() were sent before the connection existed, so the
    // latest one is copied over by hand.
    _preview->setFrame(_controller->frame());
    _error.reset();
    _opening = false;
    _sync();
  } catch (const std::exception& e) {
    // Detached because C++ does not allow co_await inside an exception handler.
    if (controller) detached(releaseLater(std::move(controller)));
    if (!self || _closed) co_return;
    if (run == _opens) _opening = false;
    _showError(camera_capture::openErrorText(e));
  }
}

QCoro::Task<> CameraPage::_releaseController(bool wait) {
  // Emptied before any wait, so photo(), startVideo() and toggleFlash() turn callers away while
  // the old camera closes.
  std::unique_ptr<CameraController> old = std::move(_controller);
  _preview->setFrame(QImage());
  if (!old) co_return;
  if (wait) {
    co_await releaseLater(std::move(old));
  } else {
    detached(releaseLater(std::move(old)));
  }
}

QCoro::Task<> CameraPage::photo() {
  if (!_controller || _busy || _recording || _closed) co_return;
  QPointer<CameraPage> self(this);
  // Keeps a second photo, a recording or a flip from starting until the picture has been taken and
  // decoded.
  _busy = true;
  _sync();
  detached(Haptics::play(Feel::press));
  try {
    const QString path = co_await _controller->takePicture();
    if (!self || _closed) {
      // Nobody is left to receive the picture, so its file is removed.
      QFile::remove(path);
      co_return;
    }
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // The page's size in physical pixels. Larger pictures are decoded at a reduced size to save
    // memory: 4000×3000 in a room of 1600×1000 is read as 1333×1000. Smaller ones are not
    // enlarged, and the file in _shot keeps its full resolution.
    const QSize room = this->size() * devicePixelRatioF();
    if (size.isValid() && !room.isEmpty() && (size.width() > room.width() || size.height() > room.height()))
      reader.setScaledSize(size.scaled(room, Qt::KeepAspectRatio));
    _shotView->setFrame(reader.read());
    _shot = CameraShot{path, false};
  } catch (const std::exception& e) {
    if (!self || _closed) co_return;
    _showError(failureText(e));
  }
  _busy = false;
  _sync();
}

QCoro::Task<> CameraPage::startVideo() {
  if (!_controller || _busy || _recording || _closed) co_return;
  QPointer<CameraPage> self(this);
  // Kept only to be compared after the wait; a lifecycle change may have released this controller
  // or put another in its place.
  CameraController* controller = _controller.get();
  try {
    co_await controller->startVideoRecording();
    if (!self || _closed || controller != _controller.get()) co_return;
    detached(Haptics::play(Feel::press));
    // The clock starts once the camera is really recording, so the time taken to start is not
    // counted.
    _seconds = 0;
    _clock.start(camera_capture::kClockTickMs);
    _recording = true;
    _sync();
  } catch (const std::exception& e) {
    if (!self || _closed) co_return;
    _showError(failureText(e));
  }
}

QCoro::Task<> CameraPage::stopVideo() {
  if (!_controller || !_recording || _closed) co_return;
  QPointer<CameraPage> self(this);
  _clock.stop();
  // Recording ends and busy begins before the wait, so a second stop is turned away and no photo
  // or flip can start while the file is being finished.
  _recording = false;
  _busy = true;
  _sync();
  detached(Haptics::play(Feel::release));
  try {
    const std::optional<QString> stopped = co_await _controller->stopVideoRecording();
    if (!self) co_return;
    if (!stopped) throw std::runtime_error("The recording was lost.");
    QString path = *stopped;
    const QString named = camera_capture::videoName(path);
    if (named != path) {
      // QFile::rename() does not overwrite, so a file already under the target name has to go
      // first.
      QFile::remove(named);
      if (!QFile::rename(path, named)) throw std::runtime_error("The recording could not be saved.");
      path = named;
    }
    if (_closed) co_return;
    _releasePlayer();
    _shotView->setFrame(QImage());
    _player = video_player::make().release();
    // The page becomes the owner as Qt parent, which is why the unique_ptr was released above.
    _player->setParent(this);
    VideoPlayer* player = _player;
    connect(player, &VideoPlayer::frameChanged, this, [this, player] {
      // Frames count only once the video is the current shot and this player is still the current
      // one; late frames from a replaced player are ignored.
      if (_shot && _shot->video && _player == player) _shotView->setFrame(player->image());
    });
    QCoro::Task<> opening = player->open(QUrl::fromLocalFile(path), kReviewOpen);
    co_await std::move(opening);
    if (!self || _closed || _player != player) co_return;
    player->setLooping(true);
    player->play();
    // Set only after the player has opened the file, so _sync() does not show "Use" for a video
    // that failed to open.
    _shot = CameraShot{path, true};
  } catch (const std::exception& e) {
    if (!self || _closed) co_return;
    _showError(failureText(e));
  }
  _busy = false;
  _sync();
}

QCoro::Task<> CameraPage::toggleFlash() {
  if (!_controller || _closed) co_return;
  QPointer<CameraPage> self(this);
  const FlashMode next = nextFlash(_flash);
  try {
    // _flash changes only after the camera has accepted the mode, so the icon shows what is really
    // set.
    co_await _controller->setFlashMode(next);
  } catch (const std::exception&) {
    co_return;
  }
  if (!self || _closed) co_return;
  _flash = next;
  detached(Haptics::play(Feel::toggle));
  _sync();
}

QCoro::Task<> CameraPage::flip() {
  if (_cameras.size() < 2 || _recording || _busy || _closed) co_return;
  detached(Haptics::play(Feel::select));
  // Wraps round: with three cameras, index 2 is followed by 0.
  _index = (_index + 1) % int(_cameras.size());
  co_await open();
}

QCoro::Task<> CameraPage::retake() {
  _releasePlayer();
  _shot.reset();
  _shotView->setFrame(QImage());
  _sync();
  // The camera normally stays open during the review. It is missing here if the application went
  // to the background meanwhile.
  if (!_controller) co_await open();
}

void CameraPage::use() {
  if (!_shot || _closed) return;
  detached(Haptics::play(Feel::success));
  close(_shot);
}

void CameraPage::_releasePlayer() {
  if (_player) {
    _player->pause();
    // Deletion waits for the event loop, so code now running inside the player does not lose its
    // object. Clearing _player makes a repeated call harmless and tells stopVideo() that its
    // player is no longer current.
    _player->deleteLater();
    _player = nullptr;
  }
}

void CameraPage::_showError(const QString& text) {
  _error = text;
  _sync();
}

void CameraPage::_tick() {
  if (_closed) return;
  ++_seconds;
  _sync();
}

void CameraPage::_sync() {
  // Derives the whole interface from the page's state. Exactly one of hasShot, hasError and live
  // is true, and a shot wins over an error. Code that changes this state must call _sync()
  // afterwards, or the controls will show the old one.
  const bool hasShot = _shot.has_value();
  const bool hasError = !hasShot && _error.has_value();
  const bool live = !hasShot && !hasError;
  _preview->setVisible(live);
  _shotView->setVisible(hasShot);
  _spinner->setVisible(live && !(_controller && _controller->isInitialized()));
  _errorLabel->setVisible(hasError);
  if (hasError) static_cast<QLabel*>(_errorLabel)->setText(*_error);
  _flashButton->setVisible(!hasShot && _controller && !_recording);
  static_cast<CircleButton*>(_flashButton)->setIcon(flashIcon(_flash));
  _pill->setVisible(_recording);
  static_cast<QLabel*>(_pill)->setText(camera_capture::clockText(_seconds));
  _hint->setVisible(live && !_recording);
  _shutter->setVisible(live);
  static_cast<Shutter*>(_shutter)->setRecording(_recording);
  _flipButton->setVisible(live && _cameras.size() >= 2 && !_recording);
  _retake->setVisible(hasShot);
  _use->setVisible(hasShot);
  // Comes after the texts are set, because the width of the clock pill depends on its text.
  _layout();
  update();
}

void CameraPage::_layout() {
  const QRect r = rect();
  _preview->setGeometry(r);
  _shotView->setGeometry(r);
  _spinner->move(r.center() - QPoint(Spinner::kSize / 2, Spinner::kSize / 2));
  _errorLabel->setGeometry(r.adjusted(32, 0, -32, 0));
  _closeButton->move(kMargin + WindowCorner::insetFor(this), kMargin);
  _flashButton->move(r.width() - kMargin - kRoundButton, kMargin);
  _pill->adjustSize();
  _pill->setFixedHeight(24);
  _pill->move((r.width() - _pill->width()) / 2, kMargin + (kRoundButton - _pill->height()) / 2);
  // Three evenly spaced slots: empty, shutter, flip.
  const int rowCentre = r.height() - kBottomGap - kShutter / 2;
  // The shutter sits at the centre of the middle third and flip at the centre of the last. On a
  // page 390 wide a slot is 130, so the shutter's left edge is 195 - 38 = 157 and flip's is 325 -
  // 24 = 301.
  const double slot = r.width() / 3.0;
  _shutter->move(int(slot * 1.5 - kShutter / 2.0), rowCentre - kShutter / 2);
  _flipButton->move(int(slot * 2.5 - kFlipSlot / 2.0), rowCentre - kFlipSlot / 2);
  _hint->setGeometry(0, rowCentre - kShutter / 2 - kHintGap - 20, r.width(), 20);
  // Two equal buttons with a margin at each side and one between: 390 wide gives (390 - 48) / 2 =
  // 171, so "Use" runs from 203 to 374. On a very narrow page the width stops at 0.
  const int buttonWidth = std::max(0, (r.width() - 3 * kMargin) / 2);
  const int buttonTop = r.height() - kBottomGap - kShotButtonHeight;
  _retake->setGeometry(kMargin, buttonTop, buttonWidth, kShotButtonHeight);
  _use->setGeometry(2 * kMargin + buttonWidth, buttonTop, buttonWidth, kShotButtonHeight);
}

void CameraPage::resizeEvent(QResizeEvent*) {
  _layout();
}

void CameraPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}

QCoro::Task<std::optional<CameraShot>> takeShot(QWidget* context) {
  Navigator* nav = rootNavigator(context);
  if (!nav) co_return std::nullopt;
  // Shared between this coroutine and the page's signal handler. It stays empty if the page goes
  // away without emitting finished, and the caller then gets nullopt.
  auto answer = std::make_shared<std::optional<CameraShot>>();
  Route route = widgets::macRoute(
      [answer] {
        auto* page = new CameraPage;
        QObject::connect(page, &CameraPage::finished, page,
                         [answer](std::optional<CameraShot> shot) { *answer = std::move(shot); });
        return page;
      },
      true);
  QCoro::Task<QVariant> pushed = nav->push(std::move(route));
  co_await std::move(pushed);
  co_return *answer;
}

}  // namespace lk
