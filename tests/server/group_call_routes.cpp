// Group calls on the test server.

#include "server/group_call_routes.h"

#include "base/clock.h"
#include "server/test_server.h"

namespace lk::test {

namespace {

// The ping, signal and leave routes share this answer, so an id of no live call and a call the
// user is not in look the same to the client.
Response notInCall() {
  return Response::error(403, QStringLiteral("you are not in this call"));
}

// Tells every member of the call's chat about its state.
void tell(TestServer& server, const GroupCallData::Call& call) {
  // Works from the call's own chat id and never looks in the live calls, so it can also announce a
  // call that was already erased.
  const Chat* chat = server.store().chat(call.chatId);
  if (!chat) return;
  const QJsonObject state = groupCallJson(server, call);
  // Goes to everyone in the chat, in the call or not, and also to the member who caused the
  // change.
  for (int member : chat->members)
    server.pushEvent(QStringLiteral("group.call"), state, std::nullopt, member);
}

// In a chat not marked "broadcast" anyone may start. Otherwise it takes the first member as the
// owner, or an id listed under "admins". It does not check that the user is in the chat; the
// caller has done that.
bool mayStart(const Chat& chat, int userId) {
  if (!chat.extra.value("broadcast").toBool()) return true;
  if (!chat.members.isEmpty() && chat.members.first() == userId) return true;
  for (const QJsonValue& v : chat.extra.value("admins").toArray())
    if (v.toInt() == userId) return true;
  return false;
}

}  // namespace

bool GroupCallData::Call::has(int userId) const {
  return std::any_of(people.begin(), people.end(), [&](const Person& p) { return p.userId == userId; });
}

QJsonObject groupCallJson(TestServer& server, const GroupCallData::Call& call) {
  QJsonArray people;
  for (const GroupCallData::Person& p : call.people) {
    const User* u = server.store().user(p.userId);
    QJsonObject person{
        {"user_id", p.userId}, {"name", u ? u->name : QString()}, {"mic", p.mic}, {"cam", p.cam}};
    // Sends an explicit null when there is no user or no avatar, so the key is present for each
    // participant.
    person.insert("avatar_file", u && u->avatarFile ? QJsonValue(*u->avatarFile) : QJsonValue());
    people.append(person);
  }
  return QJsonObject{{"id", call.id},         {"chat_id", call.chatId},       {"started_by", call.startedBy},
                     {"video", call.video},   {"started_at", call.startedAt}, {"max", 8},
                     {"participants", people}};
}

// Leaving goes through here, so removing the member, ending an empty call and telling the chat
// stay together in one order.
bool removeGroupMember(TestServer& server, GroupCallData& data, int callId, int userId) {
  const auto it = data.live.find(callId);
  if (it == data.live.end() || !it->second.has(userId)) return false;
  GroupCallData::Call& call = it->second;
  call.people.removeIf([&](const GroupCallData::Person& p) { return p.userId == userId; });
  // The copy must come before the erase, which destroys the object `call` refers to. When the last
  // of two members leaves, the chat still gets a "group.call" with an empty participant list,
  // which tells it that the call is over.
  const GroupCallData::Call state = call;
  if (call.people.isEmpty()) data.live.erase(it);
  tell(server, state);
  return true;
}

// The handlers and the caller share one state through the pointer: a test can change `max`, `ice`
// or `live` after installing, and the next request sees it.
std::shared_ptr<GroupCallData> installGroupCallRoutes(TestServer& server) {
  auto data = std::make_shared<GroupCallData>();

  server.routeAuthed("GET", "/api/v1/group-calls", [&server, data](const Request&, User& me) {
    QJsonArray out;
    // The map is sorted by id, so calls are listed in the order they were started.
    for (const auto& [id, call] : data->live) {
      const Chat* chat = server.store().chat(call.chatId);
      if (chat && chat->members.contains(me.id)) out.append(groupCallJson(server, call));
    }
    return Response::json(out);
  });

  server.routeAuthed("POST", "/api/v1/chats/{id}/group-call", [&server, data](const Request& r, User& me) {
    Chat* chat = server.store().chat(r.intParam("id"));
    // A chat the user is not in answers like one that does not exist.
    if (!chat || !chat->members.contains(me.id)) return Response::error(404, QStringLiteral("not found"));
    if (chat->type != QLatin1String("group"))
      return Response::error(400, QStringLiteral("group calls are for groups"));
    const bool video = r.object().value("video").toBool();
    GroupCallData::Call* call = nullptr;
    // A live call of the chat is joined rather than doubled, so this route adds a call only when
    // the chat has none.
    for (auto& [id, c] : data->live)
      if (c.chatId == chat->id) call = &c;
    const bool fresh = !call;
    if (fresh) {
      // Asked only when a call starts: in a broadcast chat any member may still join one that is
      // running.
      if (!mayStart(*chat, me.id))
        return Response::error(403, QStringLiteral("only admins start a call in this channel"));
      GroupCallData::Call made;
      // Counts up before use, so the first id is 1, and the id of an ended call is not given out
      // again.
      made.id = ++data->nextId;
      made.chatId = chat->id;
      made.startedBy = me.id;
      made.video = video;
      made.startedAt = clock::now();
      // Points at the copy inside the map, not at `made`, so that the join below changes the
      // stored call. Map entries stay in place when others are added.
      call = &(data->live[made.id] = made);
    }
    QJsonArray others;
    // Joining twice adds no second entry, is not refused when the call is full, and leaves the
    // member's mic and cam as they were.
    if (!call->has(me.id)) {
      if (call->people.size() >= data->max) return Response::error(409, QStringLiteral("call is full"));
      for (const GroupCallData::Person& p : call->people)
        others.append(p.userId);
      // The mic starts on, and the cam follows the "video" of this request, not that of the call.
      // Appending after `others` is filled keeps the joiner out of that list.
      call->people.append({me.id, true, video});
    } else {
      for (const GroupCallData::Person& p : call->people)
        if (p.userId != me.id) others.append(p.userId);
    }
    // Built after the join, so the ring, the events and the answer already show the new member.
    const QJsonObject state = groupCallJson(server, *call);
    if (fresh) {
      const QJsonObject ring{{"call", state}, {"title", chat->title}};
      for (int member : chat->members)
        if (member != me.id) server.pushEvent(QStringLiteral("group.ring"), ring, std::nullopt, member);
    }
    tell(server, *call);
    return Response::json(QJsonObject{{"call", state}, {"ice_servers", data->ice}, {"others", others}});
  });

  server.routeAuthed("POST", "/api/v1/group-calls/{id}/ping", [&server, data](const Request& r, User& me) {
    const auto it = data->live.find(r.intParam("id"));
    if (it == data->live.end() || !it->second.has(me.id)) return notInCall();
    const QJsonObject body = r.object();
    bool changed = false;
    for (GroupCallData::Person& p : it->second.people) {
      if (p.userId != me.id) continue;
      // A key left out counts as off: a ping with only "mic" true turns the cam off, so clients
      // must send both each time.
      const bool mic = body.value("mic").toBool(), cam = body.value("cam").toBool();
      changed = p.mic != mic || p.cam != cam;
      p.mic = mic;
      p.cam = cam;
    }
    // Pings that change nothing stay silent, so regular ones do not flood the chat with events.
    if (changed) tell(server, it->second);
    return Response::json(groupCallJson(server, it->second));
  });

  server.routeAuthed("POST", "/api/v1/group-calls/{id}/signal", [&server, data](const Request& r, User& me) {
    const auto it = data->live.find(r.intParam("id"));
    if (it == data->live.end() || !it->second.has(me.id)) return notInCall();
    const QJsonObject body = r.object();
    const QJsonValue to = body.value("to");
    const QJsonValue signal = body.value("data");
    if (!to.isDouble() || !signal.isObject())
      return Response::error(400, QStringLiteral("to and data are required"));
    // Both ends must be in the call: a sender outside it gets 403 above, a recipient outside it
    // 404.
    if (!it->second.has(to.toInt())) return Response::error(404, QStringLiteral("not found"));
    // "from" comes from the session, so the body cannot name another sender. "data" is passed on
    // unread.
    server.pushEvent(QStringLiteral("group.signal"),
                     QJsonObject{{"call_id", it->first}, {"from", me.id}, {"data", signal}}, std::nullopt,
                     to.toInt());
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.routeAuthed("POST", "/api/v1/group-calls/{id}/leave", [&server, data](const Request& r, User& me) {
    if (!removeGroupMember(server, *data, r.intParam("id"), me.id)) return notInCall();
    return Response::json(QJsonObject{{"ok", true}});
  });
  return data;
}

}  // namespace lk::test
