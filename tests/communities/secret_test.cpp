// Secret chats against the test server: devices of two accounts run the key
// agreement over real loopback HTTP, each with its own secret store.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "base/crypto.h"
#include "base/secrets.h"
#include "common/fake_keychain.h"
#include "common/test_support.h"
#include "communities/secret.h"
#include "core/api.h"
#include "core/seal.h"
#include "server/secret_routes.h"
#include "server/test_server.h"

using namespace lk;

namespace {

// Kept word for word, because the tests compare the whole message.
const QString kOpenElsewhere = QStringLiteral("this secret chat is open on another device");

// A keychain that accepts the writes `forget` picks and keeps nothing of them.
class ForgetfulKeychain : public test::FakeKeychain {
 public:
  // Left empty, it lets each write through. It is given the whole value of the slot, so a test can
  // pick writes by what they contain.
  std::function<bool(const QString& value)> forget;

  // A dropped write ends like a good one, without an exception. The code under test can notice the
  // loss only by reading the slot back.
  QCoro::Task<> write(QString key, QString value) override {
    if (forget && forget(value)) co_return;
    co_await FakeKeychain::write(std::move(key), std::move(value));
  }
};

// One device signed in to one account of the test server, as AppState would hold it.
class Device : public SecretChats::Owner {
 public:
  // The store is built from the keychain and the directory, so both must be declared before it.
  // The session token is passed in because two devices of one user differ in it.
  Device(test::TestServer& server, const test::User& user, const QString& token)
      : store(std::make_shared<SecretStore>(&keychain, dir.path())), secrets(*this) {
    account.server = server.url();
    account.token = token;
    account.user.id = user.id;
    account.user.login = user.login;
    api = std::make_shared<Api>(server.url(), token);
  }

  // Hands out the live member, so a test switches accounts by changing account.user.id in place.
  const Account* currentAccount() const override { return &account; }
  std::shared_ptr<Api> currentApi() const override { return api; }
  std::shared_ptr<SecretStore> secretStore() override { return store; }
  QList<Chat> currentChats() const override { return chats; }
  // As AppState's refresh: load, fetch, sync, and fetch again after a new key.
  QCoro::Task<> refreshChats() override {
    // Errors end here: a refresh that fails is not reported to the code that asked for it.
    try {
      co_await secrets.load();
      QList<Chat> list = co_await api->chats();
      // Set before the sync, so that currentChats() already gives this list while the pass runs.
      chats = list;
      const bool keyed = co_await secrets.sync(list);
      if (keyed) {
        list = co_await api->chats();
        chats = list;
      }
    } catch (...) {
    }
  }

  // Asks the server directly and leaves `chats` as it was, so a test can hold on to an old list
  // and use it later.
  QList<Chat> fetch() { return test::run(api->chats()); }
  // One pass over a fresh chat list.
  bool syncNow() {
    // Load comes first because a pass needs a readable slot; sync answers false without one.
    test::run(secrets.load());
    return test::run(secrets.sync(fetch()));
  }
  // The slot as the keychain holds it.
  QJsonObject stored() const {
    // A missing slot gives an empty object, so tests can look up ids without checking for it
    // first.
    return QJsonDocument::fromJson(keychain.items.value(secrets.slot()).toUtf8()).object();
  }

  // The order of these members matters. The store points into the directory and the keychain, and
  // `secrets` is declared last so that it is destroyed before anything it uses.
  QTemporaryDir dir;
  ForgetfulKeychain keychain;
  std::shared_ptr<SecretStore> store;
  Account account;
  std::shared_ptr<Api> api;
  QList<Chat> chats;
  SecretChats secrets;
};

QByteArray b64(const QString& text) {
  return crypto::fromBase64(QStringView(text)).value();
}

void expectOpenElsewhere(const SecretChats& secrets, qint64 chatId) {
  try {
    // Reaching the next line means no exception came, which is a failure in itself. Code 0 marks a
    // refusal made on the device and not an HTTP status.
    secrets.requireKey(chatId);
    ADD_FAILURE() << "no refusal";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.error(), kOpenElsewhere);
  }
}

class SecretChatsTest : public testing::Test {
 protected:
  SecretChatsTest() {
    test::installSecretChatRoutes(server);
    alice = server.store().addUser("alice").id;
    bob = server.store().addUser("bob").id;
  }

