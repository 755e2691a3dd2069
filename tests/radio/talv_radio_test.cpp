// The TALV driver against simulated TALV radios on the fake Bluetooth
// central, on the app clock: start (MTU, pairing, session, status, pack),
// sending in one or several commands with acknowledgements, receiving heard
// packets in pieces, relays, losses and frames that cannot be read.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>

#include "base/crypto.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "base/secrets.h"
#include "common/fake_keychain.h"
#include "common/scoped_clock.h"
#include "common/test_support.h"
#include "core/state.h"
#include "radio/fake_ble.h"
#include "radio/pending.h"
#include "radio/radio.h"
#include "radio/radio_talv.h"
#include "radio/sim_talv.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

// The fixture's radio and invitation both use this secret. The other one stands for a foreign
// pack, whose id and packets must be turned away.
const QByteArray kSecret = QByteArray(32, '\x5C');
const QByteArray kOtherSecret = QByteArray(32, '\x3A');

// The secret's 32 bytes come first and the name takes the rest, with no separator between them.
// With "Wolves" that is 38 bytes, or 51 characters without padding.
QString invitationOf(const QByteArray& secret, const QByteArray& name = "Wolves") {
  return QStringLiteral("talv:1:") +
         QString::fromLatin1(
             crypto::toBase64(secret + name, crypto::Base64Alphabet::Url, crypto::Base64Fill::Without));
}

// The lambda is a coroutine, so it takes the radio as a parameter and captures nothing: parameters
// are copied into the coroutine's frame, while captures would die with the temporary lambda at the
// end of this statement. The radio itself must outlive the returned Pending.
std::shared_ptr<Pending<bool>> beginStart(TalvRadio& radio) {
  return begin([](TalvRadio* r) -> QCoro::Task<bool> {
    // Both arguments are the same for every start, so what differs between two starts comes from
    // the stored secrets and the simulated radio.
    co_await r->start(QStringLiteral("ignored"), QByteArray(32, '\x01'));
    co_return true;
  }(&radio));
}

// One installation: its secret store and the app state around it.
struct Phone {
  Phone() {
    app = std::make_unique<AppState>(std::make_unique<SecretStore>(&keys, dir.path()),
                                     std::make_unique<Prefs>(dir.filePath("prefs.json")));
  }
  // Runs the coroutine to its end, so tests can read a stored item as a plain value; nullopt means
  // that nothing is stored under it.
  std::optional<QString> secret(const QString& item) { return run(app->radioSecret(item)); }
  // Passing nullopt leaves the item without a value, which is how the pack checks set up a phone
  // without an invitation.
  void setSecret(const QString& item, std::optional<QString> value) {
    run(app->setRadioSecret(item, std::move(value)));
  }
  QTemporaryDir dir;
  FakeKeychain keys;
  // Declared last so that it is destroyed first: the secret store inside it was given a pointer to
  // keys and a path in dir.
  std::unique_ptr<AppState> app;
};

class TalvRadioTest : public testing::Test {
 protected:
  // Radio AA:01 gets the same secret as the stored invitation, so a start succeeds without more
  // set-up. Each test then changes the one thing it is about.
  void SetUp() override {
    keychain::install(&deviceKeys);
    phone.setSecret(TalvRadio::kPackItem, invitationOf(kSecret));
    sim = std::make_unique<SimTalvRadio>(ble, air, QStringLiteral("AA:01"), 0xBEEF, kSecret);
  }
  // The driver goes first, while the simulated radio, the central and the clock still exist, and
  // the event loop then runs what its destruction left queued. Uninstalling the keychain comes
  // last, so that no pointer to deviceKeys outlives the fixture.
  void TearDown() override {
    radio.reset();
    processEvents(20ms);
    keychain::install(nullptr);
  }

  // Waits for a condition that may depend on app time. Each round gives the condition up to 5 ms
  // and then moves the clock by stepMs, so the defaults cover 400 × 100 ms = 40 s of app time. The
  // clock stands still once the condition holds. With a condition that is always false it simply
  // lets time pass: 1000 ms and 7 rounds make 7 s.
  bool drive(const std::function<bool()>& pred, qint64 stepMs = 100, int rounds = 400) {
    for (int i = 0; i < rounds; ++i) {
      if (waitUntil(pred, 5ms)) return true;
      clock.advance(stepMs);
    }
    return waitUntil(pred);
  }

  // The code a start ends with ("" when it succeeded).
  QString startCode(TalvRadio& r) {
    // The clock has to be driven here, because a start that gets no answer ends only when its
    // timeout passes in app time.
    auto s = beginStart(r);
    EXPECT_TRUE(drive([&] { return s->done; }));
    return s->error;
  }

  // The new driver is built before the assignment destroys the old one, so tests close the old one
  // first. References returned earlier dangle after this call. The counters and the heard list are
  // not reset and add up over all drivers of a test.
  TalvRadio& made(Phone& p, const QString& id = QStringLiteral("AA:01")) {
    radio = std::make_unique<TalvRadio>(id, *p.app, ble);
    radio->onData([this](QByteArray frame, qint64 node) { heard.append({frame, node}); });
    radio->onChanged([this] { ++changes; });
    radio->onRelayed([this] { ++relays; });
    radio->onLost([this] { ++losses; });
    return *radio;
  }

