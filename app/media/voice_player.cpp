#include "media/voice_player.h"

#include "base/i18n.h"

namespace lk {

VoicePlayer::VoicePlayer(AppState&, Message message, bool, QWidget* trailing, QWidget* parent)
    : StandIn(i18n::tr(QStringLiteral("Voice message")), message.createdAt, trailing, parent) {}

}  // namespace lk
