/*
 * Shows the signed-in user's profile and lets them edit it. The view page throws its body away and
 * builds it again at each refresh, while the editor builds its frame once and then replaces just
 * the parts whose values changed, so typed text survives updates. Photo changes are sent as soon
 * as they are chosen; names, bio and birthday stay in the editor until save(). Coroutines that use
 * their page after a wait test a StillShown guard first, and a failed request ends as a toast.
 */
#include "settings/settings_profile.h"

#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

#include "accounts/login.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/api.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/completer.h"
#include "kit/date_wheel.h"
#include "kit/icons.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "settings/settings.h"
#include "shared/image_upload.h"
#include "shared/settings_rows.h"

namespace lk {

namespace {

using namespace settings;

constexpr int kPad = 16;
constexpr int kTopGap = 20;
constexpr int kLineGap = 6;
constexpr int kFieldSize = 15;
constexpr int kIconButton = 32;
// Limits what a label or the bio row displays. The rest is cut off without an ellipsis, and the
// stored value is untouched.
constexpr int kCapChars = 512;

QString t(const char* text) {
  return i18n::tr(QString::fromUtf8(text));
}

QLabel* plain(const QString& text, int size, QWidget* parent, int weight = QFont::Normal) {
  auto* l = new QLabel(parent);
  // Names and addresses come from users, so the label must not guess at rich text: a name with
  // HTML tags in it shows them as typed.
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(size);
  f.setWeight(QFont::Weight(weight));
  l->setFont(f);
  l->setText(text.left(kCapChars));
  return l;
}

// A round icon button.
class IconButton : public QWidget {
 public:
  IconButton(const QString& icon, int size, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _onTap(std::move(onTap)) {
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    // The accent is read from the parent, once, at construction. The view page gets a new accent
    // into its buttons by making them again in refresh().
    auto* i = new LkIcon(icon, size, ChatTheme::chat(parent).accent, this);
    // Without this the icon would be the widget under the mouse, and the button would depend on
    // the icon passing the event on.
    i->setAttribute(Qt::WA_TransparentForMouseEvents);
    l->addWidget(i, 0, Qt::AlignCenter);
    setFixedSize(kIconButton, kIconButton);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

// The editor's picture button: the avatar under a dark veil with a camera.
class VeiledAvatar : public QWidget {
 public:
  VeiledAvatar(QWidget* avatar, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("editorAvatar"));
    setFixedSize(kEditorAvatar, kEditorAvatar);
    setCursor(Qt::PointingHandCursor);
    // There is no avatar when nobody is signed in, and then just the veil shows. The avatar
    // becomes a child before the veil is made, which puts the veil above it.
    if (avatar) {
      avatar->setParent(this);
      avatar->setGeometry(rect());
      avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    _veil = new QWidget(this);
    _veil->setGeometry(rect());
    _veil->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The veil is a plain widget, so this class paints it through the filter. Painting in its own
    // paintEvent would not do, since child widgets are drawn over their parent.
    _veil->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == _veil && e->type() == QEvent::Paint) {
      QPainter p(_veil);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromRgbF(0, 0, 0, kVeilAlpha));
      p.drawEllipse(QRectF(_veil->rect()));
      icons::paint(p, QRectF(_veil->rect()), QStringLiteral("add_photo"), 26, Qt::white);
      // True ends the event here, so the veil's own paint handler does not run.
      return true;
    }
    return QWidget::eventFilter(o, e);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
  QWidget* _veil;
};

// A round swatch of the name colour.
class NameSwatch : public QWidget {
 public:
  NameSwatch(qint64 number, QWidget* parent) : QWidget(parent), _number(number) {
    setObjectName(QStringLiteral("nameSwatch"));
    setFixedSize(kSwatch, kSwatch);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintSwatch(p, QRectF(rect()), _number);
  }

 private:
  qint64 _number;
};

// A 1-point divider in the border colour.
class Line : public QWidget {
 public:
  explicit Line(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), ChatTheme::chat(this).border); }
};

QWidget* line(QWidget* parent) {
  return new Line(parent);
}

QString fieldCss(const QWidget* context) {
  // name() writes the colour as #rrggbb and drops the alpha: 0x80112233 becomes #112233. The
  // colour is fixed in the returned text, so a field needs a new style sheet to follow another
  // theme.
  return QStringLiteral("QLineEdit, QPlainTextEdit { border: none; background: transparent; color: %1; }")
      .arg(QColor::fromRgba(ChatTheme::of(context).scheme.onSurface).name());
}

// The scrolling column of a profile page.
QVBoxLayout* scrolling(QWidget* page) {
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(page);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  widgets::seeThroughScroll(scroll);
  // The body is given to the scroll area, which owns it, and the caller gets the body's layout.
  // What the caller adds there scrolls, while the page itself keeps its size.
  auto* body = new QWidget;
  body->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, kTopGap, 0, kPad);
  column->setSpacing(0);
  scroll->setWidget(body);
  outer->addWidget(scroll);
  return column;
}

}  // namespace

