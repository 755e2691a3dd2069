#include "kit/virtual_list.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "kit/paint_memo.h"

namespace lk {

namespace {

constexpr int kPoolMax = 32;
constexpr int kLayoutPasses = 3;
// A move across more rows than this drops the key index rather than fixing it.
constexpr int kIndexShiftMax = 64;
// The moving content reaches this many screens beyond the viewport at each
// side: the rows on screen move with it until they scroll that far, and it is
// centred on the viewport again.
constexpr int kContentReach = 2;

// The list's scroll bar, drawn by the style as any other. A scroll moves its
// value on every frame but its slider only now and then: a value change that
// leaves the slider on the same pixels repaints nothing, and what the style
// drew is kept as a picture, copied again while the same look is asked for
// (a glass above the bar makes the part under it repaint on every frame).
class ListScrollBar : public QScrollBar {
 public:
  using QScrollBar::QScrollBar;

 protected:
  void sliderChange(SliderChange change) override {
    if (change == SliderValueChange && _painted && look() == *_painted &&
        !style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this)) {
      return;
    }
    QScrollBar::sliderChange(change);
  }

  void paintEvent(QPaintEvent* event) override {
    const Look now = look();
    _painted = now;
    // The picture stands for the style's own drawing only while nothing but
    // the look decides it: no pointer on or pressing the bar.
    if (underMouse() || isSliderDown() || QApplication::mouseButtons() != Qt::NoButton) {
      _picture = QImage();
      _pictured.reset();
      QScrollBar::paintEvent(event);
      return;
    }
    // A look that gives no picture is not drawn twice again for one.
    if (_pictured != now) {
      _pictured = now;
      _picture = picture();
    }
    if (_picture.isNull()) {
      // Translucent: a part repainted over what did not move looks the same.
      if (_memoLook != now) {
        _memoLook = now;
        _memo.forget();
      }
      {
        QPainter p(this);
        if (_memo.replay(p, event->region())) return;
      }
      QScrollBar::paintEvent(event);
      QPainter p(this);
      _memo.keep(p);
      return;
    }
    QPainter p(this);
    p.drawImage(0, 0, _picture);
  }

 private:
  // What the style's drawing depends on apart from the value itself.
  struct Look {
    QRect slider;
    QSize size;
    int state = 0;
    bool atMinimum = false;
    bool atMaximum = false;
    qint64 palette = 0;
    const QStyle* style = nullptr;
    qreal ratio = 1;
    bool operator==(const Look&) const = default;
  };

  Look look() const {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    return {style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this),
            size(),
            int(opt.state),
            opt.sliderValue == opt.minimum,
            opt.sliderValue == opt.maximum,
            palette().cacheKey(),
            style(),
            devicePixelRatioF()};
  }

  // The style's drawing of the whole bar as QScrollBar draws it with no part
  // hovered or pressed, or null when it leaves any pixel to show through: a
  // copy would then not match the drawing itself.
  QImage picture() const {
    const qreal ratio = devicePixelRatioF();
    QImage image(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return {};
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      QStyleOptionSlider opt;
      initStyleOption(&opt);
      opt.subControls = QStyle::SC_All;
      opt.activeSubControls = QStyle::SC_None;
      style()->drawComplexControl(QStyle::CC_ScrollBar, &opt, &p, this);
    }
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        if (qAlpha(line[x]) != 255) return {};
      }
    }
    // Opaque, it is copied as it is rather than blended.
    return image.convertToFormat(QImage::Format_RGB32);
  }

  std::optional<Look> _painted;
  // The look _picture was made for (null when that look gives none).
  std::optional<Look> _pictured;
  QImage _picture;
  // A translucent look's paints, kept with what they were drawn over.
  std::optional<Look> _memoLook;
  PaintMemo _memo;
};

}  // namespace

VirtualList::VirtualList(QWidget* parent) : QAbstractScrollArea(parent), _idle(this) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBar(new ListScrollBar(Qt::Vertical, this));
  verticalScrollBar()->setSingleStep(kWheelStep);
  _idle.setSingleShot(true);
  connect(&_idle, &Timer::timeout, this, [this] {
    // Armed once per run of scrolling: a scroll since then moves the end on.
    const qint64 since = clock::now() - _scrolledAt;
    if (since >= 0 && since < kScrollIdle.count()) {
      _idle.start(kScrollIdle.count() - since);
      return;
    }
    _scrolling = false;
    Q_EMIT scrollingChanged(false);
  });
}

VirtualList::~VirtualList() = default;

void VirtualList::setDelegate(Delegate delegate) {
  for (const Key& key : _live.keys())
    release(key);
  qDeleteAll(_pool);
  _pool.clear();
  _delegate = std::move(delegate);
  forgetMeasures();
  rebuildSums();
  layoutRows();
}

void VirtualList::setReversed(bool reversed) {
  if (_reversed == reversed) return;
  _reversed = reversed;
  layoutRows();
}

void VirtualList::setEstimatedHeight(int height) {
  _estimate = std::max(1, height);
  rebuildSums();
  layoutRows();
}

void VirtualList::ensureIndex() const {
  if (_indexed) return;
  _index.clear();
  _index.reserve(_count);
  for (int i = 0; i < _count; ++i)
    _index.insert(keyAt(i), i);
  _indexed = true;
}

VirtualList::Key VirtualList::keyAt(int index) const {
  if (index < 0 || index >= _count) return {};
  return _keyOf ? _keyOf(index) : _keys.at(index);
}

const QList<VirtualList::Key>& VirtualList::keys() const {
  if (_keyOf && _keys.size() != _count) {
    _keys.clear();
    _keys.reserve(_count);
    for (int i = 0; i < _count; ++i)
      _keys.append(_keyOf(i));
  }
  return _keys;
}

