/*
 * Lists the community's beacons and lets the user add one from a pasted link or remove one. A
 * pasted text goes through parseBeacon, which brings it to one spelling, then through addBeacon,
 * which asks, posts it and raises beaconsChanged; the page listens to that signal and loads the
 * list again. A removal posts to the same path and reloads directly. Each finished load that is
 * still current stores its result and rebuilds the page body from it. The network calls are
 * coroutines that can outlive the page, so they check that it still exists before touching it.
 */
#include "radio/beacons_page.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "base/errors.h"
#include "base/i18n.h"
#include "base/json_writer.h"
#include "base/platform.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/dialogs.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "radio/page_text.h"
#include "shared/settings_rows.h"

namespace lk {

namespace {

constexpr int kHeadInset = settings_rows::kGroupMargin + 2;
constexpr int kCardGap = 4;
using radio_pages::kGap;
using radio_pages::kTextSize;
constexpr int kIconSize = 22;
constexpr int kCrossSize = 28;
constexpr int kCrossIcon = 16;
constexpr int kRowTitleSize = 15;
constexpr int kRowLineSize = 13;
constexpr int kRowHeight = 56;

// One path serves all three requests: a GET lists the beacons, a POST with a url adds one, and the
// same POST with "remove" set to true takes it away.
const QString kPath = QStringLiteral("/flock/beacons");

// Matches a host typed without a scheme. It wants a dot and a last part of two or more letters, so
// a single-word host or a numeric address has to come with its scheme.
const QRegularExpression& bareHost() {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9.-]+\\.[A-Za-z]{2,}(:[0-9]+)?(/b)?/?$"));
  return re;
}

// Only lower-case digits match; parseBeacon lowers the fragment before testing it.
const QRegularExpression& fingerprint() {
  static const QRegularExpression re(QStringLiteral("^[0-9a-f]{64}$"));
  return re;
}

QString css(const QColor& c) {
  return c.name(QColor::HexArgb);
}

QColor textColor(const QWidget* w) {
  return QColor::fromRgba(ChatTheme::of(w).scheme.onSurface);
}

QFont sized(const QWidget* w, int px, bool bold = false) {
  QFont f = w->font();
  f.setPixelSize(px);
  f.setBold(bold);
  return f;
}

// One beacon: its icon, host and health line, and the cross when it may go.
class BeaconRow : public QWidget {
 public:
  BeaconRow(const Beacon& beacon, std::function<void()> onRemove, QWidget* parent)
      : QWidget(parent), _ok(beacon.ok) {
    setObjectName(QStringLiteral("beaconRow"));
    setMinimumHeight(kRowHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(settings_rows::kRowInsetH, settings_rows::kRowInsetV, settings_rows::kRowInsetH,
                            settings_rows::kRowInsetV);
    row->setSpacing(settings_rows::kLeadingGap);
    _icon = new LkIcon(QStringLiteral("megaphone"), kIconSize, std::nullopt, this);
    _icon->setObjectName(QStringLiteral("beaconIcon"));
    row->addWidget(_icon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    const QString host = QUrl(beacon.url).host();
    // A link the server sent unparsed still shows as what it is.
    _title = new QLabel(host.isEmpty() ? beacon.url : host, this);
    _title->setObjectName(QStringLiteral("beaconHost"));
    _title->setTextFormat(Qt::PlainText);
    _title->setFont(sized(this, kRowTitleSize));
    QString line = i18n::tr(beacon.ok ? QStringLiteral("Works") : QStringLiteral("Does not answer"));
    if (beacon.builtin)
      line += QStringLiteral(" · ") + i18n::tr(QStringLiteral("built in"));
    else if (beacon.mine)
      line += QStringLiteral(" · ") + i18n::tr(QStringLiteral("added by you"));
    _line = new QLabel(line, this);
    _line->setObjectName(QStringLiteral("beaconStatus"));
    _line->setTextFormat(Qt::PlainText);
    _line->setFont(sized(this, kRowLineSize));
    texts->addWidget(_title);
    texts->addWidget(_line);
    row->addLayout(texts, 1);
    if (beacon.canRemove) {
      _cross = new QPushButton(this);
      _cross->setObjectName(QStringLiteral("beaconRemove"));
      _cross->setToolTip(i18n::tr(QStringLiteral("Remove")));
      _cross->setFlat(true);
      _cross->setCursor(Qt::PointingHandCursor);
      _cross->setFixedSize(kCrossSize, kCrossSize);
      _cross->setIconSize(QSize(kCrossIcon, kCrossIcon));
      _cross->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
      // The row never removes itself: the callback starts the page's request, and the row goes
      // when the page rebuilds its body.
      QObject::connect(_cross, &QPushButton::clicked, this, [onRemove] { onRemove(); });
      row->addWidget(_cross, 0, Qt::AlignVCenter);
    }
  }

  // The colour of the health line.
  QColor lineColor() const { return _ok ? settings_rows::secondaryText(this) : widgets::dangerColor(this); }
  // For a beacon that does not answer, the icon fades to the secondary colour while the health
  // line takes the danger colour.
  QColor iconColor() const { return _ok ? ChatTheme::chat(this).accent : settings_rows::secondaryText(this); }

 protected:
  void changeEvent(QEvent* e) override {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::PaletteChange) _apply();
  }
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    _apply();
  }

