#include "conversation/bubble.h"

#include <QPainter>

#include "core/state.h"

namespace lk {

Bubble::Bubble(AppState& app, BubbleArgs args, QWidget* parent)
    : QWidget(parent), _app(app), _args(std::move(args)) {
  setObjectName(QStringLiteral("bubble"));
}

void Bubble::setArgs(BubbleArgs args) {
  _args = std::move(args);
  updateGeometry();
  update();
}

int Bubble::heightForWidth(int) const {
  return fontMetrics().height() * 2 + 16;
}

QSize Bubble::sizeHint() const {
  return {int(_args.maxWidth), heightForWidth(int(_args.maxWidth))};
}

void Bubble::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const bool mine = _app.me() && _app.me()->id == _args.message.senderId;
  p.setPen(palette().color(QPalette::WindowText));
  const QRect box = rect().adjusted(mine ? width() / 3 : 0, 4, mine ? 0 : -width() / 3, -4);
  p.drawRoundedRect(box, 12, 12);
  p.drawText(box.adjusted(10, 0, -10, 0), Qt::AlignVCenter | Qt::TextSingleLine, _args.message.text);
}

}  // namespace lk
