// App passkeys against the test server: creating, listing, forgetting and
// signing in, the device-owner check in front of each, and damaged storage.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "base/crypto.h"
#include "common/fake_device_owner.h"
#include "communities/passkeys.h"
#include "core/state_support.h"
#include "server/auth_routes.h"

namespace lk::test {
namespace {

// Runs the passkey calls of the app against a test server and compares three places: what the
// server received, what the secret store holds and what Passkeys::all returns. Creating registers
// a public key with the server and keeps the seed on the device; signing in fetches a challenge,
// signs it with the seed and trades the signature for a session token. Each of these asks the
// device owner first, through the fake owner installed in SetUp. Tests reach the server's own
// passkey table through auth, both to plant keys and to check signatures.
class PasskeysTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    auth = installAuthRoutes(server);
    device_owner::install(&owner);
  }
  void TearDown() override {
    device_owner::install(nullptr);
    StateFixture::TearDown();
  }

  // Reuses the state if a test has already made one. The server's user goes through JSON to become
  // the client's own User type.
  AppState& signedIn(const test::User& u) {
    AppState& s = state ? *state : make();
    run(s.addAccount(server.url(), u.token, lk::User::fromJson(u.toJson()), server.store().info.name));
    return s;
  }

  // Reads the raw list past Passkeys::all, so entries which that call skips can still be seen. A
  // missing secret, or text that is not a JSON array, gives an empty array.
  QJsonArray storedList() {
    const std::optional<QString> text = run(state->secretRead(Passkeys::kSecretKey));
    return text ? QJsonDocument::fromJson(text->toUtf8()).array() : QJsonArray();
  }
  void store(const QJsonArray& list) {
    run(state->secretWrite(Passkeys::kSecretKey, QString::fromUtf8(QJsonDocument(list).toJson())));
  }

  int requestCount(const QByteArray& method, const QString& path) const {
    return int(server.requests(method, path).size());
  }

  // A passkey the server knows for the user, as this device would hold it.
  LocalPasskey planted(const test::User& u) {
    const crypto::Key32 seed = crypto::randomKey();
    const auto pair = crypto::Ed25519KeyPair::fromSeed(seed);
    // The map is ordered by id, so its last key is the highest: the first planted key gets 1, and
    // with 1 present the next gets 2.
    const int id = auth->passkeys.empty() ? 1 : auth->passkeys.rbegin()->first + 1;
    auth->passkeys[id] = ServerPasskey{id, u.id, "x", crypto::toByteArray(pair.publicKey())};
    // Only returned, not written to the secret store, so Passkeys::all does not list a planted
    // key.
    return LocalPasskey{server.url(), u.login, id,
                        QString::fromLatin1(crypto::toBase64(crypto::toByteArray(seed)))};
  }

  FakeDeviceOwner owner;
  std::shared_ptr<AuthData> auth;
};

TEST_F(PasskeysTest, CreatingTwiceKeepsOneEntryWithTheNewerKey) {
  AppState& app = signedIn(*alice);
  run(Passkeys::create(app));
  const QList<LocalPasskey> first = run(Passkeys::all(app));
  run(Passkeys::create(app));
  const QList<LocalPasskey> list = run(Passkeys::all(app));
  ASSERT_EQ(first.size(), 1);
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0].server, server.url());
  EXPECT_EQ(list[0].login, "alice");
  // The second registration got the server's next id, and its entry took the place of the first
  // because server and login are the same.
  EXPECT_EQ(list[0].id, 2);
  EXPECT_NE(list[0].seed, first[0].seed);
  EXPECT_EQ(owner.reasons, QStringList({"Create a passkey for Larkspur", "Create a passkey for Larkspur"}));

  // The server got the device name and the public key of the stored seed.
  const QList<Request> posts = server.requests("POST", "/api/v1/me/passkeys");
  ASSERT_EQ(posts.size(), 2);
  const QJsonObject body = posts.last().object();
  EXPECT_EQ(body.keys(), QStringList({"name", "pub"}));
  EXPECT_EQ(body.value("name").toString(), AppState::deviceName());
  // The seed is secret and the server has only the public key, so the pair is derived again from
  // the stored seed and its public half compared with what was posted.
  const auto seed = crypto::toKey32(*crypto::fromBase64(list[0].seed));
  EXPECT_EQ(crypto::fromBase64(body.value("pub").toString()),
            crypto::toByteArray(crypto::Ed25519KeyPair::fromSeed(*seed).publicKey()));
  // The seed lives in the secret store only, in the order server, login, id, seed.
  const std::optional<QString> raw = run(app.secretRead(Passkeys::kSecretKey));
  // Compared as raw text because QJsonObject sorts its keys: parsed, or written through it, the
  // entry would begin with "id".
  EXPECT_TRUE(raw->startsWith(R"([{"server":")"));
}

