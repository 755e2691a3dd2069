#pragma once
// The sign-in and registration screen.

#include <QString>
#include <QWidget>

namespace lk {

class AppState;

class LoginScreen : public QWidget {
  Q_OBJECT
 public:
  // An empty title means the default one; the presets fill the server and login fields.
  LoginScreen(AppState& app, QString title = {}, QString presetServer = {}, QString presetLogin = {},
              QWidget* parent = nullptr);

  const QString& title() const { return _title; }
  const QString& presetServer() const { return _presetServer; }
  const QString& presetLogin() const { return _presetLogin; }

 private:
  [[maybe_unused]] AppState& _app;
  QString _title;
  QString _presetServer;
  QString _presetLogin;
};

}  // namespace lk
