/*
 * Builds the header bar, its buttons and search box, and the person rows of a list. Widgets that
 * paint themselves read the theme on each paint, while those holding a label or line edit write
 * the colour into that child's palette and repeat it when the palette changes or the widget is
 * polished. The header and the search field position their children by hand in _place(), run again
 * after each resize. A person row takes its user from the app state at every refresh and sets a
 * timer for the moment its last-seen text goes out of date.
 */
#include "shared/header.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "base/clock.h"
#include "base/i18n.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/glass.h"
#include "kit/hold.h"
#include "kit/icons.h"
#include "kit/marks.h"
#include "kit/motion_views.h"
#include "kit/theme.h"

namespace lk {

using namespace header;

namespace {

QColor onSurface(const QWidget* context) {
  return ChatTheme::of(context).dark() ? QColor(Qt::white) : QColor::fromRgba(0xFF1C1C1E);
}

QColor over(const QColor& top, double opacity, const QColor& below) {
  const double a = opacity;
  return QColor::fromRgbF(float(top.redF() * a + below.redF() * (1 - a)),
                          float(top.greenF() * a + below.greenF() * (1 - a)),
                          float(top.blueF() * a + below.blueF() * (1 - a)));
}

void setWeight(QLabel* label, double pointSize, int weight) {
  QFont f = label->font();
  // The size is applied in whole pixels, whatever the parameter is called: 14.6 becomes 15.
  f.setPixelSize(int(std::lround(pointSize)));
  f.setWeight(QFont::Weight(weight));
  label->setFont(f);
}

// A widget in a press-shrinking wrapper.
QWidget* pressable(QWidget* child, QWidget* parent) {
  auto* p = new Pressable(child, kButtonPressed, parent);
  return p;
}

}  // namespace

QColor header::headerFill(const QWidget* context) {
  const bool dark = ChatTheme::of(context).dark();
  return over(onSurface(context), dark ? kFillDark : kFillLight, ChatTheme::chat(context).surface);
}

// --- SideHeader ------------------------------------------------------------

SideHeader::SideHeader(const QString& title, QWidget* disc, QWidget* action, QWidget* leading,
                       QWidget* parent)
    : QWidget(parent), _disc(disc), _action(action), _leading(leading) {
  setObjectName(QStringLiteral("sideHeader"));
  _title = new QLabel(title, this);
  _title->setObjectName(QStringLiteral("headerTitle"));
  _title->setTextFormat(Qt::PlainText);
  _title->setAlignment(Qt::AlignCenter);
  setWeight(_title, kTitleSize, kTitleWeight);
  // The disc shows and hides itself with what plays: it keeps its own visibility.
  if (_disc) {
    _disc->setParent(this);
    // Lets eventFilter() see the child change size or visibility, which moves its neighbours too.
    _disc->installEventFilter(this);
  }
  for (QWidget* w : {_action.data(), _leading.data()}) {
    if (!w) continue;
    w->setParent(this);
    w->installEventFilter(this);
    // Needed because setParent() hides a widget, and _place() skips hidden ones.
    w->show();
  }
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFixedHeight(sizeHint().height());
}

void SideHeader::setTitle(const QString& title) {
  _title->setText(title);
  _place();
}

QString SideHeader::title() const {
  return _title->text();
}

void SideHeader::setTopInset(double inset) {
  _topInset = inset;
  // Read after the inset is stored, since the height depends on compact(). If the height stays the
  // same no resize event follows, hence the explicit _place().
  setFixedHeight(sizeHint().height());
  _place();
}

QSize SideHeader::sizeHint() const {
  // Stacked, the title has a row of its own above the controls; otherwise all share one row.
  const int h = compact() ? kTitleRow + kActionAbove + kActionRow + kActionBelow : kInsetRow;
  return {kTitleSide * 2, h};
}

bool SideHeader::eventFilter(QObject* watched, QEvent* event) {
  // Placing a child may resize it and bring its Resize event back here. That ends after one more
  // pass, because _place() works from size hints and minimum sizes, not current sizes, and setting
  // an unchanged geometry sends no event. The event still reaches the child.
  if (watched != this && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize ||
                          event->type() == QEvent::Show || event->type() == QEvent::Hide))
    _place();
  return QWidget::eventFilter(watched, event);
}

