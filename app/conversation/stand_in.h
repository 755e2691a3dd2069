#pragma once
// A labelled frame with a message's time row: the placeholder look of the
// message views whose own screens come later.

#include <QFrame>
#include <QString>

namespace lk {

class StandIn : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kRadius = 12;
  static constexpr int kPad = 10;
  static constexpr int kWidth = 240;

  // trailing: the time row to show at the end; none shows the time of `time` (ms).
  StandIn(const QString& label, qint64 time, QWidget* trailing = nullptr, QWidget* parent = nullptr,
          int width = kWidth);
  QString label() const { return _label; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _label;
};

}  // namespace lk
