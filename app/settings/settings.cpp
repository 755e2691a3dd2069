/*
 * Builds the settings index and the small dialogs started from it. `indexFor` turns a query into
 * plain content, either the full index or the matching titles and keywords, and `_rebuild` turns
 * that content into a fresh scroll body that replaces the old one. The search field, a changed
 * selection and updates from the app state all lead back to `_rebuild`, so rows are mostly
 * replaced rather than edited. Taps leave through the callbacks given to the list, through the
 * navigator or as detached coroutines. Those coroutines guard the widget they started from, as it
 * may be gone after a wait.
 */
#include "settings/settings.h"

#include <QDynamicPropertyChangeEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <array>

#include "accounts/invitations.h"
#include "accounts/login.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "communities/qr.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/dialogs.h"
#include "kit/icons.h"
#include "kit/marks.h"
#include "kit/navigator.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "music/mini_player.h"
#include "radio/beacons_page.h"
#include "radio/radio_page.h"
#include "settings/settings_profile.h"
#include "shared/header.h"

#ifndef LK_APP_VERSION
// Used when the build defines no version. It has to be a string literal, because `versionLine`
// wraps the macro in `QStringLiteral`.
#define LK_APP_VERSION "0.0.0"
#endif

namespace lk {

namespace {

using namespace settings_rows;

constexpr int kPadding = 24;
constexpr int kListSide = 10;
constexpr int kSearchGap = 8;
constexpr int kCardAvatar = 54;
constexpr int kCardGap = 12;
constexpr int kCardInset = 10;
constexpr int kCardNameSize = 17;
constexpr int kCardLineSize = 13;
constexpr int kSectionGap = 12;
constexpr int kSwatchSize = 44;
constexpr int kSwatchGap = 10;
constexpr int kSwatchRing = 3;
constexpr int kSwatchLetter = 18;
constexpr int kNothingSize = 15;

QString t(const char* text) {
  return i18n::tr(QString::fromUtf8(text));
}

// Keeps the English texts untranslated, unlike `t`, which translates at once. `indexFor`
// translates them when it compares them with the query.
QStringList words(std::initializer_list<const char*> list) {
  QStringList out;
  for (const char* w : list)
    out << QString::fromUtf8(w);
  return out;
}

QFont sized(QFont f, int px, int weight = QFont::Normal) {
  f.setPixelSize(px);
  f.setWeight(QFont::Weight(weight));
  return f;
}

// The signed-in user's card at the top of the index.
class ProfileCard : public QWidget {
 public:
  ProfileCard(AppState& app, bool selected, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _selected(selected), _onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("profileCard"));
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kCardInset, kCardInset, kCardInset, kCardInset);
    row->setSpacing(kCardGap);
    // The user is read once, here. The card does not follow later changes by itself; `_rebuild`
    // makes a new card instead. With nobody signed in there is no avatar, the name and address are
    // empty and the login line is a bare "@".
    const std::optional<User> me = app.me();
    if (me) {
      row->addWidget(new Avatar(app_media::of(app), me->displayName, me->id, me->avatarFile, kCardAvatar,
                                false, false, this));
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto label = [&](const QString& text, int size, int weight, const char* name) {
      auto* l = new QLabel(this);
      l->setObjectName(QString::fromLatin1(name));
      l->setTextFormat(Qt::PlainText);
      l->setFont(sized(font(), size, weight));
      // The text is cut to 512 characters before it is measured and then elided at 4000 pixels, so
      // an extremely long name costs little to lay out. The font must be set before this, since
      // the measuring uses the label's own font.
      l->setText(QFontMetrics(l->font()).elidedText(text.left(kTextCap), Qt::ElideRight, kElideWidth));
      l->setMinimumWidth(0);
      // `Ignored` takes the text's width out of the layout, so a long name is clipped by the card
      // instead of forcing the whole column wider.
      l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      texts->addWidget(l);
      return l;
    };
    label(me ? me->displayName : QString(), kCardNameSize, QFont::DemiBold, "cardName");
    _lines << label(me ? me->address : QString(), kCardLineSize, QFont::Normal, "cardAddress");
    _lines << label(me ? QStringLiteral("@") + me->login : QStringLiteral("@"), kCardLineSize, QFont::Normal,
                    "cardLogin");
    row->addLayout(texts, 1);
    _arrow = new LkIcon(QStringLiteral("back"), kChevronSize, std::nullopt, this);
    _arrow->setMirrored(true);
    row->addWidget(_arrow);
    // Must come last: `colour` uses `_lines` and `_arrow` and finds the name label by its object
    // name, so all of them have to exist.
    colour();
  }
  bool selected() const { return _selected; }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The theme is known for sure only once painted inside the window.
    const QRgb ink = ChatTheme::of(this).scheme.onSurface;
    // Recolouring sets palettes, which can ask for another paint, so it runs here just when the
    // theme's ink has changed. `_ink` starts at 0, fully transparent, so the first paint with an
    // opaque theme colour recolours the card.
    if (ink != _ink) {
      _ink = ink;
      colour();
    }
    if (!_selected) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ChatTheme::chat(this).accentBase);
    p.drawRoundedRect(QRectF(rect()), kSectionRadius, kSectionRadius);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Acts on release and checks the position, so pressing on the card and letting go outside it
    // cancels the tap.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }
  void changeEvent(QEvent* e) override {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::PaletteChange) colour();
  }
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    colour();
  }

 private:
  static constexpr int kTextCap = 512;
  static constexpr int kElideWidth = 4000;
  static void ink(QLabel* l, const QColor& c) {
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, c);
    l->setPalette(pal);
  }
  void colour() {
    // On the accent fill the second lines are white at alpha 0xB3, 179 of 255 or about 70 percent,
    // so they stay weaker than the fully white name.
    const QColor second = _selected ? QColor::fromRgba(0xB3FFFFFF) : secondaryText(this);
    for (QLabel* l : _lines)
      ink(l, second);
    _arrow->setTint(second);
    ink(findChild<QLabel*>(QStringLiteral("cardName")),
        _selected ? QColor(Qt::white) : QColor::fromRgba(ChatTheme::of(this).scheme.onSurface));
  }
  bool _selected;
  QRgb _ink = 0;
  std::function<void()> _onTap;
  QList<QLabel*> _lines;
  LkIcon* _arrow;
};