  // Only for tests that need a working session: a failed start is reported as a test failure, but
  // the driver is returned all the same.
  TalvRadio& started() {
    TalvRadio& r = made(phone);
    const QString code = startCode(r);
    EXPECT_TRUE(code.isEmpty()) << code.toStdString();
    return r;
  }

  // Steps of 10 ms let the gaps between pieces pass while using at most 4 s of app time, which is
  // less than the wait for an acknowledgement. A send that ended without a value counts as false.
  bool sendNow(TalvRadio& r, const QByteArray& frame) {
    auto s = begin(r.send(frame));
    EXPECT_TRUE(drive([&] { return s->done; }, 10));
    return s->value.value_or(false);
  }

  // The sealed commands of a code.
  QList<SimTalvRadio::Command> commandsOf(int code) const {
    QList<SimTalvRadio::Command> out;
    for (const auto& c : sim->commands)
      if (quint8(c.msg[0]) == code) out.append(c);
    return out;
  }

  FakeKeychain deviceKeys;
  ScopedClock clock;
  FakeBle ble;
  SimTalvAir air;
  Phone phone;
  std::unique_ptr<SimTalvRadio> sim;
  // The last of the objects with behaviour, so it is destroyed before the simulated radio, the
  // phone and the central it refers to, even if TearDown did not reset it.
  std::unique_ptr<TalvRadio> radio;
  // Each frame the driver reported, without its two-byte prefix, next to the node it came from.
  QList<std::pair<QByteArray, qint64>> heard;
  int changes = 0;
  int relays = 0;
  int losses = 0;
};

}  // namespace

TEST_F(TalvRadioTest, StartPairsOpensTheSessionAndChecksThePack) {
  TalvRadio& r = started();
  EXPECT_EQ(r.node(), 0xBEEF);
  EXPECT_EQ(r.name(), QStringLiteral("TALV-0000BEEF"));
  ASSERT_TRUE(r.pack());
  EXPECT_EQ(r.pack()->id, SimTalvRadio::packIdOf(kSecret));
  // Answers arrive as notifications, so without this subscription none of the steps above could
  // have ended.
  EXPECT_TRUE(sim->peripheral().subscribed.contains(SimTalvRadio::kAnswer));
  for (bool withResponse : sim->peripheral().responses)
    EXPECT_FALSE(withResponse);

  // Time, status and pack at counters 0, 1 and 2.
  ASSERT_EQ(sim->commands.size(), 3);
  // In hexadecimal these are 0x32 for the time, 0x20 for the status and 0x25 for the pack.
  const int codes[] = {50, 32, 37};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sim->commands[i].counter, quint32(i));
    EXPECT_EQ(quint8(sim->commands[i].msg[0]), codes[i]);
  }
  // Seven bytes: the code, the seconds since the epoch in four bytes and the offset from UTC in
  // minutes in two, the numbers with the low byte first.
  const QByteArray time = sim->commands[0].msg;
  ASSERT_EQ(time.size(), 7);
  EXPECT_EQ(TalvWire::u32(time, 1), quint32(clock.now() / 1000));
  // The cast to a signed 16-bit number matters west of Greenwich: −60 minutes travel as C4 FF,
  // which read as 0xFFC4 and become −60 again.
  const qint16 offset = qint16(quint8(time[5]) | quint8(time[6]) << 8);
  EXPECT_EQ(offset, QDateTime::fromMSecsSinceEpoch(clock.now()).offsetFromUtc() / 60);
  // The pack command hands back the number that came with the status, so it cannot be built before
  // the status has arrived.
  EXPECT_EQ(sim->commands[2].msg, QByteArray(1, '\x25') + TalvWire::le32(sim->statusValue));

  // The secrets are kept as 64 hexadecimal digits; a second start does not pair again.
  const auto phoneSecret = phone.secret(TalvRadio::kPhoneItem);
  const auto pairKey = phone.secret(TalvRadio::kPairItem + QStringLiteral("AA:01"));
  ASSERT_TRUE(phoneSecret && pairKey);
  EXPECT_EQ(phoneSecret->size(), 64);
  EXPECT_EQ(pairKey->size(), 64);
  EXPECT_TRUE(crypto::fromHex(*pairKey));
  // Closing on purpose ends the connection but is not reported as a loss.
  run(r.close());
  EXPECT_FALSE(ble.isConnected(QStringLiteral("AA:01")));
  EXPECT_EQ(losses, 0);
  // Emptied so that the first entries below belong to the second start.
  sim->plainWrites.clear();
  sim->commands.clear();
  // This replaces the driver behind r, which must not be used from here on.
  TalvRadio& again = made(phone);
  EXPECT_EQ(startCode(again), QString());
  ASSERT_FALSE(sim->plainWrites.isEmpty());
  // A plain write that begins with 03 opens a session; one that begins with 01 would ask to pair.
  EXPECT_EQ(sim->plainWrites.first()[0], '\x03');
  // The counters begin at 0 again with each session.
  EXPECT_EQ(sim->commands.first().counter, 0u);
  EXPECT_EQ(sim->sessions, 2);
}

