/*
 * Shows an image file in a widget: a spinner while the file is fetched, then the decoded picture,
 * or an error view or icon on failure. Files with the sticker mime type bypass this path and go to
 * a child widget made by a factory shared by all views. The first show event starts the coroutine
 * load, which waits for the cached file, picks a decode size and decodes on a worker pool. Each
 * load takes a token from _loads, and a result whose token is no longer current is dropped, so the
 * last file set wins. State changes pass through setState, which keeps the child widgets in step.
 */
#include "kit/file_image.h"

#include <QImageReader>
#include <QPainter>
#include <QScreen>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

#include <qcoro/qcorofuture.h>

#include "base/errors.h"
#include "base/workers.h"
#include "kit/icons.h"
#include "kit/media_source.h"
#include "kit/still_shown.h"
#include "kit/theme.h"

namespace lk {

namespace {

constexpr double kArc = 0.75;  // share of the circle the spinner's arc covers
constexpr char kTgsMime[] = "application/x-tgsticker";

// Runs on a worker thread, so it works on copied values alone. A non-empty bound decides by itself
// and width is then ignored: 4000x3000 in a 200x200 bound decodes at 200x150. With width 1000
// alone the same file gives 1000x750. The invalid QSize() means the stored size, so small pictures
// are never enlarged, and the minimum of 1 keeps very flat ones from rounding to nothing.
QImage decodeFile(const QString& path, std::optional<int> width, QSize bound) {
  return file_image::read(path, [width, bound](QSize size) {
    if (!bound.isEmpty()) {
      if (size.width() <= bound.width() && size.height() <= bound.height()) return QSize();
      return size.scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    }
    if (!width || size.width() <= *width || *width <= 0) return QSize();
    return QSize(*width, std::max(1, int(std::lround(double(size.height()) * *width / size.width()))));
  });
}

// Created empty on first use; until a factory is set, makeSticker returns null and callers must
// check _sticker.
FileImageView::StickerViewFactory& stickerViews() {
  static FileImageView::StickerViewFactory factory;
  return factory;
}

}  // namespace

// The size handed to decodeSize is the one before the file's orientation is applied, so a photo
// stored on its side is measured unrotated. A format that can't tell its size ahead is read in
// full, and a failed read gives a null image.
QImage file_image::read(const QString& path, const std::function<QSize(QSize stored)>& decodeSize) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  const QSize stored = reader.size();
  if (stored.isValid()) {
    const QSize size = decodeSize(stored);
    if (size.isValid()) reader.setScaledSize(size);
  }
  return reader.read();
}

Spinner::Spinner(QWidget* parent) : QWidget(parent), _turn(kTurn, this) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(kSize, kSize);
  connect(&_turn, &Animation::ticked, this, [this] { update(); });
  follow();
}

bool Spinner::event(QEvent* e) {
  const bool result = QWidget::event(e);
  switch (e->type()) {
    case QEvent::ParentChange:
    case QEvent::Show:
    case QEvent::Hide:
      follow();
      break;
    default:
      if (e->type() == motion::MotionSwitchEvent::eventType()) follow();
  }
  return result;
}

// Turns only while shown: a hidden one would repaint nothing at 60 Hz.
void Spinner::follow() {
  // The isRepeating test keeps repeated events from restarting a turn already under way.
  if (isVisible() && motion::animationsEnabled(this)) {
    if (!_turn.isRepeating()) _turn.repeat(_turn.value());
  } else {
    _turn.stop();
  }
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(ChatTheme::chat(this).accent, kStroke);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const QRectF box = QRectF(rect()).adjusted(kStroke, kStroke, -kStroke, -kStroke);
  // Angles are in sixteenths of a degree and negative ones run clockwise from three o'clock: at
  // value 0.25 the start is -1440, which is six o'clock.
  const int start = int(-_turn.value() * 360 * 16);
  p.drawArc(box, start, int(kArc * 360 * 16));
}

