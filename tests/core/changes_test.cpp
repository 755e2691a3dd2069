// What each server event tells its listeners: the Change flags and the chat
// of every updated() it causes, over the real socket to the test server.

#include "core/socket_support.h"

using namespace lk;
using namespace lk::test;

namespace {

// Records each updated() signal as a pair of flags and chat id, then compares the whole list with
// what an event should cause, so a missing, extra or reordered signal fails. The first test pushes
// a table of events through one signed-in state and closes each with a marker event. The second
// follows typing marks from their arrival until the test clock sweeps them. Chat id 0 stands for
// an update that names no single chat.
struct Update {
  Changes what;
  qint64 chatId = 0;
  bool operator==(const Update& o) const { return what == o.what && chatId == o.chatId; }
};

// Lets a failed comparison print its updates readably. The flags are in hex; std::dec sets the
// stream back, as the base would otherwise stick for the chat id and later output.
std::ostream& operator<<(std::ostream& out, const Update& u) {
  return out << "{0x" << std::hex << u.what.toInt() << std::dec << ", " << u.chatId << "}";
}

class ChangesTest : public SocketFixture {
 protected:
  void SetUp() override {
    SocketFixture::SetUp();
    chat = &server.store().addChat("private", {alice->id, bob->id});
    // Empty lists are enough here: the cases compare flags and chat ids, not stories or scheduled
    // messages.
    server.routeAuthed("GET", "/api/v1/stories",
                       [](const Request&, test::User&) { return Response::json(QJsonArray()); });
    server.routeAuthed("GET", "/api/v1/chats/{id}/scheduled",
                       [](const Request&, test::User&) { return Response::json(QJsonArray()); });
  }

  static lk::Message message(qint64 id, qint64 chatId, qint64 sender, const QString& text) {
    lk::Message m;
    m.id = id;
    m.chatId = chatId;
    m.senderId = sender;
    m.text = text;
    return m;
  }
  static QJsonObject messageJson(qint64 id, qint64 chatId, qint64 sender, const QString& text) {
    return QJsonObject{{"id", id}, {"chat_id", chatId}, {"sender_id", sender}, {"text", text}};
  }

