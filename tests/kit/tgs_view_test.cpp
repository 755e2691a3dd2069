// Animated stickers: gzip Lottie files decoded with a size cap, the shared
// cache keyed by server and file id, and the view's two plays.

#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "common/test_support.h"
#include "common/worker_gate.h"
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

// kLottie's layer with other shapes.
QByteArray withShapes(const QByteArray& shapes) {
  const qsizetype at = kLottie.indexOf("\"shapes\":") + 9;
  return kLottie.left(at) + shapes + "}]}";
}
// kLottie's red dot as a group, and the items before its transform.
const QByteArray kIdentity =
    R"({"ty":"tr","p":{"a":0,"k":[0,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},"o":{"a":0,"k":100}})";
const QByteArray kDotItems =
    R"({"ty":"el","p":{"a":0,"k":[0,0]},"s":{"a":0,"k":[16,16]}},{"ty":"fl","c":{"a":0,"k":[1,0,0,1]},"o":{"a":0,"k":100}})";
const QByteArray kDot = R"({"ty":"gr","it":[)" + kDotItems + "," + kIdentity + "]}";

// The dot inside n groups, each with or without its own transform.
QByteArray nestedDot(int n, bool transforms) {
  QByteArray doc = withShapes("[]").chopped(4);
  doc.reserve(doc.size() + qsizetype(n) * (transforms ? 140 : 20) + kDot.size() + 10);
  for (int i = 0; i < n; ++i)
    doc += R"({"ty":"gr","it":[)";
  doc += kDot;
  for (int i = 0; i < n; ++i) {
    if (transforms) doc += "," + kIdentity;
    doc += "]}";
  }
  return doc + "]}]}";
}

// The dot followed by a repeater; members are the repeater's "ty" and "c".
QByteArray repeated(const QByteArray& members) {
  const QByteArray rp =
      "{" + members +
      R"(,"o":{"a":0,"k":0},"m":1,"tr":{"ty":"tr","p":{"a":0,"k":[4,0]},"a":{"a":0,"k":[0,0]},)"
      R"("s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},"so":{"a":0,"k":100},"eo":{"a":0,"k":100}}})";
  return withShapes(R"([{"ty":"gr","it":[)" + kDotItems + "," + rp + "," + kIdentity + "]}]");
}

QByteArray copies(int n) {
  return R"("ty":"rp","c":{"a":0,"k":)" + QByteArray::number(n) + "}";
}

// n null layers.
QByteArray layers(int n) {
  QByteArray doc = R"({"v":"5.5.2","fr":30,"ip":0,"op":30,"w":64,"h":64,"layers":[)";
  for (int i = 0; i < n; ++i) {
    if (i) doc += ",";
    doc += R"({"ty":3,"ind":)" + QByteArray::number(i + 1) + R"(,"ip":0,"op":30,"st":0,"ks":{}})";
  }
  return doc + "]}";
}

FileRef sticker(qint64 id) {
  FileRef f;
  f.id = id;
  f.mime = QStringLiteral("application/x-tgsticker");
  return f;
}

// Holds renders on their worker until opened; a render on the UI thread is
// counted and let through so that a fault fails instead of hanging.
struct RenderGate : test::WorkerGate {
  RenderGate() : WorkerGate(tgs_view::_onRender, true) {}
};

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

TEST(Tgs, TheScanMeasuresNestingOutsideStrings) {
  using tgs_view::Verdict;
  const int max = tgs_view::kMaxDepth;
  const auto brackets = [](int n) { return QByteArray(n, '[') + QByteArray(n, ']'); };
  const auto typed = [](int n) {
    QByteArray doc = "[";
    for (int i = 0; i < n; ++i)
      doc += i ? R"(,{"ty":0,"nm":"x","ty":1})" : R"({"ty":0,"nm":"x","ty":1})";
    return doc + "]";
  };
  const struct {
    const char* what;
    QByteArray doc;
    Verdict verdict;
  } cases[] = {
      {"the sample", kLottie, Verdict::fine},
      {"nesting at the bound", brackets(max), Verdict::fine},
      {"nesting past the bound", brackets(max + 1), Verdict::tooDeep},
      {"brackets in a string", R"({"nm":")" + QByteArray(1000, '[') + R"("})", Verdict::fine},
      {"an escaped quote keeps the string open", R"({"nm":"\")" + QByteArray(1000, '{') + R"("})",
       Verdict::fine},
      {"an escaped backslash closes it", R"({"nm":"\\","a":)" + brackets(max + 1) + "}", Verdict::tooDeep},
      {"a closer of the wrong kind", R"({"a":[})", Verdict::malformed},
      {"an open string", R"({"a":"bc)", Verdict::malformed},
      {"a stray closer", "]", Verdict::malformed},
      {"unclosed", "[[", Verdict::malformed},
      {"elements at the bound, ty twice counts once", typed(tgs_view::kMaxElements), Verdict::fine},
      {"elements past the bound", typed(tgs_view::kMaxElements + 1), Verdict::tooManyElements},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tgs_view::inspect(c.doc), c.verdict) << c.what;
}

