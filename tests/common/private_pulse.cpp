/*
 * Runs a pulseaudio process on a configuration written into a temporary folder, so that tests talk
 * to it instead of the user's sound server. start() prepares the folder, files and environment,
 * launches the daemon and polls it through pactl(), which uses the same clientEnvironment() that
 * callers can get. exportToProcess() needs the server address and client configuration that
 * start() fills in. stop() undoes the export, ends the process and then deletes the folders, so
 * logs have to be read before it.
 */
#include "common/private_pulse.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <csignal>

#include <sys/prctl.h>

#include "common/test_support.h"

namespace lk::test {

namespace {

// Writing no bytes counts as success, which start() relies on for its empty daemon.conf.
bool writeText(const QString& path, const QString& text) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return f.write(text.toUtf8()) >= 0;
}

// Room for "unix:" and the path in sockaddr_un (108 bytes with the NUL).
constexpr int kSocketPathLimit = 100;

}  // namespace

PrivatePulse::PrivatePulse(QString parent, QString name, bool microphone)
    : _parent(std::move(parent)), _name(std::move(name)), _microphone(microphone) {}

PrivatePulse::~PrivatePulse() {
  stop();
}

// Empty before start() has made the folder and again after stop() has removed it.
QString PrivatePulse::folder() const {
  return _dir ? _dir->path() : QString();
}

QString PrivatePulse::log() const {
  QFile f(folder() + QStringLiteral("/pulse.log"));
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll());
}

bool PrivatePulse::running() const {
  return _daemon.state() == QProcess::Running;
}

