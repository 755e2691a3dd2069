#include "conversation/composer_stand_ins.h"

#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>

#include <qcoro/qcorofuture.h>

#include "base/clock.h"
#include "base/i18n.h"
#include "kit/icons.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace {

constexpr qint64 kHour = 3'600'000;

}  // namespace

namespace round {

QCoro::Task<std::optional<RoundResult>> recordRound(QWidget*) {
  co_return std::nullopt;
}

}  // namespace round

namespace attach {

QCoro::Task<> showAttachPanel(QWidget*, AppState&, QString caption, std::shared_ptr<bool> captionTaken,
                              qint64, bool, std::optional<qint64>, bool) {
  if (stand_ins::seams().attachPanel) stand_ins::seams().attachPanel(caption, *captionTaken);
  co_return;
}

}  // namespace attach

namespace schedule_ui {

QCoro::Task<std::optional<QDateTime>> pickSendTime(QWidget* context, std::optional<QDateTime>) {
  if (stand_ins::seams().sendTime) co_return stand_ins::seams().sendTime();
  // A short list of times until the real picker comes.
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock::now());
  QDateTime tomorrow(now.date().addDays(1), QTime(9, 0));
  const QList<std::pair<int, QString>> options = {{0, i18n::tr(QStringLiteral("In an hour"))},
                                                  {1, i18n::tr(QStringLiteral("Tomorrow at 09:00"))}};
  const std::optional<int> chosen =
      co_await widgets::pickOption(context, -1, options, i18n::tr(QStringLiteral("Send later")));
  if (!chosen) co_return std::nullopt;
  if (*chosen == 0) co_return now.addMSecs(kHour);
  co_return tomorrow;
}

QCoro::Task<> showScheduled(QWidget*, AppState&, qint64) {
  ++stand_ins::seams().scheduledSheets;
  co_return;
}

}  // namespace schedule_ui

namespace stand_ins {

Seams& seams() {
  static Seams s;
  return s;
}

}  // namespace stand_ins

}  // namespace lk
