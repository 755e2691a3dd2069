/*
 * Lets the user pick a place on a map and send it, either the device's own position or the spot
 * under a pin fixed at the map's centre. The found and chosen places live in a state object shared
 * with the panel, so they survive this widget. locate fills both places and then moves the map; a
 * gesture on the map changes only the chosen one. After each change _rebuild derives the row's
 * title, subtitle and enabled state from that state. Both coroutines can outlive the widget, so
 * they check a QPointer to it after waiting.
 */
#include "attachments/location_tab.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <cmath>
#include <functional>

#include "attachments/attach_tabs.h"
#include "attachments/location_card.h"
#include "attachments/location_math.h"
#include "attachments/map_view.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "kit/icons.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace {

constexpr int kRowCircle = 44;
constexpr int kTitleFont = 16;
constexpr int kSubtitleFont = 13;

// A circular icon button over the map.
class RoundButton : public QWidget {
 public:
  using Draw = std::function<void(QPainter&, QRectF, QColor)>;
  RoundButton(Draw draw, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _draw(std::move(draw)), _onTap(std::move(onTap)) {
    setFixedSize(LocationTab::kRound, LocationTab::kRound);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& theme = ChatTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0, 0, 0, 40), 1));
    p.setBrush(theme.chat.surface);
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    _draw(p, QRectF(rect()), theme.chat.onTheirs);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Acts on release, and only inside the button, so sliding off before letting go cancels the
    // tap.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  Draw _draw;
  std::function<void()> _onTap;
};

// The pin above the map centre; lets pointer events through.
class CentrePin : public QWidget {
 public:
  explicit CentrePin(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(LocationTab::kPinSize, LocationTab::kPinSize);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The tip sits at the middle of the bottom edge; resizeEvent puts that edge on the map's
    // centre.
    location_card::paintPin(p, QPointF(width() / 2.0, height()), LocationTab::kPinSize);
  }
};

void drawCrosshair(QPainter& p, QRectF box, QColor ink) {
  const QPointF c = box.center();
  p.setPen(QPen(ink, 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c, 7, 7);
  p.setBrush(ink);
  p.drawEllipse(c, 2.5, 2.5);
  for (const QPointF d : {QPointF(0, -1), QPointF(0, 1), QPointF(-1, 0), QPointF(1, 0)})
    p.drawLine(c + d * 7, c + d * 11);
}

// The tab's title on a pill over the map, in the theme's colours at paint time.
class TitlePill : public QWidget {
 public:
  TitlePill(QString text, QWidget* parent) : QWidget(parent), _text(std::move(text)) {
    // A drag that starts on the title goes on to the map behind it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont f = font();
    f.setPixelSize(17);
    f.setBold(true);
    setFont(f);
  }
  QString text() const { return _text; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ChatColors& colours = ChatTheme::chat(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int w = fontMetrics().horizontalAdvance(_text) + 28;
    const QRectF pill((width() - w) / 2.0, 2, w, height() - 4);
    p.setPen(QPen(QColor(0, 0, 0, 40), 1));
    p.setBrush(colours.surface);
    p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    p.setPen(colours.onTheirs);
    p.drawText(pill, Qt::AlignCenter, _text);
  }

 private:
  QString _text;
};

}  // namespace

// Draws what _rebuild last handed it and decides nothing itself: the texts and the enabled flag
// come in together through set.
class LocationSendRow : public QWidget {
 public:
  explicit LocationSendRow(std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
  }
  void set(const QString& title, const QString& subtitle, bool enabled) {
    _title = title;
    _subtitle = subtitle;
    setEnabled(enabled);
    // setEnabled repaints just when the flag changes, and new texts need it as well.
    update();
  }
  QString title() const { return _title; }
  QString subtitle() const { return _subtitle; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ChatColors& colours = ChatTheme::chat(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), colours.surface);
    // Set after the background is filled, so a disabled row fades its content and does not let the
    // widget behind show through.
    if (!isEnabled()) p.setOpacity(0.5);
    const QRectF circle(LocationTab::kMargin, (height() - kRowCircle) / 2.0, kRowCircle, kRowCircle);
    p.setPen(Qt::NoPen);
    p.setBrush(colours.accent);
    p.drawEllipse(circle);
    p.save();
    p.setBrush(Qt::white);
    const QPointF tip(circle.center().x(), circle.center().y() + 9);
    QPainterPath pin;
    pin.addEllipse(QPointF(tip.x(), tip.y() - 13), 6.5, 6.5);
    QPainterPath drop;
    drop.moveTo(tip);
    drop.lineTo(tip + QPointF(-5.7, -10));
    drop.lineTo(tip + QPointF(5.7, -10));
    drop.closeSubpath();
    // The head and the drop become one shape with a hole, through which the accent circle shows.
    p.drawPath(pin.united(drop).subtracted([&] {
      QPainterPath hole;
      hole.addEllipse(QPointF(tip.x(), tip.y() - 13), 2.6, 2.6);
      return hole;
    }()));
    p.restore();
    // The circle spans 12 to 56, so the text begins at 68; 12 pixels stay free on the right.
    const int left = int(circle.right()) + 12;
    const QRect text(left, 0, width() - left - LocationTab::kMargin, height());
    QFont font = p.font();
    font.setPixelSize(kTitleFont);
    font.setWeight(QFont::DemiBold);
    p.setFont(font);
    p.setPen(colours.onTheirs);
    const int titleHeight = QFontMetrics(font).height();
    QFont small = font;
    small.setPixelSize(kSubtitleFont);
    small.setWeight(QFont::Normal);
    const QFontMetrics sm(small);
    const QRect sub =
        sm.boundingRect(QRect(0, 0, text.width(), sm.height() * 2), Qt::TextWordWrap, _subtitle);
    // Title, a gap of 2 and the wrapped subtitle are centred as one block: in 68 pixels, heights
    // 19 and 16 give a top of 15.
    const int top = (height() - titleHeight - 2 - sub.height()) / 2;
    p.drawText(QRect(text.left(), top, text.width(), titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(font).elidedText(_title, Qt::ElideRight, text.width()));
    p.setFont(small);
    p.setPen(colours.subtle);
    p.drawText(QRect(text.left(), top + titleHeight + 2, text.width(), sm.height() * 2),
               Qt::AlignLeft | Qt::TextWordWrap, _subtitle);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && isEnabled() && _onTap)
      _onTap();
  }

 private:
  std::function<void()> _onTap;
  QString _title;
  QString _subtitle;
};