// --- Shared helpers --------------------------------------------------------------

QString settings::formatBirthday(const QString& text, const QDate& today) {
  // Two forms are understood, year-month-day and month-day. Text in another form, with a part that
  // is not a number or with an impossible date comes back unchanged, so the user still sees what
  // is stored.
  const QStringList parts = text.split(QLatin1Char('-'));
  if (parts.size() < 2) return text;
  // A valid date from the caller takes the place of the clock, which makes the age predictable;
  // otherwise the day is the local one.
  const QDate now = today.isValid() ? today : QDateTime::fromMSecsSinceEpoch(clock::now()).date();
  if (parts.size() == 3) {
    bool y = false, m = false, d = false;
    const int year = parts[0].toInt(&y), month = parts[1].toInt(&m), day = parts[2].toInt(&d);
    const QDate date(year, month, day);
    if (!y || !m || !d || !date.isValid()) return text;
    // The year difference counts one too many until this year's birthday: born 1990-06-15 and seen
    // on 2024-06-14 gives 34, then 33. On the 15th it stays 34.
    int age = now.year() - year;
    if (now.month() < month || (now.month() == month && now.day() < day)) --age;
    // Noon keeps the time away from midnight, which some time zones skip on the day their clocks
    // go forward.
    return i18n::dateLong(QDateTime(date, QTime(12, 0))) + QStringLiteral(" (") + QString::number(age) +
           QLatin1Char(' ') + i18n::tr(QStringLiteral("years")) + QLatin1Char(')');
  }
  if (parts.size() == 2) {
    bool m = false, d = false;
    // Without a year the date still needs one to be checked. 2000 is a leap year, so "02-29" is
    // accepted, while "02-30" is returned as it stands.
    const QDate date(2000, parts[0].toInt(&m), parts[1].toInt(&d));
    if (!m || !d || !date.isValid()) return text;
    return i18n::dateDayMonth(QDateTime(date, QTime(12, 0)));
  }
  return text;
}

std::pair<QString, QString> settings::_split(const QString& displayName) {
  const QString name = displayName.trimmed();
  // The last blank divides the name, so "Anna Maria Lee" gives "Anna Maria" and "Lee". Trimming
  // first means that a blank found here has a letter before it. A single word becomes the first
  // name with an empty last name, and an empty name gives two empty parts.
  const int blank = name.lastIndexOf(QLatin1Char(' '));
  if (blank >= 1) return {name.left(blank).trimmed(), name.mid(blank + 1).trimmed()};
  return {name, QString()};
}

// Each row closes the sheet with a word, "pick" or "remove", and that word is the result.
// Dismissing the sheet gives no value. changeMyAvatar() compares against the same two words, so
// they have to change together.
QCoro::Task<std::optional<QString>> settings::_avatarSheet(QWidget* context, bool hasPhoto) {
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("avatarSheet"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, kPad);
  column->setSpacing(0);
  QWidget* pick = widgets::sheetRow(body, QStringLiteral("add_photo"), t("Choose a photo"),
                                    [body] { sheet::close(body, QVariant(QStringLiteral("pick"))); });
  pick->setObjectName(QStringLiteral("choosePhoto"));
  pick->show();
  column->addWidget(pick);
  if (hasPhoto) {
    QWidget* remove = widgets::sheetRow(
        body, QStringLiteral("bin"), t("Remove photo"),
        [body] { sheet::close(body, QVariant(QStringLiteral("remove"))); },
        widgets::SheetRowOptions{.danger = true});
    remove->setObjectName(QStringLiteral("sheetRemovePhoto"));
    remove->show();
    column->addWidget(remove);
  }
  const std::optional<QVariant> chosen = co_await sheet::show(context, body);
  if (!chosen) co_return std::nullopt;
  co_return chosen->toString();
}