  // Each call makes a device with its own keychain and directory. Passing false opens a second
  // session of the same account, so that device shares the login but has none of the first one's
  // seeds.
  std::unique_ptr<Device> device(int userId, bool firstSession = true) {
    test::User& user = *server.store().user(userId);
    const QString token = firstSession ? user.token : server.store().openSession(userId, "second").token;
    return std::make_unique<Device>(server, user, token);
  }
  // The raw JSON as the server holds it, so a test can check what was recorded without going
  // through a client.
  QJsonObject serverChat(qint64 id) { return server.store().chat(int(id))->extra; }
  // Counts the requests that arrived, including those the server refused.
  qsizetype accepts() { return server.requests("POST", "/api/v1/chats/{id}/secret/accept").size(); }

  test::TestServer server;
  int alice = 0;
  int bob = 0;
};

}  // namespace

TEST_F(SecretChatsTest, TwoDevicesAgreeOnOneKeyAndOtherDevicesAreRefused) {
  auto a = device(alice);
  auto b = device(bob);
  auto a2 = device(alice, false);
  auto b2 = device(bob, false);

  // Each side needs its own pass after this: the responder accepts and derives the key at once,
  // then the initiator derives it when it sees sec_b.
  const Chat chat = test::run(a->secrets.start(bob));
  EXPECT_TRUE(chat.secret);
  EXPECT_EQ(chat.secInit, alice);
  EXPECT_TRUE(chat.secB.isEmpty());
  EXPECT_TRUE(a->chats.size() == 1 && a->chats.first().id == chat.id) << "start refreshes the chat list";
  const auto started = server.requests("POST", "/api/v1/chats/secret");
  ASSERT_EQ(started.size(), 1);
  EXPECT_EQ(started.first().object().value("user_id").toInt(), bob);
  EXPECT_EQ(started.first().object().value("pub").toString(), chat.secA);
  // The seed moved from "pub:" to the chat id.
  const QString id = QString::number(chat.id);
  const QJsonObject aliceSlot = a->stored();
  EXPECT_EQ(aliceSlot.keys(), QStringList{id});
  ASSERT_TRUE(aliceSlot.value(id).toString().startsWith("seed:"));
  // mid(5) removes the "seed:" prefix. The seed must give the public key the server has as sec_a,
  // or the initiator could not finish the agreement later.
  const crypto::Key32 aliceSeed = *crypto::toKey32(b64(aliceSlot.value(id).toString().mid(5)));
  EXPECT_EQ(crypto::toBase64(crypto::X25519KeyPair::fromSeed(aliceSeed).publicKey()), chat.secA.toLatin1());

  // Not accepted yet: no key on the initiator.
  EXPECT_FALSE(a->syncNow());
  EXPECT_FALSE(a->secrets.has(chat.id));
  EXPECT_EQ(a->secrets.fingerprint(chat.id), "");

  // One pass is enough for the responder: it makes a seed, posts its public key and derives the
  // key from sec_a.
  EXPECT_TRUE(b->syncNow());
  EXPECT_TRUE(b->secrets.has(chat.id));
  const QString secB = serverChat(chat.id).value("sec_b").toString();
  ASSERT_FALSE(secB.isEmpty());
  EXPECT_EQ(accepts(), 1);

  EXPECT_TRUE(a->syncNow());
  ASSERT_TRUE(a->secrets.has(chat.id));
  EXPECT_FALSE(a->syncNow()) << "a finished key is not agreed again";

  // The key both derived on their own is HKDF(X25519, label, sec_a | sec_b).
  const QByteArray shared = crypto::toByteArray(
      *crypto::x25519(crypto::X25519KeyPair::fromSeed(aliceSeed).secretKey(), *crypto::toKey32(b64(secB))));
  // The initiator's public key goes first on both devices. Were each side to put its own key
  // first, the two results would differ.
  const QByteArray expected =
      crypto::hkdfSha256(shared, "fennick-marrow-sloe-j06", b64(chat.secA) + b64(secB), 32);
  // The finished key takes the place of the seed under the same chat id.
  EXPECT_EQ(a->stored().value(id).toString(), "key:" + crypto::toBase64(expected));
  EXPECT_EQ(b->stored().value(id).toString(), "key:" + crypto::toBase64(expected));

  const QString sealId = a->secrets.idOf(chat.id).value();
  EXPECT_EQ(b->secrets.idOf(chat.id), sealId);
  // The id is the letter s and the first 15 hex digits of the key's SHA-256, 16 characters
  // together. Both sides reach it without exchanging anything more.
  EXPECT_EQ(sealId, "s" + crypto::toHex(crypto::sha256(expected)).left(15));
  // The registry is shared by the whole process, so both devices of this test register the same
  // key under the same id.
  EXPECT_EQ(Seal::keys().value(sealId), expected);
  const QString fingerprint = a->secrets.fingerprint(chat.id);
  EXPECT_EQ(fingerprint, b->secrets.fingerprint(chat.id));
  // Eight groups of four capital hex digits, which is 16 bytes, with single spaces between them.
  EXPECT_TRUE(QRegularExpression("^([0-9A-F]{4} ){7}[0-9A-F]{4}$").match(fingerprint).hasMatch())
      << fingerprint.toStdString();

  const QString sealed = Seal::close(a->secrets.requireKey(chat.id), "hello bob");
  // Opening is given no key, only the sealed text.
  EXPECT_EQ(Seal::open(sealed), "hello bob");
  EXPECT_EQ(
      test::run(Seal::openFileAsync(test::run(Seal::closeFileAsync(b->secrets.requireKey(chat.id), "clip")))),
      "clip");

  // The other devices of both accounts see the chat and never get its key.
  for (Device* other : {a2.get(), b2.get()}) {
    // Two passes, to show that the refusal is stable. a2 has no seed for sec_a, and b2 finds sec_b
    // already filled by another device.
    EXPECT_FALSE(other->syncNow());
    EXPECT_FALSE(other->syncNow());
    EXPECT_FALSE(other->secrets.has(chat.id));
    EXPECT_EQ(other->secrets.idOf(chat.id), std::nullopt);
    EXPECT_EQ(other->secrets.fingerprint(chat.id), "");
    expectOpenElsewhere(other->secrets, chat.id);
  }
  EXPECT_EQ(accepts(), 1) << "a device that was not first never accepts";
}

