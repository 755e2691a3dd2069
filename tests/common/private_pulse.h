#pragma once
// A private PulseAudio daemon for one test executable: no sound card, no system
// or user configuration, its runtime and state folders inside the build folder.
// It plays into a null sink, "lk_null" (the default output), and records from
// "lk_mic", a remap of that sink's monitor (the default input; a monitor itself
// counts as no microphone). Works as root, as CI runs.
//
// Daemon:  pulseaudio -n -F <dir>/default.pa --daemonize=no --use-pid-file=no
//          --system=no --exit-idle-time=-1 --fail=yes --disable-shm=yes
//          --realtime=no --high-priority=no --no-cpu-limit --log-level=info
//          --log-target=file:<dir>/pulse.log
//   env:   HOME=<dir>/home XDG_CONFIG_HOME=<dir>/home/.config
//          XDG_RUNTIME_DIR=PULSE_RUNTIME_PATH=<run> PULSE_STATE_PATH=<dir>/state
//          PULSE_CONFIG=<dir>/daemon.conf (empty) PULSE_CLIENTCONFIG=<dir>/client.conf
//          DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lk-no-bus; PULSE_SERVER,
//          PULSE_SINK, PULSE_SOURCE, PULSE_COOKIE, DISPLAY, WAYLAND_DISPLAY removed;
//          it gets SIGTERM when this process dies (PR_SET_PDEATHSIG), else stop()
//          sends SIGTERM and, after 5 s, SIGKILL.
//   default.pa: module-null-sink sink_name=lk_null norewinds=1 (the null sink's
//          rewinds stall a starting stream's clock for a second), module-remap-source
//          master=lk_null.monitor source_name=lk_mic, set-default-sink lk_null,
//          set-default-source lk_mic, module-native-protocol-unix auth-anonymous=1
//          socket=<run>/native. Without a microphone: no remap, set-default-source
//          lk_null.monitor.
// Ready when `pactl info` (client env below) answers, polled for up to 15 s.
// Clients (this process once exported, pactl): PULSE_SERVER=unix:<run>/native,
//          PULSE_CLIENTCONFIG=<dir>/client.conf ("autospawn = no").
// <dir> is <parent>/<name>-XXXXXX; <run> is <dir>/run unless that socket path
// would be too long for a unix socket, then a fresh folder under /tmp.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace lk::test {

class PrivatePulse {
 public:
  static inline const QString kSink = QStringLiteral("lk_null");
  static inline const QString kMic = QStringLiteral("lk_mic");

  // parent: the folder its own folder is made in (made when missing). Without a
  // microphone the daemon has no lk_mic, and the monitor is the default input.
  PrivatePulse(QString parent, QString name, bool microphone = true);
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;
  ~PrivatePulse();

  // Starts the daemon and waits until pactl gets an answer; false, with why(), when it cannot.
  bool start();
  void stop();
  bool running() const;
  QString why() const { return _why; }

  // "unix:<run>/native".
  QString server() const { return _server; }
  QString folder() const;
  QString log() const;
  // The environment of a client of this daemon (the current one with PULSE_SERVER set).
  QProcessEnvironment clientEnvironment() const;
  // Points this process's libpulse clients at the daemon (undone by stop()).
  void exportToProcess();

  // pactl with the given arguments against the daemon: its output, or none when it failed.
  std::optional<QString> pactl(const QStringList& args, int timeoutMs = 5000) const;

 private:
  QString _parent;
  QString _name;
  bool _microphone = true;
  std::unique_ptr<QTemporaryDir> _dir;
  std::unique_ptr<QTemporaryDir> _shortRun;
  QString _run;
  QString _server;
  QString _clientConfig;
  QString _why;
  QProcess _daemon;
  bool _exported = false;
};

}  // namespace lk::test
