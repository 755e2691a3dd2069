/*
 * Builds the cards and rows of settings pages. Group stacks the widgets it is given in a bordered
 * card with dividers between them. Row2 arranges child widgets in a layout, while SectionRow and
 * LinkRow paint their whole content and fix their height when made. PrefSwitch puts a toggle into
 * a Row2 and keeps it in step with a preference in AppState. Painted parts read the theme at each
 * paint, but label colours are style sheets, which Row2 and Group set again on a palette change
 * and on show.
 */
#include "shared/settings_rows.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <QHash>
#include <QPointer>

#include "base/haptics.h"
#include "base/platform.h"
#include "core/state.h"
#include "kit/icons.h"
#include "kit/theme.h"
#include "kit/toggle.h"
#include "kit/widgets.h"

namespace lk {

namespace settings_rows {

QColor secondaryText(const QWidget* context) {
  const hct::ColorScheme& s = ChatTheme::of(context).scheme;
  // A variant colour of 0 counts as not set, and the plain on-surface colour takes its place.
  return QColor::fromRgba(s.onSurfaceVariant ? s.onSurfaceVariant : s.onSurface);
}

}  // namespace settings_rows

namespace {

using namespace settings_rows;

// Alpha values out of 255 for the feedback in Row2::paintEvent: about 24 % under the pointer and
// 43 % while pressed.
constexpr int kHoverAlpha = 60;
constexpr int kPressAlpha = 110;

// Writes the colour as #AARRGGBB, so that its alpha survives in the style sheet.
QString css(const QColor& c) {
  return c.name(QColor::HexArgb);
}

QPainterPath cardPath(const QRectF& r) {
  QPainterPath path;
  // The path runs half a point inside the rectangle, because a 1-point pen is centred on it: the
  // left border then covers 0 to 1 instead of losing half its width outside the widget. Row2 clips
  // its feedback to the same path.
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
  // Cuts the text for the width the widget has at this moment, so the answer can change with the
  // layout. Painting and Row2::shownValue both use it and therefore agree.
  QString shown() const { return fontMetrics().elidedText(_text, Qt::ElideRight, width()); }
  QSize sizeHint() const override {
    return {std::min(fontMetrics().horizontalAdvance(_text) + 1, kValueMaxWidth), fontMetrics().height()};
  }
  // A minimum width of 0 lets the layout squeeze the value below its size hint in a narrow row;
  // shown() then cuts it shorter.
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
    // The row becomes the parent of the leading widget, and of the trailing one below, and so
    // deletes them with itself.
    _options.leading->setParent(this);
    row->addWidget(_options.leading, 0, Qt::AlignVCenter);
    row->addSpacing(kLeadingGap);
  }

  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(1);
  _titleLabel = new QLabel(_title, this);
  _titleLabel->setTextFormat(Qt::PlainText);
  _titleLabel->setObjectName(QStringLiteral("rowTitle"));
  QFont tf = _titleLabel->font();
  tf.setPixelSize(kRowTitleSize);
  tf.setWeight(_options.subtitle ? QFont::Medium : QFont::Normal);
  _titleLabel->setFont(tf);
  // A long title gives way to nothing but its own width: it is cut, never pushed out.
  _titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The Ignored policy drops the text's own width from the layout, so this is the least width the
  // title keeps.
  _titleLabel->setMinimumWidth(24);
  texts->addWidget(_titleLabel);
  if (_options.subtitle) {
    _subtitleLabel = new QLabel(*_options.subtitle, this);
    _subtitleLabel->setTextFormat(Qt::PlainText);
    _subtitleLabel->setObjectName(QStringLiteral("rowSubtitle"));
    QFont sf = _subtitleLabel->font();
    sf.setPixelSize(kRowSubtitleSize);
    _subtitleLabel->setFont(sf);
    _subtitleLabel->setWordWrap(true);
    texts->addWidget(_subtitleLabel);
  }
  // The texts have the only stretch factor above 0 and so take the width that the other parts
  // leave.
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
    // The "back" icon is flipped to point onward.
    chevron->setMirrored(true);
    chevron->setObjectName(QStringLiteral("rowChevron"));
    _chevronView = chevron;
    row->addWidget(chevron, 0, Qt::AlignVCenter);
  }
  // Runs after the labels and the chevron exist, since it colours whichever of them the options
  // called for.
  _applyColors();
}

