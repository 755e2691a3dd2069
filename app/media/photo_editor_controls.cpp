/*
 * Paints the photo editor's controls and runs its label dialog. The controls hold small display
 * state and repaint when it changes; the slider reports through signals, while EditCanvas keeps
 * only the gesture under way and hands painting, pans and taps to PhotoEditorPage. Icons not found
 * in the app's own set are rendered from SVG paths here and kept in a shared pixmap cache. A label
 * is asked for through LabelDialog::ask, which opens the layer, waits for its result and unpacks
 * the list packed by the clicked button, so the order and the answer codes must match on both
 * sides.
 */
#include "media/photo_editor_controls.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCache>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTextBlock>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "base/i18n.h"
#include "kit/completer.h"
#include "kit/dialogs.h"
#include "kit/icons.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk::photo_editor {

namespace {

constexpr int kDialogMs = 200;
constexpr int kDialogRise = 8;
constexpr int kChipHeight = 32;
constexpr int kChipPad = 14;
constexpr int kTabIcon = 22;
constexpr int kTabText = 11;
constexpr double kSwatchBorder = 2.5;

// Stroked on a 24-unit grid, as the app's other icons.
const char* svgOf(const QString& name) {
  if (name == QLatin1String("undo"))
    return "<path d='M9 15 4 10l5-5'/><path d='M4 10h11a5 5 0 0 1 0 10h-3'/>";
  if (name == QLatin1String("turn"))
    return "<path d='M20 12a8 8 0 1 1-2.34-5.66L20 8.7'/><path d='M20 3.5v5.2h-5.2'/>";
  if (name == QLatin1String("crop"))
    return "<path d='M7 3v13a1 1 0 0 0 1 1h13'/><path d='M3 7h13a1 1 0 0 1 1 1v13'/>";
  if (name == QLatin1String("brush"))
    return "<path d='M20.5 3.5 11 13'/><path d='M9.5 13.5c-2.4 0-3.8 1.6-3.8 3.5 0 1.5-1 2.5-2.2 2.5 1.2.9 "
           "2.6 1.3 3.9 1.3 2.6 0 4.3-1.8 4.3-4z'/>";
  if (name == QLatin1String("title"))
    return "<path d='M5 7V4.5h14V7'/><path d='M12 4.5v15'/><path d='M9 19.5h6'/>";
  // Null means there is no drawing under that name; renderIcon turns it into an empty image.
  return nullptr;
}

// The result is px by px and stays fully transparent for an unknown name. The black stroke only
// supplies coverage, since paintIcon replaces its colour. px must be at least 1, or there is no
// image to paint on.
QImage renderIcon(const QString& name, int px) {
  QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  const char* body = svgOf(name);
  if (!body) return img;
  const QByteArray svg = QByteArray(
                             "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' "
                             "stroke='#000' stroke-width='2' stroke-linecap='round' "
                             "stroke-linejoin='round'>") +
                         body + "</svg>";
  QSvgRenderer r(svg);
  QPainter p(&img);
  r.render(&p, QRectF(0, 0, px, px));
  return img;
}

// Style sheet form of a colour. The channels go out as 0–255 but the alpha as a fraction, so an
// alpha of 20 is written as about 0.078.
QString css(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// The label dialog is dark whatever the app's theme.
const Theme& darkTheme() {
  // Built on the first call and kept until the program ends, so references into it stay valid.
  static const Theme t = theme::buildTheme(Brightness::dark, 0, 0);
  return t;
}

// The dialog's panel: a rounded background with an optional one-pixel border, both taken from the
// dark theme.
class DialogCard : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeComponents& k = darkTheme().components;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), k.dialogRadius, k.dialogRadius);
    p.fillPath(path, k.dialogBackground);
    if (k.dialogSide) {
      p.setPen(QPen(*k.dialogSide, 1));
      p.drawPath(path);
    }
  }
  // An empty override leaves the event accepted. QWidget's own handler would ignore it, and a
  // click on a bare part of the card would travel on to the modal layer behind.
  void mousePressEvent(QMouseEvent*) override {}
  void mouseReleaseEvent(QMouseEvent*) override {}
};

