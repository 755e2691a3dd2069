#pragma once
// The app's page in the system settings. "app-settings:" opens the desktop's
// notification settings where the desktop is known (GNOME, KDE); elsewhere
// nothing opens.

#include <QString>
#include <QStringList>

#include <functional>

namespace lk::app_settings {

inline constexpr char kUrl[] = "app-settings:";

// The program and its arguments that show url on the desktop named by
// XDG_CURRENT_DESKTOP (a colon-separated list); empty when none is known.
QStringList command(const QString& url, const QString& desktop);

// Starts what command() names for this desktop; false when nothing started.
bool open(const QString& url);

// Replaces the opener (tests); an empty one restores the desktop's.
using Opener = std::function<bool(const QString& url)>;
void setOpener(Opener opener);

}  // namespace lk::app_settings