QString Row2::shownValue() const {
  // The cast relies on the constructor, which puts nothing but a ValueText into _valueView.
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

// Sets the colours that do not follow the theme by themselves. A colour given in the options wins
// over the theme for the title. The cast of a null _chevronView gives null, so a row without a
// chevron skips that step.
void Row2::_applyColors() {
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

// A row made before it joined the window takes the window's theme when shown.
void Row2::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  _applyColors();
}

void Row2::paintEvent(QPaintEvent*) {
  // A row without onTap shows no feedback, although its hover flag still changes.
  if (!_options.onTap || (!_hover && !_pressed)) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor c = ChatTheme::chat(this).border;
  c.setAlpha(_pressed ? kPressAlpha : kHoverAlpha);
  // Inside a card the feedback keeps to the card's rounded shape.
  if (QWidget* card = parentWidget(); card && card->objectName() == QLatin1String("groupCard")) {
    // The card's path is in the card's coordinates and the painter works in the row's, so the path
    // is moved back by the row's position: for a row at y = 100 it shifts up by 100. Only rows
    // that touch the card's corners are visibly trimmed.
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
  _pressed = false;
  update();
}

void Row2::mousePressEvent(QMouseEvent* e) {
  // Events the row does not use go to QWidget, which ignores them, so that they travel on to the
  // parent.
  if (!_options.onTap || e->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(e);
    return;
  }
  _pressed = true;
  update();
}

// A tap needs a left press on the row and a release inside it. The pressed flag is cleared before
// any handler runs. A row without onTap returns early and so does not emit tapped either.
void Row2::mouseReleaseEvent(QMouseEvent* e) {
  if (!_options.onTap || e->button() != Qt::LeftButton) {
    QWidget::mouseReleaseEvent(e);
    return;
  }
  const bool inside = _pressed && rect().contains(e->position().toPoint());
  _pressed = false;
  update();
  if (!inside) return;
  Q_EMIT tapped();
  // The handler may close the page that holds the row.
  const auto onTap = _options.onTap;
  // Runs the copy on the stack, so the closure stays alive while it runs even if the row, and
  // _options with it, is destroyed.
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
    _titleLabel->setTextFormat(Qt::PlainText);
    _titleLabel->setObjectName(QStringLiteral("groupTitle"));
    QFont f = _titleLabel->font();
    f.setPixelSize(kTitleSize);
    f.setWeight(QFont::Weight(kTitleWeight));
    f.setLetterSpacing(QFont::AbsoluteSpacing, kTitleSpacing);
    _titleLabel->setFont(f);
    // The indent is the one the dividers use, so the title lines up with their left ends.
    _titleLabel->setContentsMargins(kDividerIndent, 0, 0, 0);
    column->addWidget(_titleLabel);
    column->addSpacing(kTitleGap);
  }
  _card = new Card(this);
  _card->setObjectName(QStringLiteral("groupCard"));
  auto* rows = new QVBoxLayout(_card);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  for (int i = 0; i < _rows.size(); ++i) {
    // Dividers go between rows only: three rows get two, and one row gets none.
    if (i > 0) rows->addWidget(new Divider(_card));
    // The card takes over each row and deletes it with the group. The entries must not be null, as
    // they are used here unchecked.
    _rows[i]->setParent(_card);
    rows->addWidget(_rows[i]);
  }
  column->addWidget(_card);
  if (footnote) {
    column->addSpacing(kFootnoteGap);
    _footnoteLabel = new QLabel(*footnote, this);
    _footnoteLabel->setTextFormat(Qt::PlainText);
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

QList<QWidget*> Group::dividers() const {
  QList<QWidget*> out;
  // Looks at the card's direct children only, so dividers of a group nested inside a row are not
  // counted.
  for (QWidget* w : _card->findChildren<QWidget*>(QStringLiteral("groupDivider"), Qt::FindDirectChildrenOnly))
    out << w;
  return out;
}

// The title and the footnote are each optional, hence the checks. The constructor calls this last,
// when both labels have been made or left out.
void Group::_applyColors() {
  const QString style = QStringLiteral("color: %1;").arg(css(secondaryText(this)));
  if (_titleLabel) _titleLabel->setStyleSheet(style);
  if (_footnoteLabel) _footnoteLabel->setStyleSheet(style);
}

void Group::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::PaletteChange) _applyColors();
}

void Group::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // A group is often built before it has a parent window, and the theme it finds then may differ
  // from the window's.
  _applyColors();
}

}  // namespace lk

