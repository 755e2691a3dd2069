#pragma once
// The video or round-video player of a message (stand-in: a labelled frame with the time row).

#include "conversation/stand_in.h"
#include "core/models.h"

namespace lk {

class AppState;

class VideoBubble : public StandIn {
  Q_OBJECT
 public:
  VideoBubble(AppState& app, Message message, bool round, int width, bool fixedWidth,
              QWidget* parent = nullptr);
  bool round() const { return _round; }

 private:
  bool _round;
};

}  // namespace lk
