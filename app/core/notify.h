#pragma once
// Notifier: turns arriving messages and ringing calls into local
// notifications, or into the in-app sound and haptic when the message is for
// what is on screen, and carries the app icon's badge number on each
// notification it shows. AppState makes one on first use and `load` starts it.

#include <QHash>
#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "calls/calls.h"
#include "core/changes.h"
#include "core/models.h"
#include "core/notify_service.h"

namespace lk {

class AppState;

class Notifier : public QObject {
  Q_OBJECT
 public:
  using Allowed = NotifyPermission;

  // Notification ids besides the chat ids of message notifications.
  static constexpr qint64 kCallId = 2147483633;  // 0x7FFFFFF1
  static constexpr qint64 kTestId = 2147483634;  // 0x7FFFFFF2
  static constexpr auto kMessageSound = "lk_incoming.wav";
  static constexpr auto kCallSound = "lk_call.wav";

  // How one notification is presented.
  struct Details {
    bool sound = true;
    QString soundFile;  // empty: the system's default sound
    int badge = 0;
  };

  // Uses the process-wide notification service.
  explicit Notifier(AppState& app, QObject* parent = nullptr);

  // Initialises the service, installs the sounds, then listens to arriving
  // messages and the call controller; with an account, asks for permission.
  QCoro::Task<> init();
  // Asks the system once per run (not with LK_DEV_NO_ASK=1).
  QCoro::Task<> askPermission();
  // What the system allows, or nothing while that is unknown.
  QCoro::Task<std::optional<Allowed>> systemAllows();
  // Asks again; whether notifications are on (true when unknown).
  QCoro::Task<bool> askAgain();
  // Shows the test notification.
  QCoro::Task<> test();
  // The unread chats to show on the app icon.
  int badgeCount() const;

  bool ready() const { return _ready; }
  bool soundsInstalled() const { return _soundsInstalled; }

  QCoro::Task<> _onMessage(Message message);
  void _onCall();
  Details _details(bool sound, bool call = false) const;
  QCoro::Task<> _installSounds();

 private:
  // The passcode lock is engaged: notifications show nothing private.
  bool _lockShown() const;
  LocalNotification _testNotification() const;
  LocalNotification _messageNotification(const Message& message, const Chat& chat, bool sound) const;
  // Shows; a failure is logged, never thrown.
  QCoro::Task<> _show(LocalNotification notification);
  QCoro::Task<> _cancelCall();
  void _onTap(const QString& payload);
  // The current account's key, empty without one.
  QString _accountKey() const;
  // The badge's share of one chat under the settings the count holds.
  qint64 _badgeShare(const Chat& chat) const;
  // Takes one chat's share again, as it stands now.
  void _badgeChat(qint64 chatId) const;
  void _onUpdated(Changes what, qint64 chatId);

  // The badge's count, kept as AppState reports each chat's change; counted
  // again in full after a change of the list as a whole or of the settings.
  struct Badge {
    bool valid = false;
    quint64 shape = 0;
    bool groups = false;
    bool messages = false;
    qint64 sum = 0;
    QHash<qint64, qint64> shares;  // the chats that count, by id
  };

  AppState& _app;
  mutable Badge _badge;
  NotificationService* _plugin;
  bool _ready = false;
  CallPhase _lastPhase = CallPhase::idle;
  bool _soundsInstalled = false;
  bool _asked = false;
  bool _permissionKnown = false;
  // The account each shown message notification was shown for, by its id (the chat id).
  QHash<qint64, QString> _shownFor;
};

namespace notify {

// The per-user sounds folder of this desktop ($XDG_DATA_HOME/sounds), where
// notifications can name the app's sound files.
QString soundsDir();
// The body text of a message notification with previews on, before a group's sender name.
QString preview(const Message& message);

}  // namespace notify

}  // namespace lk
