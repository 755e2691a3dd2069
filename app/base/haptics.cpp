/*
 * Turns a kind of feedback into beats and plays them. play shapes the table's pattern by the
 * scheme, asks the shell once whether it supports the channel, and then sends it the beats or
 * picks one generic call from their peak intensity. The scheme, the shell's answer and the generic
 * layer are process-wide statics without a lock, reached through small accessor functions.
 */
#include "base/haptics.h"

#include <QDebug>

#include <algorithm>
#include <array>

#include "base/platform.h"
#include "base/prefs.h"

namespace lk {

namespace {

// Scheme shaping.
constexpr double kCrispScale = 0.85;
constexpr double kCrispFloor = 0.3;
constexpr double kCrispCeiling = 1.0;
constexpr double kCrispSharpness = 1.0;
constexpr double kSoftIntensity = 0.5;
constexpr double kSoftSharpness = 0.25;
// Generic fallback thresholds on the highest intensity.
constexpr double kSelectionBelow = 0.45;
constexpr double kLightBelow = 0.65;
constexpr double kHeavyFrom = 0.9;
constexpr int kRecordedCalls = 64;

// Rows follow the order of Feel, because pattern() indexes by the enum's value; a new kind needs
// its row at the same position, and kFeelCount raised.
const std::array<QList<Beat>, kFeelCount>& table() {
  static const std::array<QList<Beat>, kFeelCount> t = {{
      {{0, 0.35, 0.9, 0}},                                         // tick
      {{0, 0.5, 0.8, 0}},                                          // select
      {{0, 0.6, 0.7, 0}, {55, 0.3, 0.9, 0}},                       // toggle
      {{0, 0.75, 0.35, 0}},                                        // press
      {{0, 0.4, 0.6, 0}},                                          // release
      {{0, 0.8, 1.0, 0}},                                          // armed
      {{0, 0.55, 0.2, 30}, {60, 0.9, 0.5, 0}},                     // peek
      {{0, 0.45, 0.6, 0}, {70, 0.85, 0.9, 0}},                     // sent
      {{0, 0.7, 0.4, 0}, {110, 0.4, 0.3, 0}},                      // received
      {{0, 0.5, 0.9, 0}, {60, 0.7, 0.9, 0}, {130, 0.35, 0.6, 0}},  // reaction
      {{0, 0.4, 0.8, 0}, {80, 0.9, 1.0, 0}},                       // star
      {{0, 0.5, 0.5, 0}, {120, 1.0, 0.8, 0}},                      // success
      {{0, 0.8, 0.5, 0}, {160, 0.8, 0.5, 0}},                      // warning
      {{0, 1.0, 0.9, 0}, {90, 0.8, 0.9, 0}, {180, 1.0, 0.9, 0}},   // error
      {{0, 1.0, 0.2, 45}, {110, 0.35, 0.1, 70}},                   // delete
      {{0, 0.9, 0.4, 60}, {160, 0.6, 0.4, 40}},                    // notify
      {{0, 1.0, 0.3, 380}, {560, 1.0, 0.3, 380}},                  // ring
  }};
  return t;
}

// Returns a reference to a function-local static, so callers both read and assign through it, and
// it is built on first use.
QString& currentScheme() {
  static QString s = QStringLiteral("crisp");
  return s;
}

// Whether the shell handles the channel: unset until the first answer.
std::optional<bool>& support() {
  static std::optional<bool> s;
  return s;
}

// Null means the recording layer is in use. The pointer is not owned here.
GenericHaptics*& replacement() {
  static GenericHaptics* g = nullptr;
  return g;
}

RecordingHaptics& recording() {
  static RecordingHaptics r;
  return r;
}

// Gives 0 for an empty pattern.
double peak(const QList<Beat>& beats) {
  double p = 0;
  for (const Beat& b : beats)
    p = std::max(p, b.intensity);
  return p;
}

// These two ignore the scheme: "crisp" leaves their pattern whole and "off" does not silence them.
// "soft" still weakens them.
bool alwaysPlays(Feel feel) {
  return feel == Feel::ring || feel == Feel::notify;
}

// Each beat becomes a list of four doubles in the order delay, intensity, sharpness, duration, so
// toggle's second beat goes out as [55, 0.3, 0.9, 0].
QVariant encode(const QList<Beat>& beats) {
  QVariantList list;
  for (const Beat& b : beats)
    list.append(QVariant(QVariantList{double(b.delay), b.intensity, b.sharpness, double(b.duration)}));
  return list;
}

}  // namespace

QString toString(Feel feel) {
  // Same order as Feel, since the value is the index.
  static const char* const names[kFeelCount] = {
      "tick",     "select", "toggle",  "press",   "release", "armed",  "peek",   "sent", "received",
      "reaction", "star",   "success", "warning", "error",   "delete", "notify", "ring"};
  return QStringLiteral("Feel.") + QLatin1String(names[int(feel)]);
}

QString toString(GenericHaptics::Call call) {
  switch (call) {
    case GenericHaptics::Call::vibrate:
      return QStringLiteral("vibrate");
    case GenericHaptics::Call::errorNotification:
      return QStringLiteral("error notification");
    case GenericHaptics::Call::successNotification:
      return QStringLiteral("success notification");
    case GenericHaptics::Call::selectionClick:
      return QStringLiteral("selection click");
    case GenericHaptics::Call::lightImpact:
      return QStringLiteral("light impact");
    case GenericHaptics::Call::mediumImpact:
      return QStringLiteral("medium impact");
    case GenericHaptics::Call::heavyImpact:
      return QStringLiteral("heavy impact");
  }
  return {};
}

void RecordingHaptics::perform(Call call) {
  _calls.append(call);
  // Drops the oldest call once there are more than 64, so the list stays bounded.
  if (_calls.size() > kRecordedCalls) _calls.removeFirst();
  qDebug().noquote() << "haptics: would play" << toString(call);
}

QString Haptics::scheme() {
  return currentScheme();
}

void Haptics::setScheme(const QString& name) {
  currentScheme() = name;
}

void Haptics::follow(Prefs& prefs) {
  // Applies the stored value at once, since the signal only reports later changes. Each call of
  // follow adds another connection, which lasts as long as prefs.
  setScheme(prefs.pref(prefs::hapticsScheme));
  QObject::connect(&prefs, &Prefs::prefSet, &prefs, [](const QString& key, const QVariant& value) {
    if (key == prefs::hapticsScheme.name) setScheme(value.toString());
  });
}

const QList<Beat>& Haptics::pattern(Feel feel) {
  return table()[std::size_t(feel)];
}

QList<Beat> Haptics::beats(Feel feel, const std::optional<QString>& schemeName) {
  const QString s = schemeName.value_or(scheme());
  const QList<Beat>& p = pattern(feel);
  if (s == QLatin1String("rich")) return p;
  if (s == QLatin1String("crisp")) {
    if (alwaysPlays(feel)) return p;
    // Collapses the pattern to a single sharp tap at 0.85 of its peak. For tick, 0.35 * 0.85 =
    // 0.2975 is lifted to the floor of 0.3; for error, 1.0 gives 0.85.
    return {{0, std::clamp(peak(p) * kCrispScale, kCrispFloor, kCrispCeiling), kCrispSharpness, 0}};
  }
  if (s == QLatin1String("soft")) {
    // A copy, because p refers to the shared table. Delays and durations stay as they are, so the
    // rhythm is kept.
    QList<Beat> out = p;
    for (Beat& b : out) {
      b.intensity *= kSoftIntensity;
      b.sharpness *= kSoftSharpness;
    }
    return out;
  }
  // Reached by "off" and equally by any name not handled above.
  return alwaysPlays(feel) ? p : QList<Beat>{};
}

// The kinds with a call of their own are settled first; the rest go by the peak of the shaped
// beats, so the scheme changes the result. delete peaks at 1.0 under "rich" and gives heavyImpact;
// "crisp" makes that 0.85, a mediumImpact, and "soft" 0.5, a lightImpact.
GenericHaptics::Call Haptics::genericFor(Feel feel, const QList<Beat>& beats) {
  using C = GenericHaptics::Call;
  if (alwaysPlays(feel)) return C::vibrate;
  if (feel == Feel::error) return C::errorNotification;
  if (feel == Feel::success) return C::successNotification;
  const double p = peak(beats);
  if (p < kSelectionBelow) return C::selectionClick;
  if (p < kLightBelow) return C::lightImpact;
  if (p >= kHeavyFrom) return C::heavyImpact;
  return C::mediumImpact;
}

QCoro::Task<> Haptics::play(Feel feel, std::optional<QString> as) {
  const QList<Beat> shaped = beats(feel, as);
  // A silent kind ends here, before the shell is even asked for support.
  if (shaped.isEmpty()) co_return;
  const MethodChannel channel{QString::fromLatin1(kChannel)};
  // The answer is kept for later plays, and a failure counts as no, so the shell is not asked
  // again until resetShellSupport().
  if (!support()) {
    bool answer = false;
    try {
      const QVariant v = co_await channel.invoke(QStringLiteral("supported"));
      answer = !v.isNull() && v.toBool();
    } catch (...) {
      answer = false;  // no handler or a refusal: unsupported
    }
    support() = answer;
  }
  try {
    if (*support()) {
      co_await channel.invoke(QStringLiteral("play"), encode(shaped));
    } else {
      generic().perform(genericFor(feel, shaped));
    }
  } catch (...) {
    // Feedback is best effort; a failing shell or platform call is not reported.
  }
}

GenericHaptics& Haptics::generic() {
  return replacement() ? *replacement() : recording();
}

// The layer must stay alive until it is replaced or reset with nullptr, as play calls it through
// this pointer.
void Haptics::setGeneric(GenericHaptics* layer) {
  replacement() = layer;
}

std::optional<bool> Haptics::shellSupport() {
  return support();
}

void Haptics::resetShellSupport() {
  support().reset();
}

}  // namespace lk
