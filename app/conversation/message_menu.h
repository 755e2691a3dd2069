#pragma once
// The message menu: the quick reactions and the actions that suit one
// message and its chat, and the two actions of more than one step, saving a
// file and forwarding one message. The menu itself runs as ChatView::menu.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>

#include "core/models.h"

namespace lk::message_menu {

inline constexpr int kMinWidth = 210;
inline constexpr int kMaxWidth = 340;
inline constexpr auto kOpen = std::chrono::milliseconds(140);
inline constexpr auto kClose = std::chrono::milliseconds(90);
inline constexpr int kDivider = 9;

// The values of the rows below the reactions, in order ("reply", "copy", …).
// chat may be missing: it then counts as neither secret nor the Saved chat.
QStringList valuesFor(const Message& message, const Chat* chat, qint64 me, bool musicLoaded);
// May delete for everyone: mine, or I own or run the chat.
bool forAll(const Message& message, const Chat* chat, qint64 me);
// The text that copying takes: none for checklists and polls.
bool copyable(const Message& message);

}  // namespace lk::message_menu
