/*
 * Fills a test server with demo stickers, sets and GIFs whose pictures are generated in code. Each
 * picture is encoded to bytes, stored as a server file, and then referenced by a JSON entry in the
 * StickerData that the sticker routes serve. The routes are installed first because that call
 * creates the data to fill. Sticker ids run on through the packs and the user's own stickers, and
 * the favourites are picked by list index, so the order of the seed tables matters.
 */
#include "server/sticker_seed.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "server/test_server.h"

namespace lk::test::seed {

namespace {

// The drawing below uses fixed coordinates made for this size; changing it alone crops or pads the
// creature instead of scaling it.
constexpr int kSide = 256;

// A round creature in one colour with eyes, drawn without fonts (the dev server has no GUI).
QByteArray stickerPng(QRgb colour, int variant) {
  QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it is cleared before painting.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor c = QColor::fromRgba(colour);
  p.setPen(QPen(c.darker(140), 8));
  p.setBrush(c);
  // Body height, pupil shift and mouth follow the variant modulo 3, 4 and 2, so shapes repeat
  // after 12 variants; the largest pack has 8.
  const double squash = 1.0 - 0.08 * (variant % 3);
  // Half of the lost height, roughly, goes above the body to keep it centred: variant 2 has squash
  // 0.84, top 24 + 16 = 40 and height 174.72.
  p.drawEllipse(QRectF(24, 24 + 200 * (1 - squash) / 2, 208, 208 * squash));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(80, 90, 36, 40));
  p.drawEllipse(QRectF(140, 90, 36, 40));
  p.setBrush(QColor(30, 30, 30));
  // Moves both pupils sideways by -6, -2, 2 or 6 pixels.
  const double look = (variant % 4) * 4 - 6;
  p.drawEllipse(QRectF(90 + look, 102, 16, 18));
  p.drawEllipse(QRectF(150 + look, 102, 16, 18));
  p.setPen(QPen(QColor(30, 30, 30), 7, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // The y axis points down, so +40 pulls the middle of the mouth down into a smile and -20 bends
  // it up into a frown.
  const double smile = variant % 2 == 0 ? 40 : -20;
  QPainterPath mouth;
  mouth.moveTo(96, 165);
  mouth.quadTo(128, 165 + smile, 160, 165);
  p.drawPath(mouth);
  // Painting has to end before the image is read for saving.
  p.end();
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  image.save(&out, "PNG");
  return bytes;
}

// A one-pixel GIF of one colour: enough for a tile.
QByteArray pixelGif(QRgb colour) {
  QByteArray g("GIF89a", 6);
  const char screen[] = {1, 0, 1, 0, char(0x80), 0, 0};
  g.append(screen, sizeof screen);
  g.append(char(qRed(colour))).append(char(qGreen(colour))).append(char(qBlue(colour)));
  g.append(3, char(0));
  const char image[] = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
  g.append(image, sizeof image);
  return g;
}

// The length of the emoji list sets how many stickers the pack gets; an emoji's index also serves
// as drawing variant and tint step.
struct SeedSet {
  const char* id;
  const char* title;
  QRgb colour;
  QStringList emoji;
};

}  // namespace

std::shared_ptr<StickerData> stickers(TestServer& server) {
  Store& store = server.store();
  server.installFileRoutes();
  auto data = installStickerRoutes(server);

  const QList<SeedSet> sets = {
      {"cheerful_blobs", "Cheerful Blobs", 0xFFFFB74D, {"😀", "😂", "❤", "👍", "🎉", "😴", "😢", "😡"}},
      {"office_life", "Office Life", 0xFF64B5F6, {"👋", "🤔", "👌", "✅", "😐", "💪"}},
      {"space_trip", "Space Trip", 0xFF9575CD, {"🚀", "✨", "🙂", "😱"}},
  };
  int id = 0;
  for (const SeedSet& set : sets) {
    for (int i = 0; i < set.emoji.size(); ++i) {
      // Factor 100 leaves the colour as it is; the eighth sticker, i = 7, gets 142.
      const QColor tint = QColor::fromRgba(set.colour).lighter(100 + 6 * i);
      const int fileId =
          store.addFile(stickerPng(tint.rgba(), i), QString("%1-%2.png").arg(set.id).arg(i), "image/png").id;
      data->stickers.append(QJsonObject{{"id", ++id},
                                        {"file", store.files.at(fileId).toJson()},
                                        {"pack_id", set.id},
                                        {"pack", set.title},
                                        {"emoji", set.emoji[i]},
                                        {"fav", 0}});
    }
  }
  // The user's own stickers.
  for (int i = 0; i < 3; ++i) {
    const int fileId =
        store.addFile(stickerPng(0xFF81C784, i), QString("mine-%1.png").arg(i), "image/png").id;
    // Ids go on after the 18 pack stickers, giving 19 to 21. The empty pack_id marks a sticker
    // that belongs to no pack.
    data->stickers.append(QJsonObject{{"id", ++id},
                                      {"file", store.files.at(fileId).toJson()},
                                      {"pack_id", ""},
                                      {"pack", ""},
                                      {"emoji", i == 0 ? "👍" : ""},
                                      {"fav", 0}});
  }
  // Two favourites, the later one first.
  data->stickers[1].insert("fav", 1);
  // Indexes count from 0 over the packs in table order: 1 is the second blob, 9 the second office
  // sticker. Adding a blob would shift the latter.
  data->stickers[9].insert("fav", 2);
  // Placements: office first, the blobs next, the space trip archived.
  data->sets = {QJsonObject{{"pack_id", "office_life"}, {"position", 1}, {"archived", false}},
                QJsonObject{{"pack_id", "cheerful_blobs"}, {"position", 2}, {"archived", false}},
                QJsonObject{{"pack_id", "space_trip"}, {"position", 3}, {"archived", true}}};
  const QList<QRgb> gifColours = {0xFFE57373, 0xFF4DB6AC, 0xFFFFD54F, 0xFF7986CB};
  for (int i = 0; i < gifColours.size(); ++i) {
    const int fileId = store.addFile(pixelGif(gifColours[i]), QString("saved-%1.gif").arg(i), "image/gif").id;
    data->gifs.append(QJsonObject{{"id", i + 1}, {"file", store.files.at(fileId).toJson()}});
  }
  return data;
}

}  // namespace lk::test::seed
