#pragma once
// The content of a video or round video message: the picture with its length
// or size chip and play sign, or a round muted loop with its progress ring.
// Videos are played from a local copy: the whole download of a server file,
// the opened copy of a sealed one, or the file of a message not yet sent.

#include <QHash>
#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "media/video_frame.h"

namespace lk {

class AppState;
class Spinner;
class UploadRing;
class VideoPlayer;

namespace video_bubble {

inline constexpr double kWidth = 280;
inline constexpr double kMinWidth = 200;
inline constexpr double kMaxHeight = 360;
inline constexpr double kMinHeight = 150;
inline constexpr double kFallbackAspect = 4.0 / 3.0;
inline constexpr int kRoundSide = 220;
inline constexpr int kRoundPicture = 212;
inline constexpr double kRingWidth = 3;
inline constexpr double kPlayDisc = 48;
inline constexpr double kChipInset = 8;
inline constexpr double kRoundChipBottom = 30;
inline constexpr std::chrono::milliseconds kOpenLimit{20'000};

// The size of a regular video bubble: width clamped to 200..280, height to
// 150..360; a tall video narrows unless fixed. Aspects that are not above 0 and
// finite count as 4/3.
QSizeF videoBox(std::optional<double> aspect, bool fixed, double width = kWidth);

}  // namespace video_bubble

class VideoBubble : public QWidget {
  Q_OBJECT
 public:
  VideoBubble(AppState& app, Message message, bool round, int width, bool fixedWidth,
              QWidget* parent = nullptr);
  ~VideoBubble() override;

  bool round() const { return _round; }
  bool failed() const { return _failed; }
  bool waiting() const { return _waiting; }
  VideoPlayer* player() const { return _player.get(); }
  const Message& message() const { return _message; }
  // The aspect the box is sized by: the player's, else the remembered one.
  std::optional<double> aspect() const;
  // The text of the chip (regular: length or size; round: the muted length).
  QString chipText() const;
  // Position / length while the round video has sound, else 0.
  double ringValue() const;

  // The aspect ratio remembered for a file id by any bubble whose player opened.
  static std::optional<double> shapeOf(qint64 fileId);

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return !_round; }
  int heightForWidth(int width) const override;

 Q_SIGNALS:
  // The player opened or failed.
  void settled();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QCoro::Task<> _load();
  void _tap();
  void _drop();
  void _onTick();
  void _sync();
  void _paintRound(QPainter& p);
  void _paintRegular(QPainter& p);
  QImage _roundFrame(QSizeF size, double dpr) const;

  // File id → width / height of its video; filled by every bubble whose player
  // opened and never cleared.
  static QHash<qint64, double> _shapes;

  AppState& _app;
  Message _message;
  std::optional<qint64> _pressedAt;  // app clock ms of the left press
  bool _round;
  int _width;
  bool _fixed;
  std::unique_ptr<VideoPlayer> _player;
  bool _failed = false;
  bool _waiting = false;
  int _loads = 0;
  Spinner* _spinner = nullptr;
  UploadRing* _ring = nullptr;
  mutable QImage _disc;
  mutable video_frame::DiscMask _mask;
};

}  // namespace lk
