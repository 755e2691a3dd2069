// The community over the radio against the test server, a beacon relay and a
// simulated mesh on the app clock: ticks, sending and hand-in, presence,
// radio messages, pictures and voice clips.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "common/fake_keychain.h"
#include "common/log_capture.h"
#include "common/sim_mesh.h"
#include "common/test_support.h"
#include "communities/flock.h"
#include "communities/flock_peer.h"
#include "communities/flock_seal.h"
#include "communities/flock_world.h"
#include "communities/radio_seal.h"
#include "communities/voice_codec_io.h"
#include "core/api.h"
#include "radio/fake_ble.h"
#include "radio/radio.h"
#include "radio/radio_meshcore.h"
#include "radio/sim_meshcore.h"
#include "radio/synthetic_speech.h"
#include "radio/test_wav.h"
#include "server/flock_routes.h"
#include "server/send_routes.h"
#include "server/test_server.h"

using namespace lk;
using namespace std::chrono_literals;
using crypto::Key32;

namespace {

// A 64 × 48 JPEG of one colour.
QByteArray smallJpeg(Qt::GlobalColor colour) {
  QImage picture(64, 48, QImage::Format_RGB32);
  // A new QImage holds undefined pixels, so the fill is what makes every picture of one colour
  // alike.
  picture.fill(colour);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "JPG");
  return jpeg;
}

QString b64(const QByteArray& bytes) {
  return QString::fromLatin1(crypto::toBase64(bytes));
}
// value() takes success for granted, so pass only text known to be valid base64.
QByteArray unb64(const QString& text) {
  return crypto::fromBase64(QStringView(text)).value();
}

// One device: its community and radio manager, with its own prefs, keychain and folder.
class RadioDevice : public Flock::Owner, public FlockRadio::Owner {
 public:
  RadioDevice(test::TestServer& server, int userId, const QString& token, test::SimMesh& mesh, qint64 node)
      : node(node) {
    // The start of the token is part of the account key, so two sessions of one user can have
    // separate accounts although the user id and server are the same.
    account = QString::number(userId) + "@" + server.url() + "/" + token.left(6);
    client = std::make_shared<Api>(server.url(), token);
    user.id = userId;
    // The default factories go, so "tcp" can only lead to the simulated mesh. The new factory
    // keeps a reference to the mesh, which must outlive this device.
    radio.factories.clear();
    radio.factories.insert("tcp", [&mesh, node](RadioTarget) -> QCoro::Task<std::unique_ptr<RadioDriver>> {
      co_return mesh.radio(node);
    });
  }

  QString accountKey() const override { return account; }
  std::shared_ptr<Api> api() const override { return client; }
  std::optional<User> me() const override { return user; }
  bool online() const override { return isOnline; }
  bool onHome() const override { return home; }
  Prefs& prefs() override { return store; }
  Keychain& keychain() override { return keys; }
  QString folder() const override { return dir.path(); }
  bool radioUp() const override { return radio.up(); }
  // Node 0 stands for "no radio up"; the driver is only asked for its node while there is one.
  qint64 radioNode() const override { return radio.up() ? radio.driver()->node() : 0; }
  QCoro::Task<bool> radioSend(QByteArray frame) override { return radio.send(std::move(frame)); }
  QCoro::Task<bool> radioRing(qint64 n) override { return radio.ring(n); }
  void peerHeard() override { ++peers; }
  const Chat* chat(qint64) const override { return nullptr; }
  // Null for a chat in which nothing was staged. The pointer leads into the hash itself, so
  // staging in another chat may make it invalid.
  QList<Message>* history(qint64 chatId) override {
    const auto it = histories.find(chatId);
    return it == histories.end() ? nullptr : &*it;
  }
  void notify(Changes) override {}
  void arrived(Message message) override { taken.append(message); }
  void changed() override { ++changes; }
  Flock& flock() override { return community; }
  void play(FlockRadio::Sound) override {}

  void radioOn() {
    // Goes through the manager's own choose(), so the engine learns of the radio as it would in
    // the app. Among other things this airs a first hello that asks for answers.
    test::run(radio.choose("tcp", "sim", "sim"));
    EXPECT_TRUE(radio.up()) << radio.error().toStdString();
  }
  // An unchecked cast: right only while the driver came from the mesh factory of the constructor,
  // not after a test has put in other factories.
  test::SimRadio* sim() const { return static_cast<test::SimRadio*>(radio.driver()); }
  QByteArray enc() const { return community.encPub; }
  // A staged copy of a text.
  Message staged(qint64 chatId, const QString& text) {
    // Ids count down from -1, so no two staged messages of a device share one. The message is also
    // put in the history, because that is where the engine later marks it as heard; the returned
    // copy doesn't change.
    Message m;
    m.id = nextId--;
    m.chatId = chatId;
    m.senderId = user.id;
    m.text = text;
    m.createdAt = clock::now();
    m.pending = true;
    histories[chatId].append(m);
    return m;
  }

  qint64 node;
  QString account;
  std::shared_ptr<Api> client;
  User user;
  bool isOnline = true;
  bool home = true;
  QTemporaryDir dir;
  Prefs store{dir.filePath("prefs.json")};
  test::FakeKeychain keys;
  QHash<qint64, QList<Message>> histories;
  QList<Message> taken;
  int peers = 0;
  int changes = 0;
  qint64 nextId = -1;
  // The engine and the radio manager are declared last because both get this object as their
  // owner. Prefs, keychain, folder and histories are then built before them and destroyed after
  // them.
  Flock community{*this};
  FlockRadio radio{*this};
};

// A roster device whose keys the test holds.
struct Peer {
  int user = 0;
  // Fresh random keys for each Peer, so two peers of the same user still have different tags and
  // secrets.
  crypto::X25519KeyPair enc = crypto::X25519KeyPair::fromSeed(crypto::randomKey());
  crypto::Ed25519KeyPair sig = crypto::Ed25519KeyPair::fromSeed(crypto::randomKey());
  QByteArray pub() const { return crypto::toByteArray(enc.publicKey()); }
  // X25519 gives both sides the same secret: this one, from the peer's secret key and a device's
  // public key, equals what that device works out from its own secret key and pub(). Tests can
  // thus seal and check frames as the peer.
  QByteArray secretWith(const QByteArray& other) const {
    return crypto::toByteArray(crypto::x25519(enc.secretKey(), crypto::toKey32(other).value()).value());
  }
};

class FlockRadioTest : public testing::Test, public test::FlockWorld {
 protected:
  FlockRadioTest() {
    // Long enough for a radio channel, which takes a community id of at least nine characters and
    // a token that isn't empty; see ChannelNameAndKey.
    flock.community = "AbCdEfGhIjKlMnOp";
    flock.token = relay.token;
  }
  // The codec hooks aren't part of the fixture, so fakes put in by one test would still be there
  // in the next. An empty set replaces them.
  ~FlockRadioTest() override { voice_codec_io::install({}); }

