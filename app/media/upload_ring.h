#pragma once
// The progress ring over a media bubble whose file is still uploading.

#include <QWidget>

#include "kit/motion.h"

namespace lk {

class UploadRing : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 56;
  UploadRing(double progress, bool failed, QWidget* parent = nullptr);
  // floor(progress × 100) + "%" while 0 < progress < 1; else empty.
  QString label() const;
  bool failed() const { return _failed; }
  double progress() const { return _progress; }
  QSize sizeHint() const override { return {kSize, kSize}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  double _progress;
  bool _failed;
  Animation _turn;
};

}  // namespace lk