// Swatches in rows as wide as the dialog allows.
class SwatchWrap : public QWidget {
 public:
  using QWidget::QWidget;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override {
    // At least one per row, so a width below one box cannot divide by zero.
    const int perRow = qMax(1, w / ColourSwatch::kBox);
    // Rounds up: 10 swatches at 8 per row give (10 + 7) / 8 = 2 rows, and no swatches give 0. The
    // count takes in each child object, so only swatches should be added here.
    const int rows = int((children().size() + perRow - 1) / perRow);
    return rows * ColourSwatch::kBox;
  }
  QSize sizeHint() const override { return {8 * ColourSwatch::kBox, heightForWidth(8 * ColourSwatch::kBox)}; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // Must split the rows as heightForWidth does, or the swatches would not fit the height the
    // layout reserved. With 8 per row, index 9 lands in column 1 of row 1.
    const int perRow = qMax(1, width() / ColourSwatch::kBox);
    int i = 0;
    for (QObject* o : children()) {
      if (auto* w = qobject_cast<QWidget*>(o)) {
        w->setGeometry((i % perRow) * ColourSwatch::kBox, (i / perRow) * ColourSwatch::kBox,
                       ColourSwatch::kBox, ColourSwatch::kBox);
        ++i;
      }
    }
  }
};

}  // namespace

// Draws a square icon of the given logical size centred in box. Works on pixmaps and an unguarded
// static cache, so it belongs to the GUI thread.
void paintIcon(QPainter& p, const QRectF& box, const QString& name, double size, const QColor& color) {
  static QCache<QString, QPixmap> cache(64);
  const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  // Rendered at device pixels to stay sharp: size 22 at a ratio of 1.5 gives 33 pixels.
  const int px = qMax(1, int(std::lround(size * dpr)));
  // The colour is part of the key, alpha included, because the tint is baked into the pixmap. A
  // white crop icon of 33 pixels is "crop|33|ffffffff".
  const QString key =
      name + QLatin1Char('|') + QString::number(px) + QLatin1Char('|') + QString::number(color.rgba(), 16);
  QPixmap* hit = cache.object(key);
  if (!hit) {
    QImage img = renderIcon(name, px);
    QPainter q(&img);
    // SourceIn keeps the icon's alpha and takes the colour from the fill, so the whole rectangle
    // can be filled and only the strokes show.
    q.setCompositionMode(QPainter::CompositionMode_SourceIn);
    q.fillRect(img.rect(), color);
    q.end();
    hit = new QPixmap(QPixmap::fromImage(img));
    hit->setDevicePixelRatio(dpr);
    // The cache owns the pixmap from here on. Each entry costs 1 out of 64, so the new one is not
    // dropped at once and hit stays usable for the drawing below; don't keep the pointer beyond
    // this call.
    cache.insert(key, hit);
  }
  const QRectF target(box.center().x() - size / 2, box.center().y() - size / 2, size, size);
  p.drawPixmap(target, *hit, QRectF(hit->rect()));
}

// ---------------------------------------------------------------------------

IconButton::IconButton(QString icon, const QString& tooltip, QWidget* parent)
    : QAbstractButton(parent), _icon(std::move(icon)) {
  setToolTip(tooltip);
  setAccessibleName(tooltip);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(kBox, kBox);
}

void IconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (isDown() && isEnabled()) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 30));
    p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
  }
  // fromRgba keeps the alpha, which the QColor constructor taking a QRgb would replace with
  // opaque.
  const QColor c = isEnabled() ? QColor(Qt::white) : QColor::fromRgba(_disabled);
  // The app's icon set comes first; a name missing there falls back to the paths above, and one
  // missing in both draws nothing.
  if (icons::exists(_icon)) {
    icons::paint(p, QRectF(rect()), _icon, kIcon, c);
  } else {
    paintIcon(p, QRectF(rect()), _icon, kIcon, c);
  }
}

// ---------------------------------------------------------------------------

ColourSwatch::ColourSwatch(QRgb color, QWidget* parent) : QAbstractButton(parent), _color(color) {
  setFixedSize(kBox, kBox);
  setCursor(Qt::PointingHandCursor);
  // The alpha is masked off and the rest padded to six hex digits: 0xFFFF3B30 reads as "#ff3b30".
  setAccessibleName(QStringLiteral("#%1").arg(color & 0xFFFFFF, 6, 16, QLatin1Char('0')));
  connect(&_grow, &Animation::ticked, this, [this] { update(); });
}

void ColourSwatch::setSelected(bool selected) {
  if (selected == _selected) return;
  _selected = selected;
  // Asked for on each change, before the animation starts, so the current motion setting applies.
  _grow.setDuration(motionTime(this, kSwatchTime));
  if (selected) {
    _grow.forward();
  } else {
    _grow.reverse();
  }
  // With no duration the end size is set directly, so it does not depend on the animation ticking.
  if (_grow.duration().count() == 0) _grow.setValue(selected ? 1 : 0);
  update();
}

