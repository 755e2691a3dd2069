#pragma once
// The settings pages that guard the account on the server: the cloud
// password (two-step verification), the account password and the passkeys.
// Each talks to the current account's server, shows a progress indicator
// until its first answer and reports the outcome in a notice.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "base/json_writer.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace lk {

class AppState;
class Spinner;

namespace security_pages {

inline constexpr int kCloudMin = 6;
inline constexpr int kAccountMin = 8;
inline constexpr int kMaxWidth = 560;

// One password input: characters hidden, no corrections or suggestions; the
// visible form (the hint) takes suggestions.
QLineEdit* _field(const QString& label, bool hidden, QWidget* parent);

}  // namespace security_pages

// The frame the three pages share: a bar with the back button and the title,
// the scaffold colour, a progress indicator or a scrolling column.
class SecurityPage : public QWidget {
  Q_OBJECT
 public:
  SecurityPage(AppState& app, const QString& title, QWidget* parent = nullptr);
  bool loaded() const { return _loaded; }
  bool busy() const { return _busy; }
  QPushButton* backButton() const { return _back; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  // Shows the column in place of the progress indicator.
  void showContent();
  void toast(const QString& text);
  void close_();

  AppState& _app;
  QVBoxLayout* _column;
  QWidget* _holder;
  Spinner* _spinner;
  QPushButton* _back;
  bool _loaded = false;
  bool _busy = false;

 private:
  void _restyle();
  QString _style;
};

class TwoStepPage : public SecurityPage {
  Q_OBJECT
 public:
  explicit TwoStepPage(AppState& app, QWidget* parent = nullptr);

  QCoro::Task<> _load();
  void _save();
  void _turnOff();
  QCoro::Task<> _send(OrderedJson body, QString message);

  const std::optional<bool>& enabled() const { return _enabled; }
  const QString& hint() const { return _hint; }
  QLineEdit* currentInput() const { return _current; }
  QLineEdit* newInput() const { return _new; }
  QLineEdit* repeatInput() const { return _repeat; }
  QLineEdit* hintInput() const { return _hintInput; }
  QPushButton* mainButton() const { return _main; }
  QPushButton* offButton() const { return _off; }
  QLabel* explanation() const { return _explanation; }

 private:
  void _take(const QJsonObject& answer);
  void _refresh();

  std::optional<bool> _enabled;
  QString _hint;
  QLabel* _explanation;
  QLineEdit* _current;
  QLineEdit* _new;
  QLineEdit* _repeat;
  QLineEdit* _hintInput;
  QPushButton* _main;
  QPushButton* _off;
};

class PasswordPage : public SecurityPage {
  Q_OBJECT
 public:
  PasswordPage(AppState& app, bool hasPassword, QWidget* parent = nullptr);

  void _save();

  bool hasPassword() const { return _hasPassword; }
  QLineEdit* currentInput() const { return _current; }
  QLineEdit* newInput() const { return _new; }
  QLineEdit* repeatInput() const { return _repeat; }
  QPushButton* saveButton() const { return _saveButton; }

 private:
  QCoro::Task<> _post(QString old, QString password);

  bool _hasPassword;
  QLineEdit* _current = nullptr;
  QLineEdit* _new;
  QLineEdit* _repeat;
  QPushButton* _saveButton;
};

class PasskeysPage : public SecurityPage {
  Q_OBJECT
 public:
  explicit PasskeysPage(AppState& app, QWidget* parent = nullptr);

  QCoro::Task<> _load();
  QCoro::Task<> _create();
  QCoro::Task<> _delete(qint64 id);

  const std::optional<QList<QJsonObject>>& list() const { return _list; }
  const std::optional<qint64>& deviceKey() const { return _deviceKey; }
  QWidget* group() const { return _group; }
  QPushButton* createButton() const { return _createButton; }

 private:
  void _refresh();

  std::optional<QList<QJsonObject>> _list;
  std::optional<qint64> _deviceKey;
  QWidget* _group = nullptr;
  QPushButton* _createButton;
};

}  // namespace lk
