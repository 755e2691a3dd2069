#pragma once
// The app lock screen: the content stays hidden behind the passcode until the
// user unlocks with it, with the device owner's check, or with an enrolled
// security key where a key transport exists.

#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPushButton;

namespace lk {

class AppState;

namespace lock {

inline constexpr char kBiometricPref[] = "lock.biometric";
inline constexpr char kLastUnlockPref[] = "lastUnlock";

// The stored form of a new passcode: an Argon2id verifier ("$argon2id$…").
QString makeVerifier(const QString& digits);
// Whether text opens the stored passcode: an Argon2id verifier, or the older
// 64-hex passcodeHash form (compared in constant time). Anything else is false.
bool verify(const QString& text, const QString& stored);
// Whether stored is the older unsalted hash form.
bool isLegacy(const QString& stored);
// The older stored form: lower-case hex SHA-256 of "tumbrel-quaystone:" + the passcode.
QString passcodeHash(const QString& passcode);

// The device owner's check with the reason; false when the desktop cannot
// run it, it does not pass, or anything fails.
QCoro::Task<bool> biometricUnlock(QString reason);

}  // namespace lock

class LockScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kColumnWidth = 300;
  static constexpr int kLogoSize = 84;
  static constexpr int kKeyButton = 56;

  explicit LockScreen(AppState& app, QWidget* parent = nullptr);

  // Checks the field's text against the stored passcode on a worker; a
  // submit while one runs is ignored.
  void _try();
  // The device owner's check; unlocks on yes.
  void _face();
  // The security key; unlocks on a good signature.
  void _tapKey();
  // Clears `locked` and stores the time in "lastUnlock".
  void _open();

  bool wrong() const { return _wrong; }
  bool checking() const { return _checking; }
  bool keyAvailable() const { return _keyAvailable; }
  QLineEdit* field() const { return _field; }
  QPushButton* faceButton() const { return _faceButton; }
  QPushButton* keyButton() const { return _keyButton; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  QCoro::Task<> _check(QString text);
  QCoro::Task<> _runFace();
  QCoro::Task<> _runKey();
  QCoro::Task<> _askKey();
  void _refreshButtons();

  AppState& _app;
  QLineEdit* _field;
  QLabel* _error;
  QWidget* _buttons;
  QPushButton* _faceButton;
  QPushButton* _keyButton;
  QWidget* _gap;
  bool _wrong = false;
  bool _checking = false;
  bool _keyAvailable = false;
  bool _biometric = false;
  bool _shownOnce = false;
};

}  // namespace lk