// ---------------------------------------------------------------------------

namespace lk {

namespace {

using namespace settings_rows;

}  // namespace

// Returns a new widget without a parent, which the caller must place or delete. The unchecked form
// is an empty widget of the same size, so a row keeps its layout whether it is ticked or not. The
// accent is read once from context, at creation.
QWidget* settings_rows::checkMark(bool on, const QWidget* context, int size) {
  if (!on) {
    auto* empty = new QWidget;
    empty->setObjectName(QStringLiteral("unchecked"));
    empty->setFixedSize(size, size);
    return empty;
  }
  auto* mark = new LkIcon(QStringLiteral("check_circle"), size, ChatTheme::chat(context).accent);
  mark->setObjectName(QStringLiteral("checked"));
  mark->setFixedSize(size, size);
  return mark;
}

QString settings_rows::iconAsset(const QString& name) {
  static const QHash<QString, QString> kStandIns = {
      {QStringLiteral("profile"), QStringLiteral("person")},
      {QStringLiteral("brush"), QStringLiteral("edit")},
      {QStringLiteral("globe"), QStringLiteral("link")},
      {QStringLiteral("devices"), QStringLiteral("usb")},
      {QStringLiteral("logout"), QStringLiteral("leave")},
  };
  if (icons::exists(name)) return name;
  return kStandIns.value(name, name);
}

namespace {

QString assetFor(const QString& name) {
  return settings_rows::iconAsset(name);
}

QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(alpha);
  return c;
}

QFont sized(QFont f, int px, int weight = QFont::Normal) {
  f.setPixelSize(px);
  f.setWeight(QFont::Weight(weight));
  return f;
}

}  // namespace

// Ties one switch to one preference. The switch is made first, without a parent, and passes to the
// row as its trailing widget. Flipping the switch and tapping the row beside it both end in
// _store; the first passes the switch's new state, the second the opposite of the stored value.
PrefSwitch::PrefSwitch(AppState& app, QString prefKey, bool defaultValue, QString title,
                       std::optional<QString> subtitle, std::function<void(bool)> onChanged, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _key(std::move(prefKey)),
      _default(defaultValue),
      _onChanged(std::move(onChanged)),
      _switch(new ToggleSwitch(false)) {
  setObjectName(QStringLiteral("prefSwitch.") + _key);
  // Set before toggled is connected, so showing the stored value at the start cannot write it
  // back.
  _switch->setOn(value());
  _row = new Row2(std::move(title),
                  Row2Options{.subtitle = std::move(subtitle),
                              .trailing = _switch,
                              // A tap beside the switch stores the negation of the value read now.
                              .onTap = [this] { detached(_store(!value())); }},
                  this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_row);
  connect(_switch, &ToggleSwitch::toggled, this, [this](bool on) {
    detached(Haptics::play(Feel::toggle));
    detached(_store(on));
  });
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    // Runs on a change of any preference, not just this key, and simply reads the value again.
    if (what & Change::Prefs) refresh();
  });
}

bool PrefSwitch::value() const {
  return _app.pref<bool>(_key, _default);
}

void PrefSwitch::refresh() {
  _switch->setOn(value());
}

