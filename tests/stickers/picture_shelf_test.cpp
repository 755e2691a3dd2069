// The picture shelf: the order workers take wishes in, wishes given up
// before their turn, and what is kept.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/test_support.h"
#include "stickers/picture_shelf.h"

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

}  // namespace
}  // namespace lk::test
