// The community engine against the test server and beacon relays on their own
// loopback ports: envelopes byte for byte, the signed roster, beacon calls,
// taking items in, storage per account, and damaged input of every kind.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/pin_io.h"
#include "base/prefs.h"
#include "common/fake_keychain.h"
#include "common/test_support.h"
#include "communities/flock.h"
#include "communities/flock_labels.h"
#include "communities/flock_seal.h"
#include "communities/flock_world.h"
#include "core/api.h"
#include "server/flock_routes.h"
#include "server/test_server.h"

#include "communities/flock_peer.h"

using namespace lk;
using crypto::Key32;
using namespace std::chrono_literals;

namespace {

QString b64(const QByteArray& bytes) {
  return QString::fromLatin1(crypto::toBase64(bytes));
}
QString b64(const Key32& key) {
  return b64(crypto::toByteArray(key));
}
// Takes the decoded value without a check, so it suits text the test itself encoded or the engine
// wrote, not damaged input.
QByteArray unb64(const QString& text) {
  return crypto::fromBase64(QStringView(text)).value();
}
Key32 filled(uint8_t byte) {
  Key32 k;
  k.fill(byte);
  return k;
}
// Text that does not parse gives an empty object, not an error. Calling toArray() on that yields
// an empty list, which lets the waits below poll a preference that has not been written yet.
QJsonValue jsonOf(const QString& text) {
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

// An envelope made here from the primitives, with any signing label: it
// checks the byte layout independently of FlockSeal.
QByteArray envelopeWith(const Key32& recipient, const crypto::Ed25519KeyPair& signer, const QByteArray& body,
                        const QByteArray& label) {
  // Each envelope gets its own ephemeral key pair. The recipient reaches the same secret from its
  // own secret key and the ephemeral public key carried in the head, and both public keys go into
  // the key derivation.
  const auto eph = crypto::X25519KeyPair::fromSeed(crypto::randomKey());
  const Key32 secret = crypto::x25519(eph.secretKey(), recipient).value();
  const QByteArray info = crypto::toByteArray(eph.publicKey()) + crypto::toByteArray(recipient);
  const QByteArray key = crypto::hkdfSha256(crypto::toByteArray(secret), "vorel-tanwick-r01", info, 32);
  // The head is the 4-byte mark and the 32-byte ephemeral key. It travels in the clear but is also
  // passed to the cipher as associated data, so changing any of its 36 bytes makes opening fail.
  const QByteArray head = QByteArray("LKF1") + crypto::toByteArray(eph.publicKey());
  const QByteArray nonce = crypto::randomBytes(12);
  // The signature covers label and body, but the label is not sent. The verifier has to supply it,
  // which is what keeps a signature made for one purpose from passing for another.
  const QByteArray plain = signer.sign(label + body) + body;
  return head + nonce + crypto::aesGcmSeal(key, nonce, plain, head);
}

// One device of one account, as AppState would drive its community.
class Device : public Flock::Owner {
 public:
  // The account key, for example "1@" followed by the server's address, is the suffix of each
  // preference and keychain entry the tests look up. Changing `account` later is how a test
  // switches accounts under a running engine.
  Device(test::TestServer& server, int userId, const QString& token) {
    account = QString::number(userId) + "@" + server.url();
    client = std::make_shared<Api>(server.url(), token);
    user.id = userId;
  }

  QString accountKey() const override { return account; }
  std::shared_ptr<Api> api() const override { return client; }
  std::optional<User> me() const override { return user; }
  bool online() const override { return isOnline; }
  bool onHome() const override { return home; }
  Prefs& prefs() override { return store; }
  Keychain& keychain() override { return *keychainInUse; }
  QString folder() const override { return dir.path(); }
  bool radioUp() const override { return radio; }
  qint64 radioNode() const override { return node; }
  // Null stands for a chat the app does not list. The pointer leads into the hash, so it holds
  // only until `known` is next changed.
  const Chat* chat(qint64 chatId) const override {
    const auto it = known.constFind(chatId);
    return it == known.constEnd() ? nullptr : &*it;
  }
  // Null stands for a chat whose messages are not loaded. The list is handed out for writing: the
  // engine marks shown messages as failed or no longer pending in place, and tests read the result
  // from `histories`.
  QList<Message>* history(qint64 chatId) override {
    const auto it = histories.find(chatId);
    return it == histories.end() ? nullptr : &*it;
  }
  // Notices about other things are let pass, so the counter stays tied to the community's own.
  void notify(Changes what) override {
    if (what.testFlag(Change::Community)) ++communityNotices;
  }
  void arrived(Message message) override { taken.append(message); }
  void changed() override { ++changes; }

  // Reads the preference of the current account, with an empty string when there is none.
  QString stored(const QString& prefix) const { return store.stored<QString>(prefix + account, QString()); }

  QString account;
  std::shared_ptr<Api> client;
  User user;
  bool isOnline = false;
  bool home = true;
  bool radio = false;
  qint64 node = 0;
  QTemporaryDir dir;
  // Has to stay below `dir`, whose path its initializer uses; members are built in the order they
  // are declared.
  Prefs store{dir.filePath("prefs.json")};
  test::FakeKeychain keys;
  // Points at the device's own keychain unless a test puts in another, such as one that refuses
  // writes or one that must outlive the device.
  Keychain* keychainInUse = &keys;
  QHash<qint64, QList<Message>> histories;
  QHash<qint64, Chat> known;  // the app's chat list
  QList<Message> taken;
  int communityNotices = 0;
  int changes = 0;
  // Kept last so that it is built after the members it reaches through Owner and destroyed before
  // them.
  Flock flock{*this};
};

// A member device made here, whose keys the test holds.
struct PeerDevice {
  int user = 0;
  crypto::X25519KeyPair enc = crypto::X25519KeyPair::fromSeed(crypto::randomKey());
  crypto::Ed25519KeyPair sig = crypto::Ed25519KeyPair::fromSeed(crypto::randomKey());

  // Derives the routing tag for items from this device to `recipient`. The recipient gets the same
  // text from its own secret key and this device's public key, since both sides of X25519 arrive
  // at one secret. The recipient's key is hashed in as well, so the tag belongs to one direction.
  QString tagFor(const QByteArray& recipient) const {
    const Key32 to = crypto::toKey32(recipient).value();
    return FlockSeal::tag(crypto::x25519(enc.secretKey(), to).value(), to);
  }
};

class FlockEngineTest : public testing::Test, public test::FlockWorld {
 protected:
  // Gives each test a community with one working beacon. The token must match the relay's own, or
  // the relay answers 401.
  FlockEngineTest() {
    flock.beacons.append(relay.entry());
    flock.token = relay.token;
  }

  // With `second`, a further session of the same user is opened. Its token differs, so the server
  // files that device's keys beside the first device's instead of in place of them.
  std::unique_ptr<Device> device(int userId, bool second = false) {
    test::User& u = *server.store().user(userId);
    const QString token = second ? server.store().openSession(userId, "second").token : u.token;
    return std::make_unique<Device>(server, userId, token);
  }
  // A device of `user` in the roster whose keys the test holds.
  PeerDevice peer(int user) {
    PeerDevice p;
    p.user = user;
    // Session numbers follow the length of the roster's order: with nothing listed yet the first
    // peer gets 1000, the next 1001. A test that adds an entry by hand has to pick a number
    // outside this run.
    const int session = 1000 + int(flock.order.size());
    flock.order.append(session);
    flock.devices.insert(session,
                         test::FlockDevice{user, b64(p.enc.publicKey()), b64(p.sig.publicKey()), {}});
    return p;
  }
  // The roster answer as the server signs it now.
  QJsonObject roster() { return flock.rosterAnswer(); }
  // a's community, loaded with the roster and chat 10 with bob, and bob's message
  // `id` sealed to a waiting on the beacon.
  void bobsMessageOnTheBeacon(Device& a, const char* id, const char* text) {
    // The order matters here. Loading makes a's key, which the tag and the envelope need; bob's
    // device has to be listed before the roster is applied, or a would hold no tag for it. The
    // ASSERT below returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    test::run(a.flock._load());
    PeerDevice b = peer(bob);
    flock.addChat(10, {alice, bob});
    ASSERT_TRUE(test::run(a.flock._useRoster(roster())));
    a.flock.chats = Flock::_parseChats(flock.chats);
    const QByteArray body = FlockSeal::body(FlockSeal::object(id, bob, 10, text, 1));
    relay.add(b.tagFor(a.flock.encPub),
              b64(FlockSeal::sealNow(crypto::toKey32(a.flock.encPub).value(), b.sig, body)));
  }
};

// --- Bodies and envelopes ------------------------------------------------------------

TEST(FlockSealTest, BodiesPadToTheNextBlockOf256) {
  struct Case {
    qsizetype json;
    qsizetype body;
  };
  // Padding adds at least one space, so a JSON that already fills a block moves to the next: the
  // size is (json / 256 + 1) * 256. For 255 that is 256, for 256 it is 512, and for 32256 it is
  // 32512.
  const Case cases[] = {{200, 256}, {255, 256}, {256, 512}, {257, 512}, {32255, 32256}, {32256, 32512}};
  for (const Case& c : cases) {
    // {"v":1,"text":""} is 17 bytes.
    OrderedJson m = OrderedJson::object();
    m.insert("v", 1);
    m.insert("text", QString(c.json - 17, QLatin1Char('a')));
    ASSERT_EQ(m.toBytes().size(), c.json);
    const QByteArray body = FlockSeal::body(m);
    EXPECT_EQ(body.size(), c.body) << c.json;
    EXPECT_TRUE(body.startsWith(m.toBytes()));
    // The filler is spaces behind the JSON, which a JSON parser skips, so no length field is
    // needed to find the end of the text.
    EXPECT_EQ(body.mid(c.json), QByteArray(c.body - c.json, ' '));
  }
}

// A JSON of 32255 bytes pads to 32256. The envelope adds 128 bytes: 4 of mark, 32 of ephemeral
// key, 12 of nonce, 64 of signature and 16 of cipher tag, which makes 32384.
TEST(FlockSealTest, LargestBodySealsToAnEnvelopeOf32384) {
  OrderedJson m = OrderedJson::object();
  m.insert("v", 1);
  m.insert("text", QString(32255 - 17, QLatin1Char('a')));
  const QByteArray body = FlockSeal::body(m);
  ASSERT_EQ(body.size(), FlockSeal::kMaxBody);
  const auto sender = crypto::Ed25519KeyPair::fromSeed(crypto::randomKey());
  const auto recipient = crypto::X25519KeyPair::fromSeed(crypto::randomKey());
  const QByteArray envelope = test::run(FlockSeal::seal(recipient.publicKey(), sender, body));
  EXPECT_EQ(envelope.size(), 32384);
  EXPECT_EQ(envelope.first(4), QByteArray::fromHex("4C4B4631"));
  const auto opened = test::run(FlockSeal::open(envelope, recipient, recipient.publicKey()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->body, body);
}

// The exact bytes are compared because the signature is made over them. A plain QJsonObject would
// sort its keys, so the object is built as OrderedJson. A reply id of 0 means no reply and must
// give the same bytes as leaving the argument out.
TEST(FlockSealTest, MessageObjectKeepsItsKeyOrderAndDropsAReplyOfZero) {
  const QByteArray plain = FlockSeal::object("abcdefghijklmnop", 7, 10, "hi", 123).toBytes();
  EXPECT_EQ(plain,
            R"({"v":1,"id":"abcdefghijklmnop","from":7,"chat":10,"kind":"text","text":"hi","ts":123})");
  EXPECT_EQ(FlockSeal::object("abcdefghijklmnop", 7, 10, "hi", 123, 0).toBytes(), plain);
  EXPECT_TRUE(FlockSeal::object("x", 7, 10, "hi", 123, 5).toBytes().endsWith(R"("ts":123,"reply_to":5})"));
  const QByteArray body = FlockSeal::body(FlockSeal::object("x", 7, 10, "hi", 123));
  EXPECT_TRUE(body.trimmed().endsWith('}'));
  EXPECT_EQ(body.trimmed(), FlockSeal::object("x", 7, 10, "hi", 123).toBytes());
}

// A fixed expected value catches a change in the derivation that a round trip would miss, because
// there both ends would change together and still agree, while devices already in use would not.
TEST(FlockSealTest, RoutingTagOfKnownKeys) {
  EXPECT_EQ(FlockSeal::tag(filled(0x01), filled(0x02)), "a5f7e90244699345c27f30f0898d9b06");
}

// Opening answers nothing instead of throwing, whatever is wrong with the input, since envelopes
// arrive from beacons.
TEST(FlockSealTest, OpenRefusesWrongLengthsAndAnyChangedHeadByte) {
  const auto sender = crypto::Ed25519KeyPair::fromSeed(crypto::randomKey());
  const auto me = crypto::X25519KeyPair::fromSeed(crypto::randomKey());
  const QByteArray body = FlockSeal::body(FlockSeal::object("id", 1, 2, "t", 3));
  const QByteArray envelope = FlockSeal::sealNow(me.publicKey(), sender, body);

  // One size falls a byte short of the 128 bytes that an envelope spends around its body, the
  // other lies a byte above 32768. Both carry the right mark, so it is not the mark that gets them
  // refused.
  for (const qsizetype size : {qsizetype(127), qsizetype(32769)}) {
    QByteArray wrong(size, '\0');
    wrong.replace(0, 4, "LKF1");
    EXPECT_FALSE(test::run(FlockSeal::open(wrong, me, me.publicKey()))) << size;
  }
  // Covers the 36 bytes of the head: bytes 0 to 3 are the mark, 4 to 35 the ephemeral key.
  for (int i = 0; i < 36; ++i) {
    QByteArray changed = envelope;
    changed[i] = char(changed[i] ^ 0x01);
    EXPECT_FALSE(FlockSeal::openNow(changed, me, me.publicKey())) << "byte " << i;
  }
  // Cut at every length: never an answer, never a throw.
  for (qsizetype n = 0; n < envelope.size(); ++n)
    ASSERT_FALSE(FlockSeal::openNow(envelope.first(n), me, me.publicKey())) << n;
  // Another recipient's secret key leads to another shared secret, and the cipher's tag then does
  // not match.
  const auto other = crypto::X25519KeyPair::fromSeed(crypto::randomKey());
  EXPECT_FALSE(FlockSeal::openNow(envelope, other, other.publicKey()));
}

// Opening and verifying are separate steps. openNow() returns body and signature without knowing
// the sender; the caller then verifies with the key it expects. A successful open therefore says
// nothing yet about who wrote the body.
TEST(FlockSealTest, RoundTripVerifiesWithTheMessageLabelOnly) {
  const auto sender = crypto::Ed25519KeyPair::fromSeed(crypto::randomKey());
  const auto me = crypto::X25519KeyPair::fromSeed(crypto::randomKey());
  const QByteArray body = FlockSeal::body(FlockSeal::object("id", 1, 2, "t", 3));
  const auto opened =
      FlockSeal::openNow(FlockSeal::sealNow(me.publicKey(), sender, body), me, me.publicKey());
  ASSERT_TRUE(opened);
  const QByteArray pub = crypto::toByteArray(sender.publicKey());
  EXPECT_TRUE(test::run(FlockSeal::verify(pub, opened->body, opened->signature)));
  // Here the signature is genuine and just the label differs. This is the check that keeps a
  // signed message from being presented as a signed roster.
  EXPECT_FALSE(test::run(FlockSeal::verify(pub, opened->body, opened->signature, flock_labels::roster())));
  // A roster-label signature over the same bytes is no message signature.
  const QByteArray rosterSig = sender.sign(flock_labels::roster() + body);
  EXPECT_FALSE(test::run(FlockSeal::verify(pub, body, rosterSig)));
  // A key or signature of the wrong length must come back as false, not as an exception.
  EXPECT_FALSE(test::run(FlockSeal::verify("short", body, opened->signature)));
  EXPECT_FALSE(test::run(FlockSeal::verify(pub, body, "short")));
  // The envelope made from the primitives opens the same way.
  const QByteArray manual = envelopeWith(me.publicKey(), sender, body, flock_labels::message());
  const auto again = FlockSeal::openNow(manual, me, me.publicKey());
  ASSERT_TRUE(again);
  EXPECT_TRUE(test::run(FlockSeal::verify(pub, again->body, again->signature)));
}

// Two equal labels would let a signature made for one purpose pass for the other. Each label is
// compared with all four, itself included, so exactly one match is expected.
TEST(FlockSealTest, LabelsAreDistinctAscii) {
  const QByteArray labels[] = {flock_labels::kMessage, flock_labels::kRoster, flock_labels::kHello,
                               flock_labels::kAck};
  for (const QByteArray& a : labels) {
    for (char c : a)
      EXPECT_TRUE(c >= 0x21 && c < 0x7f);
    int same = 0;
    for (const QByteArray& b : labels)
      same += a == b;
    EXPECT_EQ(same, 1);
  }
}

// --- The server's side --------------------------------------------------------------

TEST_F(FlockEngineTest, TheServerFilesTheCopyThatSealMade) {
  // The first sync publishes this device's keys and brings back the server's encryption key. Both
  // are asserted before anything is sealed, because the copy is sealed to that key and signed with
  // the published one.
  auto a = device(alice);
  server.store().addChat("group", {alice, bob});
  const int chatId = server.store().chats.rbegin()->first;
  flock.addChat(chatId, {alice, bob});
  test::run(a->flock.sync());
  ASSERT_EQ(flock.devices.size(), 1);
  ASSERT_EQ(a->flock.serverEnc, flock.encPublic());

  const QByteArray body =
      FlockSeal::body(FlockSeal::object("aaaaaaaaaaaaaaaa", alice, chatId, "over the air", 42));
  const Key32 serverKey = crypto::toKey32(a->flock.serverEnc).value();
  const QByteArray copy = test::run(FlockSeal::seal(serverKey, *FlockPeer::sigKeys(a->flock), body));
  OrderedJson ingest = OrderedJson::object();
  // The second item is broken on purpose. The answer names the first alone, so one bad entry does
  // not cost the rest of the batch.
  ingest.insert("items", QJsonArray{b64(copy), QStringLiteral("not base64!")});
  const QJsonValue answer = test::run(a->client->post("/flock/ingest", ingest));
  EXPECT_EQ(answer.toObject().value("filed").toArray(), QJsonArray{"aaaaaaaaaaaaaaaa"});
  const test::Message* filed = server.store().lastMessage(chatId);
  ASSERT_TRUE(filed);
  EXPECT_EQ(filed->text, "over the air");
  EXPECT_EQ(filed->senderId, alice);
  EXPECT_EQ(filed->extra.value("flock_id").toString(), "aaaaaaaaaaaaaaaa");
}

// A record made while the server was away carries a `copy` sealed for the server. sync() hands
// such copies in, drops the records the server reports as filed and leaves the active state.
TEST_F(FlockEngineTest, SyncHandsCopiesInAndFilesWhatTheServerHolds) {
  auto a = device(alice);
  server.store().addChat("group", {alice, bob});
  const int chatId = server.store().chats.rbegin()->first;
  flock.addChat(chatId, {alice, bob});
  test::run(a->flock.sync());
  const QByteArray body = FlockSeal::body(FlockSeal::object("bbbbbbbbbbbbbbbb", alice, chatId, "later", 5));
  const QByteArray copy =
      FlockSeal::sealNow(crypto::toKey32(a->flock.serverEnc).value(), *FlockPeer::sigKeys(a->flock), body);
  a->flock.local.append(QJsonObject{{"id", "bbbbbbbbbbbbbbbb"},
                                    {"chat", chatId},
                                    {"from", alice},
                                    {"text", "later"},
                                    {"ts", 5},
                                    {"copy", b64(copy)}});
  FlockPeer::setActive(a->flock, true);
  test::run(a->flock.sync());
  EXPECT_TRUE(a->flock.local.isEmpty());
  EXPECT_FALSE(a->flock.active());
  EXPECT_EQ(flock.filed, QStringList{"bbbbbbbbbbbbbbbb"});
}

// The server's answer lists what it filed. A record that was handed in but is missing from that
// list counts as refused, while its neighbour from the same batch goes through.
TEST_F(FlockEngineTest, ACopyTheServerRefusesShowsFailedAndIsNotHandedInAgain) {
  auto a = device(alice);
  server.store().addChat("group", {alice, bob});
  const int chatId = server.store().chats.rbegin()->first;
  flock.addChat(chatId, {alice, bob});
  test::run(a->flock.sync());
  // Sealed with a device key of an earlier run, which the server no longer has.
  const auto lost = crypto::Ed25519KeyPair::fromSeed(crypto::randomKey());
  const Key32 serverKey = crypto::toKey32(a->flock.serverEnc).value();
  const QByteArray refusedCopy = FlockSeal::sealNow(
      serverKey, lost, FlockSeal::body(FlockSeal::object("rrrrrrrrrrrrrrrr", alice, chatId, "lost key", 5)));
  const QByteArray goodCopy = FlockSeal::sealNow(
      serverKey, *FlockPeer::sigKeys(a->flock),
      FlockSeal::body(FlockSeal::object("gggggggggggggggg", alice, chatId, "fine", 6)));
  a->flock.local = {QJsonObject{{"id", "rrrrrrrrrrrrrrrr"}, {"chat", chatId}, {"from", alice},
                                {"text", "lost key"}, {"ts", 5}, {"copy", b64(refusedCopy)}},
                    QJsonObject{{"id", "gggggggggggggggg"}, {"chat", chatId}, {"from", alice},
                                {"text", "fine"}, {"ts", 6}, {"copy", b64(goodCopy)}}};
  // The same message as the user sees it in the loaded chat, matched to the record by flockId.
  // Both the record and this shown copy have to change from pending to failed.
  Message shown;
  shown.id = -5;
  shown.chatId = chatId;
  shown.flockId = "rrrrrrrrrrrrrrrr";
  shown.pending = true;
  a->histories.insert(chatId, {shown});
  test::run(a->flock.sync());
  EXPECT_EQ(flock.filed, QStringList{"gggggggggggggggg"});
  ASSERT_EQ(a->flock.local.size(), 1);
  // Losing its copy is what marks the refusal: the record stays so the user can still see the
  // message, but there is nothing left to hand in.
  EXPECT_FALSE(a->flock.local[0].contains("copy"));
  EXPECT_TRUE(a->flock.message(a->flock.local[0]).failed);
  EXPECT_FALSE(a->flock.message(a->flock.local[0]).pending);
  EXPECT_TRUE(a->histories[chatId][0].failed);
  EXPECT_FALSE(a->histories[chatId][0].pending);
  EXPECT_GE(a->changes, 1);

  // Kept failed across a load, and never sent again.
  test::run(a->store.flushed());
  ASSERT_TRUE(test::waitUntil([&] { return jsonOf(a->stored(Flock::kLocalPrefix)).toArray().size() == 1; }));
  // The first sync did post to ingest, so the log is emptied to leave just the second sync's
  // requests for the loop below.
  server.clearLog();
  test::run(a->flock.sync());
  for (const test::Request& r : server.log())
    EXPECT_NE(r.path, "/api/v1/flock/ingest");
}

// An answer without a `filed` list says nothing about what was refused. Treating it as an empty
// list would fail each waiting message, so the record keeps its copy for a later try.
TEST_F(FlockEngineTest, AnIngestAnswerWithoutFiledFailsNothing) {
  auto a = device(alice);
  server.store().addChat("group", {alice, bob});
  const int chatId = server.store().chats.rbegin()->first;
  flock.addChat(chatId, {alice, bob});
  test::run(a->flock.sync());
  a->flock.local = {QJsonObject{{"id", "kkkkkkkkkkkkkkkk"}, {"chat", chatId}, {"copy", "AAAA"}}};
  // The scripted answer stands in for the ingest once, so the contents of the copy above play no
  // part in the result.
  server.fault("/api/v1/flock/ingest", test::Response::json(QJsonObject{}), 1);
  test::run(a->flock.sync());
  ASSERT_EQ(a->flock.local.size(), 1);
  EXPECT_TRUE(a->flock.local[0].contains("copy"));
  EXPECT_FALSE(a->flock.message(a->flock.local[0]).failed);
}

TEST_F(FlockEngineTest, OnlyPostableCommunityChatsThatAreNotSecretCarry) {
  auto a = device(alice);
  test::run(a->flock._load());
  peer(bob);
  ASSERT_TRUE(test::run(a->flock._useRoster(roster())));
  // Put in directly, past the server: chat 10 may be posted to, chat 11 may not. ready() is
  // asserted next so that a refusal below comes from the chat and not from a half-loaded
  // community.
  a->flock.chats = {{10, FlockChat{{alice, bob}, true}}, {11, FlockChat{{alice, bob}, false}}};
  ASSERT_TRUE(a->flock.ready());
  struct Case {
    const char* name;
    qint64 chat;
    std::optional<bool> secret;  // as the app lists the chat; none: not listed
    bool carries;
  };
  const Case cases[] = {
      {"a postable chat", 10, std::nullopt, true},
      {"listed, not secret", 10, false, true},
      {"a secret chat", 10, true, false},
      {"post false", 11, false, false},
      {"not a community chat", 12, false, false},
  };
  for (const Case& c : cases) {
    a->known.clear();
    // A chat the app does not list is still carried, as the first case shows; it takes an entry
    // that says secret to forbid it. The list is cleared for each case so that no earlier entry
    // answers for it.
    if (c.secret) {
      Chat listed;
      listed.id = c.chat;
      listed.secret = *c.secret;
      a->known.insert(c.chat, listed);
    }
    EXPECT_EQ(a->flock.canCarry(c.chat), c.carries) << c.name;
  }
  a->known.clear();
  // The chat is still good, but with the radio down and no beacon there is no way left to send.
  a->flock.beacons.clear();
  EXPECT_FALSE(a->flock.canCarry(10)) << "no beacon and no radio";
}

// --- Roster --------------------------------------------------------------------------

TEST_F(FlockEngineTest, FirstRosterPinsItsKeyAndAnotherKeyIsRefused) {
  auto a = device(alice);
  test::run(a->flock._load());
  peer(bob);
  flock.beacons = QJsonArray{"https://one.example"};
  EXPECT_TRUE(test::run(a->flock._useRoster(roster())));
  EXPECT_EQ(a->stored(Flock::kPinPrefix), b64(flock.signing.publicKey()));
  const QString savedRoster = a->keys.items.value(Flock::kRosterPrefix + a->account);
  EXPECT_FALSE(savedRoster.isEmpty());

  // The second roster is signed with a different key and differs in beacons and community, so a
  // partial take-over would show in one of the values below. The pin, the saved roster and the
  // state in memory must all stay as the first roster left them.
  flock.signWithSecond = true;
  flock.beacons = QJsonArray{"https://two.example"};
  flock.community = "another-community";
  EXPECT_FALSE(test::run(a->flock._useRoster(roster())));
  EXPECT_EQ(a->flock.beacons, QStringList{"https://one.example"});
  EXPECT_EQ(a->flock.community, "cmty-test-0001");
  EXPECT_EQ(a->keys.items.value(Flock::kRosterPrefix + a->account), savedRoster);
  EXPECT_EQ(a->stored(Flock::kPinPrefix), b64(flock.signing.publicKey()));
}

// Each case uses a fresh device with nothing pinned, because a first roster is the one taken on
// trust of its own key. Even then it has to be refused without leaving a pin or a saved roster
// behind.
TEST_F(FlockEngineTest, RosterOfAnotherVersionOrWithABadSignatureChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(QJsonObject&)> answer;
  };
  // Two cases carry no function because the loop builds them by name: the version is set before
  // the server signs, so that roster's signature is good, and the label case is signed again with
  // the right key.
  const Case cases[] = {
      {"v 2", {}},
      {"signature of another roster",
       [](QJsonObject& a) {
         QByteArray sig = unb64(a.value("sig").toString());
         sig[0] = char(sig[0] ^ 1);
         a.insert("sig", b64(sig));
       }},
      {"signed with the message label", {}},
  };
  for (const Case& c : cases) {
    auto a = device(alice);
    test::run(a->flock._load());
    flock.version = std::string(c.name) == "v 2" ? 2 : 1;
    QJsonObject answer = roster();
    if (std::string(c.name) == "signed with the message label") {
      const QByteArray bytes = unb64(answer.value("roster").toString());
      answer.insert("sig", b64(flock.signing.sign(flock_labels::message() + bytes)));
    }
    if (c.answer) c.answer(answer);
    EXPECT_FALSE(test::run(a->flock._useRoster(answer))) << c.name;
    EXPECT_TRUE(a->flock.community.isEmpty()) << c.name;
    EXPECT_FALSE(a->keys.items.contains(Flock::kRosterPrefix + a->account)) << c.name;
    EXPECT_FALSE(a->store.contains(Flock::kPinPrefix + a->account)) << c.name;
  }
  flock.version = 1;
}

TEST_F(FlockEngineTest, RosterRadiosTagsAndBeaconTexts) {
  auto a = device(alice);
  // Set before the sync so that the device's own radio number is in place when the roster is
  // applied. One of carol's devices below gets the same number.
  a->node = 77;
  test::run(a->flock.sync());  // alice's own device in the roster
  auto second = device(alice, true);
  test::run(second->flock.sync());  // alice's second device
  PeerDevice b = peer(bob);
  PeerDevice quiet = peer(carol);
  PeerDevice same = peer(carol);
  PeerDevice unknown = peer(carol);
  auto radioOf = [&](const PeerDevice& p) -> std::optional<qint64>& {
    for (test::FlockDevice& d : flock.devices) {
      if (d.enc == b64(p.enc.publicKey())) return d.radio;
    }
    throw std::logic_error("no such device");
  };
  // The three numbers cover a usable radio, a zero and a clash with a's own number; carol's last
  // device reports none at all.
  radioOf(b) = 42;
  radioOf(quiet) = 0;
  radioOf(same) = 77;
  Q_UNUSED(unknown);
  flock.beacons = QJsonArray{42, "https://b.example"};

  ASSERT_TRUE(test::run(a->flock._useRoster(roster())));
  EXPECT_EQ(a->flock.beacons, (QStringList{"42", "https://b.example"}));
  // Of the four peers just bob's 42 is a reachable node: 0 is no address, and 77 is the device's
  // own.
  EXPECT_EQ(a->flock.nodes, (QHash<QString, qint64>{{b64(b.enc.publicKey()), 42}}));
  const auto& nums = FlockPeer::radioNums(a->flock);
  // The raw numbers are kept apart from the usable nodes: 0 and 77 are still recorded here, and a
  // device that gave no number has no entry at all.
  EXPECT_EQ(nums.value(b64(quiet.enc.publicKey()), -1), 0);
  EXPECT_EQ(nums.value(b64(same.enc.publicKey()), -1), 77);
  EXPECT_FALSE(nums.contains(b64(unknown.enc.publicKey())));

  const auto& tags = FlockPeer::tags(a->flock);
  // The roster holds six devices: alice's two, bob's one and carol's three. Leaving out the own
  // one gives five.
  EXPECT_EQ(tags.size(), 5);  // every device but the own one
  const QString ownTag = FlockSeal::tag(
      crypto::x25519(FlockPeer::encKeys(a->flock)->secretKey(), crypto::toKey32(a->flock.encPub).value())
          .value(),
      crypto::toKey32(a->flock.encPub).value());
  EXPECT_FALSE(tags.contains(ownTag));
  // Worked out from the second device's side, with its secret key and a's public key. Finding it
  // in a's table shows that both ends arrive at the same tag.
  const QString secondTag = FlockSeal::tag(crypto::x25519(FlockPeer::encKeys(*&second->flock)->secretKey(),
                                                          crypto::toKey32(a->flock.encPub).value())
                                               .value(),
                                           crypto::toKey32(a->flock.encPub).value());
  ASSERT_TRUE(tags.contains(secondTag));
  EXPECT_EQ(tags.value(secondTag).user, alice);
  EXPECT_EQ(crypto::toByteArray(tags.value(secondTag).sig), second->flock.sigPub);
  const QString bobTag = b.tagFor(a->flock.encPub);
  ASSERT_TRUE(tags.contains(bobTag));
  EXPECT_EQ(tags.value(bobTag).user, bob);
  // Members are people, not devices: six devices make three members. The own device gets no tag
  // but is still counted under alice.
  EXPECT_EQ(a->flock.members.size(), 3);
  EXPECT_EQ(a->flock.members[0].id, alice);
  EXPECT_EQ(a->flock.members[0].devices.size(), 2);
}

// The test is for the JSON value false, not for something that looks false: 0 and the text "false"
// both leave posting allowed, as does a missing key.
TEST(FlockChatsTest, OnlyPostFalseForbidsPosting) {
  struct Case {
    const char* entry;
    bool post;
  };
  const Case cases[] = {{R"({"id":1,"members":[1,2]})", true},
                        {R"({"id":1,"members":[1,2],"post":true})", true},
                        {R"({"id":1,"members":[1,2],"post":false})", false},
                        {R"({"id":1,"members":[1,2],"post":0})", true},
                        {R"({"id":1,"members":[1,2],"post":"false"})", true}};
  for (const Case& c : cases) {
    const QJsonArray list{QJsonDocument::fromJson(c.entry).object()};
    const auto chats = Flock::_parseChats(list);
    ASSERT_TRUE(chats.contains(1)) << c.entry;
    EXPECT_EQ(chats.value(1).post, c.post) << c.entry;
    EXPECT_EQ(chats.value(1).members, (QList<qint64>{1, 2}));
  }
  // A list is required. Another shape throws, and the caller decides what to do with it.
  EXPECT_THROW(Flock::_parseChats(QJsonObject{}), JsonTypeError);
}

TEST_F(FlockEngineTest, DamagedRostersAreRefusedWholeAndNeverCrash) {
  struct Case {
    const char* name;
    // `edit` changes the roster while the server side makes its answer, and `answer` changes the
    // finished answer. The first kind reaches the checks on the content, the second those on
    // encoding, key and signature.
    std::function<void(QJsonObject& roster)> edit;
    std::function<void(QJsonObject& answer)> answer;
  };
  const Case cases[] = {
      {"roster not Base64", {}, [](QJsonObject& a) { a.insert("roster", "@@@"); }},
      {"key not Base64", {}, [](QJsonObject& a) { a.insert("key", "***"); }},
      {"key of 31 bytes", {}, [](QJsonObject& a) { a.insert("key", b64(QByteArray(31, 'k'))); }},
      {"signature not Base64", {}, [](QJsonObject& a) { a.insert("sig", "!"); }},
      {"members not a list", [](QJsonObject& r) { r.insert("members", QJsonObject{}); }, {}},
      {"device key of 31 bytes",
       [](QJsonObject& r) {
         r.insert("members", QJsonArray{QJsonObject{
                                 {"id", 2},
                                 {"devices", QJsonArray{QJsonObject{{"enc", b64(QByteArray(31, 'e'))},
                                                                    {"sig", b64(QByteArray(32, 's'))}}}}}});
       },
       {}},
      {"device key not Base64",
       [](QJsonObject& r) {
         r.insert("members",
                  QJsonArray{QJsonObject{
                      {"id", 2}, {"devices", QJsonArray{QJsonObject{{"enc", "??"}, {"sig", "??"}}}}}});
       },
       {}},
      {"server key missing", [](QJsonObject& r) { r.remove("server_enc"); }, {}},
  };
  for (const Case& c : cases) {
    auto a = device(alice);
    test::run(a->flock._load());
    flock.edit = c.edit;
    QJsonObject answer = roster();
    if (c.answer) c.answer(answer);
    bool applied = false;
    // Refusing may show as false or as an exception; both are accepted. What counts is below:
    // neither community, members nor a saved roster may remain, even if the damage sits deep
    // inside the member list.
    try {
      applied = test::run(a->flock._useRoster(answer));
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(applied) << c.name;
    EXPECT_TRUE(a->flock.community.isEmpty()) << c.name;
    EXPECT_TRUE(a->flock.members.isEmpty()) << c.name;
    EXPECT_FALSE(a->keys.items.contains(Flock::kRosterPrefix + a->account)) << c.name;
    // sync passes over the same roster from the server.
    if (c.edit) {
      // run() rethrows what the task threw, so this line also checks that a damaged roster does
      // not escape from sync().
      test::run(a->flock.sync());
      EXPECT_TRUE(a->flock.community.isEmpty()) << c.name;
    }
  }
  flock.edit = {};
}

TEST_F(FlockEngineTest, ADeviceKeyTheWrapperRefusesGetsNoTag) {
  auto a = device(alice);
  test::run(a->flock._load());
  PeerDevice b = peer(bob);
  const int session = 5000;
  // Added by hand because peer() makes proper keys only. It takes a session number well away from
  // those that peer() gives out.
  flock.order.append(session);
  flock.devices.insert(session, test::FlockDevice{bob, b64(Key32{}), b64(b.sig.publicKey()), {}});
  ASSERT_TRUE(test::run(a->flock._useRoster(roster())));
  // One unusable device key does not cost the whole roster. bob's entry keeps both devices, but
  // just the one made by peer() gets a tag, so nothing is looked for under the other.
  EXPECT_EQ(FlockPeer::tags(a->flock).size(), 1);
  EXPECT_TRUE(FlockPeer::tags(a->flock).contains(b.tagFor(a->flock.encPub)));
  EXPECT_EQ(a->flock.members.value(0).devices.size(), 2);
}

// --- Beacons ---------------------------------------------------------------------------

TEST_F(FlockEngineTest, GetGoesToTheBaseAddressWithBearerTagsAndCursor) {
  test::BeaconRelay tls(flock.token, test::ServerOptions{.tls = true});
  auto a = device(alice);
  test::run(a->flock._load());
  PeerDevice b = peer(bob);
  const QString base = tls.server().url();
  // The entry is spelled awkwardly on purpose, with two extra slashes and the fingerprint in
  // capitals. The request must still reach the plain base address, and the pinned client is filed
  // under the lower-case form.
  flock.beacons = QJsonArray{base + "//#" + tls.fingerprint().toUpper()};
  ASSERT_EQ(tls.fingerprint().size(), 64);
  ASSERT_TRUE(test::run(a->flock._useRoster(roster())));
  test::run(a->flock._poll());

  const auto gets = tls.server().requests("POST", "/beacon/v1/{c}/get");
  ASSERT_EQ(gets.size(), 1);
  EXPECT_EQ(gets[0].path, "/beacon/v1/cmty-test-0001/get");
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer beacon-token-1");
  EXPECT_EQ(gets[0].header("Content-Type"), "application/json");
  // Compared as bytes: one tag, because bob's is the single other device, and a cursor of 0
  // because this relay has not been asked before.
  EXPECT_EQ(gets[0].body, "{\"tags\":[\"" + b.tagFor(a->flock.encPub).toLatin1() + "\"],\"since\":0}");
  EXPECT_EQ(FlockPeer::pinned(a->flock).keys(), QStringList{tls.fingerprint()});
}

TEST_F(FlockEngineTest, PinnedClientsByFingerprintAndTheDefaultClient) {
  test::BeaconRelay tls(flock.token, test::ServerOptions{.tls = true});
  auto a = device(alice);
  test::run(a->flock._load());
  // _beacon() takes its path and its bearer token from these two fields, so setting them is enough
  // and no roster has to be applied.
  a->flock.community = flock.community;
  a->flock.token = flock.token;
  const QString url = tls.server().url();
  struct Case {
    QString entry;
    bool passes;
  };
  // The certificate passes only when its fingerprint is named. Without one, or with an empty one
  // after the "#", the default client is used and does not accept it; a fingerprint that does not
  // match fails as well.
  const Case cases[] = {
      {url + "#" + tls.fingerprint(), true},
      {url + "/#" + tls.fingerprint().toUpper(), true},
      {url, false},
      {url + "#", false},
      {url + "#" + QString(64, QLatin1Char('0')), false},
  };
  for (const Case& c : cases) {
    bool passed = true;
    try {
      test::run(a->flock._beacon(c.entry, "put", OrderedJson(QJsonObject{{"items", QJsonArray{}}})));
    } catch (const std::exception&) {
      passed = false;
    }
    EXPECT_EQ(passed, c.passes) << c.entry.toStdString();
  }
  // Five entries leave two pinned clients. The first two differ in a slash and in letter case but
  // name one fingerprint, the middle two name none, and the last adds its own.
  EXPECT_EQ(FlockPeer::pinned(a->flock).size(), 2);  // the relay's and the zero fingerprint
  EXPECT_TRUE(FlockPeer::pinned(a->flock).contains(tls.fingerprint()));
  EXPECT_TRUE(FlockPeer::client(a->flock));
  // A plain relay through "…#" takes the default client.
  EXPECT_NO_THROW(test::run(
      a->flock._beacon(relay.entry() + "#", "put", OrderedJson(QJsonObject{{"items", QJsonArray{}}}))));
  EXPECT_EQ(FlockPeer::pinned(a->flock).size(), 2);
}

// The 201 carries a well-formed list of items and is refused all the same, so the status is judged
// before the body. The status number is part of the error text.
TEST_F(FlockEngineTest, AnyStatusButTwoHundredFails) {
  auto a = device(alice);
  test::run(a->flock._load());
  a->flock.community = flock.community;
  a->flock.token = flock.token;
  relay.server().fault("/beacon/v1/{c}/get", test::Response::json(QJsonObject{{"items", QJsonArray{}}}, 201));
  try {
    test::run(a->flock._beacon(relay.entry(), "get", OrderedJson(QJsonObject{})));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "beacon 201");
  }
  // The relay compares the bearer token with its own, so a wrong one gives 401 without any
  // scripted fault.
  a->flock.token = "wrong";
  try {
    test::run(a->flock._beacon(relay.entry(), "put", OrderedJson(QJsonObject{})));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "beacon 401");
  }
}

// The limit runs on the app clock, which the test holds still, so the 12 seconds pass without real
// waiting.
TEST_F(FlockEngineTest, ABeaconThatTakesNoAnswerIn12SecondsFails) {
  auto a = device(alice);
  test::run(a->flock._load());
  a->flock.community = flock.community;
  a->flock.token = flock.token;
  relay.server().fault("/beacon/v1/{c}/get", test::Response::stall());
  bool failed = false;
  bool done = false;
  auto call = [&]() -> QCoro::Task<> {
    try {
      co_await a->flock._beacon(relay.entry(), "get", OrderedJson(QJsonObject{}));
    } catch (const std::exception&) {
      failed = true;
    }
    done = true;
  };
  detached(call());
  // The clock is moved only once the relay holds the request. Before that the call might not be
  // waiting yet, and the advance would prove nothing.
  ASSERT_TRUE(test::waitUntil([&] { return relay.server().stalledCount() == 1; }));
  manual.advance(11'999);
  // Gives a timeout that came too early a little real time to show itself. At 11999 ms the call
  // must still be open; one more millisecond ends it.
  test::processEvents(50ms);
  EXPECT_FALSE(done);
  manual.advance(1);
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_TRUE(failed);
}

TEST_F(FlockEngineTest, ARecordTwoOfThreeBeaconsRefuseIsStillPut) {
  test::BeaconRelay failing(flock.token);
  failing.server().fault("/beacon/v1/{c}/put", test::Response::error(500, "down"));
  test::BeaconRelay gone(flock.token);
  // The address is read while the server is still up, then the server goes away, so the entry
  // leads to a port where nobody answers.
  const QString goneEntry = gone.entry();
  gone.server().goAway();
  auto a = device(alice);
  test::run(a->flock._load());
  // The two failing beacons come first, so the working one is reached only if neither an error
  // status nor a refused connection ends the round.
  flock.beacons = QJsonArray{failing.entry(), goneEntry, relay.entry()};
  ASSERT_TRUE(test::run(a->flock._useRoster(roster())));
  const QJsonArray items{QJsonObject{{"tag", "00112233445566778899aabbccddeeff"}, {"data", "AAAA"}}};
  a->flock.local.append(
      QJsonObject{{"id", "r1"}, {"chat", 1}, {"from", alice}, {"text", "x"}, {"ts", 1}, {"items", items}});
  a->histories.insert(1, {});
  Message pendingCopy;
  pendingCopy.id = -5;
  pendingCopy.chatId = 1;
  pendingCopy.flockId = "r1";
  pendingCopy.pending = true;
  a->histories[1].append(pendingCopy);
  EXPECT_TRUE(test::run(a->flock._put(a->flock.local[0])));
  // One beacon taking the record is enough. Removing `items` is what marks it as sent, and with
  // them gone a later tick has nothing to put again.
  EXPECT_FALSE(a->flock.local[0].contains("items"));
  EXPECT_EQ(relay.items.size(), 1);

  // The same through the re-put of a tick: the loaded copy stops being pending.
  a->flock.local[0].insert("items", items);
  test::run(a->flock._retry());
  EXPECT_FALSE(a->flock.local[0].contains("items"));
  EXPECT_FALSE(a->histories[1][0].pending);
  // One change in total: the direct _put() above did not report any, and _retry() reported the
  // message it took out of pending.
  EXPECT_EQ(a->changes, 1);

  // Nobody takes it: it keeps its items.
  relay.server().fault("/beacon/v1/{c}/put", test::Response::error(503, "busy"));
  a->flock.local[0].insert("items", items);
  EXPECT_FALSE(test::run(a->flock._put(a->flock.local[0])));
  EXPECT_TRUE(a->flock.local[0].contains("items"));
}

// A cursor that went backwards would fetch old items again, so it moves forward only. It is filed
// under the entry exactly as the roster spells it, here with a trailing slash.
TEST_F(FlockEngineTest, CursorsOnlyGrowAndAreStoredByEntryAsSpelled) {
  auto a = device(alice);
  test::run(a->flock._load());
  peer(bob);
  const QString entry = relay.entry() + "/";
  flock.beacons = QJsonArray{entry};
  ASSERT_TRUE(test::run(a->flock._useRoster(roster())));
  struct Step {
    QJsonObject answer;
    qint64 cursor;
  };
  // The first answer sets 5. After it come a smaller number, a missing one, a number sent as text,
  // a negative one, and a larger one beside items that are no list; none of these moves it.
  const Step steps[] = {
      {QJsonObject{{"items", QJsonArray{}}, {"next", 5}}, 5},
      {QJsonObject{{"items", QJsonArray{}}, {"next", 3}}, 5},
      {QJsonObject{{"items", QJsonArray{}}}, 5},
      {QJsonObject{{"items", QJsonArray{}}, {"next", "9"}}, 5},
      {QJsonObject{{"items", QJsonArray{}}, {"next", -1}}, 5},
      {QJsonObject{{"items", QJsonObject{}}, {"next", 8}}, 5},
  };
  for (const Step& s : steps) {
    relay.getAnswer = test::Response::json(s.answer);
    test::run(a->flock._poll());
    EXPECT_EQ(a->flock.cursors.value(entry), s.cursor) << QJsonDocument(s.answer).toJson().toStdString();
  }
  const auto gets = relay.server().requests("POST", "/beacon/v1/{c}/get");
  ASSERT_EQ(gets.size(), 6);
  // The second request has to ask from 5, which shows that the cursor is used and not just stored.
  EXPECT_EQ(gets[1].json.toObject().value("since").toInteger(), 5);
  test::run(a->flock._saveLocal());
  EXPECT_EQ(jsonOf(a->stored(Flock::kCursorsPrefix)).toObject(), (QJsonObject{{entry, 5}}));
}

// A device gets no tag for itself, so a community of one has nothing to ask for. The beacon list
// is asserted to be filled, which leaves the missing tags as the reason for the silence.
TEST_F(FlockEngineTest, NoGetWithoutTags) {
  auto a = device(alice);
  test::run(a->flock.sync());  // only the own device in the roster
  ASSERT_FALSE(a->flock.beacons.isEmpty());
  ASSERT_TRUE(FlockPeer::tags(a->flock).isEmpty());
  test::run(a->flock._poll());
  EXPECT_TRUE(relay.server().requests("POST", "/beacon/v1/{c}/get").isEmpty());
}

TEST_F(FlockEngineTest, MalformedBeaconAnswersArePassedOver) {
  auto a = device(alice);
  test::run(a->flock._load());
  peer(bob);
  test::BeaconRelay good(flock.token);
  // The bad relay stands first, so the good one is asked only if the poll carries on after each
  // failure.
  flock.beacons = QJsonArray{relay.entry(), good.entry()};
  ASSERT_TRUE(test::run(a->flock._useRoster(roster())));
  // In turn: a body that is not JSON, items that are not a list, an answer that is not an object,
  // and a proper list whose three entries are all unusable.
  const test::Response answers[] = {
      test::Response::raw(200, "not json"),
      test::Response::json(QJsonObject{{"items", "none"}, {"next", 4}}),
      test::Response::json(QJsonArray{1, 2}),
      test::Response::json(
          QJsonObject{{"items", QJsonArray{QJsonObject{{"data", "AAAA"}}, 7, "x"}}, {"next", 2}}),
  };
  for (const test::Response& r : answers) {
    relay.getAnswer = r;
    test::run(a->flock._poll());
    EXPECT_TRUE(a->flock.local.isEmpty());
  }
  EXPECT_EQ(a->flock.cursors.value(relay.entry()), 2);  // only the answer with a list of items moved it
  // The second beacon was asked each time.
  EXPECT_EQ(good.server().requests("POST", "/beacon/v1/{c}/get").size(), 4);
}

// --- Taking items in ---------------------------------------------------------------------

class FlockTakeTest : public FlockEngineTest {
 protected:
  // ASSERT macros return from the function they stand in, which a constructor does not allow, so
  // the outcome of the roster goes into `applied` and tests assert it first. The device is loaded
  // before anything else because its key is needed for tags and envelopes.
  FlockTakeTest() {
    a = device(alice);
    test::run(a->flock._load());
    b = peer(bob);
    flock.addChat(10, {alice, bob});
    flock.addChat(11, {alice, carol});
    ASSERT_TRUE_NO_RETURN();
  }
  // Checks nothing itself, whatever its name suggests: it applies the current roster, keeps the
  // result in `applied` and sets the chats from the server's list.
  void ASSERT_TRUE_NO_RETURN() {
    applied = test::run(a->flock._useRoster(roster()));
    a->flock.chats = Flock::_parseChats(flock.chats);
  }
  // Pads raw bytes without parsing them, so that damaged JSON can be sealed and signed properly
  // and gets as far as the checks behind the signature.
  QByteArray bodyOf(const QByteArray& json) { return FlockSeal::pad(json); }
  QByteArray goodJson(const QString& id = "cccccccccccccccc") {
    return FlockSeal::object(id, bob, 10, "hello", 99, 3).toBytes();
  }
  // With the defaults this is a good item from bob to a. Each argument spoils one layer: the
  // recipient, the signing key or the label. The tag stays the one from bob to a even for another
  // recipient, so such an item is not dropped at the tag but reaches the opening.
  QJsonObject item(const QByteArray& body, std::optional<Key32> to = std::nullopt,
                   const crypto::Ed25519KeyPair* signer = nullptr,
                   QByteArray label = flock_labels::message()) {
    const Key32 recipient = to.value_or(crypto::toKey32(a->flock.encPub).value());
    const QByteArray env = envelopeWith(recipient, signer ? *signer : b.sig, body, label);
    return QJsonObject{{"tag", b.tagFor(a->flock.encPub)}, {"data", b64(env)}};
  }

  std::unique_ptr<Device> a;
  PeerDevice b;
  bool applied = false;
};

TEST_F(FlockTakeTest, EachBadItemIsDroppedAlone) {
  ASSERT_TRUE(applied);
  const auto stranger = crypto::Ed25519KeyPair::fromSeed(crypto::randomKey());
  const Key32 elsewhere = crypto::X25519KeyPair::fromSeed(crypto::randomKey()).publicKey();
  auto withJson = [&](const char* json) { return item(bodyOf(json)); };
  // Marks one id as already met, for the last case, whose item is otherwise in order.
  a->flock.seen.insert("seenseenseenseen");
  struct Case {
    const char* name;
    QJsonObject item;
  };
  QJsonObject unknownTag = item(bodyOf(goodJson()));
  unknownTag.insert("tag", "00000000000000000000000000000000");
  QJsonObject badBase64 = item(bodyOf(goodJson()));
  badBase64.insert("data", "not*base64");
  QJsonObject dataNumber = item(bodyOf(goodJson()));
  dataNumber.insert("data", 5);
  QByteArray nonUtf8 = goodJson();
  // The two bytes put into the text cannot occur in UTF-8. The replacement happens before sealing,
  // so cipher and signature are both good and the text decoding has to catch it.
  nonUtf8.replace("hello", "hel\xff\xfeo");
  // Each item differs from a good one in a single respect. For example, `from` 3 arrives under
  // bob's tag although bob is user 2, and chat 11 exists but has just alice and carol as members.
  const Case cases[] = {
      {"unknown tag", unknownTag},
      {"bad Base64", badBase64},
      {"data not text", dataNumber},
      {"sealed to another device", item(bodyOf(goodJson()), elsewhere)},
      {"signed by another device", item(bodyOf(goodJson()), std::nullopt, &stranger)},
      {"roster-label signature", item(bodyOf(goodJson()), std::nullopt, nullptr, flock_labels::roster())},
      {"non-UTF-8", item(bodyOf(nonUtf8))},
      {"JSON array", withJson("[1,2,3]")},
      {"not JSON", withJson("{\"v\":1,")},
      {"v 2",
       withJson(R"({"v":2,"id":"dddddddddddddddd","from":2,"chat":10,"kind":"text","text":"x","ts":1})")},
      {"kind photo",
       withJson(R"({"v":1,"id":"dddddddddddddddd","from":2,"chat":10,"kind":"photo","text":"x","ts":1})")},
      {"from not the tag's member",
       withJson(R"({"v":1,"id":"dddddddddddddddd","from":3,"chat":10,"kind":"text","text":"x","ts":1})")},
      {"unknown chat",
       withJson(R"({"v":1,"id":"dddddddddddddddd","from":2,"chat":999,"kind":"text","text":"x","ts":1})")},
      {"sender not a member",
       withJson(R"({"v":1,"id":"dddddddddddddddd","from":2,"chat":11,"kind":"text","text":"x","ts":1})")},
      {"chat as text",
       withJson(R"({"v":1,"id":"dddddddddddddddd","from":2,"chat":"10","kind":"text","text":"x","ts":1})")},
      {"id as number", withJson(R"({"v":1,"id":5,"from":2,"chat":10,"kind":"text","text":"x","ts":1})")},
      {"text as number",
       withJson(R"({"v":1,"id":"dddddddddddddddd","from":2,"chat":10,"kind":"text","text":5,"ts":1})")},
      {"seen id",
       withJson(R"({"v":1,"id":"seenseenseenseen","from":2,"chat":10,"kind":"text","text":"x","ts":1})")},
  };
  // from 2 is bob in this store.
  ASSERT_EQ(bob, 2);
  for (const Case& c : cases) {
    EXPECT_FALSE(test::run(a->flock._take(c.item))) << c.name;
    EXPECT_TRUE(a->flock.local.isEmpty()) << c.name;
    EXPECT_TRUE(a->taken.isEmpty()) << c.name;
  }
  // Still the one id planted above. A dropped item must not mark its id as seen, or a bad item
  // could keep the real message with that id from being taken later.
  EXPECT_EQ(a->flock.seen.size(), 1);

  const QJsonObject good = item(bodyOf(goodJson()));
  EXPECT_TRUE(test::run(a->flock._take(good)));
  ASSERT_EQ(a->flock.local.size(), 1);
  // A taken record has neither `copy` nor `items`: it came from someone else, so there is nothing
  // to hand in or to put. The reply id is kept as `reply`, not under the name it has in the
  // message.
  EXPECT_EQ(a->flock.local[0], (QJsonObject{{"id", "cccccccccccccccc"},
                                            {"chat", 10},
                                            {"from", bob},
                                            {"text", "hello"},
                                            {"ts", 99},
                                            {"reply", 3}}));
  ASSERT_EQ(a->taken.size(), 1);
  EXPECT_EQ(a->taken[0].flockId, "cccccccccccccccc");
  EXPECT_EQ(a->taken[0].senderId, bob);
  EXPECT_EQ(a->taken[0].id, -1'000'000'000);
  // The same item again fails on its id alone, since everything else about it was accepted a
  // moment ago.
  EXPECT_FALSE(test::run(a->flock._take(good)));
  EXPECT_EQ(a->flock.local.size(), 1);
  EXPECT_EQ(a->taken.size(), 1);
}

TEST_F(FlockTakeTest, PollTakesTheGoodItemAmongBadOnesOnceAndSaves) {
  ASSERT_TRUE(applied);
  QJsonObject unknownTag = item(bodyOf(goodJson("eeeeeeeeeeeeeeee")));
  unknownTag.insert("tag", "ffffffffffffffffffffffffffffffff");
  relay.add(unknownTag.value("tag").toString(), unknownTag.value("data").toString());
  const QJsonObject bad = item(bodyOf("[]"));
  relay.add(bad.value("tag").toString(), bad.value("data").toString());
  const QJsonObject good = item(bodyOf(goodJson()));
  relay.add(good.value("tag").toString(), good.value("data").toString());
  // Fixes the app clock for the next item, which has no `ts`; the time of taking it is used in its
  // place.
  manual.set(5000);
  const QJsonObject noTs =
      item(bodyOf(R"({"v":1,"id":"tstststststststs","from":2,"chat":10,"kind":"text","text":"late"})"));
  relay.add(noTs.value("tag").toString(), noTs.value("data").toString());

  test::run(a->flock._poll());
  ASSERT_EQ(a->taken.size(), 2);
  EXPECT_EQ(a->flock.local[1].value("ts").toInteger(), 5000);
  // The relay holds four items, and its cursor covers all of them. The two dropped ones are passed
  // for good and not fetched again.
  EXPECT_EQ(a->flock.cursors.value(relay.entry()), 4);
  const QJsonArray saved = jsonOf(a->stored(Flock::kLocalPrefix)).toArray();
  EXPECT_EQ(saved.size(), 2);
  // The ids are stored in the order they were taken, which trimming to the newest relies on.
  EXPECT_EQ(a->store.stored<QStringList>(Flock::kSeenPrefix + a->account, {}),
            (QStringList{"cccccccccccccccc", "tstststststststs"}));

  // The beacon hands the same item again under a new cursor: seen, dropped.
  relay.add(good.value("tag").toString(), good.value("data").toString());
  test::run(a->flock._poll());
  // The item is fetched because its cursor is new, and dropped because its id was seen. The cursor
  // still moves past it.
  EXPECT_EQ(a->taken.size(), 2);
  EXPECT_EQ(a->flock.cursors.value(relay.entry()), 5);
}

// --- Storage ------------------------------------------------------------------------------

TEST_F(FlockEngineTest, SeenKeepsTheLast2000InOrderAcrossALoad) {
  auto a = device(alice);
  test::run(a->flock._load());
  // 500 more than are kept. The oldest go first, so 0 to 499 are dropped and the stored list runs
  // from 500 to 2499.
  for (int i = 0; i < 2500; ++i)
    a->flock.seen.insert(QString::number(i));
  test::run(a->flock._saveLocal());
  const QStringList stored = a->store.stored<QStringList>(Flock::kSeenPrefix + a->account, {});
  ASSERT_EQ(stored.size(), 2000);
  EXPECT_EQ(stored.first(), "500");
  EXPECT_EQ(stored.last(), "2499");

  Device again(server, alice, server.store().user(alice)->token);
  again.keys.items = a->keys.items;
  // Storing is not the same as being on disk, so the file is flushed before a second Prefs reads
  // it.
  test::run(a->store.flushed());
  again.store.load("en");
  // The same preferences file, read afresh.
  Prefs reread(a->store.path());
  reread.load("en");
  EXPECT_EQ(reread.stored<QStringList>(Flock::kSeenPrefix + a->account, {}), stored);
}

// Local messages take negative numbers from -1'000'000'000 downwards. The number is remembered by
// the record's id, so asking for the first record again after the second gives the same number and
// not a third one.
TEST_F(FlockEngineTest, LocalIdsCountDownAndStayPerRecord) {
  auto a = device(alice);
  const FlockRecord r1{{"id", "one"}, {"chat", 1}, {"from", 2}, {"text", "a"}, {"ts", 1}};
  const FlockRecord r2{{"id", "two"}, {"chat", 1}, {"from", 2}, {"text", "b"}, {"ts", 2}};
  EXPECT_EQ(a->flock.message(r1).id, -1'000'000'000);
  EXPECT_EQ(a->flock.message(r2).id, -1'000'000'001);
  EXPECT_EQ(a->flock.message(r1).id, -1'000'000'000);
}

// A record is pending while it still has items to put and no `air` entry. Either an `air` entry or
// the absence of items ends that, and none of these states counts as failed.
TEST_F(FlockEngineTest, PendingOnlyWithItemsAndNoAiring) {
  auto a = device(alice);
  struct Case {
    FlockRecord record;
    bool pending;
  };
  const QJsonArray items{QJsonObject{{"tag", "t"}, {"data", "d"}}};
  const QJsonObject air{{"left", QJsonArray{}}, {"tries", 1}, {"at", 5}};
  const Case cases[] = {
      {FlockRecord{{"id", "p1"}, {"items", items}}, true},
      {FlockRecord{{"id", "p2"}, {"items", items}, {"air", air}}, false},
      {FlockRecord{{"id", "p3"}}, false},
      {FlockRecord{{"id", "p4"}, {"air", air}}, false},
  };
  for (const Case& c : cases) {
    const Message m = a->flock.message(c.record);
    EXPECT_EQ(m.pending, c.pending) << c.record.value("id").toString().toStdString();
    EXPECT_FALSE(m.failed);
  }
}

TEST_F(FlockEngineTest, ForgetRemovesEverythingOfTheAccount) {
  auto a = device(alice);
  peer(bob);
  test::run(a->flock.sync());
  ASSERT_TRUE(a->flock.ready());
  a->flock.local.append(FlockRecord{{"id", "x"}, {"chat", 1}});
  test::run(a->flock._saveLocal());
  // Written by hand, since nothing earlier in this test stores nodes; otherwise the loop below
  // could not show that the entry is removed.
  test::run(a->store.store(Flock::kNodesPrefix + a->account, "{}"));
  const QStringList prefixes{Flock::kLocalPrefix, Flock::kSeenPrefix, Flock::kCursorsPrefix,
                             Flock::kChatsPrefix, Flock::kPinPrefix,  Flock::kNodesPrefix};
  for (const QString& p : prefixes)
    ASSERT_TRUE(a->store.contains(p + a->account)) << p.toStdString();
  // The two entries are the device keys and the saved roster.
  ASSERT_EQ(a->keys.items.size(), 2);
  a->isOnline = false;
  a->flock.serverLost();
  ASSERT_TRUE(FlockPeer::tickTimer(a->flock)->isActive());
  // The first tick comes after 7000 ms on the app clock and finds the link offline, which makes
  // the community active.
  manual.advance(7000);
  ASSERT_TRUE(test::waitUntil([&] { return a->flock.active(); }));

  // Another account's forget stops the ticks but keeps the loaded state.
  test::run(a->flock.forget("someone@else"));
  // The timer and the active state belong to the engine as a whole, so they stop for any account.
  // Keys, preferences and the loaded state belong to one account and stay.
  EXPECT_FALSE(FlockPeer::tickTimer(a->flock)->isActive());
  EXPECT_FALSE(a->flock.active());
  EXPECT_EQ(FlockPeer::loadedFor(a->flock), a->account);
  EXPECT_EQ(a->keys.items.size(), 2);

  // Starts the ticks again, so that forgetting the own account has a running timer to stop.
  a->flock.serverLost();
  test::run(a->flock.forget(a->account));
  EXPECT_TRUE(a->keys.items.isEmpty());
  for (const QString& p : prefixes)
    EXPECT_FALSE(a->store.contains(p + a->account)) << p.toStdString();
  EXPECT_FALSE(FlockPeer::tickTimer(a->flock)->isActive());
  EXPECT_FALSE(FlockPeer::loadedFor(a->flock));
  // The next load reads afresh and makes new keys.
  const QByteArray oldKey = a->flock.encPub;
  test::run(a->flock._load());
  EXPECT_NE(a->flock.encPub, oldKey);
  EXPECT_TRUE(a->flock.local.isEmpty());
}

// The ids passed in are those the server's page already shows. Records of that chat with such an
// id are no longer needed, so they leave `local` and the change is saved; the record of chat 5 is
// not touched.
TEST_F(FlockEngineTest, LocalForWithEveryRecordInThePageAnswersNothing) {
  auto a = device(alice);
  test::run(a->flock._load());
  a->flock.local = {FlockRecord{{"id", "h1"}, {"chat", 4}, {"ts", 1}},
                    FlockRecord{{"id", "h2"}, {"chat", 4}, {"ts", 2}},
                    FlockRecord{{"id", "o1"}, {"chat", 5}, {"ts", 3}}};
  EXPECT_TRUE(a->flock.localFor(4, {"h1", "h2"}).isEmpty());
  ASSERT_EQ(a->flock.local.size(), 1);
  EXPECT_EQ(a->flock.local[0].value("id").toString(), "o1");
  test::run(a->store.flushed());
  ASSERT_TRUE(test::waitUntil([&] { return jsonOf(a->stored(Flock::kLocalPrefix)).toArray().size() == 1; }));
}

TEST_F(FlockEngineTest, FiledIdsWithoutARecordAreSeenAndKeepTheOthers) {
  auto a = device(alice);
  test::run(a->flock._load());
  a->flock.local = {FlockRecord{{"id", "k1"}, {"chat", 4}}};
  // An empty list and an empty id both do nothing. The short wait that follows gives a save
  // started in the background time to appear before its absence is checked.
  a->flock.filed({});
  a->flock.filed({""});
  test::processEvents(20ms);
  test::run(a->store.flushed());
  EXPECT_FALSE(a->store.contains(Flock::kSeenPrefix + a->account));
  a->flock.filed({"unknown"});
  // An id without a record is still remembered, because the same message may yet arrive from a
  // beacon. The unrelated record k1 stays.
  EXPECT_TRUE(a->flock.seen.contains("unknown"));
  EXPECT_FALSE(a->flock.seen.contains(""));
  EXPECT_EQ(a->flock.local.size(), 1);
  ASSERT_TRUE(test::waitUntil([&] {
    return a->store.stored<QStringList>(Flock::kSeenPrefix + a->account, {}) == QStringList{"unknown"};
  }));
}

// The item on the beacon is good in every respect that matters to taking it, and the seen id is
// the single thing that stops it. Without that the user would get the message twice.
TEST_F(FlockEngineTest, AMessageFirstMetAsTheServerCopyIsNotTakenAgainFromABeacon) {
  auto a = device(alice);
  ASSERT_NO_FATAL_FAILURE(bobsMessageOnTheBeacon(*a, "ssssssssssssssss", "once"));
  // The server's copy arrives first, as a message event with its community id.
  a->flock.filed({"ssssssssssssssss"});
  // The next outage polls the beacon that still has it.
  test::run(a->flock._poll());
  EXPECT_TRUE(a->taken.isEmpty());
  EXPECT_TRUE(a->flock.local.isEmpty());
}

TEST_F(FlockEngineTest, StoredStateComesBackOnTheNextLoad) {
  auto a = device(alice);
  PeerDevice b = peer(bob);
  flock.addChat(10, {alice, bob});
  test::run(a->flock.sync());
  a->flock.local.append(FlockRecord{{"id", "s1"}, {"chat", 10}, {"from", bob}, {"text", "kept"}, {"ts", 7}});
  a->flock.cursors.insert(relay.entry(), 3);
  test::run(a->flock._saveLocal());
  test::run(a->store.store(Flock::kNodesPrefix + a->account, R"({"abc":12})"));

  // A second engine on the same owner shares the preferences and the keychain but nothing in
  // memory, so whatever it knows after loading came from storage.
  Flock fresh(*a);
  test::run(fresh._load());
  EXPECT_EQ(fresh.encPub, a->flock.encPub);
  EXPECT_EQ(fresh.sigPub, a->flock.sigPub);
  EXPECT_EQ(fresh.local, a->flock.local);
  EXPECT_EQ(fresh.cursors.value(relay.entry()), 3);
  EXPECT_TRUE(fresh.chats.contains(10));
  EXPECT_EQ(fresh.nodes.value("abc"), 12);
  EXPECT_EQ(fresh.community, flock.community);
  // Tags are not stored by the lines above; the saved roster and the device keys are enough to
  // work them out again.
  EXPECT_TRUE(FlockPeer::tags(fresh).contains(b.tagFor(fresh.encPub)));
  EXPECT_TRUE(fresh.ready());
}

// The cases show the order of reading: local records, seen ids, cursors, chats, nodes. Text that
// does not parse ends the reading there. A damaged cursor entry, for instance, leaves the records
// read but the chats unread, while damaged nodes come last and cost neither.
TEST_F(FlockEngineTest, DamagedPreferencesEndTheReadingAndKeepWhatCameBefore) {
  struct Case {
    QString prefix;
    QVariant value;
    bool localRead;
    bool chatsRead;
  };
  const QString goodLocal = R"([{"id":"g1","chat":10}])";
  const Case cases[] = {
      {Flock::kLocalPrefix, "not json", false, false}, {Flock::kLocalPrefix, R"({"id":1})", false, false},
      {Flock::kLocalPrefix, qint64(5), false, true},  // of another type: the default
      {Flock::kSeenPrefix, "not a list", true, true},  {Flock::kCursorsPrefix, "[", true, false},
      {Flock::kChatsPrefix, "{}", true, false},        {Flock::kChatsPrefix, "[1,", true, false},
      {Flock::kNodesPrefix, "}", true, true},
  };
  for (const Case& c : cases) {
    auto a = device(alice);
    test::run(a->store.store(Flock::kLocalPrefix + a->account, goodLocal));
    test::run(a->store.store(Flock::kChatsPrefix + a->account, R"([{"id":10,"members":[1,2]}])"));
    // Stored last, so that it replaces the good value when the case is about the records or the
    // chats themselves.
    test::run(a->store.store(c.prefix + a->account, c.value));
    test::run(a->flock._load());
    const std::string name = (c.prefix + c.value.toString()).toStdString();
    // The device keys live in the keychain, so damaged preferences must not cost the device its
    // identity.
    EXPECT_EQ(a->flock.encPub.size(), 32) << name;
    EXPECT_EQ(a->flock.local.size(), c.localRead ? 1 : 0) << name;
    EXPECT_EQ(a->flock.chats.contains(10), c.chatsRead) << name;
  }
}

// --- Mends ---------------------------------------------------------------------------------

TEST_F(FlockEngineTest, AMissingOrDamagedKeyEntryGetsNewKeysWrittenBack) {
  // In turn: no entry, no JSON, keys that decode to 3 bytes instead of 32, a number in place of
  // text, and a list in place of an object. All count as having no keys.
  const std::optional<QString> entries[] = {std::nullopt, QString("not json"),
                                            QString(R"({"enc":"AAAA","sig":"AAAA"})"),
                                            QString(R"({"enc":5})"), QString("[1]")};
  for (const auto& entry : entries) {
    auto a = device(alice);
    const QString key = Flock::kKeysPrefix + a->account;
    if (entry) a->keys.items.insert(key, *entry);
    test::run(a->flock._load());
    ASSERT_EQ(a->flock.encPub.size(), 32);
    const QJsonObject written = jsonOf(a->keys.items.value(key)).toObject();
    const auto enc = crypto::toKey32(unb64(written.value("enc").toString()));
    const auto sig = crypto::toKey32(unb64(written.value("sig").toString()));
    ASSERT_TRUE(enc && sig);
    // The keychain holds seeds, not public keys. Deriving the pairs from what was written must
    // give the public keys in use, or the next run would come up as another device.
    EXPECT_EQ(crypto::toByteArray(crypto::X25519KeyPair::fromSeed(*enc).publicKey()), a->flock.encPub);
    EXPECT_EQ(crypto::toByteArray(crypto::Ed25519KeyPair::fromSeed(*sig).publicKey()), a->flock.sigPub);
  }
}

// An entry that cannot be read is not the same as a missing one. Making new keys here would
// overwrite good ones as soon as the keychain opens, so the load gives up and leaves no trace that
// it ran.
TEST_F(FlockEngineTest, ALockedKeychainMakesNothingAndALaterEntryPointLoadsAgain) {
  auto a = device(alice);
  const QString key = Flock::kKeysPrefix + a->account;
  const auto seed = crypto::randomKey();
  const auto sigSeed = crypto::randomKey();
  a->keys.items.insert(key, QString(R"({"enc":"%1","sig":"%2"})").arg(b64(seed), b64(sigSeed)));
  a->keys.failAlways = true;
  test::run(a->flock._load());
  EXPECT_TRUE(a->flock.encPub.isEmpty());
  EXPECT_FALSE(FlockPeer::loadedFor(a->flock));
  EXPECT_EQ(a->keys.writes, 0);
  // Without keys there is nothing to publish, so sync() must not even ask for the roster.
  test::run(a->flock.sync());
  EXPECT_TRUE(server.requests("POST", "/api/v1/flock/keys").isEmpty());
  EXPECT_TRUE(server.requests("GET", "/api/v1/flock/roster").isEmpty());
  EXPECT_FALSE(a->flock.ready());

  a->keys.failAlways = false;
  // sync() tries the load again because no account was marked as loaded. It finds the seeds put in
  // above, and the entry is the same text as before.
  test::run(a->flock.sync());
  EXPECT_EQ(a->flock.encPub, crypto::toByteArray(crypto::X25519KeyPair::fromSeed(seed).publicKey()));
  EXPECT_EQ(server.requests("POST", "/api/v1/flock/keys").size(), 1);
  EXPECT_EQ(a->keys.items.value(key), QString(R"({"enc":"%1","sig":"%2"})").arg(b64(seed), b64(sigSeed)));
}

TEST_F(FlockEngineTest, AKeyWriteFailureKeepsTheKeysForThisRunOnly) {
  // Reads succeed, writes of the device keys fail.
  struct RefusingWrites : test::FakeKeychain {
    QCoro::Task<> write(QString key, QString value) override {
      // Just the entry with the device keys is refused; other writes go to the fake as usual.
      if (key.startsWith(Flock::kKeysPrefix)) throw PlatformException("fake", "refused");
      co_await FakeKeychain::write(std::move(key), std::move(value));
    }
  };
  RefusingWrites refusing;
  auto a = device(alice);
  a->keychainInUse = &refusing;
  test::run(a->flock._load());
  EXPECT_EQ(a->flock.encPub.size(), 32);
  EXPECT_TRUE(refusing.items.isEmpty());
  // Nothing was saved, so a new engine on the same keychain cannot find the first one's keys and
  // makes its own.
  Flock later(*a);
  test::run(later._load());
  EXPECT_EQ(later.encPub.size(), 32);
  EXPECT_NE(later.encPub, a->flock.encPub);
}

TEST_F(FlockEngineTest, ASyncOutlivingAnAccountSwitchWritesNothingForEither) {
  auto a = device(alice);
  peer(bob);
  flock.addChat(10, {alice, bob});
  test::run(a->flock._load());
  // Holds the roster request open once, so that the account can change while sync() is suspended.
  server.fault("/api/v1/flock/roster", test::Response::stall(), 1);
  bool done = false;
  auto syncing = [&]() -> QCoro::Task<> {
    co_await a->flock.sync();
    done = true;
  };
  detached(syncing());
  ASSERT_TRUE(test::waitUntil([&] { return server.stalledCount() == 1; }));
  const QString first = a->account;
  a->account = QString::number(carol) + "@" + server.url();
  test::run(a->flock._load());
  // The late answer is a proper roster. It is dropped solely because the account it was asked for
  // is no longer the current one, and it may be filed under neither name.
  server.releaseStalled(test::Response::json(roster()));
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_TRUE(a->flock.community.isEmpty());
  for (const QString& account : {first, a->account}) {
    EXPECT_FALSE(a->keys.items.contains(Flock::kRosterPrefix + account));
    EXPECT_FALSE(a->store.contains(Flock::kChatsPrefix + account));
    EXPECT_FALSE(a->store.contains(Flock::kPinPrefix + account));
  }
}

TEST_F(FlockEngineTest, APollOutlivingAnAccountSwitchDropsItsItems) {
  auto a = device(alice);
  ASSERT_NO_FATAL_FAILURE(bobsMessageOnTheBeacon(*a, "pppppppppppppppp", "late"));
  relay.server().fault("/beacon/v1/{c}/get", test::Response::stall(), 1);
  bool done = false;
  auto polling = [&]() -> QCoro::Task<> {
    co_await a->flock._poll();
    done = true;
  };
  detached(polling());
  ASSERT_TRUE(test::waitUntil([&] { return relay.server().stalledCount() == 1; }));
  const QString first = a->account;
  a->account = QString::number(carol) + "@" + server.url();
  // Loads the state of the new account into the same engine, so a poll that resumes later would
  // write the old account's items into it if it did not compare accounts.
  test::run(a->flock._load());
  // The late answer carries bob's real item, one that would be taken without the switch.
  const QJsonArray items{QJsonObject{{"tag", relay.items[0].tag}, {"data", relay.items[0].data}}};
  relay.server().releaseStalled(test::Response::json(QJsonObject{{"items", items}, {"next", 1}}));
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  test::processEvents(20ms);
  EXPECT_TRUE(a->taken.isEmpty());
  EXPECT_TRUE(a->flock.local.isEmpty());
  // Not even the cursor may move: it would make the new account skip items that it has not seen.
  EXPECT_TRUE(a->flock.cursors.isEmpty());
  EXPECT_FALSE(a->store.contains(Flock::kLocalPrefix + first));
  EXPECT_FALSE(a->store.contains(Flock::kLocalPrefix + a->account));
}

// A wait that outlives the community (the app state went meanwhile) ends
// without touching it; AddressSanitizer watches every read.
TEST_F(FlockEngineTest, WorkOutlivingTheCommunityEndsWithoutTouchingIt) {
  // `stall` is armed before the work starts, `stalled` tells when the work is waiting, and
  // `release` lets it go on after the device is gone.
  struct Case {
    const char* name;
    std::function<QCoro::Task<>(Flock&)> start;
    std::function<void(FlockEngineTest&)> stall;
    std::function<bool(FlockEngineTest&, test::FakeKeychain&)> stalled;
    std::function<void(FlockEngineTest&, test::FakeKeychain&)> release;
  };
  auto serverStall = [](const char* path) {
    return [path](FlockEngineTest& t) { t.server.fault(path, test::Response::stall(), 1); };
  };
  auto serverStalled = [](FlockEngineTest& t, test::FakeKeychain&) { return t.server.stalledCount() == 1; };
  auto serverRelease = [](FlockEngineTest& t, test::FakeKeychain&) {
    t.server.releaseStalled(test::Response::json(QJsonObject{{"filed", QJsonArray{}}}));
  };
  const Case cases[] = {
      {"sync waiting for the roster", [](Flock& f) { return f.sync(); }, serverStall("/api/v1/flock/roster"),
       serverStalled, serverRelease},
      {"a hand-in waiting for the ingest",
       [](Flock& f) {
         return f._handIn(FlockRecord{{"id", "hhhhhhhhhhhhhhhh"}, {"chat", 10}, {"copy", "AAAA"}});
       },
       serverStall("/api/v1/flock/ingest"), serverStalled, serverRelease},
      {"a load waiting for the keychain", [](Flock& f) { return f._load(); }, [](FlockEngineTest&) {},
       [](FlockEngineTest&, test::FakeKeychain& k) { return k.heldCalls() == 1; },
       [](FlockEngineTest&, test::FakeKeychain& k) { k.releaseAll(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeKeychain keys;  // outlives the device, as the secret store does
    auto a = device(alice);
    a->keychainInUse = &keys;
    // The other two cases need a loaded community to get as far as their request. In the keychain
    // case the load itself is the work, so it must not have happened yet.
    if (QLatin1String(c.name) != QLatin1String("a load waiting for the keychain"))
      test::run(a->flock._load());
    keys.holding = QLatin1String(c.name) == QLatin1String("a load waiting for the keychain");
    c.stall(*this);
    bool done = false;
    // The task's function is passed in as a parameter and not captured: parameters live in the
    // coroutine's frame, while captures would belong to the lambda object. `done` is a reference,
    // so the loop body has to wait for the end before it leaves.
    auto running = [](std::function<QCoro::Task<>(Flock&)> start, Flock& f, bool& done) -> QCoro::Task<> {
      co_await start(f);
      done = true;
    };
    detached(running(c.start, a->flock, done));
    ASSERT_TRUE(test::waitUntil([&] { return c.stalled(*this, keys); }));
    // Destroys the engine together with its owner and preferences while the task is suspended; the
    // keychain above outlives them.
    a.reset();
    c.release(*this, keys);
    test::processEvents(20ms);
    // The task has to run to its end after the release, not just stay clear of the destroyed
    // engine.
    EXPECT_TRUE(test::waitUntil([&] { return done; }));
  }
}

TEST_F(FlockEngineTest, TicksTurnTheCommunityOnAndSyncTurnsItOff) {
  auto a = device(alice);
  // Needed for the poll further down: without another device there are no tags, and no request
  // would reach the relay.
  peer(bob);
  test::run(a->flock.sync());
  a->flock.serverLost();
  manual.advance(7000);
  ASSERT_TRUE(test::waitUntil([&] { return a->flock.active(); }));
  EXPECT_TRUE(
      test::waitUntil([&] { return relay.server().requests("POST", "/beacon/v1/{c}/get").size() == 1; }));
  // A successful sync means the server is back, so it ends the active state and the ticks.
  test::run(a->flock.sync());
  EXPECT_FALSE(a->flock.active());
  EXPECT_FALSE(FlockPeer::tickTimer(a->flock)->isActive());

  // With the link online the first tick stops the timer.
  a->isOnline = true;
  a->flock.serverLost();
  // The link is back before the first tick, so the tick stops the timer and does not make the
  // community active.
  manual.advance(7000);
  ASSERT_TRUE(test::waitUntil([&] { return !FlockPeer::tickTimer(a->flock)->isActive(); }));
  EXPECT_FALSE(a->flock.active());
}

}  // namespace
