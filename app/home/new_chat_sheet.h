#pragma once
// The sheet in which the user starts a conversation: a private or secret
// chat with a person of the directory, a new group or channel, or Saved
// Messages. The list of people is filtered, sorted and lettered on every
// rebuild and realised only where visible.

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"

class QLabel;
class QLineEdit;
class QScrollArea;
class QHBoxLayout;

namespace lk {

class AppState;
class SearchField;
class TextLink;
class VirtualList;

namespace new_chat {

inline constexpr int kMaxWidth = 560;
inline constexpr double kHeightShare = 0.8;
inline constexpr int kTitleSize = 17;
inline constexpr int kLetterSize = 13;
inline constexpr int kAvatar = 40;
inline constexpr int kChipStrip = 44;
inline constexpr int kChipAvatar = 24;
inline constexpr int kRowPadH = 16;
inline constexpr int kRowPadV = 8;
inline constexpr double kIconFill = 0.15;

// The first user-perceived character of the trimmed name, upper-cased; "#" for a blank name.
QString letterOf(const QString& displayName);

// One row of the people list: the directory entry and, when a letter header goes before it, that letter.
struct Listed {
  int index;  // into the directory
  QString header;
};
// What the list derives from each directory entry, kept while the directory stays.
struct Index {
  QList<QString> names;   // trimmed, lower-cased display names
  QList<QString> logins;  // lower-cased
  QList<QString> letters;
  QList<QString> keys;  // "p<user id>"
  const User* data = nullptr;
  qsizetype size = -1;

  static Index of(const QList<User>& directory);
  // Built from this very list (lists are replaced, never patched).
  bool covers(const QList<User>& directory) const;
};

// The directory kept by the query (trimmed, lower-cased; name or login), sorted by the
// trimmed lower-cased name with letter headers, or by presence and last seen.
QList<Listed> listing(const QList<User>& directory, const Index& index, const QHash<qint64, User>& users,
                      const QString& query, bool byName);
QList<Listed> listing(const QList<User>& directory, const QHash<qint64, User>& users, const QString& query,
                      bool byName);

}  // namespace new_chat

class NewChatSheet : public QWidget {
  Q_OBJECT
 public:
  // result receives the chat the sheet opened or created.
  NewChatSheet(AppState& app, bool group, bool secret, bool channel,
               std::shared_ptr<std::optional<Chat>> result, QWidget* parent = nullptr);
  ~NewChatSheet() override;

  QString title() const;
  bool groupMode() const { return _group; }
  bool busy() const { return _busy; }
  bool byName() const { return _byName; }
  QList<qint64> picked() const { return _picked; }
  QLineEdit* searchEdit() const;
  QLineEdit* nameEdit() const { return _groupName; }
  QWidget* createButton() const { return _createButton; }
  QWidget* sortButton() const { return _sort; }
  QWidget* closeButton() const { return _close; }
  QScrollArea* chipStrip() const { return _chips; }
  VirtualList* list() const { return _list; }
  // The list's keys: "newGroup", "saved", "divider", "L:<letter>", "p<user id>".
  QList<QString> keys() const;
  QLabel* titleLabel() const { return _titleLabel; }

  void _toggle(const User& user);
  void _setByName(bool byName);
  QCoro::Task<> _sortMenu();
  QCoro::Task<> _done(QCoro::Task<Chat> call);
  // Runs what a tap on the row of a user does.
  void _tapPerson(const User& user);
  void _create();
  void _enterGroup();
  // Rebuilds the header and the list.
  void rebuild();

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Colours that follow the theme the sheet is shown in.
  void restyle();
  QWidget* build(int index, QWidget* parent);
  void syncHeader();
  void syncChips();

  AppState& _app;
  bool _secret;
  bool _channel;
  std::shared_ptr<std::optional<Chat>> _result;

  // State, in the order the sheet declares it.
  SearchField* _searchText = nullptr;
  QLineEdit* _groupName = nullptr;
  bool _group;
  bool _busy = false;
  QList<qint64> _picked;  // in picking order
  QHash<qint64, User> _pickedUsers;
  bool _byName = true;

  QLabel* _titleLabel = nullptr;
  QWidget* _sort = nullptr;
  QWidget* _createButton = nullptr;
  QWidget* _close = nullptr;
  QWidget* _nameBox = nullptr;
  QScrollArea* _chips = nullptr;
  VirtualList* _list = nullptr;
  new_chat::Index _index;
  QList<new_chat::Listed> _rows;
  QList<QString> _keys;
  // The directory index of each list row; -1 for the others.
  QList<int> _dirIndex;
};

}  // namespace lk