TEST_F(SecretChatsTest, TheFirstResponderDeviceToAcceptWins) {
  auto a = device(alice);
  auto b = device(bob);
  auto b2 = device(bob, false);
  const Chat chat = test::run(a->secrets.start(bob));

  // Loaded by hand and not through syncNow, because this pass must run on a list fetched before
  // the other device accepts.
  test::run(b2->secrets.load());
  const QList<Chat> stale = b2->fetch();  // sec_b still empty here
  EXPECT_TRUE(b->syncNow());
  // b2 posts its accept from the stale list and is refused: no key, seed kept.
  EXPECT_FALSE(test::run(b2->secrets.sync(stale)));
  // Both accepts reached the server, but only the first was recorded.
  EXPECT_EQ(accepts(), 2);
  EXPECT_TRUE(b2->stored().value(QString::number(chat.id)).toString().startsWith("seed:"));
  // With a fresh list the device sees a sec_b that is not its own. It neither posts again nor
  // derives a key, so the count stays at two.
  EXPECT_FALSE(b2->syncNow());
  EXPECT_FALSE(b2->secrets.has(chat.id));
  EXPECT_EQ(accepts(), 2);

  EXPECT_TRUE(a->syncNow());
  // The initiator agrees with the device whose accept was recorded.
  EXPECT_EQ(a->secrets.fingerprint(chat.id), b->secrets.fingerprint(chat.id));
}