 private:
  // Sets the colours that depend on the theme. The constructor leaves them unset, so showEvent has
  // to call this before the row is first seen, and a palette change calls it again.
  void _apply() {
    _icon->setTint(iconColor());
    _title->setStyleSheet(QStringLiteral("color: %1;").arg(css(textColor(this))));
    _line->setStyleSheet(QStringLiteral("color: %1;").arg(css(lineColor())));
    if (_cross)
      _cross->setIcon(QIcon(icons::tinted(QStringLiteral("close"), kCrossIcon,
                                          settings_rows::secondaryText(this), devicePixelRatioF())));
  }

  bool _ok;
  LkIcon* _icon;
  QLabel* _title;
  QLabel* _line;
  QPushButton* _cross = nullptr;
};

// Only a real JSON true counts; a missing key, the number 1 or the text "true" gives false.
bool flag(const QJsonObject& o, QLatin1String key) {
  const QJsonValue v = o.value(key);
  return v.isBool() && v.toBool();
}

}  // namespace

// --- Links -----------------------------------------------------------------

std::optional<QString> parseBeacon(const QString& input) {
  const QString text = input.trimmed();
  const QUrl uri(text, QUrl::StrictMode);
  if (!uri.isValid()) return std::nullopt;
  QString candidate;
  // An app link carries the beacon's own link in its "u" parameter. That inner link then passes
  // the same checks as one pasted directly; a missing parameter leaves the candidate empty and
  // fails on the scheme.
  if (uri.scheme().toLower() == QLatin1String("larkspur")) {
    if (uri.host().toLower() != QLatin1String("beacon")) return std::nullopt;
    candidate = QUrlQuery(uri).queryItemValue(QStringLiteral("u"), QUrl::FullyDecoded);
  } else if (!text.contains(QLatin1String("://")) && bareHost().match(text).hasMatch()) {
    // The bare form is tested on the raw text, not on uri's scheme, because a host followed by a
    // port can parse as a scheme followed by a path.
    candidate = QStringLiteral("https://") + text;
  } else {
    candidate = text;
  }
  const QUrl url(candidate, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return std::nullopt;
  if (url.host().isEmpty()) return std::nullopt;
  QString path = url.path();
  // Trailing slashes are dropped before the comparison, so "/b", "/b/" and no path at all are
  // accepted. The path is only checked: the result is built without it.
  while (path.endsWith(QLatin1Char('/')))
    path.chop(1);
  if (!path.isEmpty() && path != QLatin1String("/b")) return std::nullopt;
  const QString fragment = url.fragment(QUrl::FullyDecoded).toLower();
  // A fragment may be absent, but when there is one it must be exactly 64 hex digits, or the whole
  // link is refused.
  if (!fragment.isEmpty() && !fingerprint().match(fragment).hasMatch()) return std::nullopt;
  // The result is put together from checked parts, not copied from the input, so two spellings of
  // one beacon compare equal: an upper-case host, a final slash or an explicit 443 on https makes
  // no difference.
  QString out = scheme + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
  // The scheme's own port is left out, so one beacon has one spelling.
  const int ownPort = scheme == QLatin1String("https") ? 443 : 80;
  if (url.port() >= 0 && url.port() != ownPort) out += QLatin1Char(':') + QString::number(url.port());
  if (!fragment.isEmpty()) out += QLatin1Char('#') + fragment;
  return out;
}

// --- Adding ----------------------------------------------------------------

void BeaconsChanged::raise() {
  // The value changes before the signal goes out, so a listener gets the new count.
  ++_value;
  Q_EMIT changed(_value);
}

// One counter for the whole program, created on first use. It outlives the pages, so a listener
// should connect with itself as context to be disconnected when it is destroyed.
BeaconsChanged& beaconsChanged() {
  static BeaconsChanged counter;
  return counter;
}

// Turns a failed request into a sentence for the user. It rethrows the stored exception to reach
// its text, then looks for known phrases in order, so the first match decides; a text that matches
// none gets the general sentence about the connection.
QString _beaconError(std::exception_ptr failure) {
  QString raw;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    raw = e.error();
  } catch (const std::exception& e) {
    raw = QString::fromUtf8(e.what());
  } catch (...) {
  }
  // trError may reword and capitalise the text: both forms are matched, case-blind.
  const QString texts = raw + QLatin1Char('\n') + i18n::trError(raw);
  auto has = [&](QLatin1String part) { return texts.contains(part, Qt::CaseInsensitive); };
  if (has(QLatin1String("does not answer")))
    return i18n::tr(QStringLiteral("This beacon does not answer, or it does not take new communities."));
  if (has(QLatin1String("only administrators")))
    return i18n::tr(QStringLiteral("On this server only administrators add beacons."));
  if (has(QLatin1String("too many")))
    return i18n::tr(QStringLiteral("The community already has as many beacons as it can use."));
  return i18n::tr(QStringLiteral("Could not add the beacon. Check the connection and try again."));
}

