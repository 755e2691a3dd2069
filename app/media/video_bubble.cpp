#include "media/video_bubble.h"

#include "base/i18n.h"

namespace lk {

VideoBubble::VideoBubble(AppState&, Message message, bool round, int width, bool fixedWidth, QWidget* parent)
    : StandIn(i18n::tr(round ? QStringLiteral("Round video") : QStringLiteral("Video")), message.createdAt,
              nullptr, parent, width),
      _round(round) {
  // Not fixed: the bubble stretches the player to its column.
  if (!fixedWidth) setMaximumWidth(QWIDGETSIZE_MAX), setMinimumWidth(0);
}

}  // namespace lk
