/*
 * Turns the meta string of a shared contact into a card, and filters and sorts the directory users
 * that can be shared. A card parses its message once, then looks the address up in the directory;
 * a match supplies the id and picture. Tapping the button starts a coroutine that uses that match
 * or else asks the server, opens a private chat and passes it to the callback. Widget access after
 * a wait depends on the card still being shown.
 */
#include "attachments/contact_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/api.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace contact_card {

// Only the first bar splits, so "u1|A|B" gives address "u1" and name "A|B". Without a bar the
// whole string is the address and also the name. The blank test works on a trimmed copy; a name
// that passes keeps its outer spaces.
Shared parse(const QString& meta) {
  const qsizetype bar = meta.indexOf(QLatin1Char('|'));
  Shared out;
  out.address = bar < 0 ? meta : meta.left(bar);
  const QString rest = bar < 0 ? QString() : meta.mid(bar + 1);
  out.name = rest.trimmed().isEmpty() ? out.address : rest;
  return out;
}

// A user passes when either name or login matches. The stable sort leaves people with equal
// lower-cased names in directory order.
QList<User> offered(const QList<User>& directory, const QString& query) {
  const QString q = query.trimmed().toLower();
  QList<User> out;
  for (const User& u : directory) {
    if (q.isEmpty() || u.displayName.toLower().contains(q) || u.login.toLower().contains(q)) out.append(u);
  }
  std::stable_sort(out.begin(), out.end(), [](const User& a, const User& b) {
    return a.displayName.toLower() < b.displayName.toLower();
  });
  return out;
}

}  // namespace contact_card

namespace {
constexpr int kFaintAlpha = 36;

// The text is cut to 240 - 44 - 30 = 166 pixels, where 30 covers both side margins and the gap
// after the picture. The font must be made bold before measuring, since bold text is wider. The
// tooltip holds the uncut text.
QLabel* line(const QString& text, QColor colour, bool bold, QWidget* parent) {
  auto* label = new QLabel(parent);
  QFont font = label->font();
  font.setBold(bold);
  label->setFont(font);
  label->setText(
      QFontMetrics(font).elidedText(text, Qt::ElideRight, ContactCard::kWidth - ContactCard::kAvatar - 30));
  label->setToolTip(text);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, colour);
  label->setPalette(pal);
  return label;
}
}  // namespace

ContactCard::ContactCard(AppState& app, Message message, QColor ink, QColor metaInk, bool mine,
                         OnOpenChat onOpenChat, QWidget* timeRow, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _shared(contact_card::parse(message.meta)),
      _mine(mine),
      _onOpenChat(std::move(onOpenChat)) {
  // An empty address is unknown: it matches nobody, not even another empty one.
  const bool known = !_shared.address.isEmpty();
  for (const User& u : app.directory) {
    if (known && u.address == _shared.address) {
      _found = u;
      break;
    }
  }
  const std::optional<User> me = app.me();
  const bool self = known && me && me->address == _shared.address;

  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 8, 10, 4);
  column->setSpacing(8);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  // Someone outside the directory has no id here, so the address is hashed to give the avatar a
  // repeatable one.
  const qint64 id = _found ? _found->id : Avatar::_stableHash(_shared.address);
  auto* avatar = new Avatar(app_media::of(app), _shared.name, id, _found ? _found->avatarFile : std::nullopt,
                            kAvatar, false, false, this);
  avatar->setFixedSize(kAvatar, kAvatar);
  row->addWidget(avatar);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name = line(_shared.name, ink, true, this);
  name->setObjectName(QStringLiteral("name"));
  auto* address = line(_shared.address, metaInk, false, this);
  address->setObjectName(QStringLiteral("address"));
  texts->addStretch();
  texts->addWidget(name);
  texts->addWidget(address);
  texts->addStretch();
  row->addLayout(texts, 1);
  column->addLayout(row);

  // On the user's own card `_message` stays null, which `_styleMessage()` has to allow for.
  if (!self) {
    _message = new QPushButton(i18n::tr(QStringLiteral("Message")), this);
    _message->setCursor(Qt::PointingHandCursor);
    _message->setFixedHeight(34);
    _styleMessage();
    connect(_message, &QPushButton::clicked, this, [this] { detached(_open()); });
    column->addWidget(_message);
  }
  if (timeRow) column->addWidget(timeRow, 0, Qt::AlignRight);
}

void ContactCard::_styleMessage() {
  if (!_message) return;
  const QColor accent = _mine ? QColor(Qt::white) : ChatTheme::chat(this).accent;
  QColor faint = accent;
  faint.setAlpha(kFaintAlpha);
  // HexArgb keeps the alpha in the colour text; the default format would drop it and make the
  // faint fill solid.
  _message->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:%2;border:none;border-radius:10px;"
                                         "font-weight:600;}")
                              .arg(accent.name(QColor::HexArgb), faint.name(QColor::HexArgb)));
}

void ContactCard::showEvent(QShowEvent* event) {
  // The palette is known once the card sits in the themed window.
  _styleMessage();
  QWidget::showEvent(event);
}

QCoro::Task<> ContactCard::_open() {
  StillShown shown(this);
  try {
    std::optional<User> person = _found;
    if (!person && !_shared.address.isEmpty()) {
      // This copy of the shared pointer keeps the Api alive while the search is suspended.
      std::shared_ptr<Api> api = _app.api;
      if (!api) throw ApiException(0, i18n::tr(QStringLiteral("Not signed in")));
      const QString address = _shared.address;
      const QList<User> found = co_await api->searchUsers(address);
      for (const User& u : found) {
        // A search may return several people, so only an exact address match is accepted.
        if (u.address == address) {
          person = u;
          break;
        }
      }
    }
    if (!person) {
      if (shown) widgets::toast(this, i18n::tr(QStringLiteral("This person was not found")));
      co_return;
    }
    const Chat chat = co_await _app.openPrivate(person->id);
    if (shown && _onOpenChat) _onOpenChat(chat);
  } catch (const std::exception& e) {
    // The button detaches this coroutine, so failures of the search or of opening the chat are
    // reported here.
    if (shown) widgets::toast(this, QString::fromUtf8(e.what()));
  }
}

}  // namespace lk
