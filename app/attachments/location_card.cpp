/*
 * Shows a shared place inside a message bubble. The constructor reads the place from the message
 * once: without one it builds a plain label and the time row, otherwise a still map of fixed size
 * with a pin layer and the time row on a chip above it. The map takes no mouse events, so a left
 * click released on the card arrives here and opens the place in the maps application. The
 * location tab paints its pin with the same function.
 */
#include "attachments/location_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <memory>

#include "attachments/location_math.h"
#include "attachments/map_view.h"
#include "base/i18n.h"

namespace lk {

namespace location_card {

namespace {

void drawPin(QPainter& p, QPointF tip, double size) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double r = size * 0.32;
  // The head's centre, set so that its top stays 6 % of size below the box: for size 38, r is
  // 12.16, the centre lies 23.56 above the tip and the top 35.72 above it.
  const QPointF centre(tip.x(), tip.y() - size + r + size * 0.06);
  QPainterPath path;
  path.moveTo(tip);
  path.cubicTo(QPointF(tip.x() - r * 0.35, tip.y() - size * 0.3),
               QPointF(centre.x() - r, centre.y() + r * 0.9), QPointF(centre.x() - r, centre.y()));
  // Starts at the left end of the head and sweeps clockwise over the top to the right end, where
  // the next curve takes over.
  path.arcTo(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), 180, -180);
  path.cubicTo(QPointF(centre.x() + r, centre.y() + r * 0.9),
               QPointF(tip.x() + r * 0.35, tip.y() - size * 0.3), tip);
  p.setPen(QPen(QColor(0, 0, 0, 60), 1));
  p.setBrush(QColor::fromRgba(kPinColour));
  p.drawPath(path);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(centre, r * 0.42, r * 0.42);
  p.restore();
}

}  // namespace

void paintPin(QPainter& p, QPointF tip, double size, KeptStamp<double>* kept) {
  if (!kept) {
    drawPin(p, tip, size);
    return;
  }
  // The pin, its rim and the antialiasing around them.
  const double r = size * 0.32;
  const QRectF box(tip.x() - r - 2, tip.y() - size - 2, 2 * r + 4, size + 4);
  kept->paint(p, box, size, [&](QPainter& pp) { drawPin(pp, tip, size); });
}

}  // namespace location_card

namespace {

// The time row on a dark chip.
class TimeChip : public QWidget {
 public:
  explicit TimeChip(QWidget* row, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 2, 6, 2);
    if (row) {
      row->setParent(this);
      layout->addWidget(row);
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(LocationCard::kTimeChip));
    p.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
  }
};

}  // namespace

LocationCard::LocationCard(AppState& app, Message message, QWidget* timeRow, QWidget* parent)
    : QWidget(parent), _point(special::locationOf(message)) {
  // No map and no fixed size in this case: _map stays null, and mouseReleaseEvent does nothing.
  if (!_point) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 6);
    auto* label = new QLabel(i18n::tr(QStringLiteral("Location")), this);
    label->setObjectName(QStringLiteral("kind"));
    layout->addWidget(label);
    if (timeRow) layout->addWidget(timeRow, 0, Qt::AlignRight);
    return;
  }
  setFixedSize(kWidth, kHeight);
  setCursor(Qt::PointingHandCursor);
  _map = new MapView(TileSource::of(app), {*_point, double(kZoom)}, false, this);
  _map->setGeometry(rect());
  const Location at = *_point;
  // The pin is drawn from a kept picture: its curves cost far more than a copy.
  auto pin = std::make_shared<KeptStamp<double>>();
  _map->addLayer([at, pin](QPainter& p, const MapView& view) {
    location_card::paintPin(p, view.toScreen(at), location_card::kPinSize, pin.get());
  });
  auto* chip = new TimeChip(timeRow, this);
  // The position below needs the chip's final size: a chip of 60 by 20 lands at 194, 134, six
  // pixels from the right and lower edges.
  chip->adjustSize();
  chip->move(kWidth - chip->width() - 6, kHeight - chip->height() - 6);
}

void LocationCard::mouseReleaseEvent(QMouseEvent* event) {
  if (_point && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    location_math::openInMaps(*_point);
}

}  // namespace lk