void ColourSwatch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Only the diameter follows the animation, from kSmall to kLarge; the outline below switches at
  // once with _selected.
  const double t = motion::easeOut(_grow.value());
  const double d = kSmall + (kLarge - kSmall) * t;
  const QRectF circle(width() / 2.0 - d / 2, height() / 2.0 - d / 2, d, d);
  p.setBrush(QColor::fromRgba(_color));
  if (_selected) {
    p.setPen(QPen(Qt::white, kSwatchBorder));
    // A pen is centred on its path, so the circle shrinks by half the border to keep the outer
    // edge at diameter d.
    p.drawEllipse(
        circle.adjusted(kSwatchBorder / 2, kSwatchBorder / 2, -kSwatchBorder / 2, -kSwatchBorder / 2));
  } else {
    p.setPen(QPen(QColor(255, 255, 255, 64), 1));
    p.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
  }
}

// ---------------------------------------------------------------------------

EditSlider::EditSlider(double min, double max, QWidget* parent) : QWidget(parent), _min(min), _max(max) {
  // Arrow keys reach keyPressEvent only while the slider has focus, which it can take by click or
  // Tab.
  setFocusPolicy(Qt::StrongFocus);
  setMinimumHeight(32);
  setCursor(Qt::PointingHandCursor);
}

double EditSlider::value() const {
  // The position is stored as a whole step from 0 to kSteps. In a range of 10 to 20, half of the
  // steps gives 15.
  return _min + (_max - _min) * _step / kSteps;
}

// Sets the position from code without emitting moved. v is clamped to the range and rounded to the
// nearest step, so value() may differ from v by up to half a step. The range must not be empty, as
// it is the divisor.
void EditSlider::setValue(double v) {
  const int step = std::clamp(int(std::lround((v - _min) / (_max - _min) * kSteps)), 0, kSteps);
  if (step == _step) return;
  _step = step;
  update();
}

// The x of the thumb's centre for a value. The travel is inset by half a thumb at both ends, so
// the thumb is never cut off; the middle of the range falls at width() / 2.
double EditSlider::xOf(double v) const {
  const double share = std::clamp((v - _min) / (_max - _min), 0.0, 1.0);
  return kThumb / 2.0 + share * (width() - kThumb);
}

// The inverse of xOf, rounded to a step. Positions beyond the ends clamp, so a drag may leave the
// widget.
int EditSlider::stepAt(double x) const {
  // At least 1, as a widget no wider than the thumb would otherwise divide by zero or reverse the
  // direction.
  const double span = qMax(1, width() - kThumb);
  return std::clamp(int(std::lround((x - kThumb / 2.0) / span * kSteps)), 0, kSteps);
}

// The path for user input: unlike setValue it emits moved, and only when the step really changes.
void EditSlider::moveTo(int step) {
  step = std::clamp(step, 0, kSteps);
  if (step == _step) return;
  _step = step;
  update();
  Q_EMIT moved(value());
}

void EditSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double y = height() / 2.0;
  const double x = xOf(value());
  p.setPen(QPen(QColor(255, 255, 255, 64), 4, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(kThumb / 2.0, y), QPointF(width() - kThumb / 2.0, y));
  p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(kThumb / 2.0, y), QPointF(x, y));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(x, y), kThumb / 2.0, kThumb / 2.0);
}

void EditSlider::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  _down = true;
  // Sent before the first change, so a listener can still read the old value. A whole drag sends
  // it once, and it may come without any moved after it, when the press lands on the current step.
  Q_EMIT began();
  moveTo(stepAt(event->position().x()));
}

void EditSlider::mouseMoveEvent(QMouseEvent* event) {
  if (_down) moveTo(stepAt(event->position().x()));
}

void EditSlider::mouseReleaseEvent(QMouseEvent*) {
  _down = false;
}

void EditSlider::keyPressEvent(QKeyEvent* event) {
  int by = 0;
  // One hundredth of the steps per key press, in whole numbers; kSteps must be at least 100 for
  // the arrows to have an effect.
  if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Down) by = -kSteps / 100;
  if (event->key() == Qt::Key_Right || event->key() == Qt::Key_Up) by = kSteps / 100;
  if (by == 0) {
    // Passes other keys on, so the parent can still handle them.
    QWidget::keyPressEvent(event);
    return;
  }
  // Each key press counts as a change of its own, auto-repeated ones included.
  Q_EMIT began();
  moveTo(_step + by);
}

