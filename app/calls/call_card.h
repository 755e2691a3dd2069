#pragma once
// The call message with its own time (stand-in: a labelled frame with the time row).

#include <functional>

#include "conversation/stand_in.h"
#include "core/models.h"

namespace lk {

class CallCard : public StandIn {
  Q_OBJECT
 public:
  // onCall gets true for a video call (meta beginning "video").
  CallCard(Message message, bool mine, std::function<void(bool video)> onCall, QWidget* parent = nullptr);

 private:
  std::function<void(bool)> _onCall;
};

}  // namespace lk