// A round name-colour swatch of the picker.
class Swatch : public QWidget {
 public:
  Swatch(qint64 number, bool ringed, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _number(number), _ringed(ringed), _onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("swatch.%1").arg(number));
    setFixedSize(kSwatchSize, kSwatchSize);
    setCursor(Qt::PointingHandCursor);
  }
  bool ringed() const { return _ringed; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The disc leaves room for the ring whether or not it is drawn, so swatches keep one size: 3 +
    // 1 = 4 pixels off each side turns 44 into a disc of 36. The ring below is 2 pixels wide and
    // centred 1 pixel in, covering 0 to 2, which leaves a gap of 2 pixels.
    const QRectF box =
        QRectF(rect()).adjusted(kSwatchRing + 1, kSwatchRing + 1, -kSwatchRing - 1, -kSwatchRing - 1);
    settings::paintSwatch(p, box, _number);
    // Negative numbers mean the default colour, shown as the gradient with a letter on it. A
    // number past the last colour also gets the gradient, but no letter.
    if (_number < 0) {
      p.setPen(Qt::white);
      p.setFont(sized(font(), kSwatchLetter, QFont::Bold));
      p.drawText(box, Qt::AlignCenter, QStringLiteral("A"));
    }
    if (_ringed) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(ChatTheme::chat(this).accent, 2));
      p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  qint64 _number;
  bool _ringed;
  std::function<void()> _onTap;
};

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

}  // namespace

// --- Pages -------------------------------------------------------------------

// --- The index's content -----------------------------------------------------

