#pragma once
// Invitations: reading invitation links, the invitation parked until the
// welcome screen can take it, and opening one.

#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

class QWidget;

namespace lk {

class AppState;

struct Invite {
  QString code;
  QString server;
  bool operator==(const Invite&) const = default;
};

// The invitation of the first blank-separated word that is either
// "larkspur://join?s=<http…>&c=<code>" or an http(s) link ending in "/i/<code>".
std::optional<Invite> parseInvite(const QString& text);

// The process-wide parked invitation: one or none.
class PendingInvite : public QObject {
  Q_OBJECT
 public:
  const std::optional<Invite>& value() const { return _value; }
  void set(std::optional<Invite> invite);
  // The invitation, leaving none behind.
  std::optional<Invite> take();

 Q_SIGNALS:
  void changed();

 private:
  std::optional<Invite> _value;
};

PendingInvite& pendingInvite();

// Asks the invitation's server for it and opens the join screen; a server
// error shows as a notice.
void openInvite(QWidget* context, AppState& app, const Invite& invite);

namespace join {

inline constexpr char kDeviceIdKey[] = "device.id";

// The stable identifier of this device, kept in the keychain under "device.id"
// ("macos:" and 48 hex digits when made here). Never fails, never empty.
QCoro::Task<QString> deviceId();

}  // namespace join

}  // namespace lk
