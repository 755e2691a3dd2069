#include "attachments/schedule_ui.h"

#include "base/i18n.h"

namespace lk::schedule_ui {

QString whenText(const QDateTime& time) {
  const qint64 ms = time.toMSecsSinceEpoch();
  const qint64 before = i18n::daysBefore(ms);
  QString day;
  if (before == 0)
    day = i18n::tr(QStringLiteral("today"));
  else if (before == -1)
    day = i18n::tr(QStringLiteral("tomorrow"));
  else
    day = i18n::skeletonText(ms, "MMMEd");
  return day + QStringLiteral(", ") + i18n::skeletonText(ms, "Hm");
}

}  // namespace lk::schedule_ui
