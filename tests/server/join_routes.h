#pragma once
// Joining by invitation on the test server: GET "/invite/<code>" names the
// server and the inviter; POST "/auth/join" makes an account bound to the
// device id, and answers 409 with the login for a device it already knows.

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

#include "server/test_server.h"

namespace lk::test {

struct JoinServer {
  struct Invitation {
    QString inviter;
    bool used = false;
  };
  // Open invitations by code.
  QHash<QString, Invitation> invites;
  // The login of the account made for each device id.
  QHash<QString, QString> devices;
  // The bodies of every join request, as sent.
  QList<QByteArray> joins;
  // Told of each account made, with the invitation it used.
  std::function<void(const QString& code, const User& joined)> onJoined;
};

void installJoinRoutes(TestServer& server, JoinServer& join);

}  // namespace lk::test
