// Animated stickers: gzip Lottie files decoded with a size cap, the shared
// cache keyed by server and file id, and the view's two plays.

#include <QTest>

#include <gtest/gtest.h>

#include <zlib.h>

#include "base/clock.h"
#include "common/test_support.h"
#include "fake_media.h"
#include "stickers/tgs_view.h"

namespace lk {
namespace {

using namespace std::chrono_literals;

// 30 frames at 30 fps: a red dot moving from the left to the right.
const QByteArray kLottie = R"({"v":"5.5.2","fr":30,"ip":0,"op":30,"w":64,"h":64,"layers":[
{"ty":4,"ind":1,"ip":0,"op":30,"st":0,"ks":{"o":{"a":0,"k":100},"r":{"a":0,"k":0},
"p":{"a":1,"k":[{"t":0,"s":[12,32,0],"i":{"x":[1],"y":[1]},"o":{"x":[0],"y":[0]}},{"t":29,"s":[52,32,0]}]},
"a":{"a":0,"k":[0,0,0]},"s":{"a":0,"k":[100,100,100]}},
"shapes":[{"ty":"gr","it":[{"ty":"el","p":{"a":0,"k":[0,0]},"s":{"a":0,"k":[16,16]}},
{"ty":"fl","c":{"a":0,"k":[1,0,0,1]},"o":{"a":0,"k":100}},
{"ty":"tr","p":{"a":0,"k":[0,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},"o":{"a":0,"k":100}}]}]}]})";

// Compresses data as gzip, fed in pieces so a huge input need not exist at once.
QByteArray gzip(const std::function<bool(QByteArray&)>& next) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  QByteArray out;
  QByteArray chunk;
  char buffer[64 * 1024];
  bool more = true;
  while (more) {
    chunk.clear();
    more = next(chunk);
    zs.next_in = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_in = uInt(chunk.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      deflate(&zs, more ? Z_NO_FLUSH : Z_FINISH);
      out.append(buffer, qsizetype(sizeof buffer - zs.avail_out));
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

QByteArray gzip(const QByteArray& data) {
  bool sent = false;
  return gzip([&](QByteArray& chunk) {
    if (!sent) chunk = data;
    sent = true;
    return false;
  });
}

// Counts the pixels that are clearly red, and their mean x.
std::pair<int, double> redPixels(const QImage& img) {
  int n = 0;
  double sx = 0;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.alpha() > 200 && c.red() > 200 && c.green() < 60) {
        ++n;
        sx += x;
      }
    }
  }
  return {n, n ? sx / n : 0};
}

FileRef sticker(qint64 id) {
  FileRef f;
  f.id = id;
  f.mime = QStringLiteral("application/x-tgsticker");
  return f;
}

class TgsTest : public testing::Test {
 protected:
  void SetUp() override {
    tgs_view::clearCache();
    clock::install(&clock);
  }
  void TearDown() override {
    clock::install(nullptr);
    tgs_view::clearCache();
  }
  void advance(qint64 ms) {
    for (qint64 done = 0; done < ms; done += 16) {
      clock.advance(std::min<qint64>(16, ms - done));
      test::processEvents();
    }
  }
  TgsView* view(test::FakeMedia& media, qint64 id, bool autoplay) {
    auto* v = new TgsView(&media, sticker(id), autoplay, BoxFit::contain, &window);
    v->setGeometry(0, 0, 128, 128);
    window.resize(128, 128);
    window.show();
    v->show();
    return v;
  }
  static bool settled(TgsView* v) {
    return test::waitUntil([v] { return v->state() != TgsView::State::loading; });
  }
  ManualClock clock;
  QWidget window;
};

TEST(Tgs, AGzipLottieFileRendersMovingFrames) {
  const TgsResult comp = tgs_view::decode(gzip(kLottie));
  ASSERT_NE(comp, nullptr);
  EXPECT_EQ(comp->totalFrames(), 30u);
  EXPECT_NEAR(double(comp->duration().count()), 1000, 40);
  EXPECT_EQ(comp->size(), QSize(64, 64));
  const auto [n0, x0] = redPixels(comp->render(0, QSize(128, 128)));
  const auto [n1, x1] = redPixels(comp->render(1, QSize(128, 128)));
  EXPECT_GT(n0, 300);
  EXPECT_GT(n1, 300);
  EXPECT_LT(x0, 40);
  EXPECT_GT(x1, 90);
  // The same document not gzipped plays as well.
  EXPECT_NE(tgs_view::decode(kLottie), nullptr);
}

