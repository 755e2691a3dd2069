#pragma once
// The four special message cards inside a bubble (stand-ins: labelled frames with the time row).

#include <QColor>
#include <functional>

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
