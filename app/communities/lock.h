#pragma once
// The app lock screen: the content stays hidden behind the passcode until the
// user unlocks.

#include <QWidget>

class QLabel;
class QLineEdit;

namespace lk {

class AppState;

class LockScreen : public QWidget {
  Q_OBJECT
 public:
  explicit LockScreen(AppState& app, QWidget* parent = nullptr);

  // Tries the field's text against the stored passcode.
  void _try();
  // Unlocks: clears `locked` and stores the time in "lastUnlock".
  void _open();

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  AppState& _app;
  QLineEdit* _field;
  QLabel* _wrong;
};

}  // namespace lk
