#pragma once
// Chat folders: the settings page that lists, creates and deletes them and
// switches the folder tags on chats, and the one folder editor, which this
// page and the chat list's folder tabs open.

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "settings/page_column.h"

class QLineEdit;
class QPushButton;

namespace lk {

class VirtualList;

namespace folders_page {

inline constexpr int kSheetWidth = 560;
inline constexpr double kSheetHeight = 0.85;
inline constexpr int kAvatar = 32;
inline constexpr int kFolderIcon = 22;
inline const QString kTagsKey = QStringLiteral("folderTags");

// The icon keys in the editor's order.
const QStringList& iconKeys();
// The icon asset of a key; the folder for a key not in the list.
QString iconAsset(const QString& key);

}  // namespace folders_page

class FoldersPage : public ColumnPage {
  Q_OBJECT
 public:
  explicit FoldersPage(AppState& app, QWidget* parent = nullptr);
  // "Private chats, Groups, 2 chats", or "No chats".
  static QString _describe(const ChatFolder& folder);

 protected:
  void build(QVBoxLayout* column) override;
};

// The editor sheet's content. It works on copies: the folder list of
// AppState changes only by the reload after a save.
class FolderEditor : public QWidget {
  Q_OBJECT
 public:
  FolderEditor(AppState& app, const ChatFolder& folder, bool isNew, QWidget* parent = nullptr);

  // The folder with the working values, as it would be saved.
  ChatFolder edited() const;
  const QString& name() const { return _name; }
  const QString& icon() const { return _icon; }
  const QStringList& types() const { return _types; }
  const QStringList& exclude() const { return _exclude; }
  const QList<qint64>& include() const { return _include; }
  VirtualList* list() const { return _list; }
  QPushButton* saveButton() const { return _save; }
  // The name field while its row is realised.
  QLineEdit* nameField() const;

  // Given the edited folder when Save is pressed, before the sheet closes.
  void setOnSave(std::function<void(const ChatFolder&)> onSave) { _onSave = std::move(onSave); }

  void setIcon(const QString& key);
  void toggleType(const QString& type, bool on);
  void toggleExclude(const QString& state, bool on);
  void toggleChat(qint64 chatId, bool on);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int) const override { return kTall; }
  QSize sizeHint() const override { return {folders_page::kSheetWidth, kTall}; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  static constexpr int kTall = 100000;
  QWidget* _build(int index, QWidget* parent);

  AppState& _app;
  ChatFolder _folder;
  bool _isNew;
  QString _name;
  QString _icon;
  QStringList _types;
  QStringList _exclude;
  QList<qint64> _include;
  QList<qint64> _chatIds;
  VirtualList* _list;
  QPushButton* _save;
  std::function<void(const ChatFolder&)> _onSave;
  bool _focused = false;
};

}  // namespace lk
