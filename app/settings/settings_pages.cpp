#include "settings/settings_pages.h"

#include <QCryptographicHash>

namespace lk::settings_pages {

QString passcodeHash(const QString& passcode) {
  const QByteArray text = QByteArrayLiteral("tumbrel-quaystone:") + passcode.toUtf8();
  return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

}  // namespace lk::settings_pages
