#pragma once
// The test server's routes for the outgoing side: uploads, posting, editing,
// deleting and reacting to messages, polls and checklists, typing notices,
// scheduled messages, the user directory with favourites, profile changes and
// contact photos. What they received is kept in SendData for the tests to read.
// Every change is published to the chat's members (each of their devices, the
// sender's others too) before the answer: "message.new" (to the sending device
// as well, as its echo), "message.edit", "message.delete", "message.reactions",
// "typing" (to the other members, unnumbered), "scheduled.update" (to the
// author) and "user.update". A private chat refuses (403) a message from a
// member the other one has blocked (Store::blocks).

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <map>
#include <memory>

namespace lk::test {

class TestServer;

struct UploadedFile {
  int id = 0;
  QString name;
  QString mime;
  QByteArray bytes;

  QJsonObject toJson() const;
};

struct ScheduledItem {
  int id = 0;
  int chatId = 0;
  int userId = 0;
  qint64 sendAt = 0;
  QJsonObject body;  // as posted
};

struct SendData {
  std::map<int, UploadedFile> files;
  std::map<int, ScheduledItem> scheduled;
  QSet<QPair<int, int>> favorites;  // (viewer, user)
  QList<int> hidden;                // message ids hidden by someone
  QList<int> typing;                // chat ids, one per notice
  QList<QJsonObject> profileChanges;
};

// Installs the routes; they share the returned data.
std::shared_ptr<SendData> installSendRoutes(TestServer& server);

}  // namespace lk::test