TEST(Tgs, RepeatersWithAbsurdCopyCountsAreRefused) {
  using tgs_view::Verdict;
  const struct {
    const char* what;
    QByteArray members;
    Verdict verdict;
  } cases[] = {
      {"three copies", copies(3), Verdict::fine},
      {"copies at the bound", copies(int(tgs_view::kMaxRepeaterCopies)), Verdict::fine},
      {"copies past the bound", copies(int(tgs_view::kMaxRepeaterCopies) + 1), Verdict::tooManyCopies},
      {"200,000 copies", copies(200000), Verdict::tooManyCopies},
      {"in an array", R"("ty":"rp","c":{"a":0,"k":[200000]})", Verdict::tooManyCopies},
      {"as an exponent", R"("ty":"rp","c":{"a":0,"k":2e5})", Verdict::tooManyCopies},
      {"past a double", R"("ty":"rp","c":{"a":0,"k":1e999})", Verdict::tooManyCopies},
      {"in a key frame",
       R"("ty":"rp","c":{"a":1,"k":[{"t":0,"s":[3],"i":{"x":[1],"y":[1]},"o":{"x":[0],"y":[0]}},{"t":29,"s":[200000]}]})",
       Verdict::tooManyCopies},
      {"with late frame times", R"("ty":"rp","c":{"a":1,"k":[{"t":5000,"s":[3]},{"t":9000,"s":[4]}]})",
       Verdict::fine},
      {"copies before the type", R"("c":{"a":0,"k":200000},"ty":"rp")", Verdict::tooManyCopies},
      {"escaped names", R"("t\u0079":"r\u0070","\u0063":{"a":0,"k":200000})", Verdict::tooManyCopies},
  };
  for (const auto& c : cases) {
    const QByteArray doc = repeated(c.members);
    EXPECT_EQ(tgs_view::inspect(doc), c.verdict) << c.what;
    if (c.verdict != Verdict::fine) {
      EXPECT_EQ(tgs_view::decode(gzip(doc)), nullptr) << c.what;
    }
  }
  // Repeaters in repeated groups multiply: 40 × 40 is past the bound, 20 × 20 and
  // two side by side of 40 are not.
  const auto nestedRepeat = [](int outer, int inner) {
    const QByteArray rpInner = "{" + copies(inner) + "}";
    const QByteArray rpOuter = "{" + copies(outer) + "}";
    return withShapes(R"([{"ty":"gr","it":[{"ty":"gr","it":[)" + kDotItems + "," + rpInner + "," + kIdentity +
                      "]}," + rpOuter + "," + kIdentity + "]}]");
  };
  EXPECT_EQ(tgs_view::inspect(nestedRepeat(40, 40)), Verdict::tooManyCopies);
  EXPECT_EQ(tgs_view::inspect(nestedRepeat(20, 20)), Verdict::fine);
  const QByteArray sideBySide =
      withShapes(R"([{"ty":"gr","it":[)" + kDotItems + ",{" + copies(40) + "}," + kIdentity +
                 R"(]},{"ty":"gr","it":[)" + kDotItems + ",{" + copies(40) + "}," + kIdentity + "]}]");
  EXPECT_EQ(tgs_view::inspect(sideBySide), Verdict::fine);
  // A fill's colour is also "c"; only a repeater's counts.
  EXPECT_EQ(tgs_view::inspect(withShapes(R"([{"ty":"fl","c":{"a":0,"k":[255000,0,0,1]}}])")), Verdict::fine);
  // A small repeater still plays: three dots in a row.
  const TgsResult three = tgs_view::decode(gzip(repeated(copies(3))));
  ASSERT_NE(three, nullptr);
  const auto [n3, x3] = redPixels(three->render(0, QSize(128, 128)));
  const auto [n1, x1] = redPixels(tgs_view::decode(kLottie)->render(0, QSize(128, 128)));
  EXPECT_GT(n3, n1 + 100);
}