// Shows the new state at once, stores it, then shows what the preferences hold. The widget may be
// destroyed during the wait, so what is needed afterwards is taken first: a guarded pointer for
// the refresh and a copy of the callback. onChanged thus runs after the store even when the switch
// is gone.
QCoro::Task<> PrefSwitch::_store(bool on) {
  QPointer<PrefSwitch> self(this);
  auto onChanged = _onChanged;
  _switch->setOn(on);
  QCoro::Task<> storing = _app.setPref(_key, on);
  co_await std::move(storing);
  if (self) refresh();
  if (onChanged) onChanged(on);
}

SectionRow::SectionRow(SectionEntry entry, std::function<void()> onTap, SectionRowOptions options,
                       QWidget* parent)
    : QWidget(parent), _entry(std::move(entry)), _onTap(std::move(onTap)), _options(std::move(options)) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The height is worked out once. It depends on the font and on whether there is a subtitle,
  // which neither setSelected nor setValue touches, so both only need to repaint.
  setFixedHeight(sizeHint().height());
}

QString SectionRow::title() const {
  return _options.title.value_or(_entry.title);
}

// The danger form shows the logout icon whatever the entry holds; otherwise a glyph goes before
// the icon.
QString SectionRow::shownIcon() const {
  if (_options.danger) return assetFor(QStringLiteral("logout"));
  return assetFor(_entry.glyph.isEmpty() ? _entry.icon : _entry.glyph);
}

void SectionRow::setSelected(bool on) {
  if (_options.selected == on) return;
  _options.selected = on;
  update();
}

void SectionRow::setValue(std::optional<QString> value) {
  if (_options.value == value) return;
  _options.value = std::move(value);
  update();
}

QSize SectionRow::sizeHint() const {
  const int text = QFontMetrics(sized(font(), kRowTitleSize)).height() +
                   (_options.subtitle ? QFontMetrics(sized(font(), kRowSubtitleSize)).height() : 0);
  // The taller of the tile and the text lines sets the height. paintEvent takes the same margins
  // and insets off again, so the two must be changed together.
  return {240, std::max(kTile, text) + 2 * kSectionInsetV + 2 * kSectionMargin};
}