QCoro::Task<> settings::changeMyAvatar(QWidget* context, AppState& app) {
  const StillShown guard(context);
  const std::optional<User> me = app.me();
  // No user, no file number and file number 0 all count as having no photo, and the sheet then
  // leaves out its remove row.
  const bool hasPhoto = me && me->avatarFile && *me->avatarFile != 0;
  const std::optional<QString> choice = co_await _avatarSheet(context, hasPhoto);
  if (!choice || !guard) co_return;
  try {
    if (*choice == QLatin1String("remove")) {
      // 0 is the number that stands for no photo, as in the test above. An unset avatarFile is
      // something else: save() leaves it unset when it sends the other fields.
      QCoro::Task<> removing = app.updateProfile(ProfileChange{.avatarFile = 0});
      co_await std::move(removing);
    } else if (*choice == QLatin1String("pick")) {
      QCoro::Task<std::optional<qint64>> uploading =
          image_upload::pickAndUploadImage(const_cast<QWidget*>(guard.view()), app);
      const std::optional<qint64> id = co_await std::move(uploading);
      // Without an id there is no new picture to set, so the profile stays as it is and no message
      // appears.
      if (id) {
        QCoro::Task<> saving = app.updateProfile(ProfileChange{.avatarFile = *id});
        co_await std::move(saving);
      }
    }
  } catch (...) {
    // The wait may have outlasted the view, and a toast needs one to appear on. When it is gone,
    // the error is dropped quietly.
    if (guard) widgets::toast(const_cast<QWidget*>(guard.view()), errorText(std::current_exception()));
  }
}

// --- EditableAvatar -------------------------------------------------------------

namespace {

class Badge : public QWidget {
 public:
  explicit Badge(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(kBadge, kBadge);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ChatColors& c = ChatTheme::chat(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The larger disc in the page's background is painted first and the accent disc over it is
    // smaller by kBadgeRing on each side. What remains visible is a ring that sets the badge off
    // from the picture.
    p.setBrush(c.background);
    p.drawEllipse(QRectF(rect()));
    p.setBrush(c.accent);
    p.drawEllipse(QRectF(rect()).adjusted(kBadgeRing, kBadgeRing, -kBadgeRing, -kBadgeRing));
    icons::paint(p, QRectF(rect()), QStringLiteral("add_photo"), kBadgeIcon, Qt::white);
  }
};

EditableAvatar* editable(QWidget* avatar, std::function<void()> onTap) {
  return new EditableAvatar(avatar, std::move(onTap));
}

}  // namespace

EditableAvatar::EditableAvatar(QWidget* avatar, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), _avatar(avatar), _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("editableAvatar"));
  setCursor(Qt::PointingHandCursor);
  if (_avatar) {
    _avatar->setParent(this);
    _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // The size is fixed from the avatar's own hint, or from kProfileAvatar without one. Since it
  // does not change afterwards, the badge can be put in the lower right corner once.
  setFixedSize(sizeHint());
  auto* badge = new Badge(this);
  badge->move(width() - kBadge, height() - kBadge);
  badge->raise();
}

QSize EditableAvatar::sizeHint() const {
  return _avatar ? _avatar->sizeHint() : QSize(kProfileAvatar, kProfileAvatar);
}

void EditableAvatar::resizeEvent(QResizeEvent*) {
  // The avatar is not in a layout, so it has to be given the new size by hand.
  if (_avatar) _avatar->setGeometry(rect());
}

void EditableAvatar::paintEvent(QPaintEvent*) {
  // The badge is drawn by an overlay child so that it lies over the avatar.
}

