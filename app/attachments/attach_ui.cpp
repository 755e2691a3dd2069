/*
 * Builds and paints the rows, cards, buttons and tab strip that the attachment tabs are put
 * together from. The maker functions return widgets whose classes mostly stay private here, so
 * callers work with TapRow, QPushButton or QWidget. A tap on a row runs from press to release in
 * TapRow, which emits tapped, and the makers or the caller hang their callbacks on that signal.
 * Painted widgets look up theme colours on each paint and draw their icons through glyph, which
 * passes names it doesn't know to icons::paint.
 */
#include "attachments/attach_ui.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "kit/icons.h"
#include "kit/motion_views.h"
#include "kit/theme.h"

namespace lk::attach_ui {

namespace {

constexpr int kRowHeight = 52;
constexpr int kCardRadius = 14;
constexpr int kRound = 36;

QColor ink(const QWidget* w) {
  return QColor::fromRgba(ChatTheme::of(w).scheme.onSurface);
}

// Card and round button share this ground, which has one fixed colour for dark themes and one for
// light.
QColor cardFill(const QWidget* w) {
  const Theme& t = ChatTheme::of(w);
  return t.dark() ? QColor::fromRgba(0xFF2A2A30) : QColor::fromRgba(0xFFF1F1F5);
}

// Paints the rounded ground and the thin lines between rows. It takes its direct child widgets as
// the rows, in child order, so a helper widget added straight to a card would count as a row too.
class Card : public QWidget {
 public:
  explicit Card(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
    p.fillPath(path, cardFill(this));
    QColor line = ink(this);
    line.setAlphaF(0.12);
    p.setPen(QPen(line, 0.6));
    const QList<QWidget*> kids = findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    // The last child gets no line below it, so three visible rows have two lines, and a card with
    // one row or none has no line.
    for (int i = 0; i + 1 < kids.size(); ++i) {
      if (!kids[i]->isVisible()) continue;
      // QRect::bottom() is the last pixel inside the row: a row at 0 with height 52 gives 51, and
      // the line runs at 51.5. It lies beneath the row, so a row that fills its ground would hide
      // it.
      const double y = kids[i]->geometry().bottom() + 0.5;
      p.drawLine(QPointF(16, y), QPointF(width(), y));
    }
  }
};

class ActionRow : public TapRow {
 public:
  ActionRow(QString icon, QString text, QWidget* parent) : TapRow(parent), _icon(icon), _text(text) {
    setFixedHeight(kRowHeight);
    setCursor(Qt::PointingHandCursor);
  }
  QString text() const { return _text; }

 protected:
  void paintEvent(QPaintEvent* e) override {
    // The base goes first so that the pressed shade lies under the icon and the text.
    TapRow::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = ChatTheme::chat(this).accent;
    glyph(p, QRectF(14, 0, 28, height()), _icon, 22, accent);
    QFont f = font();
    f.setPixelSize(16);
    p.setFont(f);
    p.setPen(accent);
    p.drawText(QRectF(54, 0, width() - 64, height()), Qt::AlignVCenter | Qt::AlignLeft, _text);
  }

