/*
 * Builds a popup menu as a modal layer around one card widget. The constructor puts the rows into
 * the card and ties each non-divider row to closing the layer with its value; place sizes and
 * positions the card, which paints itself at the layer's progress. The widget is larger than the
 * visible card by kShadowMargin on every side to leave room for the shadow, so code that works
 * with either rectangle has to convert by that margin. popup opens such a menu and awaits its
 * result.
 */
#include "kit/menu.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

#include "kit/blur.h"
#include "kit/theme.h"

namespace lk {

namespace {

constexpr double kShadowOpacity = 0.28;

class MenuCard : public QWidget {
 public:
  explicit MenuCard(PopupMenu* menu) : _menu(menu) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeComponents& k = ChatTheme::of(this).components;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so shadow, fill and border fade together.
    p.setOpacity(_menu->progress());
    const QRectF card = inner();
    QPainterPath path;
    path.addRoundedRect(card, k.menuRadius, k.menuRadius);
    QColor shadow = k.menuShadow;
    shadow.setAlphaF(shadow.alphaF() * kShadowOpacity);
    blur::shadow(p, path, shadow, QPointF(0, k.menuElevation / 3.0), k.menuElevation);
    p.fillPath(path, k.menuColor);
    if (k.menuSide.alpha() > 0) {
      p.setPen(QPen(k.menuSide, 1));
      p.drawPath(path);
    }
  }
  // Presses on the card stay in the menu; those on its shadow fall through to the barrier.
  void mousePressEvent(QMouseEvent* e) override { e->setAccepted(inner().contains(e->position())); }
  void mouseReleaseEvent(QMouseEvent* e) override { e->setAccepted(inner().contains(e->position())); }

  QRectF inner() const {
    return QRectF(rect()).adjusted(PopupMenu::kShadowMargin, PopupMenu::kShadowMargin,
                                   -PopupMenu::kShadowMargin, -PopupMenu::kShadowMargin);
  }

 private:
  PopupMenu* _menu;
};

}  // namespace

PopupMenu::PopupMenu(QWidget* context, QPoint globalPos, QList<MenuRow*> rows, Options options)
    : ModalLayer(context, ModalLayer::Options{Qt::transparent, true, options.enter, options.exit}),
      _at(globalPos),
      _rows(std::move(rows)),
      _menuOptions(options) {
  auto* card = new MenuCard(this);
  const int pad = ChatTheme::of(context).components.menuPadding;
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(kShadowMargin, kShadowMargin + pad, kShadowMargin, kShadowMargin + pad);
  layout->setSpacing(0);
  for (MenuRow* row : _rows) {
    row->setParent(card);
    // Fixing the height to the hint keeps the layout in step with place, which adds up the same
    // hints.
    row->setFixedHeight(row->sizeHint().height());
    row->show();
    layout->addWidget(row);
    if (!row->isDivider()) connect(row, &MenuRow::chosen, this, [this](const QVariant& v) { close(v); });
  }
  setPanel(card);
}

QRect PopupMenu::card() const {
  if (!panel()) return {};
  return panel()->geometry().adjusted(kShadowMargin, kShadowMargin, -kShadowMargin, -kShadowMargin);
}

void PopupMenu::place() {
  if (!panel()) return;
  int w = _menuOptions.minWidth;
  int rowsHeight = 0;
  for (MenuRow* row : _rows) {
    w = std::max(w, row->sizeHint().width());
    rowsHeight += row->sizeHint().height();
  }
  // The upper limits are applied last and win over minWidth: a layer 100 wide leaves 84, even
  // though the minimum is 112.
  w = std::min(w, std::min(_menuOptions.maxWidth, width() - 2 * kEdge));
  const int pad = ChatTheme::of(this).components.menuPadding;
  const int h = std::min(rowsHeight + 2 * pad, height() - 2 * kEdge);
  QPoint at = mapFromGlobal(_at);
  // Opens below and to the right of the point, flipped where the window ends.
  if (at.x() + w > width() - kEdge) at.rx() = std::max(kEdge, at.x() - w);
  // With a height of 600, h 200 and y 450, the bottom would be 650, past 592, so the card moves up
  // to 250.
  if (at.y() + h > height() - kEdge) at.ry() = std::max(kEdge, at.y() - h);
  // In a window too small for the card the upper bound would drop below kEdge, which std::clamp
  // forbids; the inner max prevents that.
  at.rx() = std::clamp(at.x(), kEdge, std::max(kEdge, width() - kEdge - w));
  at.ry() = std::clamp(at.y(), kEdge, std::max(kEdge, height() - kEdge - h));
  panel()->setGeometry(
      QRect(at, QSize(w, h)).adjusted(-kShadowMargin, -kShadowMargin, kShadowMargin, kShadowMargin));
  panel()->update();
}

namespace menu {

QCoro::Task<std::optional<QVariant>> popup(QWidget* context, QPoint globalPos, QList<MenuRow*> rows,
                                           PopupMenu::Options options) {
  auto* m = new PopupMenu(context, globalPos, std::move(rows), options);
  // Taken before opening and held by the coroutine, so the wait does not go through the menu
  // pointer.
  const Completer<ModalLayer::Result> result = m->result();
  m->open();
  co_return co_await result.wait();
}

}  // namespace menu

}  // namespace lk
