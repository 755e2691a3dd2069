#pragma once
// A widget that answers a left-button tap released inside it.

#include <QEvent>
#include <QMouseEvent>
#include <QWidget>

#include <functional>
#include <utility>

namespace lk {

class TapArea : public QWidget {
 public:
  TapArea(std::function<void()> onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {}

 protected:
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    e->accept();
    if (isEnabled() && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap)
      _onTap();
  }

 private:
  std::function<void()> _onTap;
};

}  // namespace lk
