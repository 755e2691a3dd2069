#pragma once
// The row of story circles above the chat list.

#include <QWidget>

namespace lk {

class AppState;

// Starts the stories' load once; shows nothing while there are none.
class StoriesBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 86;
  static constexpr int kCircle = 58;

  explicit StoriesBar(AppState& app, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _follow();
  AppState& _app;
};

}  // namespace lk
