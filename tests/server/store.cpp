/*
 * Keeps the test server's data in maps ordered by id and turns it into the JSON that clients
 * receive. The add and open functions pick an id, fill the new entry in place and return a
 * reference to it; lookups return a pointer into the map, or null. The toJson functions build what
 * is common to all viewers, and chatJson and messageJson then lay the viewer's own values over it.
 * Nothing here locks, so calls must not overlap between threads.
 */
#include "server/store.h"

#include <QJsonArray>
#include <QRandomGenerator>

#include <algorithm>

#include "base/clock.h"

namespace lk::test {

namespace {

// Must stay a multiple of 4, since the random fill writes whole 32-bit words: 24 bytes are 6 words
// and become 48 hex digits.
constexpr int kTokenBytes = 24;

// The map is sorted, so its last key is the highest: keys 1 and 5 give 6. Erasing the last entry
// frees its id for reuse.
template <typename T>
int nextId(const std::map<int, T>& items) {
  return items.empty() ? 1 : items.rbegin()->first + 1;
}

// An absent value becomes an explicit JSON null, so the key still appears in the object.
QJsonValue orNull(const std::optional<int>& v) {
  return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

// Keys already present are replaced, so whatever is merged later wins.
void mergeInto(QJsonObject& target, const QJsonObject& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it)
    target.insert(it.key(), it.value());
}

}  // namespace

QJsonObject ServerInfo::toJson() const {
  QJsonObject o{{"name", name},
                {"registration_mode", registrationMode},
                {"version", version},
                {"public_url", publicUrl},
                {"max_upload_mb", maxUploadMb}};
  mergeInto(o, extra);
  return o;
}

QJsonObject User::toJson() const {
  QJsonObject o{{"id", id},
                {"login", login},
                {"display_name", name},
                {"bio", bio},
                {"avatar_file", orNull(avatarFile)},
                {"admin", admin},
                {"last_seen", lastSeen},
                {"online", online}};
  mergeInto(o, extra);
  return o;
}

// "file" and "reactions" start as null and an empty array, so both keys exist even when extra
// lacks them; the merge replaces them otherwise.
QJsonObject Message::toJson() const {
  QJsonObject o{{"id", id},
                {"chat_id", chatId},
                {"sender_id", senderId},
                {"created_at", createdAt},
                {"kind", kind},
                {"text", text},
                {"edited_at", editedAt},
                {"reply_to", orNull(replyTo)},
                {"fwd_from", orNull(fwdFrom)},
                {"file", QJsonValue::Null},
                {"reactions", QJsonArray()}};
  mergeInto(o, extra);
  return o;
}

QJsonObject Folder::toJson() const {
  QJsonObject o = json;
  // Set last, so the folder's real id wins over an "id" a test may have put into json.
  o.insert("id", id);
  return o;
}

QString Store::freshToken() const {
  QByteArray bytes(kTokenBytes, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), kTokenBytes / 4);
  return QString::fromLatin1(bytes.toHex());
}

User& Store::addUser(const QString& login, const QString& password, const QString& name) {
  const int id = nextId(users);
  User& u = users[id];
  u.id = id;
  u.login = login;
  u.password = password;
  u.name = name.isEmpty() ? login : name;
  // Applied at creation only: users added before addressHost was set have no address.
  if (!addressHost.isEmpty()) u.extra.insert("address", login + QLatin1Char('@') + addressHost);
  // Opening a session touches another map, so the reference u stays valid. The token is a copy;
  // closing the session does not clear it here.
  u.token = openSession(id, QStringLiteral("seed")).token;
  return u;
}

Session& Store::openSession(int userId, const QString& device) {
  const int id = nextId(sessions);
  Session& s = sessions[id];
  s.id = id;
  s.userId = userId;
  s.token = freshToken();
  s.device = device;
  s.lastUsed = clock::now();
  return s;
}

