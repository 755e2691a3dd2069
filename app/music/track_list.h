#pragma once
// The audio-track list inside a bubble (stand-in: a labelled frame with the time row).

#include <QColor>
#include <QList>

#include "conversation/stand_in.h"
#include "core/models.h"

namespace lk {

class AppState;

class TrackList : public StandIn {
  Q_OBJECT
 public:
  TrackList(AppState& app, QList<Message> messages, bool mine, double maxWidth, QColor ink, QColor metaInk,
            QWidget* trailing, bool showHeader = false, bool showAll = false, QWidget* parent = nullptr);
};

}  // namespace lk
