/*
 * Shows a message's video inline, either as a rectangle with a play sign and a text chip or as a
 * round picture that plays in place. _load finds a local file, makes the player and opens it;
 * _sync places the spinner and the upload ring, and the player's signals ask for repaints. A short
 * tap opens the video page for a rectangle, while for a round video it retries, turns the sound
 * on, pauses or resumes. Aspect ratios learned on opening are shared between bubbles by file id.
 */
#include "media/video_bubble.h"

#include "base/clock.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/state.h"
#include "kit/file_image.h"
#include "kit/hold.h"
#include "kit/icons.h"
#include "kit/media.h"
#include "kit/theme.h"
#include "media/media_paint.h"
#include "media/upload_ring.h"
#include "media/video_frame.h"
#include "media/video_page.h"
#include "media/video_player.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <cmath>
#include <utility>

namespace lk {

namespace video_bubble {

// The height follows from the clamped width. A box that comes out too tall is capped and, unless
// the width is fixed, narrowed to keep the aspect: 200 wide at aspect 0.5 is 400 high, and a cap
// of 300 would narrow it to 150. The current width is the upper bound, so this step cannot widen
// the box.
QSizeF videoBox(std::optional<double> aspect, bool fixed, double width) {
  // A missing, zero, negative or non-finite aspect falls back here, which also keeps the division
  // below from dividing by zero.
  const double a = aspect && *aspect > 0 && std::isfinite(*aspect) ? *aspect : kFallbackAspect;
  double w = std::clamp(width, kMinWidth, kWidth);
  double h = w / a;
  if (h > kMaxHeight) {
    if (!fixed) w = std::clamp(a * kMaxHeight, kMinWidth, w);
    h = kMaxHeight;
  }
  if (h < kMinHeight) h = kMinHeight;
  return {w, h};
}

}  // namespace video_bubble

using namespace video_bubble;

// Filled by _load after a successful open, so a later bubble for the same file can take its proper
// size before its own video opens.
QHash<qint64, double> VideoBubble::_shapes;

namespace {

// Draws the image scaled to cover box, centred, clipped to it.
void drawCover(QPainter& p, const QImage& image, const QRectF& box) {
  if (image.isNull() || box.isEmpty()) return;
  const QRectF source = video_frame::coverSource(image.size(), box.size());
  if (source == QRectF(image.rect()))
    p.drawImage(box, image);
  else
    p.drawImage(box, image, source);
}

}  // namespace

VideoBubble::VideoBubble(AppState& app, Message message, bool round, int width, bool fixedWidth,
                         QWidget* parent)
    : QWidget(parent),
      _app(app),
      _message(std::move(message)),
      _round(round),
      _width(width),
      _fixed(fixedWidth) {
  setObjectName(round ? QStringLiteral("roundVideo") : QStringLiteral("videoBubble"));
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  _spinner = new Spinner(this);
  _spinner->hide();
  if (!_round && !_message.file) {
    _ring = new UploadRing(_message.progress, _message.failed, this);
    _ring->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  if (_message.file || !_round) setCursor(Qt::PointingHandCursor);
  // Both settings must be on for a rectangular video to load by itself; a round one loads
  // regardless of them.
  const bool automatic = _app.pref<bool>(QStringLiteral("auto.on"), true) &&
                         _app.pref<bool>(QStringLiteral("auto.videos"), true);
  if (!_round && !automatic) {
    _waiting = true;
  } else {
    // A QCoro task starts running at once, so for a local file the player already exists when the
    // _sync below runs.
    detached(_load());
  }
  _sync();
}

VideoBubble::~VideoBubble() {
  _drop();
}

std::optional<double> VideoBubble::shapeOf(qint64 fileId) {
  const auto it = _shapes.constFind(fileId);
  if (it == _shapes.constEnd()) return std::nullopt;
  return *it;
}

std::optional<double> VideoBubble::aspect() const {
  // An opened player's own ratio wins over the remembered one.
  if (_player && _player->initialised() && _player->aspectRatio() > 0) return _player->aspectRatio();
  if (_message.file) return shapeOf(_message.file->id);
  return std::nullopt;
}

QSize VideoBubble::sizeHint() const {
  if (_round) return {kRoundSide, kRoundSide};
  const QSizeF box = videoBox(aspect(), _fixed, _width);
  return {int(std::lround(box.width())), int(std::lround(box.height()))};
}

int VideoBubble::heightForWidth(int width) const {
  if (_round) return kRoundSide;
  return int(std::lround(videoBox(aspect(), _fixed, width).height()));
}

// A round video shows nothing until it is ready, then the message's duration if it has one, else
// the player's. A rectangular one shows its file size until the player can give a duration.
QString VideoBubble::chipText() const {
  const bool ready = _player && _player->initialised();
  if (_round) {
    if (!ready) return {};
    return media::clock(_message.duration > 0 ? _message.duration : _player->duration());
  }
  if (ready) return media::clock(_player->duration());
  if (_message.file) return i18n::fileSize(_message.file->shownSize());
  return i18n::fileSize(_message.fileSize);
}

double VideoBubble::ringValue() const {
  if (!_player || !_player->initialised()) return 0;
  const qint64 length = _player->duration();
  // A muted video has no ring, and a length of 0 would divide by zero. With sound on, 3 s into 12
  // s gives 0.25.
  if (length <= 0 || _player->volume() <= 0) return 0;
  return std::clamp(double(_player->position()) / length, 0.0, 1.0);
}

QCoro::Task<> VideoBubble::_load() {
  _waiting = false;
  // Each load takes a new number. After a co_await, a load whose number is no longer current
  // stops, so it cannot overwrite the state of its successor.
  const int load = ++_loads;
  // Becomes null if the widget is destroyed during a wait. It has to be tested before _loads,
  // which is itself a member.
  const QPointer<VideoBubble> self(this);
  const Message m = _message;
  QUrl source;
  try {
    if (!m.file) {
      if (!m.localPath) co_return;
      source = QUrl::fromLocalFile(*m.localPath);
    } else {
      // Sealed content comes back as an opened local copy; anything else is
      // downloaded whole, since a stream cannot seek or loop.
      const FileRef file = *m.file;
      const std::optional<qint64> chatId = m.chatId;
      source = co_await _app.playable(file, chatId);
      if (!self || load != _loads) co_return;
      if (!source.isLocalFile()) {
        std::function<void(double)> noProgress;
        const QString path = co_await _app.videoFile(file, std::move(noProgress));
        if (!self || load != _loads) co_return;
        source = QUrl::fromLocalFile(path);
      }
    }
    if (!self || load != _loads) co_return;
    _player = video_player::make();
    VideoPlayer* player = _player.get();
    connect(player, &VideoPlayer::changed, this, &VideoBubble::_onTick);
    connect(player, &VideoPlayer::frameChanged, this, qOverload<>(&QWidget::update));
    // Runs before the open so that a round bubble shows its spinner during the wait.
    _sync();
    co_await player->open(source, kOpenLimit);
  } catch (const std::exception& e) {
    // An error from an outdated load must not mark the current one as failed.
    if (!self || load != _loads) co_return;
    qWarning().noquote() << "video open failed:" << e.what();
    _failed = true;
    _sync();
    Q_EMIT settled();
    co_return;
  }
  if (!self || load != _loads || !_player) co_return;
  if (m.file && _player->aspectRatio() > 0) _shapes.insert(m.file->id, _player->aspectRatio());
  // Volume 0 also serves as the sign of the silent preview: _tap, ringValue and _paintRound all
  // read it.
  if (_round && _app.pref<bool>(QStringLiteral("autoplay.round"), true)) {
    _player->setVolume(0);
    _player->setLooping(true);
    _player->play();
  }
  // The aspect may be known only now, and sizeHint depends on it, so the layout has to ask again.
  updateGeometry();
  _sync();
  Q_EMIT settled();
}

void VideoBubble::_drop() {
  if (!_player) return;
  // Cut first, so that no signal sent while the player is being destroyed reaches this bubble.
  _player->disconnect(this);
  _player.reset();
}

void VideoBubble::_onTick() {
  update();
}

void VideoBubble::_sync() {
  const bool ready = _player && _player->initialised();
  const bool spinning = _round && !ready && !_failed;
  _spinner->setVisible(spinning);
  if (spinning) _spinner->move((width() - Spinner::kSize) / 2, (height() - Spinner::kSize) / 2);
  if (_ring) {
    _ring->setGeometry((width() - UploadRing::kSize) / 2, (height() - UploadRing::kSize) / 2,
                       UploadRing::kSize, UploadRing::kSize);
  }
  update();
}

void VideoBubble::_tap() {
  if (!_round) {
    detached(openVideo(this, _app, _message));
    return;
  }
  if (_failed) {
    // _failed is cleared before _load, whose own _sync would otherwise keep the spinner hidden.
    _failed = false;
    _drop();
    detached(_load());
    _sync();
    return;
  }
  if (!_player || !_player->initialised()) return;
  // The first tap on the silent preview restarts it from the beginning with sound and without
  // looping; later taps pause and resume.
  if (_player->volume() == 0) {
    _player->setVolume(1);
    _player->setLooping(false);
    _player->seek(0);
    _player->play();
  } else if (_player->isPlaying()) {
    _player->pause();
  } else {
    _player->play();
  }
  update();
}

// The bubble around sees the press and the release too: its long press opens
// the menu, and a press held that long is no tap.
void VideoBubble::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) _pressedAt = clock::now();
  event->ignore();
}

