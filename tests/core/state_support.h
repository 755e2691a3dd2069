#pragma once
// A fixture for AppState against the test server: a fake keychain, a clock
// moved by hand, and helpers to store accounts and read the request log.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

#include "accounts/join.h"
#include "base/clock.h"
#include "common/fake_keychain.h"
#include "common/test_support.h"
#include "core/api.h"
#include "core/shelf.h"
#include "core/state.h"
#include "core/state_peer.h"
#include "server/test_server.h"

namespace lk::test {

using namespace std::chrono_literals;

// A manual clock that also notes the delay of every timer started on it.
class RecordingClock : public ManualClock {
 public:
  TimerId schedule(qint64 ms, QObject* context, std::function<void()> fn) override {
    delays.append(ms);
    return ManualClock::schedule(ms, context, std::move(fn));
  }
  QList<qint64> delays;
};

class StateFixture : public testing::Test {
 protected:
  void SetUp() override {
    keychain::install(&keys);
    clock::install(&clock);
    join::pendingInvite().take();
    // The offline cache keeps its folder for the run; each test has a new home.
    run(Shelf::clear());
    alice = &server.store().addUser("alice", "secret", "Alice Moss");
    bob = &server.store().addUser("bob", "secret", "Bob Reed");
  }

  void TearDown() override {
    state.reset();
    clock::install(nullptr);
    keychain::install(nullptr);
  }

  AppState& make() {
    state = std::make_unique<AppState>();
    return *state;
  }

  // A state signed in as alice on the test server, with the app lock off.
  AppState& signedIn() {
    AppState& s = make();
    run(s.load());
    run(s.addAccount(server.url(), alice->token, lk::User::fromJson(alice->toJson()), "Test Server"));
    s.locked = false;
    return s;
  }

  Account accountOf(const test::User& u) {
    return Account{server.url(), u.token, lk::User::fromJson(u.toJson()), server.store().info.name};
  }

  static QString listText(const QList<Account>& list) {
    OrderedJson out = OrderedJson::array();
    for (const Account& a : list)
      out.append(a.toJson());
    return QString::fromUtf8(out.toBytes());
  }

  void storeAccounts(const QList<Account>& list, const std::optional<QString>& active) {
    keys.items.insert(QStringLiteral("accounts"), listText(list));
    if (active) keys.items.insert(QStringLiteral("active"), *active);
  }

  // The keys of the accounts stored in the keychain, in order.
  QStringList storedKeys() const {
    QStringList out;
    const auto doc = QJsonDocument::fromJson(keys.items.value(QStringLiteral("accounts")).toUtf8());
    for (const QJsonValue& v : doc.array())
      out << Account::fromJson(v.toObject()).key();
    return out;
  }

  static QStringList keysOf(const QList<Account>& list) {
    QStringList out;
    for (const Account& a : list)
      out << a.key();
    return out;
  }

  // "METHOD path[?query]" of every request, in arrival order.
  QStringList requestLines() const {
    QStringList out;
    for (const Request& r : server.log()) {
      QString line = QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path;
      const QString q = r.query.toString(QUrl::FullyDecoded);
      if (!q.isEmpty()) line += QLatin1Char('?') + q;
      out << line;
    }
    return out;
  }

  int indexOf(const QString& line, int from = 0) const { return int(requestLines().indexOf(line, from)); }

  // Moves the clock a step at a time, letting the loop run between steps, until
  // pred holds. Bounded, so that the client's own time limits never fire.
  bool advanceUntil(const std::function<bool()>& pred, std::chrono::milliseconds step, int maxSteps) {
    for (int i = 0; i < maxSteps; ++i) {
      if (waitUntil(pred, 30ms)) return true;
      clock.advance(step);
    }
    return waitUntil(pred);
  }

  void loadAndConnect(AppState& s) {
    run(s.load());
    ASSERT_TRUE(waitUntil([&] { return s.link == Link::online; })) << requestLines().join("\n").toStdString();
  }

  RecordingClock clock;
  FakeKeychain keys;
  TestServer server;
  test::User* alice = nullptr;
  test::User* bob = nullptr;
  std::unique_ptr<AppState> state;
};

}  // namespace lk::test
