#pragma once
// The special message cards inside a bubble (checklist and poll are stand-ins: labelled frames with
// the time row).

#include <QColor>
#include <functional>

#include "attachments/contact_card.h"
#include "attachments/location_card.h"
#include "conversation/stand_in.h"
#include "core/models.h"

namespace lk {

class AppState;

class ChecklistCard : public StandIn {
  Q_OBJECT
 public:
  ChecklistCard(AppState& app, Message message, QColor ink, QColor metaInk, bool mine, QWidget* timeRow,
                QWidget* parent = nullptr);
};

class PollCard : public StandIn {
  Q_OBJECT
 public:
  PollCard(AppState& app, Message message, QColor ink, QColor metaInk, bool mine, QWidget* timeRow,
           QWidget* parent = nullptr);
};

}  // namespace lk
