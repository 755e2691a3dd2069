/*
 * Keeps a stack of page widgets and moves between them with pictures rather than live widgets. A
 * push or pop grabs both pages into pixmaps, hides the real ones and lets one animation drive the
 * painting, until the end of the run shows the page that stays. Each page carries a route object
 * as its direct child; its completer is what the coroutine in push waits on. The pending
 * transition exists only while pages are on the move, and every operation that changes the stack
 * finishes it first.
 */
#include "kit/navigator.h"

#include <QLayout>
#include <QPainter>

#include "kit/still_shown.h"
#include "kit/theme.h"

namespace lk {

namespace {

// A grab sends the resize events a hidden page still owes with each
// widget's updates switched off for the while, and switches them on again
// without passing that on: children built in those handlers (a list's rows)
// keep their updates off for good and never paint again. Widgets whose
// updates are off only because of that take them back; updates switched off
// on purpose stay off.
void restoreUpdates(QWidget* w) {
  for (QObject* child : w->children()) {
    auto* c = qobject_cast<QWidget*>(child);
    // Qt sets WA_ForceUpdatesDisabled on an explicit setUpdatesEnabled(false), so such a widget is
    // skipped with its whole subtree.
    if (!c || c->isWindow() || c->testAttribute(Qt::WA_ForceUpdatesDisabled)) continue;
    // Enabling passes down to the children by itself, so only the other branch has to recurse. It
    // takes effect only under a parent whose own updates are on, hence the check of w.
    if (!c->updatesEnabled() && w->updatesEnabled())
      c->setUpdatesEnabled(true);
    else
      restoreUpdates(c);
  }
}

// The page may never have been shown, so it is sized, polished and laid out by hand before the
// grab. A page that is gone gives a null pixmap.
QPixmap shot(QWidget* page, const QSize& size) {
  if (!page) return {};
  page->resize(size);
  page->ensurePolished();
  if (page->layout()) page->layout()->activate();
  QPixmap picture = page->grab();
  restoreUpdates(page);
  return picture;
}

}  // namespace

// Being a child of the page, the route dies with it and can be found again from the page alone.
PageRoute::PageRoute(QWidget* page, bool fullscreenDialog, bool opaque)
    : QObject(page), _page(page), _fullscreenDialog(fullscreenDialog), _opaque(opaque) {}

PageRoute* PageRoute::of(const QWidget* view) {
  for (const QWidget* w = view; w; w = w->parentWidget()) {
    // Only direct children count: a deeper search could return the route of a page inside a
    // navigator nested in w.
    if (auto* r = w->findChild<PageRoute*>(QString(), Qt::FindDirectChildrenOnly)) return r;
  }
  return nullptr;
}

Navigator::Navigator(QWidget* parent) : QWidget(parent), _anim(SmoothPageTransitions::kDuration, this) {
  connect(&_anim, &Animation::ticked, this, &Navigator::onTick);
  connect(&_anim, &Animation::finished, this, &Navigator::finish);
}

Navigator::~Navigator() {
  // Whoever awaits a page hears that it is gone.
  for (const auto& page : _pages) {
    if (auto* r = routeOf(page)) r->_popped.complete(QVariant());
  }
}

Navigator* Navigator::of(const QWidget* context) {
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    if (auto* n = qobject_cast<const Navigator*>(w)) return const_cast<Navigator*>(n);
  }
  return nullptr;
}

