// The radio manager against fake drivers on the app clock: connecting,
// failures and retries, sounds, stale attempts, the chosen radio and the
// factory table.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "base/clock.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "common/fake_keychain.h"
#include "common/test_support.h"
#include "communities/flock.h"
#include "core/api.h"
#include "radio/fake_ble.h"
#include "radio/radio.h"
#include "radio/radio_meshcore.h"
#include "radio/sim_meshcore.h"

using namespace lk;
using namespace std::chrono_literals;

namespace {

// A driver whose start waits startMs on the app clock, then fails as told.
class FakeDriver : public RadioDriver {
 public:
  // The fixed number 7 reaches the community through Rig::radioNode once the manager holds this
  // driver.
  qint64 node() const override { return 7; }
  QString name() const override { return QStringLiteral("Fake"); }
  qint64 sent() const override { return 0; }
  qint64 relayed() const override { return 0; }
  qint64 received() const override { return 0; }
  // The manager's handlers are kept so that a test can call them by hand, as a real driver would
  // on a received frame or a lost link.
  void onData(DataFn fn) override { data = std::move(fn); }
  void onLost(Fn fn) override { lost = std::move(fn); }
  void onChanged(Fn) override {}
  void onRelayed(Fn) override {}
  // The arguments are taken by value because the coroutine may still be waiting on the clock after
  // the caller's own strings are gone. They are recorded before any wait or throw, so a failed
  // start can be inspected too.
  QCoro::Task<> start(QString channel, QByteArray psk) override {
    startedWith = channel;
    keyGiven = psk;
    // With startMs at 0 nothing suspends here, so a start finishes without the test moving the
    // clock.
    if (startMs > 0) co_await clock::sleep(std::chrono::milliseconds(startMs));
    // A radio code wins over otherError when both are set, because it is tested first.
    if (!radioError.isEmpty()) throw RadioError(radioError);
    if (otherError) throw std::runtime_error("socket refused");
  }
  // Sending and ringing succeed until close has run, so a false from the manager on an open driver
  // cannot come from here.
  QCoro::Task<bool> send(QByteArray) override { co_return !*closed; }
  QCoro::Task<bool> ring(qint64) override { co_return !*closed; }
  QCoro::Task<> close() override {
    *closed = true;
    co_return;
  }

  qint64 startMs = 0;
  QString radioError;
  bool otherError = false;
  QString startedWith;
  QByteArray keyGiven;
  // Shared with Rig::closedFlags, so a test can still read whether close ran after the manager has
  // freed the driver.
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);
  DataFn data;
  Fn lost;
};

// Plays both owners at once: the community and the radio manager under test call back into this
// one object, which records what they ask for. The manager's factories lead to make, which builds
// a FakeDriver from the settings of that moment and logs it. A test therefore sets startMs,
// radioError, otherError or makeFails before the attempt they should shape, then reads targets,
// closedFlags, sounds and hellos.
class Rig : public Flock::Owner, public FlockRadio::Owner {
 public:
  Rig() {
    // Dropping the built-in factories keeps these tests off real sockets and Bluetooth. No entry
    // is added for "talv", which lets a test choose a firmware without a driver.
    radio.factories.clear();
    for (const QString& key : {QStringLiteral("tcp"), QStringLiteral("ble"), QStringLiteral("meshcore")}) {
      radio.factories.insert(key, [this](RadioTarget target) -> QCoro::Task<std::unique_ptr<RadioDriver>> {
        return make(std::move(target));
      });
    }
  }

  QCoro::Task<std::unique_ptr<RadioDriver>> make(RadioTarget target) {
    targets.append(target);
    auto driver = std::make_unique<FakeDriver>();
    // The settings are copied per driver, so changing them on the rig later affects the next
    // attempt and leaves a start already under way alone.
    driver->startMs = startMs;
    driver->radioError = radioError;
    driver->otherError = otherError;
    // A plain pointer that does not keep the driver alive: use it only while the manager still
    // holds that driver, and read closedFlags afterwards.
    drivers.append(driver.get());
    closedFlags.append(driver->closed);
    // Thrown after the logging above, so an attempt that fails in the factory still counts in
    // targets.
    if (makeFails) throw std::runtime_error("no such device");
    co_return driver;
  }

