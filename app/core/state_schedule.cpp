// AppState: scheduled messages.

#include "core/state.h"

#include <QJsonArray>

#include "core/api.h"

namespace lk {

QCoro::Task<> AppState::loadScheduled(qint64 chatId) {
  if (!api) co_return;
  const StaleGuard guard = this->guard();
  try {
    const QJsonArray answer = co_await api->scheduledList(chatId);
    if (guard.stale()) co_return;
    QList<Scheduled> list;
    for (const QJsonValue& item : answer) {
      if (!item.isObject()) throw JsonTypeError(QStringLiteral("expected a list of objects"));
      list.append(Scheduled::fromJson(item.toObject()));
    }
    if (list.isEmpty() && !scheduled.contains(chatId)) co_return;
    scheduled.insert(chatId, list);
    notify();
  } catch (...) {
  }
}

}  // namespace lk
