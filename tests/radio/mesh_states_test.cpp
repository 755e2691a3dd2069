// Two signed-in AppStates of one community, each with a Meshtastic radio
// chosen by address (simulated nodes of one air over loopback TCP) or a TALV
// radio of one pack (simulated radios on the fake Bluetooth central): the
// radios carry alice's radio text to bob, and bob's acknowledgement back.

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json_writer.h"
#include "base/keychain.h"
#include "base/prefs.h"
#include "base/secrets.h"
#include "common/fake_keychain.h"
#include "common/test_support.h"
#include "communities/flock.h"
#include "core/shelf.h"
#include "core/state.h"
#include "core/state_send.h"
#include "radio/fake_ble.h"
#include "radio/mesh_link.h"
#include "radio/radio.h"
#include "radio/radio_talv.h"
#include "radio/sim_talv.h"
#include "server/chat_routes.h"
#include "server/flock_routes.h"
#include "server/send_routes.h"
#include "server/sim_meshtastic.h"
#include "server/test_server.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

// One device: its own secret store and preferences.
struct Device {
  Device(TestServer& server, const test::User& user) {
    Account a{server.url(), user.token, lk::User::fromJson(user.toJson()), server.store().info.name};
    OrderedJson list = OrderedJson::array();
    list.append(a.toJson());
    keys.items.insert(QStringLiteral("accounts"), QString::fromUtf8(list.toBytes()));
    keys.items.insert(QStringLiteral("active"), a.key());
    app = std::make_unique<AppState>(std::make_unique<SecretStore>(&keys, dir.path()),
                                     std::make_unique<Prefs>(dir.filePath("prefs.json")));
  }
  QTemporaryDir dir;
  FakeKeychain keys;
  std::unique_ptr<AppState> app;
};

class MeshStatesTest : public testing::Test {
 protected:
  void SetUp() override {
    keychain::install(&deviceKeys);
    clock::install(&clock);
    run(Shelf::clear());
    installChatRoutes(server);
    sends = installSendRoutes(server);
    installFlockRoutes(server, flock);
    alice = &server.store().addUser("alice", "secret", "Alice Moss");
    bob = &server.store().addUser("bob", "secret", "Bob Reed");
    chatId = server.store().addChat("private", {alice->id, bob->id}).id;
    flock.addChat(chatId, {alice->id, bob->id});
  }
  void TearDown() override {
    a.reset();
    b.reset();
    clock::install(nullptr);
    keychain::install(nullptr);
  }

  // Moves the app clock a step at a time until pred holds.
  bool drive(const std::function<bool()>& pred, qint64 stepMs = 100, int rounds = 300) {
    for (int i = 0; i < rounds; ++i) {
      if (waitUntil(pred, 20ms)) return true;
      clock.advance(stepMs);
    }
    return waitUntil(pred);
  }

  void signIn(Device& d) {
    run(d.app->load());
    ASSERT_TRUE(waitUntil([&] { return d.app->link == Link::online; }));
  }

  void choose(Device& d, SimMeshNode& node) {
    auto done = std::make_shared<bool>(false);
    detached([](AppState* s, QString address, std::shared_ptr<bool> flag) -> QCoro::Task<> {
      co_await s->radio().choose("tcp", address, address);
      *flag = true;
    }(d.app.get(), node.address(), done));
    ASSERT_TRUE(drive([&] { return *done; }));
    ASSERT_TRUE(d.app->radio().up()) << d.app->radio().error().toStdString();
  }

  // Sends text from the device into the shared chat over the radio, without
  // waiting: the flag turns true once the send has finished.
  std::shared_ptr<bool> sendOverRadio(Device& from, const QString& text) {
    SendArgs args;
    args.viaRadio = true;
    auto sent = std::make_shared<bool>(false);
    detached([](AppState* s, int chat, QString t, SendArgs how, std::shared_ptr<bool> flag) -> QCoro::Task<> {
      co_await s->send(chat, t, how);
      *flag = true;
    }(from.app.get(), chatId, text, args, sent));
    return sent;
  }

