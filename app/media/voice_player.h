#pragma once
// The voice-message player (stand-in: a labelled frame with the time row).

#include "conversation/stand_in.h"
#include "core/models.h"

namespace lk {

class AppState;

class VoicePlayer : public StandIn {
  Q_OBJECT
 public:
  // trailing: the time row at the player's end, or none.
  VoicePlayer(AppState& app, Message message, bool mine, QWidget* trailing, QWidget* parent = nullptr);
};

}  // namespace lk