bool Store::closeSession(const QString& token) {
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (it->second.token == token) {
      // The iterator is invalid after the erase, so the loop must be left at once.
      sessions.erase(it);
      return true;
    }
  }
  return false;
}

User* Store::user(int id) {
  auto it = users.find(id);
  return it == users.end() ? nullptr : &it->second;
}

// Ignores case: "Ann" finds "ann". If several users match, the lowest id wins.
User* Store::userByLogin(const QString& login) {
  for (auto& [id, u] : users) {
    if (u.login.compare(login, Qt::CaseInsensitive) == 0) return &u;
  }
  return nullptr;
}

Session* Store::session(const QString& token) {
  // A Session put into the map by hand has an empty token by default; without this check a request
  // with no token would match it.
  if (token.isEmpty()) return nullptr;
  for (auto& [id, s] : sessions) {
    if (s.token == token) return &s;
  }
  return nullptr;
}

User* Store::userByToken(const QString& token) {
  Session* s = session(token);
  // Also null when the session's user no longer exists.
  return s ? user(s->userId) : nullptr;
}

Chat& Store::addChat(const QString& type, const QList<int>& members, const QString& title) {
  const int id = nextId(chats);
  Chat& c = chats[id];
  c.id = id;
  c.type = type;
  c.members = members;
  c.title = title;
  return c;
}

Chat* Store::chat(int id) {
  auto it = chats.find(id);
  return it == chats.end() ? nullptr : &it->second;
}

QList<Chat*> Store::chatsOf(int userId) {
  QList<Chat*> out;
  for (auto& [id, c] : chats) {
    if (c.members.contains(userId)) out.append(&c);
  }
  return out;
}

Message& Store::addMessage(int chatId, int senderId, const QString& text) {
  // The counter keeps ids of cleared messages from coming back: after 1 to 5 are removed the next
  // is 6. The map's side of the maximum covers messages inserted directly: key 10 with a counter
  // of 0 gives 11.
  const int id = std::max(nextId(messages), lastMessageId + 1);
  lastMessageId = id;
  Message& m = messages[id];
  m.id = id;
  m.chatId = chatId;
  m.senderId = senderId;
  m.text = text;
  m.createdAt = clock::now();
  return m;
}

Message* Store::message(int id) {
  auto it = messages.find(id);
  return it == messages.end() ? nullptr : &it->second;
}

QList<Message*> Store::messagesIn(int chatId) {
  QList<Message*> out;
  for (auto& [id, m] : messages) {
    if (m.chatId == chatId) out.append(&m);
  }
  return out;
}

// Walks from the highest id down, so "last" goes by id, not by createdAt.
Message* Store::lastMessage(int chatId) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->second.chatId == chatId) return &it->second;
  }
  return nullptr;
}

int Store::clearMessages(int chatId) {
  int gone = 0;
  for (auto it = messages.begin(); it != messages.end();) {
    if (it->second.chatId == chatId) {
      // erase gives the next iterator, so this branch must not advance again.
      it = messages.erase(it);
      ++gone;
    } else {
      ++it;
    }
  }
  return gone;
}

Folder& Store::addFolder(int userId, const QJsonObject& json) {
  const int id = nextId(folders);
  Folder& f = folders[id];
  f.id = id;
  f.userId = userId;
  f.json = json;
  f.json.remove("id");
  return f;
}

QList<Folder*> Store::foldersOf(int userId) {
  QList<Folder*> out;
  for (auto& [id, f] : folders) {
    if (f.userId == userId) out.append(&f);
  }
  return out;
}

