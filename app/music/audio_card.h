#pragma once
// Audio tracks in chats: the track list with its rows, header and "Show all"
// toggle, the card of a run of tracks, the chat's play queue and the track
// count text.

#include <QColor>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "core/models.h"

class QLabel;

namespace lk {

class AppState;
class Animation;
class Hold;

namespace audio_card {

// A lone audio track's list width in a bubble.
inline constexpr double kLoneWidth = 320;

// The loaded audio tracks (with a file) of a chat in their stored order.
QList<Message> tracksOf(AppState& app, qint64 chatId);
// "1 track", "5 tracks"; Russian plural forms in Russian.
QString trackCount(int n);

}  // namespace audio_card

class TrackRow;
class TrackListHeader;
class TrackListToggle;

// What a host adds to a track list.
struct TrackListOptions {
  using OnAction = std::function<void(const Message&, QPoint globalPos)>;
  OnAction onMenu;                          // long press and right click on a row
  QWidget* trailing = nullptr;              // after the last row's details line
  std::optional<QList<Message>> queue;      // the play queue a row starts
  std::function<QList<Message>()> queueOf;  // asked at a tap instead, when set
  bool player = false;                      // a tap only toggles; no seek line
  OnAction onMore;                          // a three-dots button on each row
};

class TrackList : public QWidget {
  Q_OBJECT
 public:
  using OnAction = std::function<void(const Message&, QPoint globalPos)>;

  static constexpr int kCollapseFrom = 7;  // lists this long start collapsed
  static constexpr int kCollapsedRows = 5;

  using Options = TrackListOptions;

  TrackList(AppState& app, QList<Message> messages, bool mine, double maxWidth, QColor titleColor,
            QColor detailColor, Options options = {}, QWidget* parent = nullptr);

  const QList<Message>& messages() const { return _messages; }
  bool expanded() const { return _expanded; }
  void setExpanded(bool on);
  // Index of the first current message, or -1.
  int currentIndex() const { return _current; }
  QColor highlight() const;
  // The header's button: pauses, resumes or starts from the first track.
  void playAll();
  // The header's count and total, and its button's text; "" without a header.
  QString headerText() const;
  QString buttonText() const;
  // What a tap on a row does.
  void tap(const Message& message);
  // Follows the player; rows repaint only when what they show changed.
  void follow();

 private:
  friend class TrackRow;
  void _place();

  AppState& _app;
  QList<Message> _messages;
  bool _mine;
  double _width;
  QColor _title;
  QColor _detail;
  Options _options;
  bool _expanded = false;
  bool _placed = false;
  int _current = -1;
  TrackListHeader* _header = nullptr;
  QList<Hold*> _rows;
  QList<TrackRow*> _tracks;
  TrackListToggle* _toggle = nullptr;
};

// One painted row; "track" + the message id.
class TrackRow : public QWidget {
  Q_OBJECT
  friend class TrackList;

 public:
  static constexpr int kHeight = 54;
  static constexpr int kSeekHeight = 14;

  TrackRow(TrackList& list, Message message, QWidget* parent);
  const Message& message() const { return _message; }
  bool current() const { return _shown.current; }
  // The seek line's area, empty when it is not shown.
  QRectF seekArea() const;
  // Takes the player's state; repaints when it changed.
  void follow();
  // The title and details text as shown.
  const QString& title() const { return _titleText; }
  const QString& details() const { return _detailsText; }
  std::optional<double> dragPosition() const { return _drag; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Shown {
    bool current = false;
    bool playing = false;
    bool loading = false;
    bool seek = false;
    double progress = 0;
    qint64 position = 0;
    qint64 duration = 0;
    bool operator==(const Shown&) const = default;
  };
  Shown _read() const;
  void _layOut();
  QRectF _button() const;
  QRectF _more() const;
  double _textLeft() const;
  double _textRight() const;
  double _fraction(double x) const;

  TrackList& _list;
  Message _message;
  QString _key;
  Shown _shown;
  QString _titleText;
  QString _detailsText;
  QString _titleShown;  // elided
  QString _detailsShown;
  std::optional<QImage> _cover;  // null image: failed to decode
  qint64 _coverFile = -1;
  std::optional<double> _drag;
  bool _seeking = false;
  bool _morePressed = false;
  Animation* _glow;
  Animation* _spin;
};

class AudioAlbumCard : public QWidget {
  Q_OBJECT
 public:
  using OnMenu = std::function<void(const Message&, QPoint)>;

  static constexpr double kMaxWidth = 340;
  static constexpr double kWidthShare = 0.86;

  AudioAlbumCard(AppState& app, Chat chat, QList<Message> run, bool mine, double maxWidth, OnMenu onMenu,
                 QWidget* parent = nullptr);
  const QList<Message>& run() const { return _run; }
  TrackList* list() const { return _list; }
  // The card's width for the space available.
  double widthFor(double available) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _fit(int available);

  QList<Message> _run;
  bool _mine;
  double _maxWidth;
  QWidget* _box;
  TrackList* _list = nullptr;
  QLabel* _name = nullptr;
  QLabel* _caption = nullptr;
  QLabel* _time = nullptr;
  QWidget* _tick = nullptr;
  int _fitted = -1;
};

}  // namespace lk