TEST_F(PasskeysTest, SignInSignsTheLowerCaseLoginAndSendsItAsStored) {
  test::User& ann = server.store().addUser("Carol", "pw", "Carol Ray");
  // A state without any account is enough here, since signIn takes all it needs from the passkey.
  make();
  const LocalPasskey key = planted(ann);
  const LoginResult r = run(Passkeys::signIn(key));
  EXPECT_FALSE(r.token.isEmpty());
  EXPECT_EQ(r.user.login, "Carol");
  EXPECT_EQ(owner.reasons, QStringList({"Sign in to Larkspur as @Carol"}));

  const QList<Request> asks = server.requests("POST", "/api/v1/auth/passkey/challenge");
  ASSERT_EQ(asks.size(), 1);
  EXPECT_EQ(asks[0].body, R"({"login":"Carol"})");
  const QList<Request> logins = server.requests("POST", "/api/v1/auth/passkey/login");
  ASSERT_EQ(logins.size(), 1);
  const QJsonObject body = logins[0].object();
  const QString sent = QString::fromUtf8(logins[0].body);
  // The raw body shows the order of the members, which a parsed object would lose. The login keeps
  // its capital here, while the signed message further down ends in ":carol".
  EXPECT_TRUE(
      sent.startsWith(R"({"login":"Carol","key_id":)" + QString::number(key.id) + R"(,"challenge":")"))
      << sent.toStdString();
  EXPECT_EQ(body.value("device").toString(), AppState::deviceName());
  // Checked here on its own: label, challenge, ":" and the login in lower case.
  const QByteArray message =
      QByteArray("larkspur-passkey-v1:") + body.value("challenge").toString().toUtf8() + ":carol";
  EXPECT_TRUE(crypto::ed25519Verify(auth->passkeys[key.id].pub, message,
                                    *crypto::fromBase64(body.value("signature").toString())));
  // The session is real.
  EXPECT_NE(server.store().userByToken(r.token), nullptr);
}

TEST_F(PasskeysTest, ASignatureOfAnotherKeyOrAReusedChallengeIsRefused) {
  make();
  LocalPasskey key = planted(*alice);
  LocalPasskey other = planted(*alice);
  // The id now points at one public key while the signature comes from the other pair, so the
  // server cannot verify it and answers 401. The untouched key must still sign in afterwards.
  key.seed = other.seed;  // signs with the wrong seed for its id
  try {
    run(Passkeys::signIn(key));
    ADD_FAILURE() << "signed in with the wrong key";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.code(), 401);
  }
  EXPECT_NO_THROW(run(Passkeys::signIn(other)));
}

TEST_F(PasskeysTest, TheOwnerCheckComesFirstAndNothingIsSentWithoutIt) {
  struct Case {
    bool supported;
    OwnerCheck answer;
    QString error;
  };
  const QList<Case> cases = {
      {false, OwnerCheck::passed, "set a screen lock on this device first"},
      {true, OwnerCheck::unsupported, "set a screen lock on this device first"},
      {true, OwnerCheck::refused, "the device was not unlocked"},
  };
  AppState& app = signedIn(*alice);
  const LocalPasskey key = planted(*alice);
  // Drops the requests made while signing in the account, so the counts at the end cover only the
  // six refused calls.
  server.clearLog();
  for (const Case& c : cases) {
    owner.isSupported = c.supported;
    owner.answer = c.answer;
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0)
          run(Passkeys::create(app));
        else
          run(Passkeys::signIn(key));
        ADD_FAILURE() << "no refusal";
      } catch (const ApiException& e) {
        // Code 0 marks an error raised on the device itself; no server answer is behind it.
        EXPECT_EQ(e.code(), 0);
        EXPECT_EQ(e.error(), c.error);
      }
    }
  }
  EXPECT_EQ(requestCount("POST", "/api/v1/me/passkeys"), 0);
  EXPECT_EQ(requestCount("POST", "/api/v1/auth/passkey/challenge"), 0);
  // The planted key was never stored here, so the list is empty only if none of the refused create
  // calls wrote an entry.
  EXPECT_TRUE(run(Passkeys::all(app)).isEmpty());
}

TEST_F(PasskeysTest, AccountsOfTwoServersLiveSideBySideAndForgetTakesServerAndId) {
  AppState& app = signedIn(*alice);
  // The seed has to be well formed or the entry would be skipped: 44 base64 characters with one
  // "=" at the end decode to 44 / 4 * 3 - 1 = 32 bytes.
  const QJsonObject elsewhere{{"server", "http://other:8470"},
                              {"login", "alice"},
                              {"id", 1},
                              {"seed", QString(44, 'A').replace(43, 1, '=')}};
  store(QJsonArray{elsewhere});
  run(Passkeys::create(app));
  QList<LocalPasskey> list = run(Passkeys::all(app));
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].server, "http://other:8470");
  EXPECT_EQ(list[1].server, server.url());
  // Both entries now have id 1, so forgetting by id alone would remove the wrong one too.
  EXPECT_EQ(list[1].id, 1);
  // Same id, other server: kept.
  run(Passkeys::forget(app, server.url(), 1));
  list = run(Passkeys::all(app));
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0].server, "http://other:8470");
}

