#pragma once
// Selection mode: the pick mark around each bubble, the selection bar that
// stands in the composer's place, deleting with its confirmation, and the
// chat chooser that forwarding opens.

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/chat_list.h"
#include "core/models.h"
#include "kit/motion.h"

namespace lk {

class AppState;
class ChatView;
class IconTap;
class OneLine;
class PopSwitch;
class SheetSearchField;
class VirtualList;

// Stands under a bubble, its sibling in the row, made when picking starts:
// while selecting, the whole row toggles its message and shows a pick mark
// at its left, the bubble moved aside; the bubble itself takes no pointer then.
class Pickable : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMark = 22;
  static constexpr int kBefore = 4;
  static constexpr int kAfter = 8;
  static constexpr int kRadius = 14;
  static constexpr int kGrowMs = 180;
  static constexpr int kFillMs = 160;

  // child: the bubble, or its entrance wrapper, a child of parent already.
  Pickable(QWidget* child, qint64 messageId, std::function<void()> onTap, QWidget* parent);
  void setState(bool selecting, bool picked, bool animate);
  bool selecting() const { return _selecting; }
  bool picked() const { return _picked; }
  qint64 messageId() const { return _id; }
  QWidget* child() const { return _child; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int markSpace() const;
  void place();

  QWidget* _child;
  qint64 _id;
  std::function<void()> _onTap;
  bool _selecting = false;
  bool _picked = false;
  Animation _grow;
  Animation _fill;
};

// The bar of selection mode: close, the count, Copy, Forward and Delete.
class PickBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 44;
  static constexpr int kBelow = 14;
  static constexpr int kSide = 12;
  static constexpr int kRound = 44;
  static constexpr int kGap = 8;

  struct Actions {
    std::function<void()> close;
    std::function<void()> copy;
    std::function<void()> forward;
    std::function<void()> remove;
  };

  explicit PickBar(Actions actions, QWidget* parent = nullptr);
  void setState(int count, bool canCopy, bool canForward, bool canDelete);
  int count() const { return _count; }
  // The buttons by object name: "pickClose", "pickCopy", "pickForward", "pickDelete".
  IconTap* button(const QString& name) const;
  QString label() const;
  QSize sizeHint() const override { return {320, kHeight + kBelow}; }

 private:
  Actions _actions;
  int _count = -1;
  PopSwitch* _label = nullptr;
  QList<QWidget*> _rounds;
};

namespace selection {

// What the bar offers for the picked messages.
struct BarState {
  QStringList texts;           // copyable texts, in order
  QList<Message> forwardable;  // ids above 0
  bool forAll = false;
};
BarState barState(const QList<Message>& picked, const Chat* chat, qint64 me);
// "Forwarded → <title>", or the Saved chat's name.
QString forwardedText(const Chat& chat);
// The rim of the round buttons: white at 14 % in the dark theme, the border at 70 % in the light.
QColor rim(const QWidget* context);
PickBar* makeBar(ChatView& view);

}  // namespace selection

namespace chat_picker {

struct Rows {
  bool savedRow = false;  // a Saved row of its own at the top
  QList<int> chats;       // indices into the chat list
  int count() const { return int(chats.size()) + (savedRow ? 1 : 0); }
};
// The chats a message may go to, filtered by a trimmed query: no secret
// chats, channels only where I own or run them, the Saved chat first.
Rows filter(const ChatList& chats, const QString& query);
// Opens the chooser in a sheet; answers the chosen chat, or nothing.
QCoro::Task<std::optional<Chat>> choose(QWidget* context, AppState& app, QString title);

}  // namespace chat_picker

// The chooser of a chat to forward to, inside a bottom sheet.
class ChatPicker : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 60;
  using Chosen = std::function<void(const Chat&)>;

  ChatPicker(AppState& app, QString title, Chosen chosen, QWidget* parent = nullptr);
  void setQuery(const QString& text);
  const QString& query() const { return _query; }
  const chat_picker::Rows& rows() const { return _rows; }
  // The heading's count.
  QString countText() const;
  SheetSearchField* field() const { return _field; }
  VirtualList* list() const { return _list; }
  // Taps, as on the rows.
  QCoro::Task<> chooseSaved();
  void chooseChat(int index);
  QSize sizeHint() const override;
  // As tall as the window: the sheet keeps it to its share.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int) const override { return sizeHint().height(); }

 private:
  QWidget* _buildRow(int index, QWidget* parent);
  void _sync();

  AppState& _app;
  QString _title;
  Chosen _chosen;
  QString _query;
  chat_picker::Rows _rows;
  OneLine* _count = nullptr;
  SheetSearchField* _field = nullptr;
  VirtualList* _list = nullptr;
  QWidget* _empty = nullptr;
};

}  // namespace lk
