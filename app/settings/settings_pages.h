#pragma once
// Settings pages: what other subsystems use of them.

#include <QString>
#include <QtGlobal>

class QWidget;

namespace lk::settings_pages {

// Lower-case hex SHA-256 of "tumbrel-quaystone:" + the passcode: the stored form of a passcode.
QString passcodeHash(const QString& passcode);

// The auto-delete timers offered, in seconds, and their names.
inline constexpr qint64 kTtlMinute = 60;
inline constexpr qint64 kTtlHour = 3600;
inline constexpr qint64 kTtlDay = 86400;
inline constexpr qint64 kTtlWeek = 604800;
inline constexpr qint64 kTtlMonth = 2592000;
// "1 minute" … "1 month" for the offered timers, "Off" for anything else; translated.
QString ttlName(qint64 seconds);

inline constexpr int kCheckSize = 22;
// The mark of a chosen row: a rounded check circle in the accent colour, or an
// empty square of the same size.
QWidget* _check(bool on, QWidget* parent = nullptr);

}  // namespace lk::settings_pages
