#pragma once
// The four special message cards inside a bubble (stand-ins: labelled frames with the time row).

#include <QColor>
#include <functional>

#include "attachments/poll_card.h"
#include "conversation/stand_in.h"
#include "core/models.h"

namespace lk {

class AppState;

class LocationCard : public StandIn {
  Q_OBJECT
 public:
  LocationCard(Message message, QWidget* timeRow, QWidget* parent = nullptr);
};

class ContactCard : public StandIn {
  Q_OBJECT
 public:
  using OnOpenChat = std::function<void(const Chat&)>;
  ContactCard(AppState& app, Message message, QColor ink, QColor metaInk, bool mine, OnOpenChat onOpenChat,
              QWidget* timeRow, QWidget* parent = nullptr);

 private:
  OnOpenChat _onOpenChat;
};

}  // namespace lk
