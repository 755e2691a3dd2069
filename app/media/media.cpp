#include "media/media.h"

namespace lk::media {

QString clock(qint64 ms) {
  if (ms < 0) ms = 0;
  const qint64 s = (ms + 500) / 1000;
  return QString::number(s / 60) + QLatin1Char(':') +
         QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace lk::media
