/*
 * Shows and closes notifications over D-Bus and turns the service's signals back into taps. The
 * service hands out its own ids, so _serverIds maps ours to them and _payloads keeps the tap
 * payload under the service's id. Calls are asynchronous and their answers can arrive after newer
 * requests; each show or cancel therefore takes a number from _ops, and a show whose number is no
 * longer the latest for its id withdraws its result. initialize must succeed before taps and
 * closings are heard.
 */
#include "core/notify_dbus.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPointer>
#include <QVariantMap>
#include <QtDebug>

#include <qcoro/qcorodbuspendingcall.h>

#include "base/platform.h"

namespace lk {

namespace {

constexpr auto kAppName = "Larkspur";
constexpr auto kDefaultAction = "default";
constexpr int kServerExpiry = -1;  // the service's own time-out

QString str(const char* text) {
  return QString::fromLatin1(text);
}

}  // namespace

DbusNotifications::DbusNotifications(QObject* parent)
    : DbusNotifications(QDBusConnection::sessionBus(), kCallTimeout, parent) {}

DbusNotifications::DbusNotifications(const QDBusConnection& bus, std::chrono::milliseconds timeout,
                                     QObject* parent)
    : NotificationService(parent), _bus(bus), _timeout(timeout) {}

DbusNotifications::~DbusNotifications() {
  if (!_listening) return;
  _bus.disconnect(str(kService), str(kPath), str(kInterface), QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
  _bus.disconnect(str(kService), str(kPath), str(kInterface), QStringLiteral("NotificationClosed"), this,
                  SLOT(onClosed(uint, uint)));
}

QCoro::Task<bool> DbusNotifications::initialize() {
  if (!_bus.isConnected()) co_return false;
  // Once both signals are connected, a repeated call connects nothing again, so one tap is not
  // delivered twice.
  if (!_listening) {
    const bool actions = _bus.connect(str(kService), str(kPath), str(kInterface), str("ActionInvoked"), this,
                                      SLOT(onActionInvoked(uint, QString)));
    const bool closed = _bus.connect(str(kService), str(kPath), str(kInterface), str("NotificationClosed"),
                                     this, SLOT(onClosed(uint, uint)));
    _listening = actions && closed;
  }
  co_return _listening;
}

// Sends one method call and waits up to _timeout for its answer. Anything but a normal reply, a
// time-out included, becomes a NotifyError naming the method and the D-Bus error.
QCoro::Task<QDBusMessage> DbusNotifications::_call(QString method, QVariantList args) {
  QDBusMessage call = QDBusMessage::createMethodCall(str(kService), str(kPath), str(kInterface), method);
  call.setArguments(args);
  const QDBusMessage reply = co_await _bus.asyncCall(call, int(_timeout.count()));
  if (reply.type() != QDBusMessage::ReplyMessage) {
    throw NotifyError(method + str(" failed: ") + reply.errorName() + str(" ") + reply.errorMessage());
  }
  co_return reply;
}

QCoro::Task<> DbusNotifications::show(LocalNotification n) {
  QVariantMap hints;
  if (!n.sound) {
    hints.insert(str("suppress-sound"), true);
  } else if (!n.soundFile.isEmpty()) {
    hints.insert(str("sound-file"), n.soundFile);
  } else {
    hints.insert(str("sound-name"), str(kDefaultSound));
  }
  hints.insert(str(kBadgeHint), qint32(n.badge));

  // 0 asks the service for a new notification; a known id asks it to replace that one in place.
  const uint replaces = _serverIds.value(n.id, 0);
  const quint64 op = ++_ops;
  _latest.insert(n.id, op);
  // Built before the await: g++ 12 cannot keep a braced list across one.
  QStringList actions;
  actions << str(kDefaultAction) << QString();
  QVariantList args;
  // The order and the types follow the Notify signature, hence the explicit 32-bit integer for the
  // expiry.
  args << str(kAppName) << replaces << QString() << n.title << n.body << actions << hints
       << qint32(kServerExpiry);
  const QDBusMessage reply = co_await _call(str("Notify"), std::move(args));
  // An answer without arguments converts to 0 as well, so it is caught by the same check.
  const uint shown = reply.arguments().value(0).toUInt();
  if (shown == 0) throw NotifyError(str("Notify failed: no id in the answer"));

  if (_latest.value(n.id) != op) {
    // A later show or cancel of this id went out meanwhile: this one must not stay behind.
    if (_serverIds.value(n.id, 0) != shown) {
      _forget(shown);
      detached(_closeQuietly(shown));
    }
    co_return;
  }
  const uint before = _serverIds.value(n.id, 0);
  // The service may answer with a fresh id instead of the replaced one; the old id's payload must
  // go, or a tap on it would still be reported.
  if (before != 0 && before != shown) _forget(before);
  _serverIds.insert(n.id, shown);
  _payloads.insert(shown, n.payload);
}

QCoro::Task<> DbusNotifications::cancel(qint64 id) {
  // Numbered even when nothing is shown yet, so a show still waiting for its answer finds itself
  // outdated and closes what it put up.
  _latest.insert(id, ++_ops);
  const uint shown = _serverIds.value(id, 0);
  if (shown == 0) co_return;
  // Forgotten before the await, so a show started during the closing asks for a new notification
  // instead of replacing the one going away.
  _forget(shown);
  co_await _call(str("CloseNotification"), QVariantList() << shown);
}

QCoro::Task<> DbusNotifications::_closeQuietly(uint shown) {
  try {
    co_await _call(str("CloseNotification"), QVariantList() << shown);
  } catch (const NotifyError&) {
    // It may be gone already.
  }
}

QCoro::Task<> DbusNotifications::requestPermission() {
  co_return;
}

QCoro::Task<std::optional<NotifyPermission>> DbusNotifications::permissions() {
  if (!_bus.isConnected()) co_return std::nullopt;
  try {
    // The reply's content is not used; that the service answers at all is what counts.
    co_await _call(str("GetServerInformation"), QVariantList());
  } catch (const NotifyError&) {
    co_return std::nullopt;
  }
  co_return NotifyPermission{true, true};
}

void DbusNotifications::onActionInvoked(uint shown, const QString& action) {
  if (action != QLatin1String(kDefaultAction)) return;
  const auto it = _payloads.constFind(shown);
  // Ids without a payload here, such as those of other programs' notifications or ones already
  // forgotten, are ignored.
  if (it == _payloads.constEnd()) return;
  Q_EMIT tapped(*it);
}

void DbusNotifications::onClosed(uint shown, uint) {
  _forget(shown);
}

void DbusNotifications::_forget(uint shown) {
  _payloads.remove(shown);
  // The hash is keyed by our ids, so the service's id has to be searched for among the values.
  // erase returns the next position, which is why the loop advances only in the other branch.
  for (auto it = _serverIds.begin(); it != _serverIds.end();) {
    if (it.value() == shown) {
      it = _serverIds.erase(it);
    } else {
      ++it;
    }
  }
}

namespace notify_dbus {

NotificationService& service() {
  // The application object owns the service. If it is destroyed, the QPointer turns null and the
  // next call makes a new service instead of using a dangling one.
  static QPointer<DbusNotifications> shared;
  if (!shared) shared = new DbusNotifications(QCoreApplication::instance());
  return *shared;
}

}  // namespace notify_dbus

namespace notify_service {

namespace {
// A QPointer, so destroying an installed replacement brings the desktop's service back without a
// call to install.
QPointer<NotificationService> installed;
}

NotificationService& current() {
  if (installed) return *installed;
  return notify_dbus::service();
}

void install(NotificationService* service) {
  installed = service;
}

}  // namespace notify_service

}  // namespace lk
