/*
 * Gives the settings pages their names and titles from one constant table, read by enum value as
 * an index or searched by name.
 */
#include "shared/settings_page.h"

#include <array>

#include "base/i18n.h"

namespace lk {

namespace {

struct PageInfo {
  SettingsPage page;
  const char* name;
  const char* title;
};

// The entries must keep the order of the enum, because pageName and pageTitle index by the page's
// value and do not check the page field: data has the value 5 and reads kPages[5]. A new page
// needs its entry at the same position and a higher kPageCount.
constexpr std::array<PageInfo, settings::kPageCount> kPages = {{
    {SettingsPage::profile, "profile", "My profile"},
    {SettingsPage::editProfile, "editProfile", "Edit profile"},
    {SettingsPage::general, "general", "General settings"},
    {SettingsPage::notifications, "notifications", "Notifications"},
    {SettingsPage::privacy, "privacy", "Privacy and security"},
    {SettingsPage::data, "data", "Data and storage"},
    {SettingsPage::sessions, "sessions", "Active sessions"},
    {SettingsPage::appearance, "appearance", "Appearance"},
    {SettingsPage::language, "language", "Language"},
    {SettingsPage::stickers, "stickers", "Stickers and emoji"},
    {SettingsPage::folders, "folders", "Chat folders"},
    {SettingsPage::server, "server", "Server"},
}};

}  // namespace

QList<SettingsPage> settings::allPages() {
  QList<SettingsPage> out;
  for (const PageInfo& p : kPages)
    out << p.page;
  return out;
}

QString settings::pageName(SettingsPage page) {
  return QString::fromLatin1(kPages[size_t(page)].name);
}

QString settings::pageText(SettingsPage page) {
  return QStringLiteral("SettingsPage.") + pageName(page);
}

std::optional<SettingsPage> settings::pageNamed(const QString& name) {
  for (const PageInfo& p : kPages)
    if (name == QLatin1String(p.name)) return p.page;
  return std::nullopt;
}

QString settings::pageTitle(SettingsPage page) {
  // The table holds the untranslated text; it is translated on each call, not once at start-up.
  return i18n::tr(QString::fromUtf8(kPages[size_t(page)].title));
}

}  // namespace lk
