/*
 * Answers the haptics channel by reducing a list of beats to one feedback pattern. A call goes
 * from the registered handler to handleHaptics, which has feedbackFor choose the pattern and
 * passes it to the performer; malformed or silent beats play nothing and raise no error.
 */
#include "haptics_channel.h"

#include <QDebug>

#include "base/platform.h"

namespace lk::shell {

void HapticPerformer::perform(Feedback pattern) {
  _performed.append(pattern);
  qDebug().noquote() << "haptics: " << (pattern == Feedback::levelChange ? "level-change" : "generic");
}

std::optional<Feedback> feedbackFor(const QVariant& beats) {
  if (beats.typeId() != QMetaType::QVariantList) return std::nullopt;
  double strongest = 0;
  bool any = false;
  for (const QVariant& beat : beats.toList()) {
    if (beat.typeId() != QMetaType::QVariantList) return std::nullopt;
    const QVariantList parts = beat.toList();
    for (const QVariant& p : parts) {
      bool number = false;
      p.toDouble(&number);
      if (!number || p.typeId() == QMetaType::QString) return std::nullopt;
    }
    const double intensity = parts.size() >= 2 ? parts[1].toDouble() : 0.0;
    strongest = any ? std::max(strongest, intensity) : intensity;
    any = true;
  }
  // Negated so that NaN gives no feedback either.
  if (!any || !(strongest > 0)) return std::nullopt;
  // Intensities 0.4 and 0.9 give levelChange; a strongest beat of exactly 0.7 stays generic.
  return strongest > kLevelChangeAbove ? Feedback::levelChange : Feedback::generic;
}

QVariant handleHaptics(const QString& method, const QVariant& args, HapticPerformer& performer) {
  if (method == QLatin1String("supported")) return true;
  if (method == QLatin1String("play")) {
    if (const auto feedback = feedbackFor(args)) performer.perform(*feedback);
    return {};
  }
  throw PlatformException(QStringLiteral("not implemented"), method);
}

void registerHapticsChannel(HapticPerformer& performer) {
  MethodChannel::setHandler(QString::fromLatin1(kHapticsChannel),
                            [&performer](QString method, QVariant args) -> QCoro::Task<QVariant> {
                              co_return handleHaptics(method, args, performer);
                            });
}

}  // namespace lk::shell