TEST(Tgs, BadDataIsRefused) {
  // A gzip bomb: 64 MiB of zeros squeezed into a few dozen KiB.
  int chunks = 0;
  const QByteArray bomb = gzip([&](QByteArray& chunk) {
    chunk = QByteArray(1024 * 1024, '\0');
    return ++chunks < 64;
  });
  ASSERT_LT(bomb.size(), 200 * 1024);
  EXPECT_FALSE(tgs_view::unpack(bomb).has_value());
  EXPECT_EQ(tgs_view::decode(bomb), nullptr);
  // Just under the cap is fine, just over is not.
  const QByteArray fits(1000, ' ');
  EXPECT_EQ(tgs_view::unpack(gzip(fits), 1000).value_or(QByteArray()), fits);
  EXPECT_FALSE(tgs_view::unpack(gzip(QByteArray(1001, ' ')), 1000).has_value());

  QByteArray truncated = gzip(kLottie);
  truncated.chop(truncated.size() / 2);
  EXPECT_FALSE(tgs_view::unpack(truncated).has_value());
  QByteArray corrupt = gzip(kLottie);
  for (qsizetype i = 12; i < corrupt.size() - 8; i += 7)
    corrupt[i] = char(corrupt[i] ^ 0x5A);
  EXPECT_FALSE(tgs_view::unpack(corrupt).has_value());
  EXPECT_EQ(tgs_view::decode(QByteArray("\x1f\x8b")), nullptr);

  const QByteArray notLottie[] = {QByteArray(), QByteArray("{"), QByteArray("{\"v\":\"5\",\"layers\":7}"),
                                  QByteArray("[1,2,3]"), kLottie.left(kLottie.size() / 2)};
  for (const QByteArray& doc : notLottie)
    EXPECT_EQ(tgs_view::decode(doc), nullptr) << doc.left(20).toStdString();
}

TEST_F(TgsTest, WithoutAutoplayItRestsOnTheMiddleFrameAndIgnoresTaps) {
  test::FakeMedia media;
  media.bytes.insert(1, gzip(kLottie));
  TgsView* v = view(media, 1, false);
  ASSERT_TRUE(settled(v));
  EXPECT_EQ(v->state(), TgsView::State::ready);
  EXPECT_DOUBLE_EQ(v->value(), 0.5);
  QTest::mouseClick(v, Qt::LeftButton, {}, QPoint(64, 64));
  advance(2500);
  EXPECT_FALSE(v->isPlaying());
  EXPECT_EQ(v->runsDone(), 0);
  EXPECT_DOUBLE_EQ(v->value(), 0.5);
  // What it draws is the middle frame: the dot in the middle.
  const auto [n, x] = redPixels(v->grab().toImage());
  EXPECT_GT(n, 100);
  EXPECT_NEAR(x, 64, 10);
}

TEST_F(TgsTest, WithAutoplayItPlaysTwiceAndStopsAtTheMiddle) {
  test::FakeMedia media;
  media.bytes.insert(1, gzip(kLottie));
  TgsView* v = view(media, 1, true);
  ASSERT_TRUE(settled(v));
  EXPECT_TRUE(v->isPlaying());
  advance(1100);
  EXPECT_EQ(v->runsDone(), 1);
  EXPECT_TRUE(v->isPlaying());
  advance(1000);
  EXPECT_EQ(v->runsDone(), 2);
  EXPECT_FALSE(v->isPlaying());
  EXPECT_DOUBLE_EQ(v->value(), 0.5);
  advance(3000);
  EXPECT_EQ(v->runsDone(), 2);
  // A tap plays it again, twice.
  QTest::mouseClick(v, Qt::LeftButton, {}, QPoint(64, 64));
  EXPECT_TRUE(v->isPlaying());
  advance(2200);
  EXPECT_EQ(v->runsDone(), 4);
}