// 183 is the smallest MTU accepted. The longest command sent in these tests has 158 bytes, and
// sealing adds 21, which makes 179; an MTU of 183 leaves 180 for a write.
TEST_F(TalvRadioTest, MtuRule) {
  struct Case {
    int mtu;
    bool fail;
    QString code;
  };
  // In the last case the request for an MTU fails while the link already has 247. That failure
  // alone does not end the start.
  const Case cases[] = {{182, false, RadioError::kNoAnswer}, {183, false, {}}, {247, true, {}}};
  for (const Case& c : cases) {
    sim->peripheral().mtu = c.mtu;
    sim->peripheral().failMtu = c.fail;
    EXPECT_EQ(startCode(made(phone)), c.code) << c.mtu;
    run(radio->close());
  }
}

TEST_F(TalvRadioTest, PairingAnswers) {
  // The first byte and the length of 37 are right, so only the key agreement can refuse this
  // answer: 32 zero bytes are a point that gives no usable shared secret.
  QByteArray lowOrder = QByteArray(1, '\x02') + QByteArray(32, '\0') + QByteArray(4, '\x01');
  struct Case {
    const char* what;
    // nullopt lets the simulated radio answer by its own rules, whereas an empty array is sent as
    // an empty answer.
    std::optional<QByteArray> answer;
    bool button;
    QString code;
  };
  const Case cases[] = {
      {"no room", QByteArray("\x06\x04", 2), true, TalvRadio::kNoRoom},
      {"refused", QByteArray(1, '\x06'), true, TalvRadio::kHoldButton},
      {"button not held", std::nullopt, false, TalvRadio::kHoldButton},
      {"36 bytes", QByteArray(1, '\x02') + QByteArray(35, '\x09'), true, RadioError::kNoAnswer},
      {"another first byte", QByteArray(40, '\x03'), true, RadioError::kNoAnswer},
      {"empty", QByteArray(), true, RadioError::kNoAnswer},
      {"a low-order radio key", lowOrder, true, RadioError::kNoAnswer},
  };
  for (const Case& c : cases) {
    sim->pairAnswer = c.answer;
    sim->buttonHeld = c.button;
    EXPECT_EQ(startCode(made(phone)), c.code) << c.what;
    // A failed pairing must leave no key behind. The loop relies on it too, since with a stored
    // key the next case would open a session and never reach its pairing answer.
    EXPECT_FALSE(phone.secret(TalvRadio::kPairItem + QStringLiteral("AA:01"))) << c.what;
    run(radio->close());
  }
  // No answer within 8 s.
  sim->pairAnswer.reset();
  // With no handler the write reaches nobody, so the pairing request stays unanswered.
  sim->peripheral().onWrite = nullptr;
  TalvRadio& r = made(phone);
  auto s = beginStart(r);
  // Seven steps of one second stay just below the limit; the drive that follows passes it.
  drive([] { return false; }, 1000, 7);
  EXPECT_FALSE(s->done);
  EXPECT_TRUE(drive([&] { return s->done; }));
  EXPECT_EQ(s->error, RadioError::kNoAnswer);
}

// When the radio no longer knows the phone, the start deletes the stored pair key and ends with
// the request to hold the button. It does not pair within the same attempt.
TEST_F(TalvRadioTest, ARadioThatForgotThePhoneMakesItPairAgain) {
  started();
  run(radio->close());
  sim->phones.clear();  // the radio forgot us
  EXPECT_EQ(startCode(made(phone)), TalvRadio::kHoldButton);
  // If the old key stayed, each later start would try it again and fail in the same way.
  EXPECT_FALSE(phone.secret(TalvRadio::kPairItem + QStringLiteral("AA:01")));
  run(radio->close());
  // The next start pairs anew.
  sim->plainWrites.clear();
  EXPECT_EQ(startCode(made(phone)), QString());
  // 01 is the pairing request, which shows that the start did not try to open a session first.
  EXPECT_EQ(sim->plainWrites.first()[0], '\x01');
}

// Whatever is wrong with the session answer, the start ends with the same code. The pair key is
// stored by now or made on the way, so the cases differ only in the session step.
TEST_F(TalvRadioTest, SessionAnswersThatFail) {
  struct Case {
    const char* what;
    std::optional<QByteArray> answer;
    bool wrongProof;
  };
  const Case cases[] = {
      {"wrong proof", std::nullopt, true},
      {"32 bytes", QByteArray(1, '\x04') + QByteArray(31, '\0'), false},
      {"another first byte", QByteArray(1, '\x05') + QByteArray(32, '\0'), false},
      {"empty", QByteArray(), false},
  };
  for (const Case& c : cases) {
    sim->sessionAnswer = c.answer;
    sim->wrongProof = c.wrongProof;
    EXPECT_EQ(startCode(made(phone)), RadioError::kNoAnswer) << c.what;
    // The radio has to prove itself before anything sealed goes out, so not even the time command
    // may have been written.
    EXPECT_TRUE(sim->commands.isEmpty()) << c.what;
    run(radio->close());
  }
}