  // Alice and bob signed in with one beacon, their communities synced, then
  // the server goes away until both communities are active.
  void beginOutage(BeaconRelay& relay) {
    flock.token = relay.token;
    flock.beacons.append(relay.entry());
    a = std::make_unique<Device>(server, *alice);
    b = std::make_unique<Device>(server, *bob);
    signIn(*a);
    signIn(*b);
    for (int round = 0; round < 2; ++round) {
      run(a->app->flock().sync());
      run(b->app->flock().sync());
    }
    ASSERT_EQ(a->app->flock().beacons.size(), 1);
    ASSERT_TRUE(a->app->flock().canCarry(chatId));
    server.goAway();
    ASSERT_TRUE(drive([&] { return a->app->link != Link::online && b->app->link != Link::online; }));
    ASSERT_TRUE(drive([&] { return a->app->flock().active() && b->app->flock().active(); }, 1000));
  }

  // A plain send into the shared chat, without waiting, as sendOverRadio.
  std::shared_ptr<bool> sendPlain(Device& from, const QString& text) {
    auto sent = std::make_shared<bool>(false);
    detached([](AppState* s, int chat, QString t, std::shared_ptr<bool> flag) -> QCoro::Task<> {
      co_await s->send(chat, t, SendArgs{});
      *flag = true;
    }(from.app.get(), chatId, text, sent));
    return sent;
  }

  ManualClock clock;
  FakeKeychain deviceKeys;
  TestServer server;
  FlockServer flock;
  std::shared_ptr<SendData> sends;
  test::User* alice = nullptr;
  test::User* bob = nullptr;
  int chatId = 0;
  std::unique_ptr<Device> a;
  std::unique_ptr<Device> b;
};

}  // namespace

TEST_F(MeshStatesTest, ARadioTextReachesBobAndHisAcknowledgementReachesAlice) {
  SimMeshAir air;
  SimMeshNode nodeA(air, 0xA11CE, QStringLiteral("Alice's radio"));
  SimMeshNode nodeB(air, 0xB0B, QStringLiteral("Bob's radio"));
  nodeA.listen();
  nodeB.listen();

  a = std::make_unique<Device>(server, *alice);
  b = std::make_unique<Device>(server, *bob);
  signIn(*a);
  signIn(*b);
  // Each community sees the other's device.
  for (int round = 0; round < 2; ++round) {
    run(a->app->flock().sync());
    run(b->app->flock().sync());
  }
  ASSERT_FALSE(a->app->flock().encPub.isEmpty());
  ASSERT_FALSE(b->app->flock().encPub.isEmpty());
  choose(*a, nodeA);
  choose(*b, nodeB);
  EXPECT_EQ(a->app->radio().driver()->name(), "Alice's radio");
  EXPECT_EQ(nodeA.setChannels.size(), 1);
  EXPECT_EQ(nodeB.setChannels.size(), 1);

  // The server files nothing yet, so alice's record waits for bob's acknowledgement.
  server.fault("/api/v1/flock/ingest", Response::error(500, "later"));
  QSignalSpy heard(b->app.get(), &AppState::incoming);
  const auto sent = sendOverRadio(*a, QStringLiteral("over the air"));
  ASSERT_TRUE(drive([&] { return *sent && !heard.isEmpty(); }));

  const auto message = heard.first().first().value<lk::Message>();
  EXPECT_EQ(message.text, "over the air");
  EXPECT_EQ(message.senderId, alice->id);
  // Bob's community learned alice's node from the packet.
  const QString aliceKey = QString::fromLatin1(crypto::toBase64(a->app->flock().encPub));
  EXPECT_EQ(b->app->flock().nodes.value(aliceKey), 0xA11CE);
  EXPECT_GE(b->app->radio().driver()->received(), 1);

  // Bob's acknowledgement reached alice: her record is heard.
  ASSERT_TRUE(drive([&] {
    for (const FlockRecord& r : a->app->flock().local) {
      if (r.value("heard").toBool()) return true;
    }
    return false;
  }));
  bool marked = false;
  for (const lk::Message& m : a->app->messages.value(chatId))
    marked = marked || (m.text == "over the air" && m.heard);
  EXPECT_TRUE(marked);
  EXPECT_GE(a->app->radio().driver()->sent(), 1);
  EXPECT_GE(b->app->radio().driver()->sent(), 1);
  const QString bobKey = QString::fromLatin1(crypto::toBase64(b->app->flock().encPub));
  EXPECT_EQ(a->app->flock().nodes.value(bobKey), 0xB0B);
}

