/*
 * Reads the server's invitation list, shows it as a column of rows, and turns a chosen invitation
 * into a full-screen QR code with its link. JSON answers become Record values, _load() stores them
 * in _items together with the link base in _base, and _rebuild() draws the page from _items and
 * _creating alone. Creating and deleting both finish by going through _load() again, so the rows
 * come from the server's answer and not from local edits. A tap on an open invitation runs
 * _show(), which builds the link from _base and hands it to InviteCodePage. Every coroutine checks
 * a StillShown guard after waiting, before it touches the page again.
 */
#include "accounts/invitations.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

#include "accounts/join.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/api.h"
#include "core/state.h"
#include "core/state_send.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/navigator.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "shared/header.h"

namespace lk {

using namespace invitations;

namespace invitations {

// A value that is not an object reads as an empty one and gives a record with the defaults: no
// code, expiry 0, not used. Fields of the wrong type fall back in the same way, so one odd field
// does not cost the whole list.
Record Record::fromJson(const QJsonValue& value) {
  const QJsonObject o = value.toObject();
  Record r;
  const QJsonValue code = o.value(QLatin1String("code"));
  if (code.isString()) {
    r.code = code.toString();
  } else if (code.isDouble()) {
    // Goes through qint64 so that a long numeric code keeps its digits: 1234567 gives "1234567",
    // where printing the double directly would give "1.23457e+06".
    r.code = QString::number(qint64(code.toDouble()));
  } else if (code.isBool()) {
    r.code = code.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  }
  const QJsonValue expires = o.value(QLatin1String("expires_at"));
  if (expires.isDouble()) {
    const double ms = expires.toDouble();
    // Casting a double outside the range of qint64 is undefined, so the value is checked first.
    // The bound of 9e15 also lies just below 2^53, up to which a double holds whole milliseconds
    // exactly.
    if (std::isfinite(ms) && std::abs(ms) < 9e15) r.expiresAt = qint64(ms);
  } else if (expires.isString()) {
    bool ok = false;
    // Text such as " 1700000000000 " is accepted after trimming. Text that is not a whole number
    // leaves the expiry at 0, which the list then shows as expired.
    const qint64 ms = expires.toString().trimmed().toLongLong(&ok);
    if (ok) r.expiresAt = ms;
  }
  // A strict comparison with the JSON value true: 1 or the text "true" leaves the invitation
  // unused.
  r.used = o.value(QLatin1String("used")) == QJsonValue(true);
  const QJsonValue joined = o.value(QLatin1String("joined"));
  if (joined.isString()) r.joined = joined.toString();
  return r;
}

QList<Record> records(const QJsonValue& answer) {
  if (!answer.isArray()) throw JsonTypeError(QStringLiteral("the invitations are not a list"));
  QList<Record> out;
  // Entries that are not objects are dropped silently, while an object without a code still
  // becomes a record.
  for (const QJsonValue& v : answer.toArray())
    if (v.isObject()) out.append(Record::fromJson(v));
  return out;
}

// Hours are rounded down and days are rounded up. With 30 minutes left hours is 0 and is raised to
// 1 hour; 23 h 59 min gives 23 hours; 25 h gives (25 + 23) / 24 = 2 days. An invitation made a
// moment ago with a week to run has 167 full hours and still reads 7 days. Exactly zero time left
// still counts as valid.
QString left(qint64 expiresAt, qint64 now) {
  const qint64 d = expiresAt - now;
  if (d < 0) return i18n::tr(QStringLiteral("Expired"));
  const qint64 hours = d / kHourMs;
  const QString valid = i18n::tr(QStringLiteral("Valid for")) + QLatin1Char(' ');
  if (hours < 24) return valid + i18n::hoursCount(int(std::max<qint64>(hours, 1)));
  // An expiry sent as text may be any qint64, so the number of days can exceed an int; it is
  // capped before the cast.
  return valid + i18n::daysCount(int(std::min<qint64>((hours + 23) / 24, INT_MAX)));
}

QString linkBase(const QString& publicUrl, const QString& accountServer) {
  return publicUrl.isEmpty() ? accountServer : publicUrl;
}

std::optional<Modules> encode(const QString& text) {
  Modules m = qr::encode(text, qr::Level::H);
  // A width of 0 is how a text that cannot be encoded shows itself here; it becomes nullopt so
  // that callers need not know that convention.
  if (m.width == 0) return std::nullopt;
  return m;
}

namespace {

// Inside one of the three 7 × 7 finder patterns.
bool inFinder(int x, int y, int width) {
  // With a width of 21 the near modules are 0 to 6 and the far ones 14 to 20. The corner that is
  // far in both directions is left out, because a QR code has no finder pattern there.
  const auto near = [](int v) { return v < 7; };
  const auto far = [width](int v) { return v >= width - 7; };
  return (near(x) && near(y)) || (far(x) && near(y)) || (near(x) && far(y));
}

}  // namespace

// Draws in layers: the white ground, the data modules as dots, the three finder patterns as rings,
// then the logo. All measures derive from size, so the picture keeps its proportions at any
// resolution. A size of zero or less gives a null image, just as a text that does not fit does.
QImage drawCode(const QString& text, int size) {
  const std::optional<Modules> m = encode(text);
  if (!m || size <= 0) return {};
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  const int n = m->width;
  // The quiet zone counts on both sides. For 29 modules at 720 pixels a cell is 720 / (29 + 4),
  // about 21.8 pixels, and the first module starts two cells in, at about 43.6.
  const double cell = double(size) / (n + 2 * kQuietModules);
  const double origin = kQuietModules * cell;
  const QPointF centre(size / 2.0, size / 2.0);
  // Keeps the logo's share of the code the same at every size: at 720 pixels it is 52 × 720 / 240
  // = 156 pixels wide.
  const double logo = kLogoSize * double(size) / kCodeSize;
  // The modules under the logo are left out: level H restores them.
  const QRectF logoBox(centre.x() - logo / 2, centre.y() - logo / 2, logo, logo);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Finder modules are skipped here because the loop below draws those patterns as whole
      // shapes; drawing both would put square-set dots under the rings.
      if (!m->at(x, y) || inFinder(x, y, n)) continue;
      const QRectF box(origin + x * cell, origin + y * cell, cell, cell);
      // The logo's box is grown by half a cell on each side, so a module that comes that close is
      // dropped whole and no dot is cut by the logo's edge.
      if (logoBox.adjusted(-cell / 2, -cell / 2, cell / 2, cell / 2).intersects(box)) continue;
      // A radius of 0.46 cells makes each dot 0.92 cells wide, which leaves a thin gap between
      // neighbours.
      p.drawEllipse(box.center(), cell * 0.46, cell * 0.46);
    }
  }
  // Round finder patterns: a ring of one module and a dot of three.
  for (const QPoint corner : {QPoint(0, 0), QPoint(n - 7, 0), QPoint(0, n - 7)}) {
    // A finder pattern is seven modules wide, so its centre lies 3.5 modules in from its corner.
    const QPointF c(origin + (corner.x() + 3.5) * cell, origin + (corner.y() + 3.5) * cell);
    // Two ellipses in one path leave a hole between them, since a painter path fills by the
    // odd-even rule. The ring therefore runs from 2.5 to 3.5 modules and the white inside it stays
    // untouched.
    QPainterPath ring;
    ring.addEllipse(c, 3.5 * cell, 3.5 * cell);
    ring.addEllipse(c, 2.5 * cell, 2.5 * cell);
    p.drawPath(ring);
    // With the ring this keeps the proportions a scanner looks for across the centre: one module
    // dark, one light, three dark, one light, one dark.
    p.drawEllipse(c, 1.5 * cell, 1.5 * cell);
  }
  const QImage mark(QStringLiteral(":/assets/logo.png"));
  // Without the logo asset the centre simply stays white. With it, a white plate two pixels larger
  // on each side separates the mark from the dots around it.
  if (!mark.isNull()) {
    p.setBrush(Qt::white);
    p.drawRoundedRect(logoBox.adjusted(-2, -2, 2, 2), logo * 0.22, logo * 0.22);
    p.drawImage(logoBox, mark);
  }
  return image;
}

}  // namespace invitations

