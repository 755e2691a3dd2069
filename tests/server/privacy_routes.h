#pragma once
// The test server's privacy settings and account deletion.

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <memory>

namespace lk::test {

class TestServer;
struct SearchData;

// One user's privacy settings.
struct PrivacySettings {
  QJsonObject rules;  // rule key -> "everyone", "chats" or "nobody"
  qint64 awayTtlDays = 365;
  qint64 autoDelete = 0;  // seconds; 0 is left out of the answer
};

struct PrivacyData {
  QHash<int, PrivacySettings> byUser;
  // Users deleted by POST "/me/delete", in order.
  QList<int> deleted;
};

// GET "/me/privacy" {"rules", "away_ttl_days", "blocked" (the caller's blocks in
// moderation), "auto_delete" when set}; PATCH "/me/privacy" with any of "rules"
// (merged; values "everyone", "chats", "nobody"), "away_ttl_days" (0, 30, 90,
// 180, 365), "auto_delete" (seconds, 0 or more), answering the same object;
// POST "/me/delete" {"password"}: 403 unless it is the caller's password, else
// every session of the caller ends.
std::shared_ptr<PrivacyData> installPrivacyRoutes(TestServer& server, std::shared_ptr<SearchData> moderation);

}  // namespace lk::test
