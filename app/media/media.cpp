/*
 * Formats a media length for display, rounded to whole seconds: 61500 ms gives "1:02".
 */
#include "media/media.h"

namespace lk::media {

QString clock(qint64 ms) {
  const qint64 s = ms <= 0 ? 0 : ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
  return QString::number(s / 60) + QLatin1Char(':') +
         QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace lk::media