// Asks, posts and reports, and returns true only when the server accepted the link. The link is
// taken by value because the coroutine still needs it after the question and the request have
// suspended it.
QCoro::Task<bool> addBeacon(QWidget* context, AppState& app, QString link) {
  const StillShown shown(context);
  const QString host = QUrl(link).host();
  const QString text = host + QStringLiteral("\n\n") +
                       i18n::tr(QStringLiteral("It will keep sealed messages for everybody in your community "
                                               "while the server is away. It cannot read them."));
  const QString title = i18n::tr(QStringLiteral("Add this beacon?"));
  const QString action = i18n::tr(QStringLiteral("Add"));
  const QPointer<AppState> alive(&app);  // the state may go while the question is open
  const bool yes = co_await dialogs::confirm(context, title, text, action);
  if (!yes || !alive) co_return false;
  // The copied pointer keeps the Api alive until the request finishes, even if the state drops its
  // own meanwhile.
  const std::shared_ptr<Api> api = app.api;
  if (!api) co_return false;
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("url"), link);
  try {
    co_await api->post(kPath, std::move(body));
  } catch (...) {
    const QString sentence = _beaconError(std::current_exception());
    // The context is looked at again through shown, since the page may have been closed during the
    // request; then the failure is not shown, but the caller still gets false.
    if (shown) widgets::toast(const_cast<QWidget*>(shown.view()), sentence);
    co_return false;
  }
  // Raised whether or not the context is still shown, because other open pages list the same
  // beacons.
  beaconsChanged().raise();
  if (shown) widgets::toast(const_cast<QWidget*>(shown.view()), i18n::tr(QStringLiteral("Beacon added")));
  co_return true;
}

// --- The list ----------------------------------------------------------------

