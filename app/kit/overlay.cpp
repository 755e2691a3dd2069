/*
 * Covers a window with a child widget that goes through one cycle of showing and leaving. open()
 * and close() run the same animation forward and back, and each tick calls the subclass's place()
 * and repaints the barrier. The result is answered as close() begins, while closed() and the
 * deletion wait for the reverse run to end. The focus is noted in open() and handed back in
 * close(); in between, the layer takes it over from children that disappear.
 */
#include "kit/overlay.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "kit/still_shown.h"

namespace lk {

ModalLayer::ModalLayer(QWidget* context, Options options)
    : QWidget(context ? context->window() : nullptr), _options(options), _anim(options.transition, this) {
  _window = parentWidget();
  setFocusPolicy(Qt::StrongFocus);
  if (_window) {
    _window->installEventFilter(this);
    setGeometry(_window->rect());
  }
  connect(qApp, &QApplication::focusChanged, this, &ModalLayer::_keepFocus);
  connect(&_anim, &Animation::ticked, this, [this] {
    place();
    update();
  });
  connect(&_anim, &Animation::finished, this, [this] {
    // The end of the enter run returns here; only an end after close() takes the layer down.
    if (!_closing) return;
    hide();
    Q_EMIT closed();
    deleteLater();
  });
}

ModalLayer::~ModalLayer() {
  // A layer destroyed without close(), say along with its window, still answers its opener.
  _result.complete(std::nullopt);
}

ModalLayer* ModalLayer::of(const QWidget* inside) {
  for (const QWidget* w = inside; w; w = w->parentWidget()) {
    if (auto* layer = qobject_cast<const ModalLayer*>(w)) return const_cast<ModalLayer*>(layer);
  }
  return nullptr;
}

void ModalLayer::setPanel(QWidget* panel) {
  _panel = panel;
  panel->setParent(this);
}

void ModalLayer::open() {
  // Read before show() and the focus calls below, which would replace it.
  _previousFocus = QApplication::focusWidget();
  _anim.setDuration(motionTime(this, int(_options.transition.count())));
  show();
  raise();
  // The focus the panel gave itself while it was built (its field, say) stays; else the layer takes it.
  if (QWidget* chosen = _chosenFocus())
    chosen->setFocus();
  else
    setFocus();
  place();
  _anim.forward(0);
}

QWidget* ModalLayer::_chosenFocus() const {
  if (!_panel) return nullptr;
  // A field may have asked for the focus before its content came into the panel.
  QList<QWidget*> around{_panel};
  // The panel comes first, then its descendants: a child that asked for the focus before it was
  // put into the panel is recorded only by the subtree it was in then.
  around += _panel->findChildren<QWidget*>();
  for (QWidget* w : around) {
    QWidget* f = w->focusWidget();
    if (f && isAncestorOf(f) && f->isEnabled() && f->focusPolicy() != Qt::NoFocus) return f;
  }
  return nullptr;
}

void ModalLayer::_keepFocus(QWidget* old, QWidget* now) {
  // Only a focused child that is no longer visible counts; when the old widget still shows, the
  // focus was moved on purpose.
  if (_closing || !isVisible() || !old || old->isVisible() || !isAncestorOf(old)) return;
  if (now && isAncestorOf(now)) return;
  // A layer opened above this one keeps the focus it took.
  if (ModalLayer* other = now ? of(now) : nullptr; other && other != this && !other->isClosing()) return;
  setFocus();
}

void ModalLayer::close(Result result) {
  if (_closing) return;
  // Set first, so that a further close() returns at once and _keepFocus() doesn't pull back the
  // focus handed over below.
  _closing = true;
  still_shown::markClosed(this);
  _result.complete(std::move(result));
  if (_previousFocus) _previousFocus->setFocus();
  // While the layer fades out, presses already reach the window below.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  _anim.setDuration(motionTime(this, int(_options.exit.value_or(_options.transition).count())));
  _anim.reverse();
}

void ModalLayer::paintEvent(QPaintEvent*) {
  if (_options.barrier.alpha() == 0) return;
  QPainter p(this);
  QColor c = _options.barrier;
  // The barrier's own alpha is scaled by the progress: the default 138 is painted as 69 halfway
  // through.
  c.setAlphaF(c.alphaF() * _anim.value());
  p.fillRect(rect(), c);
}

void ModalLayer::mousePressEvent(QMouseEvent* e) {
  // Presses that reach the layer itself fell on the barrier.
  _barrierPressed = true;
  e->accept();
}

void ModalLayer::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  // A release dismisses only after a press that the layer itself received.
  const bool tapped = _barrierPressed;
  _barrierPressed = false;
  if (tapped && _options.dismissible) close();
}

void ModalLayer::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape && _options.dismissible) {
    close();
    return;
  }
  QWidget::keyPressEvent(e);
}

bool ModalLayer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window && event->type() == QEvent::Resize) {
    setGeometry(_window->rect());
    place();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace lk