TEST_F(MeshStatesTest, TalvRadiosOfOnePackCarryTheTextAndTheAcknowledgement) {
  FakeBle ble;
  SimTalvAir air;
  const QByteArray secret(32, '\x6B');
  SimTalvRadio radioA(ble, air, QStringLiteral("TA:01"), 0xA11CE, secret);
  SimTalvRadio radioB(ble, air, QStringLiteral("TB:02"), 0xB0B, secret);
  const QString invitation = QStringLiteral("talv:1:") +
                             QString::fromLatin1(crypto::toBase64(
                                 secret + "Hill", crypto::Base64Alphabet::Url, crypto::Base64Fill::Without));

  a = std::make_unique<Device>(server, *alice);
  b = std::make_unique<Device>(server, *bob);
  signIn(*a);
  signIn(*b);
  for (int round = 0; round < 2; ++round) {
    run(a->app->flock().sync());
    run(b->app->flock().sync());
  }
  const std::pair<Device*, QString> choices[] = {{a.get(), QStringLiteral("TA:01")},
                                                 {b.get(), QStringLiteral("TB:02")}};
  for (const auto& [device, id] : choices) {
    run(device->app->setRadioSecret(TalvRadio::kPackItem, invitation));
    auto done = std::make_shared<bool>(false);
    detached([](AppState* s, QString address, std::shared_ptr<bool> flag) -> QCoro::Task<> {
      co_await s->radio().choose(QStringLiteral("ble"), address, QStringLiteral("Radio"),
                                 QStringLiteral("talv"));
      *flag = true;
    }(device->app.get(), id, done));
    ASSERT_TRUE(drive([&] { return *done; }));
    ASSERT_TRUE(device->app->radio().up()) << device->app->radio().error().toStdString();
  }
  EXPECT_EQ(a->app->radio().driver()->name(), QStringLiteral("TALV-000A11CE"));

  server.fault("/api/v1/flock/ingest", Response::error(500, "later"));
  QSignalSpy heard(b->app.get(), &AppState::incoming);
  const auto sent = sendOverRadio(*a, QStringLiteral("through the pack"));
  ASSERT_TRUE(drive([&] { return *sent && !heard.isEmpty(); }));
  const auto message = heard.first().first().value<lk::Message>();
  EXPECT_EQ(message.text, "through the pack");
  EXPECT_EQ(message.senderId, alice->id);
  const QString aliceKey = QString::fromLatin1(crypto::toBase64(a->app->flock().encPub));
  EXPECT_EQ(b->app->flock().nodes.value(aliceKey), 0xA11CE);
  ASSERT_TRUE(drive([&] {
    for (const FlockRecord& r : a->app->flock().local) {
      if (r.value("heard").toBool()) return true;
    }
    return false;
  }));
  EXPECT_GE(a->app->radio().driver()->sent(), 1);
  EXPECT_GE(b->app->radio().driver()->received(), 1);
}