  // Not owned: points at the chat held by the server's store.
  test::Chat* chat = nullptr;
};

TEST_F(ChangesTest, EveryEventSaysWhatItTouchedAndWhere) {
  AppState& s = signIn();
  const qint64 id = chat->id;
  s.users.insert(bob->id, lk::User::fromJson(bob->toJson()));
  // The message exists under one id in both the store and the state, so the reactions case names a
  // message known to both.
  const qint64 liked = server.store().addMessage(int(id), bob->id, "liked").id;
  s.messages.insert(id, {message(liked, id, bob->id, "liked")});
  QList<Update> seen;
  // Context of the connection. Declared after seen, it is destroyed first, which disconnects the
  // lambda before the list it refers to is gone.
  QObject listening;
  QObject::connect(&s, &AppState::updated, &listening, [&](Changes what, qint64 chatId) {
    seen.append({what, chatId});
  });

  using C = Change;
  const Changes reloaded = C::Chats | C::ChatRow | C::Users;
  struct Case {
    const char* label;
    const char* type;
    QJsonValue payload;
    QList<Update> expected;
    std::function<void()> before = {};
  };
  // The cases share one state, so their order matters. Messages 50 and 51 arrive first; then
  // editing 51, the last, also touches the chat row, while editing 50 touches only the history.
  // Deleting 51 comes after both edits.
  const QList<Case> cases = {
      {"typing", "typing", QJsonObject{{"chat_id", id}, {"user_id", bob->id}}, {{C::Typing, id}}},
      {"new message from a typing user",
       "message.new",
       messageJson(50, id, bob->id, "hi"),
       {{C::History | C::ChatRow | C::Chats | C::Typing, id}},
       [&] { s.typing[id].insert(bob->id, clock.now()); }},
      {"new own message",
       "message.new",
       messageJson(51, id, alice->id, "mine"),
       {{C::History | C::ChatRow | C::Chats, id}}},
      {"edit of the last message",
       "message.edit",
       messageJson(51, id, alice->id, "mine, edited"),
       {{C::History | C::ChatRow, id}}},
      {"edit of an older message",
       "message.edit",
       messageJson(50, id, bob->id, "hi, edited"),
       {{C::History, id}}},
      {"delete of the last message",
       "message.delete",
       QJsonObject{{"chat_id", id}, {"message_id", 51}},
       {{C::History | C::ChatRow, id}}},
      {"reactions",
       "message.reactions",
       QJsonObject{{"chat_id", id}, {"message_id", liked}},
       {{C::History, id}}},
      {"own read mark",
       "chat.read",
       QJsonObject{{"chat_id", id}, {"user_id", alice->id}, {"message_id", 50}},
       {{C::ChatRow, id}}},
      {"peer read mark",
       "chat.read",
       QJsonObject{{"chat_id", id}, {"user_id", bob->id}, {"message_id", 50}},
       {{C::ChatRow, id}}},
      {"chat.new", "chat.new", QJsonValue::Null, {{reloaded, 0}}},
      {"chat.update", "chat.update", QJsonObject{}, {{reloaded, 0}}},
      {"presence",
       "presence",
       QJsonObject{{"user_id", bob->id}, {"online", true}, {"last_seen", 1}},
       {{C::Users, 0}}},
      {"user.update",
       "user.update",
       QJsonObject{{"id", bob->id}, {"login", "bob"}, {"display_name", "R"}},
       {{C::Users, 0}}},
      {"folders.update", "folders.update", QJsonValue::Null, {{C::Folders, 0}}},
      {"scheduled.update",
       "scheduled.update",
       QJsonObject{{"chat_id", id}},
       {{C::Scheduled, id}},
       [&] { s.scheduled.insert(id, {}); }},
      {"stories.update", "stories.update", QJsonValue::Null, {{C::Stories, 0}}},
      // The controllers' own events tell their own listeners, not AppState's.
      {"music.update", "music.update", QJsonValue::Null, {}},
      {"flock.roster", "flock.roster", QJsonValue::Null, {}},
      {"group.call", "group.call", QJsonObject{}, {}},
      {"group.ring", "group.ring", QJsonObject{}, {}},
      {"group.signal", "group.signal", QJsonObject{}, {}},
      {"call.incoming", "call.incoming", QJsonObject{}, {}},
      {"call.accepted", "call.accepted", QJsonObject{}, {}},
      {"call.signal", "call.signal", QJsonObject{}, {}},
      {"call.ended", "call.ended", QJsonObject{}, {}},
      {"call.handled", "call.handled", QJsonObject{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.before) c.before();
    // Cleared after the case's own setup, so that only updates from the pushed event count.
    seen.clear();
    server.pushEvent(c.type, c.payload);
    // Reloads answer later: wait for what is expected, then let stragglers in.
    if (!c.expected.isEmpty()) {
      ASSERT_TRUE(waitUntil([&] { return seen.contains(c.expected.last()); }));
    }
    // A marker after it, on the same socket, bounds what the event caused.
    server.pushEvent("user.update", userJson(999, "Marker"));
    // Events on one socket arrive in order, so once user 999 is known the case's event has been
    // received too. This also bounds the cases that expect no update and so skip the wait above.
    ASSERT_TRUE(waitUntil([&] { return s.users.contains(999); }));
    // Left in place, user 999 would satisfy the next case's wait before its marker had arrived.
    s.users.remove(999);
    // Gives late updates time to show up; one that came now would sit behind the marker and fail
    // the check below.
    processEvents(30ms);
    ASSERT_FALSE(seen.isEmpty());
    // Takes the marker's own update off the list, leaving just what the event caused. For
    // music.update that must be an empty list.
    EXPECT_EQ(seen.takeLast(), (Update{C::Users, 0})) << "the marker comes last";
    EXPECT_EQ(seen, c.expected);
  }
}

// A typing mark for one chat reaches a listener of another chat's history as
// nothing it needs to act on; the sweep names the chat when it is the only one.
TEST_F(ChangesTest, TypingMarksNameTheirChat) {
  AppState& s = signIn();
  const qint64 id = chat->id;
  QList<Update> seen;
  QObject listening;
  QObject::connect(&s, &AppState::updated, &listening, [&](Changes what, qint64 chatId) {
    seen.append({what, chatId});
  });
  server.pushEvent("typing", QJsonObject{{"chat_id", id}, {"user_id", bob->id}});
  ASSERT_TRUE(waitUntil([&] { return !seen.isEmpty(); }));
  EXPECT_EQ(seen, (QList<Update>{{Change::Typing, id}}));
  EXPECT_FALSE(seen.first().what & (Change::History | Change::ChatRow));

  seen.clear();
  // The sweep runs within advance(): its update is checked right after, with no wait.
  clock.advance(8000);
  EXPECT_EQ(seen, (QList<Update>{{Change::Typing, id}})) << "one chat's marks swept";

  // Marks are set directly in the state, in two chats at the same clock time, so that one sweep
  // removes both. The result is a single update with chat id 0, not one for each chat.
  s.typing[id].insert(bob->id, clock.now());
  s.typing[id + 1].insert(bob->id, clock.now());
  seen.clear();
  clock.advance(8000);
  EXPECT_EQ(seen, (QList<Update>{{Change::Typing, 0}})) << "several chats' marks swept";
}

}  // namespace
