/*
 * Turns animated sticker files into checked rlottie animations, caches them and plays them in a
 * widget. decode() unpacks the bytes, bounds their nesting, copies and drawn shapes, and then lets
 * the engine load them; _compose() shares one pending result between the views of a file.
 * TgsView::start() waits for that result and tries a first frame before it emits ready(), and
 * later frames are asked for by painting. Decoding and rendering run on worker threads, while the
 * cache and the views belong to the UI thread. A composition that takes too much time or memory is
 * marked spent, and its views fall back to an icon.
 */
#include "stickers/tgs_view.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>

#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <QCoreApplication>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <coroutine>
#include <limits>
#include <list>
#include <string>
#include <vector>

#include <malloc.h>
#include <qcoro/qcorofuture.h>
#include <zlib.h>

#include "base/engines.h"
#include "base/workers.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/media_source.h"
#include "kit/still_shown.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace lk {

namespace {

// unpack() grows its output by at most this much a step, so memory follows what the stream really
// yields.
constexpr qsizetype kInflateChunk = 64 * 1024;
constexpr auto kFallbackDuration = std::chrono::milliseconds(1000);

// Both members hold the same keys and must change together. A lookup does not move a key, so the
// age is that of the insertion and not of the last use. Nothing locks the cache, so it must stay
// on one thread.
struct Cache {
  std::list<QString> order;  // oldest first
  QHash<QString, Completer<TgsResult>> entries;
};

// Keys and values the scan looks at; longer strings are not decoded.
enum class Word { other, ty, c, k, s, e, rp };
// Up to this many characters are kept for a comparison; the words looked for have one or two.
constexpr int kWordMax = 4;

// The characters have no terminating zero, so the length has to come with them.
Word wordOf(const char* text, int n) {
  const std::string_view w(text, size_t(n));
  if (w == "ty") return Word::ty;
  if (w == "c") return Word::c;
  if (w == "k") return Word::k;
  if (w == "s") return Word::s;
  if (w == "e") return Word::e;
  if (w == "rp") return Word::rp;
  return Word::other;
}

int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// One open object or array during the scan in inspect(). The copy counts are gathered here and
// judged when the scope closes.
struct Scope {
  bool object = false;
  bool wantKey = false;
  // An object's last key; an array's key in its parent.
  Word key = Word::other;
  // The object whose "c" member holds this scope, or -1.
  int copiesOf = -1;
  // Set at the first "ty" key, so a repeated key in one object counts as a single element.
  bool typed = false;
  // Set when the object's "ty" is "rp". Until the object closes, copies may be filled without it,
  // since JSON members can come in any order.
  bool repeater = false;
  double copies = 0;
  // Copies of what this scope holds: its own repeaters times the most of any
  // nested scope, since a repeater inside a repeated group multiplies.
  double repeats = 1;
  // The largest total of a scope closed inside this one. Neighbours do not multiply each other, so
  // the greatest is kept and not the product.
  double nested = 1;
};

// Resumes the awaiting coroutine from the event loop.
struct NextTurn {
  // The coroutine suspends even on the UI thread, because the point is to leave the current call
  // stack.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}
};

// Guards both hooks. They are copied under the lock and called after it is released, so a hook may
// block or install another one without a deadlock.
std::mutex& hookLock() {
  static std::mutex m;
  return m;
}

std::function<void()>& hook() {
  static std::function<void()> h;
  return h;
}

Cache& cache() {
  static Cache c;
  return c;
}

// rlottie, in the engines library; without it no sticker decodes.
struct Lottie {
  engines::LottieLoad* load = engines::function<engines::LottieLoad>("lk_lottie_load");
  engines::LottieInfoOf* info = engines::function<engines::LottieInfoOf>("lk_lottie_info");
  engines::LottieRender* render = engines::function<engines::LottieRender>("lk_lottie_render");
  engines::LottieFree* release = engines::function<engines::LottieFree>("lk_lottie_free");
  // decode() stops unless the four functions were found. A TgsComposition made there can therefore
  // call them without a test of its own.
  bool loaded() const { return load && info && render && release; }
};

const Lottie& lottie() {
  static const Lottie l;
  return l;
}

std::function<void()>& releaseHook() {
  static std::function<void()> h;
  return h;
}

// Frees an animation; a large one takes a long while, so not on the UI thread.
void releaseAnimation(void* animation) {
  engines::LottieFree* const release = lottie().release;
  const auto run = [animation, release] {
    std::function<void()> after;
    {
      const std::lock_guard<std::mutex> lock(hookLock());
      after = releaseHook();
    }
    release(animation);
    if (after) after();
  };
  // Any other thread frees the animation right here, and so does the UI thread once there is no
  // application object left.
  QCoreApplication* const app = QCoreApplication::instance();
  if (app && QThread::currentThread() == app->thread()) {
    workers()->start(run);
    return;
  }
  run();
}

// The bytes the process holds on its heap.
qint64 heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer brings its own allocator, so mallinfo2() would not count what is allocated
  // through it.
  return qint64(__sanitizer_get_current_allocated_bytes());
#else
  // Large blocks are mapped on their own and counted in hblkhd, not in uordblks, so the sum of
  // both is needed.
  const struct mallinfo2 m = mallinfo2();
  return qint64(m.uordblks + m.hblkhd);
#endif
}