void SideHeader::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _place();
}

void SideHeader::_place() {
  const auto sizeOf = [](QWidget* w) {
    // Hidden widgets yield an invalid size and are skipped, leaving no gap. isHidden() is used
    // because isVisible() is false for every child until the header itself is on screen.
    if (!w || w->isHidden()) return QSize();
    return w->sizeHint().expandedTo(w->minimumSize());
  };
  // The disc leads unless a leading control is given; then it stands before the action.
  QWidget* left = _leading ? _leading.data() : _disc.data();
  QList<QWidget*> right;
  if (_leading && _disc) right << _disc.data();
  if (_action) right << _action.data();

  const int w = width();
  int rowTop, rowHeight;
  if (compact()) {
    // The margins are equal on both sides, so the title stays centred in the header whatever
    // controls are present.
    _title->setGeometry(kTitleSide, 0, std::max(0, w - 2 * kTitleSide), kTitleRow);
    rowTop = kTitleRow + kActionAbove;
    rowHeight = kActionRow;
  } else {
    _title->setGeometry(kInsetTitleSide, 0, std::max(0, w - 2 * kInsetTitleSide), kInsetRow);
    rowTop = 0;
    rowHeight = kInsetRow;
  }
  if (const QSize s = sizeOf(left); s.isValid())
    left->setGeometry(kSide, rowTop + (rowHeight - s.height()) / 2, s.width(), s.height());
  // Fills from the right edge inwards, last entry first. With a 30-wide action and a 20-wide disc,
  // the action starts at w - kSide - 30 and the disc at w - kSide - 50.
  int x = w - kSide;
  for (auto it = right.rbegin(); it != right.rend(); ++it) {
    const QSize s = sizeOf(*it);
    if (!s.isValid()) continue;
    x -= s.width();
    (*it)->setGeometry(x, rowTop + (rowHeight - s.height()) / 2, s.width(), s.height());
  }
}

// --- HeaderPill ------------------------------------------------------------

HeaderPill::HeaderPill(const QString& label, std::function<void()> onTap, bool accent, QWidget* parent)
    : QWidget(parent), _onTap(std::move(onTap)), _accent(accent) {
  setObjectName(QStringLiteral("headerPill"));
  _label = new QLabel(label);
  _label->setTextFormat(Qt::PlainText);
  _label->setAlignment(Qt::AlignCenter);
  setWeight(_label, kPillTextSize, 500);
  CapsuleOptions o;
  o.padding = QMargins(kPillPadding, 0, kPillPadding, 0);
  o.shadow = false;
  auto* glass = Glass::capsule(_label, kButton, o);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(pressable(glass, this));
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(kButton);
  _colour();
}

QString HeaderPill::label() const {
  return _label->text();
}

void HeaderPill::setLabel(const QString& label) {
  _label->setText(label);
}

// Changes the label's palette, not the pill's, so the PaletteChange handled in event() does not
// trigger itself.
void HeaderPill::_colour() {
  QPalette p = _label->palette();
  p.setColor(QPalette::WindowText, _accent ? ChatTheme::of(this).text.accent : onSurface(this));
  _label->setPalette(p);
}

bool HeaderPill::event(QEvent* event) {
  // The constructor may have run before the pill joined its window. Polish comes before the first
  // show, so the colour is chosen again there.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::Polish) _colour();
  return QWidget::event(event);
}

void HeaderPill::mouseReleaseEvent(QMouseEvent* event) {
  // A press can be abandoned by releasing outside the pill. The callback runs last, so no member
  // is used after it.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) _onTap();
}

// --- TintedLabel -----------------------------------------------------------