  std::unique_ptr<RadioDevice> device(int userId, qint64 node, const QString& session = QString()) {
    // Without a session name the device uses the user's stored token. With one, a further session
    // is opened, which is how a user gets a second device.
    const QString token = session.isEmpty() ? server.store().user(userId)->token
                                            : server.store().openSession(userId, session).token;
    return std::make_unique<RadioDevice>(server, userId, token, mesh, node);
  }
  // Writes the device straight into the server's roster, with no app behind it. radioNum is what
  // the server knows of its radio: nullopt and 0 are different cases, as WhoCountsAsHavingARadio
  // shows. A device under test sees the peer only after its next sync.
  Peer peer(int user, std::optional<qint64> radioNum = std::nullopt) {
    Peer p;
    p.user = user;
    // Numbered by the length of the roster, so the numbers stay distinct only while the order list
    // grows or is cleared together with the devices.
    const int session = 5000 + int(flock.order.size());
    flock.order.append(session);
    flock.devices.insert(session, test::FlockDevice{user, b64(p.pub()),
                                                    b64(crypto::toByteArray(p.sig.publicKey())), radioNum});
    return p;
  }
  int chat(const QList<int>& members) {
    server.store().addChat("group", members);
    // The new chat is found as the last key, which relies on chat ids rising. The community then
    // gets the chat under the same id, so both sides of the server agree on it.
    const int id = server.store().chats.rbegin()->first;
    flock.addChat(id, members);
    return id;
  }
  // Every device syncs twice (so each sees the others), then the server goes away.
  void syncAll(const QList<RadioDevice*>& devices) {
    for (int round = 0; round < 2; ++round) {
      for (RadioDevice* d : devices)
        test::run(d->community.sync());
    }
  }
  // Only changes what the devices answer to online(). The test server keeps running and logging,
  // so a test can still check that nothing was sent to it.
  void offline(const QList<RadioDevice*>& devices) {
    for (RadioDevice* d : devices)
      d->isOnline = false;
  }
  // Both devices synced, their radios on and heard, then the server goes away.
  void onTheAirOffline(RadioDevice& a, RadioDevice& b) {
    // The order matters: the sync brings each device the other's keys, the radios then greet each
    // other, and air() delivers those greetings while the roster is known. Only then is the server
    // taken away.
    syncAll({&a, &b});
    a.radioOn();
    b.radioOn();
    air();
    offline({&a, &b});
  }
  // Lets the mesh deliver and the loop settle.
  void air(qint64 ms = 100) {
    // Two rounds, since the first delivers frames and the second gives the answers to them, such
    // as acks, time to arrive. The app clock moves by twice ms, 200 ms by default.
    manual.advance(ms);
    test::processEvents(20ms);
    manual.advance(ms);
    test::processEvents(20ms);
  }
  // As air(), then more steps of the clock while pred does not hold yet (a slow
  // machine may answer a frame after the clock already moved past it).
  bool airUntil(const std::function<bool()>& pred, qint64 ms = 100) {
    // The clock moves by at most 2 + 50 steps: 5,200 ms with the default of 100 ms, which is less
    // than one 7 s tick. A larger ms can set off ticks and re-airing that the test didn't plan
    // for. The last wait runs without moving the clock.
    air(ms);
    for (int i = 0; i < 50; ++i) {
      if (test::waitUntil(pred, 20ms)) return true;
      manual.advance(ms);
    }
    return test::waitUntil(pred);
  }
  int posts(const QString& pattern) { return int(server.requests("POST", pattern).size()); }

  // Belongs to the fixture, so it outlives the devices, which are locals of the tests and hold a
  // reference to it in their factories.
  test::SimMesh mesh;
};

// Sorts frames by their first byte. In these tests 0xB1 is a text part, 0xB2 an ack, 0xB3 is aired
// for photos and 0xB5 is a hello. The check for an empty frame must come before the byte is read.
QList<QByteArray> kindOf(const QList<QByteArray>& frames, quint8 kind) {
  QList<QByteArray> out;
  for (const QByteArray& f : frames) {
    if (!f.isEmpty() && quint8(f[0]) == kind) out.append(f);
  }
  return out;
}

}  // namespace

// --- Ticks, sending and hand-in ----------------------------------------------------

TEST_F(FlockRadioTest, TicksStopOnlineAndSyncDoesNothingOnAStandby) {
  auto a = device(alice, 11);
  peer(bob);
  test::run(a->community.sync());
  // Starts the ticks although the device is still online, so the first tick has to notice that and
  // stop the timer itself.
  a->community.serverLost();
  ASSERT_TRUE(FlockPeer::tickTimer(a->community)->isActive());
  // One tick interval. The tick finds the server reachable, ends the community mode and asks the
  // beacon for nothing.
  manual.advance(7000);
  ASSERT_TRUE(test::waitUntil([&] { return !FlockPeer::tickTimer(a->community)->isActive(); }));
  EXPECT_FALSE(a->community.active());
  EXPECT_TRUE(relay.server().log().isEmpty());

  a->isOnline = false;
  // Offline and not on the home server: sync() must send no request at all, and the ticks must go
  // on, or the device would never pick up beacon messages.
  a->home = false;
  a->community.serverLost();
  server.clearLog();
  test::run(a->community.sync());
  EXPECT_TRUE(server.log().isEmpty());
  EXPECT_TRUE(FlockPeer::tickTimer(a->community)->isActive());
}

TEST_F(FlockRadioTest, AFailedKeysPostFetchesNothingYetEndsTheCommunityMode) {
  auto a = device(alice, 11);
  flock.beacons = QJsonArray{relay.entry()};
  peer(bob);
  test::run(a->community.sync());
  // A record put in by hand, so that there is something to hand in. Without it a missing ingest
  // post would prove nothing.
  a->community.local.append(QJsonObject{{"id", "cccccccccccccccc"}, {"chat", 1}, {"copy", "AAAA"}});
  FlockPeer::setActive(a->community, true);
  a->community.serverLost();
  server.clearLog();
  // The keys post comes first in a sync. When it fails, the roster fetch and the ingest are
  // skipped, but the server did answer, so the community mode and its ticks still end. The record
  // stays for the next sync.
  server.fault("/api/v1/flock/keys", test::Response::error(500, "down"));
  test::run(a->community.sync());
  EXPECT_EQ(server.requests("GET", "/api/v1/flock/roster").size(), 0);
  EXPECT_EQ(posts("/api/v1/flock/ingest"), 0);
  EXPECT_FALSE(a->community.active());
  EXPECT_FALSE(FlockPeer::tickTimer(a->community)->isActive());
  EXPECT_EQ(a->community.local.size(), 1);

  // An ingest answer without "filed" retires nothing.
  server.clearFaults();
  // A successful answer with an empty object. The record may only go once the server names its id
  // as filed; otherwise a message could be lost.
  server.fault("/api/v1/flock/ingest", test::Response::json(QJsonObject{}));
  test::run(a->community.sync());
  // The log still runs from before the failed sync, which posted no ingest, so the one post is
  // from this sync.
  EXPECT_EQ(posts("/api/v1/flock/ingest"), 1);
  EXPECT_EQ(a->community.local.size(), 1);
}

