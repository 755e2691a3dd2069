#pragma once
// The notification settings page: what notifies, its sounds and haptics, the
// badge, the app in front; and the card that warns when the system silences
// the app.

#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/notify_service.h"
#include "settings/settings_pages.h"

class QLabel;
class QPushButton;

namespace lk {

class AppState;
class LifecycleWatcher;

namespace notifications_page {

inline constexpr auto kSchemePause = std::chrono::milliseconds(420);
inline constexpr int kCardRadius = 14;
inline constexpr double kCardAlpha = 0.12;
inline constexpr int kMark = 20;

// The message sound styles and the haptic schemes: value and English label.
QList<std::pair<QString, QString>> styles();
QList<std::pair<QString, QString>> schemes();

}  // namespace notifications_page

class SystemNotifications : public QWidget {
  Q_OBJECT
 public:
  explicit SystemNotifications(AppState& app, QWidget* parent = nullptr);
  // Asks the system what it allows, then shows the answer.
  QCoro::Task<> _check();
  // Asks again; when that does not turn them on, opens the system settings; then checks.
  QCoro::Task<> _fix();
  const std::optional<NotifyPermission>& allowed() const { return _allowed; }
  // The card's sentence; empty while the card shows nothing.
  QString text() const;
  QPushButton* turnOn() const { return _turnOn; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _show();

  AppState& _app;
  std::optional<NotifyPermission> _allowed;
  LifecycleWatcher* _watcher = nullptr;
  QLabel* _text;
  QPushButton* _turnOn;
};

class NotificationsPage : public settings_pages::PageColumn {
  Q_OBJECT
 public:
  explicit NotificationsPage(AppState& app, QWidget* parent = nullptr);
  SystemNotifications* card() const { return _card; }
  // "Reset notification settings".
  QCoro::Task<> _reset();
  QCoro::Task<> _pickStyle(QString style);
  QCoro::Task<> _pickScheme(QString scheme);

 protected:
  void build(QVBoxLayout* column) override;

 private:
  SystemNotifications* _card;
};

}  // namespace lk