TEST_F(TgsTest, AFailedStickerShowsTheIconAndIsNotFetchedAgain) {
  test::FakeMedia media;  // knows no file
  TgsView* first = view(media, 9, true);
  ASSERT_TRUE(settled(first));
  EXPECT_EQ(first->state(), TgsView::State::failed);
  TgsView* again = view(media, 9, true);
  ASSERT_TRUE(settled(again));
  EXPECT_EQ(again->state(), TgsView::State::failed);
  EXPECT_EQ(media.bytesCalls, 1);
  // Undecodable bytes fail the same way.
  media.bytes.insert(10, QByteArray("\x1f\x8bnot gzip at all"));
  TgsView* broken = view(media, 10, true);
  ASSERT_TRUE(settled(broken));
  EXPECT_EQ(broken->state(), TgsView::State::failed);
}

TEST_F(TgsTest, TwoViewsShareOneDownload) {
  test::FakeMedia media;
  media.bytes.insert(1, gzip(kLottie));
  media.gated = true;
  TgsView* a = view(media, 1, false);
  TgsView* b = view(media, 1, false);
  test::processEvents(10ms);
  EXPECT_EQ(a->state(), TgsView::State::loading);
  EXPECT_EQ(a->sizeHint(), QSize(0, 0));
  media.open();
  ASSERT_TRUE(settled(a));
  ASSERT_TRUE(settled(b));
  EXPECT_EQ(media.bytesCalls, 1);
}

TEST_F(TgsTest, TheCacheKeepsTheNewest40WhenItPassesEighty) {
  test::FakeMedia media;
  for (qint64 id = 1; id <= 82; ++id)
    media.bytes.insert(id, kLottie);
  for (qint64 id = 1; id <= 81; ++id)
    tgs_view::_compose(&media, sticker(id));
  EXPECT_EQ(tgs_view::cacheSize(), 81);
  tgs_view::_compose(&media, sticker(82));
  EXPECT_EQ(tgs_view::cacheSize(), 41);
  EXPECT_FALSE(tgs_view::isCached(media.serverName, 41));
  for (qint64 id = 42; id <= 82; ++id)
    EXPECT_TRUE(tgs_view::isCached(media.serverName, id)) << id;
  // A pruned sticker shown again is fetched anew.
  ASSERT_TRUE(test::waitUntil([&] { return media.bytesCalls == 82; }));
  TgsView* v = view(media, 1, false);
  ASSERT_TRUE(settled(v));
  EXPECT_EQ(v->state(), TgsView::State::ready);
  EXPECT_EQ(media.bytesCalls, 83);
}

TEST_F(TgsTest, TheCacheIsKeptApartPerServer) {
  test::FakeMedia one;
  one.bytes.insert(5, kLottie);
  test::FakeMedia two;
  two.serverName = QStringLiteral("https://two.example");  // its file 5 is not a sticker at all
  two.bytes.insert(5, QByteArray("garbage"));
  TgsView* a = view(one, 5, false);
  TgsView* b = view(two, 5, false);
  ASSERT_TRUE(settled(a));
  ASSERT_TRUE(settled(b));
  EXPECT_EQ(a->state(), TgsView::State::ready);
  EXPECT_EQ(b->state(), TgsView::State::failed);
  EXPECT_EQ(one.bytesCalls, 1);
  EXPECT_EQ(two.bytesCalls, 1);
  EXPECT_TRUE(tgs_view::isCached(one.serverName, 5));
  EXPECT_TRUE(tgs_view::isCached(two.serverName, 5));
}

TEST_F(TgsTest, AViewClosedWhileLoadingDropsTheResult) {
  test::FakeMedia media;
  media.bytes.insert(1, kLottie);
  media.gated = true;
  QPointer<TgsView> v = view(media, 1, true);
  test::processEvents(10ms);
  delete v.data();
  media.open();
  test::processEvents(50ms);
  EXPECT_TRUE(v.isNull());
  EXPECT_TRUE(tgs_view::isCached(media.serverName, 1));
}

}  // namespace
}  // namespace lk
