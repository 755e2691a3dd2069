#pragma once
// Animated stickers (TGS: a gzip-compressed Lottie document). The decoded
// animations are shared through a process-wide cache keyed by server and
// file id; each view plays its sticker twice and rests on the middle frame.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "kit/completer.h"
#include "kit/fit.h"
#include "kit/motion.h"

namespace rlottie {
class Animation;
}

namespace lk {

class MediaSource;

// A decoded Lottie animation.
class TgsComposition {
 public:
  TgsComposition(std::shared_ptr<rlottie::Animation> animation);
  double frameRate() const { return _frameRate; }
  size_t totalFrames() const { return _totalFrames; }
  std::chrono::milliseconds duration() const;
  QSize size() const { return _size; }
  // The frame number at t (0..1 of the animation).
  size_t frameAt(double t) const;
  // The frame at t rendered into px pixels.
  QImage render(double t, const QSize& px) const;

 private:
  std::shared_ptr<rlottie::Animation> _animation;
  double _frameRate = 0;
  size_t _totalFrames = 0;
  QSize _size;
};

using TgsResult = std::shared_ptr<const TgsComposition>;  // null: the sticker failed

namespace tgs_view {

// Other people's stickers are inflated to at most this many bytes.
inline constexpr qsizetype kMaxInflated = 4 * 1024 * 1024;
inline constexpr int kCacheLimit = 80;
inline constexpr int kCacheKeep = 40;
inline constexpr int kPlays = 2;
inline constexpr double kRest = 0.5;

// The Lottie document: gunzipped when the bytes begin with 0x1F 0x8B, else
// as they are. Nothing when the gzip data is corrupt or inflates past cap.
std::optional<QByteArray> unpack(const QByteArray& bytes, qsizetype cap = kMaxInflated);
// The animation of the file's bytes, or null.
TgsResult decode(const QByteArray& bytes);

// The cache entry of the file, started when absent.
Completer<TgsResult> _compose(MediaSource* app, const FileRef& file);
int cacheSize();
bool isCached(const QString& server, qint64 fileId);
void clearCache();

// Makes TgsView the sticker view of FileImageView; called once at start-up.
void registerStickerView();

}  // namespace tgs_view

class TgsView : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kFallbackIcon = 28;
  static constexpr double kFallbackOpacity = 0.38;

  TgsView(MediaSource* app, FileRef file, bool autoplay, BoxFit fit = BoxFit::contain,
          QWidget* parent = nullptr);

  enum class State { loading, failed, ready };
  State state() const;
  // The controller's value: 0..1 through the animation.
  double value() const { return _c.value(); }
  bool isPlaying() const { return _runsLeft > 0; }
  // Runs completed since the view started (tests).
  int runsDone() const { return _runsDone; }
  const FileRef& file() const { return _file; }
  QSize sizeHint() const override;

 Q_SIGNALS:
  void ready();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QCoro::Task<> start();
  void _play();
  void onFinished();

  MediaSource* _app;
  FileRef _file;
  bool _autoplay;
  BoxFit _fit;
  Animation _c;
  Completer<TgsResult> _entry;
  TgsResult _composition;
  int _runsLeft = 0;
  int _runsDone = 0;
  bool _pressed = false;
  // The frame drawn last, reused while the view rests or repaints.
  QImage _frame;
  size_t _frameNo = 0;
};

}  // namespace lk
