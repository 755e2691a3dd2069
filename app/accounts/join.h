#pragma once
// Joining a server by invitation: reading and building invitation links, the
// invitation parked until the welcome screen can take it, opening one, the
// device identifier that binds a new account to this device, and the join
// screen that makes the account.

#include <QDate>
#include <QList>
#include <QObject>
#include <QString>
#include <QWidget>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QHBoxLayout;
class QWidget;

namespace lk {

class AppState;
class Animation;
class DateWheel;
class LkIcon;
class Spinner;

// A parsed invitation: its code (never empty) and the address of the server that issued it.
struct InviteRef {
  QString code;
  QString server;
  bool operator==(const InviteRef&) const = default;
};

// The process-wide parked invitation: one or none. Each assignment notifies.
class PendingInvite : public QObject {
  Q_OBJECT
 public:
  const std::optional<InviteRef>& value() const { return _value; }
  void set(std::optional<InviteRef> invite);
  // The invitation, leaving none behind.
  std::optional<InviteRef> take();

 Q_SIGNALS:
  void changed();

 private:
  std::optional<InviteRef> _value;
};

namespace join {

inline constexpr auto kDeviceIdKey = "device.id";
inline constexpr int kDeviceIdBytes = 24;
// A stored identifier at least this long is used as it is.
inline constexpr int kDeviceIdMinLength = 16;
inline constexpr auto kDeviceIdPrefix = "macos:";

// The invitation of the first blank-separated word that is either
// "larkspur://join?s=<http…>&c=<code>" or an http(s) link ending in "/i/<code>".
std::optional<InviteRef> parseInvite(const QString& text);
// The web link of an invitation code: "<server less one "/larkspur">/i/<code>",
// the code percent-encoded as one path segment.
QString inviteLink(const QString& server, const QString& code);

PendingInvite& pendingInvite();

// Asks the invitation's server about it and pushes the join screen over the
// context's navigator; ends when that page is closed, or after the failure's
// notice. Never throws.
QCoro::Task<> openInvite(QWidget* context, AppState& app, InviteRef invite);

// The stable identifier of this device, kept in the keychain under "device.id";
// a new one when none of at least 16 characters is stored. Never throws, never empty.
QCoro::Task<QString> deviceId();

// Shows the report sheet about the user; a sent report ends with the notice
// "Report sent to the server administrator". Never throws.
QCoro::Task<> reportUser(QWidget* context, AppState& app, User user);
// Asks, then blocks the user: true when blocked; false when cancelled or failed. Never throws.
QCoro::Task<bool> blockUser(QWidget* context, AppState& app, User user);

// The display name as sent: trimmed, each run of whitespace inside it one blank.
QString displayName(const QString& typed);
// User-perceived characters (grapheme clusters).
int graphemeCount(const QString& text);
// The first grapheme cluster of the text.
QString firstGrapheme(const QString& text);
// "YYYY-MM-DD".
QString birthdayText(const QDate& date);

// Style sheets of the screens' buttons in the context's theme.
QString filledButtonSheet(const QWidget* context, int textSize);
QString textButtonSheet(const QWidget* context);
// The secondary text colour at an opacity, as a label's style sheet.
QString secondarySheet(const QWidget* context, double opacity = 1);

}  // namespace join

// A text field of the welcome and join screens: an icon in front, optional
// controls at its end and an error text under it.
class FormField : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 50;
  static constexpr int kIcon = 20;
  static constexpr int kErrorSize = 12;

  FormField(const QString& icon, const QString& hint, QWidget* parent = nullptr);
  // Follows the theme: call when the palette changes.
  void restyle();
  QLineEdit* edit() const { return _edit; }
  // Adds a control at the field's end, in order.
  void addTrailing(QWidget* control);
  void setError(const std::optional<QString>& error);
  QString error() const;
  QLabel* errorLabel() const { return _errorLabel; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* _box;
  QHBoxLayout* _row;
  QLineEdit* _edit;
  QLabel* _errorLabel;
};

// The disc that previews the new account's avatar: the name's first
// character on the own-bubble gradient, or a person outline on grey.
class AvatarPreview : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 84;
  static constexpr int kLetterSize = 36;
  static constexpr auto kChange = std::chrono::milliseconds(220);

  explicit AvatarPreview(QWidget* parent = nullptr);
  void setName(const QString& name);
  const QString& letter() const { return _letter; }
  QSize sizeHint() const override { return {kSize, kSize}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _letter;
  QString _shownLetter;  // kept while the disc fades back to grey
  double _filled = 0;    // 0 grey .. 1 gradient
  Animation* _anim;
};

// The grey of the empty avatar disc and of the date wheel's panel.
QColor joinPanelColor(const QWidget* context);

// Turns an invitation into an account for this device.
class JoinScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 400;
  static constexpr int kPadding = 24;
  static constexpr int kTitleSize = 26;
  static constexpr int kLineSize = 15;
  static constexpr int kNoteSize = 13;
  static constexpr int kNameMax = 64;
  static constexpr int kMinName = 2;
  static constexpr int kWheelHeight = 148;
  static constexpr int kWheelRadius = 16;
  static constexpr int kButtonHeight = 54;

  JoinScreen(AppState& app, InviteRef invite, QString serverName, QString inviter, QWidget* parent = nullptr);

  const InviteRef& invite() const { return _invite; }
  QLineEdit* nameField() const;
  DateWheel* wheel() const { return _wheel; }
  QPushButton* joinButton() const { return _joinButton; }
  QDate birthday() const { return _birthday; }
  bool busy() const { return _busy; }
  const std::optional<QString>& error() const { return _error; }

  QString _name() const;
  // The join request; its failures end up on the screen.
  QCoro::Task<> _join();
  // The dialog for a device that already has an account on the server.
  QCoro::Task<> _taken(QString login);

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _setBusy(bool busy);
  void _setError(std::optional<QString> error);
  void _restyle();

  AppState& _app;
  InviteRef _invite;
  QString _serverName;
  QString _inviter;
  QDate _birthday{2000, 1, 1};
  bool _busy = false;
  std::optional<QString> _error;
  bool _focused = false;

  AvatarPreview* _disc;
  FormField* _nick;
  DateWheel* _wheel;
  QPushButton* _back;
  QPushButton* _joinButton;
  QList<std::pair<QLabel*, double>> _secondary;
  QWidget* _ring;
};

}  // namespace lk
