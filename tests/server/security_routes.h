#pragma once
// The test server's device tickets, cloud password (two-step) and account
// password routes.

#include <QJsonValue>
#include <QString>

#include <memory>
#include <optional>

namespace lk::test {

class TestServer;

struct SecurityData {
  // What POST "/me/device-ticket" answers as "expires_in"; undefined leaves it out.
  QJsonValue expiresIn = 120;
  // The ticket answer's "server"; none leaves it out.
  std::optional<QString> ticketServer;
  // Tickets handed out, in order.
  QStringList tickets;
};

// POST "/me/device-ticket" (a ticket that "/auth/sso" takes once), GET and POST
// "/me/two-step" ({"enabled", "hint", "password_set"}; a change needs the
// current cloud password while one is set), POST "/me/password" (the old
// password must match while one is set).
std::shared_ptr<SecurityData> installSecurityRoutes(TestServer& server);

}  // namespace lk::test
