#include "attachments/special_cards.h"

#include "base/i18n.h"

namespace lk {

ChecklistCard::ChecklistCard(AppState&, Message message, QColor, QColor, bool, QWidget* timeRow,
                             QWidget* parent)
    : StandIn(i18n::tr(QStringLiteral("Checklist")), message.createdAt, timeRow, parent) {}

PollCard::PollCard(AppState&, Message message, QColor, QColor, bool, QWidget* timeRow, QWidget* parent)
    : StandIn(i18n::tr(QStringLiteral("Poll")), message.createdAt, timeRow, parent) {}

}  // namespace lk
