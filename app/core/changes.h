#pragma once
// What a change of AppState touched, so that a listener rebuilds only for what
// it shows: a chat row for ChatRow of its chat, the message list for History.

#include <QFlags>

namespace lk {

enum class Change : unsigned {
  Loaded = 1u << 0,      // start-up loading finished
  Accounts = 1u << 1,    // the account list or the current account
  Link = 1u << 2,        // the event socket's link state
  Server = 1u << 3,      // home or standby server, federation info
  Chats = 1u << 4,       // the chat list as a whole (order, rows added or removed)
  ChatRow = 1u << 5,     // one chat's row (last message, unread, flags); alone with a
                         // message id: a read mark moved up to that message
  Open = 1u << 6,        // the chat shown
  History = 1u << 7,     // one chat's loaded messages
  Typing = 1u << 8,      // typing marks
  Users = 1u << 9,       // known users
  Directory = 1u << 10,  // contacts and favourites
  Folders = 1u << 11,    // chat folders and the folder shown
  Drafts = 1u << 12,
  Scheduled = 1u << 13,
  Stickers = 1u << 14,  // saved stickers, sets and GIFs
  Stories = 1u << 15,
  Prefs = 1u << 16,      // interface settings and user preferences
  Lock = 1u << 17,       // the app lock
  Community = 1u << 18,  // the community and its radios
  Calls = 1u << 19,      // calls and group calls
  Media = 1u << 20,      // voice and music playback
  Sessions = 1u << 21,   // the signed-in sessions of the account
};
Q_DECLARE_FLAGS(Changes, Change)
Q_DECLARE_OPERATORS_FOR_FLAGS(Changes)

// Every flag: what a change that does not say what it touched means.
inline constexpr Changes kAllChanges = Changes::fromInt(0x3FFFFF);

}  // namespace lk