namespace {

// Passed to labels as a function and not as a colour, so that they can ask for it again under
// another theme.
QColor secondaryColour(const QWidget* context) {
  return ChatTheme::of(context).text.subtle;
}

// Sets the label's font; its colour comes from the theme through the function.
TintedLabel* styled(TintedLabel* label, int pixelSize, int weight, double spacing = 0) {
  // Starts from the label's own font, so the family is kept and only size, weight and spacing
  // change. The label is returned so that the call can wrap a new one.
  QFont f = label->font();
  f.setPixelSize(pixelSize);
  f.setWeight(QFont::Weight(weight));
  if (spacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
  label->setFont(f);
  return label;
}

QColor textColour(const QWidget* context) {
  return QColor::fromRgba(ChatTheme::of(context).scheme.onSurface);
}

// A row that runs onTap on a click, when it has one.
class TapRow : public QWidget {
 public:
  explicit TapRow(std::function<void()> onTap, QWidget* parent = nullptr)
      : QWidget(parent), _onTap(std::move(onTap)) {
    // The hand cursor appears only when there is something to run, so used and expired rows do not
    // look clickable.
    if (_onTap) setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Acts on release and only inside the row, so a press can be cancelled by dragging away before
    // letting go.
    if (_onTap && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

// A rounded panel whose colour is asked for at each paint. A repaint is enough to follow a theme
// change; no colour is stored.
class Card : public QWidget {
 public:
  using Fill = std::function<QColor(const QWidget*)>;
  Card(Fill fill, int radius, QWidget* parent = nullptr)
      : QWidget(parent), _fill(std::move(fill)), _radius(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_fill(this));
    p.drawRoundedRect(QRectF(rect()), _radius, _radius);
  }

 private:
  Fill _fill;
  int _radius;
};

// The scroll area of a column lets the page's own fill show through.
void seeThrough(QWidget* owner) {
  // Finds the scroll area by searching the children, so it has to run after
  // widgets::scrollColumn() has built one. With none found it does nothing.
  if (auto* scroll = owner->findChild<QScrollArea*>()) {
    // The child selectors reach the scroll area, its viewport and the widget inside that, and go
    // no deeper, so the content keeps its own styles.
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget { background: transparent; }"));
    widgets::barsFollowTheme(scroll);
  }
}

// A line one pixel high that starts at the indent. The kRowIndent of 58 is the row's left margin
// of 17, the icon's 24 and the spacing of 17, which puts the line's start under the row's text.
class Divider : public QWidget {
 public:
  Divider(int indent, QWidget* parent) : QWidget(parent), _indent(indent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(_indent, 0, width() - _indent, 1), ChatTheme::of(this).components.divider);
  }

 private:
  int _indent;
};

// Shows the prepared picture in a fixed square and scales it smoothly when painting. A null image
// paints nothing, but the square keeps its place in the card.
class CodeView : public QWidget {
 public:
  CodeView(const QImage& image, QWidget* parent) : QWidget(parent), _image(image) {
    setObjectName(QStringLiteral("inviteCode"));
    setFixedSize(kCodeSize, kCodeSize);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (_image.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(rect()), _image);
  }

 private:
  QImage _image;
};

}  // namespace

// Builds the widgets in page order, then draws the state before loading and starts the load.
// _rebuild() uses the button, spinner, heading, card and rows, so it must stay after the last of
// them is made.
InvitePeoplePage::InvitePeoplePage(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("invitePeoplePage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, kTitleInset, 0, 0);
  outer->setSpacing(0);
  // The title bar.
  auto* bar = new QWidget(this);
  bar->setFixedHeight(44);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 0, 8, 0);
  QPushButton* back = widgets::backKey(bar);
  _back = back;
  _tintBack();
  // The navigator is looked up at the click, since the page is not inside one yet while it is
  // being built.
  connect(back, &QPushButton::clicked, this, [this] {
    if (Navigator* nav = Navigator::of(this)) nav->pop();
  });
  barRow->addWidget(back);
  auto* title = new TintedLabel(i18n::tr(QStringLiteral("Invite people")), textColour, bar);
  title->setObjectName(QStringLiteral("pageTitle"));
  title->setAlignment(Qt::AlignCenter);
  styled(title, 17, 700);
  barRow->addWidget(title, 1);
  // Balances the back key on the other side, so that the title is centred in the bar and not in
  // the space left over.
  barRow->addSpacing(widgets::kBackButton);
  outer->addWidget(widgets::cornerBar(bar));
  // Escape goes through the button's own click, so both ways out share one handler.
  widgets::closeOnEscape(this, [back] { back->click(); });

  const widgets::ScrollColumn sc = widgets::scrollColumn(this, outer, 1, 560, 16, 8);
  QVBoxLayout* col = sc.column;
  col->setSpacing(0);
  auto* note =
      new TintedLabel(i18n::tr(QStringLiteral(
                          "Each invitation lets one person join this server. They scan the code or open the "
                          "link, choose a name — no phone number, no e-mail, no server address.")),
                      secondaryColour);
  note->setObjectName(QStringLiteral("inviteNote"));
  note->setWordWrap(true);
  styled(note, 15, 400);
  col->addWidget(note);
  col->addSpacing(16);
  _createButton = new QPushButton(i18n::tr(QStringLiteral("Create an invitation")));
  _createButton->setObjectName(QStringLiteral("createInvite"));
  _createButton->setFixedHeight(kCreateHeight);
  _createButton->setIcon(QIcon(icons::tinted(
      QStringLiteral("qr_code"), 22, ChatTheme::of(this).components.filledForeground, devicePixelRatioF())));
  _createButton->setIconSize(QSize(22, 22));
  _createButton->setStyleSheet(join::filledButtonSheet(this, 16));
  // The coroutine runs on by itself. It disables this button through _rebuild() before its first
  // wait, so a second click cannot start another invitation meanwhile.
  connect(_createButton, &QPushButton::clicked, this, [this] { detached(_create()); });
  col->addWidget(_createButton);
  col->addSpacing(20);
  _spinner = new Spinner;
  col->addWidget(_spinner, 0, Qt::AlignHCenter);
  _heading = styled(new TintedLabel(i18n::tr(QStringLiteral("Your invitations")).toUpper(), secondaryColour),
                    13, 400, 0.4);
  _heading->setObjectName(QStringLiteral("invitesHeading"));
  _heading->setContentsMargins(16, 0, 16, 8);
  col->addWidget(_heading);
  // The card itself is permanent and is the parent of each row; only the contents of _rows are
  // replaced later.
  _card = new Card([](const QWidget* w) { return ChatTheme::chat(w).surface; }, kListRadius);
  _card->setObjectName(QStringLiteral("invitesCard"));
  _rows = new QVBoxLayout(_card);
  _rows->setContentsMargins(0, 4, 0, 4);
  _rows->setSpacing(0);
  col->addWidget(_card);
  col->addStretch(1);
  seeThrough(this);
  // Drawn once before any answer: _items is still empty of a value, so the spinner shows and the
  // heading and card are hidden.
  _rebuild();
  detached(_load());
}

void InvitePeoplePage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The back icon is a tinted picture with its colour baked in, so a palette change needs a new
  // one.
  if (event->type() == QEvent::PaletteChange) _tintBack();
}

void InvitePeoplePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Built before it joined its window: the theme is known once shown.
  _tintBack();
}