TEST_F(SecretChatsTest, ALostStartAnswerIsClaimedOnTheNextPass) {
  auto a = device(alice);
  auto b = device(bob);
  // Replaces the normal route: the chat is created and then the connection is dropped, so the
  // initiator never learns the chat's id.
  server.routeAuthed("POST", "/api/v1/chats/secret", [this](const test::Request& r, test::User& me) {
    test::addSecretChat(server.store(), me.id, r.object().value("user_id").toInt(),
                        r.object().value("pub").toString());
    return test::Response::drop();
  });
  EXPECT_THROW(test::run(a->secrets.start(bob)), ApiException);
  // With no chat id to file it under, the seed stays under "pub:" and its own public key. It was
  // stored before the request went out, which is why it survives the lost answer.
  const QStringList kept = a->stored().keys();
  ASSERT_EQ(kept.size(), 1);
  EXPECT_TRUE(kept.first().startsWith("pub:"));

  // value(0) gives a default chat when the list is empty, and the next check then stops the test.
  const Chat chat = b->fetch().value(0);
  ASSERT_TRUE(chat.secret);
  EXPECT_EQ("pub:" + chat.secA, kept.first());
  EXPECT_TRUE(b->syncNow());
  // One pass finds the seed by comparing sec_a with the "pub:" name, moves it to the chat id and
  // finishes the key, since sec_b is already there.
  EXPECT_TRUE(a->syncNow());
  EXPECT_EQ(a->stored().keys(), QStringList{QString::number(chat.id)});
  EXPECT_EQ(a->secrets.idOf(chat.id), b->secrets.idOf(chat.id));
}

TEST_F(SecretChatsTest, ARefusedAcceptKeepsTheSeedForTheNextPass) {
  auto a = device(alice);
  auto b = device(bob);
  const Chat chat = test::run(a->secrets.start(bob));
  // The last argument limits the fault to one request, so the retry reaches the real route.
  server.fault("/api/v1/chats/{id}/secret/accept", test::Response::error(500, "busy"), 1);

  EXPECT_FALSE(b->syncNow());
  EXPECT_FALSE(b->secrets.has(chat.id));
  const QString seed = b->stored().value(QString::number(chat.id)).toString();
  EXPECT_TRUE(seed.startsWith("seed:"));
  // The refused accept left nothing on the server, so the chat is still free to be accepted.
  EXPECT_TRUE(serverChat(chat.id).value("sec_b").toString().isEmpty());

  EXPECT_TRUE(b->syncNow());
  const auto posted = server.requests("POST", "/api/v1/chats/{id}/secret/accept");
  ASSERT_EQ(posted.size(), 2);
  // If each attempt made a new seed, an accept that was recorded but answered with an error would
  // leave the device with a seed that does not fit sec_b.
  EXPECT_EQ(posted[0].object().value("pub"), posted[1].object().value("pub")) << "the same seed both times";
  EXPECT_TRUE(a->syncNow());
  EXPECT_EQ(a->secrets.idOf(chat.id), b->secrets.idOf(chat.id));
}

TEST_F(SecretChatsTest, ABadPeerKeyFailsOnlyItsOwnChat) {
  auto b = device(bob);
  const QString zero = QString::fromLatin1(crypto::toBase64(QByteArray(32, '\0')));  // no shared secret
  // Three keys that fail in different ways: text that is not Base64, a key that gives no shared
  // secret, and one cut too short to hold 32 bytes.
  test::addSecretChat(server.store(), alice, bob, "not base64!");
  test::addSecretChat(server.store(), alice, bob, zero);
  test::addSecretChat(server.store(), alice, bob, zero.left(20) + "==");
  auto a = device(alice);
  const Chat good = test::run(a->secrets.start(bob));

  // The pass still reports a new key, so an error in one chat must not end the loop over the
  // others.
  EXPECT_TRUE(b->syncNow());
  EXPECT_TRUE(b->secrets.has(good.id));
  for (const Chat& chat : b->fetch()) {
    if (chat.id != good.id) {
      EXPECT_FALSE(b->secrets.has(chat.id)) << chat.secA.toStdString();
    }
  }
  EXPECT_TRUE(a->syncNow());
  EXPECT_EQ(a->secrets.idOf(good.id), b->secrets.idOf(good.id));
}

