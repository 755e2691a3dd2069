#pragma once
// The chat row of the chat list and of the home search (ChatTile), the
// entry into the archive (ArchiveRow), and the pure rules behind what a
// row shows. Rows paint their texts as plain text, laid out once per change.

#include <QColor>
#include <QFont>
#include <QList>
#include <QPoint>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "core/models.h"
#include "kit/kept_line.h"

class QPainter;

namespace lk {

class AppState;
class Avatar;
class MediaSource;
class PopSwitch;
class TypingDots;
struct Theme;

namespace chat_row {

inline constexpr int kAvatar = 54;
inline constexpr int kAvatarGap = 12;
inline constexpr int kRowInsetH = 8;
inline constexpr int kRowInsetV = 1;
inline constexpr int kPadL = 8;
inline constexpr int kPadR = 10;
inline constexpr int kPadV = 8;
inline constexpr int kLineGap = 3;
inline constexpr double kRadius = 14;
inline constexpr int kTitleSize = 17;
inline constexpr double kTitleSpacing = -0.2;
inline constexpr int kTimeSize = 15;
inline constexpr int kPreviewSize = 15;
inline constexpr double kPreviewLineHeight = 1.27;
inline constexpr int kPreviewLines = 2;
inline constexpr int kTagSize = 11;
inline constexpr double kTagFill = 0.18;
inline constexpr int kMaxTags = 2;
inline constexpr int kBadgeHeight = 24;
inline constexpr int kBadgeMinWidth = 24;
inline constexpr double kBadgeRadius = 12;
inline constexpr int kBadgeTextSize = 13;
inline constexpr int kBadgePad = 7;
inline constexpr int kPadlock = 15;
inline constexpr int kGroupIcon = 16;
inline constexpr int kMuteIcon = 14;
inline constexpr int kCheck = 16;
inline constexpr int kDoubleCheck = 17;
inline constexpr int kPin = 15;
inline constexpr int kMarkGap = 4;
inline constexpr int kDotsSize = 4;
inline constexpr int kDotsGap = 6;
inline constexpr double kSelectedSecondary = 0.78;
inline constexpr int kLineIndent = 82;
inline constexpr int kCallMarkOut = 2;
inline constexpr QRgb kSecretGreen = 0xFF22C55E;

// The delivery state a row shows beside the time, in the order of the rules.
enum class Delivery { none, failed, pending, relay, relayHeard, one, two };
enum class Mute { none, muted, silent };

// The last message was sent by the current user.
bool isMine(const AppState& app, const Chat& chat);
// The preview's body for a message, by its kind.
QString body(const Message& message);
// The prefix ("You: ", "Ann: ", ": " or nothing) and body of the preview.
QString preview(const AppState& app, const Chat& chat);
Delivery delivery(const Chat& chat, bool mine);
// The badge's text: none without one, empty for a chat only marked unread.
std::optional<QString> badge(const Chat& chat);
// The unread count, never negative.
qint64 unread(const Chat& chat);
// A chat counts in a folder tab: not muted and unread or marked unread.
bool countsUnread(const Chat& chat);
// "Saved Messages" for the saved chat, else its title.
QString title(const Chat& chat);
// The draft as the row shows it: line breaks as blanks, empty for the open chat.
QString draft(const AppState& app, const Chat& chat);

// Everything one row shows; two equal models paint the same row.
struct Model {
  qint64 chatId = 0;
  QString title;
  QString avatarName;
  qint64 avatarId = 0;
  std::optional<qint64> picture;
  bool online = false;
  bool saved = false;
  bool secret = false;
  bool group = false;
  bool broadcast = false;
  Mute mute = Mute::none;
  Delivery delivery = Delivery::none;
  QString time;
  QStringList typingNames;
  QString typing;  // the typing text, empty when nobody types
  QString draft;
  QString preview;
  std::optional<QString> badge;
  bool badgeMuted = false;
  bool pin = false;
  QStringList tags;
  bool selected = false;

  bool twoLines() const { return !typing.isEmpty() || !draft.isEmpty() || !preview.isEmpty(); }
  bool operator==(const Model&) const = default;
};

Model model(const AppState& app, const Chat& chat, bool selected);

// The sum of the archived chats' unread counts.
qint64 archiveUnread(const QList<const Chat*>& archived);

}  // namespace chat_row

// The unread badge: a rounded pill of the count, at least 24 wide.
class ChatBadge : public QWidget {
  Q_OBJECT
 public:
  ChatBadge(QString text, QColor fill, QColor ink, QWidget* parent = nullptr);
  // Shows another text and colours in place.
  void set(const QString& text, QColor fill, QColor ink);
  const QString& text() const { return _text; }
  QColor fill() const { return _fill; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString _text;
  QColor _fill;
  QColor _ink;
  ShapedLine _shaped;
  QSize _shapedFor;  // the size _shaped was laid out in; invalid when it must be again
};

class ChatTile : public QWidget {
  Q_OBJECT
 public:
  using OnTap = std::function<void()>;
  using OnMenu = std::function<void(QPoint globalPos)>;

  ChatTile(MediaSource* source, chat_row::Model model, OnTap onTap, OnMenu onMenu, QWidget* parent = nullptr);
  ~ChatTile() override;