  // Loads the community and gives it a channel.
  void withChannel(const QString& id = QStringLiteral("AbCdEfGhIjKlMnOp")) {
    // The load comes first and the id and token are set after it, so the values given here are the
    // ones that stand.
    test::run(this->community._load());
    this->community.community = id;
    this->community.token = QStringLiteral("tok123");
  }

  // Flock::Owner
  QString accountKey() const override { return QStringLiteral("1@test"); }
  std::shared_ptr<Api> api() const override { return nullptr; }
  std::optional<User> me() const override { return std::nullopt; }
  bool online() const override { return true; }
  Prefs& prefs() override { return store; }
  Keychain& keychain() override { return keys; }
  QString folder() const override { return dir.path(); }
  bool radioUp() const override { return radio.up(); }
  // The driver is null whenever no radio is up, so the community then gets node 0.
  qint64 radioNode() const override { return radio.driver() ? radio.driver()->node() : 0; }
  // Frames the community sends over the radio end here and not at the driver, which lets a test
  // count hellos on their own.
  QCoro::Task<bool> radioSend(QByteArray frame) override {
    hellos.append(frame);
    co_return true;
  }
  const Chat* chat(qint64) const override { return nullptr; }
  QList<Message>* history(qint64) override { return nullptr; }
  void notify(Changes) override { ++notices; }
  void arrived(Message) override {}
  void changed() override {}
  // FlockRadio::Owner
  Flock& flock() override { return community; }
  void play(FlockRadio::Sound sound) override { sounds.append(sound); }

  // Members are built in the order they are declared: the folder must exist before the prefs that
  // take a path in it, and the prefs and keychain come before the community and the radio that
  // reach them through this object.
  QTemporaryDir dir;
  Prefs store{dir.filePath("prefs.json")};
  test::FakeKeychain keys;
  Flock community{*this};
  FlockRadio radio{*this};
  QList<RadioTarget> targets;
  QList<FakeDriver*> drivers;
  QList<std::shared_ptr<bool>> closedFlags;
  QList<FlockRadio::Sound> sounds;
  QList<QByteArray> hellos;
  qint64 startMs = 0;
  QString radioError;
  bool otherError = false;
  bool makeFails = false;
  int notices = 0;
};

// Puts a hand-driven clock in place for each test, so waits and retries pass only when the test
// advances it. A Rig is local to the test body and so is gone before the destructor takes the
// clock away, and the clock object itself outlives its registration.
class RadioManagerTest : public testing::Test {
 protected:
  RadioManagerTest() { clock::install(&manual); }
  ~RadioManagerTest() override { clock::install(nullptr); }
  ManualClock manual;
};

}  // namespace

TEST(RadioTargetTest, TcpAddressesAndPorts) {
  struct Case {
    const char* id;
    const char* host;
    int port;
  };
  // Text that does not parse stays in the host and is not refused: "radio.lan:abc" keeps its tail,
  // and so does the twenty-digit port, which is too large to read as a number. Brackets are
  // removed only when the whole form fits, so "[fe80::1]x" and "[]" are left as they are.
  const Case cases[] = {
      {"radio.lan", "radio.lan", 4403},
      {"radio.lan:abc", "radio.lan:abc", 4403},
      {":4404", ":4404", 4403},
      {"10.0.0.5:4404", "10.0.0.5", 4404},
      {"radio.lan:", "radio.lan:", 4403},
      {"h:1", "h", 1},
      {"h:65535", "h", 65535},
      {"[fe80::1]:4403", "fe80::1", 4403},
      {"[fe80::1]:9", "fe80::1", 9},
      {"[fe80::1]", "fe80::1", 4403},
      {"fe80::1", "fe80::1", 4403},
      {"fe80::1:4404", "fe80::1:4404", 4403},
      {"[fe80::1]x", "[fe80::1]x", 4403},
      {"[]", "[]", 4403},
      {"h:99999999999999999999", "h:99999999999999999999", 4403},
  };
  for (const Case& c : cases) {
    const RadioTarget t = FlockRadio::targetOf({{"kind", "tcp"}, {"id", c.id}});
    EXPECT_EQ(t.host, QString::fromUtf8(c.host)) << c.id;
    EXPECT_EQ(t.port, c.port) << c.id;
    // No firmware is given in these records, so the kind alone names the factory.
    EXPECT_EQ(FlockRadio::factoryKey(t), "tcp");
  }
  // These ports do read as numbers but fall outside 1 to 65535, and that is an error rather than a
  // host name: 65535 passes above, 65536 throws here.
  for (const char* id : {"h:0", "h:65536", "h:-1", "[fe80::1]:0", "[fe80::1]:70000"}) {
    // Stays false when nothing is thrown and when something other than the unreachable code is
    // thrown, so both count as failures of the test.
    bool refused = false;
    try {
      FlockRadio::targetOf({{"kind", "tcp"}, {"id", id}});
    } catch (const RadioError& e) {
      refused = e.code == RadioError::kUnreachable;
    } catch (...) {
    }
    EXPECT_TRUE(refused) << id;
  }
}