// Stored secrets must be exactly 64 hexadecimal digits. One bad value has a digit too few, the
// other has the right length but letters that are not digits. Both are replaced without failing
// the start.
TEST_F(TalvRadioTest, BadStoredSecretsAreMadeAnew) {
  const QString pairItem = TalvRadio::kPairItem + QStringLiteral("AA:01");
  const QString otherPair = TalvRadio::kPairItem + QStringLiteral("BB:02");
  // A well-formed key for a radio that takes no part here, to see that the repair touches only the
  // items in use.
  const QString keep = QString(64, u'7');
  for (const QString& bad : {QString(63, u'a'), QString(64, u'z')}) {
    phone.setSecret(TalvRadio::kPhoneItem, bad);
    phone.setSecret(pairItem, bad);
    phone.setSecret(otherPair, keep);
    EXPECT_EQ(startCode(made(phone)), QString());
    const auto now = phone.secret(TalvRadio::kPhoneItem);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->size(), 64);
    // The new value must differ from the bad one and also decode, so a shortened or padded copy
    // would not do.
    EXPECT_NE(*now, bad);
    EXPECT_TRUE(crypto::fromHex(*now));
    EXPECT_NE(phone.secret(pairItem), bad);
    EXPECT_EQ(phone.secret(otherPair), keep);  // pair keys of other radios stay
    run(radio->close());
  }
}

TEST_F(TalvRadioTest, PackChecks) {
  // The radio reports ids, not secrets, and the phone compares them with the id derived from its
  // invitation.
  const quint32 ours = SimTalvRadio::packIdOf(kSecret);
  const quint32 theirs = SimTalvRadio::packIdOf(kOtherSecret);
  struct Case {
    const char* what;
    QList<std::pair<int, quint32>> held;
    std::optional<QString> invitation;
    QString code;
  };
  // Only slot 0 decides. Another pack there fails even if the right one sits in slot 1, and an
  // empty slot 0 counts as no pack. The last case lists slot 2 first, so the slot number must be
  // read and not the position in the list. The text "abc" is a broken invitation because it
  // decodes to two bytes, far fewer than a secret has.
  const Case cases[] = {
      {"slot 0 of another pack", {{0, theirs}, {1, ours}}, invitationOf(kSecret), TalvRadio::kOtherPack},
      {"only slot 1, right pack", {{1, ours}}, invitationOf(kSecret), TalvRadio::kNoPack},
      {"no slot", {}, invitationOf(kSecret), TalvRadio::kNoPack},
      {"no invitation", {{0, ours}}, std::nullopt, TalvRadio::kNoInvite},
      {"a broken invitation", {{0, ours}}, QStringLiteral("talv:1:abc"), TalvRadio::kNoInvite},
      {"slot 0 right, after slot 2", {{2, theirs}, {0, ours}}, invitationOf(kSecret), QString()},
  };
  for (const Case& c : cases) {
    sim->packSlots = c.held;
    phone.setSecret(TalvRadio::kPackItem, c.invitation);
    EXPECT_EQ(startCode(made(phone)), c.code) << c.what;
    // The driver offers a pack only after a start that passed every check.
    EXPECT_EQ(bool(radio->pack()), c.code.isEmpty()) << c.what;
    run(radio->close());
  }
}

TEST_F(TalvRadioTest, StatusAnswers) {
  const quint32 ours = SimTalvRadio::packIdOf(kSecret);
  // Eleven bytes: the code 40, the node in four, two zero bytes and the number 77 in four. The
  // slot count follows as byte 11, and each slot then takes six bytes: its number, the pack id in
  // four and one more.
  QByteArray head = QByteArray(1, '\x40') + TalvWire::le32(0xBEEF) + QByteArray(2, '\0') + TalvWire::le32(77);
  // Byte 11 claims five slots, one is there: it is read as far as it goes.
  const QByteArray claimsMore =
      head + char(5) + char(0) + TalvWire::le32(ours) + char(0) + QByteArray(3, '\x01');
  struct Case {
    const char* what;
    std::optional<QByteArray> status;
    bool answer;
    QString code;
  };
  // The count is an upper limit on what is read, and so is the end of the message. In the last
  // case the count is 1 and that slot is number 1; the matching slot 0 behind it is ignored, so
  // the start finds no pack.
  const Case cases[] = {
      {"silent", std::nullopt, false, RadioError::kNoAnswer},
      {"11 bytes", head.left(11), true, RadioError::kNoAnswer},
      {"no slots", head + char(0), true, TalvRadio::kNoPack},
      {"count past the end", claimsMore, true, QString()},
      // Byte 11 counts no slot: what follows is not one.
      {"bytes past the count", head + char(0) + char(0) + TalvWire::le32(ours) + char(0), true,
       TalvRadio::kNoPack},
      {"a second slot past the count",
       head + char(1) + char(1) + TalvWire::le32(ours) + char(0) + char(0) + TalvWire::le32(ours) + char(0),
       true, TalvRadio::kNoPack},
  };
  for (const Case& c : cases) {
    sim->statusAnswer = c.status;
    sim->answerStatus = c.answer;
    TalvRadio& r = made(phone);
    auto s = beginStart(r);
    // Steps of half a second bring the silent case past its timeout in few rounds.
    EXPECT_TRUE(drive([&] { return s->done; }, 500));
    EXPECT_EQ(s->error, c.code) << c.what;
    if (c.code.isEmpty()) {
      // The 77 at bytes 7 to 10 of the status returns in the pack command.
      EXPECT_EQ(sim->commands.last().msg, QByteArray(1, '\x25') + TalvWire::le32(77));
    }
    run(r.close());
  }
}