void EditableAvatar::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
}

// --- ProfileViewPage -------------------------------------------------------------

ProfileViewPage::ProfileViewPage(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("profileView"));
  // The column lives as long as the page, and refresh() swaps the one body widget inside it.
  _column = scrolling(this);
  refresh();
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & (Change::Users | Change::Accounts | Change::Link | Change::Server)) refresh();
  });
}

void ProfileViewPage::refresh() {
  // The old body goes later, not at once, because a refresh may be started by a handler of one of
  // its own children, which must be able to return.
  if (_body) _body->deleteLater();
  _body = new QWidget;
  _body->setObjectName(QStringLiteral("profileBody"));
  _column->addWidget(_body);
  auto* col = new QVBoxLayout(_body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(kLineGap);
  const std::optional<User> me = _app.me();
  // Signed out, the body holds nothing but a stretch. Everything below may then rely on me having
  // a value.
  if (!me) {
    col->addStretch(1);
    return;
  }
  AppState* app = &_app;
  // The handlers below can run, or go on waiting, after the page is gone. The guarded pointer
  // turns null in that case, and they test it before they use the page.
  QPointer<ProfileViewPage> self(this);
  auto* avatar = editable(
      new Avatar(app_media::of(_app), me->displayName, me->id, me->avatarFile, kProfileAvatar), [self, app] {
        if (self) detached(changeMyAvatar(self, *app));
      });
  col->addWidget(avatar, 0, Qt::AlignHCenter);
  auto* name = plain(me->displayName, kNameSize, _body, QFont::Bold);
  name->setObjectName(QStringLiteral("profileName"));
  name->setAlignment(Qt::AlignCenter);
  // Ignored takes the name's length out of the layout's width, so a very long name cannot push the
  // page wider than its column.
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  const Theme& theme = ChatTheme::of(this);
  // A chosen name colour is shaded where it would not read on the page.
  const QColor nameInk = theme::readableOn(
      nameColor(me->nameColor).value_or(QColor::fromRgba(theme.scheme.onSurface)),
      {theme.chat.background, theme.chat.surface});
  name->setStyleSheet(QStringLiteral("color: %1").arg(nameInk.name()));
  col->addWidget(name);
  auto* link = plain(_app.link == Link::online ? t("online") : t("offline"), 14, _body);
  link->setObjectName(QStringLiteral("profileLink"));
  link->setAlignment(Qt::AlignCenter);
  link->setStyleSheet(QStringLiteral("color: %1").arg(ChatTheme::of(this).text.accent.name()));
  col->addWidget(link);
  col->addSpacing(kTopGap);

  const QString login = QStringLiteral("@") + me->login;
  const QString address = me->address;
  // Makes a handler that holds its own copy of the text, so it does not depend on the user record.
  // The text is copied even when the page is gone; just the toast needs it.
  auto copy = [self](QString text) {
    return [self, text] {
      QGuiApplication::clipboard()->setText(text);
      if (self) widgets::toast(self, i18n::tr(QStringLiteral("Copied")));
    };
  };
  auto* trailing = new QWidget;
  auto* tl = new QHBoxLayout(trailing);
  tl->setContentsMargins(0, 0, 0, 0);
  auto* qr = new IconButton(
      QStringLiteral("link"), kQrIcon,
      [self, app] {
        if (self) detached(showQrDialog(self, *app));
      },
      this);
  qr->setObjectName(QStringLiteral("profileQr"));
  auto* copyLogin = new IconButton(QStringLiteral("copy"), kCopyIcon, copy(login), this);
  copyLogin->setObjectName(QStringLiteral("copyLogin"));
  tl->addWidget(qr);
  tl->addWidget(copyLogin);
  QList<QWidget*> rows;
  rows << new Row2(t("Username"), Row2Options{.subtitle = login, .trailing = trailing});
  auto* copyAddress = new IconButton(QStringLiteral("copy"), kCopyIcon, copy(address), this);
  copyAddress->setObjectName(QStringLiteral("copyAddress"));
  rows << new Row2(t("Address"), Row2Options{.subtitle = address, .trailing = copyAddress});
  // An empty birthday or bio gets no row at all, whereas the username and address rows are there
  // for any signed-in user.
  if (!me->birthday.isEmpty())
    rows << new Row2(t("Date of birth"), Row2Options{.subtitle = formatBirthday(me->birthday)});
  if (!me->bio.isEmpty()) rows << new Row2(t("About"), Row2Options{.subtitle = me->bio.left(kCapChars)});
  col->addWidget(new Group(rows));
  col->addStretch(1);
}

void ProfileViewPage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Made before it joined the window: take the window's theme.
  refresh();
}