// ---------------------------------------------------------------------------

RatioChip::RatioChip(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  setText(text);
  setAccessibleName(text);
  setCursor(Qt::PointingHandCursor);
  QFont f = font();
  f.setPixelSize(14);
  f.setWeight(QFont::DemiBold);
  setFont(f);
  // Comes last because sizeHint measures the text in the current font. The size is then fixed: a
  // later change of text or font would need this call again.
  setFixedSize(sizeHint());
}

void RatioChip::setSelected(bool selected) {
  if (selected == _selected) return;
  _selected = selected;
  update();
}

QSize RatioChip::sizeHint() const {
  return {QFontMetrics(font()).horizontalAdvance(text()) + 2 * kChipPad, kChipHeight};
}

void RatioChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(_selected ? QColor(Qt::white) : QColor(255, 255, 255, 31));
  p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  p.setPen(_selected ? QColor(Qt::black) : QColor(Qt::white));
  p.drawText(rect(), Qt::AlignCenter, text());
}

// ---------------------------------------------------------------------------

ToolTab::ToolTab(QString icon, const QString& text, QWidget* parent)
    : QAbstractButton(parent), _icon(std::move(icon)) {
  setText(text);
  setAccessibleName(text);
  setCursor(Qt::PointingHandCursor);
  QFont f = font();
  f.setPixelSize(kTabText);
  f.setWeight(QFont::DemiBold);
  setFont(f);
  // Leaves room for the painting below: the text starts at 6 + 22 + 4 = 32, which keeps 20 pixels
  // for it.
  setMinimumHeight(52);
}

void ToolTab::setCurrent(bool current) {
  if (current == _current) return;
  _current = current;
  update();
}

void ToolTab::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor c = _current ? QColor(Qt::white) : QColor::fromRgba(kDimmed);
  paintIcon(p, QRectF(0, 6, width(), kTabIcon), _icon, kTabIcon, c);
  p.setPen(c);
  p.drawText(QRectF(0, 6 + kTabIcon + 4, width(), height() - kTabIcon - 10), Qt::AlignHCenter | Qt::AlignTop,
             text());
}

// ---------------------------------------------------------------------------

EditCanvas::EditCanvas(PhotoEditorPage* page, QWidget* parent) : QWidget(parent), _page(page) {
  setObjectName(QStringLiteral("editCanvas"));
  // Tells Qt not to clear the background first, so the page's painting has to cover the whole
  // canvas.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void EditCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  _page->_paintCanvas(p, QSizeF(size()), devicePixelRatioF());
}

// Nothing reaches the page yet: whether this is a tap or a pan is decided by the movement that
// follows.
void EditCanvas::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  _down = event->position();
  _panning = false;
}

void EditCanvas::mouseMoveEvent(QMouseEvent* event) {
  if (!_down || !(event->buttons() & Qt::LeftButton)) return;
  const QPointF at = event->position();
  if (!_panning) {
    // Small jitter still counts as a tap. The distance is the sum of both axes: with a threshold
    // of 10, a move by (4, 5) is ignored and one by (6, 5) starts a pan.
    if ((at - *_down).manhattanLength() < QApplication::startDragDistance()) return;
    _panning = true;
    // The pan starts where the button went down, not where the threshold was passed, so the page
    // picks its target from the pressed point. The update below then catches up with the pointer.
    _page->_panStart(*_down, QSizeF(size()));
  }
  _page->_panUpdate(at, QSizeF(size()));
}

void EditCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !_down) return;
  // The gesture is cleared before the page is called, so whatever _tap or _panEnd sets off finds
  // none still open.
  const bool panning = std::exchange(_panning, false);
  _down.reset();
  if (panning) {
    _page->_panEnd();
  } else {
    _page->_tap(event->position(), QSizeF(size()));
  }
}

// ---------------------------------------------------------------------------

PlateSwitch::PlateSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
  setAccessibleName(QStringLiteral("plate"));
}

void PlateSwitch::paintEvent(QPaintEvent*) {
  const ThemeComponents& k = darkTheme().components;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.setPen(isChecked() ? Qt::NoPen : QPen(k.switchOutline, 1.5));
  p.setBrush(isChecked() ? k.switchTrackOn : k.switchTrackOff);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const double d = isChecked() ? track.height() - 6 : track.height() - 10;
  const double cx = isChecked() ? track.right() - track.height() / 2 : track.left() + track.height() / 2;
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? k.switchThumb : k.switchOutline);
  p.drawEllipse(QPointF(cx, track.center().y()), d / 2, d / 2);
}

