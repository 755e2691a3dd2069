#pragma once
// The group-call layer above the screens: the ring, the lost-call note and the call screen.

#include <QWidget>

namespace lk {

class AppState;

class GroupCallOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit GroupCallOverlay(AppState& app, QWidget* parent = nullptr);
  // True while the overlay covers the screens below.
  static bool covers(AppState& app);

 private:
  void _refresh();
  AppState& _app;
};

}  // namespace lk