TEST_F(FlockRadioTest, CarryRefusesWhatItCannotKeepAndSealsForEveryDevice) {
  flock.beacons = QJsonArray{relay.entry()};
  auto a = device(alice, 11);
  const Peer b1 = peer(bob);
  const Peer b2 = peer(bob);
  const int chatId = chat({alice, bob});
  test::run(a->community.sync());
  // Offline from here on, so nothing is handed in by itself and the records and relay items can be
  // counted.
  a->isOnline = false;

  // Not a community chat.
  auto outside = test::run(a->community.carry(a->staged(999, "x"), false));
  EXPECT_FALSE(outside.carried);
  EXPECT_TRUE(outside.flockId.isEmpty());
  // A body over 32,256 bytes.
  auto large = test::run(a->community.carry(a->staged(chatId, QString(32256, 'a')), false));
  EXPECT_FALSE(large.carried);
  EXPECT_TRUE(large.flockId.isEmpty());
  EXPECT_TRUE(a->community.local.isEmpty());
  EXPECT_TRUE(relay.items.isEmpty());

  // Radio down, a beacon takes it: true, no "items" left.
  const Message m = a->staged(chatId, "hello");
  auto sent = test::run(a->community.carry(m, false));
  EXPECT_TRUE(sent.carried);
  ASSERT_EQ(a->community.local.size(), 1);
  // "items" holds what a beacon has yet to take and is gone after the delivery. "air" is missing
  // because no radio was up.
  const FlockRecord r = a->community.local[0];
  EXPECT_EQ(r.value("id").toString(), sent.flockId);
  EXPECT_EQ(sent.flockId.size(), 16);
  EXPECT_FALSE(r.contains("items"));
  EXPECT_FALSE(r.contains("air"));
  // One item for each of bob's two devices, in roster order, and last the one for the server.
  ASSERT_EQ(relay.items.size(), 3);
  // From here to the end of the test this name means the server's public key and hides the
  // fixture's test server.
  const Key32 server = crypto::toKey32(flock.encPublic()).value();
  const Key32 own = crypto::toKey32(a->enc()).value();
  // Worked out from the server's side, with its secret key and alice's public key. A tag is made
  // from this shared secret and the recipient's public key, so each recipient can find its items
  // without the relay knowing whose they are.
  const Key32 serverSecret = crypto::x25519(flock.enc.secretKey(), own).value();
  EXPECT_EQ(relay.items[2].tag, FlockSeal::tag(serverSecret, server));
  // The server's item is the same text as the record's "copy", so the relay and the record hold
  // one and the same sealed message.
  EXPECT_EQ(relay.items[2].data, r.value("copy").toString());
  EXPECT_EQ(relay.items[0].tag,
            FlockSeal::tag(crypto::toKey32(b1.secretWith(a->enc())).value(), b1.enc.publicKey()));
  EXPECT_EQ(relay.items[1].tag,
            FlockSeal::tag(crypto::toKey32(b2.secretWith(a->enc())).value(), b2.enc.publicKey()));
  // Opening the item with the first device's own key pair shows that it was really sealed for that
  // device and not just tagged for it.
  const auto opened = FlockSeal::openNow(unb64(relay.items[0].data), b1.enc, b1.enc.publicKey());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->body.contains("\"text\":\"hello\""));
}

TEST_F(FlockRadioTest, RadioOnlyGivesUpWhenNothingIsAiredAndKeepsNoRecord) {
  auto a = device(alice, 11);
  peer(bob);
  const int chatId = chat({alice, bob});
  test::run(a->community.sync());
  a->radioOn();
  // The radio is up but takes no frame. With radio only (the second argument of carry()) no other
  // way is left, so the send must fail without a trace: no id and no record that a later sync
  // would hand in.
  a->sim()->refuse = true;
  const auto result = test::run(a->community.carry(a->staged(chatId, "by radio"), true));
  EXPECT_FALSE(result.carried);
  EXPECT_TRUE(result.flockId.isEmpty());
  EXPECT_TRUE(a->community.local.isEmpty());

  a->sim()->refuse = false;
  server.clearLog();
  const auto aired = test::run(a->community.carry(a->staged(chatId, "by radio"), true));
  EXPECT_TRUE(aired.carried);
  EXPECT_FALSE(aired.flockId.isEmpty());
  // Handed in at once while online.
  EXPECT_TRUE(test::waitUntil([&] { return flock.filed.contains(aired.flockId); }));
  EXPECT_TRUE(test::waitUntil([&] { return a->community.local.isEmpty(); }));
}

