#pragma once
// The shell's answer to "larkspur/haptics". This desktop has no haptic
// engine, so the performer records what it would play and logs it.

#include <QString>
#include <QStringList>
#include <QVariant>

namespace lk::shell {

inline constexpr auto kHapticsChannel = "larkspur/haptics";
inline constexpr double kLevelChangeAbove = 0.7;

enum class Feedback { levelChange, generic };

class HapticPerformer {
 public:
  virtual ~HapticPerformer() = default;
  virtual void perform(Feedback pattern);
  const QList<Feedback>& performed() const { return _performed; }

 private:
  QList<Feedback> _performed;
};

// The feedback for one "play" argument (a list of [delay, intensity, sharpness, duration]),
// or none when the strongest beat is not above 0 or the argument has another shape.
std::optional<Feedback> feedbackFor(const QVariant& beats);

// Handles one call; throws PlatformException("not implemented") for unknown methods.
QVariant handleHaptics(const QString& method, const QVariant& args, HapticPerformer& performer);

// Registers the channel handler; the performer must outlive the registration.
void registerHapticsChannel(HapticPerformer& performer);

}  // namespace lk::shell
