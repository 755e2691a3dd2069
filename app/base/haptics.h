#pragma once
// Tactile feedback: kinds of feedback, their beat patterns shaped by the
// user's haptic scheme, played through the shell's "larkspur/haptics"
// channel or, without it, through the generic haptic calls.

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace lk {

class Prefs;

enum class Feel {
  tick,
  select,
  toggle,
  press,
  release,
  armed,
  peek,
  sent,
  received,
  reaction,
  star,
  success,
  warning,
  error,
  delete_,
  notify,
  ring,
};

inline constexpr int kFeelCount = 17;

// "Feel." followed by the kind's name.
QString toString(Feel feel);

// One beat of a pattern: delay from the start (ms), intensity and sharpness
// (0..1), duration (ms, 0 for a single tap).
struct Beat {
  int delay = 0;
  double intensity = 0;
  double sharpness = 0;
  int duration = 0;
  bool operator==(const Beat&) const = default;
};

// The generic haptic calls of the toolkit, used when the shell does not
// handle the channel.
class GenericHaptics {
 public:
  enum class Call {
    vibrate,
    errorNotification,
    successNotification,
    selectionClick,
    lightImpact,
    mediumImpact,
    heavyImpact
  };
  virtual ~GenericHaptics() = default;
  virtual void perform(Call call) = 0;
};

// This desktop has no haptic hardware: the generic layer records what it
// would do, newest last, keeping the last few.
class RecordingHaptics : public GenericHaptics {
 public:
  void perform(Call call) override;
  const QList<Call>& calls() const { return _calls; }
  void clear() { _calls.clear(); }

 private:
  QList<Call> _calls;
};

QString toString(GenericHaptics::Call call);

class Haptics {
 public:
  Haptics() = delete;

  static constexpr const char* kChannel = "larkspur/haptics";

  // The current scheme name: "off", "soft", "crisp" (the start value) or "rich".
  static QString scheme();
  static void setScheme(const QString& name);
  // Takes the scheme from the preference "haptics.scheme" now and whenever it is set.
  static void follow(Prefs& prefs);

  // The table's pattern of a kind.
  static const QList<Beat>& pattern(Feel feel);
  // The pattern that play sends, shaped by scheme (none: the current one).
  static QList<Beat> beats(Feel feel, const std::optional<QString>& scheme = std::nullopt);
  // Plays the kind, with as replacing the scheme for this call. Never fails.
  static QCoro::Task<> play(Feel feel, std::optional<QString> as = std::nullopt);
  // The generic call that stands in for a pattern without shell support.
  static GenericHaptics::Call genericFor(Feel feel, const QList<Beat>& beats);

  // The generic layer in use (the recording one unless replaced; nullptr restores it).
  static GenericHaptics& generic();
  static void setGeneric(GenericHaptics* layer);
  // Whether the shell answered "supported"; none until asked.
  static std::optional<bool> shellSupport();
  // Forgets the answer, so the next play asks again (tests).
  static void resetShellSupport();
};

}  // namespace lk