TintedLabel::TintedLabel(const QString& text, Colour colour, QWidget* parent)
    : QLabel(text, parent), _colour(std::move(colour)) {
  setTextFormat(Qt::PlainText);
  _apply();
}

void TintedLabel::setColour(Colour colour) {
  _colour = std::move(colour);
  _apply();
}

QColor TintedLabel::colour() const {
  return palette().color(QPalette::WindowText);
}

bool TintedLabel::event(QEvent* event) {
  const bool done = QLabel::event(event);
  const QEvent::Type type = event->type();
  if (type == QEvent::Show) {
    // Built before it joined its window, it learns the theme when shown,
    // and follows the theme's changes from then on.
    if (ThemeController* themes = ThemeController::of(this); themes && themes != _themes) {
      if (_themes) disconnect(_themes, nullptr, this, nullptr);
      _themes = themes;
      connect(themes, &ThemeController::changed, this, [this] { _apply(); });
    }
  }
  if (type == QEvent::PaletteChange || type == QEvent::Polish || type == QEvent::Show) _apply();
  return done;
}

void TintedLabel::_apply() {
  // setPalette() and setStyleSheet() send events that lead straight back here; _applying stops
  // that recursion. Without a colour function the label keeps the look it has.
  if (!_colour || _applying) return;
  _applying = true;
  const QColor c = _colour(this);
  QPalette p = palette();
  if (p.color(QPalette::WindowText) != c) {
    p.setColor(QPalette::WindowText, c);
    setPalette(p);
  }
  // The window's style sheet draws labels in its own colour: name ours there too.
  const QString sheet =
      QStringLiteral("color: rgba(%1, %2, %3, %4);").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
  // This replaces the label's whole style sheet, so one set from elsewhere is lost at the next
  // call.
  if (styleSheet() != sheet) setStyleSheet(sheet);
  _applying = false;
}

// --- HeaderCircle ----------------------------------------------------------

namespace {

// The accent-filled face of a filled circle.
class AccentDisc : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ChatTheme::chat(this).accent);
    p.drawEllipse(QRectF(rect()));
  }
};

}  // namespace

HeaderCircle::HeaderCircle(LkIcon* icon, std::function<void()> onTap, std::optional<QString> tooltip,
                           bool filled, QWidget* parent)
    : QWidget(parent), _onTap(std::move(onTap)), _filled(filled) {
  setObjectName(QStringLiteral("headerCircle"));
  QWidget* face;
  auto* box = filled ? new AccentDisc : new QWidget;
  auto* inner = new QHBoxLayout(box);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->addWidget(icon, 0, Qt::AlignCenter);
  if (filled) {
    box->setFixedSize(kButton, kButton);
    icon->setTint(QColor(Qt::white));
    face = box;
  } else {
    // Width and capsule size are both kButton, as is the fixed square below, and the padding is
    // cleared so that the icon has the whole face.
    CapsuleOptions o;
    o.shadow = false;
    o.width = kButton;
    o.padding = QMargins();
    face = Glass::capsule(box, kButton, o);
  }
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(pressable(face, this));
  if (tooltip) setToolTip(*tooltip);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(kButton, kButton);
}

void HeaderCircle::mouseReleaseEvent(QMouseEvent* event) {
  // The hit area is the full square, including the corners outside the circle.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) _onTap();
}

// --- SearchField -----------------------------------------------------------

