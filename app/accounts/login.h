#pragma once
// The sign-in and registration screen: the server address with a probe of
// the server as the user types, password sign-in with an optional second
// password, account creation by the server's registration mode, and sign-in
// with a passkey held on this device.

#include <QList>
#include <QString>
#include <QWidget>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "communities/passkeys.h"
#include "core/models.h"
#include "kit/motion.h"

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace lk {

class AppState;
class LkIcon;
class LogoMark;
class Spinner;
class TermsNote;
class Timer;

namespace login {

inline constexpr int kWideAbove = 820;
inline constexpr int kFormColumn = 480;
inline constexpr int kFormMargin = 40;
inline constexpr int kNarrowColumn = 420;
inline constexpr double kLogoWide = 120;
inline constexpr double kLogoNarrow = 84;
inline constexpr int kButtonHeight = 50;
inline constexpr int kButtonRadius = 12;
inline constexpr int kBannerRadius = 10;
inline constexpr int kBannerPad = 12;
inline constexpr int kBannerIcon = 20;
inline constexpr int kTopBar = 44;
inline constexpr int kRowGap = 12;
inline constexpr std::chrono::milliseconds kProbeDelay{600};
inline constexpr int kLineMs = 200;
// Fewer characters than this (blanks around them aside) are not probed.
inline constexpr int kShortestProbe = 3;

// The sentence for a registration mode, or nothing for a mode not known here.
std::optional<QString> modeText(const QString& mode);

}  // namespace login

// A rounded box in one colour at 10 % with an icon and wrapped text in it.
class LoginBanner : public QWidget {
  Q_OBJECT
 public:
  LoginBanner(const QString& icon, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  void setText(const QString& text);
  QString text() const;
  QColor color() const { return _color; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _color;
  LkIcon* _icon;
  QLabel* _label;
};

// The wide layout's decorative panel: a diagonal gradient with a small network of nodes.
class NodesPainter : public QWidget {
  Q_OBJECT
 public:
  explicit NodesPainter(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class LoginScreen : public QWidget {
  Q_OBJECT
 public:
  // An empty title means the default one; the presets fill the server and login fields.
  LoginScreen(AppState& app, QString title = {}, QString presetServer = {}, QString presetLogin = {},
              QWidget* parent = nullptr);
  ~LoginScreen() override;

  const QString& title() const { return _title; }
  const QString& presetServer() const { return _presetServer; }
  const QString& presetLogin() const { return _presetLogin; }

  // The server probe; the field's listener runs it 600 ms after the last change.
  QCoro::Task<> _checkServer();
  // Sign-in or account creation, by the mode.
  QCoro::Task<> _submit();
  // Sign-in with one held passkey.
  QCoro::Task<> _passkey(LocalPasskey passkey);
  std::optional<QString> _modeText() const;
  // The mode switch: flips _register and clears the error.
  void _switchMode();
  bool _wide() const { return width() > login::kWideAbove; }

  // Fields and view state.
  QLineEdit* _server;
  QLineEdit* _login;
  QLineEdit* _password;
  QLineEdit* _second;
  QLineEdit* _displayName;
  QLineEdit* _invite;
  bool _register = false;
  bool _busy = false;
  bool _obscure = true;
  bool _checking = false;
  bool _twoStep = false;
  QString _hint;
  std::optional<ServerInfo> _info;
  std::optional<QString> _error;
  std::optional<QString> _notice;
  QList<LocalPasskey> _passkeys;
  Timer* _probeTimer;

  // The parts tests look at.
  QLabel* heading() const { return _heading; }
  QLabel* serverLine() const { return _serverLine; }
  QLabel* loginNote() const { return _loginNote; }
  QLabel* hintNote() const { return _hintNote; }
  QPushButton* mainButton() const { return _main; }
  QPushButton* modeSwitch() const { return _modeSwitch; }
  QPushButton* backButton() const { return _back; }
  QList<QPushButton*> passkeyButtons() const { return _passkeyButtons; }
  LoginBanner* errorBanner() const { return _errorBanner; }
  LoginBanner* noticeBanner() const { return _noticeBanner; }
  TermsNote* termsNote() const { return _terms; }
  NodesPainter* panel() const { return _panel; }
  QWidget* serverMark() const;
  QWidget* formColumn() const { return _column; }
  // Whether the row of a field (its caption, field and note) is shown.
  bool rowShown(const QLineEdit* field) const;

 Q_SIGNALS:
  // The page closed itself after a sign-in or registration.
  void done();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* _row(const QString& caption, QLineEdit* field, QLabel* note = nullptr);
  QCoro::Task<> _loadPasskeys();
  void _serverEdited();
  void _identityEdited();
  void _enter();
  void _refresh();
  void _restyle();
  void _relayout();
  void _placeServerMark();
  void _animateLine();
  void _rebuildPasskeys();
  // Ends a sign-in: an added account closes the screen and says done; else the screen shows the outcome.
  void _settle(bool added);
  void _close();

  AppState& _app;
  QString _title;
  QString _presetServer;
  QString _presetLogin;
  bool _focused = false;

  QWidget* _bar;
  QPushButton* _back;
  QLabel* _titleLabel;
  NodesPainter* _panel;
  QWidget* _right;
  QScrollArea* _scroll;
  QWidget* _column;
  QWidget* _brand;
  QList<QLabel*> _brandLines;
  QList<QLabel*> _panelLines;
  QLabel* _heading;
  QLabel* _serverLine;
  QWidget* _lineBox;
  QLabel* _loginNote;
  QLabel* _hintNote;
  QList<QLabel*> _captions;
  Spinner* _spinner;
  LkIcon* _verified;
  QAction* _eye;
  QAction* _serverIcon;
  LoginBanner* _errorBanner;
  LoginBanner* _noticeBanner;
  QPushButton* _main;
  QWidget* _ring;
  TermsNote* _terms;
  QWidget* _passkeyBox;
  QVBoxLayout* _passkeyLayout;
  QList<QPushButton*> _passkeyButtons;
  QPushButton* _modeSwitch;
  Animation _lineAnim;
  int _lineFrom = 0;
  int _lineTo = 0;
};

}  // namespace lk
