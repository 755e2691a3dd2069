#pragma once
// The message list of the conversation screen: what each item of the reversed
// list shows (day chips, the unread bar, grouping, album runs, fresh messages),
// and the small views around it (chips, unread bar, secret-chat card, blurred
// edges, jump-down button).

#include <QColor>
#include <QFont>
#include <QImage>
#include <QList>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

#include "core/models.h"
#include "kit/glass.h"
#include "kit/kept_line.h"
#include "kit/kept_picture.h"
#include "kit/motion.h"
#include "kit/virtual_list.h"

namespace lk {

struct ChatViewState;
class Pickable;

namespace message_list {

inline constexpr qint64 kJoinMs = 300'000;
inline constexpr qint64 kFreshMs = 3000;
inline constexpr double kAwayPx = 320;
inline constexpr double kOlderPx = 400;
inline constexpr int kSideLeft = 12;
inline constexpr int kSideRight = 16;
inline constexpr int kBubbleMaxWidth = 560;
inline constexpr int kStickyScan = 400;
inline constexpr int kBadgeMax = 99;

// Keys of the rows that are no message: the paddings at both ends.
inline const VirtualList::Key kBottomPad = QStringLiteral("pad:bottom");
inline const VirtualList::Key kTopPad = QStringLiteral("pad:top");

// What item i of the reversed list shows.
struct ItemSpec {
  enum class Kind { empty, bubble, album, tracks };
  Kind kind = Kind::bubble;
  int position = 0;  // in the ascending list
  int first = 0;     // the run, or the message alone
  int last = 0;
  bool newDay = false;
  bool joinsPrev = false;
  bool joinsNext = false;
  bool mine = false;
  bool highlighted = false;
  bool unread = false;
  VirtualList::Key key;
};

// Same year, month and day in local time.
bool sameDay(qint64 a, qint64 b);
// Item of the message at position p (ascending) of list.
ItemSpec itemAt(const QList<Message>& list, int p, qint64 me, std::optional<qint64> highlight,
                std::optional<qint64> unreadAnchor);
// The row key of item index of the reversed list: newest first, with the two
// paddings at both ends (list.size() + 2 items).
VirtualList::Key keyAt(const QList<Message>& list, int index);
// The index whose keyAt is key, or -1: found from the id in the key, without
// making the other keys.
int indexOfKey(const QList<Message>& list, const VirtualList::Key& key);
// The unread bar's message: the oldest of the last `unread`, when from someone else.
std::optional<qint64> unreadAnchorOf(const QList<Message>& list, qint64 unread, qint64 me);
// Whether m enters animated; a yes is remembered in freshIds.
bool fresh(ChatViewState& s, const Message& m, bool mine, qint64 now);
// New messages from others below the screen while scrolled away.
int newBelow(const QList<Message>& list, const ChatViewState& s, qint64 me);
QString badgeText(int count);
// A text of fewer than 7 emoji and nothing else.
bool onlyEmoji(const QString& text);
// The chat's accepted photo messages with an image file, in list order.
QList<Message> picturesOf(const QList<Message>& list);

}  // namespace message_list

// A rounded chip with a day's name.
class DayChip : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRadius = 14;
  static constexpr int kSpace = 10;
  DayChip(const QString& text, bool spaced, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return _text; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _text;
  bool _spaced;
  KeptLine _line;
  KeptStamp<QColor> _plate;
  // The size measured last and the font and text it was measured in: the
  // rows are measured far more often than their day changes.
  mutable QFont _hintFont;
  mutable QString _hintText;
  mutable QSize _hint;
};

// The "Unread messages" strip across the whole window.
class UnreadBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 30;
  static constexpr int kAbove = 10;
  static constexpr int kBelow = 4;
  explicit UnreadBar(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {0, kAbove + kHeight + kBelow}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// One item of the message list: day chip, unread bar and the message view,
// on a background that lights up while highlighted.
class MessageRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr auto kHighlightMs = 350;
  MessageRow(const QString& day, bool unread, QWidget* content, bool highlighted, QWidget* parent = nullptr);
  QWidget* content() const { return _content; }
  // The message view, built with this row as its parent or taken as its child.
  void setContent(QWidget* content);
  // The pick mark's area under the content, made when picking starts; it places the content.
  Pickable* pick() const { return _pick; }
  void setPick(Pickable* pick);
  DayChip* dayChip() const { return _chip; }
  // Shows the day chip with this text above the row, or none for an empty text.
  void setDay(const QString& day);
  UnreadBar* unreadBar() const { return _bar; }
  // Lights up or fades out over 350 ms.
  void setHighlighted(bool on);
  bool highlighted() const { return _lit; }
  double highlightValue() const { return _anim ? _anim->value() : _lit ? 1 : 0; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  DayChip* _chip = nullptr;
  UnreadBar* _bar = nullptr;
  QWidget* _content;
  Pickable* _pick = nullptr;
  bool _lit;
  // Made with the first change of the highlight.
  std::unique_ptr<Animation> _anim;
};

// A blurred, tinted edge over the list; top runs down, bottom runs up.
class EdgeBlur : public Backdrop {
  Q_OBJECT
 public:
  static constexpr double kSigma = 14;
  // How far a scroll may move the list under the edge before it is blurred again.
  static constexpr double kDrift = glass::kEdgeDrift;
  EdgeBlur(bool top, QWidget* parent = nullptr);
  bool top() const { return _top; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _top;
  // The blur's fade-out and the tint over it, shared by the edges of a size
  // and tint; the blur cut by the one and covered by the other, and what it
  // was made from.
  QImage _mask;
  QImage _tint;
  QRgb _tintFor = 0;
  QImage _layer;
  BlurKey _layerBlur;
};

}  // namespace lk