QList<QList<SectionEntry>> settings::_groups() {
  using P = SettingsPage;
  // Built anew on each call, so the titles follow the current language. The outer list holds the
  // visual groups, and their order is the order on screen. Keywords are texts found inside a
  // section's page, which let a search lead to that page.
  return {
      {SectionEntry{P::profile, "profile", 0xFFEF4444, t("My profile"), {}, {}}},
      {
          SectionEntry{P::general,
                       "settings",
                       0xFF8E8E93,
                       t("General"),
                       {},
                       words({"Power saving mode", "Check spelling while typing",
                              "Replace emoticons with emoji", "Large emoji", "Calls tab", "Music tab",
                              "Show chat IDs in profiles", "Keyboard shortcuts", "Sending messages",
                              "Call settings", "Microphone", "Camera", "Speakers"})},
          SectionEntry{P::notifications,
                       "bell",
                       0xFFFF3B30,
                       t("Notifications and sounds"),
                       {},
                       words({"Message preview", "Sound", "Vibration", "Send a test notification",
                              "Reset notification settings", "Incoming calls", "Message sounds",
                              "Radio sounds", "Haptics", "Badge counter", "Show notifications",
                              "Sound in the open chat", "Sound when a message is sent"})},
          SectionEntry{
              P::privacy,
              "lock",
              0xFF2F80ED,
              t("Privacy and security"),
              {},
              words({"Passcode lock", "Unlock with Face ID or fingerprint", "Unlock with a security key",
                     "Blocked users", "Password", "Two-step verification", "Passkey", "Auto-delete messages",
                     "Link previews", "Delete my account"})},
          SectionEntry{P::data,
                       "server",
                       0xFF34C759,
                       t("Data and storage"),
                       {},
                       words({"Storage usage", "Clear cache", "Automatic media download", "Photos", "Videos",
                              "Save path", "Autoplay", "Export chats"})},
          SectionEntry{P::sessions,
                       "devices",
                       0xFFFF9500,
                       t("Active sessions"),
                       {},
                       words({"Link a device", "Terminate all other sessions"})},
          SectionEntry{P::appearance,
                       "brush",
                       0xFF06B6D4,
                       t("Appearance"),
                       {},
                       words({"Text size in chats", "Text size in the whole app", "Colour theme", "Dark mode",
                              "Night", "Chat wallpaper"})},
          SectionEntry{P::language, "globe", 0xFFAF52DE, t("Language"), {}, {}},
          SectionEntry{P::stickers, "emoji", 0xFFFF9F0A, t("Stickers and emoji"), {}, {}},
          SectionEntry{P::folders,
                       "folder",
                       0xFF5E5CE6,
                       t("Chat folders"),
                       {},
                       words({"Create a new folder", "Folder tags on chats"})},
      },
      {SectionEntry{
          P::server,
          "server",
          0xFF10B981,
          t("Server"),
          {},
          words({"Connection", "Address", "Server rules", "Registration", "Max file size", "Version"})}},
  };
}

// The query is trimmed and compared in lower case with the translated texts. Titles that match
// keep their group, and groups left empty are dropped. In English, "sound" gives the one row
// "Notifications and sounds" and no hits, while "pass" matches no title but gives three hits in
// "Privacy and security": Passcode lock, Password and Passkey.
settings::IndexContent settings::indexFor(const QString& query) {
  IndexContent out;
  const QString q = query.trimmed().toLower();
  const QList<QList<SectionEntry>> groups = _groups();
  if (q.isEmpty()) {
    out.saved = true;
    out.groups = groups;
    return out;
  }
  out.full = false;
  out.saved = t("Saved Messages").toLower().contains(q);
  for (const QList<SectionEntry>& group : groups) {
    QList<SectionEntry> kept;
    for (const SectionEntry& e : group)
      if (e.title.toLower().contains(q)) kept << e;
    if (!kept.isEmpty()) out.groups << kept;
  }
  for (const QList<SectionEntry>& group : groups)
    for (const SectionEntry& e : group) {
      // A section already listed by its title is skipped here, so it does not turn up again once
      // per matching keyword.
      if (e.title.toLower().contains(q)) continue;
      for (const QString& word : e.keywords) {
        const QString shown = i18n::tr(word);
        if (shown.toLower().contains(q)) out.hits.append({e, shown});
      }
    }
  return out;
}

// An unknown code reads as English, so the language row has a value even when the stored code
// matches no known language.
QString settings::languageName(const QString& code) {
  for (const i18n::Language& l : i18n::languages())
    if (l.code == code) return l.nativeName;
  return QStringLiteral("English");
}

QString settings::versionLine() {
  return QStringLiteral("Larkspur ") + QStringLiteral(LK_APP_VERSION) + QStringLiteral(" · ") +
         QSysInfo::kernelType();
}

