/*
 * Draws round avatars with the help of two process-wide caches: decoded pictures in
 * AvatarPictures, by URL and pixel width, and finished faces in _faceImage. Painting drives it
 * all: paintEvent builds the picture key, requests the download once and draws whatever face is at
 * hand. The download is decoded on a worker, stored and announced by changed, at which the avatars
 * that asked for that key repaint. A picture not yet loaded leaves the face blank; letters appear
 * only when there is no key or the download failed.
 */
#include "kit/avatar.h"

#include <QBuffer>
#include <QCache>
#include <QDebug>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "base/errors.h"
#include "base/workers.h"
#include "kit/icons.h"
#include "kit/media_source.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace {

constexpr quint32 kFnvOffset = 0x811C9DC5u;
constexpr quint32 kFnvPrime = 16777619u;
constexpr int kLetterWeight = 600;

// The picture scaled down to width pixels, keeping its aspect ratio.
QImage decodeToWidth(const QByteArray& bytes, int width) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  // Smaller pictures keep their size. At width 80, a 1000 x 500 picture becomes 80 x 40; a 3000 x
  // 10 one would round to height 0, so the minimum of 1 keeps the size valid.
  if (size.isValid() && width > 0 && size.width() > width) {
    reader.setScaledSize(
        QSize(width, std::max(1, int(std::lround(double(size.height()) * width / size.width())))));
  }
  return reader.read();
}

}  // namespace

Avatar::Avatar(MediaSource* source, QString name, qint64 userId, std::optional<qint64> pictureFileId,
               double size, bool online, bool saved, QWidget* parent)
    : QWidget(parent),
      _source(source),
      _name(std::move(name)),
      _userId(userId),
      _fileId(pictureFileId),
      _size(size),
      _online(online),
      _saved(saved) {
  const int s = int(std::ceil(size));
  setFixedSize(s, s);
  setAccessibleName(_name);
  // The signal reaches every avatar, so the key test spares the others a repaint.
  connect(&AvatarPictures::instance(), &AvatarPictures::changed, this, [this](const QString& key) {
    if (key == _requested) update();
  });
}

void Avatar::setPerson(QString name, qint64 userId, std::optional<qint64> pictureFileId, bool online,
                       bool saved) {
  _name = std::move(name);
  _userId = userId;
  _fileId = pictureFileId;
  _online = online;
  _saved = saved;
  // Its picture is asked for again, as by a new avatar.
  _requested.clear();
  _face = QImage();
  setAccessibleName(_name);
  update();
}

qint64 Avatar::_stableHash(const QString& name) {
  // The unsigned product wraps modulo 2^32 and the mask then clears the top bit. Changing any of
  // these steps would change which colours a name gets.
  quint32 h = kFnvOffset;
  for (const QChar c : name) {
    h = (h ^ quint32(c.unicode())) * kFnvPrime;
    h &= 0x7FFFFFFFu;
  }
  return qint64(h);
}

int Avatar::pairIndex(const QString& name, qint64 userId) {
  const QString trimmed = name.trimmed();
  // A blank name falls back to the id. With seven pairs, id -9 leaves the remainder -2, which
  // becomes index 2.
  const qint64 seed = trimmed.isEmpty() ? userId : _stableHash(trimmed);
  // The absolute value of the smallest 64-bit number does not exist; its remainder is the same either way.
  const qint64 r = seed % qint64(kPairs.size());
  return int(r < 0 ? -r : r);
}

QSize Avatar::sizeHint() const {
  const int s = int(std::ceil(_size));
  return {s, s};
}

// An empty key means there is no picture to ask for. The width is part of the key, so one URL
// shown at two pixel ratios has two entries.
QString Avatar::pictureKey(int width) const {
  if (!_fileId || !_source) return {};
  const QString url = _source->fileUrl(*_fileId);
  if (url.isEmpty()) return {};
  return url + QLatin1Char('@') + QString::number(width);
}

Avatar::Face Avatar::face() const {
  if (_saved) return Face::saved;
  // The width must be rounded as in paintEvent, or this would look up the state of another key.
  return faceFor(pictureKey(int(std::lround(devicePixelRatioF() * _size))));
}

Avatar::Face Avatar::faceFor(const QString& key) const {
  if (_saved) return Face::saved;
  if (!key.isEmpty() && AvatarPictures::instance().state(key) != AvatarPictures::State::failed)
    return Face::picture;
  return Face::letters;
}