PageRoute* Navigator::routeOf(QWidget* page) const {
  return page ? page->findChild<PageRoute*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void Navigator::setRoot(QWidget* page) {
  // Ends a running transition first, so that no picture or tick refers to a page about to be
  // deleted.
  if (_t) finish();
  for (const auto& old : _pages) {
    if (!old) continue;
    if (auto* r = routeOf(old)) r->_popped.complete(QVariant());
    still_shown::markClosed(old);
    old->hide();
    old->deleteLater();
  }
  _pages.clear();
  auto* r = routeOf(page);
  // A page that already carries a route keeps it; a second one would make the lookup ambiguous.
  if (!r) r = new PageRoute(page, false);
  r->_value = 1;
  page->setParent(this);
  page->setGeometry(rect());
  page->show();
  _pages.append(page);
  Q_EMIT changed();
}

QCoro::Task<QVariant> Navigator::push(Route route) {
  QWidget* page = route.builder ? route.builder() : nullptr;
  if (!page) co_return QVariant();
  auto* r = new PageRoute(page, route.fullscreenDialog, route.opaque);
  // Held in the coroutine's own frame, because r can be deleted with its page before the wait
  // below ends.
  const Completer<QVariant> popped = r->popped();
  if (_t) finish();
  QWidget* below = top();
  page->setParent(this);
  page->setGeometry(rect());
  _pages.append(page);
  const auto duration = SmoothPageTransitions::duration(this);
  if (!below || duration.count() == 0) {
    page->show();
    page->raise();
    if (below && route.opaque) below->hide();
    r->_value = 1;
    Q_EMIT r->changed(1);
    Q_EMIT r->settled();
    Q_EMIT changed();
  } else {
    Transition t;
    t.incoming = page;
    t.below = below;
    // Both pictures are taken before the pages are hidden; from then on paintEvent draws them in
    // the pages' place.
    t.incomingShot = shot(page, size());
    t.belowShot = shot(below, size());
    t.fullscreenDialog = route.fullscreenDialog;
    below->hide();
    page->hide();
    _t = std::move(t);
    r->_animating = true;
    _anim.setDuration(duration);
    Q_EMIT changed();
    // Started last, since ticks and painting do nothing until the transition is stored.
    _anim.forward(0);
  }
  co_return co_await popped.wait();
}

bool Navigator::pop(QVariant result) {
  if (_t) finish();
  if (_pages.size() < 2) return false;
  // The page leaves the stack and its result is answered before the animation runs, so top()
  // already names the page below while the old one is still sliding out.
  QPointer<QWidget> page = _pages.takeLast();
  QWidget* below = top();
  auto* r = routeOf(page);
  still_shown::markClosed(page);
  if (r) r->_popped.complete(result);
  below->setGeometry(rect());
  const auto duration = SmoothPageTransitions::duration(this);
  if (duration.count() == 0 || !page) {
    below->show();
    if (page) {
      page->hide();
      page->deleteLater();
      if (r) Q_EMIT r->settled();
    }
    Q_EMIT changed();
    return true;
  }
  Transition t;
  t.incoming = page;
  t.below = below;
  t.incomingShot = shot(page, size());
  t.belowShot = shot(below, size());
  t.popping = true;
  t.fullscreenDialog = r && r->fullscreenDialog();
  t.result = result;
  page->hide();
  below->hide();
  _t = std::move(t);
  if (r) r->_animating = true;
  _anim.setDuration(duration);
  // The same 0 to 1 value serves both directions: a pop starts in place at 1 and runs back to 0.
  _anim.setValue(1);
  Q_EMIT changed();
  _anim.reverse();
  return true;
}

void Navigator::popToRoot() {
  if (_t) finish();
  // Drops the middle of the stack without a transition and leaves the last step to pop. With five
  // pages the loop removes three, and pop then animates the second one away to show the root. At
  // the root itself, pop just answers false.
  while (_pages.size() > 2) {
    QPointer<QWidget> page = _pages.takeLast();
    if (auto* r = routeOf(page)) r->_popped.complete(QVariant());
    still_shown::markClosed(page);
    page->hide();
    page->deleteLater();
  }
  pop();
}

void Navigator::onTick(double v) {
  if (!_t) return;
  if (auto* r = routeOf(_t->incoming)) {
    r->_value = v;
    Q_EMIT r->changed(v);
  }
  update();
}

// Runs both when the animation ends and when another operation cuts it short. The transition is
// moved out and cleared before any signal goes out, so a handler that calls back in finds none
// pending.
void Navigator::finish() {
  if (!_t) return;
  Transition t = std::move(*_t);
  _t.reset();
  _anim.stop();
  PageRoute* r = routeOf(t.incoming);
  if (r) r->_animating = false;
  if (t.popping) {
    if (t.below) t.below->show();
    if (t.incoming) {
      t.incoming->deleteLater();
      if (r) Q_EMIT r->settled();
    }
  } else {
    // A page that is not opaque needs the one below it visible again; the incoming page is raised
    // over it afterwards.
    if (t.below && r && !r->opaque()) t.below->show();
    if (t.incoming) {
      t.incoming->show();
      t.incoming->raise();
    }
    if (r) {
      r->_value = 1;
      Q_EMIT r->changed(1);
      Q_EMIT r->settled();
    }
  }
  update();
  Q_EMIT changed();
}

void Navigator::resizeEvent(QResizeEvent*) {
  // Covered pages are resized too, so they already fit when they are uncovered.
  for (const auto& page : _pages) {
    if (page) page->setGeometry(rect());
  }
}

void Navigator::paintEvent(QPaintEvent*) {
  if (!_t) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const double v = _anim.value();
  if (_t->fullscreenDialog) {
    p.drawPixmap(rect(), _t->belowShot);
    const double in = _t->popping ? motion::easeInCubic(v) : motion::easeOutCubic(v);
    // The picture starts (1 - in) of the height down: at in = 0.75 and a height of 800 it sits 200
    // px below its place.
    p.drawPixmap(QRectF(rect()).translated(0, (1 - in) * height()), _t->incomingShot,
                 QRectF(_t->incomingShot.rect()));
    return;
  }
  // The covered page counts as fully entered and is moved by its second value, v, while the upper
  // page enters by v and has nothing covering it.
  SmoothPageTransitions::paint(p, rect(), _t->belowShot, 1, v, _t->popping);
  SmoothPageTransitions::paint(p, rect(), _t->incomingShot, v, 0, _t->popping);
}

}  // namespace lk