 private:
  QString _icon;
  QString _text;
};

// A two-line row for a file. With accent set it shows a white triangle on a filled disc and the
// icon name goes unused; otherwise it draws the named icon.
class FileRow : public TapRow {
 public:
  FileRow(QString icon, QString title, QString sub, bool accent, QWidget* parent)
      : TapRow(parent), _icon(icon), _title(title), _sub(sub), _accent(accent) {
    setFixedHeight(58);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    TapRow::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ChatColors& c = ChatTheme::chat(this);
    const QRectF box(14, (height() - 36) / 2.0, 36, 36);
    if (_accent) {
      p.setPen(Qt::NoPen);
      p.setBrush(c.accent);
      p.drawEllipse(box);
      glyph(p, box, QStringLiteral("play_only"), 16, Qt::white);
    } else {
      glyph(p, box, _icon, 26, c.accent);
    }
    QFont f = font();
    f.setPixelSize(15);
    p.setFont(f);
    p.setPen(ink(this));
    const double x = 62;
    // The texts start at 62 and stop 12 before the right edge, so a row 400 wide leaves 326
    // pixels, and longer texts end in an ellipsis.
    const double w = width() - x - 12;
    p.drawText(QRectF(x, 9, w, 20), Qt::AlignLeft | Qt::AlignVCenter,
               p.fontMetrics().elidedText(_title, Qt::ElideRight, int(w)));
    f.setPixelSize(13);
    p.setFont(f);
    p.setPen(c.subtle);
    p.drawText(QRectF(x, 30, w, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(f).elidedText(_sub, Qt::ElideRight, int(w)));
  }

 private:
  QString _icon, _title, _sub;
  bool _accent;
};

// Keeps no selected state of its own but asks the callback on every paint, so a change of tab
// shows only after the strip's tabs are repainted. The selected callback must not be empty, as it
// is called unchecked; onTap may be.
class StripTab : public QWidget {
 public:
  StripTab(QString icon, QString text, std::function<bool()> selected, std::function<void()> onTap,
           QWidget* parent)
      : QWidget(parent), _icon(icon), _text(text), _selected(std::move(selected)), _onTap(std::move(onTap)) {
    setMinimumWidth(82);
    setAccessibleName(text);
    setObjectName(QStringLiteral("tab:") + text);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ChatColors& c = ChatTheme::chat(this);
    const bool on = _selected();
    if (on) {
      QColor pill = c.accent;
      pill.setAlphaF(0.16);
      QPainterPath path;
      path.addRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 24, 24);
      p.fillPath(path, pill);
    }
    const QColor color = on ? c.accent : ink(this);
    glyph(p, QRectF(0, 6, width(), 28), _icon, 22, color);
    QFont f = font();
    f.setPixelSize(12);
    f.setWeight(on ? QFont::DemiBold : QFont::Normal);
    p.setFont(f);
    p.setPen(color);
    p.drawText(QRectF(0, 36, width(), 18), Qt::AlignCenter, _text);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // A release outside the tab does nothing, so a press can be called off by dragging away.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  QString _icon, _text;
  std::function<bool()> _selected;
  std::function<void()> _onTap;
};

// Paints the strip's ground from outside, as an event filter on a plain widget. The widget is its
// parent, so the filter lives as long as the strip and nobody has to keep a pointer to it.
class Strip : public QObject {
 public:
  explicit Strip(QWidget* w) : QObject(w) { w->installEventFilter(this); }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::Paint) return false;
    auto* w = static_cast<QWidget*>(o);
    QPainter p(w);
    p.setRenderHint(QPainter::Antialiasing);
    const Theme& t = ChatTheme::of(w);
    QColor fill = t.dark() ? QColor::fromRgba(0xE62A2A30) : QColor::fromRgba(0xEBFFFFFF);
    QPainterPath path;
    // The half pixel inset keeps the 1 pixel rim whole inside the widget instead of cutting it at
    // the edge.
    path.addRoundedRect(QRectF(w->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 30, 30);
    p.fillPath(path, fill);
    QColor rim = ink(w);
    rim.setAlphaF(0.10);
    p.setPen(QPen(rim, 1));
    p.drawPath(path);
    // Swallows the paint event, so the widget's own paintEvent doesn't run over this ground. The
    // tabs are painted by their own events.
    return true;
  }
};

}  // namespace

// Draws the named icon around the centre of the box. The shapes drawn here scale with size alone
// and are not clipped to the box, so a size larger than the box spills over. The painter's state
// is saved first and given back on both ways out.
void glyph(QPainter& p, const QRectF& box, const QString& name, double size, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c = box.center();
  const double s = size;
  // Line width follows the size but never drops below 1.6: size 22 gives about 1.83, while 16
  // would give 1.33 and is raised.
  QPen pen(color, std::max(1.6, s / 12));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (name == QLatin1String("doc")) {
    const QRectF r(c.x() - s * 0.32, c.y() - s * 0.42, s * 0.64, s * 0.84);
    QPainterPath path;
    path.moveTo(r.left(), r.top());
    path.lineTo(r.right() - s * 0.2, r.top());
    path.lineTo(r.right(), r.top() + s * 0.2);
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.closeSubpath();
    p.drawPath(path);
    p.drawLine(QPointF(r.left() + s * 0.14, c.y()), QPointF(r.right() - s * 0.14, c.y()));
    p.drawLine(QPointF(r.left() + s * 0.14, c.y() + s * 0.18),
               QPointF(r.right() - s * 0.14, c.y() + s * 0.18));
  } else if (name == QLatin1String("play") || name == QLatin1String("play_only")) {
    QPainterPath tri;
    // The bare triangle is about twice as large as the one cut from the circle: at size 16 it
    // reaches 7.2 above and below the centre, against about 3.5.
    const double k = name == QLatin1String("play") ? 0.22 : 0.45;
    tri.moveTo(c.x() - s * k * 0.7, c.y() - s * k);
    tri.lineTo(c.x() + s * k, c.y());
    tri.lineTo(c.x() - s * k * 0.7, c.y() + s * k);
    tri.closeSubpath();
    p.setPen(Qt::NoPen);
    if (name == QLatin1String("play")) {
      // The circle with the triangle cut out, so the ground shows through it.
      QPainterPath circle;
      circle.addEllipse(c, s * 0.46, s * 0.46);
      p.fillPath(circle.subtracted(tri), color);
    } else {
      p.fillPath(tri, color);
    }
  } else if (name == QLatin1String("poll")) {
    const double w = s * 0.16;
    const double base = c.y() + s * 0.38;
    // Bar heights as shares of the size, all standing on the same base line: at size 22 they are
    // 9.9, 16.72 and 6.6 tall.
    const double hs[] = {0.45, 0.76, 0.3};
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    for (int i = 0; i < 3; ++i)
      p.drawRoundedRect(QRectF(c.x() - s * 0.36 + i * s * 0.28, base - s * hs[i], w, s * hs[i]), w / 2,
                        w / 2);
  } else if (name == QLatin1String("checklist")) {
    const QRectF r(c.x() - s * 0.4, c.y() - s * 0.4, s * 0.8, s * 0.8);
    p.drawRoundedRect(r, s * 0.16, s * 0.16);
    QPainterPath tick;
    tick.moveTo(c.x() - s * 0.2, c.y());
    tick.lineTo(c.x() - s * 0.04, c.y() + s * 0.16);
    tick.lineTo(c.x() + s * 0.22, c.y() - s * 0.14);
    p.drawPath(tick);
  } else if (name == QLatin1String("minus")) {
    p.drawEllipse(c, s * 0.42, s * 0.42);
    p.drawLine(QPointF(c.x() - s * 0.2, c.y()), QPointF(c.x() + s * 0.2, c.y()));
  } else if (name == QLatin1String("cloud")) {
    QPainterPath path;
    path.moveTo(c.x() - s * 0.28, c.y() + s * 0.22);
    // Qt counts angles counterclockwise from three o'clock, so a negative sweep runs clockwise:
    // this arc goes from the bottom over the left side to the top. The next two cross the top and
    // come down the right side, and closing the path draws the flat base.
    path.arcTo(QRectF(c.x() - s * 0.46, c.y() - s * 0.1, s * 0.36, s * 0.32), 270, -180);
    path.arcTo(QRectF(c.x() - s * 0.26, c.y() - s * 0.34, s * 0.46, s * 0.46), 170, -150);
    path.arcTo(QRectF(c.x() + s * 0.1, c.y() - s * 0.1, s * 0.36, s * 0.32), 90, -180);
    path.closeSubpath();
    p.drawPath(path);
  } else if (name == QLatin1String("picture")) {
    const QRectF r(c.x() - s * 0.42, c.y() - s * 0.34, s * 0.84, s * 0.68);
    p.drawRoundedRect(r, s * 0.1, s * 0.1);
    QPainterPath m;
    m.moveTo(r.left() + s * 0.08, r.bottom() - s * 0.1);
    m.lineTo(c.x() - s * 0.08, c.y() - s * 0.02);
    m.lineTo(c.x() + s * 0.08, c.y() + s * 0.12);
    m.lineTo(c.x() + s * 0.2, c.y() + s * 0.02);
    m.lineTo(r.right() - s * 0.08, r.bottom() - s * 0.1);
    p.drawPath(m);
    p.drawEllipse(QPointF(c.x() + s * 0.18, c.y() - s * 0.14), s * 0.06, s * 0.06);
  } else if (name == QLatin1String("place")) {
    QPainterPath pin;
    // Starts at the tip, curves up the left side to the top and comes back down the right side,
    // mirrored, to the same tip.
    pin.moveTo(c.x(), c.y() + s * 0.44);
    pin.cubicTo(c.x() - s * 0.5, c.y() - s * 0.05, c.x() - s * 0.32, c.y() - s * 0.44, c.x(),
                c.y() - s * 0.44);
    pin.cubicTo(c.x() + s * 0.32, c.y() - s * 0.44, c.x() + s * 0.5, c.y() - s * 0.05, c.x(),
                c.y() + s * 0.44);
    p.drawPath(pin);
    p.drawEllipse(QPointF(c.x(), c.y() - s * 0.12), s * 0.1, s * 0.1);
  } else if (name == QLatin1String("contact")) {
    p.drawEllipse(c, s * 0.44, s * 0.44);
    p.drawEllipse(QPointF(c.x(), c.y() - s * 0.1), s * 0.13, s * 0.13);
    QPainterPath body;
    body.moveTo(c.x() - s * 0.26, c.y() + s * 0.3);
    body.quadTo(c.x(), c.y() + s * 0.02, c.x() + s * 0.26, c.y() + s * 0.3);
    p.drawPath(body);
  } else {
    // The state is given back before the call, so the pen and brush set above don't reach
    // icons::paint. The return then keeps the restore at the end from running a second time.
    p.restore();
    icons::paint(p, box, name, s, color);
    return;
  }
  p.restore();
}

// The names stand in the order of AttachPanel::Tab, so a new or moved tab needs the same change
// here: Tab::sound is 4 and gives "play". Numbers outside the range are pulled to the nearest end,
// -1 to "doc" and 9 to "contact".
QString tabIcon(int tab) {
  static const char* names[] = {"doc", "place", "checklist", "poll", "play", "contact"};
  return QString::fromLatin1(names[std::clamp(tab, 0, 5)]);
}

void TapRow::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    _pressed = true;
    update();
  }
}