// Packs a size into one number, so that _measured can be loaded and stored in one step. The
// unsigned cast keeps the sign bits of a height out of the width's half.
qint64 sizeKey(const QSize& px) {
  return (qint64(px.width()) << 32) | quint32(px.height());
}

// File 7 on server "a" becomes "a#7", so equal ids from two servers do not share an entry.
QString keyOf(const QString& server, qint64 fileId) {
  return server + QLatin1Char('#') + QString::number(fileId);
}

// Completes the entry with null when there is no source or when loading throws a std::exception,
// so the waiting views settle as failed instead of loading on. The arguments are copies, because
// _compose() does not wait for this coroutine.
QCoro::Task<> fill(MediaSource* app, FileRef file, Completer<TgsResult> entry) {
  TgsResult result;
  try {
    if (app) {
      const QByteArray bytes = co_await app->fileBytes(file);
      // A named future: g++ 12 destroys a lambda temporary inside co_await twice.
      auto decoding = QtConcurrent::run(workers(), [bytes] { return tgs_view::decode(bytes); });
      result = co_await decoding;
    }
  } catch (const std::exception& e) {
    qWarning().noquote().nospace() << "sticker " << file.id << ": " << e.what();
  }
  entry.complete(result);
}

}  // namespace

// Reads the figures once, so size, duration and frame count are later known without the engine.
// Needs a loaded engine and a non-null animation, which decode() makes sure of.
TgsComposition::TgsComposition(std::shared_ptr<void> animation) : _animation(std::move(animation)) {
  engines::LottieInfo info;
  lottie().info(_animation.get(), &info);
  _frameRate = info.frameRate;
  _seconds = info.duration;
  _totalFrames = info.totalFrames;
  _size = QSize(int(info.width), int(info.height));
}

std::chrono::milliseconds TgsComposition::duration() const {
  const double seconds = _seconds;
  // Written as a negation so that NaN takes the fallback too, along with zero and negative
  // lengths.
  if (!(seconds > 0) || !std::isfinite(seconds)) return kFallbackDuration;
  // At least one millisecond: 0.0004 s would otherwise round to 0.
  return std::chrono::milliseconds(std::max<qint64>(1, qint64(std::lround(seconds * 1000))));
}

// Maps 0 to 1 onto the first to the last frame. With 61 frames, 0.5 gives frame 30 and 1 gives
// frame 60. Values outside the range are clamped.
size_t TgsComposition::frameAt(double t) const {
  if (_totalFrames == 0) return 0;
  return size_t(std::lround(std::clamp(t, 0.0, 1.0) * double(_totalFrames - 1)));
}