int VirtualList::indexOf(const Key& key) const {
  // Rows on screen know their place without the whole index.
  if (!_indexed) {
    const auto it = _liveIndex.constFind(key);
    if (it != _liveIndex.cend()) return *it;
    if (_find) {
      const int i = _find(key);
      return i >= 0 && i < _count ? i : -1;
    }
  }
  ensureIndex();
  return _index.value(key, -1);
}

QWidget* VirtualList::widgetFor(const Key& key) const {
  return _live.value(key, nullptr);
}

std::pair<int, int> VirtualList::visibleRange() const {
  return _visible;
}

double VirtualList::totalHeight() const {
  return prefix(count());
}

double VirtualList::maxOffset() const {
  return std::max(0.0, totalHeight() - viewport()->height());
}

// ---- heights

// Heights sit at positions _lo.._lo + _stored of a store with room at both
// ends, so that a row coming or going at either end, or next to it, moves
// only the few rows between it and that end. Positions outside hold no row
// and add nothing to the tree. A measure keeps the row's slot, its index plus
// _first: an insert before it lowers _first rather than touching it.

namespace {
// Room left at each end when the store is laid again.
int spareFor(int rows) {
  return std::max(16, rows / 4);
}
size_t lowBit(size_t i) {
  return i & (~i + 1);
}
}  // namespace

void VirtualList::keepMeasure(const Key& key, int index, int height) {
  const qint64 slot = _first + index;
  if (!_slotsKnown) {
    _measured.insert(key, {height, slot});
    return;
  }
  const auto it = _measured.find(key);
  if (it != _measured.end()) {
    if (it->slot != slot) {
      const auto at = _measuredAt.constFind(it->slot);
      if (at != _measuredAt.cend() && *at == key) _measuredAt.erase(at);
      _measuredAt.insert(slot, key);
    }
    *it = {height, slot};
    return;
  }
  _measured.insert(key, {height, slot});
  _measuredAt.insert(slot, key);
}

void VirtualList::forgetMeasure(const Key& key) {
  const auto it = _measured.constFind(key);
  if (it == _measured.cend()) return;
  if (_slotsKnown) {
    const auto at = _measuredAt.constFind(it->slot);
    if (at != _measuredAt.cend() && *at == key) _measuredAt.erase(at);
  }
  _measured.erase(it);
}

void VirtualList::forgetMeasures() {
  _measured.clear();
  _measuredAt.clear();
  _slotsKnown = true;
}

void VirtualList::reindexMeasures() {
  _slotsKnown = true;
  _measuredAt.clear();
  _measuredAt.reserve(_measured.size());
  for (auto it = _measured.cbegin(); it != _measured.cend(); ++it)
    _measuredAt.insert(it->slot, it.key());
}

void VirtualList::moveSlots(qint64 from, qint64 to, qint64 by) {
  if (!_slotsKnown) reindexMeasures();
  if (by == 0 || from >= to || _measuredAt.isEmpty()) return;
  std::vector<Key>& moving = _moving;
  moving.clear();
  for (qint64 s = from; s < to; ++s) {
    const auto at = _measuredAt.constFind(s);
    if (at == _measuredAt.cend()) continue;
    moving.push_back(*at);
    _measuredAt.erase(at);
  }
  for (const Key& key : moving) {
    Measured& m = _measured[key];
    m.slot += by;
    _measuredAt.insert(m.slot, key);
  }
  moving.clear();
}

qint64 VirtualList::deltaAt(size_t position) const {
  const size_t lo = size_t(_lo);
  return position >= lo && position < lo + size_t(_stored) ? _heights[position] - _estimate : 0;
}

void VirtualList::rebuildTree() {
  const size_t n = _heights.size();
  _tree.assign(n + 1, 0);
  _plain = true;
  for (size_t i = 1; i <= n; ++i) {
    const qint64 d = deltaAt(i - 1);
    if (d != 0) _plain = false;
    _tree[i] += d;
    const size_t up = i + lowBit(i);
    if (up <= n) _tree[up] += _tree[i];
  }
}

void VirtualList::layStore(int front, int back) {
  const int spare = spareFor(_stored);
  std::vector<int> heights(size_t(_stored + front + back + 2 * spare), _estimate);
  const int lo = spare + front;
  std::copy(_heights.begin() + _lo, _heights.begin() + _lo + _stored, heights.begin() + lo);
  _heights = std::move(heights);
  _lo = lo;
  rebuildTree();
}

void VirtualList::rebuildSums() {
  const int n = count();
  const int spare = spareFor(n);
  _heights.assign(size_t(n + 2 * spare), _estimate);
  _lo = spare;
  _stored = n;
  _tree.assign(_heights.size() + 1, 0);
  _plain = true;
  for (auto it = _measured.cbegin(); it != _measured.cend(); ++it) {
    const qint64 i = it->slot - _first;
    if (i < 0 || i >= n || heightOf(int(i)) == it->height) continue;
    addToTree(int(i), it->height - heightOf(int(i)));
    heightAt(int(i)) = it->height;
  }
}

void VirtualList::growSums(int from) {
  // Positions past the end add nothing to the tree: the new rows take the estimate there.
  const int rows = count() - from;
  _stored = from;
  if (size_t(_lo + from + rows) > _heights.size()) layStore(0, rows);
  std::fill_n(_heights.begin() + _lo + from, rows, _estimate);
  _stored = count();
}

void VirtualList::addAt(size_t position, qint64 delta) {
  if (delta == 0) return;
  _plain = false;
  for (size_t pos = position + 1; pos < _tree.size(); pos += lowBit(pos))
    _tree[pos] += delta;
}

void VirtualList::addToTree(int index, int delta) {
  addAt(size_t(_lo + index), delta);
}