// Follows one message through all its stages: by radio to both of alice's devices, acks back to
// bob, the beacon copy that arrives second, and the hand-in that ends the records.
TEST_F(FlockRadioTest, EndToEndOverRadioAndBeaconThenFiledOnEveryDevice) {
  flock.beacons = QJsonArray{relay.entry()};
  auto a1 = device(alice, 11);
  auto a2 = device(alice, 12, "second");
  auto b = device(bob, 21);
  const int chatId = chat({alice, bob});
  syncAll({a1.get(), a2.get(), b.get()});
  for (RadioDevice* d : {a1.get(), a2.get(), b.get()})
    d->radioOn();
  air();
  offline({a1.get(), a2.get(), b.get()});

  const Message m = b->staged(chatId, "over the air");
  // false allows both ways, so the message is aired and also left at the beacon. The beacon copy
  // is what the second half of the test needs.
  const auto sent = test::run(b->community.carry(m, false));
  ASSERT_TRUE(sent.carried);
  // Waits for the slowest part too: "heard" turns true on bob's record only after the acks have
  // made their way back.
  ASSERT_TRUE(airUntil([&] {
    return a1->taken.size() == 1 && a2->taken.size() == 1 && b->community.local.size() == 1 &&
           b->community.local[0].value("heard").toBool();
  }));
  for (RadioDevice* d : {a1.get(), a2.get()}) {
    ASSERT_EQ(d->taken.size(), 1);
    EXPECT_EQ(d->taken[0].text, "over the air");
    // Both ways carry the same id. It is what lets a device recognise the beacon copy and later
    // match the message filed by the server.
    EXPECT_EQ(d->taken[0].flockId, sent.flockId);
  }
  // The acks reached bob: heard.
  ASSERT_EQ(b->community.local.size(), 1);
  EXPECT_TRUE(b->community.local[0].value("heard").toBool());
  // "left" lists the recipient devices that still owe an ack. With both acks in it is empty, and
  // nothing is aired again.
  EXPECT_TRUE(b->community.local[0].value("air").toObject().value("left").toArray().isEmpty());
  EXPECT_TRUE(b->histories[chatId].last().heard);

  // The beacon copy changes nothing: seen already.
  for (RadioDevice* d : {a1.get(), a2.get()})
    d->community.serverLost();
  // One tick on each of alice's devices, which makes them ask the beacon. The count of two
  // requests below is for both together.
  manual.advance(7000);
  test::processEvents(50ms);
  for (RadioDevice* d : {a1.get(), a2.get()}) {
    EXPECT_TRUE(
        test::waitUntil([&] { return relay.server().requests("POST", "/beacon/v1/{c}/get").size() >= 2; }));
    EXPECT_EQ(d->taken.size(), 1);
    // The receivers keep a record as well, until they learn that the message has been filed.
    EXPECT_EQ(d->community.local.size(), 1);
  }

  // Server back: bob hands in, the filed message carries the id, every record goes.
  offline({});
  for (RadioDevice* d : {a1.get(), a2.get(), b.get()})
    d->isOnline = true;
  // Only bob syncs, so the message is filed once by its sender.
  test::run(b->community.sync());
  ASSERT_EQ(flock.filed, QStringList{sent.flockId});
  EXPECT_TRUE(b->community.local.isEmpty());
  const auto& stored = server.store().chats;
  Q_UNUSED(stored);
  for (RadioDevice* d : {a1.get(), a2.get()}) {
    // Called by hand in place of the news from the server that this id is filed; it removes the
    // receiver's record.
    d->community.filed({sent.flockId});
    EXPECT_TRUE(d->community.local.isEmpty());
  }
}

// --- Presence ------------------------------------------------------------------------

TEST_F(FlockRadioTest, ChannelNameAndKey) {
  auto a = device(alice, 11);
  test::run(a->community._load());
  struct Case {
    const char* community;
    const char* token;
    const char* name;
  };
  // The name is "lk" plus the second to ninth character of the community id: "abcdefghi" gives
  // "lk" + "bcdefghi". Eight characters are one too few, and an empty token gives no channel
  // either.
  const Case cases[] = {{"abcdefgh", "t", nullptr},
                        {"abcdefghi", "t", "lkbcdefghi"},
                        {"AbCdEfGhIjKlMnOp", "", nullptr},
                        {"AbCdEfGhIjKlMnOp", "tok123", "lkbCdEfGhI"}};
  for (const Case& c : cases) {
    a->community.community = c.community;
    a->community.token = c.token;
    const auto channel = a->community.radioChannel();
    EXPECT_EQ(channel.has_value(), c.name != nullptr) << c.community;
    if (channel) {
      EXPECT_EQ(channel->name, c.name);
    }
  }
  // Still uses the community and token of the last case, so that case must stay last. The 32-byte
  // key is fixed here because devices that derive different keys couldn't hear each other.
  EXPECT_EQ(a->community.radioChannel()->psk.toHex(),
            "7f6082ddfcc86ad4ed7ccc318d735a9a47c889fccaf416dfbcce95b740e2434f");
}

TEST_F(FlockRadioTest, AHelloThatAsksGetsOneAnswerAndNoneWithin60s) {
  auto a = device(alice, 11);
  const Peer p = peer(bob);
  test::run(a->community.sync());
  a->radioOn();
  ASSERT_EQ(kindOf(a->sim()->frames, 0xB5).size(), 1);  // radioUp asks
  // Gets past the 60 s during which the hello sent by radioUp keeps further answers back.
  manual.advance(61s);
  // A hello is ten bytes: the kind 0xB5, a flag that is 1 when it asks for an answer, and the
  // sender's 8-byte tag.
  QByteArray hello = QByteArray::fromHex("b501") + a->community._helloTag(p.pub());
  test::run(a->community.radioFrame(hello, 30));
  auto hellos = kindOf(a->sim()->frames, 0xB5);
  ASSERT_EQ(hellos.size(), 2);
  // The answer has the flag at 0. If it asked in turn, two devices would keep answering each
  // other.
  EXPECT_EQ(hellos[1], QByteArray::fromHex("b500") + a->community._helloTag(a->enc()));
  EXPECT_EQ(a->community.nodes.value(b64(p.pub())), 30);
  EXPECT_EQ(a->peers, 1);
  // 59 s after the answer, so still inside the 60 s: no second answer, and the peer isn't reported
  // as newly heard either.
  manual.advance(59s);
  test::run(a->community.radioFrame(hello, 30));
  EXPECT_EQ(kindOf(a->sim()->frames, 0xB5).size(), 2);
  EXPECT_EQ(a->peers, 1);
  // Wrong lengths and unknown tags teach nothing.
  for (const QByteArray& bad :
       {hello.left(9), hello + "x", QByteArray::fromHex("b501") + QByteArray(8, 'z')}) {
    test::run(a->community.radioFrame(bad, 31));
  }
  EXPECT_FALSE(a->community.nodes.values().contains(31));
  // The own radio's node teaches nothing.
  test::run(a->community.radioFrame(hello, 11));
  EXPECT_EQ(a->community.nodes.value(b64(p.pub())), 30);
  // The periodic hello does not ask.
  manual.advance(900s);
  test::processEvents();
  EXPECT_EQ(kindOf(a->sim()->frames, 0xB5).last().at(1), char(0));
}

TEST_F(FlockRadioTest, WhoCountsAsHavingARadio) {
  auto a = device(alice, 11);
  // For the server bob's device has no radio (0), while for carol's it knows nothing (nullopt).
  // Both are then heard on the air, and the difference shows only with time.
  const Peer zero = peer(bob, 0);
  const Peer none = peer(carol);
  const int chatId = chat({alice, bob});
  test::run(a->community.sync());
  a->community._learn(zero.pub(), 40);
  a->community._learn(none.pub(), 41);
  EXPECT_TRUE(a->community._hasRadio(zero.pub()));
  EXPECT_TRUE(a->community.peersHaveRadio(chatId));
  // Having been heard outweighs the roster's 0 only for a while, which has ended after 46 minutes.
  // Where the roster says nothing, the learned node goes on counting. Carol isn't in this chat, so
  // she doesn't help peersHaveRadio().
  manual.advance(46min);
  EXPECT_FALSE(a->community._hasRadio(zero.pub()));
  EXPECT_FALSE(a->community.peersHaveRadio(chatId));
  EXPECT_TRUE(a->community._hasRadio(none.pub()));
  EXPECT_FALSE(a->community.peersHaveRadio(999));
  // Base64 keys contain no colon, so two colons in the stored text mean two entries: the node that
  // no longer counts is still kept.
  EXPECT_EQ(a->store.stored<QString>(Flock::kNodesPrefix + a->account, QString()).count(':'), 2);
}

