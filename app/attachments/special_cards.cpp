#include "attachments/special_cards.h"

#include "base/i18n.h"

namespace lk {

LocationCard::LocationCard(Message message, QWidget* timeRow, QWidget* parent)
    : StandIn(i18n::tr(QStringLiteral("Location")), message.createdAt, timeRow, parent) {}

ContactCard::ContactCard(AppState&, Message message, QColor, QColor, bool, OnOpenChat onOpenChat,
                         QWidget* timeRow, QWidget* parent)
    : StandIn(i18n::tr(QStringLiteral("Contact")), message.createdAt, timeRow, parent),
      _onOpenChat(std::move(onOpenChat)) {}

ChecklistCard::ChecklistCard(AppState&, Message message, QColor, QColor, bool, QWidget* timeRow,
                             QWidget* parent)
    : StandIn(i18n::tr(QStringLiteral("Checklist")), message.createdAt, timeRow, parent) {}

PollCard::PollCard(AppState&, Message message, QColor, QColor, bool, QWidget* timeRow, QWidget* parent)
    : StandIn(i18n::tr(QStringLiteral("Poll")), message.createdAt, timeRow, parent) {}

}  // namespace lk
