/*
 * Builds the location and contact cards on the StandIn base, handing it a translated label, the
 * message's creation time, the time row and the parent.
 */
#include "attachments/special_cards.h"

#include "base/i18n.h"

namespace lk {

LocationCard::LocationCard(Message message, QWidget* timeRow, QWidget* parent)
    : StandIn(i18n::tr(QStringLiteral("Location")), message.createdAt, timeRow, parent) {}

ContactCard::ContactCard(AppState&, Message message, QColor, QColor, bool, OnOpenChat onOpenChat,
                         QWidget* timeRow, QWidget* parent)
    : StandIn(i18n::tr(QStringLiteral("Contact")), message.createdAt, timeRow, parent),
      _onOpenChat(std::move(onOpenChat)) {}

}  // namespace lk
