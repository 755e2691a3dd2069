#pragma once
// Small stand-ins, under their own names, for the microphone button, the
// attachment panel and the send-time picker that the composer uses. Each
// keeps the signature its owner gives it; tests steer them through seams().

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

namespace attach {

// Completes when the panel closes; sets *captionTaken when it sent or
// scheduled something with the caption.
QCoro::Task<> showAttachPanel(QWidget* context, AppState& app, QString caption,
                              std::shared_ptr<bool> captionTaken, qint64 chatId, bool rich,
                              std::optional<qint64> replyTo, bool viaRadio);

}  // namespace attach

namespace schedule_ui {

// The chosen time, or nothing when the sheet is dismissed.
QCoro::Task<std::optional<QDateTime>> pickSendTime(QWidget* context, std::optional<QDateTime> initial = {});
// The sheet of the chat's scheduled messages.
QCoro::Task<> showScheduled(QWidget* context, AppState& app, qint64 chatId);

}  // namespace schedule_ui

namespace stand_ins {

// What the stand-ins answer in tests instead of showing anything.
struct Seams {
  std::function<std::optional<QDateTime>()> sendTime;
  // Given the caption and the taken flag; returns when the panel "closes".
  std::function<void(const QString& caption, bool& taken)> attachPanel;
  int scheduledSheets = 0;
};
Seams& seams();

}  // namespace stand_ins

}  // namespace lk
