#pragma once
// The server side of secret chats. The server creates the chat, marks it
// secret and relays the two devices' public keys ("sec_a", "sec_b"); the first
// device to accept binds the chat.

#include <QString>

#include "server/store.h"

namespace lk::test {

class TestServer;

// GET "/chats" (the caller's chats), POST "/chats/secret" and
// POST "/chats/{id}/secret/accept".
void installSecretChatRoutes(TestServer& server);

// A secret chat started by `initiator` with the device key `pub`, not yet accepted.
Chat& addSecretChat(Store& store, int initiator, int peer, const QString& pub);

}  // namespace lk::test