void VirtualList::rewrite(size_t from, size_t to, const std::function<void()>& change) {
  std::vector<qint64>& was = _was;
  was.resize(to - from);
  for (size_t p = from; p < to; ++p)
    was[p - from] = deltaAt(p);
  change();
  for (size_t p = from; p < to; ++p)
    addAt(p, deltaAt(p) - was[p - from]);
}

bool VirtualList::openRows(int at, int rows) {
  const int n = _stored;
  if (std::min(at, n - at) > kIndexShiftMax) {
    // Far from both ends: the store is laid again with the new rows in it,
    // and the measures past them move on.
    std::vector<int> heights(size_t(n + rows + 2 * spareFor(n + rows)), _estimate);
    const int lo = spareFor(n + rows);
    std::copy(_heights.begin() + _lo, _heights.begin() + _lo + at, heights.begin() + lo);
    std::copy(_heights.begin() + _lo + at, _heights.begin() + _lo + n, heights.begin() + lo + at + rows);
    _heights = std::move(heights);
    _lo = lo;
    _stored = n + rows;
    rebuildTree();
    for (auto it = _measured.begin(); it != _measured.end(); ++it) {
      if (it->slot - _first >= at) it->slot += rows;
    }
    reindexMeasures();
    return false;
  }
  // The rows on the shorter side of the new ones move to make room.
  const bool front = at <= n - at;
  if (front ? _lo < rows : size_t(_lo + n + rows) > _heights.size()) layStore(front ? rows : 0, front ? 0 : rows);
  const qint64 first = _first;
  if (front) {
    rewrite(size_t(_lo - rows), size_t(_lo + at), [&] {
      std::move(_heights.begin() + _lo, _heights.begin() + _lo + at, _heights.begin() + _lo - rows);
      _lo -= rows;
      std::fill_n(_heights.begin() + _lo + at, rows, _estimate);
      _stored = n + rows;
    });
    _first -= rows;
    moveSlots(first, first + at, -rows);
  } else {
    rewrite(size_t(_lo + at), size_t(_lo + n + rows), [&] {
      std::move_backward(_heights.begin() + _lo + at, _heights.begin() + _lo + n,
                         _heights.begin() + _lo + n + rows);
      std::fill_n(_heights.begin() + _lo + at, rows, _estimate);
      _stored = n + rows;
    });
    moveSlots(first + at, first + n, rows);
  }
  return true;
}

void VirtualList::closeRow(int at) {
  const int n = _stored;
  if (std::min(at, n - 1 - at) > kIndexShiftMax) {
    _heights.erase(_heights.begin() + _lo + at);
    _stored = n - 1;
    rebuildTree();
    for (auto it = _measured.begin(); it != _measured.end(); ++it) {
      if (it->slot - _first > at) --it->slot;
    }
    reindexMeasures();
    return;
  }
  const qint64 first = _first;
  if (at <= n - 1 - at) {
    rewrite(size_t(_lo), size_t(_lo + at + 1), [&] {
      std::move_backward(_heights.begin() + _lo, _heights.begin() + _lo + at, _heights.begin() + _lo + at + 1);
      ++_lo;
      _stored = n - 1;
    });
    ++_first;
    moveSlots(first, first + at, 1);
  } else {
    rewrite(size_t(_lo + at), size_t(_lo + n), [&] {
      std::move(_heights.begin() + _lo + at + 1, _heights.begin() + _lo + n, _heights.begin() + _lo + at);
      _stored = n - 1;
    });
    moveSlots(first + at + 1, first + n, -1);
  }
}

void VirtualList::setHeight(const Key& key, int index, int height) {
  const int delta = height - heightOf(index);
  keepMeasure(key, index, height);
  if (delta == 0) return;
  heightAt(index) = height;
  addToTree(index, delta);
}

double VirtualList::prefix(int n) const {
  const int k = std::clamp(n, 0, count());
  qint64 sum = qint64(k) * _estimate;
  for (size_t pos = size_t(_lo + k); pos > 0 && k > 0; pos -= lowBit(pos))
    sum += _tree[pos];
  return double(sum);
}

int VirtualList::indexAt(double y) const {
  // The last index whose start is at or before y.
  const int n = count();
  if (n == 0) return -1;
  const size_t size = _heights.size();
  const qint64 lo = _lo;
  const qint64 hi = qint64(_lo) + n;
  size_t pos = 0;
  qint64 sum = 0;
  size_t step = 1;
  while (step * 2 <= size)
    step *= 2;
  // Node pos + step covers the step positions after pos; those outside the rows weigh nothing.
  for (; step > 0; step /= 2) {
    if (pos + step > size) continue;
    const qint64 rows = std::max<qint64>(0, std::min<qint64>(qint64(pos + step), hi) - std::max<qint64>(qint64(pos), lo));
    const qint64 span = _tree[pos + step] + rows * _estimate;
    if (double(sum + span) <= y) {
      pos += step;
      sum += span;
    }
  }
  return std::clamp(int(qint64(pos) - lo), 0, n - 1);
}

// ---- rows

int VirtualList::measure(QWidget* row) const {
  const int w = viewport()->width();
  const int wanted = row->hasHeightForWidth() ? row->heightForWidth(w) : row->sizeHint().height();
  // At least a pixel, so that a screen never holds endless rows.
  return std::max(
      1, std::clamp(wanted, row->minimumHeight(), std::max(row->minimumHeight(), row->maximumHeight())));
}

