#pragma once
// A small stand-in, under its own name, for the microphone button that the
// composer uses; it keeps the signature its owner gives it.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "core/state.h"
#include "stickers/emoji_panel.h"
#include "stickers/sticker_tab.h"

namespace lk {

class AppState;

// The composer's action button while it has no content.
class MicButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 44;
  MicButton(bool roundMode, std::function<void()> onToggle, QWidget* parent = nullptr);
  bool roundMode() const { return _round; }
  QSize sizeHint() const override { return {kSize, kSize}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool _round;
  std::function<void()> _onToggle;
};

}  // namespace lk
