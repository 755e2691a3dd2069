#pragma once
// A click where a user would click: the press goes to the top-level window at
// the point over w's centre (or `at` in w), and the window picks the widget
// under it, so a key covered by another widget does not get it.

#include <QTest>
#include <QWidget>
#include <QWindow>

namespace lk::test {

inline QPoint windowPointOf(const QWidget* w, QPoint at = {}) {
  const QPoint local = at.isNull() ? w->rect().center() : at;
  return w->mapTo(w->window(), local);
}

// The widget the window would give a press over w's centre (or `at`).
inline QWidget* widgetUnder(const QWidget* w, QPoint at = {}) {
  QWidget* top = w->window();
  const QPoint p = windowPointOf(w, at);
  QWidget* hit = top->childAt(p);
  return hit ? hit : top;
}

// True when the widget under w's centre is w or one of its children.
inline bool reachable(const QWidget* w, QPoint at = {}) {
  const QWidget* hit = widgetUnder(w, at);
  return hit == w || w->isAncestorOf(hit);
}

inline void windowPress(QWidget* w, QPoint at = {}) {
  QWidget* top = w->window();
  QTest::mousePress(top->windowHandle(), Qt::LeftButton, {}, windowPointOf(w, at));
}

inline void windowRelease(QWidget* w, QPoint at = {}) {
  QWidget* top = w->window();
  QTest::mouseRelease(top->windowHandle(), Qt::LeftButton, {}, windowPointOf(w, at));
}

inline void windowClick(QWidget* w, QPoint at = {}) {
  QWidget* top = w->window();
  QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, windowPointOf(w, at));
}

}  // namespace lk::test
