#pragma once
// The pages of the settings host, in order, and their names and titles.

#include <QList>
#include <QString>

#include <optional>

namespace lk {

enum class SettingsPage {
  profile,
  editProfile,
  general,
  notifications,
  privacy,
  data,
  sessions,
  appearance,
  language,
  stickers,
  folders,
  server
};

namespace settings {

inline constexpr int kPageCount = 12;
// Every page in order.
QList<SettingsPage> allPages();
// The value's name ("profile", "editProfile" …).
QString pageName(SettingsPage page);
// "SettingsPage." and the name.
QString pageText(SettingsPage page);
// The page of that name, exactly; nothing for any other text.
std::optional<SettingsPage> pageNamed(const QString& name);
// The translated title of the host's header.
QString pageTitle(SettingsPage page);

}  // namespace settings

}  // namespace lk