// A firmware such as "talv" or "meshcore" picks the factory whatever the kind is. "meshtastic" is
// the exception: it falls back to the kind, so a "ble" record gives "ble".
TEST(RadioTargetTest, FirmwareComesBeforeTheKind) {
  EXPECT_EQ(FlockRadio::factoryKey(FlockRadio::targetOf({{"kind", "tcp"}, {"id", "h"}, {"fw", "talv"}})),
            "talv");
  EXPECT_EQ(FlockRadio::factoryKey(FlockRadio::targetOf({{"kind", "ble"}, {"id", "A"}, {"fw", "meshcore"}})),
            "meshcore");
  EXPECT_EQ(
      FlockRadio::factoryKey(FlockRadio::targetOf({{"kind", "ble"}, {"id", "A"}, {"fw", "meshtastic"}})),
      "ble");
}

TEST_F(RadioManagerTest, NothingChosenDoesNothing) {
  Rig rig;
  rig.withChannel();
  test::run(rig.radio.connect());
  EXPECT_EQ(rig.radio.state(), RadioState::off);
  EXPECT_TRUE(rig.targets.isEmpty());
  EXPECT_FALSE(test::run(rig.radio.send("x")));
  EXPECT_FALSE(test::run(rig.radio.ring(3)));
  // Sixty seconds would cover four retries of 15 seconds, so an attempt planned by mistake would
  // show up in targets.
  manual.advance(60s);
  EXPECT_TRUE(rig.targets.isEmpty());
}

TEST_F(RadioManagerTest, ChooseStoresTheBareKeyAndConnectsWithTheChannel) {
  Rig rig;
  rig.withChannel();
  int prefNotices = 0;
  QObject::connect(&rig.store, &Prefs::prefSet, [&] { ++prefNotices; });
  // The choice is stored even though connecting fails: the rig has no "talv" factory, so the
  // manager fails before it makes a driver.
  test::run(rig.radio.choose("ble", "AA:BB", "Radio", "talv"));
  EXPECT_EQ(rig.store.stored<QString>("radio.chosen", QString()),
            R"({"kind":"ble","id":"AA:BB","name":"Radio","fw":"talv"})");
  // The key must stay without the "p." prefix and must be written without a prefSet signal, which
  // the counter below checks.
  EXPECT_FALSE(rig.store.contains("p.radio.chosen"));
  EXPECT_EQ(prefNotices, 0);
  // No talv driver yet: not reachable.
  EXPECT_EQ(rig.radio.state(), RadioState::failed);
  EXPECT_EQ(rig.radio.error(), RadioError::kUnreachable);
  EXPECT_TRUE(rig.targets.isEmpty());

  test::run(rig.radio.choose("tcp", "10.0.0.5:4404", "10.0.0.5:4404"));
  ASSERT_EQ(rig.targets.size(), 1);
  EXPECT_EQ(rig.targets[0].host, "10.0.0.5");
  EXPECT_EQ(rig.targets[0].port, 4404);
  EXPECT_EQ(rig.radio.state(), RadioState::ready);
  EXPECT_TRUE(rig.radio.up());
  EXPECT_EQ(rig.radio.error(), "");
  // The channel name is "lk" plus the eight characters of the community id after its first one:
  // "AbCdEfGhIjKlMnOp" gives "bCdEfGhI".
  EXPECT_EQ(rig.drivers[0]->startedWith, "lkbCdEfGhI");
  // The key handed to the driver is 32 bytes, fixed here for this id and token; a change in how it
  // is derived fails this line.
  EXPECT_EQ(rig.drivers[0]->keyGiven.toHex(),
            "7f6082ddfcc86ad4ed7ccc318d735a9a47c889fccaf416dfbcce95b740e2434f");
  // A single sound in total, so the failed "talv" attempt before it, going from off to failed, was
  // silent.
  EXPECT_EQ(rig.sounds, QList<FlockRadio::Sound>{FlockRadio::Sound::on});
  // radioUp: one hello that asks.
  ASSERT_EQ(rig.hellos.size(), 1);
  EXPECT_EQ(rig.hellos[0].left(2).toHex(), "b501");
}