std::optional<BeaconList> BeaconList::fromJson(const QJsonValue& answer) {
  if (!answer.isObject()) return std::nullopt;
  const QJsonObject o = answer.toObject();
  BeaconList out;
  // An answer without a "beacons" array gives an empty list rather than a failure. Entries that
  // are no objects, or have no non-empty url text, are skipped and the rest are kept.
  for (const QJsonValue& v : o.value(QLatin1String("beacons")).toArray()) {
    const QJsonObject b = v.toObject();
    const QJsonValue url = b.value(QLatin1String("url"));
    if (!url.isString() || url.toString().isEmpty()) continue;
    out.beacons.append(Beacon{url.toString(), flag(b, QLatin1String("ok")), flag(b, QLatin1String("builtin")),
                              flag(b, QLatin1String("mine")), flag(b, QLatin1String("can_remove"))});
  }
  const QJsonValue max = o.value(QLatin1String("max"));
  // Without a numeric "max" the default limit stands in.
  const double limit = max.isDouble() ? max.toDouble() : double(kDefaultMax);
  out.canAdd = flag(o, QLatin1String("can_add")) && double(out.beacons.size()) <= limit;
  return out;
}

BeaconsPage::BeaconsPage(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("BeaconsPage"));
  const radio_pages::Frame frame =
      radio_pages::frame(this, kMaxWidth, i18n::tr(QStringLiteral("Beacons")),
                         i18n::tr(QStringLiteral(
                             "While your server is unreachable, messages wait at beacons: always-on machines "
                             "that keep them sealed and cannot read them. The more beacons, the harder it is "
                             "to cut your community off.")),
                         QStringLiteral("beaconsIntro"));
  // These have to be set before _rebuild, which makes the body a child of _holder and puts it into
  // _column at _bodyIndex.
  _back = frame.back;
  _holder = frame.holder;
  _column = frame.column;
  _bodyIndex = frame.bodyIndex;
  _rebuild();
  // This is how the page learns of an added beacon: _add does not reload by itself. With this as
  // context, the connection ends with the page.
  connect(&beaconsChanged(), &BeaconsChanged::changed, this, [this] { detached(_load()); });
  detached(_load());
}

BeaconsPage::~BeaconsPage() = default;

void BeaconsPage::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), ChatTheme::of(this).scaffold);
}

QCoro::Task<> BeaconsPage::_load() {
  ++_loads;
  // Loads can overlap, for instance when a beacon is added while the first answer is pending. Each
  // takes a new token, and only the holder of the latest may store its result, so a slow old
  // answer cannot replace a newer one.
  const Generation::Token mine = _generation.next();
  QPointer<BeaconsPage> self(this);
  const StillShown shown(this);
  std::optional<BeaconList> list;
  const std::shared_ptr<Api> api = _app.api;
  if (api) {
    try {
      const QJsonValue answer = co_await api->get(kPath);
      list = BeaconList::fromJson(answer);
    } catch (...) {
      logFailure(QStringLiteral("beacons load failed"));
    }
  }
  // The order matters: after the await the page may be gone, and _generation is one of its
  // members, so self is tested first.
  if (!self || !shown || !_generation.current(mine)) co_return;
  if (list) {
    _beacons = list->beacons;
    _mayAdd = list->canAdd;
    _failed = false;
  } else {
    // A list from an earlier load is kept, and _rebuild goes on showing it; the notice about the
    // unreachable server appears only when there has been no list yet.
    _failed = true;
  }
  _rebuild();
}

void BeaconsPage::_paste() {
  _add(QGuiApplication::clipboard()->text());
}

void BeaconsPage::_add(const QString& text) {
  const std::optional<QString> link = parseBeacon(text);
  if (!link) {
    widgets::toast(this, i18n::tr(QStringLiteral("This is not a beacon's link.")));
    return;
  }
  // The lambda captures nothing and takes what it needs as parameters, because those are copied
  // into the coroutine's frame, while captures would vanish with the temporary lambda at the first
  // suspension.
  detached([](QPointer<BeaconsPage> self, AppState* app, QString l) -> QCoro::Task<> {
    if (!self) co_return;
    co_await addBeacon(self, *app, l);
  }(this, &_app, *link));
}

