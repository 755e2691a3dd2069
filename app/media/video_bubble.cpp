#include "media/video_bubble.h"

#include "base/i18n.h"

namespace lk {

VideoBubble::VideoBubble(AppState&, Message message, bool round, int width, bool, QWidget* parent)
    : StandIn(i18n::tr(round ? QStringLiteral("Round video") : QStringLiteral("Video")), message.createdAt,
              nullptr, parent, width),
      _round(round) {}

}  // namespace lk
