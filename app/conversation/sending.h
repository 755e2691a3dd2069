#pragma once
// Sending from the composer: the text as it is sent (trimmed, emoticons
// replaced). The composer's send, schedule, sticker, GIF, edit and radio
// operations live in sending.cpp beside it.

#include <QString>

#include <functional>
#include <optional>

#include "core/state_send.h"

namespace lk::sending {

inline constexpr const char* kReplacePref = "emoji.replace";
inline constexpr int kMenuAbove = 140;

// The emoji for a whole-word emoticon (":)", "<3" …), else nothing.
QString emojiFor(const QString& word);
// White space at both ends removed; with replace, each piece between single
// spaces that is an emoticon becomes its emoji.
QString prepareText(const QString& text, bool replace);

// Tests: what the radio route looks like without a radio, and each send as
// the composer hands it to AppState.
struct Probe {
  std::optional<std::pair<bool, bool>> radio;  // (mine, ready)
  std::function<void(const QString& text, const SendArgs& args)> sent;
};
Probe& probe();

}  // namespace lk::sending