void VideoBubble::mouseReleaseEvent(QMouseEvent* event) {
  event->ignore();
  // Taking the time out clears it, so a later release cannot be measured against an old press.
  const std::optional<qint64> pressedAt = std::exchange(_pressedAt, std::nullopt);
  if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  if (pressedAt && clock::now() - *pressedAt >= Hold::kLongPress.count()) return;
  // A rectangular video still without a file has nothing to open.
  if (!_round && !_message.file) return;
  _tap();
}

void VideoBubble::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // The size may have changed since the last _sync, so the centre is worked out again.
  if (_spinner->isVisible()) _spinner->move((width() - Spinner::kSize) / 2, (height() - Spinner::kSize) / 2);
  if (_ring) _ring->move((width() - UploadRing::kSize) / 2, (height() - UploadRing::kSize) / 2);
  if (_round)
    _paintRound(p);
  else
    _paintRegular(p);
}

void VideoBubble::_paintRound(QPainter& p) {
  const QRectF square(0, 0, kRoundSide, kRoundSide);
  const double inset = (kRoundSide - kRoundPicture) / 2.0;
  const QRectF disc = square.adjusted(inset, inset, -inset, -inset);
  const bool ready = _player && _player->initialised();
  const QImage picture = ready ? _roundFrame(disc.size(), devicePixelRatioF()) : QImage();
  if (!picture.isNull()) {
    p.drawImage(disc.topLeft(), picture);
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(media_paint::kDarkFill));
    p.drawEllipse(disc);
  }
  if (picture.isNull() && _failed) {
    icons::paint(p, disc, QStringLiteral("broken_image"), 40, QColor(170, 170, 170));
  }
  const double value = ringValue();
  if (value > 0) {
    const double half = kRingWidth / 2;
    p.setPen(QPen(ChatTheme::chat(this).accent, kRingWidth, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // The arc is inset by half the pen width so that the stroke stays inside the square. A value
    // of 0.25 spans -1440 sixteenths of a degree, clockwise from the top.
    p.drawArc(square.adjusted(half, half, -half, -half), 90 * 16, -int(std::lround(value * 360 * 16)));
  }
  // ringValue is 0 at this volume, so the mute chip and the ring do not appear together.
  if (ready && _player->volume() == 0)
    media_paint::chip(p, QPointF(kRoundSide / 2.0, kRoundSide - kRoundChipBottom), chipText(),
                      QStringLiteral("mute"), true);
}

// The frame scaled to cover a disc of that size (in pixels of dpr) and cut
// round by a mask made once per size. A frame in one of the layouts
// video_frame converts is sampled straight from its planes at the disc's size;
// any other goes through the player's full-size image, a plain scaled draw and
// one blend with the mask. Null before the first frame.
QImage VideoBubble::_roundFrame(QSizeF size, double dpr) const {
  const QSize pixels = (size * dpr).toSize();
  if (pixels.isEmpty()) return {};
  if (_mask.size() != pixels) _mask = video_frame::DiscMask(pixels);
  const QRectF source = video_frame::coverSource(_player->frameSize(), pixels);
  if (!_player->sampleFrame(source, pixels, _disc, &_mask)) {
    const QImage image = _player->image();
    if (image.isNull()) return {};
    if (_disc.size() != pixels || _disc.format() != QImage::Format_ARGB32_Premultiplied)
      _disc = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    // Painted in pixels: a painter on an image of a higher ratio would scale.
    _disc.setDevicePixelRatio(1);
    // Wraps the mask's bytes without copying them, so _mask must stay unchanged while this image
    // is in use. The stride is given because the rows are packed, whereas QImage would otherwise
    // expect rows padded to four bytes.
    const QImage coverage(_mask.row(0), pixels.width(), pixels.height(), pixels.width(),
                          QImage::Format_Alpha8);
    QPainter d(&_disc);
    // Source replaces the previous frame's pixels, alpha included, instead of blending over them.
    d.setCompositionMode(QPainter::CompositionMode_Source);
    drawCover(d, image, QRectF(QPointF(0, 0), QSizeF(pixels)));
    // Keeps the picture only as far as the mask covers it, which cuts the disc with soft edges.
    d.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    d.drawImage(0, 0, coverage);
  }
  // Set after the painting, so the caller draws it at its logical size: 400 pixels at ratio 2
  // cover 200 points.
  _disc.setDevicePixelRatio(dpr);
  return _disc;
}

void VideoBubble::_paintRegular(QPainter& p) {
  const QRectF box = rect();
  const bool ready = _player && _player->initialised();
  // Stays visible as the background until the player has a frame to draw over it.
  p.fillRect(box, QColor::fromRgba(media_paint::kDarkFill));
  if (ready) {
    p.save();
    p.setClipRect(box);
    drawCover(p, _player->image(), box);
    p.restore();
  }
  // The play sign appears only with a file, matching mouseReleaseEvent, which ignores taps on a
  // rectangle without one.
  if (_message.file) {
    const QRectF disc(box.center().x() - kPlayDisc / 2, box.center().y() - kPlayDisc / 2, kPlayDisc,
                      kPlayDisc);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(media_paint::kScrim));
    p.drawEllipse(disc);
    media_paint::playSign(p, disc, Qt::white);
  }
  const QString chip = chipText();
  if (!chip.isEmpty()) media_paint::chip(p, QPointF(kChipInset, kChipInset), chip);
}

}  // namespace lk
