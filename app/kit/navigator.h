#pragma once
// The page stack of a pane: pages pushed with a route slide in over the
// current one (240 ms, the theme's page transition), covered pages keep
// their state, and a popped page answers its result to whoever pushed it.
// Full-screen dialog routes rise from the bottom instead.

#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "kit/completer.h"
#include "kit/motion.h"

namespace lk {

struct Route {
  std::function<QWidget*()> builder;
  bool fullscreenDialog = false;
  // A page that is not opaque leaves the page below it shown.
  bool opaque = true;
};

// What a page knows of the route that shows it.
class PageRoute : public QObject {
  Q_OBJECT
 public:
  PageRoute(QWidget* page, bool fullscreenDialog, bool opaque = true);
  ~PageRoute() override { _popped.complete(QVariant()); }

  // The route of the page that holds view, or nullptr.
  static PageRoute* of(const QWidget* view);

  QWidget* page() const { return _page; }
  bool fullscreenDialog() const { return _fullscreenDialog; }
  bool opaque() const { return _opaque; }
  // 0 off screen .. 1 in place.
  double value() const { return _value; }
  bool isAnimating() const { return _animating; }
  const Completer<QVariant>& popped() const { return _popped; }

 Q_SIGNALS:
  void changed(double value);
  // The route's transition (in or out) has ended.
  void settled();

 private:
  friend class Navigator;
  QWidget* _page;
  bool _fullscreenDialog;
  bool _opaque = true;
  double _value = 0;
  bool _animating = false;
  Completer<QVariant> _popped;
};

class Navigator : public QWidget {
  Q_OBJECT
 public:
  explicit Navigator(QWidget* parent = nullptr);
  ~Navigator() override;

  // Replaces the whole stack with one page, without a transition.
  void setRoot(QWidget* page);
  // Pushes the route's page; answers the value it is popped with (an
  // invalid QVariant when popped without one, or when the navigator goes).
  QCoro::Task<QVariant> push(Route route);
  // Pops the top page with a result; false at the root.
  bool pop(QVariant result = {});
  void popToRoot();

  int depth() const { return int(_pages.size()); }
  bool canPop() const { return _pages.size() > 1; }
  QWidget* top() const { return _pages.isEmpty() ? nullptr : _pages.last().data(); }
  QWidget* page(int index) const { return _pages.value(index).data(); }
  bool isTransitioning() const { return _anim.isAnimating(); }

  // The nearest navigator around context, or nullptr.
  static Navigator* of(const QWidget* context);

 Q_SIGNALS:
  void changed();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Transition {
    QPointer<QWidget> incoming;  // the page moving in or out on top
    QPointer<QWidget> below;     // the page it covers
    QPixmap incomingShot;
    QPixmap belowShot;
    bool popping = false;
    bool fullscreenDialog = false;
    QVariant result;
  };

  void start(Transition t);
  void finish();
  void onTick(double v);
  PageRoute* routeOf(QWidget* page) const;

  QList<QPointer<QWidget>> _pages;
  Animation _anim;
  std::optional<Transition> _t;
};

}  // namespace lk
