#include "music/track_list.h"

#include "base/i18n.h"

namespace lk {

TrackList::TrackList(AppState&, QList<Message> messages, bool, double maxWidth, QColor, QColor,
                     QWidget* trailing, bool, bool, QWidget* parent)
    : StandIn(i18n::tr(QStringLiteral("Tracks")) + QStringLiteral(" · ") + QString::number(messages.size()),
              messages.isEmpty() ? 0 : messages.last().createdAt, trailing, parent,
              std::min(int(maxWidth), StandIn::kWidth)) {}

}  // namespace lk