std::optional<QColor> settings::nameColor(qint64 number) {
  // The range is checked before the cast, since a negative number would become a huge index as
  // `size_t`. Callers take an empty result as a request for the default gradient.
  if (number < 0 || number >= kNameColorCount) return std::nullopt;
  return QColor::fromRgba(kNameColors[size_t(number)]);
}

void settings::paintSwatch(QPainter& p, const QRectF& box, qint64 number) {
  p.setPen(Qt::NoPen);
  if (const auto c = nameColor(number)) {
    p.setBrush(*c);
  } else {
    QLinearGradient g(box.topLeft(), box.bottomRight());
    // One index runs through both arrays, so `kDefaultNameAt` needs a position for each colour in
    // `kDefaultNameStops`. The painter is left with this brush and no pen; `Swatch` therefore sets
    // its own before drawing the letter and the ring.
    for (size_t i = 0; i < kDefaultNameStops.size(); ++i)
      g.setColorAt(kDefaultNameAt[i], QColor::fromRgba(kDefaultNameStops[i]));
    p.setBrush(g);
  }
  p.drawEllipse(box);
}

// --- Dialogs -------------------------------------------------------------------

QCoro::Task<> settings::confirmLogout(QWidget* context, AppState& app) {
  const StillShown guard(context);
  const std::optional<User> me = app.me();
  const QString text = (me ? me->address : QString()) + QStringLiteral("\n\n") +
                       t("You can sign in again with your login and password.");
  // The dialog answers with an index into this list: 0 is Cancel, 1 is Sign out. Reordering the
  // actions means changing the test below, which treats anything but 1 as a refusal.
  QList<DialogAction> actions{DialogAction{t("Cancel")}, DialogAction{t("Sign out"), true, true}};
  const auto chosen = co_await dialogs::show(context, t("Sign out"), text, std::move(actions));
  if (chosen != 1) co_return;
  // The pages on top are closed before signing out, as they belong to the account that is about to
  // go. If the view has vanished meanwhile, just this step is skipped; the confirmed sign-out
  // still goes ahead.
  if (guard) {
    if (Navigator* nav = Navigator::of(const_cast<QWidget*>(guard.view()))) nav->popToRoot();
  }
  QCoro::Task<> out = app.logout();
  co_await std::move(out);
}

QCoro::Task<> settings::showQrDialog(QWidget* context, AppState& app) {
  QCoro::Task<> shown = qr::showQrPage(context, app);
  co_await std::move(shown);
}

QCoro::Task<std::optional<int>> settings::chooseNameColor(QWidget* context, qint64 current) {
  auto* grid = new QWidget;
  grid->setObjectName(QStringLiteral("nameColours"));
  auto* layout = new QGridLayout(grid);
  layout->setSpacing(kSwatchGap);
  layout->setContentsMargins(0, 0, 0, 0);
  // Declared before the swatches because their callbacks refer to it, though it is assigned after
  // the grid is filled. It lives in the coroutine's frame, which lasts through the wait for the
  // result.
  QPointer<Dialog> dialog;
  // A stored number outside the palette counts as unknown, and the default swatch gets the ring
  // instead, so exactly one swatch is ringed.
  const bool known = current >= 0 && current < kNameColorCount;
  for (int n = -1; n < kNameColorCount; ++n) {
    // Shifts -1, the default, to cell 0 so that the grid has five columns from the start: -1 goes
    // to row 0, column 0, while 4 becomes cell 5 and goes to row 1, column 0.
    const int i = n + 1;
    layout->addWidget(new Swatch(
                          n, known ? current == n : n == -1,
                          [&dialog, n] {
                            if (dialog) dialog->close(QVariant(n));
                          },
                          grid),
                      i / 5, i % 5);
  }
  dialog = new Dialog(context, t("Name colour"), QString(), {}, DialogOptions{.content = grid});
  const Completer<ModalLayer::Result> result = dialog->result();
  dialog->open();
  const ModalLayer::Result chosen = co_await result.wait();
  // Closing without a choice gives an empty result, which must stay distinct from -1, the
  // deliberate choice of the default colour.
  if (!chosen) co_return std::nullopt;
  co_return chosen->toInt();
}

