#pragma once
// The in-chat banner of a chat's group call (stand-in: a labelled frame).

#include "conversation/stand_in.h"

namespace lk {

class AppState;

class GroupCallBanner : public StandIn {
  Q_OBJECT
 public:
  static constexpr int kHeight = 52;

  GroupCallBanner(AppState& app, qint64 chatId, QWidget* parent = nullptr);
  // Whether a group call is known for the chat; none is before the group-call screens come.
  static bool shows(AppState& app, qint64 chatId);
};

}  // namespace lk
