#pragma once
// Settings pages: what other subsystems use of them.

#include <QString>

namespace lk::settings_pages {

// Lower-case hex SHA-256 of "tumbrel-quaystone:" + the passcode: the stored form of a passcode.
QString passcodeHash(const QString& passcode);

}  // namespace lk::settings_pages
