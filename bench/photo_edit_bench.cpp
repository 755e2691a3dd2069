// The photo editor's costs against their floors: the finished render of a
// busy edit against a bare draw and the same JPEG encode, the capped decode
// of a 48-megapixel JPEG against the reader alone, and one pointer move of a
// live stroke against repainting the cached picture alone.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cmath>

#include <qcoro/qcorotask.h>

#include "base/haptics.h"
#include "base/thumb.h"
#include "bench_pictures.h"
#include "media/photo_editor.h"
#include "media/photo_editor_controls.h"
#include "media/photo_editor_page.h"

using namespace lk;
using namespace lk::photo_editor;

namespace {

const QImage& picture() {
  static const QImage image = gradientScene(3072, 2304);
  return image;
}

const QByteArray& huge() {
  static const QByteArray bytes = encodedJpeg(gradientScene(8000, 6000), 85);
  return bytes;
}

PhotoEdit busyEdit() {
  QRandomGenerator rng(11);
  QList<EditStroke> strokes;
  for (int s = 0; s < 20; ++s) {
    EditStroke stroke;
    stroke.color = kPalette[size_t(s) % kPalette.size()];
    stroke.width = 0.004 + 0.002 * (s % 10);
    // A hand's sweep: a wave across the picture, a point every few pixels.
    const QPointF start(rng.generateDouble() * 0.3, rng.generateDouble());
    const double span = 0.4 + rng.generateDouble() * 0.3;
    const double wave = 0.05 + rng.generateDouble() * 0.1;
    for (int i = 0; i < 200; ++i) {
      const double t = i / 199.0;
      stroke.points.append(start + QPointF(span * t, wave * std::sin(t * 6.28 * 1.5)));
    }
    strokes.append(stroke);
  }
  QList<EditLabel> labels;
  for (int l = 0; l < 5; ++l) {
    EditLabel label;
    label.text = QStringLiteral("Label number %1").arg(l);
    label.center = QPointF(0.2 + 0.15 * l, 0.2 + 0.12 * l);
    label.size = 0.05 + 0.02 * l;
    label.color = kPalette[size_t(l) + 2];
    label.plate = l % 2 == 1;
    labels.append(label);
  }
  return PhotoEdit(0, kFullCrop, strokes, labels);
}

void BM_RenderEditBytes(benchmark::State& state) {
  const PhotoEdit edit = busyEdit();
  for (auto _ : state)
    benchmark::DoNotOptimize(QCoro::waitFor(renderEditBytes(picture(), edit)));
}

// The floor: the picture drawn once and encoded the same way.
void BM_BareDrawAndEncode(benchmark::State& state) {
  for (auto _ : state) {
    QImage out(picture().size(), QImage::Format_RGB32);
    out.fill(Qt::white);
    {
      QPainter p(&out);
      p.drawImage(0, 0, picture());
    }
    out.convertTo(QImage::Format_RGBA8888);
    thumb::JpgJob job;
    job.rgba = QByteArray(reinterpret_cast<const char*>(out.constBits()), out.sizeInBytes());
    job.width = out.width();
    job.height = out.height();
    job.quality = kJpegQuality;
    benchmark::DoNotOptimize(thumb::_encodeJpg(job));
  }
}

void BM_DecodeForEdit(benchmark::State& state) {
  huge();
  for (auto _ : state)
    benchmark::DoNotOptimize(QCoro::waitFor(decodeForEdit(huge())));
}

void BM_ReaderScaled(benchmark::State& state) {
  huge();
  for (auto _ : state) {
    QByteArray data = huge();
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setScaledSize(QSize(3072, 2304));
    benchmark::DoNotOptimize(reader.read());
  }
}

// The two in turns within one loop, so a loaded machine slows both alike:
// the counter "ratio" is the capped decode's time over the bare reader's.
void BM_DecodeAgainstReader(benchmark::State& state) {
  huge();
  double decoding = 0;
  double reading = 0;
  int n = 0;
  const auto decodeOnce = [] { benchmark::DoNotOptimize(QCoro::waitFor(decodeForEdit(huge()))); };
  const auto readOnce = [] {
    QByteArray data = huge();
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setScaledSize(QSize(3072, 2304));
    benchmark::DoNotOptimize(reader.read());
  };
  for (auto _ : state) {
    QElapsedTimer timer;
    // Alternate which goes first, so neither always meets a warm cache.
    for (int k = 0; k < 2; ++k) {
      const bool decodeNow = (k == 0) == (n % 2 == 0);
      timer.start();
      decodeNow ? decodeOnce() : readOnce();
      (decodeNow ? decoding : reading) += double(timer.nsecsElapsed());
    }
    ++n;
  }
  state.counters["decode_ms"] = decoding / n / 1e6;
  state.counters["reader_ms"] = reading / n / 1e6;
  state.counters["ratio"] = reading > 0 ? decoding / reading : 0;
}

// The editor on a 1180 × 780 window, loaded.
struct Page {
  QTemporaryDir dir;
  std::unique_ptr<PhotoEditorPage> page;

  Page() {
    const QString path = dir.path() + QStringLiteral("/photo.jpg");
    gradientScene(3072, 2304).save(path, "JPG", 90);
    page = std::make_unique<PhotoEditorPage>(path);
    page->resize(1180, 780);
    page->show();
    while (!page->loaded())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    for (int i = 0; i < 5; ++i)
      QCoreApplication::processEvents();
  }
  QSizeF size() const { return page->canvas()->size(); }
};

void BM_LiveStrokeMove(benchmark::State& state) {
  Page p;
  const QSizeF s = p.size();
  int n = 0;
  p.page->_panStart(QPointF(s.width() * 0.2, s.height() * 0.5), s);
  for (auto _ : state) {
    if (++n % 150 == 0) {
      // A fresh stroke now and then, so strokes stay of a hand-drawn length.
      state.PauseTiming();
      p.page->_panEnd();
      p.page->_undoStep();
      p.page->_panStart(QPointF(s.width() * 0.2, s.height() * 0.5), s);
      QCoreApplication::processEvents();
      state.ResumeTiming();
    }
    const double t = (n % 150) / 150.0;
    p.page->_panUpdate(QPointF(s.width() * (0.2 + 0.6 * t), s.height() * (0.5 + 0.3 * std::sin(t * 9))), s);
    QCoreApplication::processEvents();
  }
}

// The floor: the whole drawing area repainted from its cached picture.
void BM_CachedPictureRepaint(benchmark::State& state) {
  Page p;
  for (auto _ : state) {
    p.page->canvas()->update();
    QCoreApplication::processEvents();
  }
}

}  // namespace

BENCHMARK(BM_RenderEditBytes)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareDrawAndEncode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DecodeForEdit)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReaderScaled)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DecodeAgainstReader)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_LiveStrokeMove)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_CachedPictureRepaint)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Haptics::setScheme(QStringLiteral("off"));  // the stroke resets undo, which would tick
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