TEST_F(SecretChatsTest, OnePassAtATime) {
  auto a = device(alice);
  auto b = device(bob);
  const Chat chat = test::run(a->secrets.start(bob));
  test::run(b->secrets.load());
  const QList<Chat> list = b->fetch();
  // Holds the first accept open, which keeps the first pass running while the second is tried.
  server.fault("/api/v1/chats/{id}/secret/accept", test::Response::stall(), 1);

  // A QCoro task starts when it is called, so this pass is already running before anything waits
  // for it.
  QCoro::Task<bool> first = b->secrets.sync(list);
  ASSERT_TRUE(test::waitUntil([&] { return server.stalledCount() == 1; }));
  // The second pass does not queue behind the first, so a caller cannot take false as proof that
  // the chats are up to date.
  EXPECT_FALSE(test::run(b->secrets.sync(list))) << "a second pass during a pass answers false at once";
  server.releaseStalled(test::Response::error(503, "later"));
  EXPECT_FALSE(test::run(std::move(first)));
  // The failed pass has cleared its mark, so the next one can run and finish the key.
  EXPECT_TRUE(b->syncNow());
  EXPECT_TRUE(b->secrets.has(chat.id));
}

TEST_F(SecretChatsTest, AnUnreadableSlotRefusesUntilItReadsAgain) {
  // Covers an array, plain text, a JSON string, null and a cut object: only a whole JSON object
  // counts as a slot.
  for (const char* bad : {"[1, 2]", "not json", "\"text\"", "null", "{\"12\": "}) {
    auto b = device(bob);
    b->keychain.items.insert(b->secrets.slot(), bad);
    // The load itself does not throw; the state shows in ready().
    test::run(b->secrets.load());
    EXPECT_FALSE(b->secrets.ready()) << bad;
    try {
      test::run(b->secrets.start(alice));
      ADD_FAILURE() << "start went on with " << bad;
    } catch (const ApiException& e) {
      EXPECT_EQ(e.code(), 0);
      EXPECT_EQ(e.error(), "the keys of this device cannot be read right now");
    }
    EXPECT_FALSE(test::run(b->secrets.sync(b->fetch())));

    // An empty object is a readable slot without keys, which differs from an unreadable one.
    // Treating the two alike could overwrite keys that merely failed to read.
    b->keychain.items.insert(b->secrets.slot(), "{}");
    test::run(b->secrets.load());
    EXPECT_TRUE(b->secrets.ready()) << "the next load tries again";
  }
  // Each start was refused on the device, before any request went out.
  EXPECT_TRUE(server.requests("POST", "/api/v1/chats/secret").isEmpty());
}

TEST_F(SecretChatsTest, WritesThatAreNotKept) {
  auto a = device(alice);
  auto b = device(bob);

  // start stops before the server is asked.
  a->keychain.forget = [](const QString&) { return true; };
  try {
    test::run(a->secrets.start(bob));
    ADD_FAILURE() << "no error";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "not kept on this device");
  }
  // A chat started without a kept seed could never get its key on this device, so the write is
  // checked first.
  EXPECT_TRUE(server.requests("POST", "/api/v1/chats/secret").isEmpty());
  a->keychain.forget = nullptr;
  const Chat chat = test::run(a->secrets.start(bob));

  // A responder seed that was not kept is dropped, and no accept goes out for it.
  b->keychain.forget = [](const QString&) { return true; };
  // Posting an accept without a kept seed would fill sec_b for good, and no device could then
  // derive the key after a restart.
  EXPECT_FALSE(b->syncNow());
  EXPECT_EQ(accepts(), 0);

  // A finished key that was not kept stays in use and is saved by the next pass.
  b->keychain.forget = [](const QString& value) { return value.contains("key:"); };
  // The value is the slot's whole JSON, so the write with the seed is kept and the later one with
  // the finished key is lost.
  EXPECT_TRUE(b->syncNow());
  EXPECT_TRUE(b->secrets.has(chat.id));
  EXPECT_TRUE(b->stored().value(QString::number(chat.id)).toString().startsWith("seed:"));
  b->keychain.forget = nullptr;
  // False, since the key is not new, yet the pass still writes it. The result therefore says
  // nothing about whether something was saved.
  EXPECT_FALSE(b->syncNow());
  EXPECT_TRUE(b->stored().value(QString::number(chat.id)).toString().startsWith("key:"));
}