bool PrivatePulse::start() {
  // A second call while the daemon runs keeps the folder and address that clients already use.
  if (running()) return true;
  const QString daemon = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
  const QString pactlPath = QStandardPaths::findExecutable(QStringLiteral("pactl"));
  if (daemon.isEmpty() || pactlPath.isEmpty()) {
    _why = QStringLiteral("pulseaudio or pactl is not installed (tools/deps installs them)");
    return false;
  }
  QDir().mkpath(_parent);
  _dir = std::make_unique<QTemporaryDir>(_parent + QLatin1Char('/') + _name + QStringLiteral("-XXXXXX"));
  if (!_dir->isValid()) {
    _why = QStringLiteral("cannot make a folder under ") + _parent;
    return false;
  }
  const QString dir = _dir->path();
  _run = dir + QStringLiteral("/run");
  // Measured in UTF-8 bytes, as the socket limit counts bytes and not characters. "/native" takes
  // 7, so a run folder path of 93 bytes stays and one of 94 moves to /tmp, where the socket path
  // is 27 bytes long.
  if ((_run + QStringLiteral("/native")).toUtf8().size() > kSocketPathLimit) {
    _shortRun = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/lk-pulse-XXXXXX"));
    _run = _shortRun->path();
  }
  for (const QString& sub : {_run, dir + QStringLiteral("/state"), dir + QStringLiteral("/home/.config")})
    QDir().mkpath(sub);
  // The protocol module below is loaded with auth-anonymous=1, so clients need no cookie;
  // owner-only access to the folder keeps other ordinary users from the socket.
  QFile::setPermissions(_run, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QString socket = _run + QStringLiteral("/native");
  _server = QStringLiteral("unix:") + socket;
  _clientConfig = dir + QStringLiteral("/client.conf");
  const QString script = dir + QStringLiteral("/default.pa");
  const QString daemonConfig = dir + QStringLiteral("/daemon.conf");
  const QString microphone = _microphone
                                 ? QStringLiteral(
                                       "load-module module-remap-source master=%1.monitor source_name=%2 "
                                       "source_properties=device.description=Monitor-as-microphone\n"
                                       "set-default-source %2\n")
                                       .arg(kSink, kMic)
                                 : QStringLiteral("set-default-source %1.monitor\n").arg(kSink);
  // The daemon runs the script from top to bottom: the sink comes first because the default source
  // is built on its monitor, and the protocol module last, so that no client connects through it
  // before the defaults are set.
  const bool written =
      writeText(_clientConfig, QStringLiteral("autospawn = no\n")) && writeText(daemonConfig, QString()) &&
      writeText(script,
                QStringLiteral("load-module module-null-sink sink_name=%1 norewinds=1 "
                               "sink_properties=device.description=Null-output\n"
                               "set-default-sink %1\n")
                        .arg(kSink) +
                    microphone +
                    QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n")
                        .arg(socket));
  if (!written) {
    _why = QStringLiteral("cannot write the daemon's configuration in ") + dir;
    return false;
  }

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Settings of the surrounding session that would otherwise leak into the daemon.
  for (const char* gone : {"PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "PULSE_COOKIE", "DISPLAY",
                           "WAYLAND_DISPLAY", "PULSE_CONFIG_PATH", "PULSE_SCRIPT"})
    env.remove(QString::fromLatin1(gone));
  env.insert(QStringLiteral("HOME"), dir + QStringLiteral("/home"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir + QStringLiteral("/home/.config"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _run);
  env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), _run);
  env.insert(QStringLiteral("PULSE_STATE_PATH"), dir + QStringLiteral("/state"));
  env.insert(QStringLiteral("PULSE_CONFIG"), daemonConfig);
  env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), _clientConfig);
  // An address that leads nowhere keeps the daemon off the user's session bus; with the variable
  // merely removed, libdbus could look for a bus by itself.
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/lk-no-bus"));
  _daemon.setProcessEnvironment(env);
  // The daemon goes with this process, even when it dies without stopping it.
  _daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  _daemon.setProcessChannelMode(QProcess::MergedChannels);
  // Catches what the process prints outside its own log file; a failed start quotes both in why().
  _daemon.setStandardOutputFile(dir + QStringLiteral("/pulse.out"));
  _daemon.start(daemon, {QStringLiteral("-n"), QStringLiteral("-F"), script, QStringLiteral("--daemonize=no"),
                         QStringLiteral("--use-pid-file=no"), QStringLiteral("--system=no"),
                         QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--fail=yes"),
                         QStringLiteral("--disable-shm=yes"), QStringLiteral("--realtime=no"),
                         QStringLiteral("--high-priority=no"), QStringLiteral("--no-cpu-limit"),
                         QStringLiteral("--log-level=info"),
                         QStringLiteral("--log-target=file:") + dir + QStringLiteral("/pulse.log")});
  if (!_daemon.waitForStarted(int(kWaitLimit.count()))) {
    _why = QStringLiteral("pulseaudio did not start: ") + _daemon.errorString();
    return false;
  }
  // The deadline is checked between attempts, so the last one can overrun it by its own 2 s
  // timeout and up to 1 s more for ending pactl.
  const QDeadlineTimer deadline(kWaitLimit.count());
  while (!deadline.hasExpired()) {
    if (!running()) break;
    if (pactl({QStringLiteral("info")}, 2000)) return true;
    QThread::msleep(50);
  }
  QFile out(dir + QStringLiteral("/pulse.out"));
  const QString said = out.open(QIODevice::ReadOnly) ? QString::fromUtf8(out.readAll()) : QString();
  // Has to be put together before stop(), which deletes the folder holding the log.
  _why = QStringLiteral("pulseaudio did not answer pactl (%1): %2 %3")
             .arg(running() ? QStringLiteral("still running") : QStringLiteral("exited"), said.trimmed(),
                  log().right(2000).trimmed());
  stop();
  return false;
}

void PrivatePulse::stop() {
  if (_exported) {
    qunsetenv("PULSE_SERVER");
    qunsetenv("PULSE_CLIENTCONFIG");
    _exported = false;
  }
  // The process must end before the folders go, since its socket, state and log live in them.
  if (_daemon.state() != QProcess::NotRunning) {
    _daemon.terminate();
    if (!_daemon.waitForFinished(5000)) {
      _daemon.kill();
      _daemon.waitForFinished(2000);
    }
  }
  _shortRun.reset();
  _dir.reset();
}

QProcessEnvironment PrivatePulse::clientEnvironment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("PULSE_SERVER"), _server);
  env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), _clientConfig);
  return env;
}

// libpulse reads these variables when a context is created, so call this before the process makes
// its first client.
void PrivatePulse::exportToProcess() {
  qputenv("PULSE_SERVER", _server.toUtf8());
  qputenv("PULSE_CLIENTCONFIG", _clientConfig.toUtf8());
  _exported = true;
}

std::optional<QString> PrivatePulse::pactl(const QStringList& args, int timeoutMs) const {
  QProcess p;
  p.setProcessEnvironment(clientEnvironment());
  p.start(QStringLiteral("pactl"), args);
  // Also false when pactl could not be started, so that case and a timeout both give nullopt.
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished(1000);
    return std::nullopt;
  }
  // A command that succeeds without printing gives an empty string, which callers can tell from
  // nullopt.
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
  return QString::fromUtf8(p.readAllStandardOutput());
}

}  // namespace lk::test
