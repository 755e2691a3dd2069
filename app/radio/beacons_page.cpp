#include "radio/beacons_page.h"

#include <QDebug>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "core/state.h"

namespace lk {

namespace {

const QRegularExpression& bareHost() {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9.-]+\\.[A-Za-z]{2,}(:[0-9]+)?(/b)?/?$"));
  return re;
}

const QRegularExpression& fingerprint() {
  static const QRegularExpression re(QStringLiteral("^[0-9a-f]{64}$"));
  return re;
}

}  // namespace

std::optional<QString> parseBeacon(const QString& input) {
  const QString text = input.trimmed();
  const QUrl uri(text, QUrl::StrictMode);
  if (!uri.isValid()) return std::nullopt;
  QString candidate;
  if (uri.scheme().toLower() == QLatin1String("larkspur")) {
    if (uri.host().toLower() != QLatin1String("beacon")) return std::nullopt;
    candidate = QUrlQuery(uri).queryItemValue(QStringLiteral("u"), QUrl::FullyDecoded);
  } else if (!text.contains(QLatin1String("://")) && bareHost().match(text).hasMatch()) {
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
  while (path.endsWith(QLatin1Char('/')))
    path.chop(1);
  if (!path.isEmpty() && path != QLatin1String("/b")) return std::nullopt;
  const QString fragment = url.fragment(QUrl::FullyDecoded).toLower();
  if (!fragment.isEmpty() && !fingerprint().match(fragment).hasMatch()) return std::nullopt;
  QString out = scheme + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
  if (url.port() >= 0) out += QLatin1Char(':') + QString::number(url.port());
  if (!fragment.isEmpty()) out += QLatin1Char('#') + fragment;
  return out;
}

QCoro::Task<bool> addBeacon(QWidget* context, AppState& app, QString link) {
  Q_UNUSED(context);
  Q_UNUSED(app);
  // The consent dialog comes with the beacons page; nothing is added without it.
  qInfo().noquote() << "beacon link: adding beacons is not available yet for" << QUrl(link).host();
  co_return false;
}

}  // namespace lk