// A tap needs a left press on this row and a left release within it. Releasing another button
// meanwhile clears the press, so no tap follows. The signal comes last, after the state is reset,
// because a slot may rebuild the tab and the row with it.
void TapRow::mouseReleaseEvent(QMouseEvent* e) {
  const bool was = _pressed;
  _pressed = false;
  update();
  if (was && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit tapped();
}

// Paints nothing but the pressed shade; subclasses call it before drawing their own content.
void TapRow::paintEvent(QPaintEvent*) {
  if (!_pressed) return;
  QPainter p(this);
  QColor shade = ink(this);
  shade.setAlphaF(0.06);
  p.fillRect(rect(), shade);
}

SwitchRow::SwitchRow(const QString& text, bool on, std::function<void(bool)> onChange, QWidget* parent)
    : TapRow(parent), _text(text), _on(on), _onChange(std::move(onChange)) {
  setFixedHeight(48);
  setAccessibleName(text);
  // The row flips its own state before it calls back, so the callback receives the new value and
  // has no need to set the switch.
  connect(this, &TapRow::tapped, this, [this] {
    _on = !_on;
    update();
    if (_onChange) _onChange(_on);
  });
}

void SwitchRow::paintEvent(QPaintEvent* e) {
  TapRow::paintEvent(e);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QFont f = font();
  f.setPixelSize(16);
  p.setFont(f);
  p.setPen(ink(this));
  p.drawText(QRectF(16, 0, width() - 90, height()), Qt::AlignVCenter | Qt::AlignLeft, _text);
  const ThemeComponents& k = ChatTheme::of(this).components;
  // In a row 360 wide the track runs from 298 to 344. The knob's centre is at 330 when on and 312
  // when off, with radius 11 and 8.
  const QRectF track(width() - 16 - 46, (height() - 28) / 2.0, 46, 28);
  p.setPen(_on ? Qt::NoPen : QPen(k.switchOutline, 1.5));
  p.setBrush(_on ? ChatTheme::chat(this).accent : k.switchTrackOff);
  p.drawRoundedRect(track, 14, 14);
  p.setPen(Qt::NoPen);
  p.setBrush(_on ? QColor(Qt::white) : ChatTheme::chat(this).subtle);
  const double r = _on ? 11 : 8;
  p.drawEllipse(QPointF(_on ? track.right() - 14 : track.left() + 14, track.center().y()), r, r);
}

// Returns the scroll area together with the column inside it: callers add their rows to the column
// and show the area.
ScrollList scrollList(QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  // Makes the inner widget follow the width of the area, so rows fill it. Both scroll bars are
  // hidden, and content that is too tall still scrolls.
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->viewport()->setAutoFillBackground(false);
  auto* inner = new QWidget(area);
  inner->setAutoFillBackground(false);
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(16, 4, 16, 0);
  col->setSpacing(8);
  area->setWidget(inner);
  inner->setObjectName(QStringLiteral("scrollInner"));
  // The inner widget is matched by its object name, so the name and this selector must change
  // together. A bare QWidget selector would reach the rows inside as well.
  area->setStyleSheet(QStringLiteral("QScrollArea, QWidget#scrollInner { background: transparent; }"));
  return {area, col};
}

// Takes the rows over as children of a new card, whatever parent they were made with.
QWidget* card(const QList<QWidget*>& rows, QWidget* parent) {
  auto* c = new Card(parent);
  auto* l = new QVBoxLayout(c);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  for (QWidget* r : rows) {
    // Reparenting in list order gives the card its child order, which is the order its dividing
    // lines rely on.
    r->setParent(c);
    l->addWidget(r);
  }
  return c;
}

QWidget* caption2(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text.toUpper(), parent);
  QFont f = label->font();
  f.setPixelSize(13);
  f.setWeight(QFont::Medium);
  label->setFont(f);
  label->setContentsMargins(16, 10, 16, 2);
  QPalette pal = label->palette();
  // Unlike the painted rows, the label gets its colour once, here, and keeps it until someone sets
  // the palette again.
  pal.setColor(QPalette::WindowText, ChatTheme::of(parent).text.subtle);
  label->setPalette(pal);
  return label;
}

