#pragma once
// The privacy and security page: the app lock with its passcode, biometric
// and security-key unlock, link previews, the account's security summary,
// the server's privacy rules and the account's self-deletion; and the list of
// blocked users.

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "settings/security_pages.h"
#include "settings/settings_pages.h"

class QJsonObject;

namespace lk {

namespace privacy_page {

inline constexpr int kPasscodeMax = 8;
inline constexpr int kTile = 30;
inline constexpr int kTileIcon = 18;
inline constexpr int kTileRadius = 8;
inline constexpr int kUserAvatar = 40;
inline constexpr double kSheetHeight = 0.7;

// The rule keys in order, with their English labels.
QList<std::pair<QString, QString>> rules();
// The rule values in order, with their English labels.
QList<std::pair<QString, QString>> values();
// Exactly 4 to 8 ASCII digits.
bool validPasscode(const QString& text);

}  // namespace privacy_page

// "Never" for 0; else the months of the away time-out, plural-aware.
QString _ttlLabel(qint64 days);

class PrivacyPage : public settings_pages::PageColumn {
  Q_OBJECT
 public:
  explicit PrivacyPage(AppState& app, QWidget* parent = nullptr);

  QCoro::Task<> _load();
  QCoro::Task<> _loadSecurity();
  QCoro::Task<> _edit(QString key);
  QCoro::Task<> _editTtl();
  QCoro::Task<> _editAutoDelete();
  QCoro::Task<> _passcode();
  QCoro::Task<> _setBiometric(bool on);
  QCoro::Task<> _securityKey();
  QCoro::Task<> _deleteNow();

  const QHash<QString, QString>& ruleValues() const { return _rules; }
  qint64 awayDays() const { return _awayDays; }
  qint64 blocked() const { return _blocked; }
  bool loaded() const { return _loaded; }
  const std::optional<QString>& error() const { return _error; }
  qint64 autoDelete() const { return _autoDelete; }
  int passkeys() const { return _passkeys; }
  bool twoStep() const { return _twoStep; }
  bool passwordSet() const { return _passwordSet; }
  bool keyAvailable() const { return _keyAvailable; }

 protected:
  void build(QVBoxLayout* column) override;

 private:
  void _take(const QJsonObject& answer);
  QCoro::Task<> _keyCheck();
  // Pushes a page; the page loads again once it is closed.
  QCoro::Task<> _open(std::function<QWidget*()> make);

  QHash<QString, QString> _rules;
  qint64 _awayDays = 365;
  qint64 _blocked = 0;
  bool _loaded = false;
  std::optional<QString> _error;
  bool _keyAvailable = false;
  qint64 _autoDelete = 0;
  int _passkeys = 0;
  bool _twoStep = false;
  bool _passwordSet = true;
};

class BlockedPage : public SecurityPage {
  Q_OBJECT
 public:
  explicit BlockedPage(AppState& app, QWidget* parent = nullptr);
  const QList<User>& users() const { return _users; }
  QWidget* body() const { return _body; }

  QCoro::Task<> _load();
  QCoro::Task<> _add();
  QCoro::Task<> _unblock(qint64 userId);

 private:
  void _rebuild();

  QList<User> _users;
  QWidget* _body = nullptr;
};

}  // namespace lk
