#pragma once
// The test server's chat routes, installed by the tests that need them: the
// chat list and changes to chats, folders, paged histories, read marks, users
// and link previews.

namespace lk::test {

class TestServer;

void installChatRoutes(TestServer& server);

}  // namespace lk::test
