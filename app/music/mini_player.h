#pragma once
// The mini player of section headers.

#include <QWidget>

namespace lk {

class AppState;

// The now-playing disc: shows while something plays (or a group call is put
// away); else an empty box that takes no room, its outer spacing included.
class NowPlayingDisc : public QWidget {
  Q_OBJECT
 public:
  NowPlayingDisc(AppState& app, double size, double spacing = 0, QWidget* parent = nullptr);
  // Whether the disc shows anything now.
  bool showing() const { return _showing; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _follow();
  AppState& _app;
  double _size;
  double _spacing;
  bool _showing = false;
};

}  // namespace lk
