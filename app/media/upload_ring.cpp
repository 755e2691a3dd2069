/*
 * Paints a dark disc with one of three marks: a refresh arrow after a failure, an arc with a
 * percentage for a fraction strictly between 0 and 1, or else a turning arc. Unless the upload
 * failed, the animation runs while the widget is shown, and each tick asks for a repaint.
 */
#include "media/upload_ring.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace lk {

namespace {

constexpr auto kTurn = std::chrono::milliseconds(1000);
constexpr QRgb kDisc = 0x8C000000;  // black at 55 %
constexpr double kRingInset = 0.18;
constexpr double kPen = 0.055;
constexpr double kSpinArc = 0.28;  // of a turn
constexpr double kLabelSize = 0.2;

}  // namespace

// A NaN or infinite progress is stored as 0 and so gives no label.
UploadRing::UploadRing(double progress, bool failed, QWidget* parent)
    : QWidget(parent),
      _progress(std::isfinite(progress) ? progress : 0),
      _failed(failed),
      _turn(kTurn, this) {
  setObjectName(QStringLiteral("upload-ring"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(&_turn, &Animation::ticked, this, qOverload<>(&QWidget::update));
}

QString UploadRing::label() const {
  // The negated test also turns away 0, 1 and values outside them. Rounding down makes 0.996 read
  // 99%, not 100%.
  if (_failed || !(_progress > 0 && _progress < 1)) return {};
  return QString::number(int(std::floor(_progress * 100))) + QStringLiteral("%");
}

void UploadRing::showEvent(QShowEvent*) {
  if (!_failed) _turn.repeat();
}

void UploadRing::hideEvent(QHideEvent*) {
  _turn.stop();
}

void UploadRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height());
  const QRectF disc((width() - side) / 2, (height() - side) / 2, side, side);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(kDisc));
  p.drawEllipse(disc);
  const QRectF ring =
      disc.adjusted(side * kRingInset, side * kRingInset, -side * kRingInset, -side * kRingInset);
  QPen pen(Qt::white, std::max(1.5, side * kPen), Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (_failed) {
    // A refresh mark: an open circle with an arrow head.
    p.drawArc(ring, 60 * 16, 290 * 16);
    // The arc starts at 60 degrees, so the tip sits on that end; the sine is subtracted because y
    // grows downwards.
    const QPointF tip(ring.center().x() + ring.width() / 2 * std::cos(M_PI / 3),
                      ring.center().y() - ring.height() / 2 * std::sin(M_PI / 3));
    QPainterPath head;
    head.moveTo(tip + QPointF(-side * 0.1, -side * 0.02));
    head.lineTo(tip);
    head.lineTo(tip + QPointF(-side * 0.02, side * 0.1));
    p.drawPath(head);
    return;
  }
  const QString text = label();
  if (!text.isEmpty()) {
    // Qt counts arcs in sixteenths of a degree, anticlockwise: 0.25 gives a span of -1440, a
    // quarter turn clockwise from the top.
    p.drawArc(ring, 90 * 16, -int(std::lround(_progress * 360 * 16)));
    QFont f = font();
    f.setPixelSize(std::max(8, int(side * kLabelSize)));
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.drawText(disc, Qt::AlignCenter, text);
  } else {
    const int start = int(-_turn.value() * 360 * 16);
    p.drawArc(ring, start, int(kSpinArc * 360 * 16));
  }
}

}  // namespace lk
