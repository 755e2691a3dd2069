// The picture shelf: the order workers take wishes in, wishes given up
// before their turn, and what is kept.

#include <gtest/gtest.h>

#include <QPainter>

#include <condition_variable>
#include <mutex>

#include "common/test_support.h"
#include "kit/picture_shelf.h"

namespace lk::test {
namespace {

// Holds the one worker inside a job until opened, and notes what was made, in order.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  bool entered = false;
  QStringList made;

  PictureShelf::Make blocking(const QString& name) {
    return [this, name] {
      std::unique_lock<std::mutex> hold(lock);
      entered = true;
      changed.notify_all();
      changed.wait(hold, [this] { return open; });
      made << name;
      return ShelfPicture{QImage(2, 2, QImage::Format_ARGB32_Premultiplied)};
    };
  }
  PictureShelf::Make noting(const QString& name) {
    return [this, name] {
      const std::lock_guard<std::mutex> hold(lock);
      made << name;
      return ShelfPicture{QImage(1, 1, QImage::Format_ARGB32_Premultiplied)};
    };
  }
  void waitEntered() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [this] { return entered; });
  }
  void release() {
    const std::lock_guard<std::mutex> hold(lock);
    open = true;
    changed.notify_all();
  }
  QStringList madeSoFar() {
    const std::lock_guard<std::mutex> hold(lock);
    return made;
  }
};

TEST(PictureShelf, ScreenWishesFirstNewestFirstAndGivenUpOnesNever) {
  PictureShelf shelf(1024, 1);
  QStringList ready;
  QObject::connect(&shelf, &PictureShelf::ready, [&](const QString& key) { ready << key; });
  Gate gate;
  ASSERT_TRUE(shelf.want("busy"));
  shelf.run("busy", gate.blocking("busy"));
  gate.waitEntered();
  // Queued behind the busy worker.
  for (const char* key : {"a", "b"}) {
    ASSERT_TRUE(shelf.want(key));
    shelf.run(key, gate.noting(key));
  }
  for (const char* key : {"x", "y"}) {
    ASSERT_TRUE(shelf.want(key, true));
    shelf.run(key, gate.noting(key));
  }
  EXPECT_FALSE(shelf.want("y")) << "already wished: a second wish, moved before the screen's";
  shelf.drop("b");
  EXPECT_FALSE(shelf.isPending("b"));
  // Given up while being made: finished and kept all the same.
  shelf.drop("busy");
  EXPECT_EQ(shelf.pendingCount(), 3);
  gate.release();
  ASSERT_TRUE(waitUntil([&] { return ready.size() == 4; }));
  EXPECT_EQ(gate.madeSoFar(), QStringList({"busy", "y", "a", "x"}));
  EXPECT_EQ(ready, gate.madeSoFar());
  EXPECT_EQ(shelf.pendingCount(), 0);
  for (const char* key : {"busy", "a", "x", "y"})
    EXPECT_TRUE(shelf.find(key)) << key;
  EXPECT_FALSE(shelf.find("b"));
  EXPECT_FALSE(shelf.want("a")) << "kept: nothing to make";

  // A wish given up and made again starts anew.
  ASSERT_TRUE(shelf.want("b"));
  shelf.run("b", gate.noting("b"));
  ASSERT_TRUE(waitUntil([&] { return shelf.find("b") != nullptr; }));
  EXPECT_EQ(gate.madeSoFar().count("b"), 1);
}

TEST(PictureShelf, PutEndsTheWishAndKeepsOnlyWhenAsked) {
  PictureShelf shelf(1024, 1);
  QStringList ready;
  QObject::connect(&shelf, &PictureShelf::ready, [&](const QString& key) { ready << key; });
  ASSERT_TRUE(shelf.want("failed"));
  EXPECT_FALSE(shelf.want("failed"));
  shelf.put("failed", ShelfPicture{QImage(), ShelfPicture::Kind::broken}, false);
  EXPECT_EQ(ready, QStringList({"failed"}));
  EXPECT_EQ(shelf.pendingCount(), 0) << "every wish for it is answered";
  EXPECT_FALSE(shelf.find("failed"));
  EXPECT_TRUE(shelf.want("failed")) << "asked again next time";

  shelf.put("drawn", ShelfPicture{QImage(3, 3, QImage::Format_ARGB32_Premultiplied), {}, 3});
  ASSERT_TRUE(shelf.find("drawn"));
  EXPECT_EQ(shelf.widestDecode(), 3);
  shelf.clear();
  EXPECT_FALSE(shelf.find("drawn"));
}

// The visible part of a picture: the box of its pixels not fully see-through,
// which drawn alone over a background leaves the same pixels as all of it.
TEST(PictureShelf, APictureKeepsTheBoxItsVisiblePixelsLieIn) {
  struct Case {
    const char* name;
    QImage::Format format;
    QRect blob;  // filled with a half-clear colour; the rest stays clear
    QRect box;
  };
  const Case cases[] = {
      {"opaque", QImage::Format_RGB32, QRect(), QRect(0, 0, 20, 16)},
      {"middle", QImage::Format_ARGB32_Premultiplied, QRect(5, 3, 7, 4), QRect(5, 3, 7, 4)},
      {"corners", QImage::Format_ARGB32_Premultiplied, QRect(0, 15, 20, 1), QRect(0, 15, 20, 1)},
      {"unpremultiplied", QImage::Format_ARGB32, QRect(19, 0, 1, 1), QRect(19, 0, 1, 1)},
      {"nothing", QImage::Format_ARGB32_Premultiplied, QRect(), QRect(0, 0, 1, 1)},
  };
  PictureShelf shelf(1024, 1);
  for (const Case& c : cases) {
    QImage image(20, 16, c.format);
    image.fill(c.format == QImage::Format_RGB32 ? QColor(20, 200, 90) : QColor(Qt::transparent));
    if (!c.blob.isNull()) {
      QPainter p(&image);
      p.setCompositionMode(QPainter::CompositionMode_Source);
      p.fillRect(c.blob, QColor(200, 40, 40, 1));
      p.fillRect(c.blob.adjusted(1, 1, -1, -1), QColor(200, 40, 40, 140));
    }
    EXPECT_EQ(visibleBox(image), c.box) << c.name;
    // Made on a worker: the kept picture carries the box.
    ASSERT_TRUE(shelf.want(c.name));
    shelf.run(c.name, [image] { return ShelfPicture{image}; });
    ASSERT_TRUE(waitUntil([&] { return shelf.find(c.name) != nullptr; })) << c.name;
    const ShelfPicture& kept = *shelf.find(c.name);
    EXPECT_EQ(kept.drawnPart(), c.box) << c.name;
    auto over = [&](bool part) {
      QImage canvas(24, 20, QImage::Format_ARGB32_Premultiplied);
      canvas.fill(QColor(90, 90, 90));
      QPainter p(&canvas);
      if (part) {
        p.drawImage(QPointF(2, 2) + QPointF(kept.drawnPart().topLeft()), kept.image, kept.drawnPart());
      } else {
        p.drawImage(QPointF(2, 2), kept.image);
      }
      p.end();
      return canvas;
    };
    EXPECT_EQ(over(true), over(false)) << c.name;
  }
  EXPECT_EQ(ShelfPicture{QImage(4, 3, QImage::Format_ARGB32_Premultiplied)}.drawnPart(), QRect(0, 0, 4, 3))
      << "no box: all of it";
}

}  // namespace
}  // namespace lk::test