// ---------------------------------------------------------------------------

LabelDialog::LabelDialog(QWidget* context, const QString& text, QRgb color, bool plate, bool existing)
    : ModalLayer(context, ModalLayer::Options{QColor::fromRgba(0x8A000000), true,
                                              std::chrono::milliseconds(kDialogMs)}),
      _color(color) {
  setObjectName(QStringLiteral("labelDialog"));
  const ThemeComponents& k = darkTheme().components;
  auto* card = new DialogCard(this);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(Dialog::kPad, Dialog::kPad, Dialog::kPad, Dialog::kPad - 6);
  column->setSpacing(12);

  auto* title = new QLabel(i18n::tr(QStringLiteral("Text")), card);
  QFont tf = title->font();
  tf.setPixelSize(k.dialogTitleSize);
  tf.setWeight(QFont::Weight(k.dialogTitleWeight));
  title->setFont(tf);
  title->setStyleSheet(QStringLiteral("color: %1;").arg(css(k.dialogTitle)));
  column->addWidget(title);

  _field = new QPlainTextEdit(card);
  _field->setObjectName(QStringLiteral("labelField"));
  _field->setPlainText(text);
  // Tab moves on to the buttons instead of typing a tab into the label.
  _field->setTabChangesFocus(true);
  _field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QFont ff = _field->font();
  ff.setPixelSize(16);
  _field->setFont(ff);
  _field->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; border-radius: "
                     "%3px; padding: 6px 8px; }")
          .arg(css(QColor(255, 255, 255, 20)), css(k.dialogTitle))
          .arg(k.fieldRadius));
  connect(_field, &QPlainTextEdit::textChanged, this, [this] { fitField(); });
  // Wrapped lines are known once laid out.
  connect(_field->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          [this] { fitField(); });
  column->addWidget(_field);

  auto* wrap = new SwatchWrap(card);
  for (const QRgb c : kPalette) {
    auto* s = new ColourSwatch(c, wrap);
    // A colour outside the palette marks no swatch; _color still holds it and is returned unless
    // another is picked.
    s->setSelected(c == color);
    connect(s, &QAbstractButton::clicked, this, [this, c] { pick(c); });
    _swatches.append(s);
  }
  column->addWidget(wrap);

  auto* plateRow = new QHBoxLayout;
  auto* plateText = new QLabel(i18n::tr(QStringLiteral("On a plate")), card);
  QFont pf = plateText->font();
  pf.setPixelSize(k.dialogContentSize);
  plateText->setFont(pf);
  plateText->setStyleSheet(QStringLiteral("color: %1;").arg(css(k.dialogContent)));
  _plate = new PlateSwitch(card);
  _plate->setChecked(plate);
  plateRow->addWidget(plateText);
  plateRow->addStretch(1);
  plateRow->addWidget(_plate);
  column->addLayout(plateRow);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(8);
  actions->addStretch(1);
  struct Action {
    const char* name;
    int answer;
    bool danger;
  };
  QList<Action> list;
  // Only a label already on the picture can be deleted. The stretch before the list pushes the
  // buttons to the right, in list order.
  if (existing) list.append({"Delete", 2, true});
  list.append({"Cancel", 0, false});
  list.append({"Done", 1, false});
  for (const Action& a : list) {
    auto* b = new QPushButton(i18n::tr(QString::fromLatin1(a.name)), card);
    // The untranslated name, so button() finds it in any language.
    b->setObjectName(QString::fromLatin1(a.name));
    b->setCursor(Qt::PointingHandCursor);
    b->setFlat(true);
    // A click does not take the focus from the text field; Tab still reaches the button.
    b->setFocusPolicy(Qt::TabFocus);
    const QColor c = a.danger ? QColor::fromRgba(widgets::kDangerDark) : k.textButton;
    b->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 8px "
                       "12px; font-size: %2px; font-weight: %3; border-radius: 10px; }"
                       "QPushButton:hover { background: %4; }")
            .arg(css(c))
            .arg(k.textButtonSize)
            .arg(k.textButtonWeight)
            .arg(css(QColor(c.red(), c.green(), c.blue(), 24))));
    const int answer = a.answer;
    // The answer is read now: the layer goes away after its exit transition.
    connect(b, &QPushButton::clicked, this, [this, answer] {
      // The order is fixed by ask: answer code, trimmed text, colour, plate. The colour travels as
      // quint32 and is read back with toUInt.
      close(QVariant(
          QVariantList{answer, _field->toPlainText().trimmed(), quint32(_color), _plate->isChecked()}));
    });
    actions->addWidget(b);
    _buttons.append(b);
  }
  column->addLayout(actions);
  setPanel(card);
  // Runs once more after setPanel, because place() does nothing until there is a panel.
  fitField();
}