TEST_F(TalvRadioTest, StatusTimesOutAfterEightSeconds) {
  sim->answerStatus = false;
  TalvRadio& r = made(phone);
  auto s = beginStart(r);
  // The second command is the status request. The drive stops moving the clock as soon as it is
  // written, so the eight seconds are counted from here.
  ASSERT_TRUE(drive([&] { return sim->commands.size() == 2; }));
  clock.advance(7'900);
  // The event loop must run before the check, or a timer that fired too early would go unnoticed.
  processEvents(5ms);
  EXPECT_FALSE(s->done);
  clock.advance(200);
  EXPECT_TRUE(waitUntil([&] { return s->done; }));
  EXPECT_EQ(s->error, RadioError::kNoAnswer);
}

// The limits apply to the content, which is the frame plus the two bytes 00 A7. Up to 157 bytes go
// in one command 35; longer content is cut into commands 36 with at most 150 bytes each. A frame
// of 156 gives 158 = 150 + 8, and one of 224 gives 226 = 150 + 76.
TEST_F(TalvRadioTest, SendingInOneOrSeveralCommands) {
  TalvRadio& r = started();
  struct Case {
    qsizetype frame;
    QList<std::tuple<int, int, int>> pieces;  // command 36: length, offset, bytes
  };
  const Case cases[] = {
      {155, {}},
      {156, {{158, 0, 150}, {158, 150, 8}}},
      {224, {{226, 0, 150}, {226, 150, 76}}},
  };
  qint64 sent = 0;
  for (const Case& c : cases) {
    sim->commands.clear();
    const QByteArray frame(c.frame, '\x61');
    EXPECT_TRUE(sendNow(r, frame)) << c.frame;
    // A frame counts once, however many commands carried it.
    EXPECT_EQ(r.sent(), ++sent);
    // The length is given because the first byte is zero and would end a C string.
    const QByteArray content = QByteArray("\x00\xA7", 2) + frame;
    if (c.pieces.isEmpty()) {
      ASSERT_EQ(sim->commands.size(), 1);
      EXPECT_EQ(sim->commands[0].msg, QByteArray(1, '\x23') + content);
      EXPECT_EQ(content.size(), 157);
      continue;
    }
    ASSERT_EQ(sim->commands.size(), c.pieces.size()) << c.frame;
    for (int i = 0; i < c.pieces.size(); ++i) {
      const auto [length, offset, bytes] = c.pieces[i];
      const QByteArray& msg = sim->commands[i].msg;
      EXPECT_EQ(quint8(msg[0]), 36);
      // Every piece states the length of the whole content, not its own, and then its offset. With
      // the code that makes five bytes before the data.
      EXPECT_EQ(quint8(msg[1]) | quint8(msg[2]) << 8, length);
      EXPECT_EQ(quint8(msg[3]) | quint8(msg[4]) << 8, offset);
      EXPECT_EQ(msg.mid(5), content.mid(offset, bytes));
    }
    // The simulated radio put the pieces together again, so lengths and offsets also agree with
    // each other.
    EXPECT_EQ(sim->aired.last(), content);
  }
  // 225 bytes: nothing written.
  const qsizetype writes = sim->peripheral().writes.size();
  // 224 is the longest frame taken. The length is checked before the first write, so no half-sent
  // message is left on the radio.
  EXPECT_FALSE(sendNow(r, QByteArray(225, 'x')));
  EXPECT_EQ(sim->peripheral().writes.size(), writes);
  // A hello is taken without counting.
  EXPECT_TRUE(sendNow(r, QByteArray("\xB5\x01\x02", 3)));
  // The send reported success, yet the count stands where the three frames above left it.
  EXPECT_EQ(r.sent(), sent);
}

TEST_F(TalvRadioTest, PiecesGoFortyMillisecondsApart) {
  TalvRadio& r = started();
  QList<qint64> times;
  // The simulated radio's own handler is kept and called from the wrapper, which only notes the
  // time. Without it no acknowledgement would come and the send could not succeed.
  const auto inner = sim->peripheral().onWrite;
  sim->peripheral().onWrite = [&, inner](const QString& uuid, const QByteArray& value, bool response) {
    times.append(clock.now());
    inner(uuid, value, response);
  };
  // 200 bytes and the prefix make 202, so two pieces of 150 and 52 bytes.
  auto s = begin(r.send(QByteArray(200, 'p')));
  ASSERT_TRUE(waitUntil([&] { return times.size() == 1; }));
  clock.advance(39);
  // Lets a piece that comes too early show itself before the count is checked at 39 ms.
  processEvents(5ms);
  EXPECT_EQ(times.size(), 1);
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return times.size() == 2; }));
  EXPECT_EQ(times[1] - times[0], 40);
  EXPECT_TRUE(drive([&] { return s->done; }, 10));
  EXPECT_EQ(s->value, true);
}