TEST_F(FlockRadioTest, TellingTheServerTheNodeOncePerChange) {
  auto a = device(alice, 11);
  test::run(a->community.sync());
  EXPECT_EQ(posts("/api/v1/flock/radio"), 1);  // forced by sync, node 0
  // Switching the radio on starts a tell for node 11 that nobody waits for. The call below runs
  // into it and must not send a second one.
  a->radioOn();
  // Its tell is in flight: telling the same node again sends nothing, then or later.
  test::run(a->community._tellRadio());
  ASSERT_TRUE(test::waitUntil([&] { return posts("/api/v1/flock/radio") >= 2; }));
  test::run(a->community._tellRadio());
  test::run(a->community._tellRadio());
  EXPECT_EQ(posts("/api/v1/flock/radio"), 2);
  // Alice's is the only device on this roster, so the first entry is hers.
  EXPECT_EQ(flock.devices.begin()->radio, 11);
  // true forces a post even though the node hasn't changed, as sync() does.
  test::run(a->community._tellRadio(true));
  EXPECT_EQ(posts("/api/v1/flock/radio"), 3);
}

// --- Radio messages -------------------------------------------------------------------

TEST_F(FlockRadioTest, EightRecipientDevicesAreAiredNineAreNot) {
  for (const int devices : {8, 9}) {
    auto a = device(alice, 11, QString::number(devices));
    // Clears what the round before left on the roster; its peers would otherwise count as
    // recipients. List and devices go together because peer() numbers by the length of the list.
    flock.order.clear();
    flock.devices.clear();
    for (int i = 0; i < devices; ++i)
      peer(i % 2 ? bob : carol);
    const int chatId = chat({alice, bob, carol});
    test::run(a->community.sync());
    a->radioOn();
    // Keeps the message from being handed in, so only the radio decides the result.
    a->isOnline = false;
    const auto result = test::run(a->community.carry(a->staged(chatId, "many"), true));
    EXPECT_EQ(result.carried, devices == 8) << devices;
    // The text fits one frame and is sealed for each device separately, so eight recipients make
    // eight frames. With nine nothing is aired at all, not just the first eight.
    const auto data = kindOf(a->sim()->frames, 0xB1);
    EXPECT_EQ(data.size(), devices == 8 ? 8 : 0) << devices;
  }
}

TEST_F(FlockRadioTest, ReAiredAt75sThenAt150sAndNeverAFourthTime) {
  auto a = device(alice, 11);
  peer(bob);
  const int chatId = chat({alice, bob});
  test::run(a->community.sync());
  a->radioOn();
  // Must be offline before the ticks start, or the first one would end the community mode and
  // nothing would be aired again.
  a->isOnline = false;
  const auto result = test::run(a->community.carry(a->staged(chatId, "again"), true));
  ASSERT_TRUE(result.carried);
  const QByteArray first = kindOf(a->sim()->frames, 0xB1).value(0);
  a->community.serverLost();
  const auto count = [&] { return kindOf(a->sim()->frames, 0xB1).size(); };
  manual.advance(70s);  // ticks at 7 … 70 s
  test::processEvents(20ms);
  manual.advance(4s);
  test::processEvents(20ms);
  EXPECT_EQ(count(), 1);
  // Airing again happens only on a tick, and ticks come every 7 s: 75 s have passed at the tick of
  // 77 s, as 70 s was too early.
  manual.advance(3s);  // 77 s: the tick after 75 s
  ASSERT_TRUE(test::waitUntil([&] { return count() == 2; }));
  ASSERT_EQ(count(), 2);
  // The very same bytes, with the same message id, so a receiver that already has the message sees
  // a repeat and not a new one.
  EXPECT_EQ(kindOf(a->sim()->frames, 0xB1)[1], first);
  // The second wait counts from the second airing: 77 + 150 = 227 s. This step ends at 217 s, too
  // early; the next ends at 231 s, which is a tick (33 × 7) and past 227 s.
  manual.advance(140s);
  test::processEvents(20ms);
  EXPECT_EQ(count(), 2);
  manual.advance(14s);
  ASSERT_TRUE(test::waitUntil([&] { return count() == 3; }));
  ASSERT_EQ(count(), 3);
  EXPECT_EQ(kindOf(a->sim()->frames, 0xB1)[2], first);
  // Long enough for several more waits, so it shows that three airings are the limit.
  manual.advance(1000s);
  test::processEvents(20ms);
  EXPECT_EQ(count(), 3);
}

