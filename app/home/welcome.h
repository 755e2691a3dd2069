#pragma once
// The first screen while no account exists.

#include <QWidget>

#include <optional>

#include "home/join.h"

class QLabel;

namespace lk {

class AppState;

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