LocationTab::LocationTab(AttachPanelContext& ctx, std::unique_ptr<Geolocation> geo, QWidget* parent)
    : QWidget(parent), _ctx(ctx), _geo(std::move(geo)) {
  // The first tab creates the state in the panel's context, a later one takes it over. _ctx is
  // kept by reference and must outlive the tab.
  if (!_ctx.location) _ctx.location = std::make_shared<LocationTabState>();
  _st = _ctx.location;
  // The last view wins, then the own position at zoom 16, then a fixed start at zoom 5.
  const MapCamera start = _st->camera ? *_st->camera
                          : _st->own  ? MapCamera{*_st->own, location_tab::kOwnZoom}
                                      : MapCamera{location_tab::kStart, location_tab::kStartZoom};
  _map = new MapView(TileSource::of(ctx.app), start, true, this);
  _map->addLayer([this](QPainter& p, const MapView& view) {
    if (!_st->own) return;
    const QPointF at = view.toScreen(*_st->own);
    p.setPen(QPen(Qt::white, 3));
    p.setBrush(QColor::fromRgba(kDot));
    p.drawEllipse(at, 8, 8);
  });
  _map->setOnMove([this](const MapCamera& camera, bool byGesture) {
    _st->camera = camera;
    // A move made by code stops here, so centring the map does not count as picking a place.
    if (!byGesture) return;
    _st->chosen = camera.centre;
    _rebuild();
  });
  _pin = new CentrePin(this);
  _closeButton = new RoundButton(
      [](QPainter& p, QRectF box, QColor ink) { icons::paint(p, box, QStringLiteral("close"), 20, ink); },
      [this] {
        if (_ctx.close) _ctx.close();
      },
      this);
  _locateButton = new RoundButton(
      drawCrosshair, [this] { detached(locate()); }, this);
  _title = new TitlePill(i18n::tr(QStringLiteral("Location")), this);
  _row = new LocationSendRow([this] { detached(_send()); }, this);
  // Comes after _row exists, since it writes to it; locate follows last because it ends in
  // _rebuild and _map.
  _rebuild();
  // A position found by an earlier tab is kept as it is; the round button asks again.
  if (!_st->own) detached(locate());
}

LocationTab::~LocationTab() = default;

QWidget* LocationTab::sendRow() const {
  return _row;
}

// Tells whether the place to send counts as the own position. After locate both are equal,
// distance 0, so the title speaks of my location; a drag of 15 metres or more changes it.
bool LocationTab::near() const {
  const std::optional<Location> at = place();
  return at && _st->own && location_math::distance(*at, *_st->own) < location_tab::kNearMetres;
}

QString LocationTab::title() const {
  return near() ? i18n::tr(QStringLiteral("Send my location")) : i18n::tr(QStringLiteral("Send this place"));
}

