#include "radio/watch_link.h"

#include <QPointer>
#include <QVariantMap>

#include "base/platform.h"
#include "core/api.h"
#include "core/state.h"
#include "radio/radio_talv.h"

namespace lk {

namespace {

QCoro::Task<QVariant> packInvite(QPointer<AppState> app) {
  if (!app) co_return QVariant();
  const std::optional<QString> invite = co_await app->radioSecret(TalvRadio::kPackItem);
  if (!invite || invite->isEmpty()) co_return QVariant();
  co_return QVariantMap{{QStringLiteral("invite"), *invite}};
}

QCoro::Task<QVariant> ticket(QPointer<AppState> app) {
  // Only on the home server: a standby's ticket would sign the watch in to the wrong place.
  if (!app || !app->account || !app->api || app->guardianName) co_return QVariant();
  const std::shared_ptr<Api> api = app->api;
  const QString home = app->account->server;
  try {
    const DeviceTicket t = co_await api->deviceTicket();
    if (t.ticket.isEmpty()) co_return QVariant();
    const QString server = t.server.isEmpty() ? home : t.server;
    co_return QVariantMap{{QStringLiteral("server"), server}, {QStringLiteral("ticket"), t.ticket}};
  } catch (...) {
    logFailure(QStringLiteral("watch ticket failed"));
  }
  co_return QVariant();
}

}  // namespace

void WatchLink::attach(AppState& app) {
  // In-process only: nothing else can reach the channel, since its answers check no caller.
  MethodChannel::setHandler(
      QString::fromLatin1(kChannel),
      [state = QPointer<AppState>(&app)](QString method, QVariant) -> QCoro::Task<QVariant> {
        if (method == QLatin1String("talv")) return packInvite(state);
        if (method == QLatin1String("ticket")) return ticket(state);
        return []() -> QCoro::Task<QVariant> { co_return QVariant(); }();
      });
}

}  // namespace lk