TEST_F(SecretChatsTest, StoredKeysRegisterForChatIdsOnlyAndPerAccount) {
  auto b = device(bob);
  const QString key = "key:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // Only "12" can become a chat key. The others are a seed, a key in bad Base64, two names that
  // are not plain chat ids and a value that is not text; each is passed over without making the
  // slot unreadable.
  b->keychain.items.insert(b->secrets.slot(), QString::fromUtf8(QJsonDocument(QJsonObject{
                                                                                  {"12", key},
                                                                                  {"13", "seed:AAAA"},
                                                                                  {"14", "key:%%%"},
                                                                                  {"x15", key},
                                                                                  {"pub:16", key},
                                                                                  {"17", 17},
                                                                              })
                                                                    .toJson()));
  // Both tasks are started before either is waited for, so the second load meets the first one
  // under way.
  QCoro::Task<> one = b->secrets.load();
  QCoro::Task<> two = b->secrets.load();
  test::run(std::move(one));
  test::run(std::move(two));
  EXPECT_EQ(b->keychain.reads, 1) << "concurrent loads share one read";
  ASSERT_TRUE(b->secrets.ready());

  EXPECT_TRUE(b->secrets.has(12));
  EXPECT_EQ(b->secrets.idOf(12), "s6ffe77d9ff769da");
  // The fingerprint is the start of the same hash as the id above: 630D CD29 66C4 336 are the id's
  // 15 digits in capitals.
  EXPECT_EQ(b->secrets.fingerprint(12), "630D CD29 66C4 3366 9112 5448 BBB2 5B4F");
  for (qint64 other : {13, 14, 15, 16, 17}) {
    EXPECT_FALSE(b->secrets.has(other)) << other;
    EXPECT_EQ(b->secrets.fingerprint(other), "") << other;
  }

  // Another account: its own slot, no chat keys of the first; the registry keeps them.
  b->account.user.id = 99;
  // Nothing was loaded or cleared in between. ready() follows the current account, so the change
  // of user id is enough.
  EXPECT_FALSE(b->secrets.ready());
  // The user id and the server address both go into the slot's name, so equal ids on two servers
  // do not share keys.
  EXPECT_EQ(b->secrets.slot(), "secret:99@" + server.url());
  test::run(b->secrets.load());
  EXPECT_TRUE(b->secrets.ready());
  EXPECT_FALSE(b->secrets.has(12));
  // Registered keys outlive the switch, so text sealed earlier can still be opened, while has()
  // answers for the current account only.
  EXPECT_TRUE(Seal::keys().contains("s6ffe77d9ff769da"));
}

// A switch to an account whose slot cannot be read (keychain refused, file
// broken): the keys of the account before answer no more, so nothing of the
// next account is sealed with them.
TEST_F(SecretChatsTest, KeysAnswerOnlyForTheAccountWhoseSlotIsLoaded) {
  auto a = device(alice);
  const QByteArray key(32, '\x2a');
  const QJsonObject slot{{"12", "key:" + QString::fromLatin1(crypto::toBase64(key))}};
  // Alice gets a readable slot with one key, so that there is something to lose at the switch.
  a->keychain.items.insert(a->secrets.slot(),
                           QString::fromUtf8(QJsonDocument(slot).toJson(QJsonDocument::Compact)));
  test::run(a->secrets.load());
  ASSERT_TRUE(a->secrets.ready());
  ASSERT_TRUE(a->secrets.has(12));
  ASSERT_FALSE(a->secrets.fingerprint(12).isEmpty());

  a->account.user.id = bob;
  // Must follow the change of user id, because slot() now names the second account's slot and only
  // that one should fail.
  a->keychain.failingKeys.insert(a->secrets.slot());
  // The store's file is spoiled as well, so neither the keychain nor the file can supply the slot.
  QFile broken(a->store->filePath());
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("not json");
  broken.close();
  EXPECT_FALSE(a->secrets.ready()) << "another account's slot";
  // Checked before the load, since the old keys would otherwise still answer between the switch
  // and its end.
  EXPECT_FALSE(a->secrets.has(12)) << "before the load too";
  test::run(a->secrets.load());
  EXPECT_FALSE(a->secrets.ready());
  EXPECT_FALSE(a->secrets.has(12));
  EXPECT_EQ(a->secrets.idOf(12), std::nullopt);
  EXPECT_EQ(a->secrets.fingerprint(12), "");
  // requireKey must throw here too; it is what sealing a message relies on.
  expectOpenElsewhere(a->secrets, 12);
}
