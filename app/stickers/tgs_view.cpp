#include "stickers/tgs_view.h"

#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <list>
#include <string>

#include <qcoro/qcorofuture.h>
#include <rlottie.h>
#include <zlib.h>

#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/media_source.h"
#include "kit/still_shown.h"

namespace lk {

namespace {

constexpr qsizetype kInflateChunk = 64 * 1024;
constexpr auto kFallbackDuration = std::chrono::milliseconds(1000);

struct Cache {
  std::list<QString> order;  // oldest first
  QHash<QString, Completer<TgsResult>> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

QString keyOf(const QString& server, qint64 fileId) {
  return server + QLatin1Char('#') + QString::number(fileId);
}

QCoro::Task<> fill(MediaSource* app, FileRef file, Completer<TgsResult> entry) {
  TgsResult result;
  try {
    if (app) {
      const QByteArray bytes = co_await app->fileBytes(file);
      // A named future: g++ 12 destroys a lambda temporary inside co_await twice.
      auto decoding = QtConcurrent::run([bytes] { return tgs_view::decode(bytes); });
      result = co_await decoding;
    }
  } catch (const std::exception& e) {
    qWarning().noquote().nospace() << "sticker " << file.id << ": " << e.what();
  }
  entry.complete(result);
}

}  // namespace

TgsComposition::TgsComposition(std::shared_ptr<rlottie::Animation> animation)
    : _animation(std::move(animation)) {
  _frameRate = _animation->frameRate();
  _totalFrames = _animation->totalFrame();
  size_t w = 0, h = 0;
  _animation->size(w, h);
  _size = QSize(int(w), int(h));
}

std::chrono::milliseconds TgsComposition::duration() const {
  const double seconds = _animation->duration();
  if (!(seconds > 0) || !std::isfinite(seconds)) return kFallbackDuration;
  return std::chrono::milliseconds(std::max<qint64>(1, qint64(std::lround(seconds * 1000))));
}

size_t TgsComposition::frameAt(double t) const {
  if (_totalFrames == 0) return 0;
  return size_t(std::lround(std::clamp(t, 0.0, 1.0) * double(_totalFrames - 1)));
}

QImage TgsComposition::render(double t, const QSize& px) const {
  if (px.isEmpty() || _totalFrames == 0) return {};
  QImage img(px, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  const size_t frame = frameAt(t);
  rlottie::Surface surface(reinterpret_cast<uint32_t*>(img.bits()), size_t(img.width()), size_t(img.height()),
                           size_t(img.bytesPerLine()));
  _animation->renderSync(frame, surface, true);
  return img;
}

namespace tgs_view {

std::optional<QByteArray> unpack(const QByteArray& bytes, qsizetype cap) {
  if (bytes.size() < 2 || uchar(bytes[0]) != 0x1F || uchar(bytes[1]) != 0x8B) return bytes;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
  zs.avail_in = uInt(bytes.size());
  QByteArray out;
  int ret = Z_OK;
  while (ret != Z_STREAM_END) {
    if (out.size() >= cap) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    const qsizetype before = out.size();
    const qsizetype room = std::min(kInflateChunk, cap - before + 1);
    out.resize(before + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = uInt(room);
    ret = inflate(&zs, Z_NO_FLUSH);
    out.resize(before + room - qsizetype(zs.avail_out));
    if (ret != Z_OK && ret != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    if (ret == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      // Truncated: the stream wants more input than there is.
      inflateEnd(&zs);
      return std::nullopt;
    }
  }
  inflateEnd(&zs);
  if (out.size() > cap) return std::nullopt;
  return out;
}

TgsResult decode(const QByteArray& bytes) {
  const auto json = unpack(bytes);
  if (!json || json->isEmpty()) return nullptr;
  std::unique_ptr<rlottie::Animation> anim = rlottie::Animation::loadFromData(
      std::string(json->constData(), size_t(json->size())), std::string(), std::string(), false);
  if (!anim || anim->totalFrame() == 0) return nullptr;
  size_t w = 0, h = 0;
  anim->size(w, h);
  if (w == 0 || h == 0) return nullptr;
  return std::make_shared<const TgsComposition>(std::shared_ptr<rlottie::Animation>(std::move(anim)));
}

Completer<TgsResult> _compose(MediaSource* app, const FileRef& file) {
  Cache& c = cache();
  const QString key = keyOf(app ? app->server() : QString(), file.id);
  if (auto it = c.entries.constFind(key); it != c.entries.cend()) return *it;
  if (int(c.entries.size()) > kCacheLimit) {
    while (int(c.order.size()) > kCacheKeep) {
      c.entries.remove(c.order.front());
      c.order.pop_front();
    }
  }
  Completer<TgsResult> entry;
  c.entries.insert(key, entry);
  c.order.push_back(key);
  fill(app, file, entry);
  return entry;
}

int cacheSize() {
  return int(cache().entries.size());
}

bool isCached(const QString& server, qint64 fileId) {
  return cache().entries.contains(keyOf(server, fileId));
}

void clearCache() {
  cache().entries.clear();
  cache().order.clear();
}

void registerStickerView() {
  FileImageView::setStickerViewFactory(
      [](MediaSource* source, const FileRef& file, bool animate, BoxFit fit, QWidget* parent) -> QWidget* {
        return new TgsView(source, file, animate, fit, parent);
      });
}

}  // namespace tgs_view

TgsView::TgsView(MediaSource* app, FileRef file, bool autoplay, BoxFit fit, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _file(std::move(file)),
      _autoplay(autoplay),
      _fit(fit),
      _c(kFallbackDuration, this) {
  _c.setValue(tgs_view::kRest);
  connect(&_c, &Animation::ticked, this, [this] { update(); });
  connect(&_c, &Animation::finished, this, &TgsView::onFinished);
  start();
}

TgsView::State TgsView::state() const {
  if (!_entry.isCompleted()) return State::loading;
  return _composition ? State::ready : State::failed;
}

QSize TgsView::sizeHint() const {
  if (state() == State::loading) return {0, 0};
  if (state() == State::failed) {
    const int s = int(std::ceil(kFallbackIcon));
    return {s, s};
  }
  return _composition->size();
}

QCoro::Task<> TgsView::start() {
  _entry = tgs_view::_compose(_app, _file);
  const StillShown shown(this);
  const TgsResult result = co_await _entry.wait();
  if (!shown) co_return;
  _composition = result;
  updateGeometry();
  update();
  Q_EMIT ready();
  if (_composition && _autoplay) _play();
}

void TgsView::_play() {
  if (!_composition) return;
  _c.setDuration(_composition->duration());
  _runsLeft = tgs_view::kPlays;
  _c.forward(0);
}

void TgsView::onFinished() {
  if (_runsLeft <= 0) return;
  ++_runsDone;
  if (--_runsLeft > 0) {
    _c.forward(0);
    return;
  }
  _c.setValue(tgs_view::kRest);
}

void TgsView::mousePressEvent(QMouseEvent* e) {
  // The tap area exists only while a tap can replay the sticker.
  if (_autoplay && _composition && !isPlaying() && e->button() == Qt::LeftButton) {
    _pressed = true;
    e->accept();
    return;
  }
  e->ignore();
}

void TgsView::mouseReleaseEvent(QMouseEvent* e) {
  if (!_pressed) {
    e->ignore();
    return;
  }
  _pressed = false;
  if (rect().contains(e->position().toPoint()) && !isPlaying()) _play();
}

void TgsView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  switch (state()) {
    case State::loading:
      return;
    case State::failed: {
      QColor c = Qt::white;
      c.setAlphaF(kFallbackOpacity);
      icons::paint(p, QRectF(rect()), QStringLiteral("animation"), kFallbackIcon, c);
      return;
    }
    case State::ready:
      break;
  }
  const QRectF target = fit::place(QSizeF(_composition->size()), QRectF(rect()), _fit);
  if (target.isEmpty()) return;
  const double dpr = devicePixelRatioF();
  const QSize px(std::max(1, int(std::lround(target.width() * dpr))),
                 std::max(1, int(std::lround(target.height() * dpr))));
  const size_t no = _composition->frameAt(_c.value());
  if (_frame.isNull() || _frame.size() != px || _frameNo != no) {
    _frame = _composition->render(_c.value(), px);
    _frame.setDevicePixelRatio(dpr);
    _frameNo = no;
  }
  p.setClipRect(rect());
  p.drawImage(target, _frame);
}

}  // namespace lk