TEST_F(FlockRadioTest, ReassemblyAcksAndChecksOfReceivedFrames) {
  auto a = device(alice, 11);
  const Peer p = peer(bob);
  const int chatId = chat({alice, bob});
  const int foreign = chat({bob, carol});
  test::run(a->community.sync());
  a->radioOn();
  const QByteArray secret = p.secretWith(a->enc());
  // Twelve bytes, which together with the kind byte make the 13 bytes in front of the proof in an
  // ack.
  const QByteArray id = QByteArray::fromHex("0a0b0c0d0e0f101112131415");
  const auto frames = RadioSeal::framesNow(RadioSeal::body(chatId, 0, QString(300, 'q'), 9000), id, secret,
                                           a->enc(), p.pub(), RadioSeal::kText);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2);
  const auto acks = [&] { return kindOf(a->sim()->frames, 0xB2).size(); };

  // The second part comes first, to show that the order doesn't matter. It has to be kept through
  // all the bad frames below until the first part arrives.
  test::run(a->community.radioFrame(frames->at(1), 30));
  QByteArray three = frames->at(0);
  // The second byte holds the part's index in its high four bits and the number of parts in the
  // low four. 0x03 is part 0 of 3 and must not complete a message of 2 parts.
  three[1] = char(0x03);
  test::run(a->community.radioFrame(three, 30));
  EXPECT_TRUE(a->taken.isEmpty());
  // Index not below the count, a text of 5 frames, short frames, unknown kinds.
  QByteArray past = frames->at(0);
  // 0x22 is part 2 of 2, but indexes run from 0 to 1. Below, 0x05 claims five parts and 0x00 none.
  past[1] = char(0x22);
  QByteArray five = frames->at(0);
  five[1] = char(0x05);
  QByteArray zero = frames->at(0);
  zero[1] = char(0x00);
  for (const QByteArray& bad :
       {past, five, zero, frames->at(0).left(18), QByteArray::fromHex("b6") + frames->at(0),
        QByteArray::fromHex("b2") + QByteArray(19, 'x')})
    test::run(a->community.radioFrame(bad, 30));
  EXPECT_TRUE(a->taken.isEmpty());
  test::run(a->community.radioFrame(frames->at(0), 30));
  ASSERT_EQ(a->taken.size(), 1);
  EXPECT_EQ(a->taken[0].text, QString(300, 'q'));
  EXPECT_EQ(a->taken[0].createdAt, 9000);
  // body() was given no sender: bob comes from the roster device whose secret opened the frames,
  // so a sender can't be claimed in the text.
  EXPECT_EQ(a->taken[0].senderId, bob);
  ASSERT_TRUE(test::waitUntil([&] { return acks() == 1; }));
  ASSERT_EQ(acks(), 1);
  const QByteArray ack = kindOf(a->sim()->frames, 0xB2)[0];
  // Only the holder of the shared secret can make this proof, which is why bob's device can count
  // the ack as coming from alice's.
  EXPECT_TRUE(test::run(RadioSeal::ackOk(id, ack.mid(13), secret, a->enc(), p.pub())));

  // Heard again within 20 s: taken once, acked once; after 20 s acked again.
  test::run(a->community.radioFrame(frames->at(1), 30));
  test::run(a->community.radioFrame(frames->at(0), 30));
  test::processEvents(20ms);
  EXPECT_EQ(acks(), 1);
  // One millisecond past the 20 s. A sender that still repeats has probably missed the ack, so it
  // gets another, while the message itself isn't taken twice.
  manual.advance(20'001);
  test::run(a->community.radioFrame(frames->at(1), 30));
  test::run(a->community.radioFrame(frames->at(0), 30));
  ASSERT_TRUE(test::waitUntil([&] { return acks() == 2; }));
  EXPECT_EQ(acks(), 2);
  EXPECT_EQ(a->taken.size(), 1);
  EXPECT_EQ(a->community.local.size(), 1);

  // A chat without the own user: neither taken nor acked.
  const QByteArray other = QByteArray::fromHex("1a1b1c1d1e1f202122232425");
  const auto outside = RadioSeal::framesNow(RadioSeal::body(foreign, 0, "no", 9000), other, secret, a->enc(),
                                            p.pub(), RadioSeal::kText);
  test::run(a->community.radioFrame(outside->at(0), 30));
  test::processEvents(20ms);
  EXPECT_EQ(a->taken.size(), 1);
  EXPECT_EQ(acks(), 2);

  // Every truncation of a good frame is dropped.
  const QByteArray fresh = QByteArray::fromHex("2a2b2c2d2e2f303132333435");
  const auto one = RadioSeal::framesNow(RadioSeal::body(chatId, 0, "cut", 9000), fresh, secret, a->enc(),
                                        p.pub(), RadioSeal::kText);
  // Runs from the empty frame to the one that lacks just its last byte.
  for (qsizetype n = 0; n < one->at(0).size(); ++n)
    test::run(a->community.radioFrame(one->at(0).left(n), 30));
  EXPECT_EQ(a->taken.size(), 1);
  // The whole frame has the same id as its cut copies. That it is taken shows that a dropped frame
  // doesn't mark its id as seen.
  test::run(a->community.radioFrame(one->at(0), 30));
  EXPECT_EQ(a->taken.size(), 2);
}

TEST_F(FlockRadioTest, EachDroppedFrameLogsItsReasonOnce) {
  auto a = device(alice, 11);
  const Peer p = peer(bob);
  const Peer stranger;  // not on the roster
  const int chatId = chat({alice, bob});
  const int foreign = chat({bob, carol});
  test::run(a->community.sync());
  a->radioOn();
  int next = 0;
  // One sealed frame of a body, from a peer to alice.
  auto sealed = [&](const QByteArray& body, const Peer& from) {
    // A different id for each sealed frame, twelve times the same byte counting up from 0x40, so
    // no case can pass for a repeat of another.
    QByteArray id(RadioSeal::kIdSize, char(0x40 + next++));
    const auto frames =
        RadioSeal::framesNow(body, id, from.secretWith(a->enc()), a->enc(), from.pub(), RadioSeal::kText);
    EXPECT_TRUE(frames && frames->size() == 1);
    return frames ? frames->at(0) : QByteArray();
  };
  const QByteArray good = sealed(RadioSeal::body(chatId, 0, "fine", 9000), p);
  QByteArray broken = good;
  // Flips one bit of the sealed part and leaves the head intact, so the frame passes the checks of
  // length and part count and fails only at the seal.
  broken[broken.size() - 1] = char(broken.back() ^ 0x01);
  QByteArray zero = good;
  zero[1] = char(0x00);
  struct Case {
    const char* what;
    QByteArray frame;
    const char* reason;  // empty: taken or ignored without a line
  };
  // The good frame stands after the spoiled copies that share its id, so its being taken shows
  // they left nothing behind. Sent again it is a repeat, which is normal on a mesh and so isn't
  // logged.
  const Case cases[] = {
      {"unknown kind", QByteArray::fromHex("b6") + good, "unknown kind"},
      {"short", good.left(RadioSeal::kHead), "too short"},
      {"no parts", zero, "bad part count"},
      {"stranger", sealed(RadioSeal::body(chatId, 0, "hi", 9000), stranger), "no roster device sent it"},
      {"flipped byte", broken, "the seal does not open"},
      {"no body", sealed("x", p), "the body does not read"},
      {"outside the community", sealed(RadioSeal::body(999, 0, "hi", 9000), p),
       "not a community chat of its sender"},
      {"a chat of others", sealed(RadioSeal::body(foreign, 0, "hi", 9000), p),
       "not a community chat of its sender"},
      {"short greeting", QByteArray::fromHex("b50001"), "a greeting of the wrong size"},
      {"stranger's greeting", QByteArray::fromHex("b5000102030405060708"),
       "a greeting from no roster device"},
      {"good", good, ""},
      {"good again", good, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so that the count of lines belongs to one frame alone.
    const test::LogCapture log;
    test::run(a->community.radioFrame(c.frame, 30));
    const QStringList lines = log.lines().filter("radio frame dropped:");
    if (!*c.reason) {
      EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
      continue;
    }
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("radio frame dropped: ") + c.reason))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith("from node 30)")) << lines[0].toStdString();
  }
  EXPECT_EQ(a->taken.size(), 1);
}

// --- Photos and voice clips ------------------------------------------------------------