  const chat_row::Model& model() const { return _model; }
  // Shows another model; unchanged parts keep their widgets.
  void setModel(chat_row::Model model);
  // Shows another chat in a row that was off screen: as setModel, with no
  // pointer or press left over from the chat it showed.
  void rebind(chat_row::Model model);
  // Draws the hairline under the row, indented 82 from the left.
  void setLine(bool line);
  // The opaque colour of what the row lies on, for a theme. Given one, the row
  // paints it under itself and is opaque while in its place (not moved aside
  // by a swipe), so that what lies beneath is not painted.
  using Ground = std::function<QColor(const Theme&)>;
  void setGround(Ground ground);
  // Looks again at whether the row is opaque: after what holds it moved or
  // changed its mask.
  void syncOpaque();
  // The colours the row uses now.
  QColor inkColor() const;
  QColor secondaryColor() const;
  QColor markColor() const;
  // What the row lays out, for tests: the title and the preview as shown (elided).
  QString shownTitle() const;
  QStringList shownPreview() const;
  // The glyphs the preview's lines are drawn with (tests).
  QList<QGlyphRun> previewGlyphs() const;
  // The emoji the preview paints as pictures, where it paints them (tests).
  QList<emoji_paint::Placed> previewPictures() const;
  ChatBadge* badgeWidget() const;
  Avatar* avatar() const { return _avatar; }
  TypingDots* dots() const { return _dots; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Layout;
  struct Picture;
  struct Inks {
    QColor ink, secondary, mark;
  };
  Inks inks(const Theme& theme) const;
  // The colours a paint uses.
  struct Colors {
    QColor accentBase, subtle, border, danger;
    Inks inks;
    bool operator==(const Colors& o) const {
      return accentBase == o.accentBase && subtle == o.subtle && border == o.border && danger == o.danger &&
             inks.ink == o.inks.ink && inks.secondary == o.inks.secondary && inks.mark == o.inks.mark;
    }
  };
  // Draws the row's own marks and texts (not its children).
  void paintRow(QPainter& p, const Colors& colors) const;
  // Lays the row out for a width: its height and its children's places, and
  // with texts also what it paints (the texts elided and wrapped, the marks).
  // A change lays out the height only; the texts follow at the next paint.
  void relayout();
  Layout compute(int width, bool texts) const;
  // The layout with its texts, laid out now if they are not yet.
  Layout& laidOut() const;
  // Shapes the texts of the layout for painting, once per layout.
  void shape(Layout& l) const;
  void syncDots();
  void placeChildren();
  void rebuildAvatar();
  void rebuildBadge();
  int contentLeft() const;
  int firstLineHeight() const;

  MediaSource* _source;
  chat_row::Model _model;
  OnTap _onTap;
  OnMenu _onMenu;
  Avatar* _avatar = nullptr;
  TypingDots* _dots = nullptr;
  PopSwitch* _badge = nullptr;
  // Inside rebind: the badge changes at once.
  bool _rebinding = false;
  std::unique_ptr<Layout> _layout;
  // The layout heightForWidth made for another width, taken when the row gets that width.
  mutable std::unique_ptr<Layout> _spare;
  // The row as last painted over one opaque colour, copied while nothing it
  // draws changed: a scrolled list repaints every row on every frame.
  std::unique_ptr<Picture> _picture;
  Ground _ground;
  bool _line = false;
  bool _hover = false;
  bool _pressed = false;
  bool _held = false;
  QPoint _pressAt;
  Timer _longPress;
};

// The entry at the top of the main list that leads into the archive.
class ArchiveRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kInsetH = 6;
  static constexpr double kRadius = 12;
  static constexpr int kIconSize = 22;
  static constexpr double kBadgeFill = 0.2;
  static constexpr int kTitleSize = 15;
  static constexpr int kSubtitleSize = 14;
  static constexpr int kCountSize = 12;
  static constexpr double kCountFill = 0.5;

  // The archived chats' titles in list order, asked for one at a time.
  using TitleAt = std::function<QString(qsizetype index)>;

  ArchiveRow(const QList<const Chat*>& archived, std::function<void()> onTap, QWidget* parent = nullptr);
  void setArchived(const QList<const Chat*>& archived);
  // Shows count archived chats and their unread sum; the row reads only the
  // titles its subtitle shows, when it next lays its texts out.
  void setArchived(qsizetype count, TitleAt titleAt, qint64 unread);
  // Every title joined with ", ".
  QString subtitle() const;
  // The unread sum shown at the right end; empty when none.
  QString countText() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  // The texts as painted at a size, shaped once per change: the subtitle
  // joins every archived title and takes long to elide.
  struct Shaped {
    QSize size;
    QRectF pill;
    ShapedLine count, title, subtitle;
  };
  const Shaped& shaped();
  // The titles joined as far as eliding them to width reads them.
  QString subtitleFor(const QFontMetrics& fm, int width) const;

  qsizetype _titles = 0;
  TitleAt _titleAt;
  qint64 _count = 0;
  std::function<void()> _onTap;
  bool _pressed = false;
  std::optional<Shaped> _shaped;
};

}  // namespace lk