void InvitePeoplePage::_tintBack() {
  _back->setIcon(QIcon(icons::tinted(QStringLiteral("back"), widgets::kBackIcon, ChatTheme::chat(this).accent,
                                     devicePixelRatioF())));
}

void InvitePeoplePage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The scroll area above is transparent, so this fill is the background seen behind the whole
  // column.
  p.fillRect(rect(), ChatTheme::chat(this).background);
}

QWidget* InvitePeoplePage::rowOf(const QString& code) const {
  // Searches only the direct children of the card by object name, which passes over the dividers.
  // It compares the "code" property that _row() sets; when two rows carry the same code, the first
  // one found is returned.
  for (QWidget* w : _card->findChildren<QWidget*>(QStringLiteral("inviteRow"), Qt::FindDirectChildrenOnly))
    if (w->property("code").toString() == code) return w;
  return nullptr;
}

// Asks for the server's info and then the list, and changes the page only when both have arrived
// and been read. A failure in either one leaves _base as it was.
QCoro::Task<> InvitePeoplePage::_load() {
  const StillShown guard(this);
  try {
    std::shared_ptr<Api> api = state_send::reachable(_app.api);
    const ServerInfo info = co_await api->serverInfo();
    const QJsonValue answer = co_await api->get(QStringLiteral("/invites"));
    QList<Record> list = records(answer);
    // The page may have been closed during the requests; from here on members are used, so this
    // check has to come first.
    if (!guard) co_return;
    _base = linkBase(info.publicUrl, _app.account ? _app.account->server : QString());
    _items = std::move(list);
    _rebuild();
  } catch (const ApiException& e) {
    if (!guard) co_return;
    // An empty list and not nullopt: without a value _rebuild() would keep the spinner turning for
    // good after a failure.
    _items = QList<Record>();
    _rebuild();
    widgets::toast(this, e.toString());
  } catch (const std::exception& e) {
    if (!guard) co_return;
    _items = QList<Record>();
    _rebuild();
    widgets::toast(this, QString::fromUtf8(e.what()));
  }
}

