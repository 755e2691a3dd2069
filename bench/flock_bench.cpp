// The community envelope against the raw primitives it is made of, and one
// beacon poll against opening and verifying the same items directly.
// Targets: seal+open within 1.2x of the raw X25519, HKDF, Ed25519 and
// AES-GCM calls; a poll of 1,000 items for 50 tags with 2,000 seen ids
// within 1.3x of opening and verifying them.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "base/crypto.h"
#include "base/keychain.h"
#include "base/prefs.h"
#include "common/fake_keychain.h"
#include "communities/flock.h"
#include "communities/flock_labels.h"
#include "communities/flock_seal.h"
#include "server/flock_routes.h"

using namespace lk;

namespace {

// Each benchmark prepares its keys and data first and keeps only the compared work in its timed
// loop. The envelope pair seals and opens a body of kMaxBody bytes, once through FlockSeal and
// once with the primitive calls written out. The poll pair shares one PollSetup: it loads the
// flock's keys, gives it a roster of 50 devices and seals 1,000 items to it, which BM_Poll takes
// through the relay and BM_OpenVerifyDirect opens with the pair read back from the fake keychain.
// That setup lives in a global, so main releases it while the application still exists.
constexpr qsizetype kBody = FlockSeal::kMaxBody;

QByteArray key(const crypto::Key32& k) {
  return crypto::toByteArray(k);
}

void BM_SealOpen(benchmark::State& state) {
  const auto sender = crypto::Ed25519KeyPair::fromSeed(crypto::randomKey());
  const auto me = crypto::X25519KeyPair::fromSeed(crypto::randomKey());
  const QByteArray body = crypto::randomBytes(kBody);
  for (auto _ : state) {
    const QByteArray envelope = QCoro::waitFor(FlockSeal::seal(me.publicKey(), sender, body));
    auto opened = QCoro::waitFor(FlockSeal::open(envelope, me, me.publicKey()));
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_SealOpen);

void BM_RawCalls(benchmark::State& state) {
  const auto sender = crypto::Ed25519KeyPair::fromSeed(crypto::randomKey());
  const auto me = crypto::X25519KeyPair::fromSeed(crypto::randomKey());
  const QByteArray body = crypto::randomBytes(kBody);
  for (auto _ : state) {
    const auto eph = crypto::X25519KeyPair::fromSeed(crypto::randomKey());
    // Sealing and opening each pay for their own X25519 and HKDF. Both sides reach the same
    // secret, here from the ephemeral secret and the recipient's public key, below from the
    // opposite halves, so k1 equals k2.
    const auto s1 = crypto::x25519(eph.secretKey(), me.publicKey());
    const QByteArray k1 =
        crypto::hkdfSha256(key(*s1), "salt", key(eph.publicKey()) + key(me.publicKey()), 32);
    // The signature covers the label and the body but goes in front of the body alone. The label
    // is not sent, so whoever verifies has to prepend the same one.
    QByteArray plain = sender.sign(flock_labels::message() + body) + body;
    const QByteArray nonce = crypto::randomBytes(12);
    // The last argument is authenticated but not encrypted. The open below must pass the same
    // bytes and the same nonce, or it yields nothing.
    const QByteArray sealed = crypto::aesGcmSeal(k1, nonce, plain, "LKF1");
    const auto s2 = crypto::x25519(me.secretKey(), eph.publicKey());
    const QByteArray k2 =
        crypto::hkdfSha256(key(*s2), "salt", key(eph.publicKey()) + key(me.publicKey()), 32);
    auto opened = crypto::aesGcmOpen(k2, nonce, sealed, "LKF1");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_RawCalls);

class Owner : public Flock::Owner {
 public:
  // BM_OpenVerifyDirect builds the keychain entry's name from this same text, so the two must
  // change together.
  QString accountKey() const override { return "1@bench"; }
  std::shared_ptr<Api> api() const override { return nullptr; }
  std::optional<User> me() const override { return std::nullopt; }
  bool online() const override { return false; }
  Prefs& prefs() override { return store; }
  Keychain& keychain() override { return keys; }
  const Chat* chat(qint64) const override { return nullptr; }
  QList<Message>* history(qint64) override { return nullptr; }
  void notify(Changes) override {}
  void arrived(Message) override { ++taken; }
  void changed() override {}

  // Declared before the store, which takes its path from it. Members are destroyed in reverse
  // order, so the directory is removed after the store is gone.
  QTemporaryDir dir;
  Prefs store{dir.filePath("prefs.json")};
  test::FakeKeychain keys;
  int taken = 0;
};

struct PollSetup {
  Owner owner;
  Flock flock{owner};
  test::FlockServer server;
  test::BeaconRelay relay{QStringLiteral("t")};
  std::vector<crypto::Ed25519KeyPair> signers;
  QJsonArray items;

  PollSetup() {
    // Has to run first: encPub, read below as the key that every item is sealed to, comes from the
    // loaded keys.
    QCoro::waitFor(flock._load());
    server.token = "t";
    server.beacons = QJsonArray{relay.entry()};
    // The items below are built with this same 10 and with the 2 that the devices carry, so chat,
    // devices and items agree.
    server.addChat(10, {1, 2});
    const crypto::Key32 me = crypto::toKey32(flock.encPub).value();
    std::vector<crypto::X25519KeyPair> encs;
    for (int i = 0; i < 50; ++i) {
      encs.push_back(crypto::X25519KeyPair::fromSeed(crypto::randomKey()));
      signers.push_back(crypto::Ed25519KeyPair::fromSeed(crypto::randomKey()));
      server.order.append(100 + i);
      server.devices.insert(
          100 + i, test::FlockDevice{2,
                                     QString::fromLatin1(crypto::toBase64(key(encs.back().publicKey()))),
                                     QString::fromLatin1(crypto::toBase64(key(signers.back().publicKey()))),
                                     {}});
    }
    // The answer is taken only after the loop, when the server holds all 50 devices.
    QCoro::waitFor(flock._useRoster(server.rosterAnswer(), false));
    flock.chats = Flock::_parseChats(server.chats);
    for (int i = 0; i < 1000; ++i) {
      // Item i belongs to device i % 50, so items 0, 50, 100 and so on share a signer and a tag,
      // 20 items to each. BM_OpenVerifyDirect picks its signer key by the same rule.
      const int d = i % 50;
      // Padded to 13 digits: item 7 becomes "id0000000000007". The ids are distinct and none
      // equals an "old" id from resetSeen.
      const QString id = QStringLiteral("id%1").arg(i, 13, 10, QLatin1Char('0'));
      const QByteArray body = FlockSeal::body(FlockSeal::object(id, 2, 10, "hello there", 1));
      const QByteArray env = FlockSeal::sealNow(me, signers[d], body);
      // Made from the secret shared by the device and the flock, which the flock can also derive
      // from its own secret key and the device's public one.
      const QString tag = FlockSeal::tag(*crypto::x25519(encs[d].secretKey(), me), me);
      items.append(QJsonObject{{"tag", tag}, {"data", QString::fromLatin1(crypto::toBase64(env))}});
    }
    relay.getAnswer = test::Response::json(QJsonObject{{"items", items}, {"next", 1000}});
  }
  void resetSeen() {
    flock.seen.clear();
    for (int i = 0; i < 2000; ++i)
      flock.seen.insert(QStringLiteral("old%1").arg(i));
    flock.local.clear();
  }
};

// Dropped before the application quits: its server and client cannot outlive it.
std::unique_ptr<PollSetup> shared;

// Built on first use, when main has already created the application. The library may call a
// benchmark several times to settle its iteration count, and this keeps the setup from being
// repeated.
PollSetup& setup() {
  if (!shared) shared = std::make_unique<PollSetup>();
  return *shared;
}

void BM_Poll(benchmark::State& state) {
  PollSetup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    // Each poll must start from the same 2,000 old ids and an empty local, and the pause keeps
    // this work out of the time.
    s.resetSeen();
    state.ResumeTiming();
    QCoro::waitFor(s.flock._poll());
  }
  // Looks at the last poll only, as local is emptied before each one.
  if (s.flock.local.size() != 1000) state.SkipWithError("not every item was taken");
}
BENCHMARK(BM_Poll)->Unit(benchmark::kMillisecond);

void BM_OpenVerifyDirect(benchmark::State& state) {
  PollSetup& s = setup();
  const auto own = crypto::X25519KeyPair::fromSeed(crypto::randomKey());
  Q_UNUSED(own);
  // The same work without HTTP, JSON of the answer or the record checks.
  std::vector<QByteArray> envelopes;
  // Decoded before the loop, so base64 is not part of the direct time.
  for (const QJsonValue& v : std::as_const(s.items))
    envelopes.push_back(*crypto::fromBase64(QStringView(v.toObject().value("data").toString())));
  // Opening needs the flock's own keys: reach them by a round through _take's checks' primitives.
  std::vector<QByteArray> signerKeys;
  for (const auto& k : s.signers)
    signerKeys.push_back(key(k.publicKey()));
  const QByteArray encPub = s.flock.encPub;
  // The bench keeps its own copy of the pair by reading the keychain entry the load wrote.
  const QJsonObject stored =
      QJsonDocument::fromJson(s.owner.keys.items.value(Flock::kKeysPrefix + "1@bench").toUtf8()).object();
  const auto pair = crypto::X25519KeyPair::fromSeed(
      *crypto::toKey32(*crypto::fromBase64(QStringView(stored.value("enc").toString()))));
  for (auto _ : state) {
    int ok = 0;
    for (size_t i = 0; i < envelopes.size(); ++i) {
      const auto opened = FlockSeal::openNow(envelopes[i], pair, pair.publicKey());
      // An envelope that does not open is skipped before its signature is checked.
      if (opened && crypto::ed25519Verify(signerKeys[i % 50], flock_labels::message() + opened->body,
                                          opened->signature))
        ++ok;
    }
    benchmark::DoNotOptimize(ok);
  }
  Q_UNUSED(encPub);
}
BENCHMARK(BM_OpenVerifyDirect)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  shared.reset();
  return 0;
}
