#pragma once
// Pages that the settings host and index open whose own content is built
// elsewhere; until then each shows its title.

#include <QString>
#include <QWidget>

namespace lk {

class AppState;

class StandInPage : public QWidget {
  Q_OBJECT
 public:
  StandInPage(AppState& app, const QString& name, const QString& title, QWidget* parent = nullptr);
  void refresh() {}

 protected:
  AppState& _app;
};

#define LK_SETTINGS_STAND_IN(Name, Title)                                           \
  class Name : public StandInPage {                                                 \
   public:                                                                          \
    explicit Name(AppState& app, QWidget* parent = nullptr)                         \
        : StandInPage(app, QStringLiteral(#Name), QStringLiteral(Title), parent) {} \
  };

LK_SETTINGS_STAND_IN(GeneralPage, "General settings")
LK_SETTINGS_STAND_IN(NotificationsPage, "Notifications")
LK_SETTINGS_STAND_IN(PrivacyPage, "Privacy and security")

#undef LK_SETTINGS_STAND_IN

}  // namespace lk