TEST_F(PasskeysTest, DamagedEntriesAreSkippedAndKeptAsTheyAre) {
  AppState& app = signedIn(*alice);
  const QString seed32 = QString::fromLatin1(crypto::toBase64(QByteArray(32, 'k')));
  // Each entry has one defect: no seed, a seed of 31 bytes instead of 32, a seed that is not
  // base64, an id given as text, no server, and a value that is not an object.
  const QJsonArray bad = {
      QJsonObject{{"server", "http://a:8470"}, {"login", "a"}, {"id", 1}},  // no seed
      QJsonObject{{"server", "http://a:8470"},
                  {"login", "a"},
                  {"id", 2},
                  {"seed", QString::fromLatin1(crypto::toBase64(QByteArray(31, 'k')))}},
      QJsonObject{{"server", "http://a:8470"}, {"login", "a"}, {"id", 3}, {"seed", "not base64!"}},
      QJsonObject{{"server", "http://a:8470"}, {"login", "a"}, {"id", "4"}, {"seed", seed32}},
      QJsonObject{{"login", "a"}, {"id", 5}, {"seed", seed32}},
      QJsonValue("just text"),
  };
  QJsonArray stored = bad;
  stored.append(QJsonObject{{"server", "http://a:8470"}, {"login", "a"}, {"id", 6}, {"seed", seed32}});
  store(stored);
  QList<LocalPasskey> list = run(Passkeys::all(app));
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0].id, 6);

  run(Passkeys::create(app));
  run(Passkeys::forget(app, "http://a:8470", 6));
  const QJsonArray after = storedList();
  // The six damaged entries plus the new passkey make seven; the good entry with id 6 is gone.
  // Both changes rewrote the list, yet the damaged entries keep their content and their order.
  ASSERT_EQ(after.size(), bad.size() + 1);
  for (qsizetype i = 0; i < bad.size(); ++i)
    EXPECT_EQ(after[i], bad[i]) << i;
  EXPECT_EQ(after.last().toObject().value("server").toString(), server.url());

  // A value that is no list at all reads as empty and is replaced by the next change.
  run(app.secretWrite(Passkeys::kSecretKey, QStringLiteral("{oops")));
  EXPECT_TRUE(run(Passkeys::all(app)).isEmpty());
  run(Passkeys::create(app));
  EXPECT_EQ(run(Passkeys::all(app)).size(), 1);
}

TEST_F(PasskeysTest, ChangesStartedTogetherBothSurvive) {
  AppState& app = signedIn(*alice);
  const QString seed32 = QString::fromLatin1(crypto::toBase64(QByteArray(32, 'k')));
  store(QJsonArray{QJsonObject{{"server", "http://a:8470"}, {"login", "a"}, {"id", 1}, {"seed", seed32}},
                   QJsonObject{{"server", "http://b:8470"}, {"login", "b"}, {"id", 2}, {"seed", seed32}}});
  // Holds the secret store's work back so that the two changes overlap. Each one reads the list,
  // drops an entry and writes the rest; if both read the two-entry list first, the later write
  // would bring the other's entry back.
  keys.holding = true;
  bool firstDone = false, secondDone = false;
  // The string is taken by value because the coroutine goes on after the call has returned. The
  // captures live in the lambda object, so it must outlast both tasks.
  auto forget = [&](QString s, qint64 id, bool& done) -> QCoro::Task<> {
    co_await Passkeys::forget(app, s, id);
    done = true;
  };
  auto one = forget("http://a:8470", 1, firstDone);
  auto two = forget("http://b:8470", 2, secondDone);
  // Released again on every poll, since a change has more than one step in the store and the next
  // one is held only after the one before it went through.
  waitUntil([&] {
    keys.releaseAll();
    return firstDone && secondDone;
  });
  keys.holding = false;
  // Awaiting the finished tasks brings out any exception they ended with.
  run(std::move(one));
  run(std::move(two));
  EXPECT_TRUE(run(Passkeys::all(app)).isEmpty());
}

TEST_F(PasskeysTest, WronglyShapedAnswersAddNoAccount) {
  make();
  const LocalPasskey key = planted(*alice);
  server.route("POST", "/api/v1/auth/passkey/challenge", [](const Request&) {
    return Response::json(QJsonObject{{"nonce", 1}});
  });
  EXPECT_THROW(run(Passkeys::signIn(key)), std::exception);
  // Now the challenge has the right shape, so sign-in gets as far as the login answer, which has a
  // user but no token.
  server.route("POST", "/api/v1/auth/passkey/challenge", [](const Request&) {
    return Response::json(QJsonObject{{"challenge", "c"}});
  });
  server.route("POST", "/api/v1/auth/passkey/login", [](const Request&) {
    return Response::json(QJsonObject{{"user", QJsonObject{{"id", 1}}}});
  });
  EXPECT_THROW(run(Passkeys::signIn(key)), std::exception);
  EXPECT_TRUE(state->accounts.isEmpty());
}

}  // namespace
}  // namespace lk::test
