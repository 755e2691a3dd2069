#pragma once
// A fixture for the outgoing side of AppState: alice signed in to the test
// server with the chat and sending routes, and helpers to seed chats and read
// what the server received.

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>

#include <ostream>

#include "core/state_support.h"
#include "server/chat_routes.h"
#include "server/send_routes.h"

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace lk::test {

class SendFixture : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    installChatRoutes(server);
    sent = installSendRoutes(server);
  }

  // Alice signed in, online, with the chat list loaded.
  AppState& signIn() {
    const Account a = accountOf(*alice);
    storeAccounts({a}, a.key());
    AppState& s = make();
    loadAndConnect(s);
    // Settled: the open handler's chat reload and Saved Messages step (made,
    // pinned, remembered) are done, so they notify no more during a test.
    const QString savedMade = QStringLiteral("saved.made.") + a.key();
    EXPECT_TRUE(waitUntil([&] { return s.chatsLoaded && s.pref<bool>(savedMade, false); }));
    // Message sounds stay quiet in tests. This write lands after the step's own,
    // whose notification then has been sent.
    run(s.setPref(QStringLiteral("notify.sound"), false));
    return s;
  }

  // A private chat of alice and bob with extra keys ("secret", "sealed", …).
  int addChat(const QJsonObject& extra = {}) {
    Chat& chat = server.store().addChat("private", {alice->id, bob->id});
    chat.extra = extra;
    return chat.id;
  }

  // Reloads the chat list after seeding.
  void refresh(AppState& s) { run(s.refreshChats()); }

  QList<QJsonObject> bodies(const QByteArray& method, const QString& pattern) const {
    QList<QJsonObject> out;
    for (const Request& r : server.requests(method, pattern))
      out.append(r.object());
    return out;
  }
  QList<QJsonObject> posts() const { return bodies("POST", "/api/v1/chats/{id}/messages"); }

  // The ids of a chat's loaded list, in order.
  static QList<qint64> idsOf(const AppState& s, qint64 chatId) {
    QList<qint64> out;
    for (const lk::Message& m : s.messages.value(chatId))
      out.append(m.id);
    return out;
  }

  static QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return out;
  }

  std::shared_ptr<SendData> sent;
};

}  // namespace lk::test
