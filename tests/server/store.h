#pragma once
// The test server's in-memory data. Everything is public so that tests seed
// it directly and read back what the client changed.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <map>
#include <optional>

namespace lk::test {

// The answer of GET "/server".
struct ServerInfo {
  QString name = "Test Server";
  QString registrationMode = "open";
  QString version = "1.0.0-test";
  QString publicUrl;
  int maxUploadMb = 50;
  QJsonObject extra;  // further keys, merged over the ones above

  QJsonObject toJson() const;
};

struct User {
  int id = 0;
  QString login;
  QString name;  // "display_name"
  QString password;
  QString token;           // token of the session the store opened with the user
  QString secondPassword;  // when set, sign-in takes a second step
  QString hint;            // the second step's hint
  QString bio;
  std::optional<int> avatarFile;
  bool admin = false;
  bool online = false;
  qint64 lastSeen = 0;
  QJsonObject extra;  // further keys, merged over the ones above

  QJsonObject toJson() const;
};

// One signed-in device; its token is what the client sends as bearer.
struct Session {
  int id = 0;
  int userId = 0;
  QString token;
  QString device;
  QString ip = QStringLiteral("127.0.0.1");
  qint64 lastUsed = 0;
};

struct Chat {
  int id = 0;
  QString type = "private";  // "private", "group" or "saved"
  QString title;
  QList<int> members;  // user ids; the first is the owner
  std::optional<int> avatarFile;
  QJsonObject extra;               // further keys for every viewer
  QHash<int, QJsonObject> byUser;  // further keys for one viewer (unread, pinned, muted, …)
};

struct Message {
  int id = 0;
  int chatId = 0;
  int senderId = 0;
  qint64 createdAt = 0;
  QString kind = "text";
  QString text;
  qint64 editedAt = 0;
  std::optional<int> replyTo;
  std::optional<int> fwdFrom;
  QJsonObject extra;  // further keys ("file", "reactions", "meta", …)
  // Who holds each reaction toggled through the server; "mine" of those is per viewer.
  QHash<QString, QList<int>> reactors;
  // Each voter's options of a poll voted through the server; "me" of those is per viewer.
  QHash<int, QList<int>> choices;

  QJsonObject toJson() const;
};

// A stored file that "/files/{id}" serves.
struct File {
  int id = 0;
  int ownerId = 0;
  QByteArray bytes;
  QString name;
  QString mime = "application/octet-stream";

  // {"id", "size", "name", "mime"}, as an upload answers.
  QJsonObject toJson() const;
};

// A chat folder of one user; `json` holds every key but "id".
struct Folder {
  int id = 0;
  int userId = 0;
  QJsonObject json;

  QJsonObject toJson() const;
};

// A numbered event as the server published it, kept for catch-up answers.
struct Event {
  qint64 pts = 0;
  int userId = 0;    // 0: for everyone
  QJsonObject json;  // {"type", "payload", "pts"}
};

class Store {
 public:
  ServerInfo info;
  // Keyed by id: references stay valid while others are added.
  std::map<int, User> users;
  std::map<int, Session> sessions;
  std::map<int, File> files;
  std::map<int, Chat> chats;
  std::map<int, Message> messages;
  int lastMessageId = 0;      // ids are never given twice, whatever was deleted
  QList<Event> events;        // oldest first
  int updatesPageSize = 100;  // events per GET "/updates" page
  // One-time device sign-in tickets → user id; "/auth/sso" takes one.
  QHash<QString, int> tickets;
  // The answer of GET "/fed": standby servers, seal id and key.
  QJsonObject fed;
  std::map<int, Folder> folders;
  QHash<QString, QJsonObject> previews;  // GET "/link-preview" answers by URL
  // (blocker, blocked), in arrival order: a private chat refuses the blocked one's messages.
  QList<QPair<int, int>> blocks;
  // Set: every user added gets the "address" login@addressHost.
  QString addressHost;
  // Set: GET "/chats" answers in the order a user sees the list (pinned by
  // their pin order, then the newest last message first); else by creation.
  bool chatsInListOrder = false;

  qint64 latestPts() const { return events.isEmpty() ? 0 : events.last().pts; }

  // A user with one open session (its token in `token`).
  User& addUser(const QString& login, const QString& password = "secret", const QString& name = {});
  Session& openSession(int userId, const QString& device);
  bool closeSession(const QString& token);

  User* user(int id);
  User* userByLogin(const QString& login);
  // The user of a session token; null for an unknown or empty token.
  User* userByToken(const QString& token);
  Session* session(const QString& token);

  // members: user ids, the owner first.
  Chat& addChat(const QString& type, const QList<int>& members, const QString& title = {});
  Chat* chat(int id);
  QList<Chat*> chatsOf(int userId);

  File& addFile(const QByteArray& bytes, const QString& name = "file.bin",
                const QString& mime = "application/octet-stream", int ownerId = 0);

  Message& addMessage(int chatId, int senderId, const QString& text);
  Message* message(int id);
  // Oldest first.
  QList<Message*> messagesIn(int chatId);
  Message* lastMessage(int chatId);
  // Removes the chat's messages; returns how many went.
  int clearMessages(int chatId);

  Folder& addFolder(int userId, const QJsonObject& json);
  QList<Folder*> foldersOf(int userId);

  // A chat as the viewer sees it: "peer" and "role" depend on who asks,
  // "muted" follows the viewer's "muted_until" (-1 for ever, else a time in ms).
  QJsonObject chatJson(const Chat& chat, int viewerId);
  // A message as the viewer sees it: "mine" of the reactions and "me" of a poll's options.
  QJsonObject messageJson(const Message& message, int viewerId);
  // Counts a new message as unread for every member but its sender.
  void countUnread(const Message& message);

 private:
  QString freshToken() const;
};

}  // namespace lk::test
