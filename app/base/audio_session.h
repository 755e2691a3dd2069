#pragma once
// The shared audio session: what kind of sound the app makes now. The desktop
// has no session to configure, so it only keeps the last setting.

#include <QString>

namespace lk::audio_session {

inline const QString kPlayback = QStringLiteral("playback");
inline const QString kAmbient = QStringLiteral("ambient");

// Never fails.
void set(const QString& category);
QString last();

}  // namespace lk::audio_session
