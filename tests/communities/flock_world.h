#pragma once
// A test server with the flock routes, a beacon relay and three users, on a
// manual clock: the ground the flock tests stand on.

#include <QString>

#include "base/clock.h"
#include "server/flock_routes.h"
#include "server/test_server.h"

namespace lk::test {

struct FlockWorld {
  FlockWorld() {
    clock::install(&manual);
    installFlockRoutes(server, flock);
    alice = server.store().addUser("alice").id;
    bob = server.store().addUser("bob").id;
    carol = server.store().addUser("carol").id;
  }
  ~FlockWorld() { clock::install(nullptr); }
  FlockWorld(const FlockWorld&) = delete;
  FlockWorld& operator=(const FlockWorld&) = delete;

  ManualClock manual;
  TestServer server;
  FlockServer flock;
  BeaconRelay relay{QStringLiteral("beacon-token-1")};
  int alice = 0;
  int bob = 0;
  int carol = 0;
};

}  // namespace lk::test