// --- EditProfilePage -------------------------------------------------------------

EditProfilePage::EditProfilePage(AppState& app, QWidget* parent)
    : QWidget(parent), _app(app), _first(new QLineEdit), _last(new QLineEdit), _bio(new QPlainTextEdit) {
  setObjectName(QStringLiteral("editProfile"));
  const std::optional<User> me = _app.me();
  // The fields take their text from the user here and nowhere else. Later updates go through
  // refresh(), which does not write to them, so an update from the server cannot overwrite unsaved
  // typing.
  const auto [first, last] = _split(me ? me->displayName : QString());
  _first->setText(first);
  _last->setText(last);
  _bio->setPlainText(me ? me->bio : QString());
  _birthday = me ? me->birthday : QString();
  _first->setObjectName(QStringLiteral("firstName"));
  _last->setObjectName(QStringLiteral("lastName"));
  _bio->setObjectName(QStringLiteral("bio"));
  _first->setPlaceholderText(t("First name"));
  _last->setPlaceholderText(t("Last name"));
  _bio->setPlaceholderText(t("A few words about yourself"));
  for (QWidget* w :
       {static_cast<QWidget*>(_first), static_cast<QWidget*>(_last), static_cast<QWidget*>(_bio)}) {
    w->setStyleSheet(fieldCss(this));
    QFont f = w->font();
    f.setPixelSize(kFieldSize);
    w->setFont(f);
  }
  _bio->setFrameShape(QFrame::NoFrame);
  // The document's margin would take part of the fixed height set below. That height is worked out
  // from the font's line spacing, so the font has to be set before it.
  _bio->document()->setDocumentMargin(0);
  _bio->setFixedHeight(QFontMetrics(_bio->font()).lineSpacing() * kBioLines + 4);
  _bio->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _column = scrolling(this);
  _build();
  // Prefs and link changes are left out, as none of the parts that refresh() compares depends on
  // them.
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & (Change::Users | Change::Accounts | Change::Server)) refresh();
  });
}

void EditProfilePage::setBirthday(QString text) {
  // Changes the draft alone. Nothing is sent until save(), and refresh() redraws the row because
  // _birthday now differs from _shownBirthday.
  _birthday = std::move(text);
  refresh();
}

