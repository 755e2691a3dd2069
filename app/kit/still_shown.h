#pragma once
// The "still shown" guard of a view's coroutines: taken before an await,
// asked after it. A view that was destroyed, or whose page or sheet was
// closed meanwhile (it may still be animating out), is no longer shown, and
// the coroutine drops its result.

#include <QPointer>
#include <QWidget>

namespace lk {

namespace still_shown {

// Marks a page, sheet or dialog as closed: views inside it count as gone.
void markClosed(QWidget* view);
// True when the view or one of its ancestors was marked closed.
bool isClosed(const QWidget* view);

}  // namespace still_shown

class StillShown {
 public:
  explicit StillShown(const QWidget* view) : _view(view) {}

  bool shown() const { return _view && !still_shown::isClosed(_view); }
  explicit operator bool() const { return shown(); }
  // The view while it is shown, else nullptr.
  const QWidget* view() const { return shown() ? _view.data() : nullptr; }

 private:
  QPointer<const QWidget> _view;
};

}  // namespace lk