namespace {

class ClearButton : public QWidget {
 public:
  ClearButton(std::function<void()> onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("searchClear"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kSearchHeight - 8, kSearchHeight - 8);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor c = onSurface(this);
    c.setAlphaF(0.5f);
    icons::paint(p, QRectF(rect()), QStringLiteral("close"), kSearchIcon, c);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Called without a test for empty, unlike the other tap handlers here, so the constructor must
    // be given a real function.
    if (rect().contains(event->position().toPoint())) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

}  // namespace

SearchField::SearchField(const QString& hint, Changed onChanged, QWidget* parent)
    : QWidget(parent), _onChanged(std::move(onChanged)) {
  setObjectName(QStringLiteral("searchField"));
  _edit = new QLineEdit(this);
  _edit->setObjectName(QStringLiteral("searchEdit"));
  _edit->setPlaceholderText(hint);
  _edit->setFrame(false);
  {
    // No panel under the text: the field paints its own box.
    QPalette p = _edit->palette();
    p.setColor(QPalette::Base, Qt::transparent);
    _edit->setPalette(p);
  }
  QFont f = _edit->font();
  f.setPixelSize(kSearchTextSize);
  _edit->setFont(f);
  _clear = new ClearButton(
      [this] {
        // clear() emits textChanged but not textEdited, so the handler has to be told of the empty
        // text separately.
        _edit->clear();
        if (_onChanged) _onChanged(QString());
      },
      this);
  _clear->hide();
  // textEdited fires only for the user's own edits, so text set from code is not reported as a
  // search. The textChanged connection below still updates the clear button then.
  connect(_edit, &QLineEdit::textEdited, this, [this](const QString& text) {
    _clear->setVisible(!text.isEmpty());
    if (_onChanged) _onChanged(text);
  });
  connect(_edit, &QLineEdit::textChanged, this,
          [this](const QString& text) { _clear->setVisible(!text.isEmpty()); });
  setFixedHeight(kSearchHeight + kSearchBelow);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  icons::prepare(QStringLiteral("search"), kSearchIcon, devicePixelRatioF());
}

QSize SearchField::sizeHint() const {
  return {200, kSearchHeight + kSearchBelow};
}

void SearchField::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _place();
}

void SearchField::_place() {
  const QRect box = rect().adjusted(kSide, 0, -kSide, -kSearchBelow);
  // Matches paintEvent(), which draws the icon in a box from 8 to kSearchIcon + 16 past the left
  // edge; the text starts where that box ends.
  const int iconBox = kSearchIcon + 16;
  const int clear = _clear->width();
  _clear->move(box.right() - clear - 2, box.top() + (box.height() - clear) / 2);
  // Room for the clear button is kept even while it is hidden, so the text area does not change
  // width as typing starts.
  _edit->setGeometry(box.left() + iconBox, box.top(), box.width() - iconBox - clear - 4, box.height());
}

bool SearchField::event(QEvent* event) {
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::Polish) _colour();
  return QWidget::event(event);
}

void SearchField::_colour() {
  QColor hint = onSurface(this);
  hint.setAlphaF(0.5f);
  QPalette p = _edit->palette();
  // Spares the line edit a palette change, and the repaint it brings, when both colours are
  // already right.
  if (p.color(QPalette::PlaceholderText) == hint && p.color(QPalette::Text) == onSurface(this)) return;
  p.setColor(QPalette::PlaceholderText, hint);
  p.setColor(QPalette::Text, onSurface(this));
  _edit->setPalette(p);
}

void SearchField::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The same box as in _place(); the kSearchBelow strip under it stays unpainted as spacing.
  const QRectF box = QRectF(rect()).adjusted(kSide, 0, -kSide, -kSearchBelow);
  p.setPen(Qt::NoPen);
  p.setBrush(headerFill(this));
  p.drawRoundedRect(box, kSearchRadius, kSearchRadius);
  QColor c = onSurface(this);
  c.setAlphaF(0.5f);
  icons::paint(p, QRectF(box.left() + 8, box.top(), kSearchIcon + 8, box.height()), QStringLiteral("search"),
               kSearchIcon, c);
}

// --- RowLine ---------------------------------------------------------------

RowLine::RowLine(int indent, QWidget* parent) : QWidget(parent), _indent(indent) {
  setObjectName(QStringLiteral("rowLine"));
  setFixedHeight(1);
  // Clicks on the line go to the widget beneath it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void RowLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(QColor::fromRgba(ChatTheme::of(this).dark() ? kLineDark : kLineLight), kLineThickness);
  p.setPen(pen);
  // Half a pixel down is the middle of the one-pixel-high widget, so the stroke is centred in it.
  p.drawLine(QPointF(_indent, 0.5), QPointF(width(), 0.5));
}