TEST_F(TalvRadioTest, AcknowledgementsDecide) {
  TalvRadio& r = started();
  // Any frame is written out before its acknowledgement, so the result in that answer decides what
  // the send returns. Here it is 1, and the send fails.
  sim->ackResult = 1;
  EXPECT_FALSE(sendNow(r, "one"));
  sim->ackResult = 0;
  sim->answerAcks = false;
  auto s = begin(r.send("two"));
  // After eleven seconds without an answer the send still waits; it gives up at a later step and
  // returns false. Neither of the two frames counts as sent.
  drive([] { return false; }, 1000, 11);
  EXPECT_FALSE(s->done);
  EXPECT_TRUE(drive([&] { return s->done; }, 1000));
  EXPECT_EQ(s->value, false);
  EXPECT_EQ(r.sent(), 0);
}

TEST_F(TalvRadioTest, SendsKeepTheirOrderAndALossEndsTheWaitAtOnce) {
  TalvRadio& r = started();
  // The simulated radio stays silent, so the test decides with its own acknowledgements when the
  // next frame may go.
  sim->answerAcks = false;
  auto first = begin(r.send("first"));
  auto second = begin(r.send(QByteArray(180, 's')));
  auto third = begin(r.send("third"));
  ASSERT_TRUE(waitUntil([&] { return sim->aired.size() == 1; }));
  processEvents(5ms);
  EXPECT_EQ(sim->aired.size(), 1);  // one frame in flight
  // An acknowledgement has three bytes: 41, the code of the command it answers and the result,
  // where 0 is success. Here it answers the single command 23.
  sim->tell(QByteArray("\x41\x23\x00", 3));
  ASSERT_TRUE(drive([&] { return sim->aired.size() == 2; }, 10));
  EXPECT_TRUE(first->value.value_or(false));
  EXPECT_EQ(sim->aired[1].mid(2), QByteArray(180, 's'));
  // This frame went out in two pieces, 150 and 32 bytes, but gets one acknowledgement, and it
  // names the code 24.
  sim->tell(QByteArray("\x41\x24\x00", 3));
  ASSERT_TRUE(drive([&] { return sim->aired.size() == 3; }, 10));
  EXPECT_EQ(sim->aired[2].mid(2), "third");
  // The link goes while the third waits for its acknowledgement.
  ble.drop(QStringLiteral("AA:01"));
  // The clock is not moved here, so the wait ends because of the loss and not because of its
  // timeout.
  EXPECT_TRUE(waitUntil([&] { return third->done; }));
  EXPECT_EQ(third->value, false);
  EXPECT_EQ(second->value, true);
  EXPECT_EQ(losses, 1);
  EXPECT_TRUE(r.closed());
  // A closed driver refuses a frame at once instead of leaving it waiting for a link.
  EXPECT_FALSE(sendNow(r, "after"));
  ble.drop(QStringLiteral("AA:01"));
  // A loss is reported once; a second drop of the same link adds nothing.
  EXPECT_EQ(losses, 1);
}

