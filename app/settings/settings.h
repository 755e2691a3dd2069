#pragma once
// The settings index of the sidebar's settings tab, the host of one settings
// page, and the folder editor. Each page's own content comes with its page.

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"

class QLabel;
class QVBoxLayout;

namespace lk {

class AppState;
class SideHeader;

// The settings pages, in order.
enum class SettingsPage {
  profile,
  editProfile,
  general,
  notifications,
  privacy,
  data,
  sessions,
  appearance,
  language,
  stickers,
  folders,
  server
};

namespace settings {

inline constexpr int kPageCount = 12;
// Every page in order.
QList<SettingsPage> allPages();
// The value's name ("profile", "editProfile" …).
QString pageName(SettingsPage page);
// The page of that name, exactly; nothing for any other text.
std::optional<SettingsPage> pageNamed(const QString& name);
// The row and page title.
QString pageTitle(SettingsPage page);

}  // namespace settings

// The settings index: a row per page, highlighting the selected one, and the
// "Saved Messages" row.
class SettingsList : public QWidget {
  Q_OBJECT
 public:
  using OpenPage = std::function<void(SettingsPage)>;
  SettingsList(AppState& app, std::optional<SettingsPage> selected, OpenPage onOpen,
               std::function<void()> onSaved, QWidget* parent = nullptr);
  std::optional<SettingsPage> selected() const { return _selected; }
  void setSelected(std::optional<SettingsPage> page);
  // The row of a page, or the Saved Messages row.
  QWidget* rowOf(SettingsPage page) const;
  QWidget* savedRow() const { return _saved; }

 private:
  void _paintRows();
  AppState& _app;
  std::optional<SettingsPage> _selected;
  OpenPage _onOpen;
  std::function<void()> _onSaved;
  QList<QWidget*> _rows;
  QWidget* _saved;
};

// The host of one settings page: in the right pane, or the body of a pushed page.
class SettingsDetail : public QWidget {
  Q_OBJECT
 public:
  SettingsDetail(AppState& app, SettingsPage page, bool pushed, QWidget* parent = nullptr);
  SettingsPage page() const { return _page; }
  bool pushed() const { return _pushed; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SettingsPage _page;
  bool _pushed;
};

// Opens the folder editor for the folder (a new one when none); completes
// when it has closed.
QCoro::Task<> editFolder(QWidget* context, AppState& app, std::optional<ChatFolder> folder);

}  // namespace lk
