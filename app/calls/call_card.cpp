#include "calls/call_card.h"

#include "base/i18n.h"

namespace lk {

CallCard::CallCard(Message message, bool mine, std::function<void(bool video)> onCall, QWidget* parent)
    : StandIn(i18n::tr(mine ? QStringLiteral("Outgoing call") : QStringLiteral("Incoming call")),
              message.createdAt, nullptr, parent),
      _onCall(std::move(onCall)) {}

}  // namespace lk