QCoro::Task<> settings::_pickNameColor(QWidget* context, AppState& app) {
  const std::optional<User> me = app.me();
  if (!me) co_return;
  const StillShown guard(context);
  const std::optional<int> chosen = co_await chooseNameColor(context, me->nameColor);
  // An empty choice leaves the profile untouched. A choice of -1 passes this test and is sent as
  // the new value.
  if (!chosen) co_return;
  try {
    QCoro::Task<> saving = app.updateProfile(ProfileChange{.nameColor = qint64(*chosen)});
    co_await std::move(saving);
  } catch (...) {
    // Reports the failure just when the starting view is still shown. The error text has to be
    // taken inside this handler, because `current_exception` is empty once it has been left.
    if (guard) widgets::toast(const_cast<QWidget*>(guard.view()), errorText(std::current_exception()));
  }
}

// --- The index -----------------------------------------------------------------

SettingsList::SettingsList(AppState& app, std::optional<SettingsPage> selected, OpenPage onOpen,
                           std::function<void()> onSaved, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _selected(selected),
      _onOpen(std::move(onOpen)),
      _onSaved(std::move(onSaved)) {
  setObjectName(QStringLiteral("settingsList"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* edit = new HeaderPill(
      t("Edit"),
      [this] {
        if (_onOpen) _onOpen(SettingsPage::editProfile);
      },
      true);
  edit->setObjectName(QStringLiteral("editPill"));
  layout->addWidget(
      new SideHeader(t("Settings"), new NowPlayingDisc(_app, header::kDiscSize), edit, nullptr, this));

  auto* searchRow = new QHBoxLayout;
  searchRow->setContentsMargins(kListSide + 6, 0, kListSide + 6, kSearchGap);
  searchRow->setSpacing(kSearchGap);
  auto* qrIcon = new LkIcon(QStringLiteral("link"), 20);
  qrIcon->followAccent();
  auto* qr = new HeaderCircle(
      qrIcon, [this] { detached(settings::showQrDialog(this, _app)); }, t("QR code"));
  qr->setObjectName(QStringLiteral("qrButton"));
  searchRow->addWidget(qr);
  auto* field = new SearchField(t("Search"), [this](const QString& text) {
    const QString q = text.trimmed();
    // Compares trimmed text, so a space typed before or after the query does not rebuild the list.
    if (q == _query) return;
    _query = q;
    _rebuild();
  });
  _search = field->edit();
  _search->setObjectName(QStringLiteral("settingsSearch"));
  searchRow->addWidget(field, 1);
  layout->addLayout(searchRow);

  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  widgets::seeThroughScroll(_scroll);
  layout->addWidget(_scroll, 1);
  // Needs `_scroll`, which `_rebuild` reads and fills, so it comes after the scroll area has been
  // made. The subscription below follows for the same reason: `refresh` can rebuild too.
  _rebuild();
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & (Change::Accounts | Change::Users | Change::Prefs | Change::Sessions | Change::Server))
      refresh();
  });
}

void SettingsList::setSelected(std::optional<SettingsPage> page) {
  if (_selected == page) return;
  _selected = page;
  // A keyword hit shares its section's entry but has the keyword as its title. Comparing the
  // titles therefore picks out the section rows and leaves hits unselected.
  for (const auto& row : _rows)
    if (row && row->title() == row->entry().title) row->setSelected(_selected == row->entry().page);
  // The card takes its selected state at construction and has no setter, so the full index is
  // rebuilt to change it. During a search there is no card and the loop above is enough.
  if (_card && _query.isEmpty()) _rebuild();
}

// Finds the section's own row, passing over keyword hits, which carry a subtitle. Gives null when
// a search has filtered the section out.
SectionRow* SettingsList::rowOf(SettingsPage page) const {
  for (const auto& row : _rows)
    if (row && row->entry().page == page && row->title() == row->entry().title && !row->subtitle())
      return row;
  return nullptr;
}