void Avatar::paintLetters(QPainter& p, const QRectF& box) const {
  const auto& pair = kPairs[size_t(pairIndex(_name, _userId))];
  QLinearGradient g(box.topLeft(), box.bottomRight());
  g.setColorAt(0, QColor::fromRgba(pair.first));
  g.setColorAt(1, QColor::fromRgba(pair.second));
  p.setBrush(g);
  p.setPen(Qt::NoPen);
  p.drawEllipse(box);
  QFont f = font();
  f.setPixelSize(std::max(1, int(std::lround(kLetterSize * _size))));
  f.setWeight(QFont::Weight(kLetterWeight));
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(box, Qt::AlignCenter, widgets::initials(_name));
}

QImage Avatar::_faceImage(const QString& pictureKey) const {
  // Faces are drawn once per look and size and then copied: a scrolled list
  // repaints dozens a frame, and antialiased round fills are dear.
  static QCache<QString, QImage> faces(kFaceCacheBytes);
  const double dpr = devicePixelRatioF();
  const Face kind = faceFor(pictureKey);
  QImage picture;
  if (kind == Face::picture) {
    picture = AvatarPictures::instance().image(pictureKey);
    // Nothing while it loads.
    if (picture.isNull()) return {};
  }
  // The image's cacheKey changes when a picture is decoded again, so a new download under the same
  // URL does not reuse the old face.
  const qint64 pictureStamp = kind == Face::picture ? picture.cacheKey() : 0;
  // The font counts only for letters, the one face with text. Name and id are not compared because
  // setPerson empties _face.
  if (!_face.isNull() && _faceKind == kind && _facePicture == pictureStamp && _faceDpr == dpr &&
      (kind != Face::letters || _faceFont == font()))
    return _face;
  const auto kept = [&](const QImage& face) {
    _face = face;
    _faceKind = kind;
    _facePicture = pictureStamp;
    _faceDpr = dpr;
    _faceFont = font();
    return face;
  };
  // Whatever the drawing below depends on must be in this key, or avatars would share a wrong
  // face. Letters use the colour index and initials instead of the name, so two people who agree
  // in both share one image.
  QString key = QString::number(int(kind)) + QLatin1Char('|') + QString::number(_size) + QLatin1Char('|') +
                QString::number(dpr) + QLatin1Char('|');
  switch (kind) {
    case Face::saved:
      break;
    case Face::picture:
      key += pictureKey + QLatin1Char('|') + QString::number(picture.cacheKey());
      break;
    case Face::letters:
      key += QString::number(pairIndex(_name, _userId)) + QLatin1Char('|') + widgets::initials(_name) +
             QLatin1Char('|') + font().key();
      break;
  }
  // The cache owns the image behind this pointer and may delete it at a later insert, so it is
  // copied at once.
  if (const QImage* hit = faces.object(key)) return kept(*hit);
  const int side = int(std::ceil(_size * dpr));
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  // With the ratio set, the painter works in logical units: size 40 at ratio 1.5 gives 60 pixels a
  // side, while box stays 40 wide.
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box(0, 0, _size, _size);
  switch (kind) {
    case Face::saved: {
      QLinearGradient g(box.topLeft(), box.bottomRight());
      g.setColorAt(0, QColor::fromRgba(kSavedStops[0]));
      g.setColorAt(0.45, QColor::fromRgba(kSavedStops[1]));
      g.setColorAt(1, QColor::fromRgba(kSavedStops[2]));
      p.setBrush(g);
      p.setPen(Qt::NoPen);
      p.drawEllipse(box);
      icons::paint(p, box, QStringLiteral("bookmark"), kSavedIcon * _size, Qt::white);
      break;
    }
    case Face::picture: {
      QPainterPath clip;
      clip.addEllipse(box);
      p.setClipPath(clip);
      const QSizeF src(picture.width(), picture.height());
      // The larger ratio makes the picture cover the circle. A 200 x 100 picture in a box of 40
      // takes 0.4, is drawn 80 x 40 and loses 20 on the left and right.
      const double scale = std::max(box.width() / src.width(), box.height() / src.height());
      const QSizeF drawn(src.width() * scale, src.height() * scale);
      p.drawImage(QRectF(box.center().x() - drawn.width() / 2, box.center().y() - drawn.height() / 2,
                         drawn.width(), drawn.height()),
                  picture);
      break;
    }
    case Face::letters:
      paintLetters(p, box);
      break;
  }
  p.end();
  // The cache takes ownership of the copy. The cost is capped because QCache deletes at once an
  // object that costs more than its limit.
  faces.insert(key, new QImage(image), int(std::min<qsizetype>(image.sizeInBytes(), kFaceCacheBytes)));
  return kept(image);
}

