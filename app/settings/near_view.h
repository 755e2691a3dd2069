#pragma once
// Long lists inside a scrolling page make their rows only near the view:
// this tracks the page's scroll area and answers the part of a widget that
// lies on screen, grown by one screen above and below.

#include <QAbstractScrollArea>
#include <QPointer>
#include <QScrollBar>
#include <QWidget>

#include <functional>

namespace lk {

class NearView : public QObject {
 public:
  NearView(QWidget* target, std::function<void()> onMove)
      : QObject(target), _target(target), _onMove(std::move(onMove)) {}

  // Finds the scroll area around the target; call when the target is shown.
  void attach() {
    for (QWidget* w = _target->parentWidget(); w; w = w->parentWidget()) {
      if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
        if (area != _area) {
          _area = area;
          connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _onMove(); });
        }
        return;
      }
    }
  }
  // The wanted part in the target's coordinates; the whole target without a scroll area.
  QRect wanted() const {
    if (!_area) return _target->rect();
    QWidget* port = _area->viewport();
    const QRect seen(_target->mapFrom(port, QPoint(0, 0)), port->size());
    const int screen = port->height();
    return seen.adjusted(0, -screen, 0, screen).intersected(_target->rect());
  }

 private:
  QWidget* _target;
  std::function<void()> _onMove;
  QPointer<QAbstractScrollArea> _area;
};

}  // namespace lk
