/*
 * Turns socket openings and closings into presence changes. The two connected handlers compare the
 * user's socket count with one or zero, so a second device coming or going changes nothing, and
 * tell() updates the stored user before it pushes any event.
 */
#include "server/presence.h"

#include <QJsonObject>
#include <QSet>

#include "base/clock.h"
#include "server/privacy_routes.h"
#include "server/test_server.h"

namespace lk::test {

namespace {

void tell(TestServer& server, const PrivacyData* privacy, int userId, bool online) {
  User* user = server.store().user(userId);
  if (!user) return;
  user->online = online;
  if (!online) user->lastSeen = clock::now();
  if (privacy) {
    // The rule withholds the event alone; the stored online flag and last-seen time have already
    // changed above.
    const auto settings = privacy->byUser.find(userId);
    if (settings != privacy->byUser.end() &&
        settings->rules.value("last_seen").toString() == QLatin1String("nobody"))
      return;
  }
  const QJsonObject payload{{"user_id", userId}, {"online", online}, {"last_seen", user->lastSeen}};
  // Someone who shares several chats with the user still gets a single event.
  QSet<int> told;
  for (const Chat* chat : server.store().chatsOf(userId)) {
    for (const int member : chat->members) {
      if (member == userId || told.contains(member)) continue;
      told.insert(member);
      server.pushEvent(QStringLiteral("presence"), payload, std::nullopt, member);
    }
  }
}

}  // namespace

void installPresence(TestServer& server, std::shared_ptr<PrivacyData> privacy) {
  QObject::connect(&server, &TestServer::socketConnected, &server, [&server, privacy](int userId) {
    // This relies on the count already including the socket that has just opened.
    if (server.socketCount(userId) == 1) tell(server, privacy.get(), userId, true);
  });
  QObject::connect(&server, &TestServer::socketClosed, &server, [&server, privacy](int userId) {
    if (server.socketCount(userId) == 0) tell(server, privacy.get(), userId, false);
  });
}

}  // namespace lk::test
