#pragma once
// A small stand-in, under its own name, for the round-video recorder that the
// composer uses; it keeps the signature its owner gives it.

#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "core/state.h"
#include "stickers/emoji_panel.h"
#include "stickers/sticker_tab.h"

namespace lk {

namespace round {

struct RoundResult {
  QString path;
  qint64 durationMs = 0;
};

// The round-video recorder; answers nothing until it exists.
QCoro::Task<std::optional<RoundResult>> recordRound(QWidget* context);

}  // namespace round

}  // namespace lk
