#pragma once
// The test server's chat details: a chat with its members, adding members,
// the caller's blocked users (over SearchData's block list) and a chat's
// shared media sorted into the four kinds.

#include <QByteArray>
#include <QList>

#include <memory>

namespace lk::test {

class Store;
class TestServer;
struct SearchData;

// GET "/chats/<id>" {"chat", "members": [{"user", "role"}]}; POST
// "/chats/<id>/members" {"users": [ids]}; GET "/blocks" (users) and DELETE
// "/blocks/<id>" over moderation's blocks; GET "/chats/<id>/media?kind=" with
// kind "media", "files", "voice" or "links". A member's role is "owner" for
// the chat's first member, else the "role" of the member's own chat keys.
void installChatInfoRoutes(TestServer& server, std::shared_ptr<SearchData> moderation);

// A group owned by ownerId with `members` more people, every fourth with a
// picture, and `media` items a minute apart: every tenth a video of 65 s, the
// rest photos, each its own file over the `pictures` in turn. Returns its id.
int crowdGroup(Store& store, int ownerId, int members, int media, const QList<QByteArray>& pictures);

}  // namespace lk::test
