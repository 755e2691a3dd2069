#pragma once
// A signed-in AppState against the test server, with helpers to watch the
// event socket: handshakes, the link state, and lines logged by the client.

#include <QJsonArray>
#include <QSignalSpy>

#include <functional>

#include "common/log_capture.h"
#include "core/state_support.h"

namespace lk::test {

class SocketFixture : public StateFixture {
 protected:
  // Alice signed in and online.
  AppState& signIn() {
    storeAccounts({accountOf(*alice)}, std::nullopt);
    AppState& s = make();
    loadAndConnect(s);
    // Settled: the open handler's chat reload and Saved Messages step have run, and
    // the prefetch of recent histories is done, so nothing replaces what a test sets.
    const int prefetched = int(std::min<qsizetype>(server.store().chatsOf(alice->id).size(), 15));
    EXPECT_TRUE(waitUntil([&] {
      return s.chatsLoaded && count(server, "POST", "/api/v1/chats/saved") > 0 &&
             count(server, "GET", "/api/v1/chats/{id}/messages") >= prefetched;
    }));
    processEvents(50ms);
    return s;
  }

  static int handshakes(const TestServer& on) { return int(on.requests("GET", "/api/v1/ws").size()); }
  static int count(const TestServer& on, const QByteArray& method, const QString& pattern) {
    return int(on.requests(method, pattern).size());
  }

  // Moves the clock in steps until the next reconnect starts (the link turns
  // connecting); the time it took, or -1 when none came within the bound.
  qint64 nextAttempt(AppState& s, std::chrono::milliseconds step = 500ms, int maxSteps = 200) {
    const qint64 from = clock.now();
    for (int i = 0; i < maxSteps; ++i) {
      clock.advance(step);
      if (s.link == Link::connecting) return clock.now() - from;
    }
    return -1;
  }

  // The link went offline after a failure and a retry is armed.
  bool failed(AppState& s) {
    return waitUntil([&] {
      return s.link == Link::offline && StatePeer::reconnectTimer(s) &&
             StatePeer::reconnectTimer(s)->isActive();
    });
  }

  static QJsonObject userJson(int id, const QString& name) {
    return QJsonObject{{"id", id}, {"login", name.toLower()}, {"display_name", name}};
  }

  Account aliceAccount() { return accountOf(*alice); }
};

}  // namespace lk::test
