#pragma once
// Albums: which neighbouring messages of a chat form one run, the tile rows
// of a picture run, its bubble, and the full-screen picture viewer.

#include <QHash>
#include <QList>
#include <QPoint>
#include <QString>
#include <QTransform>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "core/models.h"
#include "kit/motion.h"

namespace lk {

class AppState;

namespace album {

// Audio tracks without an album mark join when at most this far apart.
inline constexpr qint64 kTrackGapMs = 20'000;

// The album key of a message; empty: the message belongs to no run.
QString albumOf(const Message& message);
// The first and last index of the run that holds list[index].
std::pair<int, int> albumRun(const QList<Message>& list, int index);
// Tiles of each row, top row first.
QList<int> albumRows(int tiles);
// The bubble's width for the width available to it: 82 % of it, at most 360.
double bubbleWidth(double room);
// The height of a row of tiles in a bubble of the given width.
double rowHeight(int tiles, double width);

inline constexpr double kWidthShare = 0.82;
inline constexpr double kMaxWidth = 360;
inline constexpr double kTileGap = 2;
inline constexpr double kRadius = 14;
inline constexpr double kDragFade = 320;
inline constexpr double kCloseDrag = 110;
inline constexpr double kCloseSpeed = 900;
inline constexpr double kMinZoom = 0.8;
inline constexpr double kMaxZoom = 6;
inline constexpr double kZoomedAbove = 1.02;
inline constexpr double kDoubleTapZoom = 2.5;
inline constexpr int kCaptionLines = 6;
inline constexpr auto kFadeIn = std::chrono::milliseconds(200);
inline constexpr auto kFadeOut = std::chrono::milliseconds(180);
inline constexpr auto kChromeFade = std::chrono::milliseconds(160);
inline constexpr auto kPageTurn = std::chrono::milliseconds(220);

// Opens the picture viewer over pictures at message; nothing when it is not among them.
void showPictures(QWidget* context, AppState& app, const QList<Message>& pictures, const Message& message);

}  // namespace album

// The bubble of a run of pictures and videos: a grid of tiles in a rounded
// bubble, the caption and time below or the time on a chip over the tiles.
class AlbumBubble : public QWidget {
  Q_OBJECT
 public:
  using OnMenu = std::function<void(const Message&, QPoint)>;
  using OnOpen = std::function<void(const Message&)>;

  AlbumBubble(AppState& app, Chat chat, QList<Message> run, bool mine, double maxWidth, OnMenu onMenu,
              OnOpen onOpen, QWidget* parent = nullptr);
  const QList<Message>& run() const { return _run; }
  bool mine() const { return _mine; }
  // Runs the open action with the run's message at index (a tile tap).
  void openAt(int index);

  const QString& caption() const { return _caption; }
  // The bubble's box and the tiles' boxes, in this widget, for the current width.
  QRectF bubbleRect() const { return _bubble; }
  const QList<QRectF>& tileRects() const { return _tiles; }
  QWidget* tile(int index) const { return _tileViews.value(index); }
  QWidget* timeRow() const { return _time; }
  bool timeOnChip() const { return _caption.isEmpty(); }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Layout {
    QRectF bubble;
    QList<QRectF> tiles;
    QRectF caption;
    double height = 0;
  };
  Layout _measure(double width) const;
  void _place();
  QWidget* _makeTile(AppState& app, const Message& message);

  AppState& _app;
  Chat _chat;
  QList<Message> _run;
  bool _mine;
  double _maxWidth;
  OnMenu _onMenu;
  OnOpen _onOpen;
  QString _caption;
  QRectF _bubble;
  QList<QRectF> _tiles;
  QRectF _captionBox;
  QList<QWidget*> _tileViews;
  QWidget* _time = nullptr;
  QWidget* _chip = nullptr;
};

class FileImageView;

// A view that zooms and pans its child: pinch (native gestures), Ctrl+wheel
// about the pointer, a drag to pan within the picture, a double click to
// zoom to 2.5× about the point and back.
class Zoomable : public QWidget {
  Q_OBJECT
 public:
  Zoomable(QWidget* child, std::function<void(bool)> onZoom, QWidget* parent = nullptr);
  const QTransform& transform() const { return _transform; }
  void setTransform(const QTransform& t);
  // The largest scale factor of the transformation.
  double scale() const;
  QWidget* child() const { return _child; }
  // Called when a double click lands, before the zoom changes.
  void setOnDoubleTap(std::function<void()> f) { _onDoubleTap = std::move(f); }
  // Zooms by factor about a point of this view, kept within 0.8..6.
  void zoomBy(double factor, QPointF about);

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void _apply();
  QTransform _clamped(QTransform t) const;

  QWidget* _child;
  std::function<void(bool)> _onZoom;
  std::function<void()> _onDoubleTap;
  QTransform _transform;
  QPointF _doubleTapAt;
  std::optional<QPointF> _panFrom;
  bool _lastZoomed = false;
};

// The full-screen, paged picture viewer.
class PictureViewer : public QWidget {
  Q_OBJECT
 public:
  PictureViewer(AppState& app, QList<Message> pictures, int index, QWidget* parent = nullptr);
  ~PictureViewer() override;

  int at() const { return _at; }
  double dragOffset() const { return _drag; }
  double backgroundOpacity() const;
  bool chromeVisible() const { return _chrome; }
  bool zoomed() const { return _zoomed; }
  QString counter() const;
  QString senderName() const;
  QString dateText() const;
  QString captionText() const;
  // The page of index while it is built, else nullptr.
  Zoomable* page(int index) const { return _pages.value(index); }
  QWidget* closeButton() const;
  // Where the top bar draws its close key, in the viewer's coordinates.
  QRect closeBox() const;
  // Goes to a page (clamped); the zoom of the others resets.
  void goTo(int index);

 Q_SIGNALS:
  void closeRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _ensurePages();
  void _placePages();
  void _setZoomed(bool zoomed);
  void _toggleChrome();
  void _syncChrome();

  AppState& _app;
  QList<Message> _pictures;
  int _at;
  double _pageOffset;  // the page shown at the left edge, fractional while turning
  double _drag = 0;
  bool _chrome = true;
  bool _zoomed = false;
  QHash<int, Zoomable*> _pages;

  enum class Axis { none, vertical, horizontal };
  Axis _axis = Axis::none;
  bool _pressed = false;
  QPointF _pressAt;
  QPointF _last;
  qint64 _lastAt = 0;
  double _speed = 0;  // points per second along the drag's axis
  Timer _tapWait;
  bool _secondPress = false;

  class Chrome;
  Chrome* _top = nullptr;
  Chrome* _caption = nullptr;
  Animation* _chromeFade = nullptr;
  Animation* _turn = nullptr;
  double _turnFrom = 0;
  double _turnTo = 0;
};

}  // namespace lk