void SettingsList::refresh() {
  QStringList accounts;
  for (const Account& a : _app.accounts)
    accounts << a.key() + a.user.displayName + a.serverName;
  // The full index is rebuilt on any relevant change. During a search the rows stay unless the
  // accounts differ, and then just the language value is updated. The strings must be put together
  // exactly as in `_rebuild`; otherwise they would differ on each call and a search would be
  // rebuilt every time.
  if (accounts != _shownAccounts || _query.isEmpty()) {
    _rebuild();
    return;
  }
  for (const auto& row : _rows) {
    if (!row) continue;
    if (row->entry().page == SettingsPage::language) row->setValue(settings::languageName(_app.lang()));
  }
}

int SettingsList::_footMargin() const {
  // An unset property reads as 0, so the margin is 24 without a floating bar and 84 with an inset
  // of 60.
  return kPadding + property("bottomInset").toInt();
}

bool SettingsList::event(QEvent* event) {
  // The sidebar tells its floating tab bar's inset once the list is built.
  if (event->type() == QEvent::DynamicPropertyChange &&
      static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == "bottomInset" && _body) {
    // Changes just the bottom margin of the present body, keeping its rows and scroll position.
    // Later bodies read the same property through `_footMargin`.
    QMargins m = _body->layout()->contentsMargins();
    m.setBottom(_footMargin());
    _body->layout()->setContentsMargins(m);
  }
  return QWidget::event(event);
}

