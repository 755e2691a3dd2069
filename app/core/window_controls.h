#pragma once
// The width the window's own title-bar buttons take, for views that leave room for them.

#include <QObject>

namespace lk::platform {

class WindowControls : public QObject {
  Q_OBJECT
 public:
  static WindowControls& instance();
  double width() const { return _width; }
  void set(double width);

 Q_SIGNALS:
  void changed(double width);

 private:
  double _width = 0.0;
};

inline double windowControls() {
  return WindowControls::instance().width();
}
inline void setWindowControls(double width) {
  WindowControls::instance().set(width);
}

}  // namespace lk::platform