TEST_F(TalvRadioTest, ReceivingHeardMessages) {
  TalvRadio& r = started();
  SimTalvRadio other(ble, air, QStringLiteral("CC:03"), 0xCAFE, kSecret);
  // 00 A7 B1 from another radio: the frame B1 with its node.
  for (const QByteArray& packet : other.packets(QByteArray("\x00\xA7\xB1", 3), 1))
    sim->hear(packet);
  // The number counts only what passed every check, and the node is the sender's, not that of the
  // radio that heard it.
  ASSERT_TRUE(waitUntil([&] { return heard.size() == 1; }));
  EXPECT_EQ(heard[0].first, QByteArray("\xB1", 1));
  EXPECT_EQ(heard[0].second, 0xCAFE);
  EXPECT_EQ(r.received(), 1);

  // A long message in three parts, each in pieces.
  const QByteArray frame = QByteArray("\x00\xA7", 2) + QByteArray(500, 'L');
  // 502 bytes do not fit in two parts, since a part carries at most 218.
  const QList<QByteArray> parts = other.packets(frame, 2);
  ASSERT_EQ(parts.size(), 3);
  for (const QByteArray& packet : parts)
    sim->hear(packet);
  ASSERT_TRUE(waitUntil([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard[1].first, QByteArray(500, 'L'));

  // Dropped: the prefix alone, another prefix, the own node, another pack.
  for (const QByteArray& packet : other.packets(QByteArray("\x00\xA7", 2), 3))
    sim->hear(packet);
  for (const QByteArray& packet : other.packets(QByteArray("\x01\xA7\xB1", 3), 4))
    sim->hear(packet);
  for (const QByteArray& packet : other.packets(QByteArray("\x00\xA7\xB1", 3), 5, 0xBEEF))
    sim->hear(packet);
  // The same content as the first message, but made with another secret, so the keys of this pack
  // cannot open it.
  SimTalvRadio stranger(ble, air, QStringLiteral("DD:04"), 0xD00D, kOtherSecret);
  for (const QByteArray& packet : stranger.packets(QByteArray("\x00\xA7\xB1", 3), 6))
    sim->hear(packet);
  // Gives a wrongly accepted packet the chance to arrive before the counts are compared.
  processEvents(20ms);
  EXPECT_EQ(heard.size(), 2);
  EXPECT_EQ(r.received(), 2);
  // As many changes as frames taken: the dropped packets raised none.
  EXPECT_EQ(changes, 2);
}

TEST_F(TalvRadioTest, ReplayedCountersPassedOnAndWaitingPackets) {
  TalvRadio& r = started();
  // The status came at counter 0. A message at the same counter is dropped.
  sim->tellAt(0, QByteArray("\x44\x09\x00\x00\x00\x01", 6));
  // The counter must rise from message to message. One equal to the last is dropped even though
  // the message is otherwise good.
  processEvents(20ms);
  EXPECT_EQ(r.relayed(), 0);
  // This first message for id 9 is the one that counts. The next has a new counter but the same
  // id, so it must not count again.
  sim->tellAt(1, QByteArray("\x44\x09\x00\x00\x00\x01", 6));
  sim->tellAt(2, QByteArray("\x44\x09\x00\x00\x00\x01", 6));
  sim->tellAt(3, QByteArray("\x44\x0A\x00\x00\x00\x00", 6));  // flag 0
  sim->tellAt(4, QByteArray("\x44\x0B\x00\x00\x00", 5));      // too short
  ASSERT_TRUE(waitUntil([&] { return r.relayed() == 1; }));
  processEvents(20ms);
  EXPECT_EQ(r.relayed(), 1);
  EXPECT_EQ(relays, 1);

  // Nine packets that miss pieces: the oldest goes.
  SimTalvRadio other(ble, air, QStringLiteral("CC:03"), 0xCAFE, kSecret);
  // Kept whole, because the rest of two of them is sent later.
  QList<QByteArray> packets;
  for (int i = 0; i < 9; ++i) {
    packets.append(other.packets(QByteArray("\x00\xA7\xC0", 3) + char(i), 10 + i).first());
    // A heard piece is the code 42, an id in four bytes, the total length, the offset and the
    // data. Only the first 20 bytes are told, so each packet stays incomplete under its own id,
    // 100 to 108.
    sim->tellAt(10 + i, QByteArray(1, '\x42') + TalvWire::le32(100 + i) + char(packets[i].size()) + char(0) +
                            packets[i].left(20));
  }
  // At most eight incomplete packets are kept, which bounds the memory that lost pieces can take.
  ASSERT_TRUE(waitUntil([&] { return r.waitingPackets() == 8; }));
  // The rest of the first packet no longer completes it; the rest of the ninth does.
  sim->tellAt(30, QByteArray(1, '\x42') + TalvWire::le32(100) + char(packets[0].size()) + char(20) +
                      packets[0].mid(20));
  sim->tellAt(31, QByteArray(1, '\x42') + TalvWire::le32(108) + char(packets[8].size()) + char(20) +
                      packets[8].mid(20));
  ASSERT_TRUE(waitUntil([&] { return heard.size() == 1; }));
  processEvents(20ms);
  EXPECT_EQ(heard.size(), 1);
  // The last byte is the index 8, which proves that the ninth packet was completed and not the
  // first.
  EXPECT_EQ(heard[0].first, QByteArray("\xC0\x08", 2));
}

TEST_F(TalvRadioTest, BadNotificationsAreDropped) {
  TalvRadio& r = started();
  SimTalvRadio other(ble, air, QStringLiteral("CC:03"), 0xCAFE, kSecret);
  const QByteArray good = other.packets(QByteArray("\x00\xA7\xB1", 3), 1).first();
  // The forged frame below claims counter 50, while the real ones run from 40 to 48. The good
  // piece at 45 is still taken, so a frame that fails to open must not move the last counter seen.
  quint32 counter = 40;
  // Forged, truncated and foreign frames.
  QByteArray forged = QByteArray(1, '\x10') + TalvWire::le32(50) + QByteArray(30, '\x55');
  // Its shape is right, a first byte, a counter and 30 bytes, but the tag cannot match.
  sim->sayPlain(forged);
  sim->sayPlain(QByteArray(1, '\x10'));
  sim->sayPlain(QByteArray(20, '\x10'));
  sim->sayPlain(QByteArray());
  sim->sayPlain(QByteArray(5, '\x04'));
  // Sealed but too short or odd for their kind.
  const QByteArray odd[] = {
      QByteArray("\x41\x23", 2),
      QByteArray("\x41\x23\x00\x00", 4),
      QByteArray("\x42\x01\x00\x00\x00\x10", 6),
      QByteArray("\x40\x01\x02", 3),
      QByteArray("\x7F", 1),
  };
  for (const QByteArray& msg : odd)
    sim->tellAt(counter++, msg);
  // Heard pieces with total 0, an offset past the total, or a total below the bytes.
  sim->tellAt(counter++, QByteArray(1, '\x42') + TalvWire::le32(7) + char(0) + char(0) + good);
  sim->tellAt(counter++, QByteArray(1, '\x42') + TalvWire::le32(8) + char(0) + char(200) + good.left(3));
  // Offset 250 plus 30 bytes is 280, which does not fit in one byte; a sum kept in eight bits
  // would wrap to 24.
  sim->tellAt(counter++,
              QByteArray(1, '\x42') + TalvWire::le32(9) + char(20) + char(250) + QByteArray(30, 'q'));
  // Five of ten announced bytes do not make a packet, so nothing is reported.
  sim->tellAt(counter++, QByteArray(1, '\x42') + TalvWire::le32(10) + char(10) + char(0) + good.left(5));
  ASSERT_TRUE(waitUntil([&] { return !heard.isEmpty(); }));
  processEvents(30ms);
  // Only the first heard piece holds a whole packet (total 0, all the bytes there).
  EXPECT_EQ(heard.size(), 1);
  EXPECT_FALSE(r.closed());
  // The session must still work after all this, so none of the bad frames may close it or upset
  // its counters.
  EXPECT_TRUE(sendNow(r, "still"));
}

TEST_F(TalvRadioTest, TwoPhonesOnRadiosOfOnePack) {
  TalvRadio& a = started();
  Phone bobPhone;
  // The name differs from Alice's on purpose: the pack follows from the secret alone.
  bobPhone.setSecret(TalvRadio::kPackItem, invitationOf(kSecret, "Pack"));
  // Both simulated radios share one air, which is how a frame sent by one reaches the other.
  SimTalvRadio bobSim(ble, air, QStringLiteral("BB:02"), 0xB0B, kSecret);
  // Not made through the fixture, because that would replace Alice's driver. It is declared after
  // its phone and radio and so goes away before them.
  TalvRadio b(QStringLiteral("BB:02"), *bobPhone.app, ble);
  QList<std::pair<QByteArray, qint64>> bobHeard;
  b.onData([&](QByteArray frame, qint64 node) { bobHeard.append({frame, node}); });
  EXPECT_EQ(startCode(b), QString());

  // 191 bytes and the prefix make 193, so the frame goes to the radio in two pieces and must
  // arrive as one.
  const QByteArray frame = QByteArray(1, '\xB1') + QByteArray(190, 'm');
  EXPECT_TRUE(sendNow(a, frame));
  ASSERT_TRUE(waitUntil([&] { return bobHeard.size() == 1; }));
  EXPECT_EQ(bobHeard[0].first, frame);
  EXPECT_EQ(bobHeard[0].second, 0xBEEF);
  // Bob's radio passed it on: Alice counts one relay.
  ASSERT_TRUE(waitUntil([&] { return a.relayed() == 1; }));
  // Her own frame coming back from Bob's radio counts as a relay and is not handed up as a heard
  // message.
  EXPECT_TRUE(heard.isEmpty());
  run(b.close());
}

TEST_F(TalvRadioTest, TheRadioManagerMakesTalvDrivers) {
  FlockRadio& manager = phone.app->radio();
  ASSERT_TRUE(manager.factories.contains(QStringLiteral("talv")));
  RadioTarget target;
  target.kind = QStringLiteral("ble");
  target.id = QStringLiteral("AA:01");
  target.fw = QStringLiteral("talv");
  // The firmware picks the factory here; the kind only says how the radio is reached.
  EXPECT_EQ(FlockRadio::factoryKey(target), QStringLiteral("talv"));
  std::unique_ptr<RadioDriver> driver = run(manager.factories.value(QStringLiteral("talv"))(target));
  // The factory returns the common driver type, while beginStart needs the TALV one. A null result
  // would mean that the key led to another driver.
  auto* talv = dynamic_cast<TalvRadio*>(driver.get());
  ASSERT_TRUE(talv);
  auto s = beginStart(*talv);
  ASSERT_TRUE(drive([&] { return s->done; }));
  EXPECT_EQ(s->error, QString());
  EXPECT_EQ(driver->name(), QStringLiteral("TALV-0000BEEF"));
  // The driver has no way to ring another node and says so by returning false, even with a session
  // open.
  EXPECT_FALSE(run(driver->ring(0xCAFE)));
  run(driver->close());
}