// Fills a new body completely before swapping it in. The old rows are forgotten first, since they
// belong to the body that is about to be deleted.
void SettingsList::_rebuild() {
  const int scrolled = _scroll->verticalScrollBar()->value();
  _rows.clear();
  _shownAccounts.clear();
  for (const Account& a : _app.accounts)
    _shownAccounts << a.key() + a.user.displayName + a.serverName;
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("settingsBody"));
  body->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(kListSide, 0, kListSide, _footMargin());
  column->setSpacing(0);
  const settings::IndexContent content = settings::indexFor(_query);
  const QString current = _app.account ? _app.account->key() : QString();

  // The returned closures hold the page by value, because they are called long after this function
  // and its local lambdas have ended.
  auto open = [this](SettingsPage page) {
    return [this, page] {
      if (_onOpen) _onOpen(page);
    };
  };
  auto push = [this](std::function<QWidget*()> build) {
    return [this, build] {
      // The navigator is looked up at the tap, not during the build, which also runs from the
      // constructor, when the list may not yet sit inside one.
      if (Navigator* nav = Navigator::of(this)) detached(nav->push(widgets::macRoute(build)));
    };
  };
  AppState* app = &_app;
  auto valueOf = [this](SettingsPage page) -> std::optional<QString> {
    if (page == SettingsPage::language) return settings::languageName(_app.lang());
    // A count of 0 shows no value, a count of 3 shows "3". The number is the one
    // `SessionsPage::_load` stores in the app state after a successful load.
    if (page == SettingsPage::sessions && _app.sessionCount >= 1) return QString::number(_app.sessionCount);
    return std::nullopt;
  };
  auto addGroups = [&] {
    for (const QList<SectionEntry>& group : content.groups) {
      column->addSpacing(kSectionGap);
      for (const SectionEntry& e : group) {
        auto* row = new SectionRow(
            e, open(e.page), SectionRowOptions{.selected = _selected == e.page, .value = valueOf(e.page)},
            body);
        row->setObjectName(QStringLiteral("settingsRow.") + settings::pageName(e.page));
        column->addWidget(row);
        _rows << row;
      }
    }
  };
  auto savedRow = [&] {
    // The page given here is not used for opening: a tap goes to `_onSaved`. The row is also kept
    // out of `_rows`, so neither `rowOf` nor `setSelected` can mistake it for the real profile
    // row.
    SectionEntry saved{SettingsPage::profile, QStringLiteral("bookmark"), settings::kSavedTile,
                       t("Saved Messages"),   QStringLiteral("bookmark"), {}};
    auto* row = new SectionRow(
        saved,
        [this] {
          if (_onSaved) _onSaved();
        },
        {}, body);
    row->setObjectName(QStringLiteral("savedMessagesRow"));
    _saved = row;
    column->addWidget(row);
  };

  _card = nullptr;
  if (content.full) {
    _card = new ProfileCard(_app, _selected == SettingsPage::editProfile, open(SettingsPage::profile), body);
    column->addWidget(_card);
    column->addSpacing(kSectionGap / 2);
    auto link = [&](const QString& icon, const QString& title, std::function<void()> onTap,
                    const QString& glyph, const QString& name) {
      auto* row = new LinkRow(icon, title, std::move(onTap), glyph, body);
      row->setObjectName(name);
      column->addWidget(row);
    };
    link(
        QStringLiteral("brush"), t("Change profile colour"),
        [this] { detached(settings::_pickNameColor(this, _app)); }, {}, QStringLiteral("nameColourLink"));
    for (const Account& a : _app.accounts) {
      if (a.key() == current) continue;
      // The account is copied into the callback, as the loop reference does not outlive the build
      // and the account list may change before the tap.
      const Account other = a;
      link(
          QStringLiteral("contacts"), a.user.displayName + QStringLiteral(" · ") + a.serverName,
          [app, other] { detached(app->switchTo(other)); }, {}, QStringLiteral("accountRow"));
    }
    link(QStringLiteral("contacts"), t("Add account"),
         push([app] { return new LoginScreen(*app, i18n::tr(QStringLiteral("Add account"))); }), {},
         QStringLiteral("addAccountLink"));
    link(QStringLiteral("contacts"), t("Invite people"), push([app] { return new InvitePeoplePage(*app); }),
         QStringLiteral("group_add"), QStringLiteral("inviteLink"));
    link(QStringLiteral("radio"), t("Beacons"), push([app] { return new BeaconsPage(*app); }),
         QStringLiteral("megaphone"), QStringLiteral("beaconsLink"));
    link(QStringLiteral("radio"), t("Radio"), push([app] { return new RadioPage(*app); }),
         QStringLiteral("radio"), QStringLiteral("radioLink"));
    column->addSpacing(kSectionGap);
    savedRow();
    addGroups();
    column->addSpacing(kSectionGap);
    // Like the Saved Messages row, this one carries the profile page without opening it and stays
    // out of `_rows`. Its tap asks for confirmation first.
    SectionEntry out{SettingsPage::profile, QStringLiteral("leave"), 0, t("Sign out"), {}, {}};
    auto* signOut = new SectionRow(
        out, [this] { detached(settings::confirmLogout(this, _app)); }, SectionRowOptions{.danger = true},
        body);
    signOut->setObjectName(QStringLiteral("signOutRow"));
    column->addWidget(signOut);
    column->addSpacing(kSectionGap);
    auto* credit = new AboutCredit(settings::versionLine(), body);
    credit->setObjectName(QStringLiteral("versionLine"));
    column->addWidget(credit);  // the whole width: its lines centre and wrap themselves
  } else {
    // The previous pointer refers to a row of the old body, so it is cleared here and set again if
    // "Saved Messages" matches the query.
    _saved = nullptr;
    if (content.saved) {
      column->addSpacing(kSectionGap);
      savedRow();
    }
    addGroups();
    if (!content.hits.isEmpty()) column->addSpacing(kSectionGap);
    for (const auto& [entry, word] : content.hits) {
      // The keyword becomes the title and its section the subtitle, for example "Passkey" above
      // "Privacy and security". The tap opens the section's page, not the single setting.
      auto* row = new SectionRow(entry, open(entry.page),
                                 SectionRowOptions{.title = word, .subtitle = entry.title}, body);
      row->setObjectName(QStringLiteral("searchHit"));
      column->addWidget(row);
      _rows << row;
    }
    if (content.nothingFound()) {
      auto* none = plainLabel(t("Nothing found"), body);
      none->setObjectName(QStringLiteral("nothingFound"));
      none->setFont(sized(font(), kNothingSize));
      none->setAlignment(Qt::AlignCenter);
      column->addSpacing(kPadding);
      column->addWidget(none);
    }
  }
  column->addStretch(1);
  // Taking the old body out first keeps `setWidget` from deleting it on the spot. `deleteLater`
  // waits for the event loop, so a handler still running in one of the old rows can finish.
  QWidget* old = _scroll->takeWidget();
  _scroll->setWidget(body);
  _body = body;
  if (old) old->deleteLater();
  // Restores the position so that an update does not throw the reader back to the top. The scroll
  // bar limits the value to its range, so a shorter list cannot be scrolled past its end.
  _scroll->verticalScrollBar()->setValue(scrolled);
}

}  // namespace lk
