#pragma once
// The mini player of section headers: the now-playing disc with its ring,
// the floating panel a tap on it opens, and the "Return to the call" face.

#include <QColor>
#include <QImage>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

class QHBoxLayout;
class QLabel;
class QPainter;
class QToolButton;

namespace lk {

class AppState;
class Animation;
class Spinner;

namespace mini_player {
inline constexpr double kPressed = 0.9;
inline constexpr int kPanelEdge = 12;
inline constexpr int kPanelGap = 8;
inline constexpr int kPanelMaxWidth = 320;
inline constexpr int kPanelIn = 180;  // ms
inline constexpr QRgb kCallGreen = 0xFF34C759;
// clamp(position / duration, 0, 1) with a known duration, else 0.
double fraction(qint64 position, qint64 duration);
// The panel's width in a window of this width.
int panelWidth(int windowWidth);
// A picture's bytes decoded to fit side × side device pixels; null when they do not decode.
QImage decodeCover(const QByteArray& bytes, int side);
// A row of two times, one at either end, at px pixels in the placeholder colour.
QHBoxLayout* timeRow(QLabel* left, QLabel* right, int px, int weight);
}  // namespace mini_player

// A music track is loaded or loading in the one player (never a voice message).
bool musicShows(AppState& app);

// The ring of the disc: a faint full circle, the played arc in the accent
// from 12 o'clock clockwise.
struct Ring {
  double progress = 0;
  double stroke = 2;
  QColor played;
  QColor track;
  void paint(QPainter& p, const QRectF& box) const;
  // A repaint is due when the progress or a colour changed.
  bool shouldRepaint(const Ring& old) const {
    return old.progress != progress || old.played != played || old.track != track;
  }
};

class DiscFace;

// The now-playing disc: "Return to the call" while a group call is put away,
// the playing track while music shows, else an empty box that takes no room
// (its outer spacing included).
class NowPlayingDisc : public QWidget {
  Q_OBJECT
 public:
  enum class Face { none, call, music };
  NowPlayingDisc(AppState& app, double size, double spacing = 0, QWidget* parent = nullptr);
  bool showing() const { return _shown.face != Face::none; }
  Face face() const { return _shown.face; }
  double progress() const { return _shown.progress; }
  bool spinning() const;
  // How often the face was painted (repaints only follow changes).
  int paints() const { return _paints; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  friend class DiscFace;
  struct Shown {
    Face face = Face::none;
    double progress = 0;
    bool playing = false;
    bool loading = false;
    qint64 cover = -1;  // file id of the cover, -1 without one
    QString title;
    bool operator==(const Shown&) const = default;
  };
  Shown _read() const;
  void _follow();
  void _tap();
  void _hold();

  AppState& _app;
  double _size;
  double _spacing;
  Shown _shown;
  QImage _cover;  // null: the plain fill
  qint64 _coverFor = -2;
  QWidget* _press;
  DiscFace* _face;
  Spinner* _spinner;
  int _paints = 0;
};

// The panel's content: title row, progress, times and the transport buttons.
class NowPlayingPanel : public QWidget {
  Q_OBJECT
 public:
  NowPlayingPanel(AppState& app, int width, std::function<void()> onOpen, std::function<void()> onClose,
                  QWidget* parent = nullptr);
  QLabel* titleLabel() const { return _title; }
  QLabel* timeLabel() const { return _time; }
  QLabel* lengthLabel() const { return _length; }
  double fraction() const { return _fraction; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _follow();
  AppState& _app;
  QWidget* _card;
  QWidget* _row;
  QLabel* _coverView;
  QLabel* _title;
  QLabel* _artist;
  QWidget* _bar;
  QLabel* _time;
  QLabel* _length;
  QToolButton* _previous;
  QToolButton* _play;
  QToolButton* _next;
  double _fraction = 0;
  qint64 _coverFor = -2;
};

// Opens the panel next to disc; completes when it closes. A disc that is not
// laid out opens nothing.
QCoro::Task<> _showPanel(QWidget* disc, AppState& app);

}  // namespace lk
