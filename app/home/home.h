#pragma once
// The home screen after sign-in and the welcome screen before it. The sidebar,
// panes and sign-in forms come with the home screens; these show the state
// that start-up needs them to show.

#include <QString>
#include <QWidget>

#include <optional>

#include "home/join.h"

class QLabel;

namespace lk {

class AppState;

// The root screen after sign-in, built anew for each account.
class HomeScreen : public QWidget {
  Q_OBJECT
 public:
  HomeScreen(AppState& app, QString accountKey, QWidget* parent = nullptr);
  const QString& accountKey() const { return _accountKey; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void _refresh();

  AppState& _app;
  QString _accountKey;
  QLabel* _title;
  QLabel* _link;
  QLabel* _chats;
};

// The first screen while no account exists. It takes the parked invitation
// when it appears.
class WelcomeScreen : public QWidget {
  Q_OBJECT
 public:
  explicit WelcomeScreen(AppState& app, QWidget* parent = nullptr);
  // The invitation it took from pendingInvite, if any.
  const std::optional<Invite>& invite() const { return _invite; }

 protected:
  void showEvent(QShowEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void _takeInvite();

  [[maybe_unused]] AppState& _app;
  std::optional<Invite> _invite;
  QLabel* _inviteLine;
};

}  // namespace lk
