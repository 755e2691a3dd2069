#pragma once
// One message of the open chat: its bubble, with what the message list hands it.
// The bubble decides its content from the message and keeps no state of its own.

#include <QFont>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

#include "base/platform.h"
#include "core/models.h"
#include "kit/theme.h"
#include "shared/time_row.h"

namespace lk {

class AppState;
class VirtualList;
class TextTail;

struct BubbleArgs {
  Chat chat;
  Message message;
  // The widest the bubble may be; the list passes 560.
  double maxWidth = 560;
  // The message opens / closes a run of one sender's consecutive messages.
  bool groupStart = true;
  bool groupEnd = true;
  // Bound by the list: the message menu at a global position, retry, another chat, the picture, a jump.
  std::function<void(QPoint)> onMenu;
  std::function<void()> onRetry;
  // Drives only the repainting of the screen-wide gradient.
  VirtualList* scroll = nullptr;
  std::function<void(const Chat&)> onOpenChat;
  std::function<void()> onPhoto;  // empty: the picture has no tap action
  std::function<void(qint64)> onGoTo;
};

namespace bubble {

// Whether b draws the same bubble as a: the message and the flags, not the callbacks.
bool sameLook(const BubbleArgs& a, const BubbleArgs& b);
// The text's size in logical pixels: 40 when it is only emoji and "emoji.large" is on, else 15.5.
double textPixels(const AppState& app, const QString& text);
// The colour of a group sender's name.
QColor nameColor(qint64 senderId);
// A text and nothing else: no media, card, link, reply, forward, reactions,
// sender's name or avatar, and not failed.
bool plainText(const AppState& app, const BubbleArgs& args);
// Whether a double tap sends the quick reaction.
bool acceptsQuickReaction(const Message& message);

}  // namespace bubble

class Bubble : public QWidget {
  Q_OBJECT
 public:
  Bubble(AppState& app, BubbleArgs args, QWidget* parent = nullptr);
  // The list hands a changed message or flags to the bubble it keeps.
  void setArgs(BubbleArgs args);
  // The chat's read mark moved: the ticks follow it in place.
  void setPeerRead(qint64 peerRead);
  // The message opens or closes its sender's run now: corners, avatar and gap
  // follow in place, drawn as a fresh bubble with these flags would be.
  void setGrouping(bool groupStart, bool groupEnd);
  const BubbleArgs& args() const { return _args; }
  // A plain text bubble shows another plain text message on the same side,
  // drawn as a bubble built for it would be; false (nothing changed) otherwise.
  // plain: args are known to show plain text (bubble::plainText).
  bool rebindText(BubbleArgs args, bool plain = false);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

  // For tests and the list: the parts shown.
  bool mine() const { return _mine; }
  QWidget* frame() const { return _frame; }
  TimeRow* timeRow() const { return _time; }
  TextTail* textTail() const { return _textTail; }
  QWidget* reactions() const { return _reactions; }
  QWidget* avatar() const { return _avatar; }
  QWidget* quote() const { return _quote; }
  QWidget* linkCard() const { return _card; }
  QString contentKind() const { return _content; }
  bool filled() const { return _filled; }
  bool gradient() const { return _gradient; }
  // The corner radii: top-left, top-right, bottom-right, bottom-left.
  std::array<double, 4> radii() const { return _radii; }
  // The frame's gradient stops for its place in the window.
  std::pair<QColor, QColor> gradientAt() const;
  // Double tap, as the gesture would.
  void doubleTap();
  void tap();


 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The parts' places at one width, measured once until the parts change.
  struct Placement {
    int width = -1;
    int total = 0;
    int frameW = 0;
    int frameH = 0;
    int top = 0;
    int stripH = 0;
    int inset = 0;
    int slot = 0;
    QList<QRect> rects;
    // Each text's width and tail size its tail's place was decided at.
    QList<std::pair<int, QSizeF>> decisions;
    bool operator==(const Placement&) const = default;
  };
  struct Block {
    QWidget* view = nullptr;
    QMargins insets;
    bool full = false;        // takes the whole width of the column
    bool alignRight = false;  // the time row on its own line
    int fixedWidth = 0;       // a box of its own size
    int fixedHeight = 0;
    bool text = false;  // a TextTail
  };
  void _build();
  void _clear();
  std::array<double, 4> _cornerRadii() const;
  QWidget* _makeAvatar();
  int _place(int width, bool apply) const;
  const Placement& _measure(int width) const;
  void _forgetPlacement() const;
  // Whether the message shown is a plain text's (bubble::plainText), asked once per message.
  bool _plainNow() const;
  bool _laidOut() const;
  // The parts stand where a measure now puts them, in a row of the height it measures.
  bool _placedAsMeasured() const;
  void _addContent(QWidget* frame);
  TimeRow* _makeTime(QWidget* parent, bool onCard = false);
  // Measures again after a part changed its size, and has the row do so.
  void _remeasure();
  void _waitPreview(QString link);

  AppState& _app;
  BubbleArgs _args;
  bool _mine = false;
  bool _visual = false;
  bool _filled = true;
  bool _gradient = false;
  bool _boxed = true;
  std::array<double, 4> _radii{18, 18, 18, 18};
  QString _content;
  QList<Block> _blocks;
  QWidget* _frame = nullptr;
  QWidget* _reactions = nullptr;
  QWidget* _avatar = nullptr;
  QWidget* _retry = nullptr;
  QWidget* _quote = nullptr;
  QWidget* _card = nullptr;
  QWidget* _overlayTime = nullptr;
  TimeRow* _time = nullptr;
  ChatColors _builtColours;
  TextTail* _textTail = nullptr;
  Generation _generation;
  mutable std::optional<bool> _plain;
  // The list measures at its width and places at the same one; sizeHint asks at another.
  mutable std::array<Placement, 2> _placements;
  mutable int _nextPlacement = 0;
  // What the parts were last placed by.
  mutable Placement _applied;
  mutable QSize _appliedOverlay;
};

}  // namespace lk
