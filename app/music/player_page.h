#pragma once
// The full music player: a sheet over the whole window with the cover or the
// play queue, the scrub bar, the times, the transport and the library buttons.
// It keeps no playback state: it reads the one player and the music library.

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"

class QLabel;
class QToolButton;

namespace lk {

class AppState;
class Animation;
class Spinner;

namespace player_page {
inline constexpr double kHeight = 0.98;
inline constexpr double kRadius = 30;
inline constexpr int kCoverMin = 120;
inline constexpr int kCoverMax = 420;
inline constexpr double kPausedScale = 0.88;
inline constexpr int kCoverScaleMs = 380;
inline constexpr int kFadeMs = 500;
inline constexpr int kSwitchMs = 220;
inline constexpr double kBlurSigma = 40;
inline constexpr double kVeil = 0.45;
// The duration shown: the player's, else the message's own.
qint64 durationOf(qint64 reported, qint64 own);
// clamp(position / duration, 0, 1), 0 without a duration.
double fractionOf(qint64 position, qint64 duration);
// The right-hand time: "Loading…" or "n%" while loading, else "−m:ss" of what is left.
QString rightTime(bool loading, double progress, qint64 position, qint64 duration);
// "Playing list · n tracks".
QString queueCaption(int n);
}  // namespace player_page

// Opens the player over the window; completes when it closes.
QCoro::Task<> showPlayer(QWidget* context, AppState& app);

// The scrub bar, "player-line": taps seek at once, drags report the position
// and seek at release; without an on-change action it ignores input.
class Scrubber : public QWidget {
  Q_OBJECT
 public:
  using OnFraction = std::function<void(double)>;
  explicit Scrubber(QWidget* parent = nullptr);
  void set(double value, bool dragging, OnFraction onChange, OnFraction onChangeEnd);
  double value() const { return _value; }
  bool dragging() const { return _dragging; }
  bool active() const { return bool(_onChange); }
  // round(value × 100) + "%".
  QString valueText() const;
  QSize sizeHint() const override { return {200, 28}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  double _at(double x) const;
  double _value = 0;
  bool _dragging = false;
  OnFraction _onChange;
  OnFraction _onChangeEnd;
  bool _pressed = false;
  bool _moved = false;
  double _pressX = 0;
};

class PlayerCover;
class PlayerQueue;

class PlayerView : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerView(AppState& app, QWidget* parent = nullptr);
  bool listShown() const { return _list; }
  std::optional<double> dragPosition() const { return _drag; }
  // Nothing shows: no current message or one that is no audio track.
  bool empty() const { return _empty; }
  Scrubber* scrubber() const { return _scrubber; }
  QLabel* titleLabel() const { return _title; }
  QLabel* artistLabel() const { return _artist; }
  QLabel* leftTime() const { return _left; }
  QLabel* rightTime() const { return _right; }
  QToolButton* button(const QString& name) const;
  Spinner* spinner() const { return _spinner; }
  // Blurs of the backdrop made so far.
  int blurs() const { return _blurs; }
  // The cross-fade key of the backdrop: the cover's file id, 0 without one.
  qint64 backdropKey() const { return _backdropKey; }
  QSize sizeHint() const override;

  QCoro::Task<> _keep(Message message, bool intoAlbum = false);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _follow();
  void _backdrop(const std::optional<QByteArray>& picture, qint64 key);
  void _compose();

  AppState& _app;
  bool _list = false;
  std::optional<double> _drag;
  bool _empty = true;
  QWidget* _content;
  PlayerCover* _cover;
  PlayerQueue* _queue;
  QLabel* _title;
  QLabel* _artist;
  QToolButton* _keepButton;
  Scrubber* _scrubber;
  QLabel* _left;
  QLabel* _right;
  QToolButton* _previous;
  QToolButton* _play;
  QToolButton* _next;
  Spinner* _spinner;
  QToolButton* _shuffle;
  QToolButton* _album;
  QToolButton* _listButton;
  QToolButton* _repeat;
  Animation* _fade;
  qint64 _backdropKey = -1;
  qint64 _previousKey = -1;
  QImage _picture;  // decoded cover of the backdrop key
  QImage _blur;     // the backdrop of _blurKey
  QImage _oldBlur;  // fading out
  QSize _blurSize;
  qint64 _blurKey = -1;
  int _blurs = 0;
  QString _titleFull;
  // The backdrop with its veil and corners, made again only when what it shows changed.
  struct ComposedKey {
    bool empty = true;
    qint64 key = -2;
    qint64 previous = -2;
    double fade = -1;
    QSize size;
    double dpr = 0;
    bool operator==(const ComposedKey&) const = default;
  };
  QImage _composed;
  ComposedKey _composedFor;
};

}  // namespace lk
