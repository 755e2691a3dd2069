#pragma once
// The home screen of a signed-in account: the sidebar with its tabs, and in
// a wide window the right pane with the open chat, the selected settings
// page or the empty pane; in a narrow one chats and settings pages are
// pushed as pages over it.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "accounts/welcome.h"
#include "core/models.h"
#include "home/sidebar.h"
#include "settings/settings.h"

class QPainter;
class QShortcut;

namespace lk {

class AppState;
class PaneSwitcher;

namespace home {

// The screen's fill over area and, in the wide layout, the soft shadow around the card.
void paintGround(QPainter& p, const QRect& area, const QColor& fill, const std::optional<QRectF>& card);

}  // namespace home

// The root screen after sign-in, built anew for each account.
class HomeScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kWideFrom = 720;
  static constexpr double kSidebarShare = 0.32;
  static constexpr double kSidebarMin = 300;
  static constexpr double kSidebarMax = 380;
  static constexpr int kCardMargin = 12;
  static constexpr int kCardRadius = 20;
  static constexpr int kChatSlide = 10;
  static constexpr int kDevFirstWaitMs = 1500;
  static constexpr int kDevStepMs = 100;
  static constexpr int kDevSteps = 60;

  // The layout for the width available: wide from 720 on.
  static bool isWide(double width);
  // The sidebar card's width in the wide layout.
  static double sidebarWidth(double width);

  HomeScreen(AppState& app, QString accountKey, QWidget* parent = nullptr);
  const QString& accountKey() const { return _accountKey; }

  SideTab tab() const { return _tab; }
  SettingsPage page() const { return _page; }
  // The layout of the last build; none before the first.
  std::optional<bool> wide() const { return _wide; }
  Sidebar* sidebar() const { return _sidebar; }
  QWidget* card() const { return _card; }
  // The right pane (wide only) and the identity key of what it shows.
  PaneSwitcher* pane() const { return _pane; }
  QString paneKey() const { return _paneKey; }
  // The developer switches' run, for tests to await.
  bool devOpenDone() const { return _devDone; }
  // How often the wide layout's ground (fill and card shadow) was drawn (tests, benchmarks).
  int groundDrawn() const { return _groundDrawn; }

  // The sidebar's callbacks.
  void onTab(SideTab tab);
  void _openChat(const Chat& chat, bool wide);
  void _openSettings(SettingsPage page, bool wide);
  void _layout(bool wide);
  QCoro::Task<> _devOpen();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _build();
  void _refreshPane();
  void _focusSearch();
  void _openSavedNow();
  double _windowWidth() const;
  void _prepareGround();
  QCoro::Task<> _pushChat(qint64 chatId);
  QCoro::Task<> _saved();

  AppState& _app;
  QString _accountKey;
  SideTab _tab = SideTab::chats;
  SettingsPage _page = SettingsPage::profile;
  std::optional<bool> _wide;
  QWidget* _card;
  QWidget* _rim;
  Sidebar* _sidebar;
  PaneSwitcher* _pane;
  QString _paneKey;
  qint64 _paneChat = 0;  // the chat the pane was last asked to show, 0: none
  std::optional<SettingsPage> _panePage;
  QPointer<QWidget> _watched;
  bool _devDone = false;
  // The wide layout's fill and card shadow, drawn once per size and look.
  std::shared_ptr<struct HomeGround> _ground;
  int _groundDrawn = 0;
};

}  // namespace lk