QImage TgsComposition::render(double t, const QSize& px, const std::function<void()>& started) const {
  if (px.isEmpty() || _totalFrames == 0 || _spent) return {};
  // Called before the render lock is taken, so a deadline armed here also covers the wait for
  // another render. The early return above arms none.
  if (started) started();
  // rlottie builds what a frame needs once per size and keeps it: the first
  // frame at a size is the one whose memory counts.
  const bool measure = _measured.load() != sizeKey(px);
  const qint64 heap = measure ? heapInUse() : 0;
  std::function<void()> before;
  {
    const std::lock_guard<std::mutex> lock(hookLock());
    before = hook();
  }
  if (before) before();
  // One rlottie animation holds one render tree: renders take turns.
  const std::lock_guard<std::mutex> lock(_rendering);
  // Asked again, since another render may have spent the composition while this one waited for the
  // lock.
  if (_spent) return {};
  QImage img(px, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it is cleared before the engine draws into it.
  img.fill(Qt::transparent);
  lottie().render(_animation.get(), frameAt(t), &img);
  if (measure) {
    const qint64 added = heapInUse() - heap;
    // The first frame at a size has taken too much memory: the composition is marked spent, so
    // later renders return at once.
    if (added > tgs_view::kFrameMemory) {
      spend();
      qWarning().noquote() << "sticker dropped: a frame took" << added / (1024 * 1024) << "MB";
      return {};
    }
    // Noted only after the frame has passed, so further frames of this size skip the measurement.
    // Another size is measured again.
    _measured = sizeKey(px);
  }
  return img;
}

namespace tgs_view {

const char* describe(Verdict v) {
  switch (v) {
    case Verdict::fine:
      return "fine";
    case Verdict::malformed:
      return "malformed";
    case Verdict::tooDeep:
      return "nested too deep";
    case Verdict::tooManyCopies:
      return "repeater with too many copies";
    case Verdict::tooManyElements:
      return "too many layers and shapes";
    case Verdict::tooMuchWork:
      return "too many shapes drawn in a frame";
  }
  return "?";
}

// Scans the bytes once with a stack of its own instead of recursion, so deep nesting cannot
// exhaust the call stack before it is refused. This is not a full JSON check: it follows strings,
// brackets, commas and the numbers of copy counts, and passes over the rest. An empty input counts
// as fine.
Verdict inspect(QByteArrayView json) {
  const char* p = json.data();
  const char* const end = p + json.size();
  std::vector<Scope> stack;
  int elements = 0;
  while (p < end) {
    const char ch = *p;
    if (ch == '"') {
      // A string; short ones are decoded so that escaped keys match too.
      char text[kWordMax];
      int n = 0;
      ++p;
      while (true) {
        if (p >= end) return Verdict::malformed;
        char got = *p++;
        if (got == '"') break;
        if (got == '\\') {
          if (p >= end) return Verdict::malformed;
          const char esc = *p++;
          got = esc;
          if (esc == 'u') {
            if (end - p < 4) return Verdict::malformed;
            int code = 0;
            for (int i = 0; i < 4; ++i) {
              const int d = hexDigit(p[i]);
              if (d < 0) return Verdict::malformed;
              code = code * 16 + d;
            }
            p += 4;
            got = code < 0x80 ? char(code) : '\0';
          } else if (esc != '"' && esc != '\\' && esc != '/') {
            got = '\0';  // a control escape: no word we look for
          }
        }
        if (n <= kWordMax) {
          if (n < kWordMax && got != '\0') text[n] = got;
          // One past kWordMax means too long or not a match. Once there, n no longer changes, so
          // the rest of the string is skipped and text is not written past its end.
          n = got == '\0' ? kWordMax + 1 : n + 1;
        }
      }
      const Word word = n <= kWordMax ? wordOf(text, n) : Word::other;
      if (stack.empty()) continue;
      Scope& top = stack.back();
      // In an object, a string that comes when a key is due is the key; otherwise it is a value,
      // and of those only the "rp" of a "ty" matters.
      if (top.object && top.wantKey) {
        top.key = word;
        top.wantKey = false;
        if (word == Word::ty && !top.typed) {
          top.typed = true;
          if (++elements > kMaxElements) return Verdict::tooManyElements;
        }
      } else if (top.object && top.key == Word::ty && word == Word::rp) {
        top.repeater = true;
      }
      continue;
    }
    if (ch == '{' || ch == '[') {
      Scope scope;
      scope.object = ch == '{';
      scope.wantKey = scope.object;
      if (!stack.empty()) {
        const Scope& parent = stack.back();
        // A scope that opens as the value of "c" belongs to that object, and deeper scopes inherit
        // the owner. In {"ty":"rp","c":{"k":3}} the 3 is therefore credited to the outer object.
        scope.copiesOf = parent.object && parent.key == Word::c ? int(stack.size()) - 1 : parent.copiesOf;
        // An array passes its key on, so the numbers in "k":[3,5] still count as standing under
        // "k".
        if (!scope.object) scope.key = parent.key;
      }
      stack.push_back(scope);
      if (int(stack.size()) > kMaxDepth) return Verdict::tooDeep;
      ++p;
      continue;
    }
    if (ch == '}' || ch == ']') {
      // A closing bracket must match the kind of the innermost open scope.
      if (stack.empty() || stack.back().object != (ch == '}')) return Verdict::malformed;
      const Scope done = stack.back();
      // Checked at the closing bracket, when both "ty" and "c" have been seen in whichever order
      // they came.
      if (done.repeater && done.copies > kMaxRepeaterCopies) return Verdict::tooManyCopies;
      // A repeater of 20 in an inner group gives that group a total of 20. With a repeater of 10
      // beside the group, the outer list comes to 10 * 20 = 200.
      const double total = done.repeats * done.nested;
      if (total > kMaxRepeaterCopies) return Verdict::tooManyCopies;
      stack.pop_back();
      if (!stack.empty()) {
        Scope& parent = stack.back();
        // A count below 1 is taken as 1, so a repeater with no copies cannot shrink the product of
        // the others.
        if (done.repeater) parent.repeats *= std::max(1.0, done.copies);
        parent.nested = std::max(parent.nested, total);
      }
      ++p;
      continue;
    }
    if (ch == ',') {
      // After a comma an object expects a key again; in an array the comma changes nothing.
      if (!stack.empty() && stack.back().object) stack.back().wantKey = true;
      ++p;
      continue;
    }
    if (ch == '-' || (ch >= '0' && ch <= '9')) {
      const char* first = p;
      while (p < end &&
             (*p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9')))
        ++p;
      if (stack.empty()) continue;
      const Scope& top = stack.back();
      int owner = top.copiesOf;
      // A number written directly as the value of "c" belongs to the object itself, not to an
      // owner further out.
      if (top.object && top.key == Word::c) owner = int(stack.size()) - 1;
      const bool counts =
          top.key == Word::c || top.key == Word::k || top.key == Word::s || top.key == Word::e;
      // Other numbers, such as the times of key frames, are no copy counts and are not parsed.
      if (owner < 0 || !counts) continue;
      double value = 0;
      // The whole run of characters must be one number: "1-2" stops after the 1 and is refused as
      // malformed.
      const auto [last, err] = std::from_chars(first, p, value);
      // Out of range is a copy count past any bound.
      if (err == std::errc::result_out_of_range)
        value = kMaxRepeaterCopies + 1;
      else if (err != std::errc() || last != p)
        return Verdict::malformed;
      double& copies = stack[size_t(owner)].copies;
      // Key frames can give several counts; the largest one decides.
      copies = std::max(copies, value);
      continue;
    }
    ++p;
  }
  return stack.empty() ? Verdict::fine : Verdict::malformed;
}

namespace {

// The largest number in a repeater's "c" (a value, or key frames of them).
double mostCopies(const QJsonValue& v) {
  // The result may be zero or negative; items() raises it to at least 1. The recursion is bounded,
  // because decode() has checked the nesting with inspect() beforehand.
  if (v.isDouble()) return v.toDouble();
  double most = 0;
  if (v.isArray()) {
    for (const QJsonValue& item : v.toArray())
      most = std::max(most, mostCopies(item));
  } else if (v.isObject()) {
    const QJsonObject o = v.toObject();
    for (const char* key : {"k", "s", "e"})
      most = std::max(most, mostCopies(o.value(QLatin1String(key))));
  }
  return most;
}

// drawnShapes(), over the parsed document.
struct WorkCount {
  QHash<QString, QJsonArray> assets;
  // Per asset id: its count once known, -1 while it is being counted.
  QHash<QString, double> counted;

  // Stands for "over the limit". Counting stops as soon as the bound is passed, so sums and
  // products do not go on growing.
  static constexpr double kPast = kMaxDrawnShapes + 1;

  // Goes through a group in order, and a repeater multiplies what was listed before it. Two
  // shapes, a repeater of 3 and one more shape give 2 * 3 + 1 = 7. Transforms ("tr") draw nothing
  // and are not counted.
  double items(const QJsonArray& list) const {
    double running = 0;
    for (const QJsonValue& v : list) {
      const QJsonObject item = v.toObject();
      const QString ty = item.value(QLatin1String("ty")).toString();
      if (ty == QLatin1String("gr")) {
        running += items(item.value(QLatin1String("it")).toArray());
      } else if (ty == QLatin1String("rp")) {
        running *= std::max(1.0, mostCopies(item.value(QLatin1String("c"))));
      } else if (ty != QLatin1String("tr")) {
        running += 1;
      }
      // The negated test is also true for NaN, which a plain "greater than" would let through.
      if (!(running <= kMaxDrawnShapes)) return kPast;
    }
    return running;
  }

  // A layer that refers to a known asset costs that asset's full count each time it is used, so
  // two references to one of 50 shapes make 100. Another layer counts as at least 1, even without
  // shapes.
  double layers(const QJsonArray& list) {
    double sum = 0;
    for (const QJsonValue& v : list) {
      const QJsonObject layer = v.toObject();
      const QJsonValue ref = layer.value(QLatin1String("refId"));
      if (ref.isString() && assets.contains(ref.toString())) {
        sum += asset(ref.toString());
      } else {
        sum += std::max(1.0, items(layer.value(QLatin1String("shapes")).toArray()));
      }
      if (!(sum <= kMaxDrawnShapes)) return kPast;
    }
    return sum;
  }

  // Pre-compositions being counted, one inside the other.
  int depth = 0;

  // Counts an asset once and remembers the number. Finding -1 means the asset contains itself,
  // directly or through others, and infinity then pushes the caller's sum over the limit.
  double asset(const QString& id) {
    const auto known = counted.constFind(id);
    if (known != counted.cend()) return *known < 0 ? std::numeric_limits<double>::infinity() : *known;
    // A chain of references as deep as the nesting bound is refused as well.
    if (depth >= kMaxDepth) return kPast;
    counted.insert(id, -1);
    ++depth;
    const double n = layers(assets.value(id));
    --depth;
    counted.insert(id, n);
    return n;
  }
};

}  // namespace

// The parser reads the caller's bytes without a copy, so they must stay alive during the call. A
// document that is not an object gives 0 and passes this test; the engine then has to judge it.
double drawnShapes(QByteArrayView json) {
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(json.data(), json.size()));
  if (!doc.isObject()) return 0;
  const QJsonObject root = doc.object();
  WorkCount count;
  for (const QJsonValue& v : root.value(QLatin1String("assets")).toArray()) {
    const QJsonObject a = v.toObject();
    const QJsonValue id = a.value(QLatin1String("id"));
    // Assets without a layer list, such as images, are left out. A layer that refers to one is
    // counted by its own shapes instead.
    if (id.isString() && a.value(QLatin1String("layers")).isArray())
      count.assets.insert(id.toString(), a.value(QLatin1String("layers")).toArray());
  }
  return count.layers(root.value(QLatin1String("layers")).toArray());
}

std::optional<QByteArray> unpack(const QByteArray& bytes, qsizetype cap) {
  // Without the two gzip marker bytes the data is returned as it came, so plain JSON works too.
  // The cap applies to unpacked data alone.
  if (bytes.size() < 2 || uchar(bytes[0]) != 0x1F || uchar(bytes[1]) != 0x8B) return bytes;
  z_stream zs{};
  // 15 is the largest window, and adding 32 lets zlib recognise a gzip or zlib header by itself.
  // From here on, each way out has to call inflateEnd().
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
    // Leaves room for one byte more than the cap. A stream of exactly cap bytes can then still
    // reach its end, while a longer one shows itself by filling the extra byte.
    const qsizetype room = std::min(kInflateChunk, cap - before + 1);
    out.resize(before + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = uInt(room);
    ret = inflate(&zs, Z_NO_FLUSH);
    // Cuts the buffer back to the bytes that inflate() really wrote.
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

// Returns null for whatever cannot be shown. The order matters: inspect() bounds the nesting
// before drawnShapes() recurses through the document, and both come before the engine sees it.
TgsResult decode(const QByteArray& bytes) {
  const auto json = unpack(bytes);
  if (!json || json->isEmpty()) return nullptr;
  Verdict v = inspect(*json);
  if (v == Verdict::fine && !(drawnShapes(*json) <= kMaxDrawnShapes)) v = Verdict::tooMuchWork;
  if (v != Verdict::fine) {
    qWarning().noquote() << "sticker refused:" << describe(v);
    return nullptr;
  }
  const Lottie& engine = lottie();
  if (!engine.loaded()) return nullptr;
  const qint64 heap = heapInUse();
  void* loaded = engine.load(*json);
  if (!loaded) return nullptr;
  // The pointer owns the animation from here on, so the early returns below release it through
  // releaseAnimation().
  std::shared_ptr<void> anim(loaded, releaseAnimation);
  if (const qint64 added = heapInUse() - heap; added > kFrameMemory) {
    qWarning().noquote() << "sticker dropped: loading took" << added / (1024 * 1024) << "MB";
    return nullptr;
  }
  engines::LottieInfo info;
  engine.info(loaded, &info);
  // Without frames or with an empty side there is nothing to draw, and the view could not work out
  // a place for it.
  if (info.totalFrames == 0 || info.width == 0 || info.height == 0) return nullptr;
  return std::make_shared<const TgsComposition>(std::move(anim));
}

QCoro::Task<QImage> renderOnWorker(TgsResult composition, double t, QSize px) {
  // Completed on the UI thread by the frame or by the deadline, whichever comes
  // first. The deadline is the worker's own time, not the process clock: a
  // clock moved by hand does not make a frame slow.
  struct Run {
    Completer<QImage> done;
    QTimer* deadline = nullptr;  // on the UI thread
  };
  // Shared by the worker job, the timer and the queued calls, which can outlast the coroutine that
  // waits for the result.
  auto run = std::make_shared<Run>();
  QCoreApplication* const app = QCoreApplication::instance();
  // Runs on the worker, but the timer belongs to the application's thread and has to be made
  // there, hence the queued call.
  const auto arm = [run, composition, app] {
    QMetaObject::invokeMethod(
        app,
        [run, composition, app] {
          if (run->done.isCompleted()) return;
          run->deadline = new QTimer(app);
          run->deadline->setSingleShot(true);
          QObject::connect(run->deadline, &QTimer::timeout, app, [run, composition] {
            // The timer is deleted later because its own signal is still being delivered. Clearing
            // the pointer keeps the frame's call, which may yet come, from deleting it a second
            // time.
            run->deadline->deleteLater();
            run->deadline = nullptr;
            if (run->done.isCompleted()) return;
            // The worker is not interrupted. Marking the composition spent keeps later renders
            // from starting, and the null image lets the waiting view go on now.
            composition->spend();
            qWarning().noquote() << "sticker dropped: a frame took longer than" << kFrameTime.count() << "ms";
            run->done.complete(QImage());
          });
          run->deadline->start(kFrameTime);
        },
        Qt::QueuedConnection);
  };
  const auto job = [run, composition, t, px, arm, app] {
    QImage img;
    // A failed render still posts its empty image below, so the waiting coroutine is woken.
    try {
      img = composition->render(t, px, arm);
    } catch (const std::exception& e) {
      qWarning().noquote() << "sticker frame failed:" << e.what();
    }
    QMetaObject::invokeMethod(
        app,
        [run, img = std::move(img)]() mutable {
          // Stops the deadline when the frame came first; deleting null is harmless when no timer
          // was set.
          delete std::exchange(run->deadline, nullptr);
          run->done.complete(std::move(img));
        },
        Qt::QueuedConnection);
  };
  workers()->start(job);
  const Completer<QImage> done = run->done;
  QImage img = co_await done.wait();
  co_return img;
}

// Gives the same pending or finished result to everyone who asks for a file, so it is loaded and
// decoded once as long as the entry stays in the cache.
Completer<TgsResult> _compose(MediaSource* app, const FileRef& file) {
  Cache& c = cache();
  const QString key = keyOf(app ? app->server() : QString(), file.id);
  if (auto it = c.entries.constFind(key); it != c.entries.cend()) return *it;
  // Once there are more than kCacheLimit entries, the oldest go in one batch until kCacheKeep are
  // left. Views that still wait for a removed entry hold their own handle to it and are not
  // affected.
  if (int(c.entries.size()) > kCacheLimit) {
    while (int(c.order.size()) > kCacheKeep) {
      c.entries.remove(c.order.front());
      c.order.pop_front();
    }
  }
  Completer<TgsResult> entry;
  // Stored before fill() starts, so a second request during the loading finds the entry.
  c.entries.insert(key, entry);
  c.order.push_back(key);
  fill(app, file, entry);
  return entry;
}

int cacheSize() {
  return int(cache().entries.size());
}

// Also true while the file is still loading and after a failed decode, since the entry is stored
// before the result is known.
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

// The hook runs after an animation has been freed, on the thread that freed it. An empty function
// removes it.
void _onRelease(std::function<void()> h) {
  const std::lock_guard<std::mutex> lock(hookLock());
  releaseHook() = std::move(h);
}

// The hook runs on the rendering thread before the render lock is taken, so one that blocks does
// not hold up other renders.
void _onRender(std::function<void()> h) {
  const std::lock_guard<std::mutex> lock(hookLock());
  hook() = std::move(h);
}

}  // namespace tgs_view

TgsView::TgsView(MediaSource* app, FileRef file, bool autoplay, BoxFit fit, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _file(std::move(file)),
      _autoplay(autoplay),
      _fit(fit),
      _c(kFallbackDuration, this) {
  // The real duration is unknown until the sticker is decoded. A view that does not play stays at
  // this position and shows the frame that belongs to it.
  _c.setValue(tgs_view::kRest);
  connect(&_c, &Animation::ticked, this, [this] { update(); });
  connect(&_c, &Animation::finished, this, &TgsView::onFinished);
  start();
}

// A finished decode is not enough: the view counts as loading until start() has also tried the
// first frame. After that, a missing composition means failure.
TgsView::State TgsView::state() const {
  if (!_entry.isCompleted() || !_settled) return State::loading;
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

void TgsView::setFile(FileRef file) {
  _file = std::move(file);
  // Coroutines still waiting for the old file hold the old token and stop at their next check.
  _generation.next();
  _composition = nullptr;
  _frame = QImage();
  // A render of the old file will not clear this flag, as its token is out of date, so it is
  // cleared here or the new file would get no frames.
  _rendering = false;
  _settled = false;
  _runsLeft = 0;
  _pressed = false;
  _c.stop();
  _c.setValue(tgs_view::kRest);
  updateGeometry();
  update();
  start();
}

QCoro::Task<> TgsView::start() {
  _entry = tgs_view::_compose(_app, _file);
  const Generation::Token generation = _generation.value();
  const StillShown shown(this);
  const TgsResult result = co_await _entry.wait();
  // The view must be known to exist before _generation, a member, is read. The same order is kept
  // after each wait.
  if (!shown) co_return;
  if (!_generation.current(generation)) co_return;
  if (!isVisible()) {
    // A cached sticker arrives inside the constructor: let the owner show
    // and place the view first.
    const NextTurn hop;
    co_await hop;
    if (!shown) co_return;
    if (!_generation.current(generation)) co_return;
  }
  // The first frame is rendered before the view says it is ready.
  const double t = _autoplay ? 0.0 : _c.value();
  const auto want = result && !result->spent() && isVisible() ? wanted(*result, t) : std::nullopt;
  if (want) {
    const QSize px = want->first;
    const size_t no = want->second;
    const double dpr = devicePixelRatioF();
    // Keeps requestFrame() from starting a second render beside this one.
    _rendering = true;
    co_await renderFrame(result, t, px, dpr, no, generation);
    if (!shown) co_return;
    if (!_generation.current(generation)) co_return;
  }
  // Asked again, because rendering the first frame may itself have spent the composition.
  _composition = result && !result->spent() ? result : nullptr;
  _settled = true;
  updateGeometry();
  update();
  // Emitted for a failed sticker too, after state() and sizeHint() already give the final answer.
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
  // The count is zero after setFile() or fallBack(), and an end that arrives then must not start
  // another run.
  if (_runsLeft <= 0) return;
  ++_runsDone;
  if (--_runsLeft > 0) {
    _c.forward(0);
    return;
  }
  // After the last run the sticker goes back to its rest frame instead of stopping on the final
  // one.
  _c.setValue(tgs_view::kRest);
}

void TgsView::mousePressEvent(QMouseEvent* e) {
  // The tap area exists only while a tap can replay the sticker.
  if (_autoplay && _composition && !isPlaying() && e->button() == Qt::LeftButton) {
    _pressed = true;
    e->accept();
    return;
  }
  // An ignored press goes on to the parent widget, which can then handle it.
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
  // Asks for the frame of the current position, then draws the one at hand, so the old frame stays
  // visible until the new one arrives. The call may fall back and clear _frame, which is why that
  // is tested afterwards.
  requestFrame();
  if (_frame.isNull()) return;
  p.setClipRect(rect());
  p.drawImage(target, _frame);
}

// Works in device pixels: a target of 100 by 100 at a ratio of 1.5 asks for 150 by 150. Each side
// is at least 1. No value means there is no room to draw in.
std::optional<std::pair<QSize, size_t>> TgsView::wanted(const TgsComposition& composition, double t) const {
  const QRectF target = fit::place(QSizeF(composition.size()), QRectF(rect()), _fit);
  if (target.isEmpty()) return std::nullopt;
  const double dpr = devicePixelRatioF();
  const QSize px(std::max(1, int(std::lround(target.width() * dpr))),
                 std::max(1, int(std::lround(target.height() * dpr))));
  return std::pair{px, composition.frameAt(t)};
}

// Gives up on the sticker for good. _settled stays set, so with no composition state() becomes
// failed, and the new generation drops a frame still on its way.
void TgsView::fallBack() {
  _generation.next();
  _composition = nullptr;
  _frame = QImage();
  _rendering = false;
  _runsLeft = 0;
  _pressed = false;
  _c.stop();
  updateGeometry();
  update();
}

// Lets one render run at a time. Positions that pass meanwhile are skipped: the finished frame
// triggers a repaint, which asks again for the position of that moment.
void TgsView::requestFrame() {
  if (_rendering || !_composition) return;
  if (_composition->spent()) {
    fallBack();
    return;
  }
  const auto want = wanted(*_composition, _c.value());
  if (!want) return;
  const auto [px, no] = *want;
  // Compares frame numbers rather than positions, since several ticks can fall on the same frame.
  if (!_frame.isNull() && _frame.size() == px && _frameNo == no) return;
  _rendering = true;
  renderFrame(_composition, _c.value(), px, devicePixelRatioF(), no, _generation.value());
}

// Renders on a worker and stores the result if the view and its file are still the same. The
// caller sets _rendering beforehand.
QCoro::Task<> TgsView::renderFrame(TgsResult composition, double t, QSize px, double dpr, size_t no,
                                   quint64 generation) {
  const QPointer<TgsView> alive(this);
  QImage img = co_await tgs_view::renderOnWorker(composition, t, px);
  if (!alive) co_return;
  // Another document's frame: dropped, and the flag is the new document's.
  if (!_generation.current(generation)) co_return;
  _rendering = false;
  if (composition->spent()) {
    // Only once settled: the first frame's wait in start() shows the fallback itself.
    if (_settled) fallBack();
    co_return;
  }
  if (!img.isNull()) {
    // The ratio does not change size(), which counts pixels, so requestFrame() can still compare
    // it with the wanted size.
    img.setDevicePixelRatio(dpr);
    _frame = std::move(img);
    _frameNo = no;
  }
  update();
}

}  // namespace lk
