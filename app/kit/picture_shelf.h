#pragma once
// Pictures for painted cells, made on worker threads at the size they are
// drawn and kept by key. A cell that finds nothing paints a placeholder and
// repaints when `ready` names its key; a cell that leaves the screen gives
// its wish up, so a picture scrolled past before its turn is never made.

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QRect>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace lk {

struct ShelfPicture {
  enum class Kind { drawn, broken, brokenAnimation };
  QImage image;  // device pixels, drawn unscaled
  Kind kind = Kind::drawn;
  // The width the file was decoded at (0: not decoded from a file).
  int decodedWidth = 0;
  // The part of image holding every pixel not fully see-through (null: all
  // of it); drawn unscaled, the rest leaves the pixels below as they are.
  QRect visible;
  // What to draw unscaled: the visible part, or all of image.
  QRect drawnPart() const { return visible.isNull() ? image.rect() : visible; }
};

// The smallest box holding every pixel of image that is not fully see-through
// (all of an image without alpha; one pixel of one that shows nothing).
QRect visibleBox(const QImage& image);

class PictureShelf : public QObject {
  Q_OBJECT
 public:
  using Make = std::function<ShelfPicture()>;

  PictureShelf(int costLimitKb, int threads, QObject* parent = nullptr);
  ~PictureShelf() override;

  // The kept picture of key, or null.
  const ShelfPicture* find(const QString& key) const { return _kept.object(key); }
  bool isPending(const QString& key) const { return _pending.contains(key); }
  // Wishes not yet answered (tests wait for none).
  int pendingCount() const { return int(_pending.size()); }

  // One more wish for key. True when the caller should start making it (it
  // is neither kept nor under way); the caller then calls run() or put().
  // A wish for the screen moves a key wished ahead of it to the front.
  bool want(const QString& key, bool ahead = false);
  // Gives a wish up; the last one given up drops the work not yet begun.
  void drop(const QString& key);
  // Makes the picture of a wished key on a worker: the newest wish for the
  // screen first (after a fast scroll the cells on screen go before the
  // ones passed on the way), then the wishes ahead, oldest first. Nothing
  // once every wish is given up.
  void run(const QString& key, Make make);
  // Ends the work on key with its picture: kept unless told not to (a
  // failed download is asked again next time), and said ready.
  void put(const QString& key, ShelfPicture picture, bool keepIt = true);

  // The widest file decode kept (benchmarks check it against the sizes asked).
  int widestDecode() const;
  // Forgets the kept pictures; work under way goes on (tests start afresh).
  void clear() { _kept.clear(); }

 Q_SIGNALS:
  void ready(const QString& key, const ShelfPicture& picture);

 private:
  struct Job {
    Make make;
    std::atomic<bool> wanted{true};
    std::atomic<bool> taken{false};
    int wishes = 0;
    bool ahead = false;
    bool queued = false;
  };

  void queue(const QString& key, const std::shared_ptr<Job>& job);
  // The next job a worker takes, taken off its queue; null when none (under _lock).
  std::pair<QString, std::shared_ptr<Job>> next();
  void pump();
  void keep(const QString& key, const ShelfPicture& picture);

  QCache<QString, ShelfPicture> _kept;
  QHash<QString, std::shared_ptr<Job>> _pending;
  QThreadPool _workers;
  int _threads;
  std::mutex _lock;
  std::deque<std::pair<QString, std::shared_ptr<Job>>> _screen;
  std::deque<std::pair<QString, std::shared_ptr<Job>>> _ahead;
  int _pumps = 0;
};

}  // namespace lk