void Avatar::paintEvent(QPaintEvent*) {
  const int width = int(std::lround(devicePixelRatioF() * _size));
  const QString key = _saved ? QString() : pictureKey(width);
  // Asked once per avatar and width, even when an earlier avatar's download failed.
  if (!key.isEmpty() && _requested != key) {
    _requested = key;
    AvatarPictures::instance().request(_source, *_fileId, width, key, true);
  }
  QPainter p(this);
  if (const QImage faceImage = _faceImage(key); !faceImage.isNull()) p.drawImage(QPointF(0, 0), faceImage);
  p.setRenderHint(QPainter::Antialiasing);
  if (_online) {
    // At size 50 the surface-coloured disc is 14 wide and starts at 36; the ring of 2.5 leaves a
    // dot 9 wide inside it.
    const double d = kDot * _size;
    const double ring = kDotRing * _size;
    const QRectF dot(_size - d, _size - d, d, d);
    const Theme& theme = ChatTheme::of(this);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(theme.scheme.surface));
    p.drawEllipse(dot);
    p.setBrush(theme.chat.online);
    p.drawEllipse(dot.adjusted(ring, ring, -ring, -ring));
  }
}

AvatarPictures& AvatarPictures::instance() {
  static AvatarPictures pictures;
  return pictures;
}

AvatarPictures::State AvatarPictures::state(const QString& key) const {
  const auto it = _entries.constFind(key);
  return it == _entries.cend() ? State::missing : it->state;
}

QImage AvatarPictures::image(const QString& key) const {
  const auto it = _entries.constFind(key);
  return it == _entries.cend() ? QImage() : it->image;
}

void AvatarPictures::request(MediaSource* source, qint64 fileId, int width, const QString& key,
                             bool retryFailed) {
  if (!source || key.isEmpty()) return;
  auto it = _entries.find(key);
  if (it != _entries.end()) {
    // Marking the use keeps pictures that are still asked for out of the older half that prune
    // drops.
    it->used = ++_tick;
    if (it->state == State::pending || it->state == State::ready) return;
    if (it->state == State::failed && !retryFailed) return;
  }
  // Pruning can invalidate the iterator and even remove the failed entry being retried, so the
  // entry is found or created anew below.
  prune();
  Entry& e = _entries[key];
  // Set before fetch, which runs at once up to its first suspension: a result it stores must not
  // be overwritten with pending.
  e.state = State::pending;
  e.used = ++_tick;
  fetch(source, fileId, width, key);
}

void AvatarPictures::clear() {
  _entries.clear();
}

qint64 AvatarPictures::bytes() const {
  qint64 sum = 0;
  for (const Entry& e : _entries)
    sum += e.image.sizeInBytes();
  return sum;
}

void AvatarPictures::prune() {
  if (_entries.size() < kMaxEntries) return;
  // Drop the least recently asked half of the finished entries.
  QList<std::pair<quint64, QString>> finished;
  for (auto it = _entries.cbegin(); it != _entries.cend(); ++it) {
    if (it->state != State::pending) finished.append({it->used, it.key()});
  }
  std::sort(finished.begin(), finished.end());
  // Of 256 finished entries 129 go, and a lone one goes too; with none, the second test ends the
  // loop. Pending entries stay, so the hash can exceed kMaxEntries while many downloads run.
  for (qsizetype i = 0; i < finished.size() / 2 + 1 && i < finished.size(); ++i)
    _entries.remove(finished[i].second);
}

QCoro::Task<> AvatarPictures::fetch(MediaSource* source, qint64 fileId, int width, QString key) {
  QImage img;
  try {
    // Asked before the first suspension: the source need not outlive the download.
    auto download = source->picture(fileId);
    const QByteArray bytes = co_await std::move(download);
    if (!bytes.isEmpty()) {
      // A named future: g++ 12 destroys a lambda temporary inside co_await twice.
      auto decoding = QtConcurrent::run(workers(), [bytes, width] { return decodeToWidth(bytes, width); });
      img = co_await decoding;
    }
  } catch (const ApiException&) {
    // Refused or unreachable: the initials stand in.
  } catch (const std::exception& e) {
    qWarning().noquote().nospace() << "avatar picture: " << e.what();
  }
  // Looked up again because the hash may have changed during the wait. If clear has removed the
  // entry, the result is dropped.
  auto it = _entries.find(key);
  if (it != _entries.end()) {
    // Empty or undecodable bytes leave img null and so count as failed, like an exception.
    it->state = img.isNull() ? State::failed : State::ready;
    it->image = img;
  }
  // Emitted after a failure too, so that the waiting avatars repaint with letters.
  Q_EMIT changed(key);
}

}  // namespace lk
