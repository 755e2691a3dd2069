#pragma once
// The test server's chat details: a chat with its members, adding members,
// the caller's blocked users (over SearchData's block list) and a chat's
// shared media sorted into the four kinds.

#include <memory>

namespace lk::test {

class TestServer;
struct SearchData;

// GET "/chats/<id>" {"chat", "members": [{"user", "role"}]}; POST
// "/chats/<id>/members" {"users": [ids]}; GET "/blocks" (users) and DELETE
// "/blocks/<id>" over moderation's blocks; GET "/chats/<id>/media?kind=" with
// kind "media", "files", "voice" or "links". A member's role is "owner" for
// the chat's first member, else the "role" of the member's own chat keys.
void installChatInfoRoutes(TestServer& server, std::shared_ptr<SearchData> moderation);

}  // namespace lk::test