TapRow* actionRow(const QString& icon, const QString& text, std::function<void()> onTap, QWidget* parent) {
  auto* row = new ActionRow(icon, text, parent);
  row->setAccessibleName(text);
  // The row is also the receiver of the connection, so the callback is dropped together with the
  // row. An empty callback makes a row that does nothing.
  QObject::connect(row, &TapRow::tapped, row, [fn = std::move(onTap)] {
    if (fn) fn();
  });
  return row;
}

// Connects nothing: the caller listens to tapped on the returned row.
TapRow* fileRow(const QString& icon, const QString& title, const QString& subtitle, bool accentIcon,
                QWidget* parent) {
  return new FileRow(icon, title, subtitle, accentIcon, parent);
}

QPushButton* roundButton(const QString& icon, std::function<void()> onTap, QWidget* parent) {
  // A local class without Q_OBJECT is enough, since it adds no signals and uses the button's own
  // clicked. Its paintEvent replaces the button's look entirely, so states such as pressed or
  // disabled don't show.
  class Round : public QPushButton {
   public:
    Round(QString icon, QWidget* parent) : QPushButton(parent), _icon(icon) {
      setFixedSize(kRound, kRound);
      setCursor(Qt::PointingHandCursor);
      setFlat(true);
    }

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(cardFill(this));
      p.drawEllipse(QRectF(rect()));
      glyph(p, QRectF(rect()), _icon, 18, ink(this));
    }

   private:
    QString _icon;
  };
  auto* b = new Round(icon, parent);
  QObject::connect(b, &QPushButton::clicked, b, [fn = std::move(onTap)] {
    if (fn) fn();
  });
  return b;
}