FileImageView::FileImageView(MediaSource* app, FileRef file, std::optional<BoxFit> fit,
                             ErrorBuilder errorBuilder, bool fullResolution, bool animate,
                             std::optional<int> maxDecodeWidth, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _file(std::move(file)),
      _fit(fit),
      _errorBuilder(std::move(errorBuilder)),
      _fullResolution(fullResolution),
      _animate(animate),
      _maxDecodeWidth(maxDecodeWidth) {
  if (_file.mime == QLatin1String(kTgsMime)) {
    _state = State::sticker;
    _sticker = makeSticker();
  } else {
    _spinner = new Spinner(this);
  }
}

void FileImageView::setStickerViewFactory(StickerViewFactory factory) {
  stickerViews() = std::move(factory);
}

const FileImageView::StickerViewFactory& FileImageView::stickerViewFactory() {
  return stickerViews();
}

QWidget* FileImageView::makeSticker() {
  const StickerViewFactory& factory = stickerViews();
  return factory ? factory(_app, _file, _animate, _fit.value_or(BoxFit::contain), this) : nullptr;
}

// No value means full resolution. Otherwise the shorter side of the window, or of the screen if
// the window has no size yet, is turned into device pixels: a 1200x800 window at ratio 2 gives
// 1600, if neither limit is lower.
std::optional<int> FileImageView::decodeWidth() const {
  if (_fullResolution) return std::nullopt;
  const QWidget* w = window();
  QSize area = w ? w->size() : QSize();
  if (area.isEmpty() && screen()) area = screen()->size();
  const int side = std::min(std::min(area.width(), area.height()), kMaxDecodeSide);
  int px = int(std::lround(side * devicePixelRatioF()));
  if (_maxDecodeWidth) px = std::min(px, *_maxDecodeWidth);
  return std::max(1, px);
}

// The same id only replaces the stored reference and reloads nothing. For another picture a
// visible view starts loading at once.
void FileImageView::setFile(const FileRef& file) {
  if (file.id == _file.id) {
    _file = file;
    return;
  }
  _file = file;
  if (_sticker) _sticker->deleteLater();
  _sticker = nullptr;
  if (_file.mime == QLatin1String(kTgsMime)) {
    // Makes the token of a load still running stale, so its late result can't replace the sticker.
    _loads.next();
    if (_spinner) _spinner->hide();
    if (_errorView) _errorView->deleteLater();
    _picture = QImage();
    _state = State::sticker;
    _sticker = makeSticker();
    if (_sticker) _sticker->show();
    layoutChildren();
    return;
  }
  if (!_spinner) _spinner = new Spinner(this);
  _started = isVisible();
  if (_started) load();
}

// Starts no decode by itself. The bound is read once the file has arrived, so one set during the
// download still counts.
void FileImageView::setDecodeBound(QSize devicePixels) {
  _decodeBound = devicePixels;
}

void FileImageView::setFit(std::optional<BoxFit> fit) {
  _fit = fit;
  update();
}

void FileImageView::setErrorBuilder(ErrorBuilder builder) {
  _errorBuilder = std::move(builder);
  // Entering the failed state again rebuilds the error view with the new builder and the same
  // message.
  if (_state == State::failed) setState(State::failed, _error);
}

QSize FileImageView::sizeHint() const {
  switch (_state) {
    case State::pending:
      return {kPendingWidth, kPendingHeight};
    case State::failed:
      return _errorView ? _errorView->sizeHint() : QSize(int(kBrokenIcon), int(kBrokenIcon));
    case State::sticker:
      return _sticker ? _sticker->sizeHint() : QSize();
    case State::done:
      break;
  }
  // Also reached in the done state before the first decode ends, or after one that failed without
  // an error builder.
  if (_picture.isNull()) return {0, 0};
  const double dpr = devicePixelRatioF();
  return {int(std::lround(_picture.width() / dpr)), int(std::lround(_picture.height() / dpr))};
}

void FileImageView::showEvent(QShowEvent*) {
  if (_started || _state == State::sticker) return;
  _started = true;
  load();
}

// The widget can go away or get another file during either wait. After each one shown is therefore
// tested before _loads or any other member is touched.
QCoro::Task<> FileImageView::load() {
  const auto token = _loads.next();
  const StillShown shown(this);
  // A copy, as setFile may replace _file during the wait.
  const FileRef file = _file;
  setState(State::pending);
  QString path;
  try {
    if (!_app) throw ApiException(0, QStringLiteral("download failed"));
    path = co_await _app->cachedFile(file);
  } catch (const ApiException& e) {
    if (shown && _loads.current(token)) setState(State::failed, e.toString());
    co_return;
  } catch (const std::exception& e) {
    if (shown && _loads.current(token)) setState(State::failed, QString::fromUtf8(e.what()));
    co_return;
  }
  if (!shown || !_loads.current(token)) co_return;
  setState(State::done);
  // Worked out before the decode is handed over, since widgets may only be used on the GUI thread.
  const auto width = decodeWidth();
  // A named future: g++ 12 destroys a lambda temporary inside co_await twice.
  const QSize bound = _decodeBound;
  auto decoding =
      QtConcurrent::run(workers(), [path, width, bound] { return decodeFile(path, width, bound); });
  QImage img = co_await decoding;
  if (!shown || !_loads.current(token)) co_return;
  if (img.isNull()) {
    _picture = QImage();
    // Without a builder the state stays done with no picture, so the view is blank instead of
    // showing the broken image icon.
    if (_errorBuilder) setState(State::failed, QStringLiteral("decode failed"));
    update();
    co_return;
  }
  // The widget's pixel ratio is applied in sizeHint and paintEvent, so the image carries none of
  // its own.
  img.setDevicePixelRatio(1);
  _picture = img;
  updateGeometry();
  update();
}

void FileImageView::setState(State s, const QString& error) {
  _state = s;
  _error = error;
  if (_spinner) _spinner->setVisible(s == State::pending);
  if (_errorView) {
    // Deleted later, as a signal from the error view itself may have led here.
    _errorView->deleteLater();
    _errorView = nullptr;
  }
  if (s == State::failed && _errorBuilder) {
    _errorView = _errorBuilder(this, error);
    if (_errorView) {
      _errorView->setParent(this);
      // A child added to a parent already visible stays hidden until shown.
      _errorView->show();
    }
  }
  // The previous picture stays up while the next file loads and decodes.
  if (s == State::failed) _picture = QImage();
  layoutChildren();
  updateGeometry();
  update();
}

void FileImageView::layoutChildren() {
  if (_spinner) _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
  if (_errorView) _errorView->setGeometry(rect());
  if (_sticker) _sticker->setGeometry(rect());
}

void FileImageView::resizeEvent(QResizeEvent*) {
  layoutChildren();
}

void FileImageView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (_state == State::failed) {
    if (!_errorView) {
      icons::paint(p, QRectF(rect()), QStringLiteral("broken_image"), kBrokenIcon,
                   ChatTheme::chat(this).subtle);
    }
    return;
  }
  if (_picture.isNull()) return;
  const double dpr = devicePixelRatioF();
  const QSizeF logical(_picture.width() / dpr, _picture.height() / dpr);
  // Without a fit the picture keeps its size, centred and scaled down to fit the box.
  const QRectF target = fit::place(logical, QRectF(rect()), _fit.value_or(BoxFit::scaleDown));
  // A fit may place the target partly outside the widget; the overhang is cut off.
  p.setClipRect(rect());
  p.drawImage(target, _picture);
}

}  // namespace lk
