#pragma once
// Small stand-ins, under their own names, for the round-video recorder, the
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

namespace round {

struct RoundResult {
  QString path;
  qint64 durationMs = 0;
};

// The round-video recorder; answers nothing until it exists.
QCoro::Task<std::optional<RoundResult>> recordRound(QWidget* context);

}  // namespace round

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
