/*
 * Makes pictures on a small pool of workers and hands them back to the shelf's own thread. want()
 * counts the wishes for a key and tells the first caller to supply the work through run() or
 * put(); run() queues a job, a pump takes it, and a queued call brings the picture back to be kept
 * and announced. _pending and _kept have no lock, so the public methods belong on the shelf's
 * thread. The two queues and _pumps are shared with the workers and guarded by _lock.
 */
#include "kit/picture_shelf.h"

#include <QMetaObject>

#include <algorithm>

namespace lk {

PictureShelf::PictureShelf(int costLimitKb, int threads, QObject* parent)
    : QObject(parent), _kept(costLimitKb), _threads(std::max(1, threads)) {
  _workers.setMaxThreadCount(_threads);
}

PictureShelf::~PictureShelf() {
  {
    // Jobs still queued are marked unwanted so that next() skips them. Those already being made
    // run to their end, and the wait below keeps the members alive until the pumps have left.
    const std::lock_guard<std::mutex> hold(_lock);
    for (const auto& [key, job] : _screen)
      job->wanted = false;
    for (const auto& [key, job] : _ahead)
      job->wanted = false;
  }
  _workers.waitForDone();
}

bool PictureShelf::want(const QString& key, bool ahead) {
  if (_kept.contains(key)) return false;
  std::shared_ptr<Job>& job = _pending[key];
  if (!job) {
    job = std::make_shared<Job>();
    job->wishes = 1;
    job->ahead = ahead;
    return true;
  }
  ++job->wishes;
  if (!ahead && job->ahead) {
    // The job now sits in both queues, and its taken flag lets just one entry through. If run()
    // has not come yet, the changed ahead flag alone will send it to the screen queue.
    job->ahead = false;
    // Queued behind the screen's work: queued again in front (a worker takes it once).
    if (job->queued) queue(key, job);
  }
  return false;
}

void PictureShelf::drop(const QString& key) {
  const auto it = _pending.find(key);
  if (it == _pending.end() || --(*it)->wishes > 0) return;
  (*it)->wanted = false;
  // A later wish for the key starts a new job, even if a worker is still busy with this one.
  _pending.erase(it);
}

void PictureShelf::run(const QString& key, Make make) {
  const std::shared_ptr<Job> job = _pending.value(key);
  if (!job || job->queued) return;
  job->make = std::move(make);
  job->queued = true;
  queue(key, job);
}

void PictureShelf::queue(const QString& key, const std::shared_ptr<Job>& job) {
  const std::lock_guard<std::mutex> hold(_lock);
  (job->ahead ? _ahead : _screen).emplace_back(key, job);
  // No job is stranded when all pumps are running: a pump gives up its place under the same lock
  // under which it found both queues empty.
  if (_pumps < _threads) {
    ++_pumps;
    _workers.start([this] { pump(); });
  }
}

std::pair<QString, std::shared_ptr<PictureShelf::Job>> PictureShelf::next() {
  while (!_screen.empty()) {
    auto entry = std::move(_screen.back());
    _screen.pop_back();
    if (entry.second->wanted && !entry.second->taken.exchange(true)) return entry;
  }
  while (!_ahead.empty()) {
    auto entry = std::move(_ahead.front());
    _ahead.pop_front();
    if (entry.second->wanted && !entry.second->taken.exchange(true)) return entry;
  }
  return {};
}

void PictureShelf::pump() {
  for (;;) {
    std::pair<QString, std::shared_ptr<Job>> entry;
    {
      const std::lock_guard<std::mutex> hold(_lock);
      entry = next();
      if (!entry.second) {
        --_pumps;
        return;
      }
    }
    const QString key = entry.first;
    const std::shared_ptr<Job> job = entry.second;
    // Runs without the lock, so other workers can take jobs and the shelf can queue more
    // meanwhile.
    ShelfPicture picture = job->make();
    if (picture.visible.isNull() && !picture.image.isNull()) picture.visible = visibleBox(picture.image);
    // Jobs are compared, not just keys: if the key was dropped and wished again meanwhile, the
    // newer job stays pending.
    QMetaObject::invokeMethod(
        this,
        [this, key, job, picture = std::move(picture)] {
          // A wish given up while it was made: kept all the same.
          if (_pending.value(key) == job) _pending.remove(key);
          keep(key, picture);
          Q_EMIT ready(key, picture);
        },
        Qt::QueuedConnection);
  }
}

void PictureShelf::put(const QString& key, ShelfPicture picture, bool keepIt) {
  _pending.remove(key);
  if (keepIt) keep(key, picture);
  Q_EMIT ready(key, picture);
}

void PictureShelf::keep(const QString& key, const ShelfPicture& picture) {
  // The cost is in KB, at least 1: a 200 by 100 picture of 4 bytes a pixel costs 78. The cache
  // owns this copy and may delete it at once if it exceeds the limit, so ready() is given the
  // caller's picture instead.
  _kept.insert(key, new ShelfPicture(picture), std::max<qsizetype>(1, picture.image.sizeInBytes() / 1024));
}

QRect visibleBox(const QImage& image) {
  if (!image.hasAlphaChannel() || image.isNull()) return image.rect();
  const QImage argb =
      image.format() == QImage::Format_ARGB32_Premultiplied || image.format() == QImage::Format_ARGB32
          ? image
          : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Pixels showing at (3, 1) and (5, 2) give left 3, top 1, right 5 and bottom 2, a box 3 wide and
  // 2 high.
  int top = -1, bottom = -1, left = argb.width(), right = -1;
  for (int y = 0; y < argb.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    int first = -1, last = -1;
    for (int x = 0; x < argb.width(); ++x) {
      if (qAlpha(line[x]) != 0) {
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first < 0) continue;
    if (top < 0) top = y;
    bottom = y;
    left = std::min(left, first);
    right = std::max(right, last);
  }
  // A null box would mean all of the image to drawnPart(), so an empty picture gets a single
  // see-through pixel.
  if (top < 0) return {0, 0, 1, 1};
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

int PictureShelf::widestDecode() const {
  int widest = 0;
  for (const QString& key : _kept.keys())
    widest = std::max(widest, _kept.object(key)->decodedWidth);
  return widest;
}

}  // namespace lk
