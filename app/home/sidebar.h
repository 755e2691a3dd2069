#pragma once
// The sidebar of the home screen: the current tab's section above the
// floating glass tab bar, and the placeholder of the empty right pane.

#include <QColor>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "core/changes.h"
#include "core/chat_list.h"
#include "core/models.h"
#include "kit/motion.h"
#include "settings/settings.h"

namespace lk {

class AppState;
class ChatsSection;
class Glass;
class ScrollEdge;
struct Theme;

// The sidebar's tabs, in index order.
enum class SideTab { contacts, calls, chats, music, settings };

namespace sidebar {

inline constexpr int kBarHeight = 62;
inline constexpr int kBarMargin = 4;
inline constexpr int kCellHeight = 52;
inline constexpr int kBarSides = 24 + 8;
inline constexpr double kHighlightRadius = 31;
inline constexpr int kIconSize = 25;
inline constexpr int kIconGap = 3;
inline constexpr int kLabelSize = 11;
inline constexpr int kLabelWeight = 600;
inline constexpr double kCurrentIconScale = 1.08;
inline constexpr double kPressedScale = 0.9;
inline constexpr int kMoveMs = 260;
inline constexpr int kFadeMs = 180;
inline constexpr int kBadgeHeight = 18;
inline constexpr int kBadgeSize = 11;
inline constexpr int kBarAboveContent = 20;  // the content's inset beyond the bar
inline constexpr int kEdgeExtra = 24;        // the fading edge beyond the bar's distance
inline constexpr QRgb kLabelLight = 0xFF1C1C1E;
inline constexpr QRgb kHighlightDark = 0x1FFFFFFF;

// "contacts", "calls", "chats", "music", "settings".
QString tabName(SideTab tab);
// The tab of that exact name, else nothing.
std::optional<SideTab> tabNamed(const QString& name);
// The listed tabs: calls while "ui.callsTab" is on, music while "tab.music" is on.
QList<SideTab> visibleTabs(const AppState& app);
// The tab shown for the home screen's tab: itself when listed, else chats.
SideTab shownTab(SideTab tab, const QList<SideTab>& listed);
// The width of one tab cell for n tabs in the available width.
double cellWidth(double available, int n);
// Unread messages over chats that are not muted; a negative count counts 0.
qint64 unreadCount(const ChatList& chats);
// The chats tab's badge: empty for 0, the count below 100, else "99+".
QString badgeText(qint64 count);
// The bar's distance from the bottom edge for the window's bottom inset.
int barBottom(int bottomInset);
// The bottom inset the content is told, and the height of the fading edge.
int contentInset(int bottomInset);
int edgeHeight(int bottomInset);

}  // namespace sidebar

// The glass tab bar.
class TabBar : public QWidget {
  Q_OBJECT
 public:
  using OnTab = std::function<void(SideTab)>;
  TabBar(AppState& app, QList<SideTab> tabs, SideTab current, OnTab onTab, QWidget* parent = nullptr);

  void setTabs(QList<SideTab> tabs, SideTab current);
  // The width offered to the bar (the sidebar's).
  void setAvailable(double width);
  const QList<SideTab>& tabs() const { return _tabs; }
  SideTab current() const { return _current; }
  double cell() const;
  QString badge() const;
  // The highlight's x in the strip now, and the current icon's scale.
  double highlightX() const;
  // The centre of a tab's cell in the bar's coordinates.
  QPoint cellCentre(SideTab tab) const;
  // The bar's glass capsule.
  Glass* glass() const { return _glass; }
  QSize sizeHint() const override;

 Q_SIGNALS:
  void tapped(SideTab tab);

 private:
  friend class TabStrip;
  void _resize();
  AppState& _app;
  QList<SideTab> _tabs;
  SideTab _current;
  OnTab _onTab;
  double _available = 300;
  QWidget* _strip;
  Glass* _glass;
  double _fromX = 0;
  double _toX = 0;
  std::optional<SideTab> _previous;
  std::optional<int> _pressed;
  QString _badge;
  // The badge's sum and each chat's part of it, followed one changed chat at a
  // time while the chat list keeps its shape (ChatList::shape).
  void _recount(Changes what, qint64 chatId);
  qint64 _unread = 0;
  QHash<qint64, qint64> _unreadOf;
  quint64 _shape = 0;
  Animation _move;
  Animation _grow;
};

// The sidebar: the shown tab's section, the fading edge and the tab bar.
class Sidebar : public QWidget {
  Q_OBJECT
 public:
  struct Callbacks {
    std::function<void(SideTab)> onTab;
    std::function<void(const Chat&)> onOpen;
    std::function<void(SettingsPage)> onSettings;
    // The opaque colour the sidebar lies on, for a theme; none when unknown.
    std::function<QColor(const Theme&)> ground;
  };

  Sidebar(AppState& app, SideTab tab, bool wide, SettingsPage page, Callbacks callbacks,
          QWidget* parent = nullptr);

  // The home screen's fields on a build.
  void setState(SideTab tab, bool wide, SettingsPage page);
  SideTab shownTab() const { return _shown; }
  QWidget* content() const { return _content; }
  // The chats section while the chats tab shows, else null.
  ChatsSection* chats() const;
  TabBar* tabBar() const { return _bar; }
  QWidget* edge() const;
  QWidget* leavingContent() const { return _leaving; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QWidget* _make(SideTab tab);
  void _place();
  void _sync();
  QCoro::Task<> _openSaved();

  AppState& _app;
  SideTab _tab;
  bool _wide;
  SettingsPage _page;
  Callbacks _cb;
  SideTab _shown;
  QString _lang;  // the language the shown section was built in
  QPointer<QWidget> _content;
  QPointer<QWidget> _leaving;
  ScrollEdge* _edge;
  TabBar* _bar;
  Animation _fade;
};

// The right pane with nothing open: the wallpaper and a label.
class EmptyPane : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kChipRadius = 20;
  static constexpr int kChipPadH = 16;
  static constexpr int kChipPadV = 8;

  explicit EmptyPane(QWidget* parent = nullptr);
  static QString text();

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace lk
