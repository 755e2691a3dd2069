#pragma once
// The shared audio session: what kind of sound the app makes now, and what the
// system says about its sound. The desktop has no session to configure, so the
// category is only kept; the events come from the sound server (PulseAudio, or
// PipeWire's PulseAudio service) and from whatever reports them here.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace lk::audio_session {

inline const QString kPlayback = QStringLiteral("playback");
inline const QString kAmbient = QStringLiteral("ambient");

// Never fails.
void set(const QString& category);
QString last();

enum class Route { output, input };

// What playback and recording hear of the system. Lives on the UI thread.
class Events : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 Q_SIGNALS:
  // Another sound took the device over (a call, another program): what plays or records pauses.
  void interrupted();
  // The default output (or input) device changed: headphones pulled out, another device chosen.
  void routeChanged(lk::audio_session::Route route);
};

Events& events();

// Starts following the sound server's default devices, and again after the
// server went away. Idempotent; never fails (without a server nothing is heard).
void watchRoutes();
// Whether the sound server answered the watch.
bool watching();
// The sound server's default output and input device names ("" unknown); they
// are the ids of Qt's QAudioDevice on PulseAudio.
QByteArray defaultOutput();
QByteArray defaultInput();

// A sink (output) or source (input) of the sound server.
struct SoundDevice {
  QByteArray name;  // the server's name: what pulsesink and pulsesrc take as "device"
  QString description;
  bool input = false;
  bool monitor = false;    // an input that is a sink's monitor
  bool isDefault = false;  // the server's default of its kind
  bool operator==(const SoundDevice&) const = default;
};
// The sound server's devices now, asked on the watch's own connection (waits
// while it connects); none when no watch runs or no server answers it. Blocks
// for the server's answers.
std::optional<QList<SoundDevice>> soundDevices();

// For the platform glue and for tests: they emit on events().
void reportInterruption();
void reportRouteChange(Route route);

}  // namespace lk::audio_session