QWidget* VirtualList::realise(int index, const Key* known) {
  // Keys made on demand: a live row knows its key, so that a layout makes none for it.
  Key key;
  if (known) {
    key = *known;
  } else if (_keyOf) {
    for (auto it = _liveIndex.cbegin(); it != _liveIndex.cend(); ++it) {
      if (*it == index) {
        key = it.key();
        break;
      }
    }
  }
  if (key.isNull()) key = keyAt(index);
  if (QWidget* live = _live.value(key)) {
    _liveIndex.insert(key, index);
    if (!_measured.contains(key)) setHeight(key, index, measure(live));
    return live;
  }
  QWidget* row = nullptr;
  if (!_delegate.keepLeft) {
    // A row taken for leaving by the heights guessed, that stays on screen, keeps its widget.
    for (size_t i = 0; i < _spare.size(); ++i) {
      if (_spareKey.value(_spare[i]) != key) continue;
      QWidget* own = _spare[i];
      _spare.erase(_spare.begin() + qsizetype(i));
      _live.insert(key, own);
      _liveIndex.insert(key, index);
      if (!_measured.contains(key)) setHeight(key, index, measure(own));
      return own;
    }
  }
  if (_delegate.update && !_spare.empty()) {
    row = _spare.back();
    _spare.pop_back();
    _delegate.update(row, index);
  } else if (_delegate.update && !_pool.isEmpty()) {
    row = _pool.takeLast();
    _delegate.update(row, index);
  } else if (QWidget* kept = _delegate.update ? nullptr : reused(index)) {
    row = kept;
  } else if (_delegate.build) {
    row = _delegate.build(index, rowParent());
    if (row->parentWidget() != rowParent()) row->setParent(rowParent());
  }
  if (!row) return nullptr;
  _live.insert(key, row);
  _liveIndex.insert(key, index);
  setHeight(key, index, measure(row));
  return row;
}

QWidget* VirtualList::reused(int index) {
  if ((_pool.isEmpty() && _spare.empty()) || !(_delegate.reuse || _delegate.reuseFor)) return nullptr;
  // What the index wants is found once, however many kept rows are offered.
  const std::function<bool(QWidget*)> fits =
      _delegate.reuseFor ? _delegate.reuseFor(index)
                         : [this, index](QWidget* row) { return _delegate.reuse(row, index); };
  if (!fits) return nullptr;
  // A row leaving the screen now first: it is still shown.
  for (size_t i = _spare.size(); i-- > 0;) {
    QWidget* row = _spare[i];
    if (fits(row)) {
      _spare.erase(_spare.begin() + qsizetype(i));
      return row;
    }
  }
  // The latest first: it is the likeliest to look like the row coming in.
  for (qsizetype i = _pool.size() - 1; i >= 0; --i) {
    QWidget* row = _pool.at(i);
    if (fits(row)) {
      _pool.removeAt(i);
      return row;
    }
  }
  return nullptr;
}

void VirtualList::release(const Key& key) {
  QWidget* row = _live.take(key);
  _liveIndex.remove(key);
  if (row) retire(row);
}

void VirtualList::retire(QWidget* row) {
  row->hide();
  if (_delegate.update && _pool.size() < kPoolMax) {
    _pool.append(row);
  } else if (!_delegate.update && (_delegate.reuse || _delegate.reuseFor) && _delegate.keepLeft) {
    // The oldest kept row makes room: rows no index takes leave in time.
    if (_pool.size() >= kPoolMax) _pool.takeFirst()->deleteLater();
    _pool.append(row);
  } else {
    row->deleteLater();
  }
}

void VirtualList::refresh(const Key& key) {
  const int index = indexOf(key);
  if (QWidget* row = index < 0 ? nullptr : _live.value(key)) {
    if (_delegate.update) {
      _delegate.update(row, index);
    } else if (QWidget* fresh = _delegate.build ? _delegate.build(index, rowParent()) : nullptr) {
      if (fresh->parentWidget() != rowParent()) fresh->setParent(rowParent());
      fresh->setGeometry(row->geometry());
      _live.insert(key, fresh);
      row->hide();
      row->deleteLater();
      fresh->show();
    }
  }
  remeasure(key);
}

void VirtualList::remeasure(const Key& key) {
  const int index = indexOf(key);
  if (index < 0) return;
  QWidget* row = _live.value(key);
  if (!row) {
    forgetMeasure(key);
    return;
  }
  remeasureRow(key, index, row);
}

void VirtualList::remeasureRow(const Key& key, int index, QWidget* row) {
  const int height = measure(row);
  if (height == heightOf(index)) {
    keepMeasure(key, index, height);
    row->update();
    return;
  }
  setHeight(key, index, height);
  layoutRows(anchorNow());
  row->update();
}

bool VirtualList::sameKeys(const QList<Key>& keys) const {
  if (_keyOf || keys.size() != _keys.size()) return false;
  // A list shared with ours cannot differ: writing to either would have detached it.
  if (keys.constData() == _keys.constData()) return true;
  if (keys.isEmpty()) return true;
  if (keys.first() != _keys.first() || keys.last() != _keys.last()) return false;
  return keys == _keys;
}

VirtualList::Anchor VirtualList::anchorNow() const {
  const int i = indexAt(_offset);
  return {std::max(0, i), prefix(std::max(0, i)) - _offset};
}

std::pair<int, int> VirtualList::rangeFrom(Anchor a) const {
  // As the layout's first pass places rows from the anchor, with the heights as they stand.
  const int n = count();
  const int vh = viewport()->height();
  int first = a.index;
  int last = a.index - 1;
  double s = a.screen;
  for (int i = a.index; i < n && s < vh; ++i) {
    const int h = heightOf(i);
    if (s + h <= 0) {
      first = i + 1;
    } else {
      last = i;
    }
    s += h;
  }
  s = a.screen;
  for (int j = a.index - 1; j >= 0 && s > 0; --j) {
    s -= heightOf(j);
    if (s < vh) first = std::min(first, j);
  }
  return {first, last};
}

VirtualList::OneLayout::OneLayout(VirtualList& list) : _list(list) {
  ++_list._holds;
}

