#pragma once
// The first screen while no account is active: an invitation link pasted
// or typed, a device sign-in link from another device, or the way to the
// sign-in screen for an existing account.

#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "accounts/join.h"

class QLabel;
class QPushButton;

namespace lk {

class AppState;
class Spinner;

class WelcomeScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 400;
  static constexpr int kPadding = 24;
  static constexpr int kLogo = 92;
  static constexpr int kTitleSize = 32;
  static constexpr int kLineSize = 15;
  static constexpr int kNoteSize = 13;
  static constexpr double kNoteOpacity = 0.75;
  static constexpr int kGoSize = 34;

  explicit WelcomeScreen(AppState& app, QWidget* parent = nullptr);
  ~WelcomeScreen() override;

  QLineEdit* linkField() const;
  FormField* field() const { return _field; }
  QPushButton* goButton() const { return _goButton; }
  QPushButton* pasteButton() const { return _pasteButton; }
  QPushButton* signInButton() const { return _signIn; }
  bool busy() const { return _busy; }
  const std::optional<QString>& error() const { return _error; }

  // The field's text, or the clipboard's: a sign-in link, an invitation, or neither.
  void _use(const QString& text);
  // Opens the invitation; the controls stay disabled until its join screen closes.
  QCoro::Task<> _go(InviteRef invite);
  void _paste();
  // Takes the parked invitation while the screen is shown.
  void _pending();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _restyle();
  void _setBusy(bool busy);
  void _setError(std::optional<QString> error);
  void _refreshEnd();

  AppState& _app;
  bool _busy = false;
  std::optional<QString> _error;
  bool _firstShown = false;

  FormField* _field;
  QPushButton* _goButton;
  Spinner* _ring;
  QPushButton* _pasteButton;
  QPushButton* _signIn;
  QList<std::pair<QLabel*, double>> _secondary;
};

}  // namespace lk
