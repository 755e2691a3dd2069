/*
 * Holds one set of page builders for the whole process, which install replaces as a whole. Each
 * opener calls its builder, or, where that is empty, logs a warning and returns a new plain widget
 * without a parent.
 */
#include "shared/routes.h"

#include <QDebug>

namespace lk::routes {

namespace {

Builders& installed() {
  static Builders builders;
  return builders;
}

QWidget* blank(const char* route) {
  qWarning().noquote() << "route not installed: " << route;
  return new QWidget;
}

}  // namespace

void install(Builders builders) {
  installed() = std::move(builders);
}

QWidget* chatInfo(AppState& app, qint64 chatId) {
  const Builders& b = installed();
  return b.chatInfo ? b.chatInfo(app, chatId) : blank("chatInfo");
}

QWidget* settingsPage(AppState& app, SettingsPage page) {
  const Builders& b = installed();
  return b.settingsPage ? b.settingsPage(app, page) : blank("settingsPage");
}

}  // namespace lk::routes