TEST(Tgs, HostileDocumentsAreRefusedBeforeRlottieParsesThem) {
  // 100,000 nested groups: a few KB of gzip, under the inflate cap.
  const QByteArray deep = gzip(nestedDot(100000, false));
  EXPECT_LT(deep.size(), 16 * 1024);
  const auto inflated = tgs_view::unpack(deep);
  ASSERT_TRUE(inflated.has_value());
  EXPECT_EQ(tgs_view::inspect(*inflated), tgs_view::Verdict::tooDeep);
  EXPECT_EQ(tgs_view::decode(deep), nullptr);
  EXPECT_EQ(tgs_view::decode(gzip(layers(tgs_view::kMaxElements + 1))), nullptr);
  EXPECT_EQ(tgs_view::decode(gzip(repeated(copies(200000)))), nullptr);

  // Real stickers nest far less than the bound and still render.
  const int groups = (tgs_view::kMaxDepth - 10) / 2;
  for (const bool transforms : {false, true}) {
    const QByteArray nested = nestedDot(groups, transforms);
    ASSERT_EQ(tgs_view::inspect(nested), tgs_view::Verdict::fine);
    const TgsResult comp = tgs_view::decode(gzip(nested));
    ASSERT_NE(comp, nullptr) << transforms;
    const auto [n, x] = redPixels(comp->render(0, QSize(128, 128)));
    EXPECT_GT(n, 300) << transforms;
    EXPECT_LT(x, 40) << transforms;
  }
  EXPECT_NE(tgs_view::decode(gzip(layers(1000))), nullptr);
}

// n ellipses in one group under a repeater of copies.
QByteArray ellipsesRepeated(int n, int copiesOf) {
  QByteArray items;
  for (int i = 0; i < n; ++i)
    items += R"({"ty":"el","p":{"a":0,"k":[0,0]},"s":{"a":0,"k":[4,4]}},)";
  items += R"({"ty":"fl","c":{"a":0,"k":[1,0,0,1]},"o":{"a":0,"k":100}},{)" + copies(copiesOf) +
           R"(,"o":{"a":0,"k":0},"m":1,"tr":{"ty":"tr","p":{"a":0,"k":[1,0]},"a":{"a":0,"k":[0,0]},)"
           R"("s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},"so":{"a":0,"k":100},"eo":{"a":0,"k":100}}},)" +
           kIdentity;
  return withShapes(R"([{"ty":"gr","it":[)" + items + "]}]");
}

// Pre-compositions `levels` deep, each drawing the next `refs` times; the last draws the dot.
// With `cycle`, the last refers back to the first.
QByteArray precompChain(int levels, int refs, bool cycle = false) {
  const auto refLayer = [](int to, int ind) {
    return R"({"ty":0,"refId":"p)" + QByteArray::number(to) + R"(","ind":)" + QByteArray::number(ind) +
           R"(,"ip":0,"op":30,"st":0,"w":64,"h":64,"ks":{}})";
  };
  const QByteArray dotLayer = withShapes("[" + kDot + "]");
  const QByteArray dot = dotLayer.mid(dotLayer.indexOf("\"layers\":[") + 10).chopped(2);
  QByteArray assets;
  for (int level = 0; level < levels; ++level) {
    QByteArray list;
    if (level + 1 < levels || cycle) {
      for (int r = 0; r < refs; ++r)
        list += QByteArray(r ? "," : "") + refLayer(level + 1 < levels ? level + 1 : 0, r + 1);
    } else {
      list = dot;
    }
    assets +=
        QByteArray(level ? "," : "") + R"({"id":"p)" + QByteArray::number(level) + R"(","layers":[)" + list + "]}";
  }
  return R"({"v":"5.5.2","fr":30,"ip":0,"op":30,"w":64,"h":64,"assets":[)" + assets + "],\"layers\":[" +
         refLayer(0, 1) + "]}";
}

