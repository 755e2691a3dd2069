/*
 * Builds settings lists from two widgets: a row with a title and optional subtitle, value, icons
 * and tap action, and a group that stacks rows on a rounded card between an optional title and
 * footnote. The group reparents the rows to its card and puts dividers between them. A row
 * recognises that card by its object name when it paints hover and press feedback, so the name
 * ties the two classes together. Label colours are written into style sheets and renewed on a
 * palette change, while the painted parts read the theme on each paint.
 */
#include "settings/settings_rows.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "kit/icons.h"
#include "kit/theme.h"

namespace lk {

namespace settings_rows {

// A variant colour of 0 counts as unset and falls back to the main text colour, so secondary text
// does not turn fully transparent.
QColor secondaryText(const QWidget* context) {
  const hct::ColorScheme& s = ChatTheme::of(context).scheme;
  return QColor::fromRgba(s.onSurfaceVariant ? s.onSurfaceVariant : s.onSurface);
}

}  // namespace settings_rows

namespace {

using namespace settings_rows;

// Alpha values out of 255: about 24% of the border colour on hover and 43% while pressed.
constexpr int kHoverAlpha = 60;
constexpr int kPressAlpha = 110;

// Gives #AARRGGBB, a form Qt style sheets read, so a translucent colour keeps its alpha.
QString css(const QColor& c) {
  return c.name(QColor::HexArgb);
}

// The half-point inset keeps a 1-point stroke inside the widget: for a width of 100 the path runs
// from 0.5 to 99.5 and the stroke covers 0 to 100. Row feedback is clipped with the same path, so
// both shapes must change together.
QPainterPath cardPath(const QRectF& r) {
  QPainterPath path;
  path.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);
  return path;
}

// The card: surface fill, 1-point border, rounded; rows are clipped to it.
class Card : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    const ChatColors& c = ChatTheme::chat(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = cardPath(QRectF(rect()));
    p.fillPath(path, c.surface);
    p.setPen(QPen(c.border, 1));
    p.drawPath(path);
  }
};

// A divider 1 point high, indented from the left only.
class Divider : public QWidget {
 public:
  explicit Divider(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("groupDivider"));
    setFixedHeight(1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(QRect(kDividerIndent, 0, width() - kDividerIndent, 1),
                            ChatTheme::chat(this).border);
  }
};

// The value at the right, at most 280 wide, cut with an ellipsis.
class ValueText : public QWidget {
 public:
  ValueText(QString text, QWidget* parent) : QWidget(parent), _text(std::move(text)) {
    QFont f = font();
    f.setPixelSize(kRowTitleSize);
    setFont(f);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }
  // Cuts to the current width, so the result changes as the layout resizes the view.
  QString shown() const { return fontMetrics().elidedText(_text, Qt::ElideRight, width()); }
  QSize sizeHint() const override {
    // The extra point leaves room for rounding, so text given its full hint is not cut: an advance
    // of 100 asks for 101.
    return {std::min(fontMetrics().horizontalAdvance(_text) + 1, kValueMaxWidth), fontMetrics().height()};
  }
  // A minimum width of 0 lets the layout squeeze the value; the ellipsis then takes over.
  QSize minimumSizeHint() const override { return {0, fontMetrics().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(secondaryText(this));
    p.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, shown());
  }

 private:
  QString _text;
};

}  // namespace

// ---- Row2

