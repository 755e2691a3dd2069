/*
 * Reads invitations out of free text, holds one until it can be taken, and supplies the identifier
 * of this device. parseInvite() tries the text word by word, and the first word that yields a code
 * and a server wins. The parked invitation is a single shared object that signals when its content
 * changes. deviceId() reads the keychain first and makes a new identifier only when nothing usable
 * comes back.
 */
#include "home/join.h"

#include <QDebug>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "base/crypto.h"
#include "base/keychain.h"
#include "core/state.h"

namespace lk {

namespace {

std::optional<Invite> inviteOf(const QString& word) {
  const QUrl url(word, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("larkspur")) {
    if (url.host().toLower() != QLatin1String("join")) return std::nullopt;
    const QUrlQuery query(url);
    const QString server = query.queryItemValue(QStringLiteral("s"), QUrl::FullyDecoded);
    const QString code = query.queryItemValue(QStringLiteral("c"), QUrl::FullyDecoded);
    if (!server.startsWith(QLatin1String("http")) || code.isEmpty()) return std::nullopt;
    return Invite{code, server};
  }
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  if (url.host().isEmpty()) return std::nullopt;
  const QStringList segments = url.path().split(QLatin1Char('/'));
  // The path "/a/i/X" splits into "", "a", "i", "X": the code is "X" and the server keeps the path
  // "/a". A trailing slash makes the last part empty, so "/i/X/" is refused here.
  if (segments.size() < 3 || segments[segments.size() - 2] != QLatin1String("i")) return std::nullopt;
  const QString code = segments.last();
  if (code.isEmpty()) return std::nullopt;
  QUrl server = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
  server.setPath(segments.mid(0, segments.size() - 2).join(QLatin1Char('/')));
  return Invite{code, server.toString(QUrl::StripTrailingSlash)};
}

}  // namespace

std::optional<Invite> parseInvite(const QString& text) {
  for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
    if (auto invite = inviteOf(word)) return invite;
  }
  return std::nullopt;
}

void PendingInvite::set(std::optional<Invite> invite) {
  if (invite == _value) return;
  _value = std::move(invite);
  Q_EMIT changed();
}

std::optional<Invite> PendingInvite::take() {
  auto out = std::move(_value);
  // A moved-from optional still counts as holding a value, so it is emptied before the signal goes
  // out.
  _value.reset();
  if (out) Q_EMIT changed();
  return out;
}

PendingInvite& pendingInvite() {
  static PendingInvite value;
  return value;
}

void openInvite(QWidget* context, AppState& app, const Invite& invite) {
  Q_UNUSED(context);
  Q_UNUSED(app);
  // The join screen comes with the sign-in screens.
  qInfo().noquote() << "invite: the join screen is not available yet for" << invite.server;
}

namespace join {

namespace {
constexpr int kDeviceIdBytes = 24;
constexpr int kShortestKept = 16;
}  // namespace

QCoro::Task<QString> deviceId() {
  Keychain& keys = keychain::current();
  const QString key = QString::fromLatin1(kDeviceIdKey);
  try {
    const std::optional<QString> stored = co_await keys.read(key);
    // A stored value under 16 characters counts as missing and is replaced.
    if (stored && stored->size() >= kShortestKept) co_return *stored;
  } catch (const std::exception& e) {
    qWarning().noquote() << "device id: cannot be read:" << e.what();
  }
  const QString made =
      QStringLiteral("macos:") + QString::fromLatin1(crypto::toHex(crypto::randomBytes(kDeviceIdBytes)));
  try {
    co_await keys.write(key, made);
  } catch (const std::exception& e) {
    // A failed write is only logged: the caller still gets the new identifier.
    qWarning().noquote() << "device id: cannot be stored:" << e.what();
  }
  co_return made;
}

}  // namespace join

}  // namespace lk
