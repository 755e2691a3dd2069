#pragma once
// Group calls on the test server: GET "/group-calls", POST
// "/chats/<id>/group-call" to start or join a chat's call (at most `max`
// people; in a channel only its owner and admins start one), "/ping",
// "/signal" (relayed as "group.signal" with the sender's id) and "/leave"
// under "/group-calls/<id>". Every change goes to the chat's members as
// "group.call"; a call that starts rings the others with "group.ring".

#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <map>
#include <memory>

namespace lk::test {

class TestServer;

struct GroupCallData {
  struct Person {
    int userId = 0;
    bool mic = true;
    bool cam = false;
  };
  struct Call {
    int id = 0;
    int chatId = 0;
    int startedBy = 0;
    bool video = false;
    qint64 startedAt = 0;
    QList<Person> people;
    bool has(int userId) const;
  };
  std::map<int, Call> live;  // by call id
  int nextId = 0;
  int max = 8;
  // The "ice_servers" of the join answer.
  QJsonArray ice;
};

std::shared_ptr<GroupCallData> installGroupCallRoutes(TestServer& server);

// The call as the server sends it.
QJsonObject groupCallJson(TestServer& server, const GroupCallData::Call& call);

// Takes a member out of a call as the server does with one that went
// silent, and tells the chat; false when the member was not in it.
bool removeGroupMember(TestServer& server, GroupCallData& data, int callId, int userId);

}  // namespace lk::test