Row2::Row2(QString title, Row2Options options, QWidget* parent)
    : QWidget(parent), _title(std::move(title)), _options(std::move(options)) {
  setObjectName(QStringLiteral("row2"));
  setMinimumHeight(kRowMinHeight);
  if (_options.onTap) setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kRowInsetH, kRowInsetV, kRowInsetH, kRowInsetV);
  row->setSpacing(0);

  if (_options.leading) {
    _options.leading->setParent(this);
    row->addWidget(_options.leading, 0, Qt::AlignVCenter);
    row->addSpacing(kLeadingGap);
  }

  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(1);
  _titleLabel = new QLabel(_title, this);
  _titleLabel->setObjectName(QStringLiteral("rowTitle"));
  QFont tf = _titleLabel->font();
  tf.setPixelSize(kRowTitleSize);
  // The title is heavier only when a subtitle stands below it.
  tf.setWeight(_options.subtitle ? QFont::Medium : QFont::Normal);
  _titleLabel->setFont(tf);
  // A long title gives way to nothing but its own width: it is cut, never pushed out.
  _titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _titleLabel->setMinimumWidth(24);
  texts->addWidget(_titleLabel);
  if (_options.subtitle) {
    _subtitleLabel = new QLabel(*_options.subtitle, this);
    _subtitleLabel->setObjectName(QStringLiteral("rowSubtitle"));
    QFont sf = _subtitleLabel->font();
    sf.setPixelSize(kRowSubtitleSize);
    _subtitleLabel->setFont(sf);
    _subtitleLabel->setWordWrap(true);
    texts->addWidget(_subtitleLabel);
  }
  // The stretch of 1 hands all spare width to the texts, which pushes value, trailing widget and
  // chevron to the right edge.
  row->addLayout(texts, 1);

  if (_options.value) {
    row->addSpacing(kValueGap);
    _valueView = new ValueText(*_options.value, this);
    _valueView->setObjectName(QStringLiteral("rowValue"));
    _valueView->setMaximumWidth(kValueMaxWidth);
    row->addWidget(_valueView, 0, Qt::AlignVCenter);
  }
  if (_options.trailing) {
    _options.trailing->setParent(this);
    row->addSpacing(kValueGap);
    row->addWidget(_options.trailing, 0, Qt::AlignVCenter);
  }
  if (_options.chevron) {
    row->addSpacing(kChevronGap);
    auto* chevron = new LkIcon(QStringLiteral("back"), kChevronSize, secondaryText(this), this);
    chevron->setMirrored(true);
    chevron->setObjectName(QStringLiteral("rowChevron"));
    _chevronView = chevron;
    row->addWidget(chevron, 0, Qt::AlignVCenter);
  }
  // Must come after the labels are built, because the title label is used without a null check.
  _applyColors();
}

// The cast holds because the constructor stores a ValueText here; a row without a value gives an
// empty string.
QString Row2::shownValue() const {
  return _valueView ? static_cast<const ValueText*>(_valueView)->shown() : QString();
}

QSize Row2::sizeHint() const {
  QSize s = QWidget::sizeHint();
  return {s.width(), std::max(s.height(), kRowMinHeight)};
}

QSize Row2::minimumSizeHint() const {
  QSize s = QWidget::minimumSizeHint();
  return {s.width(), std::max(s.height(), kRowMinHeight)};
}

void Row2::_applyColors() {
  // A colour from the options replaces the theme's for the title alone; subtitle and chevron keep
  // the secondary colour.
  const QColor title =
      _options.color ? *_options.color : QColor::fromRgba(ChatTheme::of(this).scheme.onSurface);
  _titleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(css(title)));
  if (_subtitleLabel)
    _subtitleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(css(secondaryText(this))));
  if (auto* chevron = qobject_cast<LkIcon*>(_chevronView)) chevron->setTint(secondaryText(this));
}

void Row2::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::PaletteChange) _applyColors();
}

void Row2::paintEvent(QPaintEvent*) {
  if (!_options.onTap || (!_hover && !_pressed)) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor c = ChatTheme::chat(this).border;
  c.setAlpha(_pressed ? kPressAlpha : kHoverAlpha);
  // Inside a card the feedback keeps to the card's rounded shape.
  if (QWidget* card = parentWidget(); card && card->objectName() == QLatin1String("groupCard")) {
    // The path is in card coordinates, so it is shifted by the row's own position: for a row at y
    // = 50 it moves up by 50. The outer rows thus get rounded corners and those in between stay
    // square.
    p.setClipPath(cardPath(QRectF(card->rect())).translated(-QPointF(pos())));
  }
  p.fillRect(rect(), c);
}

void Row2::enterEvent(QEnterEvent* e) {
  QWidget::enterEvent(e);
  _hover = true;
  update();
}

void Row2::leaveEvent(QEvent* e) {
  QWidget::leaveEvent(e);
  _hover = false;
  // Dropping the press here means a release that arrives later does not count as a tap.
  _pressed = false;
  update();
}

