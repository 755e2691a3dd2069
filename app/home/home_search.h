#pragma once
// The chats section's search: the rules behind it (recent list, chat
// matching), the search home page (people strip and recent chats) and the
// results page (chats, people and messages, realised only where visible).
// The typing and the server search are ChatsSection's own, in home_search.cpp.

#include <QList>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

#include "core/chat_list.h"
#include "core/models.h"

class QLabel;
class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace lk {

class AppState;
class Avatar;
class ChatsSection;
class VirtualList;

namespace home_search {

inline constexpr auto kDebounce = std::chrono::milliseconds(300);
inline constexpr int kRecentMax = 12;
inline constexpr auto kRecentKey = "search.recent";
inline constexpr int kStripChats = 14;
inline constexpr int kStripHeight = 96;
inline constexpr int kStripItem = 74;
inline constexpr int kStripAvatar = 56;
inline constexpr int kStripNameSize = 12;
inline constexpr int kRecentAvatar = 40;
inline constexpr int kHitAvatar = 44;
inline constexpr int kHitStampSize = 12;
inline constexpr int kSectionTitleSize = 12;
inline constexpr double kSectionSpacing = 0.6;
inline constexpr double kRecentSpacing = 0.4;
inline constexpr int kRowPadH = 14;
inline constexpr int kRowPadV = 8;
inline constexpr int kTitleSize = 15;
inline constexpr int kSubtitleSize = 13;

// The ids of "search.recent" in stored order; parts that are not integers are skipped.
QList<qint64> parseRecent(const QString& stored);
// The stored text after remembering the chat: its id first, then the others, 12 at most.
QString remembered(const QList<qint64>& recent, qint64 chatId);
// The chats whose shown title, lower-cased, holds the lower-cased query, in list order.
QList<qint64> matchingChats(const ChatList& chats, const QString& query);
// The colour id of a chat's avatar: the peer's id, else the chat id × 7 + 3.
qint64 colourId(const Chat& chat);
// The picture of a chat's avatar: the peer's (its fresh copy's) for a chat with a peer, else the chat's.
std::optional<qint64> pictureOf(const AppState& app, const Chat& chat);

}  // namespace home_search

// A row that answers a tap (left press released inside); nothing without a handler.
class TapRow : public QWidget {
  Q_OBJECT
 public:
  explicit TapRow(std::function<void()> onTap, QWidget* parent = nullptr);
  bool tappable() const { return bool(_onTap); }
  void tap();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool _hover = false;

 private:
  std::function<void()> _onTap;
  bool _pressed = false;
};

// An avatar with a title and a subtitle beside it, and an optional stamp at the end.
class SearchRow : public TapRow {
  Q_OBJECT
 public:
  SearchRow(AppState& app, Avatar* avatar, QString title, QString subtitle, QString stamp, bool boldTitle,
            std::function<void()> onTap, QWidget* parent = nullptr);
  const QString& title() const { return _title; }
  const QString& subtitle() const { return _subtitle; }
  const QString& stamp() const { return _stamp; }
  Avatar* avatar() const { return _avatar; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  Avatar* _avatar;
  QString _title;
  QString _subtitle;
  QString _stamp;
  bool _bold;
};

// A section title in upper case.
class SearchTitle : public QWidget {
  Q_OBJECT
 public:
  SearchTitle(QString text, double spacing, bool accent, QWidget* parent = nullptr);
  const QString& text() const { return _text; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _text;
  double _spacing;
  bool _accent;
};

// A small text button in the accent colour; it never takes the focus.
class TextLink : public QWidget {
  Q_OBJECT
 public:
  TextLink(QString text, std::function<void()> onTap, QWidget* parent = nullptr);
  const QString& text() const { return _text; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QString _text;
  std::function<void()> _onTap;
};

// One chat of the people strip: a big avatar and the first word of the title.
class StripItem : public TapRow {
  Q_OBJECT
 public:
  StripItem(AppState& app, const Chat& chat, std::function<void()> onTap, QWidget* parent = nullptr);
  const QString& name() const { return _name; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _name;
};

// The page shown while the search field has focus and holds under 2 characters.
class SearchHomePage : public QWidget {
  Q_OBJECT
 public:
  SearchHomePage(AppState& app, ChatsSection& section, QWidget* parent = nullptr);
  // Builds the page anew from AppState.
  void rebuild();
  QList<StripItem*> stripItems() const;
  QList<SearchRow*> recentRows() const;
  TextLink* clearButton() const { return _clear; }
  TextLink* cancelButton() const { return _cancel; }
  QLabel* emptyNote() const { return _note; }

 private:
  AppState& _app;
  ChatsSection& _section;
  QScrollArea* _scroll;
  QWidget* _content = nullptr;
  TextLink* _clear = nullptr;
  TextLink* _cancel = nullptr;
  QLabel* _note = nullptr;
};

// The page of results for a query of 2 or more characters.
class SearchResultsPage : public QWidget {
  Q_OBJECT
 public:
  SearchResultsPage(AppState& app, ChatsSection& section, QWidget* parent = nullptr);
  // Recomputes the chats for the query and lays out the three sections.
  void rebuild();
  VirtualList* list() const { return _list; }
  const QList<qint64>& chatIds() const { return _chatIds; }
  // The realised row of a key ("c<id>", "u<id>", "m<index>", "h:chats" …), or null.
  QWidget* rowFor(const QString& key) const;

 private:
  QWidget* build(int index, QWidget* parent);

  AppState& _app;
  ChatsSection& _section;
  VirtualList* _list;
  QList<qint64> _chatIds;
  QList<User> _people;
  QList<Message> _found;
};

}  // namespace lk