namespace {

// A holder whose one child is replaced in place.
QWidget* box(QVBoxLayout* column) {
  auto* b = new QWidget;
  auto* l = new QVBoxLayout(b);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  // The holder keeps its place in the column even while it is empty, so a group that comes back,
  // such as the one for removing the photo, appears where it was.
  column->addWidget(b);
  return b;
}

void fill(QWidget* holder, QWidget* child) {
  auto* l = static_cast<QVBoxLayout*>(holder->layout());
  // takeAt() hands the layout item to the caller, and deleting the item does not delete its
  // widget, so both are dealt with here. The widget goes later because its own handler may be
  // running: a tap on the birthday's Remove row calls setBirthday(), then refresh(), then this
  // function.
  while (QLayoutItem* item = l->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // A null child leaves the holder empty, which is how the photo group disappears.
  if (child) l->addWidget(child);
}

}  // namespace

// Runs once, from the constructor. It lays out what stays, the text fields among them, and leaves
// empty holders for what changes; refresh() fills those.
void EditProfilePage::_build() {
  AppState* app = &_app;
  QPointer<EditProfilePage> self(this);

  // Picture and names.
  auto* head = new QWidget;
  auto* hl = new QHBoxLayout(head);
  hl->setContentsMargins(settings_rows::kRowInsetH, 10, 0, 10);
  hl->setSpacing(settings_rows::kRowInsetH);
  _faceBox = new QWidget(head);
  // The fixed size keeps the names beside it from moving while the picture is being replaced.
  _faceBox->setFixedSize(kEditorAvatar, kEditorAvatar);
  new QVBoxLayout(_faceBox);
  _faceBox->layout()->setContentsMargins(0, 0, 0, 0);
  hl->addWidget(_faceBox, 0, Qt::AlignTop);
  auto* names = new QVBoxLayout;
  names->setSpacing(6);
  names->addWidget(_first);
  names->addWidget(line(this));
  names->addWidget(_last);
  hl->addLayout(names, 1);
  _column->addWidget(new Group(std::nullopt, t("Please add your name and a photo."), {head}));
  _photoBox = box(_column);

  auto* bioBox = new QWidget;
  auto* bl = new QVBoxLayout(bioBox);
  bl->setContentsMargins(settings_rows::kRowInsetH, 10, settings_rows::kRowInsetH, 10);
  bl->addWidget(_bio);
  _column->addWidget(new Group(
      t("About"), t("Any details such as age, occupation or city. Example: 23, designer from Brussels."),
      {bioBox}));
  _birthBox = box(_column);
  _infoBox = box(_column);

  auto* addAccount =
      new Row2(t("Add account"), Row2Options{.onTap =
                                                 [self, app] {
                                                   Navigator* nav = self ? Navigator::of(self) : nullptr;
                                                   if (!nav) return;
                                                   // The route's maker takes the app and not the page,
                                                   // so it does not depend on the editor being alive
                                                   // when it is called.
                                                   detached(nav->push(widgets::macRoute([app] {
                                                     return new LoginScreen(
                                                         *app, i18n::tr(QStringLiteral("Add account")));
                                                   })));
                                                 },
                                             .color = ChatTheme::chat(this).accent});
  auto* signOut = new Row2(t("Sign out"), Row2Options{.onTap =
                                                          [self, app] {
                                                            if (self) detached(confirmLogout(self, *app));
                                                          },
                                                      .color = widgets::dangerColor(this)});
  signOut->setObjectName(QStringLiteral("editorSignOut"));
  _column->addWidget(new Group({addAccount, signOut}));
  _column->addStretch(1);
  // Makes the refresh() below fill every holder, whatever the remembered values say. Without it an
  // empty birthday would equal the empty _shownBirthday, and its row would never be made.
  _built = false;
  refresh();
}

// Compares each part with what it last showed and replaces just the parts that differ. An update
// about another user thus leaves the widgets alone, and a handler that is waiting on one of them
// is less likely to lose it.
void EditProfilePage::refresh() {
  const std::optional<User> me = _app.me();
  QPointer<EditProfilePage> self(this);
  const qint64 photo = me ? me->avatarFile.value_or(0) : 0;
  // Holds what the avatar is drawn from: id, name and photo number. A value added to the avatar
  // has to be added here too, or its change would go unseen.
  const QString face = me ? QString::number(me->id) + me->displayName + QString::number(photo) : QString();
  if (!_built || face != _shownFace) {
    _shownFace = face;
    QWidget* avatar =
        me ? new Avatar(app_media::of(_app), me->displayName, me->id, me->avatarFile, kEditorAvatar)
           : nullptr;
    auto* button = new VeiledAvatar(
        avatar,
        [self] {
          if (self) detached(self->_pickAvatar());
        },
        nullptr);
    _avatarButton = button;
    fill(_faceBox, button);
  }
  // The row itself is the memory here: it exists exactly when a photo is shown. Replacing one
  // photo by another keeps the row, and just gaining or losing a photo changes it.
  if (!_built || bool(_removePhoto) != (photo != 0)) {
    _removePhoto = nullptr;
    QWidget* group = nullptr;
    if (photo != 0) {
      auto* remove = new Row2(t("Remove photo"), Row2Options{.onTap =
                                                                 [self] {
                                                                   if (self) detached(self->_removeAvatar());
                                                                 },
                                                             .color = widgets::dangerColor(this)});
      remove->setObjectName(QStringLiteral("removePhoto"));
      _removePhoto = remove;
      group = new Group({remove});
    }
    fill(_photoBox, group);
  }
  if (!_built || _shownBirthday != _birthday) {
    _shownBirthday = _birthday;
    QList<QWidget*> rows;
    // Shows the draft, not the user's stored date, so a date just picked appears before it is
    // saved. An empty draft reads "Add" and has no Remove row.
    _birthdayRow = new Row2(
        t("Date of birth"),
        Row2Options{.value = _birthday.isEmpty() ? t("Add") : formatBirthday(_birthday), .onTap = [self] {
                      if (self) detached(self->_pickBirthday());
                    }});
    _birthdayRow->setObjectName(QStringLiteral("birthdayRow"));
    rows << _birthdayRow;
    _removeBirthday = nullptr;
    if (!_birthday.isEmpty()) {
      auto* remove = new Row2(t("Remove"), Row2Options{.onTap =
                                                           [self] {
                                                             if (self) self->setBirthday(QString());
                                                           },
                                                       .color = widgets::dangerColor(this)});
      remove->setObjectName(QStringLiteral("removeBirthday"));
      _removeBirthday = remove;
      rows << remove;
    }
    fill(_birthBox, new Group(std::nullopt, t("Who can see your date of birth is set in Privacy."), rows));
  }
  // One key for the three rows below: login, name colour and server name. A change in one of them
  // makes the whole group anew.
  const QString info = (me ? me->login + QString::number(me->nameColor) : QString()) +
                       (_app.account ? _app.account->serverName : QString());
  if (!_built || info != _shownInfo) {
    _shownInfo = info;
    _username =
        new Row2(t("Username"), Row2Options{.value = QStringLiteral("@") + (me ? me->login : QString())});
    _username->setObjectName(QStringLiteral("usernameRow"));
    auto* server =
        new Row2(t("Server"), Row2Options{.value = _app.account ? _app.account->serverName : QString()});
    // Without a user the number is -1, which stands for the default look.
    auto* colour =
        new Row2(t("Name colour"), Row2Options{.trailing = new NameSwatch(me ? me->nameColor : -1, nullptr)});
    fill(_infoBox, new Group({_username, server, colour}));
  }
  // Set last, because each test above reads it; set earlier, it would keep the later holders from
  // being filled the first time.
  _built = true;
}

void EditProfilePage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  for (QWidget* w :
       {static_cast<QWidget*>(_first), static_cast<QWidget*>(_last), static_cast<QWidget*>(_bio)})
    w->setStyleSheet(fieldCss(this));
}