void Row2::mousePressEvent(QMouseEvent* e) {
  if (!_options.onTap || e->button() != Qt::LeftButton) {
    // The base handler ignores the event, so a press on a row without an action passes on to the
    // parent.
    QWidget::mousePressEvent(e);
    return;
  }
  _pressed = true;
  update();
}

void Row2::mouseReleaseEvent(QMouseEvent* e) {
  if (!_options.onTap || e->button() != Qt::LeftButton) {
    QWidget::mouseReleaseEvent(e);
    return;
  }
  // A tap needs both the press and the release on this row. The flag is read before it is reset on
  // the next line.
  const bool inside = _pressed && rect().contains(e->position().toPoint());
  _pressed = false;
  update();
  if (!inside) return;
  Q_EMIT tapped();
  // The handler may close the page that holds the row.
  const auto onTap = _options.onTap;
  // The row may be gone once this returns, so no member may be used after it; state changes and
  // repaints belong above.
  onTap();
}

// ---- Group

Group::Group(std::optional<QString> title, std::optional<QString> footnote, QList<QWidget*> children,
             QWidget* parent)
    : QWidget(parent), _rows(std::move(children)) {
  setObjectName(QStringLiteral("group"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kGroupMargin, 0, kGroupMargin, kGroupMargin);
  column->setSpacing(0);
  if (title) {
    _titleLabel = new QLabel(title->toUpper(), this);
    _titleLabel->setObjectName(QStringLiteral("groupTitle"));
    QFont f = _titleLabel->font();
    f.setPixelSize(kTitleSize);
    f.setWeight(QFont::Weight(kTitleWeight));
    f.setLetterSpacing(QFont::AbsoluteSpacing, kTitleSpacing);
    _titleLabel->setFont(f);
    _titleLabel->setContentsMargins(kDividerIndent, 0, 0, 0);
    column->addWidget(_titleLabel);
    column->addSpacing(kTitleGap);
  }
  _card = new Card(this);
  // Row2::paintEvent compares its parent's name with this one to round its feedback, so the two
  // strings must match.
  _card->setObjectName(QStringLiteral("groupCard"));
  auto* rows = new QVBoxLayout(_card);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  // Dividers go only between rows: three rows get two, a single row none. Entries must not be
  // null, and the card owns them from here on.
  for (int i = 0; i < _rows.size(); ++i) {
    if (i > 0) rows->addWidget(new Divider(_card));
    _rows[i]->setParent(_card);
    rows->addWidget(_rows[i]);
  }
  column->addWidget(_card);
  if (footnote) {
    column->addSpacing(kFootnoteGap);
    _footnoteLabel = new QLabel(*footnote, this);
    _footnoteLabel->setObjectName(QStringLiteral("groupFootnote"));
    _footnoteLabel->setWordWrap(true);
    QFont f = _footnoteLabel->font();
    f.setPixelSize(kFootnoteSize);
    _footnoteLabel->setFont(f);
    _footnoteLabel->setContentsMargins(kDividerIndent, 0, kDividerIndent, 0);
    column->addWidget(_footnoteLabel);
  }
  _applyColors();
}

Group::Group(QList<QWidget*> children, QWidget* parent)
    : Group(std::nullopt, std::nullopt, std::move(children), parent) {}

// Looks at the card's direct children only, so dividers of a group nested inside a row are left
// out.
QList<QWidget*> Group::dividers() const {
  QList<QWidget*> out;
  for (QWidget* w : _card->findChildren<QWidget*>(QStringLiteral("groupDivider"), Qt::FindDirectChildrenOnly))
    out << w;
  return out;
}

void Group::_applyColors() {
  const QString style = QStringLiteral("color: %1;").arg(css(secondaryText(this)));
  if (_titleLabel) _titleLabel->setStyleSheet(style);
  if (_footnoteLabel) _footnoteLabel->setStyleSheet(style);
}

void Group::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // Only the two labels need new colours here; the card and dividers fetch theirs when painting.
  if (e->type() == QEvent::PaletteChange) _applyColors();
}

}  // namespace lk