// The work of a frame is bounded before rlottie sees the document: shapes
// counted through repeaters and pre-composition references multiply.
TEST(Tgs, DocumentsThatDrawTooMuchInAFrameAreRefused) {
  using tgs_view::Verdict;
  const struct {
    const char* what;
    QByteArray doc;
    bool refused;
  } cases[] = {
      {"the sample", kLottie, false},
      {"2,000 ellipses under 1,000 copies", ellipsesRepeated(2000, 1000), true},
      {"9,000 ellipses under 1,000 copies", ellipsesRepeated(9000, 1000), true},
      {"40 ellipses under 1,000 copies", ellipsesRepeated(40, 1000), false},
      {"3 references a level, 14 levels", precompChain(14, 3), true},
      {"3 references a level, 4 levels", precompChain(4, 3), false},
      {"a reference cycle", precompChain(3, 1, true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(tgs_view::inspect(c.doc), Verdict::fine);
    EXPECT_EQ(tgs_view::drawnShapes(c.doc) > tgs_view::kMaxDrawnShapes, c.refused)
        << tgs_view::drawnShapes(c.doc);
    const QByteArray packed = gzip(c.doc);
    if (c.refused) {
      EXPECT_LT(packed.size(), 4096);
      EXPECT_EQ(tgs_view::decode(packed), nullptr);
    }
  }
  // Repeaters and references multiply what they hold.
  EXPECT_EQ(tgs_view::drawnShapes(ellipsesRepeated(40, 1000)), 41'000);
  EXPECT_EQ(tgs_view::drawnShapes(precompChain(4, 3)), 27 * 2);
  // What is within the budget still plays: the dot drawn through the references.
  const TgsResult chained = tgs_view::decode(gzip(precompChain(4, 3)));
  ASSERT_NE(chained, nullptr);
  EXPECT_GT(redPixels(chained->render(0, QSize(128, 128))).first, 300);
}

// A large composition takes long to free: the last reference dropped on the UI
// thread frees it on a worker.
TEST(Tgs, AnAnimationIsFreedOffTheUiThread) {
  std::atomic<bool> freed{false};
  std::atomic<bool> onUi{true};
  tgs_view::_onRelease([&] {
    onUi = QThread::currentThread() == QCoreApplication::instance()->thread();
    freed = true;
  });
  const auto unhook = qScopeGuard([] { tgs_view::_onRelease({}); });
  {
    const TgsResult comp = tgs_view::decode(gzip(kLottie));
    ASSERT_NE(comp, nullptr);
  }
  ASSERT_TRUE(test::waitUntil([&] { return freed.load(); }));
  EXPECT_FALSE(onUi.load());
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
  RenderGate renders;
  renders.set(false);  // renders run; they are only counted
  TgsView* closed = view(media, 1, true);
  TgsView* stays = view(media, 1, true);
  ASSERT_TRUE(test::waitUntil([&] { return media.bytesCalls == 1; }));
  delete closed;
  media.open();
  // The download reaches both waiters at once: only the view still there renders.
  ASSERT_TRUE(settled(stays));
  EXPECT_EQ(stays->state(), TgsView::State::ready);
  test::processEvents();
  EXPECT_EQ(renders.entered, 1);
  EXPECT_EQ(renders.onUiThread, 0);
  EXPECT_TRUE(tgs_view::isCached(media.serverName, 1));
}

TEST_F(TgsTest, AHostileStickerFailsQuietlyAndOthersStillPlay) {
  test::FakeMedia media;
  media.bytes.insert(1, gzip(nestedDot(100000, false)));
  media.bytes.insert(2, gzip(repeated(copies(200000))));
  media.bytes.insert(3, gzip(kLottie));
  for (qint64 id : {1, 2}) {
    TgsView* bad = view(media, id, true);
    ASSERT_TRUE(settled(bad)) << id;
    EXPECT_EQ(bad->state(), TgsView::State::failed) << id;
    EXPECT_FALSE(bad->isPlaying()) << id;
  }
  TgsView* good = view(media, 3, false);
  ASSERT_TRUE(settled(good));
  EXPECT_EQ(good->state(), TgsView::State::ready);
  ASSERT_TRUE(test::waitUntil([good] { return good->hasFrame() && !good->isRendering(); }));
  const auto [n, x] = redPixels(good->grab().toImage());
  EXPECT_GT(n, 100);
  EXPECT_NEAR(x, 64, 10);
}

TEST_F(TgsTest, AViewIsReadyOnceItsFirstFrameIsRenderedOnAWorker) {
  test::FakeMedia media;
  media.bytes.insert(1, gzip(kLottie));
  RenderGate gate;
  TgsView* v = view(media, 1, false);
  ASSERT_TRUE(test::waitUntil([&] { return gate.entered == 1; }));
  // The worker is busy: paints draw nothing and ask for nothing more.
  v->repaint();
  const auto [n0, x0] = redPixels(v->grab().toImage());
  EXPECT_EQ(n0, 0);
  EXPECT_EQ(v->state(), TgsView::State::loading);
  EXPECT_FALSE(v->hasFrame());
  EXPECT_EQ(gate.entered, 1);
  EXPECT_EQ(gate.onUiThread, 0);
  gate.set(false);
  ASSERT_TRUE(settled(v));
  EXPECT_EQ(v->state(), TgsView::State::ready);
  EXPECT_TRUE(v->hasFrame());
  const auto [n1, x1] = redPixels(v->grab().toImage());
  EXPECT_GT(n1, 100);
  EXPECT_NEAR(x1, 64, 10);
  EXPECT_EQ(gate.onUiThread, 0);
  EXPECT_EQ(gate.entered, 1);
}

TEST_F(TgsTest, APaintNeverWaitsForTheRendererAndDrawsTheLastFinishedFrame) {
  test::FakeMedia media;
  media.bytes.insert(1, gzip(kLottie));
  RenderGate gate;
  gate.set(false);
  TgsView* v = view(media, 1, true);
  ASSERT_TRUE(settled(v));
  ASSERT_TRUE(v->hasFrame());
  gate.set(true);
  advance(900);
  // The dot has moved right, but the worker is held: the early frame stays.
  v->repaint();
  ASSERT_TRUE(test::waitUntil([&] { return gate.entered - gate.left == 1; }));
  const int asked = gate.entered;
  v->repaint();
  v->repaint();
  EXPECT_TRUE(v->isRendering());
  EXPECT_EQ(gate.entered, asked);
  const auto [n0, x0] = redPixels(v->grab().toImage());
  EXPECT_GT(n0, 100);
  EXPECT_LT(x0, 40);
  EXPECT_EQ(gate.onUiThread, 0);
  gate.set(false);
  // Rendering catches up with the controller.
  ASSERT_TRUE(test::waitUntil([&] {
    v->repaint();
    return !v->isRendering() && redPixels(v->grab().toImage()).second > 90;
  }));
  EXPECT_EQ(gate.onUiThread, 0);
}

TEST_F(TgsTest, AFrameOfAnEarlierStickerOrAClosedViewIsDropped) {
  test::FakeMedia media;
  media.bytes.insert(1, gzip(kLottie));
  media.bytes.insert(2, gzip(repeated(copies(3))));
  media.bytes.insert(3, QByteArray("garbage"));
  RenderGate gate;
  TgsView* v = view(media, 1, false);
  ASSERT_TRUE(test::waitUntil([&] { return gate.entered == 1; }));
  // Sticker 1's frame is held while the view moves on to sticker 3, which fails.
  v->setFile(sticker(3));
  ASSERT_TRUE(settled(v));
  EXPECT_EQ(v->state(), TgsView::State::failed);
  gate.set(false);
  ASSERT_TRUE(test::waitUntil([&] { return gate.left == 1; }));
  test::processEvents();
  EXPECT_EQ(v->state(), TgsView::State::failed);
  EXPECT_FALSE(v->hasFrame());
  EXPECT_FALSE(v->isRendering());
  // And on to sticker 2: its own frame arrives, with three dots.
  v->setFile(sticker(2));
  ASSERT_TRUE(settled(v));
  ASSERT_TRUE(v->hasFrame());
  const auto [n, x] = redPixels(v->grab().toImage());
  const auto [n1, x1] = redPixels(tgs_view::decode(kLottie)->render(0.5, QSize(128, 128)));
  EXPECT_GT(n, n1 + 100);

  // A view closed while its frame renders: the result goes nowhere.
  gate.set(true);
  const int before = gate.entered;
  QPointer<TgsView> gone = view(media, 1, false);
  ASSERT_TRUE(test::waitUntil([&] { return gate.entered == before + 1; }));
  delete gone.data();
  gate.set(false);
  ASSERT_TRUE(test::waitUntil([&] { return gate.left == gate.entered; }));
  test::processEvents();
  EXPECT_TRUE(gone.isNull());
}

// A document within the bounds whose frame still takes too long or too much
// memory on its worker: the frame is dropped, the UI thread never waits for
// it, and the sticker shows its fallback from then on, in every view.
TEST_F(TgsTest, AFrameOverTheWorkBudgetIsDroppedAndTheStickerFallsBack) {
  const struct {
    const char* what;
    bool memory;        // else the time
    bool firstPlayed;   // the first frame is fine, a later one is over
  } cases[] = {
      {"the first frame takes too long", false, false},
      {"a frame while playing takes too long", false, true},
      {"the first frame takes too much memory", true, false},
  };
  qint64 id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tgs_view::clearCache();
    test::FakeMedia media;
    media.bytes.insert(++id, gzip(kLottie));
    std::mutex heldLock;
    std::vector<void*> held;  // allocated by the frame's work, not touched
    const auto freeHeld = qScopeGuard([&] {
      const std::lock_guard<std::mutex> lock(heldLock);
      for (void* p : held)
        std::free(p);
      held.clear();
    });
    std::optional<RenderGate> gate;
    if (c.memory) {
      tgs_view::_onRender([&] {
        const std::lock_guard<std::mutex> lock(heldLock);
        held.push_back(std::malloc(size_t(tgs_view::kFrameMemory) + 1024 * 1024));
      });
    } else {
      gate.emplace();
      gate->set(!c.firstPlayed);  // open for the first frame when it plays first
    }
    const auto unhook = qScopeGuard([&] {
      if (c.memory) tgs_view::_onRender({});
    });
    TgsView* v = view(media, id, true);
    if (c.firstPlayed) {
      ASSERT_TRUE(settled(v));
      ASSERT_EQ(v->state(), TgsView::State::ready);
      gate->set(true);
      const int before = gate->entered;
      advance(100);
      ASSERT_TRUE(test::waitUntil([&] { return gate->entered == before + 1; }));
    } else if (!c.memory) {
      ASSERT_TRUE(test::waitUntil([&] { return gate->entered == 1; }));
    }
    // The held frame is over its time once kFrameTime of real time has passed.
    if (!c.memory) {
      EXPECT_EQ(v->state(), c.firstPlayed ? TgsView::State::ready : TgsView::State::loading);
    }
    ASSERT_TRUE(test::waitUntil([v] { return v->state() == TgsView::State::failed; }));
    EXPECT_FALSE(v->isPlaying());
    EXPECT_FALSE(v->hasFrame());
    const int asked = gate ? int(gate->entered) : 0;
    if (gate) gate->set(false);
    // The late frame changes nothing, and no view renders the sticker again.
    if (gate) {
      ASSERT_TRUE(test::waitUntil([&] { return gate->left == gate->entered; }));
    }
    test::processEvents();
    EXPECT_EQ(v->state(), TgsView::State::failed);
    EXPECT_FALSE(v->hasFrame());
    TgsView* again = view(media, id, true);
    ASSERT_TRUE(settled(again));
    EXPECT_EQ(again->state(), TgsView::State::failed);
    v->repaint();
    if (gate) {
      EXPECT_EQ(gate->entered, asked);
      EXPECT_EQ(gate->onUiThread, 0);
    }
    EXPECT_EQ(media.bytesCalls, 1);
    delete again;
    delete v;
  }
  // Another sticker still plays.
  test::FakeMedia media;
  media.bytes.insert(100, gzip(kLottie));
  TgsView* good = view(media, 100, false);
  ASSERT_TRUE(settled(good));
  EXPECT_EQ(good->state(), TgsView::State::ready);
}

}  // namespace
}  // namespace lk