std::tuple<QDate, QDate, QDate> EditProfilePage::wheelDates() const {
  const QDate today = QDateTime::fromMSecsSinceEpoch(clock::now()).date();
  const QDate first(1900, 1, 1);
  // The wheel opens on 1 January, kBirthdayYearsBack years ago, unless the draft holds a full
  // date. A date without a year leaves this start as it is.
  QDate start(today.year() - kBirthdayYearsBack, 1, 1);
  const QStringList parts = _birthday.split(QLatin1Char('-'));
  if (parts.size() == 3) {
    // A part that is not a number reads as 0, which makes the date invalid, so bad text falls back
    // to the default start.
    const QDate d(parts[0].toInt(), parts[1].toInt(), parts[2].toInt());
    if (d.isValid()) start = d;
  }
  // The start has to lie within the wheel's range: 1890-05-01 becomes 1900-01-01, and a date in
  // the future becomes today.
  start = std::clamp(start, first, today);
  return {first, today, start};
}

QCoro::Task<> EditProfilePage::_pickBirthday() {
  const StillShown guard(this);
  const auto [first, last, start] = wheelDates();
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("birthdaySheet"));
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(kPad, 0, kPad, kPad);
  auto* wheel = new DateWheel(body);
  wheel->setObjectName(QStringLiteral("birthdayWheel"));
  wheel->setRange(first, last);
  wheel->setDate(start);
  col->addWidget(wheel);
  auto* ok = new QPushButton(t("Done"), body);
  ok->setObjectName(QStringLiteral("birthdayDone"));
  ok->setProperty("lkRole", QStringLiteral("filled"));
  col->addWidget(ok);
  // The wheel is read at the moment of the click, and its date travels as the sheet's result.
  // Dismissing the sheet gives no value and leaves the draft alone.
  QObject::connect(ok, &QPushButton::clicked, body,
                   [body, wheel] { sheet::close(body, QVariant(wheel->date())); });
  const std::optional<QVariant> chosen = co_await sheet::show(this, body);
  if (!chosen || !guard) co_return;
  const QDate d = chosen->toDate();
  if (!d.isValid()) co_return;
  // Year, month and day are padded with zeros, so 7 March 1990 becomes "1990-03-07".
  // formatBirthday() and wheelDates() split that form at the hyphens.
  setBirthday(QStringLiteral("%1-%2-%3")
                  .arg(d.year(), 4, 10, QLatin1Char('0'))
                  .arg(d.month(), 2, 10, QLatin1Char('0'))
                  .arg(d.day(), 2, 10, QLatin1Char('0')));
}

