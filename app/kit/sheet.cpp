/*
 * Builds a modal panel at the bottom edge of its layer and lets a downward drag close it. show()
 * creates the sheet, opens it and waits for its result. ModalLayer supplies the progress, and
 * place() combines that with the drag offset into the panel's position. The event filter on the
 * panel changes the offset and, on release, either closes the sheet or puts it back.
 */
#include "kit/sheet.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "kit/theme.h"

namespace lk {

namespace {

constexpr int kSheetMs = 250;

// Holds the content below an optional handle strip and paints the background behind both. The
// layout makes the content a child of the panel, so it is destroyed with it.
class SheetPanel : public QWidget {
 public:
  SheetPanel(QWidget* content, bool handle, bool background) : _handle(handle), _background(background) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, handle ? BottomSheet::kHandleArea : 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!_background) return;
    const ThemeComponents& k = ChatTheme::of(this).components;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double r = k.sheetRadius;
    QPainterPath path;
    // The shape reaches one radius below the widget, where it is clipped, so only the upper
    // corners look round.
    path.addRoundedRect(QRectF(0, 0, width(), height() + r), r, r);
    p.fillPath(path, k.sheetBackground);
    if (_handle) {
      // The 32 x 4 pill sits in the middle of the 36 px strip, from y = 16 to 20.
      const QRectF pill((width() - BottomSheet::kHandleWidth) / 2.0,
                        (BottomSheet::kHandleArea - BottomSheet::kHandleHeight) / 2.0,
                        BottomSheet::kHandleWidth, BottomSheet::kHandleHeight);
      QPainterPath hp;
      hp.addRoundedRect(pill, 2, 2);
      p.fillPath(hp, k.sheetHandle);
    }
  }

 private:
  bool _handle;
  bool _background;
};

// Content with wrapping text is measured at the sheet's real width, as its plain size hint may
// assume another one. The inner max keeps the bounds in the order std::clamp demands.
int naturalHeight(QWidget* w, int width) {
  int h = w->sizeHint().height();
  if (w->hasHeightForWidth())
    h = w->heightForWidth(width);
  else if (w->layout() && w->layout()->hasHeightForWidth())
    h = w->layout()->totalHeightForWidth(width);
  // The height its owner set (fixed or at least) holds over the content's own.
  return std::clamp(h, w->minimumHeight(), std::max(w->minimumHeight(), w->maximumHeight()));
}

}  // namespace

BottomSheet::BottomSheet(QWidget* context, QWidget* content, Options options)
    : ModalLayer(context, ModalLayer::Options{options.barrier, true, std::chrono::milliseconds(kSheetMs)}),
      _content(content),
      _sheetOptions(options) {
  auto* panel = new SheetPanel(content, options.dragHandle, options.background);
  setPanel(panel);
  // Presses that the content leaves unhandled climb to the panel, and there they start a drag.
  panel->installEventFilter(this);
}

int BottomSheet::sheetHeight() const {
  const int w = std::min(width(), _sheetOptions.maxWidth);
  const int top = _sheetOptions.dragHandle ? kHandleArea : 0;
  const int natural = naturalHeight(_content, w) + top;
  // In a window 1000 high with a factor of 0.8 the sheet stops at 800, handle strip included.
  return std::min(natural, int(std::floor(height() * _sheetOptions.maxHeightFactor)));
}

void BottomSheet::place() {
  if (!panel()) return;
  const int w = std::min(width(), _sheetOptions.maxWidth);
  const int h = sheetHeight();
  const double t = motion::easeOutCubic(progress());
  // At progress 0 the top edge lies at the window's bottom, out of sight. Fully open, with a
  // window of 900, a sheet of 400 and a drag of 50, it lies at 550.
  const int y = int(std::lround(height() - h * t + _drag));
  panel()->setGeometry((width() - w) / 2, y, w, h);
}

bool BottomSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched != panel()) return ModalLayer::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() != Qt::LeftButton || isClosing()) break;
      _dragging = true;
      _pressY = e->globalPosition().y();
      _lastY = _pressY;
      _lastMoveAt = clock::now();
      _velocity = 0;
      return true;
    }
    case QEvent::MouseMove: {
      if (!_dragging) break;
      auto* e = static_cast<QMouseEvent*>(event);
      const double y = e->globalPosition().y();
      const qint64 now = clock::now();
      // Two moves in the same millisecond would divide by zero, so the earlier speed stays. For
      // example, 14 px in 16 ms makes 875 px/s, enough for a fling.
      if (now > _lastMoveAt) _velocity = (y - _lastY) * 1000.0 / double(now - _lastMoveAt);
      _lastY = y;
      _lastMoveAt = now;
      // Dragging above the press point doesn't lift the sheet off the bottom edge.
      _drag = std::max(0.0, y - _pressY);
      place();
      return true;
    }
    case QEvent::MouseButtonRelease: {
      if (!_dragging) break;
      _dragging = false;
      const double share = sheetHeight() > 0 ? _drag / sheetHeight() : 0;
      if (share > kCloseShare || _velocity > kFlingClose) {
        // _drag is kept, so the closing movement goes on from where the sheet was let go.
        close();
      } else {
        _drag = 0;
        place();
      }
      return true;
    }
    default:
      break;
  }
  return ModalLayer::eventFilter(watched, event);
}

namespace sheet {

QCoro::Task<std::optional<QVariant>> show(QWidget* context, QWidget* content, BottomSheet::Options options) {
  auto* s = new BottomSheet(context, content, options);
  // Taken before open() and held by the coroutine, so the wait doesn't go through s, which may be
  // gone by the time the answer comes.
  const Completer<ModalLayer::Result> result = s->result();
  s->open();
  co_return co_await result.wait();
}

void close(const QWidget* view, std::optional<QVariant> value) {
  if (auto* layer = ModalLayer::of(view)) layer->close(std::move(value));
}

}  // namespace sheet

}  // namespace lk