// Looks up by the untranslated object name; null when there is none, as for "Delete" on a new
// label.
QPushButton* LabelDialog::button(const QString& name) const {
  for (QPushButton* b : _buttons) {
    if (b->objectName() == name) return b;
  }
  return nullptr;
}

void LabelDialog::pick(QRgb color) {
  _color = color;
  for (ColourSwatch* s : _swatches)
    s->setSelected(s->color() == color);
}

// Sizes the field to its text and places the card again when the height changed. Called for edits
// and for new wrapping, since a line can wrap without the text's block count changing.
void LabelDialog::fitField() {
  // One to four lines, then it scrolls.
  int lines = 0;
  // Adds up the wrapped lines of each paragraph. A block that is empty or not laid out yet counts
  // as one.
  for (QTextBlock b = _field->document()->begin(); b.isValid(); b = b.next())
    lines += qMax(1, b.layout() ? b.layout()->lineCount() : 1);
  // Past four lines the field scrolls.
  _field->setVerticalScrollBarPolicy(lines > kMaxLines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  // Clamped only after the scroll bar was chosen, which needs the full count.
  lines = std::clamp(lines, 1, kMaxLines);
  const QFontMetrics fm(_field->font());
  // The 12 is the style sheet's vertical padding, 6 above and 6 below. Two lines of 19 with a
  // document margin of 4 give 38 + 12 + 8 + 2 = 60.
  const int h = lines * fm.lineSpacing() + 12 + 2 * int(_field->document()->documentMargin()) + 2;
  // Resizing can itself trigger another fit; stopping at an equal height ends that chain.
  if (_field->height() != h) {
    _field->setFixedHeight(h);
    place();
  }
}

// Centres the card for the current moment of the transition. A layer 600 high with a card of 300
// puts its top at 158 at the start and at 150 once progress is complete.
void LabelDialog::place() {
  // The text field's signals can arrive during construction, before setPanel.
  if (!panel()) return;
  // The minimum wins over the inset, so in a very narrow window the card may reach past the edges.
  const int w = std::clamp(width() - 2 * Dialog::kInset, Dialog::kMinWidth, Dialog::kMaxWidth);
  const int h = panel()->layout()->hasHeightForWidth() ? panel()->layout()->totalHeightForWidth(w)
                                                       : panel()->sizeHint().height();
  const double t = motion::easeOutCubic(progress());
  panel()->setGeometry((width() - w) / 2, (height() - h) / 2 + int((1 - t) * kDialogRise), w, h);
}

// Shows the dialog and answers the user's choice, or nothing on Cancel or when the layer closes
// without a result. context must be valid at the call; the text is taken by value, so it survives
// the wait.
QCoro::Task<std::optional<LabelResult>> LabelDialog::ask(QWidget* context, QString text, QRgb color,
                                                         bool plate, bool existing) {
  auto* d = new LabelDialog(context, text, color, plate, existing);
  // Held locally before the wait, so nothing after it touches the dialog, which may be gone by
  // then.
  const Completer<ModalLayer::Result> result = d->result();
  d->open();
  d->field()->setFocus();
  d->field()->moveCursor(QTextCursor::End);
  const ModalLayer::Result chosen = co_await result.wait();
  if (!chosen) co_return std::nullopt;
  const QVariantList answer = chosen->toList();
  if (answer.size() != 4) co_return std::nullopt;
  LabelResult out;
  if (answer[0].toInt() == 2) {
    // For a deletion only this flag is set; the other fields keep their defaults.
    out.delete_ = true;
    co_return out;
  }
  if (answer[0].toInt() != 1) co_return std::nullopt;
  // May be empty after trimming. An EditLabel needs non-empty text, so the caller has to handle
  // that case.
  out.text = answer[1].toString();
  out.color = QRgb(answer[2].toUInt());
  out.plate = answer[3].toBool();
  co_return out;
}

}  // namespace lk::photo_editor
