#pragma once
// Presence as a real server keeps it: a user is online while one of their
// sockets is open, and the people who share a chat with them hear of each change.

#include <memory>

namespace lk::test {

class TestServer;
struct PrivacyData;

// On a user's first socket: "online" true; after their last one closes: "online"
// false and "last_seen" now. Each goes as a "presence" event (no "pts") to the
// other members of the user's chats, unless the user's "last_seen" rule is "nobody".
void installPresence(TestServer& server, std::shared_ptr<PrivacyData> privacy = {});

}  // namespace lk::test