// Takes the beacon by value, since the row it came from and the stored list can both be replaced
// while the request runs. Success is shown by the reloaded list, failure by a toast.
QCoro::Task<> BeaconsPage::_remove(Beacon beacon) {
  QPointer<BeaconsPage> self(this);
  const StillShown shown(this);
  const std::shared_ptr<Api> api = _app.api;
  bool removed = false;
  if (api) {
    OrderedJson body = OrderedJson::object();
    body.insert(QStringLiteral("url"), beacon.url);
    body.insert(QStringLiteral("remove"), true);
    try {
      co_await api->post(kPath, std::move(body));
      removed = true;
    } catch (...) {
      logFailure(QStringLiteral("beacon removal failed"));
    }
  }
  if (!self || !shown) co_return;
  if (!removed) {
    widgets::toast(this, i18n::tr(QStringLiteral("Could not remove the beacon.")));
    co_return;
  }
  co_await _load();
}

// Builds the body anew from _beacons, _mayAdd and _failed: a spinner or the unreachable notice
// without a list, otherwise the rows and, where allowed, the card for pasting a link. An empty
// list shows no beacon card.
void BeaconsPage::_rebuild() {
  if (_body) {
    // The old body is hidden at once so that two never show together, but deleted only from the
    // event loop, as one of its own buttons may have led to this call.
    _body->hide();
    _body->deleteLater();
  }
  _body = new QWidget(_holder);
  _body->setObjectName(QStringLiteral("beaconsBody"));
  auto* column = new QVBoxLayout(_body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kCardGap);
  if (!_beacons) {
    if (_failed) {
      auto* text = new PageText(
          i18n::tr(QStringLiteral("The list comes from your server, and it is unreachable right now.")),
          kTextSize, false, PageText::Tone::muted, _body);
      text->setObjectName(QStringLiteral("beaconsUnreachable"));
      text->setContentsMargins(kHeadInset, kGap, kHeadInset, 0);
      text->setAlignment(Qt::AlignCenter);
      column->addWidget(text);
    } else {
      auto* spinner = new Spinner(_body);
      spinner->setObjectName(QStringLiteral("beaconsProgress"));
      column->addWidget(spinner, 0, Qt::AlignHCenter);
    }
  } else {
    if (!_beacons->isEmpty()) {
      QList<QWidget*> rows;
      // Each callback holds its own copy of the beacon, so it does not depend on _beacons staying
      // as it is.
      for (const Beacon& b : *_beacons)
        rows.append(new BeaconRow(
            b, [this, b] { detached(_remove(b)); }, _body));
      auto* card = new Group(rows, _body);
      card->setObjectName(QStringLiteral("beaconsCard"));
      column->addWidget(card);
    }
    if (_mayAdd) {
      auto* paste =
          new Row2(i18n::tr(QStringLiteral("Paste a beacon's link")),
                   Row2Options{.onTap = [this] { _paste(); }, .color = ChatTheme::chat(this).accent});
      paste->setObjectName(QStringLiteral("pasteBeacon"));
      auto* card =
          new Group(std::nullopt,
                    i18n::tr(QStringLiteral("Whoever runs a beacon gives you its link or code. Adding it "
                                            "here adds it for everybody in your community; nobody else "
                                            "has to do anything.")),
                    {paste}, _body);
      card->setObjectName(QStringLiteral("addCard"));
      column->addWidget(card);
    }
  }
  // The old body may still be in the layout, waiting for its deletion; the new one goes in at the
  // same index, ahead of it.
  _column->insertWidget(_bodyIndex, _body);
}

void BeaconsPage::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::PaletteChange) {
    // The back button and the intro belong to the frame, which _rebuild does not touch, so they
    // are recoloured separately.
    _restyle();
    for (PageText* text : findChildren<PageText*>())
      text->restyle();
    // Rows coloured at construction take the theme again.
    _rebuild();
  }
}

void BeaconsPage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  _restyle();
}

void BeaconsPage::_restyle() {
  _back->setIcon(QIcon(icons::tinted(QStringLiteral("back"), widgets::kBackIcon, ChatTheme::chat(this).accent,
                                     devicePixelRatioF())));
}

}  // namespace lk