// No radio: with the server away and the community active, a plain send goes
// through AppState::send to the beacon, and bob's community takes it from there.
TEST_F(MeshStatesTest, OfflineWithTheCommunityActiveATextTravelsByTheBeacon) {
  BeaconRelay relay{QStringLiteral("beacon-token-2")};
  ASSERT_NO_FATAL_FAILURE(beginOutage(relay));
  QSignalSpy heard(b->app.get(), &AppState::incoming);
  const auto sent = sendPlain(*a, QStringLiteral("while the server is away"));
  ASSERT_TRUE(drive([&] { return *sent; }));
  EXPECT_FALSE(relay.items.isEmpty());
  bool staged = false;
  for (const lk::Message& m : a->app->messages.value(chatId)) {
    if (m.text != "while the server is away") continue;
    staged = true;
    EXPECT_FALSE(m.flockId.isEmpty());
    EXPECT_FALSE(m.failed);
    EXPECT_FALSE(m.pending) << "a beacon took it";
  }
  EXPECT_TRUE(staged);

  ASSERT_TRUE(drive([&] { return !heard.isEmpty(); }, 1000));
  const auto message = heard.first().first().value<lk::Message>();
  EXPECT_EQ(message.text, "while the server is away");
  EXPECT_EQ(message.senderId, alice->id);
  EXPECT_FALSE(message.flockId.isEmpty());
}

// The server back: alice's copy is handed in, her chat row keeps it as the
// last message and bob's unread mark for it stays. Each one's pinned Saved
// Messages stays first all along.
TEST_F(MeshStatesTest, AfterTheOutageTheRowsKeepTheCarriedMessage) {
  server.store().addMessage(chatId, bob->id, "before the outage");
  // As the dev server lists chats, and a server the app meets.
  server.store().chatsInListOrder = true;
  for (const test::User* user : {alice, bob})
    server.store().addChat("saved", {user->id}).byUser[user->id].insert("pinned", true);
  const auto savedFirst = [](Device& d) { return !d.app->chats.isEmpty() && d.app->chats.at(0).isSaved(); };
  BeaconRelay relay{QStringLiteral("beacon-token-3")};
  ASSERT_NO_FATAL_FAILURE(beginOutage(relay));
  QSignalSpy heard(b->app.get(), &AppState::incoming);
  const auto sent = sendPlain(*a, QStringLiteral("while the server is away"));
  ASSERT_TRUE(drive([&] { return *sent && !heard.isEmpty(); }, 1000));
  const auto lastOf = [&](Device& d) {
    const lk::Chat* chat = d.app->chatById(chatId);
    return chat && chat->lastMessage ? chat->lastMessage->text : QString();
  };
  const auto unreadOf = [&](Device& d) {
    const lk::Chat* chat = d.app->chatById(chatId);
    return chat ? chat->unread : -1;
  };
  EXPECT_EQ(lastOf(*a), "while the server is away");
  EXPECT_EQ(lastOf(*b), "while the server is away");
  EXPECT_EQ(unreadOf(*b), 1);
  EXPECT_TRUE(savedFirst(*a));
  EXPECT_TRUE(savedFirst(*b));

  server.comeBack();
  ASSERT_TRUE(drive(
      [&] {
        return a->app->link == Link::online && b->app->link == Link::online &&
               a->app->flock().local.isEmpty() && !a->app->flock().active() && !b->app->flock().active();
      },
      1000));
  ASSERT_EQ(server.store().messagesIn(chatId).size(), 2);
  processEvents(50ms);
  EXPECT_EQ(lastOf(*a), "while the server is away");
  EXPECT_EQ(lastOf(*b), "while the server is away");
  EXPECT_EQ(unreadOf(*b), 1);
  int copies = 0;
  for (const lk::Message& m : a->app->messages.value(chatId))
    copies += m.text == "while the server is away";
  EXPECT_EQ(copies, 1);
  EXPECT_TRUE(savedFirst(*a));
  EXPECT_TRUE(savedFirst(*b));
  // A list the server sends again, as at the next opening of the socket.
  for (Device* d : {a.get(), b.get()}) {
    run(d->app->refreshChats());
    EXPECT_TRUE(savedFirst(*d));
    EXPECT_EQ(lastOf(*d), "while the server is away");
  }
  EXPECT_EQ(unreadOf(*b), 1);
}