// Posts a request for a new invitation, reloads the list and opens the code page. The code is
// carried out of the try block in an optional, so after a failed request the later steps are
// skipped while _creating is still reset.
QCoro::Task<> InvitePeoplePage::_create() {
  const StillShown guard(this);
  _creating = true;
  _rebuild();
  std::optional<QString> code;
  try {
    std::shared_ptr<Api> api = state_send::reachable(_app.api);
    const QJsonValue answer = co_await api->post(QStringLiteral("/invites"), OrderedJson::object());
    const Record made = Record::fromJson(answer);
    code = made.code;
  } catch (const ApiException& e) {
    if (guard) widgets::toast(this, e.toString());
  } catch (const std::exception& e) {
    if (guard) widgets::toast(this, QString::fromUtf8(e.what()));
  }
  if (code && guard) {
    // Awaited before _show() because the link is built from _base, which _load() sets, and so that
    // the new row is already listed behind the code page.
    co_await _load();
    if (guard) _show(*code);
  }
  if (!guard) co_return;
  // Reached after success and failure alike, and only now does the button come back: it stays off
  // during the reload too.
  _creating = false;
  _rebuild();
}

// Takes the code by value: the closing _load() rebuilds the list and destroys the row and the
// button handler that held the original.
QCoro::Task<> InvitePeoplePage::_delete(QString code) {
  const StillShown guard(this);
  try {
    std::shared_ptr<Api> api = state_send::reachable(_app.api);
    // Encoded so that the code stays one path segment: "a/b" becomes "a%2Fb".
    const QString path = QStringLiteral("/invites/") + QString::fromLatin1(QUrl::toPercentEncoding(code));
    co_await api->del(path);
  } catch (const ApiException& e) {
    if (guard) widgets::toast(this, e.toString());
    // After a failure the list is not reloaded, so the row stays where it was.
    co_return;
  } catch (const std::exception& e) {
    if (guard) widgets::toast(this, QString::fromUtf8(e.what()));
    co_return;
  }
  if (guard) co_await _load();
}

