#pragma once
// The profile screen of one chat: the person, the group with its members, or
// Saved Messages; its quick actions, switches, timer, key and shared media.

#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace lk {

class AppState;
class SharedMedia;

namespace chat_info {

inline constexpr int kMaxWidth = 640;
inline constexpr int kEndGap = 24;
inline constexpr int kAvatar = 120;
inline constexpr int kTitleSize = 22;
inline constexpr int kStatusSize = 14;
inline constexpr int kActionHeight = 64;
inline constexpr int kActionIcon = 22;
inline constexpr int kActionRadius = 14;
inline constexpr int kMemberRow = 60;
inline constexpr int kMemberAvatar = 40;
inline constexpr int kMaxTitle = 128;
inline constexpr double kPickerHeight = 0.7;
inline constexpr QRgb kGold = 0xFFE0A526;

// The timer choices of a chat, "Off" first; "1 minute" only for a secret chat.
QList<std::pair<qint64, QString>> ttlOptions(bool secret);

}  // namespace chat_info

// One quick action: its icon over its label, both in the accent colour.
class InfoAction : public QWidget {
  Q_OBJECT
 public:
  InfoAction(QString icon, QString label, std::function<void()> onTap, QWidget* parent = nullptr);
  const QString& label() const { return _label; }
  const QString& icon() const { return _icon; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString _icon;
  QString _label;
  std::function<void()> _onTap;
};

class ChatInfoScreen : public QWidget {
  Q_OBJECT
 public:
  ChatInfoScreen(AppState& app, qint64 chatId, QWidget* parent = nullptr);
  qint64 chatId() const { return _chatId; }
  const QList<Member>& members() const { return _members; }
  std::optional<bool> blocked() const { return _blocked; }
  QWidget* body() const { return _body; }
  // The scrolling list of the page shown now.
  QScrollArea* scrollArea() const;
  SharedMedia* sharedMedia() const;

  // Closes the page with "search".
  void search();
  QCoro::Task<> _load();
  QCoro::Task<> _rename();
  QCoro::Task<> _pickTtl();
  QCoro::Task<> _showKey();
  QCoro::Task<> _addMembers();
  QCoro::Task<> _removeMember(Member member);
  // After members changed here: the chat list again, whose listener asks for
  // the members; on its failure, the members alone.
  QCoro::Task<> _afterMembersChanged();
  QCoro::Task<> _leave();
  QCoro::Task<> _toggleBlock();
  QCoro::Task<> _report();
  QCoro::Task<> _changeGroupAvatar();
  QCoro::Task<> _changePeerPhoto();
  // A yes-or-no question with a filled button in the error colour.
  QCoro::Task<bool> _confirm(QString title, QString text, QString action);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _rebuild();
  // Pops this page when it is the top page of its navigator.
  void _close();
  std::optional<User> _peer() const;
  void _wallpaper();
  void _placeOverBar();
  QWidget* _plainHeader(const Chat& chat, const std::optional<User>& peer);
  QWidget* _actions(const Chat& chat, const std::optional<User>& peer);
  QWidget* _details(const Chat& chat, const User& peer);
  QWidget* _settings(const Chat& chat);
  QWidget* _memberList(const Chat& chat);
  void _fail(const std::exception_ptr& error);

  AppState& _app;
  qint64 _chatId;
  QList<Member> _members;
  std::optional<bool> _blocked;
  quint64 _loads = 0;
  bool _waitingForMembers = false;
  QVBoxLayout* _outer;
  QWidget* _scroll = nullptr;  // the page: bar and list
  QPointer<QScrollArea> _area;
  QVBoxLayout* _column = nullptr;
  QWidget* _body = nullptr;
  QWidget* _overBar = nullptr;
  QPointer<SharedMedia> _media;
  bool _photoHeader = false;
};

// The member picker: a search field, "Add members" and the directory's users
// that are not members yet, each with a check box.
class PickUsers : public QWidget {
  Q_OBJECT
 public:
  PickUsers(AppState& app, qint64 chatId, QSet<qint64> members, QWidget* parent = nullptr);
  QLineEdit* field() const { return _field; }
  QPushButton* addButton() const { return _add; }
  const QList<qint64>& chosen() const { return _chosen; }
  // The users offered for the query, in the directory's order.
  QList<User> candidates() const;
  void setChosen(qint64 userId, bool on);
  QCoro::Task<> _send();
  // The note shown while nobody is on offer.
  QLabel* emptyNote() const { return _empty; }

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _refill();
  void _restyle();

  AppState& _app;
  qint64 _chatId;
  QSet<qint64> _members;
  QString _query;
  QList<qint64> _chosen;
  QLineEdit* _field;
  QPushButton* _add;
  QWidget* _list;
  QVBoxLayout* _rows;
  QLabel* _empty = nullptr;
};

}  // namespace lk
