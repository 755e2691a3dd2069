#pragma once
// A private D-Bus daemon for one test. Its socket lives in a temporary folder
// of its own that goes with it, so nothing is left in the system temporary
// folder; its configuration activates no services.

#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include "common/test_support.h"

namespace lk::test {

class PrivateBus {
 public:
  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() { stop(); }

  // Starts the daemon; false when there is none to start here.
  bool start() {
    if (!_dir.isValid()) return false;
    QFile config(_dir.filePath(QStringLiteral("bus.conf")));
    if (!config.open(QIODevice::WriteOnly)) return false;
    config.write(
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                       "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
            .arg(_dir.path())
            .toUtf8());
    config.close();
    _daemon.start(QStringLiteral("dbus-daemon"),
                  {"--config-file=" + config.fileName(), "--nofork", "--nopidfile", "--print-address=1"});
    const int limit = int(kWaitLimit.count());
    if (!_daemon.waitForStarted(limit) || !_daemon.waitForReadyRead(limit)) return false;
    _address = QString::fromUtf8(_daemon.readLine()).trimmed();
    return !_address.isEmpty();
  }

  void stop() {
    if (_daemon.state() == QProcess::NotRunning) return;
    _daemon.kill();
    _daemon.waitForFinished();
  }

  const QString& address() const { return _address; }
  // The folder the socket is made in.
  QString folder() const { return _dir.path(); }

 private:
  QTemporaryDir _dir;
  QProcess _daemon;
  QString _address;
};

}  // namespace lk::test
