/*
 * Decodes a picture for editing, paints the edit on screen or into a JPEG, and saves that to a new
 * cache folder. Strokes and labels are kept in fractions of the unturned source and the crop in
 * fractions of the turned one, so applyTransform serves screen and output alike. decodeForEdit
 * gives the image, EditPainter shows it through a scaled copy with the marks on top, and
 * saveEdited renders it again at full size. Label layouts come from a cache without a lock, so
 * worker threads lay out their own.
 */
#include "media/photo_editor.h"

#include <QBuffer>
#include <QCache>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>
#include <QTextLayout>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <qcoro/qcorofuture.h>

#include "base/clock.h"
#include "base/thumb.h"
#include "kit/blur.h"
#include "kit/navigator.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "media/photo_editor_page.h"

namespace lk::photo_editor {

namespace {

constexpr int kLabelCacheEntries = 24;
// The soft text shadow is drawn from a copy of at most this many pixels.
constexpr double kShadowPixels = 1'000'000;
constexpr int kFolderTries = 1000;
constexpr qint64 kBandedPixels = 1'000'000;
constexpr int kMaxBands = 4;
const QString kTooLarge = QStringLiteral("the picture is too large");
const QString kNotDecoded = QStringLiteral("the picture could not be decoded");

int mod4(int turns) {
  // The remainder keeps the sign in C++: -1 % 4 is -1, which the added 4 turns into 3.
  return ((turns % 4) + 4) % 4;
}

std::mutex& decodeHookLock() {
  static std::mutex m;
  return m;
}

std::function<void()>& decodeHook() {
  static std::function<void()> hook;
  return hook;
}

void enterDecode() {
  std::function<void()> hook;
  {
    const std::lock_guard<std::mutex> lock(decodeHookLock());
    // The hook is copied under the lock and called after it is released, so a slow hook holds up
    // nobody in _onDecode, and one that calls _onDecode does not deadlock.
    hook = decodeHook();
  }
  if (hook) hook();
}

// Canvas transform of paintEdit: from source pixels to the area's coordinates.
void applyTransform(QPainter& p, QSizeF size, QSizeF source, const PhotoEdit& edit) {
  const QSizeF t = edit.turned(source);
  const EditRect& c = edit.crop();
  // The scale comes from the width alone, so size must have the proportions of the cropped result.
  // One turn of a 4000 by 3000 source is 3000 wide; half of that on an area 750 wide gives 0.5.
  const double k = size.width() / (c.width() * t.width());
  p.scale(k, k);
  p.translate(-c.left * t.width(), -c.top * t.height());
  switch (edit.turns()) {
    // Rotating by 90 degrees about the origin swings the picture to the left of it, and the shift
    // by the turned width brings it back. The source's top left ends at the top right, as in
    // toTurned.
    case 1:
      p.translate(t.width(), 0);
      p.rotate(90);
      break;
    case 2:
      p.translate(t.width(), t.height());
      p.rotate(180);
      break;
    case 3:
      p.translate(0, t.height());
      p.rotate(270);
      break;
    default:
      break;
  }
}

// The part of the source (in its pixels) that the paint device will show:
// a widget repainting a small region has a system clip. Null: all of it.
QRectF visibleSource(QPainter& p) {
  const QPaintEngine* engine = p.paintEngine();
  if (!engine) return {};
  const QRegion shown = engine->systemClip();
  if (shown.isEmpty()) return {};
  bool invertible = false;
  const QTransform back = p.deviceTransform().inverted(&invertible);
  if (!invertible) return {};
  // The clip is in device pixels. The inverse takes it to source pixels, in which drawStrokes
  // compares, so applyTransform must already be in effect.
  return back.mapRect(QRectF(shown.boundingRect()));
}

void drawStrokes(QPainter& p, QSizeF source, const QList<EditStroke>& strokes) {
  const double W = source.width();
  const double H = source.height();
  const QRectF visible = visibleSource(p);
  p.setRenderHint(QPainter::Antialiasing);
  for (const EditStroke& s : strokes) {
    if (s.points.isEmpty()) continue;
    const double w = s.width * W;
    const QColor color = QColor::fromRgba(s.color);
    auto px = [W, H](QPointF q) { return QPointF(q.x() * W, q.y() * H); };
    // One point makes no path, so it is drawn as a dot as wide as the stroke.
    if (s.points.size() == 1) {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(px(s.points.first()), w / 2, w / 2);
      continue;
    }
    // The path is a run of pieces: quadratics on each inner point to the
    // midpoint after it, then a line to the last point. Where only part of
    // the area is repainted, only the runs of pieces that reach it are
    // stroked; with round caps and joins in one opaque colour they cover the
    // same pixels as the whole path.
    const qsizetype n = s.points.size();
    // A piece paints half the pen's width to either side of its path; two source pixels are added
    // as a margin.
    const double reach = w / 2 + 2;
    QPainterPath path;
    bool open = false;
    QPointF from = px(s.points.first());
    for (qsizetype i = 1; i < n; ++i) {
      const bool last = i + 1 == n;
      const QPointF pi = px(s.points[i]);
      // Points at 0, 10 and 20 give a curve from 0 by way of 10 to 15, then a line to 20.
      const QPointF to = last ? pi : (pi + px(s.points[i + 1])) / 2;
      bool wanted = true;
      if (!visible.isNull()) {
        const QRectF hull = QRectF(from, to).normalized().united(QRectF(pi, QSizeF(0, 0)));
        wanted = hull.adjusted(-reach, -reach, reach, reach).intersects(visible);
      }
      if (wanted) {
        // After a skipped piece the path starts afresh; without the move a line would join the two
        // runs.
        if (!open) path.moveTo(from);
        open = true;
        if (last) {
          path.lineTo(to);
        } else {
          path.quadTo(pi, to);
        }
      } else {
        open = false;
      }
      // Moves on past skipped pieces too, since the next piece begins where this one ends.
      from = to;
    }
    if (path.isEmpty()) continue;
    p.setPen(QPen(color, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
  }
}

// Off the UI thread the laid-out text comes from `made` (one layout per
// label, made in that thread); on it, from the shared cache.
void drawLabels(QPainter& p, QSizeF source, const QList<EditLabel>& labels,
                const std::vector<std::shared_ptr<const LabelLayout>>* made = nullptr) {
  const double W = source.width();
  const double H = source.height();
  p.setRenderHint(QPainter::Antialiasing);
  for (qsizetype i = 0; i < labels.size(); ++i) {
    const EditLabel& label = labels[i];
    const auto layout = made ? made->at(size_t(i)) : _labelPainter(label, W);
    const double cx = label.center.x() * W;
    const double cy = label.center.y() * H;
    if (label.plate) {
      const double pad = kPlatePad * label.size * W;
      const double r = kPlateRadius * label.size * W;
      // The plate has the full padding at each side but half of it above and below. labelBox
      // repeats this sum and must change with it, or the outline leaves the plate.
      const double w = layout->width() + 2 * pad;
      const double h = layout->height() + pad;
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromRgba(label.color));
      p.drawRoundedRect(QRectF(cx - w / 2, cy - h / 2, w, h), r, r);
    }
    layout->paint(p, QPointF(cx - layout->width() / 2, cy - layout->height() / 2));
  }
}

// Holds what the LabelLayout constructor reads. The centre is left out, so a label being dragged
// keeps its layout. Seventeen digits tell any two doubles apart, and the text comes last because
// it may contain the separator itself.
QString labelKey(const EditLabel& label, double sourceWidth) {
  return QString::number(label.size, 'g', 17) + QLatin1Char('|') + QString::number(sourceWidth, 'g', 17) +
         QLatin1Char('|') + QString::number(label.color, 16) +
         (label.plate ? QStringLiteral("|p|") : QStringLiteral("|t|")) + label.text;
}

bool isJpeg(const QByteArray& bytes) {
  return bytes.startsWith(QByteArray("\xFF\xD8\xFF", 3));
}

// The size the header gives, or the reason it gives none.
QSize sizeOrThrow(const QByteArray& bytes) {
  const QSize size = thumb::headerSize(bytes);
  if (size.width() >= 1 && size.height() >= 1) return size;
  // No usable size was found, so a reader is opened just to learn a reason that can be shown.
  QByteArray data = bytes;
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Asked for its effect alone: reading the header may leave a more exact error in the reader.
  if (reader.canRead()) {
    (void)reader.size();
  }
  const QString why = reader.errorString();
  throw EditError(why.isEmpty() || why == QLatin1String("Unknown error") ? kNotDecoded : why);
}

// One decode at the target size. A picture whose decoder would hold more than
// the reader's limit at full size is refused before decoding; only JPEG
// scales while it decodes, and the reader checks what that holds.
QImage decodeOnce(const QByteArray& bytes, QSize source, QSize target) {
  // Widened before multiplying, as 50000 by 50000 is more than an int holds.
  if (!isJpeg(bytes) && qint64(source.width()) * source.height() > thumb::kMaxPixels)
    throw EditError(kTooLarge);
  QString why;
  enterDecode();
  QImage image = thumb::decodeScaled(bytes, target, &why);
  if (image.isNull()) throw EditError(why.isEmpty() ? kNotDecoded : why);
  // Painting is quickest from 32-bit pixels; most decoders deliver them already.
  if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32_Premultiplied)
    image.convertTo(QImage::Format_RGB32);
  return image;
}

// Pictures decode on one thread of their own. Its heap stays warm from one
// large decode to the next; the shared pool hands each to another thread,
// whose heap faults in every page of the picture again.
Q_GLOBAL_STATIC(QThreadPool, decodePool)

QThreadPool* decodeThread() {
  static QThreadPool* const pool = [] {
    QThreadPool* p = decodePool();
    // Set inside the static's initialiser, so the limit is in force before any caller gets the
    // pool.
    p->setMaxThreadCount(1);
    return p;
  }();
  return pool;
}

QImage decodeNow(const QByteArray& bytes) {
  const QSize size = sizeOrThrow(bytes);
  const int m = qMax(size.width(), size.height());
  QSize target = size;
  if (m > kMaxSide) {
    // The longer side becomes kMaxSide and the other keeps the proportion. A very thin picture
    // could round to 0, hence the minimum of 1; doubles keep the product from overflowing.
    target = QSize(qMax(1, int(std::lround(double(size.width()) * kMaxSide / m))),
                   qMax(1, int(std::lround(double(size.height()) * kMaxSide / m))));
  }
  return decodeOnce(bytes, size, target);
}

QByteArray thumbNow(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw EditError(file.errorString());
  const QByteArray bytes = file.readAll();
  file.close();
  const QSize size = sizeOrThrow(bytes);
  // The width is fixed and the height follows: 1000 by 500 gives half of kThumbWidth. sizeOrThrow
  // has ruled out a width of 0.
  const QSize target(kThumbWidth,
                     qMax(1, int(std::lround(double(size.height()) * kThumbWidth / size.width()))));
  const QImage image = decodeOnce(bytes, size, target);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) throw EditError(kNotDecoded);
  return out;
}

// The finished picture. A large one is drawn in bands on the worker pool,
// each band painting its own rows; text is laid out anew in each band's
// thread (fonts are per thread), and the blurred shadows are made once here.
void paintOutput(QImage& out, const QImage& picture, const PhotoEdit& edit) {
  const QSizeF size(out.size());
  // Under a million pixels one pass is enough. 4000 by 3000 on eight cores is held to four bands
  // of 750 rows each.
  const int bands = qint64(out.width()) * out.height() >= kBandedPixels
                        ? std::clamp(QThread::idealThreadCount(), 1, kMaxBands)
                        : 1;
  if (bands == 1) {
    // JPEG has no alpha, so transparent parts of the picture come out white.
    out.fill(Qt::white);
    QPainter p(&out);
    paintEdit(p, size, picture, edit);
    return;
  }
  const double W = picture.width();
  std::vector<std::shared_ptr<const LabelLayout>> shared;
  for (const EditLabel& label : edit.labels()) {
    // The list holds its own references, so a layout the cache drops while many labels are
    // collected stays alive.
    shared.push_back(_labelPainter(label, W));
    if (shared.back()->shadow()) shared.back()->shadowImage();
  }
  // Taken once before the workers start, because bits() may detach the image.
  uchar* bits = out.bits();
  const qsizetype stride = out.bytesPerLine();
  QList<std::pair<int, int>> rows;
  // A band ends with the same sum the next one starts with, so no row is missed or drawn twice:
  // 1001 rows split at 250, 500 and 750.
  for (int b = 0; b < bands; ++b)
    rows.append({out.height() * b / bands, out.height() * (b + 1) / bands});
  // Returns when all bands are done, which is why the lambda may hold locals by reference.
  QtConcurrent::blockingMap(rows, [&](const std::pair<int, int>& r) {
    std::vector<std::shared_ptr<const LabelLayout>> made;
    for (qsizetype i = 0; i < edit.labels().size(); ++i) {
      auto layout = std::make_shared<const LabelLayout>(edit.labels()[i], W);
      layout->takeShadow(*shared[size_t(i)]);
      made.push_back(std::move(layout));
    }
    // Wraps this band's rows in place, without a copy; the bands share no row.
    QImage band(bits + qsizetype(r.first) * stride, out.width(), r.second - r.first, stride, out.format());
    band.fill(Qt::white);
    QPainter p(&band);
    // Moves the band's first row to the top, so everything after it can use the whole picture's
    // coordinates.
    p.translate(0, -r.first);
    p.save();
    p.setClipRect(QRectF(QPointF(0, 0), size));
    // From here the steps are those of paintEdit, with this thread's layouts instead of the cached
    // ones. A change to one must be made in the other.
    applyTransform(p, size, picture.size(), edit);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QPointF(0, 0), picture);
    drawStrokes(p, picture.size(), edit.strokes());
    drawLabels(p, picture.size(), edit.labels(), &made);
    p.restore();
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Values

EditLabel EditLabel::copyWith(const With& with) const {
  EditLabel out = *this;
  if (with.text) out.text = *with.text;
  if (with.center) out.center = *with.center;
  if (with.size) out.size = *with.size;
  if (with.color) out.color = *with.color;
  // What counts is whether a field was given, not its value, so a plate of false does remove the
  // plate.
  if (with.plate) out.plate = *with.plate;
  return out;
}

// Turns are brought to 0..3 here, on which the switch in applyTransform and the test in
// untouched() rely.
PhotoEdit::PhotoEdit(int turns, EditRect crop, QList<EditStroke> strokes, QList<EditLabel> labels)
    : _turns(mod4(turns)), _crop(crop), _strokes(std::move(strokes)), _labels(std::move(labels)) {}

PhotoEdit PhotoEdit::copyWith(const With& with) const {
  return PhotoEdit(with.turns.value_or(_turns), with.crop.value_or(_crop), with.strokes.value_or(_strokes),
                   with.labels.value_or(_labels));
}

QSizeF PhotoEdit::turned(QSizeF size) const {
  return _turns % 2 ? size.transposed() : size;
}

QSizeF PhotoEdit::result(QSizeF source) const {
  const QSizeF t = turned(source);
  // A 4000 by 3000 source turned once and cropped to half its width gives 1500 by 4000.
  return {t.width() * _crop.width(), t.height() * _crop.height()};
}

bool PhotoEdit::untouched() const {
  return _turns == 0 && _crop == kFullCrop && _strokes.isEmpty() && _labels.isEmpty();
}

// Takes a point in fractions of the source to fractions of the turned picture: after one turn
// (0.2, 0.1) becomes (0.9, 0.2). fromTurned is the exact inverse, and the two must change
// together.
QPointF toTurned(QPointF p, int turns) {
  switch (mod4(turns)) {
    case 1:
      return {1 - p.y(), p.x()};
    case 2:
      return {1 - p.x(), 1 - p.y()};
    case 3:
      return {p.y(), 1 - p.x()};
    default:
      return p;
  }
}

QPointF fromTurned(QPointF q, int turns) {
  switch (mod4(turns)) {
    case 1:
      return {q.y(), 1 - q.x()};
    case 2:
      return {1 - q.x(), 1 - q.y()};
    case 3:
      return {1 - q.y(), q.x()};
    default:
      return q;
  }
}

QRgb _opposite(QRgb color) {
  return theme::relativeLuminance(QColor::fromRgba(color)) > 0.5 ? kOnLight : 0xFFFFFFFF;
}

// ---------------------------------------------------------------------------
// Labels

LabelLayout::LabelLayout(const EditLabel& label, double sourceWidth) {
  const double f = label.size * sourceWidth;
  // Laid out at a whole pixel size, then scaled to the exact one.
  const int px = qMax(1, int(std::lround(f)));
  // A size of 50.5 is laid out at 51 and scaled by about 0.99. A size of 0 keeps a scale of 1,
  // since maxWidth divides by it.
  _scale = f > 0 ? f / px : 1;
  _fontSize = px;
  // On a plate the label's colour fills the plate, and the text takes the contrasting one.
  _color = label.plate ? _opposite(label.color) : label.color;
  _shadow = !label.plate;

  QFont font;
  font.setPixelSize(px);
  font.setWeight(QFont::Bold);
  QString text = label.text;
  // QTextLayout does not break lines at a newline character, but does at a line separator.
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  _layout = std::make_unique<QTextLayout>(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(Qt::LeftToRight);
  option.setAlignment(Qt::AlignLeft);
  _layout->setTextOption(option);
  _layout->setCacheEnabled(true);
  // Divided by the scale, so that the wrap width is exactly kWrapShare of the source after
  // painting.
  const double maxWidth = kWrapShare * sourceWidth / _scale;
  const double lineHeight = kLineHeight * px;
  double widest = 0;
  _layout->beginLayout();
  // The first pass breaks the lines and finds the widest; centring needs that width, so positions
  // are set in a second pass.
  for (;;) {
    QTextLine line = _layout->createLine();
    if (!line.isValid()) break;
    line.setLineWidth(maxWidth);
    widest = qMax(widest, qMin(line.naturalTextWidth(), maxWidth));
  }
  _layout->endLayout();
  const int lines = _layout->lineCount();
  for (int i = 0; i < lines; ++i) {
    QTextLine line = _layout->lineAt(i);
    const double natural = qMin(line.naturalTextWidth(), maxWidth);
    line.setPosition(QPointF((widest - natural) / 2, i * lineHeight + (lineHeight - line.height()) / 2));
  }
  // Callers get source pixels, while the layout itself stays in its own unscaled units.
  _width = widest * _scale;
  _height = lines * lineHeight * _scale;
}

LabelLayout::~LabelLayout() = default;

int LabelLayout::lineCount() const {
  return _layout->lineCount();
}

QImage LabelLayout::shadowImage() const {
  // Made at first use and kept in the object although the method is const, so later paints skip
  // the blur.
  if (!_shadowImage.isNull()) return _shadowImage;
  const double sigma = blur::sigmaForRadius(kShadowBlur * _fontSize);
  const int margin = blur::spread(sigma);
  const QSizeF logical(_width / _scale + 2 * margin, _height / _scale + 2 * margin);
  // Four million pixels give sqrt(1/4) = 0.5 per side, which leaves one million. The inner qMax
  // keeps an empty label from dividing by 0.
  const double ratio = qMin(1.0, std::sqrt(kShadowPixels / qMax(1.0, logical.width() * logical.height())));
  QImage ink(qMax(1, int(std::ceil(logical.width() * ratio))),
             qMax(1, int(std::ceil(logical.height() * ratio))), QImage::Format_ARGB32_Premultiplied);
  if (ink.isNull()) return {};
  // Lets the text be drawn in layout units however far the image was reduced.
  ink.setDevicePixelRatio(ratio);
  ink.fill(Qt::transparent);
  {
    QPainter q(&ink);
    q.setPen(Qt::black);
    _layout->draw(&q, QPointF(margin, margin));
  }
  QImage soft = blur::gaussian(ink, sigma);
  {
    QPainter q(&soft);
    // The blurred ink supplies the shape alone: SourceIn puts the shadow colour in its place,
    // weighted by its alpha.
    q.setCompositionMode(QPainter::CompositionMode_SourceIn);
    q.fillRect(QRectF(QPointF(0, 0), soft.deviceIndependentSize()), QColor::fromRgba(kShadowColor));
  }
  _shadowImage = soft;
  // The image starts a margin before the text, so drawing it there puts the shadow's ink right
  // under the letters.
  _shadowAt = QPointF(-margin, -margin);
  return _shadowImage;
}

void LabelLayout::takeShadow(const LabelLayout& from) const {
  // Comes first because shadowImage() also sets the offset that the next line copies.
  _shadowImage = from.shadowImage();
  _shadowAt = from._shadowAt;
}

void LabelLayout::paint(QPainter& p, QPointF topLeft) const {
  p.save();
  p.translate(topLeft);
  p.scale(_scale, _scale);
  // The shadow goes under the text. If its image could not be made, the text is drawn without it.
  if (_shadow) {
    const QImage shadow = shadowImage();
    if (!shadow.isNull()) {
      p.save();
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(QRectF(_shadowAt, shadow.deviceIndependentSize()), shadow);
      p.restore();
    }
  }
  p.setPen(QColor::fromRgba(_color));
  _layout->draw(&p, QPointF(0, 0));
  p.restore();
}

std::shared_ptr<const LabelLayout> _labelPainter(const EditLabel& label, double sourceWidth) {
  // Holds shared pointers, so a layout pushed out by the 24-entry limit lives on with whoever
  // still uses it.
  static QCache<QString, std::shared_ptr<const LabelLayout>> cache(kLabelCacheEntries);
  const QString key = labelKey(label, sourceWidth);
  if (auto* hit = cache.object(key)) return *hit;
  auto layout = std::make_shared<const LabelLayout>(label, sourceWidth);
  cache.insert(key, new std::shared_ptr<const LabelLayout>(layout));
  return layout;
}

EditRect labelBox(const EditLabel& label, QSizeF source) {
  const double W = source.width();
  const double H = source.height();
  const auto layout = _labelPainter(label, W);
  const double pad = label.plate ? kPlatePad * label.size * W : 0;
  const double w = layout->width() + 2 * pad;
  const double h = layout->height() + pad;
  const double cx = label.center.x() * W;
  const double cy = label.center.y() * H;
  // In fractions of the unturned source: a box 200 wide centred at 500 on a width of 1000 runs
  // from 0.4 to 0.6. A label near the edge can give values outside 0..1.
  return {(cx - w / 2) / W, (cy - h / 2) / H, (cx + w / 2) / W, (cy + h / 2) / H};
}

// ---------------------------------------------------------------------------
// Painting

void paintEdit(QPainter& p, QSizeF size, const QImage& picture, const PhotoEdit& edit) {
  const QSizeF source = picture.size();
  // An empty picture would make applyTransform divide by 0.
  if (source.isEmpty()) return;
  p.save();
  // Set before the transform, since size is in the area's coordinates and not in source pixels.
  p.setClipRect(QRectF(QPointF(0, 0), size));
  applyTransform(p, size, source, edit);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QPointF(0, 0), picture);
  drawStrokes(p, source, edit.strokes());
  drawLabels(p, source, edit.labels());
  p.restore();
}

// Draws the marks with the same transform as paintEdit but without the picture, so they land
// exactly on a copy that was scaled beforehand.
void paintMarks(QPainter& p, QSizeF size, QSizeF source, const PhotoEdit& edit) {
  if (source.isEmpty() || (edit.strokes().isEmpty() && edit.labels().isEmpty())) return;
  p.save();
  p.setClipRect(QRectF(QPointF(0, 0), size));
  applyTransform(p, size, source, edit);
  drawStrokes(p, source, edit.strokes());
  drawLabels(p, source, edit.labels());
  p.restore();
}

void EditPainter::set(const QImage* picture, const PhotoEdit& edit, std::optional<int> selected) {
  // Just the pointer is kept, so the image must outlive its use here. New content behind the same
  // pointer is noticed in paint() by its cache key.
  if (picture != _picture) _copy = QImage();
  _picture = picture;
  _edit = edit;
  _selected = selected;
}

void EditPainter::paint(QPainter& p, QSizeF size, double dpr) {
  if (!_picture || _picture->isNull() || size.isEmpty()) return;
  const QSize pixels(qMax(1, int(std::lround(size.width() * dpr))),
                     qMax(1, int(std::lround(size.height() * dpr))));
  // Strokes and labels are not part of the test, because they are painted over the copy on each
  // call.
  if (_copy.isNull() || pixels != _copyPixels || _edit.turns() != _copyTurns || _edit.crop() != _copyCrop ||
      _picture->cacheKey() != _copyKey) {
    // The picture alone, scaled once to the area's pixels: a stroke point never rescales the source.
    _copy = QImage(pixels, QImage::Format_RGB32);
    if (_copy.isNull()) return;
    _copy.fill(Qt::black);
    QPainter q(&_copy);
    paintEdit(q, QSizeF(pixels), *_picture, PhotoEdit(_edit.turns(), _edit.crop(), {}, {}));
    // Ended before the copy is changed below, while q would still be painting on it.
    q.end();
    // Set after painting, which worked in device pixels: an area of 400 by 300 at a ratio of 2 has
    // a copy of 800 by 600.
    _copy.setDevicePixelRatio(dpr);
    _copyPixels = pixels;
    _copyTurns = _edit.turns();
    _copyCrop = _edit.crop();
    _copyKey = _picture->cacheKey();
    ++_copies;
  }
  p.drawImage(QRectF(QPointF(0, 0), size), _copy);
  const QSizeF source = _picture->size();
  paintMarks(p, size, source, _edit);
  // An index that no longer fits the list, as after removing a label, draws no outline.
  if (!_selected || *_selected < 0 || *_selected >= _edit.labels().size()) return;
  const EditRect box = labelBox(_edit.labels().at(*_selected), source);
  const EditRect& c = _edit.crop();
  const QPointF corners[] = {
      {box.left, box.top}, {box.right, box.top}, {box.right, box.bottom}, {box.left, box.bottom}};
  QPolygonF outline;
  for (const QPointF& corner : corners) {
    // Corners go from source to turned fractions, then through the crop to the area: with the
    // crop's left at 0.25 and width 0.5, an x of 0.5 lands in the middle.
    const QPointF q = toTurned(corner, _edit.turns());
    outline << QPointF((q.x() - c.left) / c.width() * size.width(),
                       (q.y() - c.top) / c.height() * size.height());
  }
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QColor white(Qt::white);
  white.setAlphaF(kOutlineOpacity);
  p.setPen(QPen(white, kOutlineWidth));
  p.setBrush(Qt::NoBrush);
  p.drawPolygon(outline);
  p.restore();
}

// ---------------------------------------------------------------------------
// Decoding, rendering, saving

QCoro::Task<QImage> decodeForEdit(QByteArray bytes) {
  // The bytes are captured by value, so the worker's data does not hang on this coroutine's frame.
  QFuture<QImage> decoding = QtConcurrent::run(decodeThread(), [bytes] { return decodeNow(bytes); });
  try {
    co_return co_await decoding;
  } catch (const QUnhandledException& e) {
    // The worker's own exception comes back wrapped.
    if (e.exception()) std::rethrow_exception(e.exception());
    throw EditError(kNotDecoded);
  }
}

// The drawing runs on the calling thread and holds it until every band is done; the encoding is
// what gets awaited.
QCoro::Task<QByteArray> renderEditBytes(QImage picture, PhotoEdit edit) {
  const QSizeF result = edit.result(picture.size());
  const int w = qMax(1, int(std::lround(result.width())));
  const int h = qMax(1, int(std::lround(result.height())));
  // Opaque RGBA rows drawn straight into the buffer the encoder takes.
  thumb::JpgJob job;
  job.width = w;
  job.height = h;
  job.quality = kJpegQuality;
  try {
    // The cast keeps the product out of int, which 30000 by 20000 pixels would overflow.
    // Uninitialised bytes will do, as paintOutput fills every row first.
    job.rgba = QByteArray(qsizetype(w) * h * 4, Qt::Uninitialized);
  } catch (const std::bad_alloc&) {
    throw EditError(kDrawFailed);
  }
  {
    // Borrows the job's buffer, so it lives in a scope that closes before the job is moved to the
    // encoder.
    QImage out(reinterpret_cast<uchar*>(job.rgba.data()), w, h, qsizetype(w) * 4, QImage::Format_RGBX8888);
    if (out.isNull() || picture.isNull()) throw EditError(kDrawFailed);
    paintOutput(out, picture, edit);
  }
  const QByteArray jpg = co_await thumb::encodeJpgOnWorker(std::move(job));
  if (jpg.isEmpty()) throw EditError(QStringLiteral("the picture could not be encoded"));
  co_return jpg;
}

QString _stemOf(const QString& sourcePath) {
  const QString name = sourcePath.section(QLatin1Char('/'), -1);
  // Keeps what stands before the first dot: "trip.day1.png" gives "trip", and ".png" gives an
  // empty stem that becomes "photo".
  const QString stem = name.section(QLatin1Char('.'), 0, 0);
  return stem.isEmpty() ? QStringLiteral("photo") : stem;
}

QCoro::Task<QString> saveEdited(QImage picture, PhotoEdit edit, QString sourcePath) {
  // Rendered before anything is created on disk, so a failure here leaves no folder behind.
  const QByteArray bytes = co_await renderEditBytes(std::move(picture), std::move(edit));
  const QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (base.isEmpty() || !QDir().mkpath(base))
    throw EditError(QStringLiteral("the cache folder could not be made"));
  // A new folder of our own each time, never one that already exists.
  static quint64 sequence = 0;
  const QDir cache(base);
  QString folder;
  for (int i = 0; i < kFolderTries && folder.isEmpty(); ++i) {
    // The counter fills the last three digits, so calls at the same clock value still differ:
    // clock 5 and sequence 7 give 5007.
    const quint64 micros = quint64(clock::now()) * 1000 + (sequence++ % 1000);
    const QString name = QLatin1String(kEditFolderPrefix) + QString::number(micros);
    // mkdir fails on an existing name, and the loop then tries the next number. The folder is open
    // to its owner alone.
    if (cache.mkdir(name, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
      folder = cache.filePath(name);
  }
  if (folder.isEmpty()) throw EditError(QStringLiteral("the folder could not be made"));
  const QString path = folder + QLatin1Char('/') + _stemOf(sourcePath) + QStringLiteral(".jpg");
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner))
    throw EditError(file.errorString());
  // Flushed here so that a full disk shows up as an error, since close() would not report it.
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    // Read first, because close() clears the message. The partial file is then removed.
    const QString why = file.errorString();
    file.close();
    file.remove();
    throw EditError(why);
  }
  file.close();
  co_return path;
}

QCoro::Task<QByteArray> editThumb(QString path) {
  // Uses the same single thread as decodeForEdit, so a thumbnail waits for a decode already
  // running.
  QFuture<QByteArray> making = QtConcurrent::run(decodeThread(), [path] { return thumbNow(path); });
  try {
    co_return co_await making;
  } catch (const QUnhandledException& e) {
    if (e.exception()) std::rethrow_exception(e.exception());
    throw EditError(kNotDecoded);
  }
}

QCoro::Task<std::optional<QString>> editPhoto(QWidget* context, QString path) {
  Navigator* nav = Navigator::of(context);
  if (!nav) co_return std::nullopt;
  Route route = widgets::macRoute([path] { return new PhotoEditorPage(path); }, true);
  const QVariant answer = co_await nav->push(std::move(route));
  // The type is tested because a QVariant would turn other values, such as a number, into a
  // string. Anything but a non-empty string counts as no edited picture.
  if (answer.typeId() != QMetaType::QString || answer.toString().isEmpty()) co_return std::nullopt;
  co_return answer.toString();
}

void _onDecode(std::function<void()> hook) {
  const std::lock_guard<std::mutex> lock(decodeHookLock());
  // The hook runs on the decode thread just before each decode; an empty function turns it off.
  decodeHook() = std::move(hook);
}

}  // namespace lk::photo_editor
