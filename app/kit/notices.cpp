/*
 * Shows short text notices at the bottom of a window, one at a time and above the bars registered
 * there. Each window has one area object, stored in a property of the window, which queues texts
 * and starts the next when the current notice reports that it is gone. A notice uses a single
 * animation in both directions for its rise and its opacity, with a timer between the two. Changes
 * to a bar or to the window's size make the area work out the floor again and move the current
 * notice.
 */
#include "kit/notices.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "kit/theme.h"

namespace lk {

namespace {

constexpr char kAreaProperty[] = "lkNoticeArea";
constexpr char kBarProperty[] = "lkNoticeBar";
constexpr int kPadH = 16;
constexpr int kPadV = 14;
constexpr int kRadius = 12;
constexpr int kTextSize = 14;
constexpr int kRise = 12;

QFont noticeFont(const QWidget* w) {
  QFont f = w->font();
  f.setPixelSize(kTextSize);
  return f;
}

// Places the window's notice again when a bar it stands above shows, hides or moves.
class BarWatch : public QObject {
 public:
  // Owned by the bar it watches, so it needs no removal.
  explicit BarWatch(QWidget* bar) : QObject(bar), _bar(bar) { bar->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == _bar) {
      switch (e->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Move:
        case QEvent::Resize:
          // The window is looked up at each event, since a bar can be moved to another one; no
          // area is created just for this.
          if (NoticeArea* area = NoticeArea::existing(_bar->window())) area->replace();
          break;
        default:
          break;
      }
    }
    return QObject::eventFilter(watched, e);
  }

 private:
  QWidget* _bar;
};

}  // namespace

void notices::keepAbove(QWidget* bar) {
  // The property both marks the bar for floorFor and keeps a second call from installing another
  // watcher.
  if (!bar || bar->property(kBarProperty).toBool()) return;
  bar->setProperty(kBarProperty, true);
  new BarWatch(bar);
}

Notice::Notice(const QString& text, std::chrono::milliseconds duration, QWidget* window)
    : QWidget(window), _text(text), _duration(duration), _show(kTransition, this), _timer(this) {
  // Clicks go through to whatever the notice covers.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  _timer.setSingleShot(true);
  connect(&_timer, &Timer::timeout, this, &Notice::dismiss);
  connect(&_show, &Animation::ticked, this, [this] {
    place();
    update();
  });
  // Reached at the end of either direction, told apart by _leaving. The timer starts only after
  // the entrance, so the duration counts from when the notice is fully in.
  connect(&_show, &Animation::finished, this, [this] {
    if (_leaving) {
      hide();
      // Listeners may start the next notice within this signal, so this one is hidden before it.
      // Deletion is deferred because the call comes from its own animation.
      Q_EMIT gone();
      deleteLater();
    } else {
      _timer.start(_duration);
    }
  });
}

int Notice::widthFor(int windowWidth) {
  return std::clamp(windowWidth - kWindowInset, kMinWidth, kMaxWidth);
}

int Notice::heightFor(int width) const {
  const QFontMetrics fm(noticeFont(this));
  // The tall rectangle lets the text wrap to as many lines as it needs. Text 40 px high gives a
  // notice of 40 + 2 * 14 = 68.
  const QRect r = fm.boundingRect(QRect(0, 0, width - 2 * kPadH, 10000), Qt::TextWordWrap, _text);
  return r.height() + 2 * kPadV;
}

void Notice::setFloor(int floor) {
  _floor = floor;
  place();
}

void Notice::place() {
  auto* window = parentWidget();
  if (!window) return;
  const int w = widthFor(window->width());
  const int h = heightFor(w);
  const double t = motion::easeOutCubic(_show.value());
  // A negative floor means none has been set, and the window's bottom edge is used.
  const int floor = _floor < 0 ? window->height() : std::min(_floor, window->height());
  // The notice starts 12 px below its resting place and rises as t goes to 1; at t = 0.5 it is 6
  // px low. The lower bound of 0 keeps its top in the window when there is little room.
  const int y = std::max(0, floor - kBottomGap - h) + int((1 - t) * kRise);
  setGeometry((window->width() - w) / 2, y, w, h);
}

