#pragma once
// Device linking. This device shows a one-time sign-in link as a QR code with
// a countdown and watches the account's sessions for the new device; the new
// device signs in with the link's ticket after the user confirms.

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "kit/motion.h"

class QLabel;
class QPushButton;

namespace lk {

class AppState;
class QrView;
class Spinner;

namespace link_device {

inline constexpr int kDefaultLifetime = 120;
inline constexpr int kPollEvery = 3;
inline constexpr int kRedFrom = 15;
inline constexpr int kCodeSize = 248;
inline constexpr int kMaxWidth = 300;
inline constexpr auto kTick = std::chrono::seconds(1);
inline constexpr auto kLoadCheck = std::chrono::milliseconds(100);
inline constexpr int kLoadChecks = 100;

// Shows the link-a-device dialog; completes when it closes.
QCoro::Task<> showLinkDevice(QWidget* context, AppState& app);
// Signs in with a "larkspur://signin" link's server and ticket after the user
// confirms; true when the account was added.
QCoro::Task<bool> signInByLink(AppState& app, QString server, QString ticket);
// Where signInByLink finds the app's navigator (the root view sets it).
void setNavigator(std::function<QWidget*()> source);
QWidget* navigator();

}  // namespace link_device

// The content of the link dialog.
class LinkDeviceDialog : public QWidget {
  Q_OBJECT
 public:
  enum class State { loading, showing, error, linked };

  LinkDeviceDialog(AppState& app, QWidget* parent = nullptr);

  // Fetches a new ticket (and, once, the session baseline).
  QCoro::Task<> _fresh();
  // The one-second tick.
  void _second();

  State state() const;
  const std::optional<QString>& link() const { return _link; }
  const std::optional<QString>& error() const { return _error; }
  int secondsLeft() const { return _secondsLeft; }
  int lifetime() const { return _lifetime; }
  bool linked() const { return _linked; }
  // The bar's share, 0..1, and whether it is in the error colour.
  double share() const;
  bool urgent() const { return _secondsLeft <= link_device::kRedFrom; }
  QPushButton* copyButton() const { return _copy; }
  QSize sizeHint() const override;

 Q_SIGNALS:
  void becameLinked();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> _poll();
  bool _isNew(const QList<QJsonObject>& sessions) const;
  void _remember(const QList<QJsonObject>& sessions);
  void _refresh();
  void _resizeTo();

  AppState& _app;
  std::optional<QString> _link;
  std::optional<QString> _error;
  int _secondsLeft = 0;
  int _lifetime = link_device::kDefaultLifetime;
  // The sessions when the dialog opened: their ids, or only their count
  // when some session has no id.
  std::optional<QSet<qint64>> _baselineIds;
  int _baseline = -1;
  bool _linked = false;
  Timer _tick;

  QWidget* _codeBox;
  QrView* _code;
  Spinner* _spinner;
  QWidget* _bar;
  QLabel* _hint;
  QPushButton* _copy;
  QLabel* _errorLabel;
  QWidget* _linkedBox;
  Animation _barAnim;
  double _barFrom = 0;
  double _barTo = 0;
  Animation _sizeAnim;
  int _heightFrom = 0;
  int _heightTo = 0;
  Animation _checkAnim;
};

}  // namespace lk