void InvitePeoplePage::_show(const QString& code) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  const QString link = join::inviteLink(_base, code);
  // The link is copied into the builder, which may run after this call has returned. The push is
  // not awaited, so _create() goes on without waiting for the code page to close.
  detached(nav->push(widgets::macRoute([link] { return new InviteCodePage(link); }, true)));
}

// Redraws everything that depends on _items and _creating, and is called after each change to
// either. Rows are thrown away and made anew, so no pointer to a row may be kept across a call.
void InvitePeoplePage::_rebuild() {
  _createButton->setEnabled(!_creating);
  _spinner->setVisible(!_items);
  while (QLayoutItem* item = _rows->takeAt(0)) {
    // A layout item does not own its widget, so both are deleted, the widget first because it is
    // reached through the item.
    delete item->widget();
    delete item;
  }
  // Both "not loaded yet" and "loaded but empty" hide the heading and the card; only the spinner
  // tells them apart.
  const bool any = _items && !_items->isEmpty();
  _heading->setVisible(any);
  _card->setVisible(any);
  if (!any) return;
  for (int i = 0; i < _items->size(); ++i) {
    // Dividers go between rows only: three rows get two.
    if (i > 0) _rows->addWidget(new Divider(kRowIndent, _card));
    _rows->addWidget(_row(_items->at(i), _card));
  }
}