// --- PersonTile ------------------------------------------------------------

PersonTile::PersonTile(AppState& app, User user, std::function<void()> onTap,
                       std::function<void(QPoint)> onHold, QWidget* trailing, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _user(std::move(user)),
      _onTap(std::move(onTap)),
      _onHold(std::move(onHold)) {
  setObjectName(QStringLiteral("personTile"));
  const User u = shown();
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(kSide, 6, kSide, 6);
  h->setSpacing(kSide + 2);
  h->addWidget(new Avatar(app_media::of(_app), u.displayName, u.id, u.avatarFile, kPersonAvatar, u.online));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* nameRow = new QHBoxLayout;
  nameRow->setSpacing(4);
  _name = new QLabel;
  _name->setTextFormat(Qt::PlainText);
  setWeight(_name, 15, 600);
  nameRow->addWidget(_name, 1);
  _crown = new AdminCrown(15);
  nameRow->addWidget(_crown);
  texts->addLayout(nameRow);
  _status = new QLabel;
  _status->setTextFormat(Qt::PlainText);
  texts->addWidget(_status);
  h->addLayout(texts, 1);
  if (trailing) h->addWidget(trailing);
  // Both callbacks are wrapped so that a tile given none simply ignores the gesture.
  auto* hold = new Hold(
      [this](QPoint at) {
        if (_onHold) _onHold(at);
      },
      [this] {
        if (_onTap) _onTap();
      },
      {}, row);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addWidget(hold);
  v->addWidget(new RowLine(kPersonIndent));
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & (Change::Users | Change::Directory)) _refresh();
  });
  _refresh();
}

// Arranges one call of `refresh` for when the last-seen text next changes. It does not repeat:
// `refresh` must call this again, as PersonTile::_refresh() does. A null or online user, or a
// negative time, stops the timer. `user` is read only during the call, so it may point to a local.
void refreshLastSeen(Timer*& tick, QObject* owner, const User* user, std::function<void()> refresh) {
  const qint64 due = user && !user->online ? i18n::lastSeenChangesIn(user->lastSeen) : -1;
  if (due < 0) {
    if (tick) tick->stop();
    return;
  }
  if (!tick) {
    // Created on first need and stored through the reference in the caller's field; later calls
    // reuse it, and it has `owner` as its parent.
    tick = new Timer(owner);
    tick->setSingleShot(true);
  }
  // Removes the callback from the previous call. Otherwise each refresh would add a connection,
  // and after three refreshes one timeout would run three callbacks.
  tick->disconnect(owner);
  QObject::connect(tick, &Timer::timeout, owner, std::move(refresh));
  tick->start(due);
}

User PersonTile::shown() const {
  // The app state's record wins; the user given at construction serves only while the state has
  // none with that id.
  const auto it = _app.users.constFind(_user.id);
  return it != _app.users.constEnd() ? *it : _user;
}

void PersonTile::_refresh() {
  const User u = shown();
  _name->setText(u.displayName.isEmpty() ? u.login : u.displayName);
  _crown->setVisible(u.admin);
  QPalette p = _status->palette();
  if (u.online) {
    _status->setText(i18n::tr(QStringLiteral("online")));
    p.setColor(QPalette::WindowText, ChatTheme::of(this).text.accent);
  } else {
    _status->setText(i18n::lastSeen(u.lastSeen));
    // Sets the tile's own text colour back explicitly, or the accent from an earlier online state
    // would remain.
    p.setColor(QPalette::WindowText, palette().color(QPalette::WindowText));
  }
  _status->setPalette(p);
  // Every refresh sets the timer anew, so it matches the record just shown and stops once the user
  // is online.
  refreshLastSeen(_seenTick, this, &u, [this] { _refresh(); });
}

}  // namespace lk
