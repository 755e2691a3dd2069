// The system Bluetooth central on a machine without an adapter, and the
// manager's table entries for Meshtastic radios: a radio that cannot be
// reached fails at once with "the radio is not reachable".

#include <gtest/gtest.h>

#include <QBluetoothLocalDevice>
#include <QTemporaryDir>

#include "base/prefs.h"
#include "common/fake_keychain.h"
#include "common/scoped_clock.h"
#include "common/test_support.h"
#include "communities/flock.h"
#include "core/api.h"
#include "radio/mesh_link.h"
#include "radio/radio.h"
#include "server/sim_meshtastic.h"

using namespace lk;
using namespace std::chrono_literals;

namespace {

// A community with a radio channel and the manager with the default drivers.
class Rig : public Flock::Owner, public FlockRadio::Owner {
 public:
  Rig() {
    test::run(community._load());
    community.community = QStringLiteral("AbCdEfGhIjKlMnOp");
    community.token = QStringLiteral("tok123");
  }
  QString accountKey() const override { return QStringLiteral("1@test"); }
  std::shared_ptr<Api> api() const override { return nullptr; }
  std::optional<User> me() const override { return std::nullopt; }
  bool online() const override { return true; }
  Prefs& prefs() override { return store; }
  Keychain& keychain() override { return keys; }
  QString folder() const override { return dir.path(); }
  bool radioUp() const override { return radio.up(); }
  const Chat* chat(qint64) const override { return nullptr; }
  QList<Message>* history(qint64) override { return nullptr; }
  void notify(Changes) override {}
  void arrived(Message) override {}
  void changed() override {}
  Flock& flock() override { return community; }
  void play(FlockRadio::Sound) override {}

  QTemporaryDir dir;
  Prefs store{dir.filePath("prefs.json")};
  test::FakeKeychain keys;
  Flock community{*this};
  FlockRadio radio{*this};
};

bool hasAdapter() {
  return !QBluetoothLocalDevice::allDevices().isEmpty();
}

}  // namespace

TEST(SystemCentralTest, NoAdapterFailsAtOnce) {
  if (hasAdapter()) GTEST_SKIP() << "this machine has a Bluetooth adapter";
  BleCentral& central = BleCentral::current();
  EXPECT_TRUE(test::run(central.askPermission()));
  EXPECT_THROW(central.startScan({meshtastic::kService}), BleError);
  EXPECT_FALSE(central.scanning());

  // "At once": with the clock standing still, none of the link's time limits can end the wait.
  const test::ScopedClock still;
  EXPECT_THROW(test::run(BleLink::open(QStringLiteral("00:11:22:33:44:55"))), BleError);

  Rig rig;
  test::run(rig.radio.choose("ble", "00:11:22:33:44:55", "Radio"));
  EXPECT_EQ(rig.radio.state(), RadioState::failed);
  EXPECT_EQ(rig.radio.error(), RadioError::kUnreachable);
  EXPECT_TRUE(rig.radio.retrying());
  test::run(rig.radio.forget());
}

TEST(MeshtasticDriversTest, TheTableMakesMeshRadiosOverTcp) {
  test::ScopedClock clock;
  ASSERT_TRUE(FlockRadio::defaultFactories().contains("tcp"));
  ASSERT_TRUE(FlockRadio::defaultFactories().contains("ble"));
  test::SimMeshAir air;
  test::SimMeshNode node(air, 0xBEEF, QStringLiteral("Tower"));
  const quint16 port = node.listen();
  Rig rig;
  auto done = std::make_shared<bool>(false);
  detached([](Rig* r, quint16 p, std::shared_ptr<bool> d) -> QCoro::Task<> {
    co_await r->radio.choose("tcp", QStringLiteral("127.0.0.1:%1").arg(p), "radio");
    *d = true;
  }(&rig, port, done));
  for (int i = 0; i < 50 && !*done; ++i) {
    test::waitUntil([&] { return *done; }, 20ms);
    clock.advance(100);
  }
  ASSERT_TRUE(test::waitUntil([&] { return *done; }));
  ASSERT_TRUE(rig.radio.up()) << rig.radio.error().toStdString();
  ASSERT_NE(dynamic_cast<MeshRadio*>(rig.radio.driver()), nullptr);
  EXPECT_EQ(rig.radio.driver()->name(), "Tower");
  EXPECT_EQ(rig.radio.driver()->node(), 0xBEEF);
  const std::optional<RadioChannel> channel = rig.community.radioChannel();
  ASSERT_TRUE(channel);
  ASSERT_EQ(node.setChannels.size(), 1);
  EXPECT_EQ(node.setChannels[0].name, channel->name);
  EXPECT_EQ(node.setChannels[0].psk, channel->psk);

  // The radio going away: failed, and a new attempt 15 s later finds it again.
  node.drop();
  ASSERT_TRUE(test::waitUntil([&] { return rig.radio.state() == RadioState::failed; }));
  EXPECT_EQ(rig.radio.error(), RadioError::kGone);
  clock.advance(15'000);
  for (int i = 0; i < 50 && !rig.radio.up(); ++i) {
    test::waitUntil([&] { return rig.radio.up(); }, 20ms);
    clock.advance(100);
  }
  EXPECT_TRUE(test::waitUntil([&] { return rig.radio.up(); }));
  EXPECT_EQ(node.setChannels.size(), 1);  // the channel was already in place
  test::run(rig.radio.forget());
  EXPECT_EQ(rig.radio.state(), RadioState::off);
}