// Makes a row in one of three states: used, expired or open. Used is decided first, so an
// invitation that was accepted and has since passed its date still shows who joined. Only an open
// one can be tapped.
QWidget* InvitePeoplePage::_row(const Record& r, QWidget* parent) {
  // Uses the same boundary as left(): at the exact moment of expiry the row is still open and its
  // text still says valid. The state is fixed when the row is built and changes with the next
  // rebuild.
  const bool expired = !r.used && r.expiresAt < clock::now();
  const QString code = r.code;
  std::function<void()> onTap;
  if (!r.used && !expired) onTap = [this, code] { _show(code); };
  auto* row = new TapRow(std::move(onTap), parent);
  row->setObjectName(QStringLiteral("inviteRow"));
  row->setProperty("code", code);
  row->setProperty("tappable", !r.used && !expired);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(17, 10, 8, 10);
  h->setSpacing(17);
  const QColor secondary = secondaryColour(this);
  const QColor iconColour = r.used    ? ChatTheme::chat(this).online
                            : expired ? secondary
                                      : QColor::fromRgba(ChatTheme::of(this).scheme.primary);
  h->addWidget(
      new LkIcon(r.used ? QStringLiteral("person_check") : QStringLiteral("qr_code"), kRowIcon, iconColour));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  const QString titleText =
      r.used ? (r.joined.isEmpty() ? i18n::tr(QStringLiteral("Used")) : r.joined) : r.code;
  auto* title = new TintedLabel(QString(), expired ? TintedLabel::Colour(secondaryColour) : textColour);
  title->setObjectName(QStringLiteral("inviteTitle"));
  styled(title, 16, 500);
  title->setMinimumWidth(1);
  // The layout ignores the text's natural width, so a long name cannot widen the card or push the
  // bin out of it.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  title->setText(titleText);
  title->setProperty("full", titleText);
  texts->addWidget(title);
  auto* sub = new TintedLabel(
      r.used ? i18n::tr(QStringLiteral("Joined by your invitation")) : left(r.expiresAt, clock::now()),
      secondaryColour);
  sub->setObjectName(QStringLiteral("inviteSubtitle"));
  styled(sub, 13, 400);
  texts->addWidget(sub);
  h->addLayout(texts, 1);
  if (r.used) {
    // Takes the place of the 36 pixel bin, which a used invitation does not have.
    h->addSpacing(36);
  } else {
    auto* bin = new QPushButton;
    bin->setObjectName(QStringLiteral("deleteInvite"));
    bin->setToolTip(i18n::tr(QStringLiteral("Delete")));
    bin->setFlat(true);
    bin->setCursor(Qt::PointingHandCursor);
    bin->setIcon(QIcon(icons::tinted(QStringLiteral("bin"), 20, secondary, devicePixelRatioF())));
    bin->setIconSize(QSize(20, 20));
    bin->setFixedSize(36, 36);
    bin->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    // Captures the code and not the row or the record, both of which are replaced by the next
    // load.
    connect(bin, &QPushButton::clicked, this, [this, code] { detached(_delete(code)); });
    h->addWidget(bin);
  }
  return row;
}