QJsonObject Store::chatJson(const Chat& chat, int viewerId) {
  QJsonValue peer = QJsonValue::Null;
  QString title = chat.title;
  if (chat.type == QLatin1String("private")) {
    // Takes the first member other than the viewer and stops there; if that id has no user, peer
    // stays null and the title is unchanged.
    for (int m : chat.members) {
      if (m == viewerId) continue;
      if (const User* u = user(m)) {
        peer = u->toJson();
        // A private chat is called after the other person, for each viewer.
        if (title.isEmpty()) title = u->name.isEmpty() ? u->login : u->name;
      }
      break;
    }
  }
  const Message* last = lastMessage(chat.id);
  // value() gives an empty object for a viewer without an entry and adds none.
  const QJsonObject mine = chat.byUser.value(viewerId);
  QJsonObject o{
      {"id", chat.id},
      {"type", chat.type},
      {"title", title},
      {"avatar_file", orNull(chat.avatarFile)},
      {"peer", peer},
      {"member_count", int(chat.members.size())},
      {"role", !chat.members.isEmpty() && chat.members.first() == viewerId ? "owner" : "member"},
      {"last_message", last ? QJsonValue(messageJson(*last, viewerId)) : QJsonValue(QJsonValue::Null)}};
  // How far the others have read: the viewer's ticks.
  qint64 peerRead = 0;
  // Uses the furthest reader among the others: last_read values of 40 and 55 give 55. The viewer's
  // own value is skipped, and a result of 0 leaves the key out.
  for (auto it = chat.byUser.cbegin(); it != chat.byUser.cend(); ++it) {
    if (it.key() != viewerId) peerRead = std::max(peerRead, it.value().value("last_read").toInteger());
  }
  if (peerRead > 0) o.insert("peer_read", peerRead);
  mergeInto(o, chat.extra);
  // Merged after the shared keys, so the viewer's own value wins where both have one.
  mergeInto(o, mine);
  const QJsonValue until = mine.value("muted_until");
  // A numeric muted_until overrides a stored "muted": -1 gives true, a time already past gives
  // false. Without one, "muted" stays as merged.
  if (until.isDouble()) {
    const qint64 end = until.toInteger();
    o.insert("muted", end == -1 || end > clock::now());
  }
  return o;
}

QJsonObject Store::messageJson(const Message& message, int viewerId) {
  QJsonObject o = message.toJson();
  if (!message.reactors.isEmpty()) {
    QJsonArray reactions = o.value("reactions").toArray();
    for (qsizetype i = 0; i < reactions.size(); ++i) {
      QJsonObject r = reactions[i].toObject();
      const auto who = message.reactors.constFind(r.value("emoji").toString());
      // Reactions seeded without a reactors entry keep the "mine" they were given.
      if (who == message.reactors.constEnd()) continue;
      r.insert("mine", who->contains(viewerId));
      // toObject() gave a copy, so the change has to be written back, here and for the poll below.
      reactions[i] = r;
    }
    o.insert("reactions", reactions);
  }
  QJsonObject poll = o.value("poll").toObject();
  // With no recorded votes, a seeded poll keeps its own "me" values.
  if (!poll.isEmpty() && !message.choices.isEmpty()) {
    // Holds option indexes: a choice of 0 and 2 marks the first and third option. A viewer who has
    // not voted gets an empty list, hence false throughout.
    const QList<int> chosen = message.choices.value(viewerId);
    QJsonArray opts = poll.value("opts").toArray();
    for (qsizetype i = 0; i < opts.size(); ++i) {
      QJsonObject opt = opts[i].toObject();
      opt.insert("me", chosen.contains(int(i)));
      opts[i] = opt;
    }
    poll.insert("opts", opts);
    o.insert("poll", poll);
  }
  return o;
}

void Store::countUnread(const Message& message) {
  Chat* c = chat(message.chatId);
  if (!c) return;
  for (int member : std::as_const(c->members)) {
    if (member == message.senderId) continue;
    // operator[] creates a missing entry, so a member's first unread message counts from 0 to 1.
    QJsonObject& theirs = c->byUser[member];
    theirs.insert("unread", theirs.value("unread").toInt() + 1);
  }
}

}  // namespace lk::test
