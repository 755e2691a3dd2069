/*
 * Turns a wish for one sticker's picture into a bitmap on the shared shelf. keyOf names the
 * picture by source, decode width and box, and want starts work when the shelf asks for it. A
 * built-in asset is decoded straight from its path, a server still is first fetched to a local
 * file, and an animated sticker is composed before its rest frame is rendered. Each route ends by
 * giving the shelf a picture or a broken mark under the key passed to want, so that key has to
 * describe the same item, width and box.
 */
#include "stickers/sticker_pictures.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <cmath>

#include "base/platform.h"
#include "core/app_media.h"
#include "core/state_stickers.h"
#include "kit/file_image.h"
#include "kit/media_source.h"
#include "stickers/tgs_view.h"

namespace lk::sticker_pictures {

namespace {

constexpr char kTgsMime[] = "application/x-tgsticker";

// A picture with no see-through pixel is kept without alpha: drawn as a
// plain copy instead of blended. Others are kept premultiplied.
QImage drawable(QImage image) {
  if (image.hasAlphaChannel()) {
    // The scan below reads the lines as QRgb, so the image must be in a 32-bit format first.
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        if (qAlpha(line[x]) != 255) return image;
      }
    }
  }
  image.convertTo(QImage::Format_RGB32);
  return image;
}

// The arguments are copies: want detaches the task, and its own references may be gone after the
// first co_await.
QCoro::Task<> loadFile(MediaSource* media, FileRef file, QString key, int decodeWidth, QSize px) {
  QString path;
  bool failed = false;
  try {
    // A null source lands in the catch below and is marked broken like a failed download.
    if (!media) throw std::runtime_error("no server");
    path = co_await media->cachedFile(file);
  } catch (const std::exception&) {
    failed = true;
  }
  // A failed download is not kept: the next wish asks again.
  if (failed) {
    shelf().put(key, ShelfPicture{QImage(), ShelfPicture::Kind::broken}, false);
    co_return;
  }
  shelf().run(key, [path, decodeWidth, px] { return decodeFitted(path, decodeWidth, px); });
}

QCoro::Task<> loadAnimated(MediaSource* media, FileRef file, QString key, QSize px) {
  const Completer<TgsResult> entry = tgs_view::_compose(media, file);
  const TgsResult composition = co_await entry.wait();
  if (!composition) {
    shelf().put(key, ShelfPicture{QImage(), ShelfPicture::Kind::brokenAnimation}, false);
    co_return;
  }
  shelf().run(key, [composition, px] {
    // The floor of 1 keeps a very flat picture from vanishing: 512 × 1 fitted into 100 × 100 gives
    // 100 × 0, which becomes 100 × 1.
    const QSize fitted = composition->size().scaled(px, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    QImage frame = composition->render(tgs_view::kRest, fitted);
    if (frame.isNull()) return ShelfPicture{QImage(), ShelfPicture::Kind::brokenAnimation};
    return ShelfPicture{drawable(std::move(frame))};
  });
}

}  // namespace

PictureShelf& shelf() {
  // The QPointer turns null when the shelf is destroyed, so the next call makes a new one instead
  // of returning a dangling reference.
  static QPointer<PictureShelf> kept;
  if (!kept) kept = new PictureShelf(kCacheKb, kDecodeThreads, QCoreApplication::instance());
  return *kept;
}

QString keyOf(AppState& app, const StickerItem& item, int decodeWidth, QSize px) {
  const QString shape = QLatin1Char(':') + QString::number(decodeWidth) + QLatin1Char(':') +
                        QString::number(px.width()) + QLatin1Char('x') + QString::number(px.height());
  if (item.sticker) {
    const MediaSource* media = app_media::of(app);
    // The server string keeps equal file ids of two servers apart. File 7 at width 84 in a box of
    // 168 × 168 ends in "/7:84:168x168".
    return QStringLiteral("f:") + (media ? media->server() : QString()) + QLatin1Char('/') +
           QString::number(item.sticker->file.id) + shape;
  }
  return QStringLiteral("a:") + item.asset.value_or(QString()) + shape;
}

void want(AppState& app, const StickerItem& item, int decodeWidth, QSize px, const QString& key, bool ahead) {
  if (!shelf().want(key, ahead)) return;
  if (item.sticker) {
    MediaSource* media = app_media::of(app);
    if (item.sticker->file.mime == QLatin1String(kTgsMime)) {
      // No decodeWidth is passed on: the frame is rendered directly at its fitted size.
      detached(loadAnimated(media, item.sticker->file, key, px));
    } else {
      detached(loadFile(media, item.sticker->file, key, decodeWidth, px));
    }
    return;
  }
  const QString path = state_stickers::kAssetRoot + item.asset.value_or(QString());
  shelf().run(key, [path, decodeWidth, px] { return decodeFitted(path, decodeWidth, px); });
}

ShelfPicture decodeFitted(const QString& path, int decodeWidth, QSize px) {
  QSize fitted = px;
  // The callback gets the file's full size, returns the size to decode at (empty for no reduction)
  // and carries the fitted size out by reference. A 512 × 512 file with width 84 and a box of 168
  // × 168 is decoded at 84 × 84, then enlarged to 168 × 168.
  QImage image = file_image::read(path, [&fitted, decodeWidth, px](QSize full) {
    if (full.isEmpty()) return QSize();
    fitted = full.scaled(px, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    // Decoded at the width it is drawn at, never wider than asked nor than the file.
    const int width = std::min({full.width(), decodeWidth > 0 ? decodeWidth : full.width(), fitted.width()});
    if (width >= full.width()) return QSize();
    return QSize(width, std::max(1, int(std::lround(double(full.height()) * width / full.width()))));
  });
  if (image.isNull()) return ShelfPicture{QImage(), ShelfPicture::Kind::broken};
  // Read before the rescale below replaces the decoded width with the drawn one.
  const int decoded = image.width();
  if (image.size() != fitted) image = image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return ShelfPicture{drawable(std::move(image)), ShelfPicture::Kind::drawn, decoded};
}

}  // namespace lk::sticker_pictures