void Notice::enter() {
  _show.setDuration(motionTime(this, int(kTransition.count())));
  if (auto* area = NoticeArea::existing(parentWidget())) {
    const int w = parentWidget() ? widthFor(parentWidget()->width()) : kMinWidth;
    const int left = parentWidget() ? (parentWidget()->width() - w) / 2 : 0;
    // Set before the first placement, so the notice does not appear over a bar and then jump.
    _floor = area->floorFor(left, left + w);
  }
  place();
  show();
  raise();
  _show.forward(0);
}

void Notice::dismiss() {
  // A repeated dismissal must not restart the way out.
  if (_leaving) return;
  _leaving = true;
  _timer.stop();
  _show.setDuration(motionTime(this, int(kTransition.count())));
  _show.reverse();
}

void Notice::paintEvent(QPaintEvent*) {
  const Theme& theme = ChatTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(_show.value());
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), kRadius, kRadius);
  p.fillPath(path, QColor::fromRgba(theme.scheme.inverseSurface));
  p.setPen(QColor::fromRgba(theme.scheme.onInverseSurface));
  p.setFont(noticeFont(this));
  p.drawText(rect().adjusted(kPadH, kPadV, -kPadH, -kPadV),
             Qt::TextWordWrap | Qt::AlignVCenter | Qt::AlignLeft, _text);
}

NoticeArea::NoticeArea(QWidget* window) : QObject(window), _window(window) {
  window->installEventFilter(this);
}

NoticeArea* NoticeArea::existing(const QWidget* window) {
  if (!window) return nullptr;
  return qobject_cast<NoticeArea*>(window->property(kAreaProperty).value<QObject*>());
}

// Finds the highest top edge among the visible bars that overlap the columns from left up to, but
// not including, right. In a window 800 high, with bars at 740 and 690 in those columns, the
// answer is 690; a bar off to the side changes nothing, and with no bar it is 800.
int NoticeArea::floorFor(int left, int right) const {
  if (!_window) return 0;
  int floor = _window->height();
  const auto widgets = _window->findChildren<QWidget*>();
  for (const QWidget* bar : widgets) {
    if (!bar->property(kBarProperty).toBool() || !bar->isVisible() || bar->size().isEmpty()) continue;
    const QRect box(bar->mapTo(_window, QPoint(0, 0)), bar->size());
    if (box.right() < left || box.left() >= right || box.top() >= floor) continue;
    floor = std::max(0, box.top());
  }
  return floor;
}

void NoticeArea::replace() {
  // Sent even when no notice is up, so that others can follow the floors as well.
  Q_EMIT floorsChanged();
  if (!_current || !_window) return;
  const int w = Notice::widthFor(_window->width());
  const int left = (_window->width() - w) / 2;
  _current->setFloor(floorFor(left, left + w));
}

NoticeArea* NoticeArea::of(QWidget* context) {
  if (!context) return nullptr;
  QWidget* window = context->window();
  if (auto* area = qobject_cast<NoticeArea*>(window->property(kAreaProperty).value<QObject*>())) return area;
  auto* area = new NoticeArea(window);
  // Stored as a plain QObject pointer because the lookups read that type and cast it back.
  window->setProperty(kAreaProperty, QVariant::fromValue(static_cast<QObject*>(area)));
  return area;
}

void NoticeArea::show(const QString& text, std::chrono::milliseconds duration) {
  // The dismissed notice stays current until it has left, so the new text normally waits in the
  // queue. If A is up and B and C come quickly, A leaves early, B follows and stays its full time,
  // then C. Should the dismissal complete at once, the check after queueing starts the new text
  // directly.
  if (_current) _current->dismiss();
  _queue.enqueue({text, duration});
  if (!_current) next();
}

void NoticeArea::next() {
  if (_queue.isEmpty() || !_window) return;
  const Pending p = _queue.dequeue();
  auto* notice = new Notice(p.text, p.duration, _window);
  _current = notice;
  connect(notice, &Notice::gone, this, [this, notice] {
    if (_current == notice) _current = nullptr;
    next();
  });
  notice->enter();
}

bool NoticeArea::eventFilter(QObject* watched, QEvent* event) {
  // The event is only observed and still reaches the window.
  if (watched == _window && event->type() == QEvent::Resize && _current) replace();
  return QObject::eventFilter(watched, event);
}

}  // namespace lk