VirtualList::OneLayout::~OneLayout() {
  if (--_list._holds > 0 || !_list._heldLayout) return;
  _list._heldLayout = false;
  _list.layoutRows(std::exchange(_list._heldAnchor, std::nullopt));
}

void VirtualList::holdLayout(std::optional<Anchor> anchor) {
  _heldLayout = true;
  if (count() == 0) {
    _heldAnchor.reset();
    return;
  }
  const Anchor a = anchor ? *anchor : anchorNow();
  _heldAnchor = a;
  _offset = std::clamp(prefix(std::clamp(a.index, 0, count() - 1)) - a.screen, 0.0, maxOffset());
}

void VirtualList::layoutRows(std::optional<Anchor> anchor) {
  if (_holds > 0) {
    holdLayout(anchor);
    return;
  }
  const int n = count();
  const int vh = viewport()->height();
  const int vw = viewport()->width();
  if (n == 0 || !_delegate.build) {
    for (const Key& key : _live.keys())
      release(key);
    _offset = 0;
    _visible = {-1, -1};
    syncScrollBar();
    return;
  }
  if (vw != _measuredWidth) {
    _measuredWidth = vw;
    forgetMeasures();
    if (!_plain) rebuildSums();
  }
  Anchor a = anchor ? *anchor : anchorNow();
  a.index = std::clamp(a.index, 0, n - 1);
  // The kept buffers, taken for this layout: a layout started from inside it
  // (by a row being built) gets buffers of its own.
  std::vector<std::pair<int, QWidget*>> placed = std::exchange(_placed, {});
  std::vector<QWidget*> kept = std::exchange(_kept, {});
  QList<Key> leaving = std::exchange(_leaving, {});
  // Keys made on demand: the live rows' keys by index, looked up once for the
  // whole layout rather than once a row.
  std::vector<std::pair<int, Key>> known = std::exchange(_known, {});
  known.clear();
  // A layout started from inside this one takes no spares of its own.
  const bool sparing = !_sparing && (_delegate.update || _delegate.reuse || _delegate.reuseFor);
  if (sparing) {
    _sparing = true;
    _spare.clear();
    _spareKey.clear();
    // Rows that leave the screen in this layout, as far as the heights known
    // now tell: a row coming on takes one of them as it stands, moved, rather
    // than one hidden a while ago and shown again.
    const auto [first, last] = rangeFrom(a);
    const QWidget* focus = QApplication::focusWidget();
    const QWidget* grabber = QWidget::mouseGrabber();
    for (auto it = _liveIndex.begin(); it != _liveIndex.end();) {
      QWidget* row = _live.value(it.key());
      // A row under the pointer, holding the focus or the mouse leaves as before: hidden.
      if (!row || (*it >= first && *it <= last) || row->underMouse() || (focus && row->isAncestorOf(focus)) ||
          (grabber && row->isAncestorOf(grabber))) {
        ++it;
        continue;
      }
      _spare.push_back(row);
      if (!_delegate.keepLeft) _spareKey.insert(row, it.key());
      _live.remove(it.key());
      it = _liveIndex.erase(it);
    }
  }
  if (_keyOf) {
    for (auto it = _liveIndex.cbegin(); it != _liveIndex.cend(); ++it)
      known.emplace_back(*it, it.key());
    std::sort(known.begin(), known.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  }
  const auto realiseAt = [&](int i) {
    const auto found = std::lower_bound(known.cbegin(), known.cend(), i,
                                        [](const auto& entry, int at) { return entry.first < at; });
    return realise(i, found != known.cend() && found->first == i ? &found->second : nullptr);
  };
  for (int pass = 0; pass < kLayoutPasses; ++pass) {
    placed.clear();
    double s = a.screen;
    for (int i = a.index; i < n && s < vh; ++i) {
      QWidget* row = realiseAt(i);
      if (!row) break;
      placed.emplace_back(i, row);
      s += heightOf(i);
    }
    s = a.screen;
    for (int j = a.index - 1; j >= 0 && s > 0; --j) {
      QWidget* row = realiseAt(j);
      if (!row) break;
      placed.emplace_back(j, row);
      s -= heightOf(j);
    }
    const double wanted = prefix(a.index) - a.screen;
    const double clamped = std::clamp(wanted, 0.0, maxOffset());
    _offset = clamped;
    if (clamped == wanted) break;
    a = anchorNow();
  }
  std::sort(placed.begin(), placed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  const double before = _offset;
  std::pair<int, int> visible{-1, -1};
  kept.clear();
  std::vector<Place> places = std::exchange(_places, {});
  places.clear();
  for (const auto& [i, row] : placed) {
    const double y = prefix(i) - _offset;
    const int h = heightOf(i);
    if (y + h <= 0 || y >= vh) continue;
    const int top = _reversed ? int(std::lround(vh - y - h)) : int(std::lround(y));
    places.push_back({row, top, h});
    kept.push_back(row);
    if (visible.first < 0) visible.first = i;
    visible.second = i;
  }
  placeRows(places, vw);
  places.clear();
  _places = std::move(places);
  leaving.clear();
  for (auto it = _live.cbegin(); it != _live.cend(); ++it) {
    if (std::find(kept.cbegin(), kept.cend(), it.value()) == kept.cend()) leaving.append(it.key());
  }
  for (const Key& key : std::as_const(leaving))
    release(key);
  if (sparing) {
    // The spare rows no row came on in leave as any other.
    for (QWidget* row : _spare)
      retire(row);
    _spare.clear();
    _spareKey.clear();
    _sparing = false;
  }
  placed.clear();
  kept.clear();
  leaving.clear();
  known.clear();
  _placed = std::move(placed);
  _kept = std::move(kept);
  _leaving = std::move(leaving);
  _known = std::move(known);
  _visible = visible;
  syncScrollBar();
  const bool endShown = visible.second == n - 1;
  if (endShown && !_endShown) {
    _endShown = true;
    Q_EMIT endReached();
  } else if (!endShown) {
    _endShown = false;
  }
  if (before != _offset) Q_EMIT offsetChanged(_offset);
}

namespace {

// A row that keeps its size and was placed before, shown.
bool placedBefore(const QWidget* row, int width, int height) {
  return !row->isHidden() && row->testAttribute(Qt::WA_Resized) && row->testAttribute(Qt::WA_Moved) &&
         row->width() == width && row->height() == height;
}

}  // namespace

void VirtualList::placeRows(const std::vector<Place>& places, int width) {
  const auto put = [width](const Place& p, int base) {
    // Only a row whose place changed is moved: a move costs its old and new
    // area marked dirty, and its parent's opaque children counted again.
    const QRect place(0, p.top - base, width, p.height);
    if (p.row->geometry() != place || !p.row->testAttribute(Qt::WA_Resized) || !p.row->testAttribute(Qt::WA_Moved))
      p.row->setGeometry(place);
    // A row shown already is left as it is: show() on it costs a pass through its state.
    if (p.row->isHidden()) p.row->show();
  };
  if (!_content) {
    for (const Place& p : places)
      put(p, 0);
    return;
  }
  // The content's top in the viewport that the most rows placed before keep
  // their places at; the one it has now on a tie.
  const int vh = viewport()->height();
  const int now = _content->y();
  std::vector<std::pair<int, int>> votes = std::exchange(_votes, {});
  votes.clear();
  votes.emplace_back(now, 0);
  for (const Place& p : places) {
    if (!placedBefore(p.row, width, p.height)) continue;
    const int base = p.top - p.row->y();
    const auto it = std::find_if(votes.begin(), votes.end(), [base](const auto& v) { return v.first == base; });
    if (it != votes.end()) {
      ++it->second;
    } else {
      votes.emplace_back(base, 1);
    }
  }
  int base = std::max_element(votes.cbegin(), votes.cend(), [](const auto& a, const auto& b) {
               return a.second < b.second;
             })->first;
  // The content covers the viewport (what of a row lies beyond it is off
  // screen); when it would not at that top, it is centred on the viewport
  // again and every row placed anew.
  const int reach = kContentReach * std::max(1, vh);
  const int span = vh + 2 * reach;
  if (base > 0 || base + span < vh) base = -reach;
  const QRect area(0, base, width, span);
  if (_content->geometry() != area) _content->setGeometry(area);
  votes.clear();
  _votes = std::move(votes);
  for (const Place& p : places)
    put(p, base);
}

void VirtualList::setMovingContent(bool on) {
  if ((_content != nullptr) == on) return;
  for (const Key& key : _live.keys())
    release(key);
  qDeleteAll(_pool);
  _pool.clear();
  if (on) {
    _content = new QWidget(viewport());
    _content->setObjectName(QStringLiteral("listContent"));
    _content->installEventFilter(this);
    const int vh = viewport()->height();
    _content->setGeometry(0, -kContentReach * std::max(1, vh), viewport()->width(),
                          vh + 2 * kContentReach * std::max(1, vh));
    _content->show();
  } else {
    delete std::exchange(_content, nullptr);
  }
  layoutRows();
}

QWidget* VirtualList::rowParent() const {
  return _content ? _content : viewport();
}

QRect VirtualList::rowRect(const QWidget* row) const {
  if (!row) return {};
  return _content && row->parentWidget() == _content ? row->geometry().translated(_content->pos()) : row->geometry();
}

void VirtualList::setKeys(QList<Key> keys) {
  if (sameKeys(keys)) return;
  replaceKeys([&] {
    _keyOf = {};
    _find = {};
    _keys = std::move(keys);
    _count = int(_keys.size());
  });
}

void VirtualList::setKeys(int count, std::function<Key(int)> keyOf, std::function<int(const Key&)> find) {
  replaceKeys([&] {
    _keys.clear();
    _keyOf = std::move(keyOf);
    _find = _keyOf ? std::move(find) : std::function<int(const Key&)>();
    _count = _keyOf ? std::max(0, count) : 0;
  });
}

int VirtualList::placeOf(const Key& key, int was, int shift) const {
  if (_keyOf) {
    // Keys made on demand are tried where the row is likely to be now: where
    // it was, or moved by the change of the count.
    if (was >= 0 && was < _count && keyAt(was) == key) return was;
    const int moved = was + shift;
    if (was >= 0 && shift != 0 && moved >= 0 && moved < _count && keyAt(moved) == key) return moved;
    if (_find) {
      const int i = _find(key);
      return i >= 0 && i < _count ? i : -1;
    }
  }
  ensureIndex();
  return _index.value(key, -1);
}

void VirtualList::replaceKeys(const std::function<void()>& swap) {
  std::optional<Anchor> anchor;
  Key anchorKey;
  if (_offset > 0 && count() > 0) {
    const Anchor a = anchorNow();
    // Keys made on demand may already follow the new items: take the row's own.
    for (auto it = _liveIndex.cbegin(); it != _liveIndex.cend() && anchorKey.isNull(); ++it) {
      if (*it == a.index) anchorKey = it.key();
    }
    if (anchorKey.isNull()) anchorKey = keyAt(a.index);
    anchor = a;
  }
  const int before = _count;
  swap();
  _index.clear();
  _indexed = false;
  // Rows and heights follow their keys.
  const int shift = _count - before;
  bool moved = false;
  const QHash<Key, int> was = std::exchange(_liveIndex, {});
  for (const Key& key : _live.keys()) {
    const int from = was.value(key, -1);
    const int now = placeOf(key, from, shift);
    if (now < 0) {
      release(key);
    } else {
      _liveIndex.insert(key, now);
    }
    moved = moved || now != from;
  }
  for (auto it = _measured.begin(); it != _measured.end();) {
    const int was = int(it->slot - _first);
    const int now = placeOf(it.key(), was, shift);
    moved = moved || now != was;
    if (now < 0) {
      it = _measured.erase(it);
    } else {
      it->slot = _first + now;
      ++it;
    }
  }
  if (moved) reindexMeasures();
  if (_keyOf && !moved && !_live.isEmpty()) {
    // Keys made on demand that kept every known row in place: nothing to lay out.
    if (shift == 0) return;
    // Items only added past the old end: the rows before keep their sums and
    // show what they showed; a screen that did not reach the old end stays.
    if (shift > 0 && _stored == before) {
      growSums(before);
      if (_visible.second >= 0 && _visible.second < before - 1) {
        syncScrollBar();
        return;
      }
      layoutRows(anchor ? anchor : std::optional<Anchor>(Anchor{0, 0}));
      return;
    }
  }
  rebuildSums();
  if (anchor) {
    const int now = indexOf(anchorKey);
    if (now >= 0) {
      anchor->index = now;
    } else {
      anchor.reset();
      _offset = std::clamp(_offset, 0.0, maxOffset());
    }
  } else {
    anchor = Anchor{0, 0};
  }
  // Rows that stayed may show other items now: refill them.
  if (_delegate.update) {
    for (auto it = _live.cbegin(); it != _live.cend(); ++it)
      _delegate.update(it.value(), indexOf(it.key()));
  }
  layoutRows(anchor);
}

void VirtualList::followRows(const std::function<int(int)>& map, std::optional<Anchor> before) {
  // The row at the start of the screen stays where it is, unless the list was at its start.
  Anchor anchor{0, 0};
  std::optional<int> kept;
  if (before) {
    const int now = map(before->index);
    if (now >= 0) anchor = Anchor{now, before->screen};
    kept = now;
  }
  QList<Key> gone;
  for (auto it = _liveIndex.begin(); it != _liveIndex.end(); ++it) {
    const int now = map(*it);
    if (now < 0) {
      gone.append(it.key());
    } else {
      *it = now;
    }
  }
  for (const Key& key : std::as_const(gone))
    release(key);
  if (kept && *kept < 0) {
    _offset = std::clamp(_offset, 0.0, maxOffset());
    anchor = anchorNow();
  }
  layoutRows(anchor);
}

void VirtualList::moveKey(int from, int to) {
  if (_keyOf || from < 0 || to < 0 || from >= _count || to >= _count) return;
  if (from == to) return;
  const std::optional<Anchor> before = _offset > 0 ? std::optional(anchorNow()) : std::nullopt;
  {
    // Keys are relocatable: the rows between slide over by their bytes, not swapped one by one.
    static_assert(QTypeInfo<Key>::isRelocatable);
    Key* keys = _keys.data();
    alignas(Key) unsigned char moved[sizeof(Key)];
    std::memcpy(moved, static_cast<void*>(keys + from), sizeof(Key));
    if (from < to) {
      std::memmove(static_cast<void*>(keys + from), static_cast<void*>(keys + from + 1),
                   sizeof(Key) * size_t(to - from));
    } else {
      std::memmove(static_cast<void*>(keys + to + 1), static_cast<void*>(keys + to),
                   sizeof(Key) * size_t(from - to));
    }
    std::memcpy(static_cast<void*>(keys + to), moved, sizeof(Key));
  }
  if (_indexed && std::abs(from - to) <= kIndexShiftMax) {
    // The rows between the two places shift by one.
    for (int i = std::min(from, to); i <= std::max(from, to); ++i)
      _index.insert(_keys.at(i), i);
  } else {
    _index.clear();
    _indexed = false;
  }
  const int lo = std::min(from, to);
  const int hi = std::max(from, to);
  const auto first = _heights.begin() + _lo + lo;
  const auto last = _heights.begin() + _lo + hi + 1;
  if (!_plain) {
    // The tree follows the heights that change: each row between takes its
    // neighbour's, so only where two neighbours differ, found a block at a time.
    const int* h = _heights.data() + _lo;
    const bool up = to < from;
    for (int i = lo; i < hi;) {
      if (i + 16 <= hi) {
        int differ = 0;
        for (int k = 0; k < 16; ++k)
          differ |= h[i + k] ^ h[i + k + 1];
        if (differ == 0) {
          i += 16;
          continue;
        }
      }
      const int d = h[i + 1] - h[i];
      if (d != 0) addToTree(up ? i + 1 : i, up ? -d : d);
      ++i;
    }
    addToTree(to, h[from] - h[to]);
    if (from < to) {
      std::rotate(first, first + 1, last);
    } else {
      std::rotate(first, last - 1, last);
    }
  }
  // The measures between the two places follow their keys: looked up by key
  // when the rows between are few, else all gone through in place. The slots'
  // keys are made again when next needed (a list moving rows seldom needs them).
  if (!_measured.isEmpty()) {
    if (qsizetype(hi - lo + 1) * 8 < _measured.size()) {
      for (int i = lo; i <= hi; ++i) {
        const auto it = _measured.find(_keys.at(i));
        if (it != _measured.end()) it->slot = _first + i;
      }
    } else {
      for (auto it = _measured.begin(); it != _measured.end(); ++it) {
        const qint64 i = it->slot - _first;
        if (i >= lo && i <= hi) it->slot = _first + (i == from ? to : from < to ? i - 1 : i + 1);
      }
    }
    _slotsKnown = false;
    _measuredAt.clear();
  }
  followRows(
      [from, to](int i) {
        if (i == from) return to;
        if (from < to && i > from && i <= to) return i - 1;
        if (to < from && i >= to && i < from) return i + 1;
        return i;
      },
      before);
}

void VirtualList::insertKey(int at, Key key) {
  if (_keyOf || at < 0 || at > _count) return;
  const std::optional<Anchor> before = _offset > 0 ? std::optional(anchorNow()) : std::nullopt;
  _keys.insert(at, std::move(key));
  ++_count;
  // Every index after it moves: the index is made again when next asked.
  _index.clear();
  _indexed = false;
  openRows(at, 1);
  followRows([at](int i) { return i >= at ? i + 1 : i; }, before);
}

void VirtualList::insertRows(int at, int rows) {
  if (!_keyOf || at < 0 || at > _count || rows <= 0) return;
  const std::optional<Anchor> before = _offset > 0 ? std::optional(anchorNow()) : std::nullopt;
  _count += rows;
  // The keys and the index are made again when next asked.
  _keys.clear();
  _index.clear();
  _indexed = false;
  openRows(at, rows);
  followRows([at, rows](int i) { return i >= at ? i + rows : i; }, before);
}

void VirtualList::removeKey(int at) {
  if (_keyOf || at < 0 || at >= _count) return;
  const std::optional<Anchor> before = _offset > 0 ? std::optional(anchorNow()) : std::nullopt;
  const Key key = _keys.takeAt(at);
  --_count;
  _index.clear();
  _indexed = false;
  forgetMeasure(key);
  closeRow(at);
  followRows([at](int i) { return i == at ? -1 : i > at ? i - 1 : i; }, before);
}

bool VirtualList::scrollToKey(const Key& key, Align align) {
  const int index = indexOf(key);
  if (index < 0) return false;
  QWidget* row = realise(index);
  const int h = row ? heightOf(index) : _estimate;
  const int vh = viewport()->height();
  double screen = 0;
  if (align == Align::center) screen = (vh - h) / 2.0;
  if (align == Align::end) screen = vh - h;
  const double before = _offset;
  layoutRows(Anchor{index, screen});
  if (_offset != before) markScrolling();
  return true;
}

void VirtualList::scrollToStart() {
  setOffset(0);
}

void VirtualList::setOffset(double offset) {
  userScrolled(offset);
}

void VirtualList::userScrolled(double offset) {
  const double clamped = std::clamp(offset, 0.0, maxOffset());
  if (clamped == _offset) return;
  const double delta = clamped - _offset;
  std::optional<Anchor> anchor;
  if (std::abs(delta) <= viewport()->height() && !_live.isEmpty()) {
    // A short way: the row at the start of the screen (measured) moves by
    // exactly the distance, whatever the rows coming in turn out to measure.
    Anchor a = anchorNow();
    a.screen -= delta;
    anchor = a;
  }
  _offset = clamped;
  layoutRows(anchor ? anchor : std::optional<Anchor>(anchorNow()));
  markScrolling();
  Q_EMIT offsetChanged(_offset);
  // The start of a reversed list is at the bottom: a larger offset moves its rows down.
  if (anchor) Q_EMIT scrolledBy(_reversed ? delta : -delta);
}

void VirtualList::markScrolling() {
  if (!_scrolling) {
    _scrolling = true;
    Q_EMIT scrollingChanged(true);
  }
  _scrolledAt = clock::now();
  if (!_idle.isActive()) _idle.start(kScrollIdle);
}

void VirtualList::syncScrollBar() {
  QScrollBar* bar = verticalScrollBar();
  const int max = int(std::ceil(maxOffset()));
  _syncing = true;
  bar->setRange(0, max);
  bar->setPageStep(viewport()->height());
  bar->setValue(_reversed ? max - int(std::lround(_offset)) : int(std::lround(_offset)));
  _syncing = false;
}

void VirtualList::scrollContentsBy(int, int) {
  if (_syncing) return;
  const int v = verticalScrollBar()->value();
  userScrolled(_reversed ? verticalScrollBar()->maximum() - v : v);
}

void VirtualList::wheelEvent(QWheelEvent* e) {
  double delta = e->pixelDelta().y();
  if (delta == 0) delta = e->angleDelta().y() / 120.0 * kWheelStep;
  if (delta == 0) {
    e->ignore();
    return;
  }
  userScrolled(_offset + (_reversed ? delta : -delta));
  e->accept();
}

void VirtualList::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  layoutRows(count() > 0 && _offset > 0 ? std::optional<Anchor>(anchorNow())
                                        : std::optional<Anchor>(Anchor{0, 0}));
}

bool VirtualList::viewportEvent(QEvent* e) {
  if (e->type() == QEvent::LayoutRequest) {
    rowsAskedForSize();
    return true;
  }
  return QAbstractScrollArea::viewportEvent(e);
}

bool VirtualList::eventFilter(QObject* watched, QEvent* e) {
  // The rows' requests reach the content they sit in.
  if (watched == _content && e->type() == QEvent::LayoutRequest) {
    rowsAskedForSize();
    return true;
  }
  return QAbstractScrollArea::eventFilter(watched, e);
}

void VirtualList::rowsAskedForSize() {
  // A row asked for another size, or the list showed or hid rows of its own
  // (which posts the same request): the rows on screen are measured again,
  // and laid out only when one of them differs. The row at the start of the
  // screen stays where it is shown now.
  const Anchor anchor = anchorNow();
  bool differs = false;
  for (auto it = _live.cbegin(); it != _live.cend(); ++it) {
    const int index = _liveIndex.value(it.key(), -1);
    if (index < 0 || index >= count()) {
      differs = true;
      forgetMeasure(it.key());
      continue;
    }
    const int height = measure(it.value());
    if (height != heightOf(index)) differs = true;
    setHeight(it.key(), index, height);
  }
  if (differs) layoutRows(anchor);
}

}  // namespace lk
