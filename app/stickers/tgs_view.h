#pragma once
// Animated stickers (TGS: a gzip-compressed Lottie document). The decoded
// animations are shared through a process-wide cache keyed by server and
// file id; each view plays its sticker twice and rests on the middle frame.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/platform.h"
#include "core/models.h"
#include "kit/completer.h"
#include "kit/fit.h"
#include "kit/motion.h"

namespace lk {

class MediaSource;

// A decoded Lottie animation.
class TgsComposition {
 public:
  // An animation of the engines library (lk_lottie_load) and the free it comes with.
  TgsComposition(std::shared_ptr<void> animation);
  double frameRate() const { return _frameRate; }
  size_t totalFrames() const { return _totalFrames; }
  std::chrono::milliseconds duration() const;
  QSize size() const { return _size; }
  // The frame number at t (0..1 of the animation).
  size_t frameAt(double t) const;
  // The frame at t rendered into px pixels. Safe from any thread; renders of
  // one composition take turns. started runs on the rendering thread when the
  // frame's work begins. Nothing once the composition is spent, or when the
  // frame took more memory than kFrameMemory (which spends it).
  QImage render(double t, const QSize& px, const std::function<void()>& started = {}) const;
  // A frame went over the work budget: no more frames are rendered and views
  // show the fallback. Safe from any thread.
  bool spent() const { return _spent; }
  void spend() const { _spent = true; }

 private:
  std::shared_ptr<void> _animation;
  mutable std::mutex _rendering;
  mutable std::atomic<bool> _spent{false};
  // The frame size (width and height in one key) whose memory was measured.
  mutable std::atomic<qint64> _measured{-1};
  double _frameRate = 0;
  double _seconds = 0;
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

// Bounds on a document before rlottie sees it: past them its parser and
// renderer recurse off the stack or spin for seconds. Real stickers stay far
// below (a few dozen levels, repeaters of tens, a few thousand elements).
inline constexpr int kMaxDepth = 256;
// Also the bound on the product of repeaters nested in each other.
inline constexpr double kMaxRepeaterCopies = 1000;
// Objects with a "ty" member: layers, shapes, effects.
inline constexpr int kMaxElements = 10000;

// The shapes one frame may draw, counted through repeaters and pre-composition
// references (see drawnShapes): past this a frame takes seconds and gigabytes.
inline constexpr double kMaxDrawnShapes = 50'000;

// The work one frame of a document that passed the bounds may take on its
// worker, in real time from the start of its rendering, and the heap it may add (loading
// the document, or the first frame at a size). Past either its result is
// dropped and the sticker shows its fallback. Real stickers take milliseconds
// and a few megabytes.
inline constexpr std::chrono::milliseconds kFrameTime{2000};
inline constexpr qint64 kFrameMemory = qint64(256) * 1024 * 1024;

enum class Verdict { fine, malformed, tooDeep, tooManyCopies, tooManyElements, tooMuchWork };
const char* describe(Verdict v);
// One pass over the JSON text: nesting outside strings, repeater copy counts
// ("ty":"rp" with "c"), and the element total.
Verdict inspect(QByteArrayView json);
// The items one frame of the document draws (a shape, fill or stroke each): a
// group's items, times the copies of each repeater for what comes before it in
// its group, and a pre-composition layer as often as its asset's layers draw,
// so nested repeaters and chains of references multiply. Infinite for a
// reference cycle; counting stops once past kMaxDrawnShapes. For a document
// that passed inspect().
double drawnShapes(QByteArrayView json);

// The Lottie document: gunzipped when the bytes begin with 0x1F 0x8B, else
// as they are. Nothing when the gzip data is corrupt or inflates past cap.
std::optional<QByteArray> unpack(const QByteArray& bytes, qsizetype cap = kMaxInflated);
// The animation of the file's bytes, or null.
TgsResult decode(const QByteArray& bytes);
// The frame rendered on a worker; nothing when it went over the budget (the
// composition is then spent and a late result is dropped). On the UI thread.
QCoro::Task<QImage> renderOnWorker(TgsResult composition, double t, QSize px);

// The cache entry of the file, started when absent.
Completer<TgsResult> _compose(MediaSource* app, const FileRef& file);
int cacheSize();
bool isCached(const QString& server, qint64 fileId);
void clearCache();
// Runs on the rendering thread as part of each frame's work, once its time
// and memory are counted (tests).
void _onRender(std::function<void()> hook);
// Runs where an animation was freed, after it (tests). Freed off the UI thread.
void _onRelease(std::function<void()> hook);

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
  // A finished frame is there to paint; a frame is being rendered (tests).
  bool hasFrame() const { return !_frame.isNull(); }
  bool isRendering() const { return _rendering; }
  const FileRef& file() const { return _file; }
  // Shows another sticker; what is under way for the old one is dropped.
  void setFile(FileRef file);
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
  // The size and number of the frame at t for the current size, or nothing.
  std::optional<std::pair<QSize, size_t>> wanted(const TgsComposition& composition, double t) const;
  // Starts rendering the wanted frame on a worker unless one is under way.
  void requestFrame();
  // The composition went over its budget: the view shows the fallback.
  void fallBack();
  QCoro::Task<> renderFrame(TgsResult composition, double t, QSize px, double dpr, size_t no,
                            quint64 generation);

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
  // The frame finished last, drawn until the next one is ready. Frames are
  // rendered on a worker, one at a time; a result from before the document
  // changed (another generation) is dropped.
  QImage _frame;
  size_t _frameNo = 0;
  bool _rendering = false;
  Generation _generation;
  // The document is known and its first frame, if any was wanted, is drawn.
  bool _settled = false;
};

}  // namespace lk
