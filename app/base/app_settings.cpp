/*
 * Picks a settings program from the desktop's name and starts it detached, unless an installed
 * opener takes over the whole request.
 */
#include "base/app_settings.h"

#include <QProcess>

namespace lk::app_settings {

namespace {

Opener& installed() {
  static Opener opener;
  return opener;
}

}  // namespace

QStringList command(const QString& url, const QString& desktop) {
  if (url != QLatin1String(kUrl)) return {};
  // The first known name wins: "ubuntu:GNOME" skips "ubuntu", then matches "gnome" after
  // lower-casing.
  for (const QString& name : desktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    const QString d = name.trimmed().toLower();
    if (d == QLatin1String("gnome") || d == QLatin1String("unity") || d == QLatin1String("budgie"))
      return {QStringLiteral("gnome-control-center"), QStringLiteral("notifications")};
    if (d == QLatin1String("kde"))
      return {QStringLiteral("systemsettings"), QStringLiteral("kcm_notifications")};
  }
  return {};
}

bool open(const QString& url) {
  // An installed opener gets the url unchecked, even one that command() would turn down.
  if (installed()) return installed()(url);
  QStringList line = command(url, qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
  if (line.isEmpty()) return false;
  // Leaves only the arguments in line.
  const QString program = line.takeFirst();
  return QProcess::startDetached(program, line);
}

void setOpener(Opener opener) {
  installed() = std::move(opener);
}

}  // namespace lk::app_settings
