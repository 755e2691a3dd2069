#pragma once
// The pages one room opens of a later one. Root installs the builders once at
// start-up (tests install the same or fakes); a room opens them by name here
// and never includes the room that builds them.

#include <QWidget>

#include <functional>

#include "shared/settings_page.h"

namespace lk {

class AppState;

namespace routes {

struct Builders {
  // The chat info page of a chat.
  std::function<QWidget*(AppState& app, qint64 chatId)> chatInfo;
  // A settings page, pushed over the context's navigator.
  std::function<QWidget*(AppState& app, SettingsPage page)> settingsPage;
};

// Replaces the installed builders.
void install(Builders builders);
// The page each builder makes; a page that no builder makes warns and is blank.
QWidget* chatInfo(AppState& app, qint64 chatId);
QWidget* settingsPage(AppState& app, SettingsPage page);

}  // namespace routes

}  // namespace lk