void SectionRow::paintEvent(QPaintEvent*) {
  const ChatColors& c = ChatTheme::chat(this);
  const bool sel = _options.selected;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The margin above and below stays unpainted, which keeps the selection box apart from the
  // neighbouring rows.
  const QRectF box = QRectF(rect()).adjusted(0, kSectionMargin, 0, -kSectionMargin);
  if (sel) {
    p.setPen(Qt::NoPen);
    p.setBrush(c.accentBase);
    p.drawRoundedRect(box, kSectionRadius, kSectionRadius);
  }
  const QRectF inner = box.adjusted(kSectionInsetH, kSectionInsetV, -kSectionInsetH, -kSectionInsetV);
  const QRectF tile(inner.left(), inner.center().y() - kTile / 2.0, kTile, kTile);
  const QColor error = widgets::dangerColor(this);
  if (_options.danger) {
    icons::paint(p, tile, shownIcon(), kLogoutIcon, error);
  } else {
    p.setPen(Qt::NoPen);
    // On the accent fill of a selected row the tile turns translucent white in place of the
    // entry's own colour.
    p.setBrush(sel ? withAlpha(Qt::white, kSelectedTileAlpha) : QColor::fromRgba(_entry.color));
    p.drawRoundedRect(tile, kTileRadius, kTileRadius);
    icons::paint(p, tile, shownIcon(), _entry.glyph.isEmpty() ? kTileIcon : kTileGlyph, Qt::white);
  }
  const QColor text = QColor::fromRgba(ChatTheme::of(this).scheme.onSurface);
  const QColor second = sel ? withAlpha(Qt::white, kSelectedTextAlpha) : secondaryText(this);
  // The free right edge. The arrow and then the value are placed against it and move it left by
  // their width and a gap; the title and subtitle get what remains.
  double right = inner.right();
  if (hasArrow()) {
    const QRectF arrow(right - kChevronSize, inner.center().y() - kChevronSize / 2.0, kChevronSize,
                       kChevronSize);
    icons::paint(p, arrow, QStringLiteral("back"), kChevronSize, second, true);
    right = arrow.left() - kChevronGap;
  }
  const QFont titleFont = sized(font(), kRowTitleSize, QFont::Medium);
  // An empty value is treated like none, so it leaves no gap before the title.
  if (_options.value && !_options.value->isEmpty()) {
    const QFont f = sized(font(), kRowTitleSize);
    const QFontMetrics fm(f);
    const QString v = fm.elidedText(*_options.value, Qt::ElideRight, kValueMaxWidth);
    const int w = fm.horizontalAdvance(v);
    p.setFont(f);
    p.setPen(second);
    p.drawText(QRectF(right - w, inner.top(), w, inner.height()), Qt::AlignVCenter | Qt::AlignRight, v);
    right -= w + kValueGap;
  }
  const double left = tile.right() + kTileGap;
  // In a very narrow row right can fall left of the text's start; the width then stays at 0
  // instead of going negative.
  const double width = std::max(0.0, right - left);
  const QFontMetrics tm(titleFont);
  const QFont subFont = sized(font(), kRowSubtitleSize);
  const QFontMetrics sm(subFont);
  const double textH = tm.height() + (_options.subtitle ? sm.height() : 0);
  // Centres the lines as one block: with a title 20 high and a subtitle 16 high, textH is 36 and
  // the title starts 18 above the middle.
  double y = inner.center().y() - textH / 2;
  p.setFont(titleFont);
  // Selection comes before danger: a selected danger row has a white title, not a red one.
  p.setPen(sel ? QColor(Qt::white) : _options.danger ? error : text);
  p.drawText(QRectF(left, y, width, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
             tm.elidedText(title(), Qt::ElideRight, int(width)));
  if (_options.subtitle) {
    y += tm.height();
    p.setFont(subFont);
    p.setPen(second);
    p.drawText(QRectF(left, y, width, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               sm.elidedText(*_options.subtitle, Qt::ElideRight, int(width)));
  }
}

void SectionRow::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  // The copy keeps the closure alive while it runs, even if the handler destroys this row.
  const auto onTap = _onTap;
  if (onTap) onTap();
}

LinkRow::LinkRow(QString icon, QString title, std::function<void()> onTap, QString glyph, QWidget* parent)
    : QWidget(parent),
      _icon(std::move(icon)),
      _title(std::move(title)),
      _onTap(std::move(onTap)),
      _glyph(std::move(glyph)) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(sizeHint().height());
}

QSize LinkRow::sizeHint() const {
  const int text = QFontMetrics(sized(font(), kRowTitleSize, QFont::Medium)).height();
  // Room for one line of text or the icon, whichever is taller, plus the inset above and below
  // that paintEvent takes off again.
  return {240, std::max(kLinkIcon, text) + 2 * kLinkInsetV};
}

void LinkRow::paintEvent(QPaintEvent*) {
  const QColor accent = ChatTheme::chat(this).accent;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF inner = QRectF(rect()).adjusted(kLinkInsetH, kLinkInsetV, -kLinkInsetH, -kLinkInsetV);
  const QRectF icon(inner.left(), inner.center().y() - kLinkIcon / 2.0, kLinkIcon, kLinkIcon);
  icons::paint(p, icon, assetFor(_glyph.isEmpty() ? _icon : _glyph), kLinkIcon, accent);
  const QFont f = sized(font(), kRowTitleSize, QFont::Medium);
  p.setFont(f);
  p.setPen(accent);
  // The title gets the width from the icon and its gap to the right inset, and is cut with an
  // ellipsis there.
  const QRectF text(icon.right() + kLinkGap, inner.top(), inner.right() - icon.right() - kLinkGap,
                    inner.height());
  p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetrics(f).elidedText(_title, Qt::ElideRight, int(text.width())));
}

void LinkRow::mouseReleaseEvent(QMouseEvent* e) {
  // Only the release is judged: another button, or a release outside the row, does nothing.
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  const auto onTap = _onTap;
  if (onTap) onTap();
}

}  // namespace lk