// Returns the button unconnected; the caller attaches to clicked and enables or disables it.
QPushButton* sheetAction(const QString& text, QWidget* parent) {
  class Filled : public QPushButton {
   public:
    Filled(QString text, QWidget* parent) : QPushButton(text, parent) {
      setCursor(Qt::PointingHandCursor);
      setMinimumHeight(36);
      QFont f = font();
      f.setPixelSize(15);
      f.setWeight(QFont::DemiBold);
      setFont(f);
    }
    // Leaves 18 pixels on each side of the text: a text 80 wide asks for 116.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 36, 36}; }

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      QColor fill = ChatTheme::chat(this).accent;
      // Disabled, the fill fades to 40 percent and the text to 170 of 255, as the painting here
      // replaces the style's own disabled look.
      if (!isEnabled()) fill.setAlphaF(0.4);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
      p.setPen(QColor(255, 255, 255, isEnabled() ? 255 : 170));
      p.drawText(rect(), Qt::AlignCenter, text());
    }
  };
  return new Filled(text, parent);
}

// What comes back is the Pressable around the tab. The object name "tab:" plus the text and the
// accessible name sit on the inner StripTab, so a search by name finds that one and not the
// returned widget.
QWidget* stripTab(const QString& icon, const QString& text, std::function<bool()> selected,
                  std::function<void()> onTap, QWidget* parent) {
  auto* tab = new StripTab(icon, text, std::move(selected), std::move(onTap), nullptr);
  return new Pressable(tab, 0.92, parent);
}

// The filter installs itself and belongs to the strip, so the pointer can be dropped here.
void paintStrip(QWidget* strip) {
  new Strip(strip);
}

}  // namespace lk::attach_ui
