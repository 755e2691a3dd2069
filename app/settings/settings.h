#pragma once
// The settings index of the sidebar's settings tab (`SettingsList`), the host
// of one settings page (`SettingsDetail`) and the folder editor.

#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "shared/settings_page.h"
#include "shared/settings_rows.h"

class QLabel;
class QPainter;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace lk {

class AppState;
class EditProfilePage;
class PaneSwitcher;
class SideHeader;

namespace settings {

inline constexpr QRgb kSavedTile = 0xFF2F80ED;
inline constexpr int kNameColorCount = 8;
inline constexpr std::array<QRgb, kNameColorCount> kNameColors = {
    0xFF6366F1, 0xFF0EA5E9, 0xFF10B981, 0xFFF59E0B, 0xFFEF4444, 0xFFEC4899, 0xFF8B5CF6, 0xFF14B8A6};
inline constexpr std::array<QRgb, 3> kDefaultNameStops = {0xFF1E1B8F, 0xFF2B2FD9, 0xFF22D3EE};
inline constexpr std::array<double, 3> kDefaultNameAt = {0, 0.45, 1};
inline constexpr int kPageMaxWidth = 680;

// The index's three groups of page entries, titles translated now.
QList<QList<SectionEntry>> _groups();

// What the index shows for a query.
struct IndexContent {
  bool saved = false;                            // the Saved Messages row
  QList<QList<SectionEntry>> groups;             // the kept groups
  QList<std::pair<SectionEntry, QString>> hits;  // keyword hits: entry, translated keyword
  bool full = true;                              // the query is empty: the whole index
  bool nothingFound() const { return !full && !saved && groups.isEmpty() && hits.isEmpty(); }
};
IndexContent indexFor(const QString& query);

// The native name of the interface language, or "English" when unknown.
QString languageName(const QString& code);
// "Larkspur " + the build's version + " · " + its system.
QString versionLine();
// The colour of a name colour number, or nothing for the default look (-1 and unknown numbers).
std::optional<QColor> nameColor(qint64 number);

// Asks, then signs out.
QCoro::Task<> confirmLogout(QWidget* context, AppState& app);
// The contact QR page of the signed-in user.
QCoro::Task<> showQrDialog(QWidget* context, AppState& app);
// The name-colour dialog; saves the chosen number.
QCoro::Task<> _pickNameColor(QWidget* context, AppState& app);
// The dialog alone: the chosen number (-1 to 7), or nothing when dismissed.
QCoro::Task<std::optional<int>> chooseNameColor(QWidget* context, qint64 current);

// A round swatch of a name colour number (the gradient for the default).
void paintSwatch(QPainter& p, const QRectF& box, qint64 number);

}  // namespace settings

// The settings index.
class SettingsList : public QWidget {
  Q_OBJECT
 public:
  using OpenPage = std::function<void(SettingsPage)>;
  SettingsList(AppState& app, std::optional<SettingsPage> selected, OpenPage onOpen,
               std::function<void()> onSaved, QWidget* parent = nullptr);
  std::optional<SettingsPage> selected() const { return _selected; }
  void setSelected(std::optional<SettingsPage> page);
  // The row of a page in its group, or nullptr.
  SectionRow* rowOf(SettingsPage page) const;
  QWidget* savedRow() const { return _saved; }
  QLineEdit* searchField() const { return _search; }
  const QString& query() const { return _query; }
  QWidget* body() const { return _body; }
  // Reads the user, accounts and values again.
  void refresh();

 protected:
  bool event(QEvent* event) override;

 private:
  void _rebuild();
  // The body's margin below its last row: clear of what floats over the list's foot.
  int _footMargin() const;
  QWidget* _profileCard();

  AppState& _app;
  std::optional<SettingsPage> _selected;
  OpenPage _onOpen;
  std::function<void()> _onSaved;
  QString _query;
  QLineEdit* _search;
  QScrollArea* _scroll;
  QWidget* _body = nullptr;
  QPointer<QWidget> _saved;
  QPointer<QWidget> _card;
  QList<QPointer<SectionRow>> _rows;
  QStringList _shownAccounts;
};

// The host of one settings page.
class SettingsDetail : public QWidget {
  Q_OBJECT
 public:
  SettingsDetail(AppState& app, SettingsPage page, bool pushed, QWidget* parent = nullptr);
  // The page shown now.
  SettingsPage page() const { return _page; }
  bool pushed() const { return _pushed; }
  const QList<SettingsPage>& backStack() const { return _stack; }
  bool backwards() const { return _backwards; }
  // A page chosen outside: shown with an empty stack; the same page changes nothing.
  void setPage(SettingsPage page);
  QWidget* backButton() const { return _backButton; }
  QWidget* editButton() const { return _edit; }
  QWidget* doneButton() const { return _done; }
  QLabel* titleLabel() const { return _title; }
  QWidget* content() const;
  PaneSwitcher* switcher() const { return _switcher; }

  void _go();
  void _back();
  // Saves the editor, then goes back while still shown.
  QCoro::Task<> done();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _show(SettingsPage page);
  void _header();
  void _refresh();

  AppState& _app;
  SettingsPage _given;
  SettingsPage _page;
  bool _pushed;
  QList<SettingsPage> _stack;
  bool _backwards = false;
  QPointer<EditProfilePage> _editor;
  QLabel* _title;
  QWidget* _backButton;
  QWidget* _edit;
  QWidget* _done;
  PaneSwitcher* _switcher;
};

// Opens the folder editor for the folder (a new one when none); completes
// when it has closed.
QCoro::Task<> editFolder(QWidget* context, AppState& app, std::optional<ChatFolder> folder);

}  // namespace lk
