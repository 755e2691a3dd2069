#pragma once
// The order of the chat list and of a chat's loaded messages.

#include <QList>

#include "core/chat_list.h"
#include "core/models.h"

namespace lk::chat_order {

// Whether a comes before b in the chat list: pinned first, pinned ones by
// `pinOrder`, then the newer last message first (no message counts as time 0).
bool before(const Chat& a, const Chat& b);

// Sorts chats in place by `before`; chats equal under it keep their order.
void sort(QList<Chat>& chats);
void sort(ChatList& chats);

// The same after chats[index] changed: when the list knows every other chat to be
// in order (it was sorted or placed, and any chat handed out to be changed since
// still stands between its neighbours) it moves that one chat, found by binary
// search, to where the sort would put it; else it sorts the whole list.
void place(ChatList& chats, qsizetype index);

// Moves no chat: a list that stands in the order `sort` gives (as a list from the
// server mostly does) is known to from now on, so that the next changed chat is
// placed alone; a list out of order stays as it is, to be sorted when one is placed.
void learn(ChatList& chats);

// Places an accepted message in a chat's list: after the last entry from the end
// that has a non-negative id not greater than its own, else at the front. Local
// copies (negative ids) at the end stay behind it. Returns the index it took.
qsizetype insertSorted(QList<Message>& list, Message message);

// Sorts messages by creation time; equal times keep their order.
void sortByTime(QList<Message>& list);

// The index of the message with this id in a chat's list, or -1: searched by
// halves among the accepted messages (kept in id order by insertSorted), and
// only when not found there, through the whole list from the newest end.
qsizetype find(const QList<Message>& list, qint64 id);

}  // namespace lk::chat_order
