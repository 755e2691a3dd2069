#pragma once
// Keeping the display awake while any part of the app needs it ("call",
// "group"). The shell is asked over "larkspur/env"; this shell has no handler,
// so the call fails quietly and the system's own rules apply.

#include <QSet>
#include <QString>

namespace lk::awake {

inline const QString kChannel = QStringLiteral("larkspur/env");
inline const QString kMethod = QStringLiteral("awake");

// Adds the holder when on, removes it when off, and tells the shell when the
// need (any holder at all) changed. Does not wait for the shell.
void keepAwake(const QString& holder, bool on);

// The holders that want the display awake now.
QSet<QString> holders();
// The need last sent to the shell; off at start.
bool lastSent();

}  // namespace lk::awake