QCoro::Task<> EditProfilePage::_pickAvatar() {
  const StillShown guard(this);
  try {
    const QList<image_upload::PickedFile> picked = co_await image_upload::pickImages(this);
    // An empty list means that no picture was chosen, which is not an error. If several come back,
    // the first is used.
    if (picked.isEmpty() || !guard) co_return;
    const image_upload::PickedFile file = picked.first();
    // Only a local file is read; a bare name would be read from the working folder.
    if (file.path.isEmpty() || !QFileInfo(file.path).isFile())
      throw ApiException(0, i18n::tr(QStringLiteral("The file cannot be read")));
    // This copy of the pointer keeps the Api alive during the upload, even if the app puts another
    // in its place. The exceptions thrown in this block are caught below and shown as a toast.
    const std::shared_ptr<Api> api = _app.api;
    if (!api) throw ApiException(0, i18n::tr(QStringLiteral("Server is unreachable")));
    UploadOptions options;
    options.name = file.name;
    QCoro::Task<FileRef> uploading = api->upload(file.path, std::move(options));
    const FileRef ref = co_await std::move(uploading);
    // Leaving the page during the upload gives the change up: the file has been sent, but the
    // profile keeps its old picture.
    if (!guard) co_return;
    QCoro::Task<> saving = _app.updateProfile(ProfileChange{.avatarFile = ref.id});
    co_await std::move(saving);
  } catch (...) {
    if (guard) widgets::toast(this, errorText(std::current_exception()));
  }
}

QCoro::Task<> EditProfilePage::_removeAvatar() {
  const StillShown guard(this);
  try {
    // Sent at once, without waiting for save(). The page is not touched here; refresh() takes the
    // picture and the row away when the app reports the changed user.
    QCoro::Task<> saving = _app.updateProfile(ProfileChange{.avatarFile = 0});
    co_await std::move(saving);
  } catch (...) {
    if (guard) widgets::toast(this, errorText(std::current_exception()));
  }
}

QCoro::Task<> EditProfilePage::save() {
  const StillShown guard(this);
  ProfileChange change;
  // Puts the two fields back together: "Anna Maria" and "Lee" give "Anna Maria Lee". The outer
  // trim removes the joining blank when one field is empty, so "Anna" alone stays "Anna".
  const QString name = (_first->text().trimmed() + QLatin1Char(' ') + _last->text().trimmed()).trimmed();
  // With both fields empty the name is left out of the change, so saving cannot blank it.
  if (!name.isEmpty()) change.displayName = name;
  // Bio and birthday are sent even when empty, which is how clearing them reaches the profile. The
  // birthday comes from the draft, so a picked or removed date takes effect here.
  change.bio = _bio->toPlainText().trimmed();
  change.birthday = _birthday;
  try {
    QCoro::Task<> saving = _app.updateProfile(std::move(change));
    co_await std::move(saving);
  } catch (...) {
    if (guard) widgets::toast(this, errorText(std::current_exception()));
  }
}

}  // namespace lk