QString LocationTab::subtitle() const {
  // An error stays in the subtitle until a later locate succeeds, even when a place can be sent.
  if (_st->error) return *_st->error;
  const std::optional<Location> at = place();
  if (!at) return i18n::tr(QStringLiteral("Finding where you are…"));
  if (near())
    return i18n::tr(QStringLiteral("Accurate to")) + QLatin1Char(' ') +
           QString::number(std::lround(_st->accuracy)) + QLatin1Char(' ') + i18n::tr(QStringLiteral("m"));
  return location_math::coord(*at);
}

void LocationTab::_rebuild() {
  _row->set(title(), subtitle(), sendEnabled());
}

void LocationTab::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ChatTheme::chat(this).surface);
}

void LocationTab::resizeEvent(QResizeEvent*) {
  // The lowest 64 pixels stay free below the row. A tab of 400 by 700 gets a map 568 high; the pin
  // goes to 178, 240 and its lower edge to 284, the middle of the map.
  const int mapHeight = std::max(0, height() - kSendRow - kStripSpace);
  _map->setGeometry(0, 0, width(), mapHeight);
  _row->setGeometry(0, mapHeight, width(), kSendRow);
  _pin->move((width() - kPinSize) / 2, mapHeight / 2 - kPinSize);
  _closeButton->move(kMargin, kMargin);
  _locateButton->move(width() - kMargin - kRound, mapHeight - kMargin - kRound);
  _title->setGeometry(kMargin + kRound, kMargin, width() - 2 * (kMargin + kRound), kRound);
}

QCoro::Task<> LocationTab::locate() {
  QPointer<LocationTab> self(this);
  Geolocation* geo = _geo.get();
  const QString off = i18n::tr(QStringLiteral("Location services are turned off"));
  const QString refused = i18n::tr(QStringLiteral("Allow access to your location in the system settings."));
  std::optional<QString> failure;
  GeoFix fix;
  try {
    const bool on = co_await geo->servicesOn();
    if (!on) throw GeoError(GeoError::Kind::servicesOff, off);
    if (!self) co_return;
    GeoPermission permission = co_await geo->permission();
    if (!self) co_return;
    // A plain denial leads to one request; deniedForever skips it, and whatever is not granted
    // then ends as refused.
    if (permission == GeoPermission::denied) permission = co_await geo->requestPermission();
    if (!self) co_return;
    if (permission != GeoPermission::granted) throw GeoError(GeoError::Kind::denied, refused);
    fix = co_await geo->currentPosition(location_tab::kLocateLimitMs);
    // Comparisons with NaN are false, so the range tests alone would let it pass.
    if (!std::isfinite(fix.at.latitude) || !std::isfinite(fix.at.longitude) ||
        std::abs(fix.at.latitude) > 90 || std::abs(fix.at.longitude) > 180)
      throw GeoError(GeoError::Kind::other, i18n::tr(QStringLiteral("The position is unknown")));
  } catch (const GeoError& e) {
    // The two known causes get the tab's own wording, whatever text the source gave.
    failure = e.kind == GeoError::Kind::servicesOff ? off
              : e.kind == GeoError::Kind::denied    ? refused
                                                    : QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!self) co_return;
  // A failure leaves earlier places alone, so they can still be sent.
  if (failure) {
    _st->error = failure;
    _rebuild();
    co_return;
  }
  _st->own = fix.at;
  _st->chosen = fix.at;
  // Shown by subtitle in whole metres; a negative or non-finite value becomes 0.
  _st->accuracy = std::isfinite(fix.accuracy) ? std::max(0.0, fix.accuracy) : 0;
  _st->error.reset();
  _rebuild();
  _map->moveTo(fix.at, location_tab::kOwnZoom);
}

QCoro::Task<> LocationTab::_send() {
  const std::optional<Location> at = place();
  if (!at || _busy || !_ctx.send) co_return;
  QPointer<LocationTab> self(this);
  _busy = true;
  _rebuild();
  bool ok = false;
  try {
    // Named values: g++ 12 destroys temporaries of a co_await expression twice.
    QString kind = QStringLiteral("location");
    QString meta = location_math::coord(*at);
    QCoro::Task<bool> sending = _ctx.send(std::move(kind), QString(), std::move(meta));
    ok = co_await std::move(sending);
  } catch (const std::exception& e) {
    if (self) widgets::toast(this, QString::fromUtf8(e.what()));
  }
  // After success _busy stays set and the row disabled; a false result or an exception opens it
  // again for another try.
  if (!self || ok) co_return;
  _busy = false;
  _rebuild();
}

}  // namespace lk