TEST_F(RadioManagerTest, AFailureThatIsNoRadioErrorIsNotReachableAndRetriesIn15s) {
  Rig rig;
  rig.withChannel();
  rig.otherError = true;
  test::run(rig.radio.choose("tcp", "h", "h"));
  EXPECT_EQ(rig.radio.state(), RadioState::failed);
  EXPECT_EQ(rig.radio.error(), RadioError::kUnreachable);
  ASSERT_EQ(rig.closedFlags.size(), 1);
  // A driver whose start threw is still closed by the manager.
  EXPECT_TRUE(*rig.closedFlags[0]);
  EXPECT_TRUE(rig.sounds.isEmpty());
  // Stops one millisecond short of the 15 seconds to show that the retry does not come early; the
  // next single millisecond sets it off.
  manual.advance(14'999);
  EXPECT_EQ(rig.targets.size(), 1);
  manual.advance(1);
  test::processEvents();
  EXPECT_EQ(rig.targets.size(), 2);
  // failed → failed plays nothing.
  EXPECT_TRUE(rig.sounds.isEmpty());
  rig.otherError = false;
  // The second failure planned a retry of its own, so another full 15 seconds leads to the third
  // attempt, which now succeeds.
  manual.advance(15s);
  test::processEvents();
  EXPECT_EQ(rig.radio.state(), RadioState::ready);
  EXPECT_EQ(rig.sounds, QList<FlockRadio::Sound>{FlockRadio::Sound::on});
}

// A RadioError thrown by a driver's start must reach error() unchanged, unlike other exceptions,
// which become unreachable. Each code gets a fresh rig so that no retry or state carries over.
TEST_F(RadioManagerTest, RadioErrorsKeepTheirCodes) {
  for (const QString& code : {RadioError::kNoAnswer, RadioError::kNoFreeChannel, RadioError::kOldMeshCore}) {
    Rig rig;
    rig.withChannel();
    rig.radioError = code;
    test::run(rig.radio.choose("ble", "A", "Radio", "meshcore"));
    EXPECT_EQ(rig.radio.state(), RadioState::failed) << code.toStdString();
    EXPECT_EQ(rig.radio.error(), code);
    EXPECT_TRUE(rig.radio.retrying());
  }
  Rig rig;
  rig.withChannel();
  // Here the factory itself throws, so the manager never receives a driver to start or close, and
  // the result is still unreachable.
  rig.makeFails = true;
  test::run(rig.radio.choose("ble", "A", "Radio"));
  EXPECT_EQ(rig.radio.error(), RadioError::kUnreachable);
}

TEST_F(RadioManagerTest, NoChannelAsksToConnectToTheServerFirst) {
  // Neither id gives a channel. The second has eight characters, which leaves seven after the
  // first, one fewer than the channel name takes in the test of choose.
  for (const QString& community : {QString(), QStringLiteral("abcdefgh")}) {
    Rig rig;
    rig.withChannel(community);
    test::run(rig.radio.choose("tcp", "h", "h"));
    EXPECT_EQ(rig.radio.state(), RadioState::failed);
    EXPECT_EQ(rig.radio.error(), RadioError::kNoChannel);
    EXPECT_TRUE(rig.targets.isEmpty());
    // No driver is made, yet a retry stays planned, so this failure does not end the attempts.
    EXPECT_TRUE(rig.radio.retrying());
  }
}

TEST_F(RadioManagerTest, ALostRadioPlaysOffOnceAndRetriesUntilItAnswers) {
  Rig rig;
  rig.withChannel();
  test::run(rig.radio.choose("tcp", "h", "h"));
  ASSERT_EQ(rig.radio.state(), RadioState::ready);
  // Reports the loss the way a driver would. The manager must let go of the driver at once, so
  // driver() is null right after this call, and rig.drivers[0] must not be used again.
  rig.drivers[0]->lost();
  EXPECT_EQ(rig.radio.state(), RadioState::failed);
  EXPECT_EQ(rig.radio.error(), RadioError::kGone);
  EXPECT_EQ(rig.radio.driver(), nullptr);
  // A lost driver is let go without a call to close, unlike one whose start failed.
  EXPECT_FALSE(*rig.closedFlags[0]);
  EXPECT_EQ(rig.sounds, (QList<FlockRadio::Sound>{FlockRadio::Sound::on, FlockRadio::Sound::off}));
  rig.otherError = true;
  manual.advance(15s);
  test::processEvents();
  manual.advance(15s);
  test::processEvents();
  // One first attempt and two failed retries make three targets, while the sounds stay at two
  // because going from failed to failed is silent.
  EXPECT_EQ(rig.targets.size(), 3);
  EXPECT_EQ(rig.sounds.size(), 2);
  rig.otherError = false;
  manual.advance(15s);
  test::processEvents();
  EXPECT_EQ(rig.radio.state(), RadioState::ready);
  EXPECT_EQ(rig.sounds.last(), FlockRadio::Sound::on);
}

TEST_F(RadioManagerTest, ForgetDuringAStartLeavesItOffAndClosesTheLateDriver) {
  Rig rig;
  rig.withChannel();
  rig.startMs = 5'000;
  // Started without waiting, because the start sleeps until the test moves the clock, which
  // happens further down.
  detached(rig.radio.choose("ble", "AA", "Radio"));
  test::processEvents();
  ASSERT_EQ(rig.radio.state(), RadioState::connecting);
  ASSERT_TRUE(rig.radio.busy());
  test::run(rig.radio.forget());
  EXPECT_EQ(rig.radio.state(), RadioState::off);
  EXPECT_FALSE(rig.store.contains("radio.chosen"));
  // The start now succeeds, but for a radio already forgotten. The manager must close that driver
  // and must not go to ready, greet the community or play a sound.
  manual.advance(5'000);
  test::processEvents();
  EXPECT_EQ(rig.radio.state(), RadioState::off);
  EXPECT_FALSE(rig.radio.busy());
  ASSERT_EQ(rig.closedFlags.size(), 1);
  EXPECT_TRUE(*rig.closedFlags[0]);
  EXPECT_EQ(rig.radio.driver(), nullptr);
  EXPECT_TRUE(rig.hellos.isEmpty());  // no radioUp
  EXPECT_TRUE(rig.sounds.isEmpty());
  manual.advance(60s);
  test::processEvents();
  EXPECT_EQ(rig.targets.size(), 1);  // no retry
}

TEST_F(RadioManagerTest, AConnectAskedDuringAnAttemptRunsWhenItEnds) {
  Rig rig;
  rig.withChannel();
  rig.startMs = 5'000;
  detached(rig.radio.choose("tcp", "first", "first"));
  test::processEvents();
  // The first driver already copied its 5000 ms, so this makes just the second one start at once.
  rig.startMs = 0;
  detached(rig.radio.choose("tcp", "second:4500", "second:4500"));
  test::processEvents();
  // The second choice does not open a driver beside the first; it waits until the running attempt
  // has ended.
  EXPECT_EQ(rig.targets.size(), 1);
  manual.advance(5'000);
  test::processEvents();
  ASSERT_EQ(rig.targets.size(), 2);
  EXPECT_EQ(rig.targets[1].host, "second");
  EXPECT_EQ(rig.radio.state(), RadioState::ready);
  // The first start succeeded, but its radio is no longer the chosen one, so its driver is closed
  // and the second one is kept.
  EXPECT_TRUE(*rig.closedFlags[0]);
  EXPECT_FALSE(*rig.closedFlags[1]);
  EXPECT_EQ(rig.radio.driver(), rig.drivers[1]);
}

// Forgetting cancels the first choice, and the new choice made before the old start returns must
// still be carried out. The old driver may not come up in its place.
TEST_F(RadioManagerTest, ForgetThenChooseMidAttemptConnectsTheNewRadio) {
  Rig rig;
  rig.withChannel();
  rig.startMs = 5'000;
  detached(rig.radio.choose("tcp", "old", "old"));
  test::processEvents();
  test::run(rig.radio.forget());
  rig.startMs = 0;
  detached(rig.radio.choose("tcp", "new", "new"));
  test::processEvents();
  manual.advance(5'000);
  test::processEvents();
  ASSERT_EQ(rig.targets.size(), 2);
  EXPECT_EQ(rig.targets[1].host, "new");
  EXPECT_EQ(rig.radio.state(), RadioState::ready);
  EXPECT_TRUE(*rig.closedFlags[0]);
}

TEST_F(RadioManagerTest, RestoreReadsTheChosenRadioAndCountsDamageAsNone) {
  struct Case {
    const char* stored;
    bool connects;
  };
  // A number as the id is accepted. Cut-off JSON, JSON that is not an object, a record without an
  // id and an empty text all count as nothing chosen, with no attempt and no error thrown.
  const Case cases[] = {
      {R"({"kind":"tcp","id":"h:4500","name":"h","fw":"meshtastic"})", true},
      {R"({"kind":"tcp","id":4500,"name":"h"})", true},
      {R"({"kind":"tcp")", false},
      {R"([1,2])", false},
      {R"("text")", false},
      {R"({"kind":"tcp"})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.withChannel();
    test::run(rig.store.store("radio.chosen", QString::fromUtf8(c.stored)));
    test::run(rig.radio.restore());
    test::processEvents();
    EXPECT_EQ(rig.radio.chosen().has_value(), c.connects) << c.stored;
    EXPECT_EQ(rig.targets.size(), c.connects ? 1 : 0) << c.stored;
    if (c.connects) {
      EXPECT_EQ(rig.radio.state(), RadioState::ready) << c.stored;
    }
  }
  // Checks the value as well: the number 4500 comes back as the text "4500". This record also has
  // no name, which does not stop it from being read.
  Rig rig;
  rig.withChannel();
  test::run(rig.store.store("radio.chosen", QStringLiteral(R"({"kind":"tcp","id":4500})")));
  test::run(rig.radio.restore());
  test::processEvents();
  ASSERT_TRUE(rig.radio.chosen());
  EXPECT_EQ(rig.radio.chosen()->value("id"), "4500");
}

TEST_F(RadioManagerTest, RestoreWithNothingStoredKeepsARunningDriver) {
  Rig rig;
  rig.withChannel();
  test::run(rig.radio.choose("tcp", "h", "h"));
  // Removed behind the manager's back, so that restore finds nothing while a driver is running; it
  // must leave that driver open and ready.
  test::run(rig.store.remove("radio.chosen"));
  test::run(rig.radio.restore());
  EXPECT_EQ(rig.radio.state(), RadioState::ready);
  EXPECT_FALSE(*rig.closedFlags[0]);
}

TEST_F(RadioManagerTest, ReceivedFramesGoToTheCommunityAndSendsToTheDriver) {
  Rig rig;
  rig.withChannel();
  test::run(rig.radio.choose("tcp", "h", "h"));
  EXPECT_TRUE(test::run(rig.radio.send("frame")));
  EXPECT_TRUE(test::run(rig.radio.ring(4)));
  // Frames the community cannot place are dropped without harm.
  rig.drivers[0]->data(QByteArray::fromHex("b1"), 9);
  // An empty frame has no first byte to look at, so the receiving side must check the length
  // first.
  rig.drivers[0]->data(QByteArray(), 9);
  test::processEvents();
  test::run(rig.radio.forget());
  EXPECT_TRUE(*rig.closedFlags[0]);
  // With the radio forgotten, send answers false and does not fail or throw.
  EXPECT_FALSE(test::run(rig.radio.send("frame")));
  EXPECT_EQ(rig.sounds, (QList<FlockRadio::Sound>{FlockRadio::Sound::on, FlockRadio::Sound::off}));
}

// Real drivers whose link ends while they start: the manager must not free the
// driver inside its own loss handler, and takes the next attempt cleanly.
TEST_F(RadioManagerTest, ADriverWhoseLinkEndsDuringItsStartFailsAndIsFreedAfterwards) {
  struct Case {
    const char* name;
    const char* kind;
    const char* fw;
  };
  const Case cases[] = {{"meshtastic over tcp", "tcp", "meshtastic"}, {"meshcore over ble", "ble", "meshcore"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.withChannel();
    // Replaces the fakes of the rig with the real factories, so the link really ends inside a
    // driver's start.
    rig.radio.factories = FlockRadio::defaultFactories();

    // A peer that takes each TCP client and closes it at once.
    QTcpServer peer;
    ASSERT_TRUE(peer.listen(QHostAddress::LocalHost));
    int accepted = 0;
    QObject::connect(&peer, &QTcpServer::newConnection, &peer, [&] {
      // One signal may stand for several waiting clients, so the queue is emptied each time;
      // otherwise the accepted count could fall behind.
      while (QTcpSocket* s = peer.nextPendingConnection()) {
        ++accepted;
        s->setParent(&peer);
        s->close();
      }
    });
    // A MeshCore radio that goes away while the driver waits for its first answer.
    const QString bleId = QStringLiteral("C0:FF:EE:00:00:09");
    test::FakeBle ble;
    test::SimMeshCore sim{ble, bleId, 0x11223344, "Tower"};
    sim.script(22, {{{}, 0, true}});
    // Overrides the built-in entry so that the real MeshCore driver talks to the simulated
    // Bluetooth of this case.
    rig.radio.factories.insert(QStringLiteral("meshcore"),
                               [&ble](RadioTarget target) -> QCoro::Task<std::unique_ptr<RadioDriver>> {
                                 co_return std::make_unique<MeshCoreRadio>(target.id, ble);
                               });

    const bool tcp = QLatin1String(c.kind) == QLatin1String("tcp");
    const QString id = tcp ? QStringLiteral("127.0.0.1:%1").arg(peer.serverPort()) : bleId;
    detached(rig.radio.choose(QString::fromLatin1(c.kind), id, QStringLiteral("Radio"), QString::fromLatin1(c.fw)));
    if (!tcp) {
      // Waits until the driver has written its request, so that the drop falls in the middle of
      // the start and not before it.
      ASSERT_TRUE(test::waitUntil([&] { return !sim.writesOf(22).isEmpty(); }));
      sim.drop();
    }
    // The state alone is not enough: the loss can set failed while the attempt is still unwinding,
    // so the test also waits until the manager is no longer busy.
    ASSERT_TRUE(test::waitUntil([&] { return rig.radio.state() == RadioState::failed && !rig.radio.busy(); }));
    // The two links end with different codes: a closed TCP connection is reported as gone, a
    // Bluetooth drop during the wait as no answer.
    EXPECT_EQ(rig.radio.error(), tcp ? RadioError::kGone : RadioError::kNoAnswer);
    EXPECT_EQ(rig.radio.driver(), nullptr);
    test::processEvents();
    if (tcp) {
      EXPECT_EQ(accepted, 1);
    }

    if (!tcp) continue;
    // The retry meets the same peer and fails the same way.
    manual.advance(FlockRadio::kRetryMs);
    // The manual clock releases the retry, but the connection itself goes through a real socket,
    // so the test has to wait for the peer to see it.
    ASSERT_TRUE(test::waitUntil([&] { return accepted == 2; }));
    ASSERT_TRUE(test::waitUntil([&] { return rig.radio.state() == RadioState::failed && !rig.radio.busy(); }));
    test::processEvents();
  }
}
