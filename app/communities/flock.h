#pragma once
// The community of the current account: sealed messages that keep passing
// through beacons and radios while the home server is away. This is the part
// AppState drives; the community engine fills it in.

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace lk {

class AppState;

class Flock : public QObject {
  Q_OBJECT
 public:
  explicit Flock(AppState& app, QObject* parent = nullptr);

  // Loads the account's community records; run at the account bootstrap.
  QCoro::Task<> _load();
  // Brings the roster and delivery marks up to date; run when the socket opens.
  QCoro::Task<> sync();
  // The socket to the home server dropped.
  void serverLost();
  // The server now holds these community messages.
  void filed(QStringList ids);
  // Drops everything kept for the account; run at sign-out.
  QCoro::Task<> forget(QString accountKey);
  // The community is carrying messages now.
  bool active() const { return false; }

 private:
  AppState& _app;
};

}  // namespace lk