TEST_F(FlockRadioTest, PhotosNeedAHeardPeerAndKeepTheirExtension) {
  auto a = device(alice, 11);
  const Peer p = peer(bob);
  const int chatId = chat({alice, bob});
  test::run(a->community.sync());
  a->radioOn();
  a->isOnline = false;
  // Bob's device is on the roster but has no known radio, so a photo, which takes many frames,
  // isn't offered until he has been heard.
  EXPECT_FALSE(a->community.canCarryPhoto(chatId));
  const QByteArray jpeg = smallJpeg(Qt::darkGreen);
  const auto refused = test::run(a->community.carryPhoto(a->staged(chatId, ""), jpeg, "IMG_1.HEIC"));
  EXPECT_FALSE(refused.carried);
  a->community._learn(p.pub(), 30);
  ASSERT_TRUE(a->community.canCarryPhoto(chatId));

  struct Case {
    const char* name;
    const char* extension;
  };
  // The name decides the extension, not the content, which is a JPEG each time. ".HEIC" is kept
  // with its capitals, while the six letters of ".abcdef" are too long for one and become ".jpg".
  for (const Case c : {Case{"IMG_1.HEIC", ".HEIC"}, Case{"x.abcdef", ".jpg"}, Case{"x.png", ".png"}}) {
    const auto sent = test::run(a->community.carryPhoto(a->staged(chatId, "cap"), jpeg, c.name));
    ASSERT_TRUE(sent.carried) << c.name;
    EXPECT_TRUE(sent.thumb);
    const QString path = a->community.local.last().value("file").toString();
    EXPECT_EQ(QFileInfo(path).fileName(), sent.flockId + c.extension);
    EXPECT_EQ(QFileInfo(path).dir().dirName(), "flock-out");
  }
  EXPECT_EQ(kindOf(a->sim()->frames, 0xB3).isEmpty(), false);

  // A 3,000-byte caption leaves no room: false, no file, no id.
  const qsizetype before = QDir(a->dir.filePath("flock-out")).entryList(QDir::Files).size();
  const auto wordy = test::run(a->community.carryPhoto(a->staged(chatId, QString(3000, 'w')), jpeg, "a.jpg"));
  EXPECT_FALSE(wordy.carried);
  EXPECT_TRUE(wordy.flockId.isEmpty());
  EXPECT_FALSE(wordy.thumb);
  EXPECT_EQ(QDir(a->dir.filePath("flock-out")).entryList(QDir::Files).size(), before);
}

TEST_F(FlockRadioTest, HandInSendsVoiceAndPhotoAndDropsVanishedFiles) {
  // Stands in for the real codec with fixed results: the encoder refuses less than 50 bytes and
  // otherwise keeps the first 60, and the decoder puts 44 bytes in front of what it gets.
  voice_codec_io::install({[](const QByteArray& wav) -> std::optional<QByteArray> {
                             if (wav.size() < 50) return std::nullopt;
                             return wav.left(60);
                           },
                           [](const QByteArray& codec2) {
                             return RadioVoiceClip{QList<int>(48, 128), QByteArray(44, 'R') + codec2};
                           }});
  test::installSendRoutes(server);
  auto a = device(alice, 11);
  auto b = device(bob, 21);
  const int chatId = chat({alice, bob});
  onTheAirOffline(*a, *b);
  ASSERT_TRUE(a->community.canCarryPhoto(chatId));

  const QByteArray wav = QByteArray(44, 'W') + QByteArray(600, 'v');
  const auto clip = test::run(a->community.carryVoice(a->staged(chatId, ""), wav, 2400, "wave"));
  ASSERT_TRUE(clip.carried);
  EXPECT_TRUE(clip.audioPath);
  // Four bytes, so the fake encoder returns nothing: the clip must fail without an id or a file.
  const auto tooShort = test::run(a->community.carryVoice(a->staged(chatId, ""), "RIFF", 10, ""));
  EXPECT_FALSE(tooShort.carried);
  EXPECT_TRUE(tooShort.flockId.isEmpty());
  EXPECT_FALSE(tooShort.audioPath);
  ASSERT_TRUE(airUntil([&] { return b->taken.size() == 1; }));
  ASSERT_EQ(b->taken.size(), 1);
  EXPECT_EQ(b->taken[0].kind, "voice");
  // The receiver works out the length from the 60 coded bytes that came by radio. The sender's
  // 2400 goes to the server only, as the hand-in below shows.
  EXPECT_EQ(b->taken[0].duration, radioVoiceMs(wav.left(60)));
  ASSERT_TRUE(b->taken[0].audioPath);
  EXPECT_TRUE(QFile::exists(*b->taken[0].audioPath));

  const QByteArray jpeg = smallJpeg(Qt::red);
  const auto photo = test::run(a->community.carryPhoto(a->staged(chatId, "look"), jpeg, "p.jpg"));
  ASSERT_TRUE(photo.carried);
  const auto gone = test::run(a->community.carryPhoto(a->staged(chatId, "gone"), jpeg, "g.jpg"));
  ASSERT_TRUE(gone.carried);
  const QString gonePath = a->community.local.last().value("file").toString();
  // The photo has been aired already, so bob still gets it: he ends up with three messages though
  // only two files are left to hand in.
  ASSERT_TRUE(QFile::remove(gonePath));
  EXPECT_TRUE(airUntil([&] { return b->taken.size() == 3; }));
  EXPECT_EQ(b->taken.size(), 3);

  a->isOnline = true;
  server.clearLog();
  // Sends the voice clip and the first photo in the order they were carried. The record without a
  // file is dropped without a request, as it could never succeed and would be tried at each sync.
  test::run(a->community._handInPhotos());
  const auto sends = server.requests("POST", "/api/v1/chats/{id}/messages");
  ASSERT_EQ(sends.size(), 2);
  const QJsonObject voice = sends[0].json.toObject();
  EXPECT_EQ(voice.value("kind").toString(), "voice");
  EXPECT_EQ(voice.value("duration").toInteger(), 2400);
  EXPECT_EQ(voice.value("waveform").toString(), "wave");
  EXPECT_EQ(voice.value("flock_id").toString(), clip.flockId);
  const QJsonObject pic = sends[1].json.toObject();
  EXPECT_EQ(pic.value("kind").toString(), "photo");
  EXPECT_EQ(pic.value("duration").toInteger(0), 0);
  EXPECT_EQ(pic.value("waveform").toString(), "");
  EXPECT_EQ(pic.value("flock_id").toString(), photo.flockId);
  EXPECT_EQ(pic.value("text").toString(), "look");
  EXPECT_EQ(posts("/api/v1/files"), 2);
  EXPECT_TRUE(a->community.local.isEmpty());
  // After the hand-in the sender's file goes together with its record.
  EXPECT_FALSE(QFile::exists(*clip.audioPath));
}

