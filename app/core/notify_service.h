#pragma once
// The system's local notifications as the notifier uses them: show, replace
// and cancel by our own ids, the permission check, and the tap on a shown
// notification. The real service is the desktop's (notify_dbus); tests swap
// in a fake.

#include <QObject>
#include <QString>

#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace lk {

// One notification to show. A later one with the same id replaces it.
struct LocalNotification {
  qint64 id = 0;
  QString title;
  QString body;
  QString payload;  // handed back when the notification is tapped
  bool sound = true;
  QString soundFile;  // absolute path of the sound; empty: the system's default sound
  int badge = 0;      // the app icon's number while this notification is shown
};

// What the system allows the app.
struct NotifyPermission {
  bool on = false;     // notifications and their banners
  bool sound = false;  // their sounds
  bool operator==(const NotifyPermission&) const = default;
};

// A call to the notification service failed.
class NotifyError : public std::runtime_error {
 public:
  explicit NotifyError(const QString& what) : std::runtime_error(what.toStdString()) {}
};

class NotificationService : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // Prepares the service and its tap handling; false when it cannot be used in this run.
  virtual QCoro::Task<bool> initialize() = 0;
  // Shows the notification, replacing a shown one with the same id. Throws NotifyError.
  virtual QCoro::Task<> show(LocalNotification notification) = 0;
  // Removes the shown notification with this id; nothing when none is shown. Throws NotifyError.
  virtual QCoro::Task<> cancel(qint64 id) = 0;
  // Asks for alerts, sounds and the badge. Throws NotifyError.
  virtual QCoro::Task<> requestPermission() = 0;
  // What the system allows now; none when it gives no answer.
  virtual QCoro::Task<std::optional<NotifyPermission>> permissions() = 0;

 Q_SIGNALS:
  // A shown notification was tapped (its default action).
  void tapped(const QString& payload);
};

namespace notify_service {

// The process-wide service: the one installed, else the desktop's.
NotificationService& current();
// Installs a replacement (nullptr restores the desktop's). The caller keeps ownership.
void install(NotificationService* service);

}  // namespace notify_service

}  // namespace lk
