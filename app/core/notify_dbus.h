#pragma once
// Local notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). Every call carries a
// time-out: an absent service fails at once, a hung one after kCallTimeout.

#include <QDBusConnection>
#include <QHash>
#include <QString>

#include <chrono>

#include "core/notify_service.h"

namespace lk {

class DbusNotifications : public NotificationService {
  Q_OBJECT
 public:
  static constexpr auto kCallTimeout = std::chrono::milliseconds(3000);
  static constexpr auto kService = "org.freedesktop.Notifications";
  static constexpr auto kPath = "/org/freedesktop/Notifications";
  static constexpr auto kInterface = "org.freedesktop.Notifications";
  // The hint that carries the app icon's number.
  static constexpr auto kBadgeHint = "x-larkspur-badge";
  // The sound of the desktop's sound theme that stands for "the system's default".
  static constexpr auto kDefaultSound = "message-new-instant";

  explicit DbusNotifications(QObject* parent = nullptr);
  DbusNotifications(const QDBusConnection& bus, std::chrono::milliseconds timeout, QObject* parent = nullptr);
  ~DbusNotifications() override;

  // Needs a connected bus; listens to the service's action and close signals.
  QCoro::Task<bool> initialize() override;
  QCoro::Task<> show(LocalNotification notification) override;
  QCoro::Task<> cancel(qint64 id) override;
  // The desktop asks for no permission: completes at once.
  QCoro::Task<> requestPermission() override;
  // On, with sound, while the service answers; none when it does not.
  QCoro::Task<std::optional<NotifyPermission>> permissions() override;

  // The service's own id for one of ours, 0 when none is shown.
  uint serverId(qint64 id) const { return _serverIds.value(id, 0); }

 private Q_SLOTS:
  void onActionInvoked(uint serverId, const QString& action);
  void onClosed(uint serverId, uint reason);

 private:
  QCoro::Task<QDBusMessage> _call(QString method, QVariantList args);
  QCoro::Task<> _closeQuietly(uint serverId);
  void _forget(uint serverId);

  QDBusConnection _bus;
  std::chrono::milliseconds _timeout;
  bool _listening = false;
  QHash<qint64, uint> _serverIds;  // our id → the service's id
  QHash<uint, QString> _payloads;  // the service's id → payload
  QHash<qint64, quint64> _latest;  // our id → number of its latest show or cancel
  quint64 _ops = 0;
};

namespace notify_dbus {

// The process-wide service on the session bus, made on first use.
NotificationService& service();

}  // namespace notify_dbus

}  // namespace lk