InviteCodePage::InviteCodePage(QString link, QWidget* parent) : QWidget(parent), _link(std::move(link)) {
  setObjectName(QStringLiteral("inviteCodePage"));
  // Drawn once, at 240 × 3 = 720 pixels, so that the code stays sharp when CodeView scales it down
  // on a dense display.
  _code = drawCode(_link, kCodeSize * 3);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, kTitleInset, 0, 0);
  outer->setSpacing(0);
  // In a corner bar: it slides clear of the window's own buttons, which lie over the page.
  auto* bar = new QWidget(this);
  bar->setFixedHeight(44);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(12, 0, 12, 0);
  _close = new QPushButton(bar);
  _close->setObjectName(QStringLiteral("closeCode"));
  _close->setFlat(true);
  _close->setCursor(Qt::PointingHandCursor);
  _close->setIcon(QIcon(icons::tinted(QStringLiteral("close"), 26, Qt::white, devicePixelRatioF())));
  _close->setIconSize(QSize(26, 26));
  _close->setFixedSize(44, 44);
  _close->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  connect(_close, &QPushButton::clicked, this, [this] {
    if (Navigator* nav = Navigator::of(this)) nav->pop();
  });
  barRow->addWidget(_close);
  barRow->addStretch(1);
  outer->addWidget(widgets::cornerBar(bar));
  widgets::closeOnEscape(this, [this] { _close->click(); });

  const widgets::ScrollColumn sc = widgets::scrollColumn(this, outer, 1, kCardWidth, 12, 0);
  QVBoxLayout* col = sc.column;
  col->setSpacing(0);
  col->addStretch(1);
  // White in every theme, because the code is drawn for a light ground; the labels on the card use
  // fixed colours for the same reason.
  auto* card = new Card([](const QWidget*) { return QColor(Qt::white); }, kCardRadius);
  card->setObjectName(QStringLiteral("codeCard"));
  card->setFixedWidth(kCardWidth);
  auto* cv = new QVBoxLayout(card);
  // The side margins leave 300 - 30 - 30 = 240 pixels, exactly the width of the code.
  cv->setContentsMargins(30, 30, 30, 26);
  cv->setSpacing(0);
  cv->addWidget(new CodeView(_code, card), 0, Qt::AlignHCenter);
  cv->addSpacing(14);
  auto* heading = new TintedLabel(
      i18n::tr(QStringLiteral("Invitation to Larkspur")).toUpper(),
      [](const QWidget*) { return QColor(Qt::black); }, card);
  heading->setObjectName(QStringLiteral("codeHeading"));
  heading->setAlignment(Qt::AlignCenter);
  styled(heading, 15, 800, 0.6);
  cv->addWidget(heading);
  cv->addSpacing(4);
  const QUrl url(_link);
  // Shows only the host, so the user sees which server the code leads to. A link that does not
  // parse leaves the line empty.
  auto* host = new TintedLabel(
      url.isValid() ? url.host() : QString(), [](const QWidget*) { return QColor::fromRgba(kHostColour); },
      card);
  host->setObjectName(QStringLiteral("codeHost"));
  host->setAlignment(Qt::AlignCenter);
  styled(host, 13, 400);
  cv->addWidget(host);
  col->addWidget(card, 0, Qt::AlignHCenter);
  col->addSpacing(20);
  auto* note = new TintedLabel(
      i18n::tr(QStringLiteral("For one person, valid for 7 days. Show the code or send the link.")),
      [](const QWidget*) {
        QColor faded = Qt::white;
        faded.setAlphaF(0.7);
        return faded;
      });
  note->setObjectName(QStringLiteral("codeNote"));
  note->setWordWrap(true);
  note->setAlignment(Qt::AlignCenter);
  note->setFixedWidth(kCardWidth);
  styled(note, 14, 400);
  col->addWidget(note, 0, Qt::AlignHCenter);
  col->addSpacing(20);
  auto* buttons = new QWidget;
  buttons->setFixedWidth(kCardWidth);
  auto* bh = new QHBoxLayout(buttons);
  bh->setContentsMargins(0, 0, 0, 0);
  bh->setSpacing(kButtonGap);
  _copy = _action(QStringLiteral("copy"), i18n::tr(QStringLiteral("Copy link")));
  _copy->setObjectName(QStringLiteral("copyLink"));
  connect(_copy, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(_link);
    widgets::toast(this, i18n::tr(QStringLiteral("Link copied")));
  });
  _shareButton = _action(QStringLiteral("share"), i18n::tr(QStringLiteral("Share")));
  _shareButton->setObjectName(QStringLiteral("shareLink"));
  connect(_shareButton, &QPushButton::clicked, this, [this] { detached(_share()); });
  // Equal stretch shares the 300 pixels less the gap of 12, which gives each button 144.
  bh->addWidget(_copy, 1);
  bh->addWidget(_shareButton, 1);
  col->addWidget(buttons, 0, Qt::AlignHCenter);
  col->addStretch(1);
  seeThrough(this);
}

// The shared look of the two buttons below the card. The fill is translucent white, about 10
// percent and 18 percent while pressed, over the page's dark background.
QPushButton* InviteCodePage::_action(const QString& icon, const QString& label) {
  auto* b = new QPushButton(label);
  b->setCursor(Qt::PointingHandCursor);
  b->setIcon(QIcon(icons::tinted(icon, 20, Qt::white, devicePixelRatioF())));
  b->setIconSize(QSize(20, 20));
  b->setFixedHeight(48);
  b->setStyleSheet(
      QStringLiteral("QPushButton { color: white; font-size: 15px; font-weight: 600; border: none;"
                     " border-radius: %1px; background: rgba(255, 255, 255, 26); }"
                     " QPushButton:pressed { background: rgba(255, 255, 255, 46); }")
          .arg(kButtonRadius));
  return b;
}

QCoro::Task<> InviteCodePage::_share() {
  const StillShown guard(this);
  // Puts a sentence and the link on the clipboard, where the copy button puts the link alone.
  // join::parseInvite() can still read it, since it tries each word in turn.
  QGuiApplication::clipboard()->setText(i18n::tr(QStringLiteral("Join me on Larkspur")) +
                                        QStringLiteral(": ") + _link);
  if (guard) widgets::toast(this, i18n::tr(QStringLiteral("Link copied")));
  co_return;
}

void InviteCodePage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A fixed dark colour, independent of the theme, that the white icons and texts of this page
  // rely on.
  p.fillRect(rect(), QColor::fromRgba(kCodeBackground));
}

}  // namespace lk