TEST_F(FlockRadioTest, HandInsAskedForTogetherSendEachPhotoOnce) {
  test::installSendRoutes(server);
  auto a = device(alice, 11);
  auto b = device(bob, 21);
  const int chatId = chat({alice, bob});
  onTheAirOffline(*a, *b);
  ASSERT_TRUE(a->community.canCarryPhoto(chatId));
  const QByteArray jpeg = smallJpeg(Qt::blue);
  const auto photo = test::run(a->community.carryPhoto(a->staged(chatId, "once"), jpeg, "p.jpg"));
  ASSERT_TRUE(photo.carried);
  air();

  a->isOnline = true;
  server.clearLog();
  // After a radio photo sent online and from a sync, at once.
  int done = 0;
  // Takes its data as parameters, since a coroutine keeps its parameters but not the captures of
  // its lambda. Both references point to things that live until the end of the test.
  auto handIn = [](Flock& f, int& done) -> QCoro::Task<> {
    co_await f._handInPhotos();
    ++done;
  };
  // Neither call is awaited, so the second starts while the first is still busy with the upload.
  // Both must finish, but only one may send.
  detached(handIn(a->community, done));
  detached(handIn(a->community, done));
  ASSERT_TRUE(test::waitUntil([&] { return done == 2 && a->community.local.isEmpty(); }));
  // Leaves time for a late second request to show up before the requests are counted.
  test::processEvents(20ms);
  EXPECT_EQ(server.requests("POST", "/api/v1/chats/{id}/messages").size(), 1);
  EXPECT_EQ(posts("/api/v1/files"), 1);

  // A later hand-in with nothing kept sends nothing.
  test::run(a->community._handInPhotos());
  EXPECT_EQ(server.requests("POST", "/api/v1/chats/{id}/messages").size(), 1);
}

// --- Two apps on MeshCore radios -------------------------------------------------------

TEST_F(FlockRadioTest, AVoiceClipAndAFullFrameCrossTwoMeshCoreRadios) {
  // The fake Bluetooth, the shared air and the two simulated radios are declared before the
  // devices, so they're still there when the devices are destroyed.
  test::FakeBle ble;
  test::SimMeshCoreAir meshAir;
  test::SimMeshCore alpha(ble, "C0:00:00:00:00:0A", 0xA1A1, "Alpha", &meshAir);
  test::SimMeshCore beta(ble, "C0:00:00:00:00:0B", 0xB2B2, "Beta", &meshAir);
  auto a = device(alice, 11);
  auto b = device(bob, 21);
  // Replaces the mesh factory of RadioDevice by the app's own, so the real MeshCore driver runs
  // against simulated hardware. sim() must not be used in this test.
  a->radio.factories = FlockRadio::defaultFactories();
  b->radio.factories = FlockRadio::defaultFactories();
  const int chatId = chat({alice, bob});
  // The sync comes before the radios because the channel is derived from the community id and
  // token, which the devices get from the server.
  syncAll({a.get(), b.get()});
  test::run(a->radio.choose("ble", alpha.id, "Alpha", "meshcore"));
  test::run(b->radio.choose("ble", beta.id, "Beta", "meshcore"));
  ASSERT_TRUE(a->radio.up()) << a->radio.error().toStdString();
  ASSERT_TRUE(b->radio.up()) << b->radio.error().toStdString();
  ASSERT_NE(dynamic_cast<MeshCoreRadio*>(a->radio.driver()), nullptr);
  EXPECT_EQ(a->radio.driver()->node(), 0xA1A1);
  EXPECT_EQ(b->radio.driver()->name(), "Beta");
  // Both radios hold the community channel, each in its first free slot.
  const std::optional<RadioChannel> channel = a->community.radioChannel();
  ASSERT_TRUE(channel);
  EXPECT_EQ(alpha.channels[1].name, channel->name);
  EXPECT_EQ(beta.channels[1].secret, MeshCoreWire::secret(channel->psk));
  // The nodes reach the roster, then the server goes away.
  syncAll({a.get(), b.get()});
  offline({a.get(), b.get()});
  ASSERT_TRUE(a->community.canCarryPhoto(chatId));

  // Compared as a difference, as greetings and other frames may have been received already.
  const qint64 received = b->radio.driver()->received();
  const auto sent = test::run(a->radio.send(QByteArray(224, '\x5A')));
  EXPECT_TRUE(sent);
  ASSERT_TRUE(test::waitUntil([&] { return b->radio.driver()->received() == received + 1; }));
  test::processEvents(20ms);
  // Checked again once the loop has settled: the frame must arrive once, not twice.
  EXPECT_EQ(b->radio.driver()->received(), received + 1);

  // 3 × 8,000 samples at 8 kHz are three seconds of speech.
  const std::vector<int16_t> speech = test::syntheticSpeech(3 * 8000);
  const QByteArray wav = test::wav(speech, 1, 8000);
  const auto clip = test::run(a->community.carryVoice(a->staged(chatId, ""), wav, 3000, "wave"));
  ASSERT_TRUE(clip.carried);
  ASSERT_TRUE(test::waitUntil([&] { return !b->taken.isEmpty(); }));
  // A reference into the list, valid only while no further message is added to it.
  const Message& heard = b->taken[0];
  EXPECT_EQ(heard.kind, "voice");
  EXPECT_EQ(heard.duration, 3000);
  ASSERT_TRUE(heard.audioPath);
  QFile file(*heard.audioPath);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray got = file.readAll();
  // 75 blocks of 320 samples are 24,000 samples of two bytes each, so 48,000 bytes after the
  // 44-byte WAV header. At 8 kHz a block lasts 40 ms, and 75 of them make the 3,000 ms above.
  EXPECT_EQ(got.size(), 44 + 2 * 75 * 320);
  EXPECT_EQ(got.left(4), "RIFF");
  EXPECT_FALSE(heard.waveform.isEmpty());
  // Each frame written to a radio went on the air exactly once, and no write began while another
  // was still running.
  EXPECT_EQ(meshAir.aired, alpha.writesOf(62).size() + beta.writesOf(62).size());
  EXPECT_EQ(alpha.overlaps + beta.overlaps, 0);
  // A radio that goes away: the manager fails with "the radio went away" and tries again later.
  alpha.drop();
  ASSERT_TRUE(test::waitUntil([&] { return a->radio.state() == RadioState::failed; }));
  EXPECT_EQ(a->radio.error(), RadioError::kGone);
  EXPECT_TRUE(a->radio.retrying());
  // Ends the retries while the simulated radios still exist.
  test::run(a->radio.forget());
  test::run(b->radio.forget());
}
