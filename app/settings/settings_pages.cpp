#include "settings/settings_pages.h"

#include <QCryptographicHash>

#include "base/i18n.h"

namespace lk::settings_pages {

QString passcodeHash(const QString& passcode) {
  const QByteArray text = QByteArrayLiteral("tumbrel-quaystone:") + passcode.toUtf8();
  return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

QString ttlName(qint64 seconds) {
  switch (seconds) {
    case kTtlMinute:
      return i18n::tr(QStringLiteral("1 minute"));
    case kTtlHour:
      return i18n::tr(QStringLiteral("1 hour"));
    case kTtlDay:
      return i18n::tr(QStringLiteral("1 day"));
    case kTtlWeek:
      return i18n::tr(QStringLiteral("1 week"));
    case kTtlMonth:
      return i18n::tr(QStringLiteral("1 month"));
    default:
      return i18n::tr(QStringLiteral("Off"));
  }
}

}  // namespace lk::settings_pages
