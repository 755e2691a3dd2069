// The MeshCore driver against a simulated radio on the fake Bluetooth
// central, on the app clock: the wire format, piece joining, start and its
// slot rules, sending with retries, fetching, late answers, losses, and
// answers that cannot be read.

#include <gtest/gtest.h>

#include "base/platform.h"
#include "common/scoped_clock.h"
#include "common/test_support.h"
#include "radio/fake_ble.h"
#include "radio/pending.h"
#include "radio/radio_meshcore.h"
#include "radio/sim_meshcore.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

const QString kId = QStringLiteral("C0:FF:EE:00:00:01");
const QString kName = QStringLiteral("lkAbCdEfGh");
const QByteArray kKey(32, '\x2A');

// Begins start without waiting. Its timeouts run on the app clock, which the caller has to move
// until the pending result is done.
std::shared_ptr<Pending<bool>> beginStart(MeshCoreRadio& radio, const QString& name = kName,
                                          const QByteArray& key = kKey) {
  return beginStartOf(radio, name, key);
}

// A channel name as it stands on the wire: 32 bytes, filled up with zeros. The name must fit in 32
// bytes of UTF-8.
QByteArray slotName(const QString& name) {
  QByteArray field = name.toUtf8();
  field.append(32 - field.size(), '\0');
  return field;
}

// A radio, its driver and what the driver reported.
struct Rig {
  // frames and nodes grow together, so the same index in both describes one delivery.
  Rig() {
    radio.onData([this](QByteArray frame, qint64 node) {
      frames.append(frame);
      nodes.append(node);
    });
    radio.onLost([this] { ++lost; });
    radio.onChanged([this] { ++changed; });
  }

  // Lets the loop run and the app clock move by ms, in small steps.
  void pass(qint64 ms = 0) {
    // Two rounds at each step give work queued by the first a turn before time moves on.
    test::processEvents();
    test::processEvents();
    // The time is rounded up to whole steps; pass(0) runs the loop and leaves the clock alone.
    for (qint64 t = 0; t < ms; t += kStep) {
      clock.advance(kStep);
      test::processEvents();
      test::processEvents();
    }
  }
  // Runs the loop (moving the clock) until pred holds, at most ms of app time.
  bool until(const std::function<bool()>& pred, qint64 ms = 30'000) {
    // The condition is checked before the clock moves, so something already true costs no app
    // time, and it is checked a last time once ms is reached.
    for (qint64 t = 0;; t += kStep) {
      pass();
      if (pred()) return true;
      if (t >= ms) return false;
      clock.advance(kStep);
    }
  }
  // Gives the error of start, empty on success. The extra pass() lets the first fetch after start
  // run, so that a test counting writes afterwards begins from a quiet radio.
  QString start(const QString& name = kName, const QByteArray& key = kKey) {
    const auto p = beginStart(radio, name, key);
    if (!until([&] { return p->done; })) return QStringLiteral("never done");
    pass();
    return p->error;
  }
  QByteArray secret() const { return MeshCoreWire::secret(kKey); }
  MeshCoreWire::Channel community() const { return {0, kName, secret()}; }

  // Also the precision of the timing checks: an event is noticed up to 50 ms after it was due.
  static constexpr qint64 kStep = 50;
  // The order of these members matters. The simulated radio and the driver both use ble, and
  // members are destroyed in reverse, so the driver goes first and the clock and ble outlast it.
  ScopedClock clock;
  FakeBle ble;
  SimMeshCore sim{ble, kId, 0x11223344, "Tower"};
  MeshCoreRadio radio{kId, ble};
  QList<QByteArray> frames;
  QList<qint64> nodes;
  int lost = 0;
  int changed = 0;
};

}  // namespace

// --- Wire format and pieces ----------------------------------------------------------

TEST(MeshCoreWireTest, CommandsAndTheChannelSecret) {
  EXPECT_EQ(MeshCoreWire::query(), hex("16 03"));
  EXPECT_EQ(MeshCoreWire::start(), hex("01 01 00 00 00 00 00 00 4C 61 72 6B 73 70 75 72"));
  // The seconds follow the code as four bytes, low byte first.
  EXPECT_EQ(MeshCoreWire::time(0x01020304), hex("06 04 03 02 01"));
  // After the code come the slot, FF, the type 0xFFA7 with its low byte first, and the data as it
  // is.
  EXPECT_EQ(MeshCoreWire::datagram(2, hex("AA")), hex("3E 02 FF A7 FF AA"));
  EXPECT_EQ(MeshCoreWire::secret(QByteArray(32, '\0')).toHex(), "cfd8ad5a652c8330d2a4ffc011202df3");

  // Code and slot, 32 bytes of name and 16 of secret make 50. The 40 letters are cut to 31, which
  // keeps a closing zero in the field.
  const QByteArray put = MeshCoreWire::putChannel(3, QString(40, 'n'), QByteArray(16, '\x07'));
  ASSERT_EQ(put.size(), 50);
  EXPECT_EQ(put.left(2), hex("20 03"));
  EXPECT_EQ(put.mid(2, 32), QByteArray(31, 'n') + QByteArray(1, '\0'));
  EXPECT_EQ(put.mid(34), QByteArray(16, '\x07'));

  // 224 bytes become 161 + 63. Each piece starts with four bytes: the frame id low byte first, the
  // index, and the count.
  const QByteArray frame = QByteArray(224, 'f');
  const QList<QByteArray> two = MeshCoreWire::pieces(frame, 0xBEEF);
  ASSERT_EQ(two.size(), 2);
  EXPECT_EQ(two[0].left(4), hex("EF BE 00 02"));
  EXPECT_EQ(two[0].size(), 4 + 161);
  EXPECT_EQ(two[1].left(4), hex("EF BE 01 02"));
  EXPECT_EQ(two[1].size(), 4 + 63);
  // A frame that fits in one piece still carries the four bytes, as the receiver reads them from
  // each piece.
  EXPECT_EQ(MeshCoreWire::pieces(hex("B5"), 0x0102), QList<QByteArray>{hex("02 01 00 01 B5")});
  // 161 bytes is the most one piece holds; no empty second piece follows.
  EXPECT_EQ(MeshCoreWire::pieces(QByteArray(161, 'x'), 1).size(), 1);
}

TEST(MeshCoreWireTest, ReadersRefuseWhatIsTooShortOrOfAnotherKind) {
  QByteArray channel = hex("12 05") + slotName("Ops") + QByteArray(16, '\x09');
  const auto c = MeshCoreWire::channel(channel);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->slot, 5);
  EXPECT_EQ(c->name, "Ops");
  EXPECT_EQ(c->secret, QByteArray(16, '\x09'));
  // A name of all 32 bytes, and a malformed one replaced rather than refused.
  EXPECT_EQ(MeshCoreWire::channel(hex("12 01") + QByteArray(32, 'z') + QByteArray(16, 0))->name,
            QString(32, 'z'));
  // FF FE is not UTF-8. The slot must still be readable, since one odd name in a radio should not
  // hide the slot.
  EXPECT_FALSE(MeshCoreWire::channel(hex("12 01") + hex("FF FE") + QByteArray(46, 0))->name.isEmpty());

  // The slot is at byte 4, the type at bytes 6 and 7, the data length at byte 8, and the data from
  // byte 9: here 3 bytes, 12 in all.
  const QByteArray heard = hex("1B 10 00 00 02 FF A7 FF 03 0A 0B 0C");
  const auto h = MeshCoreWire::heard(heard);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->slot, 2);
  EXPECT_EQ(h->type, 0xFFA7);
  EXPECT_EQ(h->data, hex("0A 0B 0C"));
  // A length of 0 is a valid datagram with empty data, not a refusal.
  EXPECT_EQ(MeshCoreWire::heard(hex("1B 10 00 00 02 FF A7 FF 00"))->data, QByteArray());

  // The cut datagrams test two bounds: 8 bytes lack the length byte, and 11 bytes hold two data
  // bytes where the length says three.
  const struct {
    const char* what;
    QByteArray bytes;
  } bad[] = {
      {"channel of 49 bytes", channel.left(49)},
      {"channel of another code", hex("13") + channel.mid(1)},
      {"empty", {}},
      {"datagram shorter than 9", heard.left(8)},
      {"datagram shorter than 9 + n", heard.left(11)},
      {"datagram of another code", hex("1C") + heard.mid(1)},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    // The start of the description picks the reader, so a new channel entry must begin with
    // "channel". The others go through both readers, because neither may accept them.
    if (QByteArray(b.what).startsWith("channel")) {
      EXPECT_FALSE(MeshCoreWire::channel(b.bytes));
    } else {
      EXPECT_FALSE(MeshCoreWire::heard(b.bytes));
      EXPECT_FALSE(MeshCoreWire::channel(b.bytes));
    }
  }
}

TEST(MeshCorePiecesTest, JoinsInAnyOrderAndIgnoresBadPieces) {
  ScopedClock clock;
  MeshCorePieces pieces;
  const QByteArray frame = QByteArray(100, 'a') + QByteArray(100, 'b');
  // Cut as 161 + 63 bytes; the second piece is added first, so the join must go by index and not
  // by arrival.
  const QList<QByteArray> cut = MeshCoreWire::pieces(frame + QByteArray(24, 'c'), 7);
  EXPECT_FALSE(pieces.add(cut[1]));
  const auto whole = pieces.add(cut[0]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, frame + QByteArray(24, 'c'));
  EXPECT_EQ(pieces.waiting(), 0);
  // A count of 1 is complete at once and leaves nothing waiting.
  EXPECT_EQ(pieces.add(hex("01 00 00 01 42")), hex("42"));

  // A piece needs its four header bytes and at least one of data. Index 2 of 2 is refused because
  // indexes start at 0. A refused piece must not open an entry either, which the waiting count
  // shows.
  const struct {
    const char* what;
    QByteArray piece;
  } ignored[] = {
      {"shorter than 5", hex("01 00 00 01")},
      {"count 0", hex("01 00 00 00 42")},
      {"count 5", hex("01 00 00 05 42")},
      {"index not below count", hex("01 00 02 02 42")},
  };
  for (const auto& i : ignored) {
    SCOPED_TRACE(i.what);
    EXPECT_FALSE(pieces.add(i.piece));
  }
  EXPECT_EQ(pieces.waiting(), 0);

  // A repeated index replaces the slice; the same id with another count is another frame.
  EXPECT_FALSE(pieces.add(hex("09 00 00 02 11")));
  EXPECT_FALSE(pieces.add(hex("09 00 00 02 22")));
  EXPECT_FALSE(pieces.add(hex("09 00 00 03 33")));
  // This completes the entry with count 2, using 22 and not the 11 it replaced. The 33 belongs to
  // the entry with count 3 and does not mix in.
  EXPECT_EQ(pieces.add(hex("09 00 01 02 44")), hex("22 44"));
}

// Old entries are dropped only while a piece of a longer frame is being added; there is no timer
// behind it.
TEST(MeshCorePiecesTest, AnEntryOfFourMinutesGoesAtTheNextMultiPiecePiece) {
  ScopedClock clock;
  MeshCorePieces pieces;
  EXPECT_FALSE(pieces.add(hex("01 00 00 02 AA")));
  clock.advance(3 * 60'000 + 59'000);
  EXPECT_FALSE(pieces.add(hex("02 00 00 02 BB")));  // 3 min 59 s: stays
  EXPECT_EQ(pieces.waiting(), 2);
  clock.advance(1'000);
  EXPECT_EQ(pieces.add(hex("07 00 00 01 CC")), hex("CC"));  // a one-piece frame drops nothing
  EXPECT_EQ(pieces.waiting(), 2);
  // Entry 1 is dropped and entry 3 opened, so the count stays at 2 although its members changed.
  EXPECT_FALSE(pieces.add(hex("03 00 00 02 DD")));  // 4 min: the first goes
  EXPECT_EQ(pieces.waiting(), 2);
  // The second half of frame 1 comes after its first half was dropped, so it opens a new entry
  // instead of joining with AA.
  EXPECT_FALSE(pieces.add(hex("01 00 01 02 EE")));
  // Entry 2 is one second old here and still joins.
  EXPECT_EQ(pieces.add(hex("02 00 01 02 FF")), hex("BB FF"));
}

// --- Start ---------------------------------------------------------------------------

TEST(MeshCoreRadioTest, StartWritesInOrderAndTakesTheFirstFreeSlot) {
  Rig r;
  // The clock counts milliseconds, the radio's time command whole seconds.
  const qint64 seconds = r.clock.now() / 1000;
  ASSERT_EQ(r.start(), "");
  EXPECT_EQ(r.radio.node(), 0x11223344);
  EXPECT_EQ(r.radio.name(), "Tower");
  EXPECT_EQ(r.radio.channel(), 1);
  EXPECT_EQ(r.sim.peripheral.subscribed, QStringList{SimMeshCore::kTx});

  const QList<QByteArray> w = r.sim.writes();
  ASSERT_GE(w.size(), 9);
  EXPECT_EQ(w[0], hex("16 03"));
  EXPECT_EQ(w[1], hex("01 01 00 00 00 00 00 00 4C 61 72 6B 73 70 75 72"));
  EXPECT_EQ(w[2], MeshCoreWire::time(seconds));
  // Slot 0 is not asked for. The look-up goes on past the free slot 1, because a later slot may
  // already hold the community's channel, and that one would win.
  EXPECT_EQ(w[3], hex("1F 01"));
  EXPECT_EQ(w[4], hex("1F 02"));
  EXPECT_EQ(w[5], hex("1F 03"));
  // The channel is written only after the whole look-up, into the first free slot.
  EXPECT_EQ(w[6], hex("20 01") + slotName(kName) + r.secret());
  // The probe is a one-byte frame sent through the chosen slot: 5 bytes of datagram head, 4 of
  // piece header, 1 of data. Bytes 5 and 6 are the frame id, which is left unchecked.
  ASSERT_EQ(w[7].size(), 10);
  EXPECT_EQ(w[7].left(5), hex("3E 01 FF A7 FF"));
  EXPECT_EQ(w[7].mid(7), hex("00 01 B5"));
  // The first fetch comes after the probe, once the slot is known.
  EXPECT_EQ(w[8], hex("0A"));
  for (const bool withResponse : std::as_const(r.sim.peripheral.responses))
    EXPECT_TRUE(withResponse);
  EXPECT_EQ(r.sim.channels[1].name, kName);
  EXPECT_EQ(r.sim.channels[1].secret, r.secret());
  EXPECT_EQ(r.sim.overlaps, 0);
  // The probe is a datagram like any other but does not count as a sent frame.
  EXPECT_EQ(r.radio.sent(), 0);
}

TEST(MeshCoreRadioTest, SlotChoiceAndRefusals) {
  const QByteArray other = QByteArray(16, '\x55');
  using Slot = SimMeshCore::Slot;
  // slot is -1 where start fails. put says whether a set channel command goes out, which is not
  // the same as success: with old firmware the channel is written first, and the probe after it
  // brings the refusal.
  const struct Case {
    const char* what;
    std::function<void(SimMeshCore&, const QByteArray& secret)> setUp;
    QString error;
    int slot;
    bool put;
  } cases[] = {
      {"slot 1 another name, slot 2 empty",
       [&](SimMeshCore& s, const QByteArray&) {
         s.channels = {Slot{"Public"}, Slot{"Hikers", other}, Slot{}};
       },
       "", 2, true},
      {"slot 3 exact while slot 1 is free",
       [&](SimMeshCore& s, const QByteArray& secret) {
         // A slot with both the name and the secret beats an earlier free one and needs no
         // writing.
         s.channels = {Slot{"Public"}, Slot{}, Slot{"Hikers", other}, Slot{kName, secret}};
       },
       "", 3, false},
      {"the community name with another secret",
       [&](SimMeshCore& s, const QByteArray&) {
         // Slot 2 has the community's name but another secret: it is taken and rewritten with the
         // right secret instead of being treated as occupied.
         s.channels = {Slot{"Public"}, Slot{"Hikers", other}, Slot{kName, other}};
       },
       "", 2, true},
      {"an empty name with a secret is not free",
       [&](SimMeshCore& s, const QByteArray&) {
         // A slot is free only if its secret is empty too, so slot 1 is passed over.
         s.channels = {Slot{"Public"}, Slot{"", other}, Slot{}};
       },
       "", 2, true},
      {"one slot", [&](SimMeshCore& s, const QByteArray&) { s.channels = {Slot{"Public"}}; },
       RadioError::kOneChannel, -1, false},
      {"eight full slots",
       [&](SimMeshCore& s, const QByteArray&) {
         // Slots 1 to 7 are all taken by others. Start must then fail without a write, so that no
         // channel of the radio's owner is overwritten.
         s.channels = {Slot{"Public"}};
         for (int i = 1; i < 8; ++i)
           s.channels.append(Slot{QStringLiteral("c%1").arg(i), other});
       },
       RadioError::kNoFreeChannel, -1, false},
      {"set channel refused", [&](SimMeshCore& s, const QByteArray&) { s.script(32, {{hex("01 02")}}); },
       RadioError::kChannelRefused, -1, true},
      {"old firmware", [&](SimMeshCore& s, const QByteArray&) { s.oldFirmware = true; },
       RadioError::kOldMeshCore, -1, true},
      {"another probe refusal is accepted",
       [&](SimMeshCore& s, const QByteArray&) { s.script(62, {{hex("01 02")}}); }, "", 1, true},
      {"query answered 01", [&](SimMeshCore& s, const QByteArray&) { s.script(22, {{hex("01")}}); },
       RadioError::kNoAnswer, -1, false},
      {"query answer of 3 bytes",
       [&](SimMeshCore& s, const QByteArray&) { s.script(22, {{hex("0D 00 00")}}); }, RadioError::kNoAnswer,
       -1, false},
      {"query silent",
       [&](SimMeshCore& s, const QByteArray&) {
         // A scripted answer is its bytes, a delay in milliseconds and a flag for silence. Empty
         // bytes without the flag mean the usual answer.
         s.script(22, {{{}, 0, true}});
       },
       RadioError::kNoAnswer, -1, false},
      {"query answered by another code only",
       [&](SimMeshCore& s, const QByteArray&) { s.script(22, {{hex("05")}}); }, RadioError::kNoAnswer, -1,
       false},
      {"app start of 57 bytes",
       [&](SimMeshCore& s, const QByteArray&) { s.script(1, {{hex("05") + QByteArray(56, 0)}}); },
       RadioError::kNoAnswer, -1, false},
      {"a get channel answer that cannot be read is skipped",
       [&](SimMeshCore& s, const QByteArray&) { s.script(31, {{hex("01 02")}}); }, "", 2, true},
      {"a get channel answer shorter than 50 is skipped",
       [&](SimMeshCore& s, const QByteArray&) { s.script(31, {{hex("12 01 41 42")}}); }, "", 2, true},
      {"a get channel answer of another slot is not taken",
       [&](SimMeshCore& s, const QByteArray&) { s.script(31, {{hex("12 02") + QByteArray(48, 0)}}); },
       RadioError::kNoAnswer, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    // The slots and scripts must be in place before start, which reads them. Each case gets a
    // fresh rig, so no script carries over.
    c.setUp(r.sim, r.secret());
    const qint64 before = r.clock.now();
    EXPECT_EQ(r.start(), c.error);
    EXPECT_EQ(r.radio.channel(), c.slot);
    // This counts attempts, so a refused set channel still makes one.
    EXPECT_EQ(r.sim.writesOf(32).size(), c.put ? 1 : 0);
    if (c.slot > 0) {
      EXPECT_EQ(r.sim.channels[c.slot].name, kName);
      EXPECT_EQ(r.sim.channels[c.slot].secret, r.secret());
      // The first datagram is the probe, and its second byte must name the chosen slot.
      EXPECT_EQ(r.sim.writesOf(62).first()[1], char(c.slot));
    } else {
      // After a failed start nothing is fetched, and a send reports false instead of using a slot
      // that was not settled.
      EXPECT_TRUE(r.sim.writesOf(10).isEmpty());
      EXPECT_FALSE(test::run(r.radio.send("x")));
    }
    if (QByteArray(c.what).startsWith("query silent")) {
      // A request without an answer is given up after 6 s of app time.
      EXPECT_GE(r.clock.now() - before, 6'000);
    }
    // The exact slot 3 ends the look-up there.
    if (c.slot == 3) {
      EXPECT_EQ(r.sim.writesOf(31).size(), 3);
    }
  }
}

TEST(MeshCoreRadioTest, NameAndNodeFromTheStartAnswer) {
  Rig r;
  // An empty name in the answer is replaced by "MeshCore", so the app has something to show.
  r.sim.name.clear();
  // The top bit is set: read as a signed 32-bit number this node would come out negative.
  r.sim.node = 0xA1B2C3D4;
  ASSERT_EQ(r.start(), "");
  EXPECT_EQ(r.radio.name(), "MeshCore");
  EXPECT_EQ(r.radio.node(), qint64(0xA1B2C3D4));

  Rig odd;
  // FF is not valid UTF-8; it becomes one replacement character and the rest of the name stays.
  odd.sim.name = hex("54 6F FF 77");
  ASSERT_EQ(odd.start(), "");
  EXPECT_EQ(odd.radio.name(), QStringLiteral("To\uFFFDw"));
}

TEST(MeshCoreRadioTest, ABluetoothFailureEndsStartWithTheServicesError) {
  Rig r;
  r.sim.peripheral.failDiscover = true;
  EXPECT_TRUE(r.start().startsWith("other: "));
  Rig stalled;
  stalled.sim.peripheral.stallConnect = true;
  const auto p = beginStart(stalled.radio);
  // Still waiting at 24.9 s and done at 25.1 s, which puts the limit for a connection that stalls
  // between the two.
  stalled.pass(24'900);
  EXPECT_FALSE(p->done);
  stalled.pass(200);
  EXPECT_TRUE(p->done);
  EXPECT_TRUE(p->error.startsWith("other: "));
}

// --- Sending -------------------------------------------------------------------------

TEST(MeshCoreRadioTest, AFrameGoesOutInPiecesOfOneId) {
  Rig r;
  ASSERT_EQ(r.start(), "");
  // Start has already sent its probe as a datagram, so the pieces are counted from here.
  const qsizetype before = r.sim.writesOf(62).size();
  const QByteArray frame = QByteArray(224, '\x33');
  const auto sent = begin(r.radio.send(frame));
  ASSERT_TRUE(r.until([&] { return sent->done; }));
  EXPECT_EQ(sent->value, true);
  EXPECT_EQ(r.radio.sent(), 1);
  // One change is reported for the frame, not one for each of its two pieces.
  EXPECT_EQ(r.changed, 1);
  const QList<QByteArray> d = r.sim.writesOf(62).mid(before);
  ASSERT_EQ(d.size(), 2);
  EXPECT_EQ(d[0].size(), 5 + 4 + 161);
  EXPECT_EQ(d[1].size(), 5 + 4 + 63);
  // Both pieces carry the same id, without which the receiver could not join them. The id's value
  // is not fixed, so the two are compared with each other.
  EXPECT_EQ(d[0].mid(5, 2), d[1].mid(5, 2));
  EXPECT_EQ(d[0].mid(7, 2), hex("00 02"));
  EXPECT_EQ(d[1].mid(7, 2), hex("01 02"));
  // Without the 5 bytes of datagram head and the 4 of piece header, the slices give the frame
  // back.
  EXPECT_EQ(d[0].mid(9) + d[1].mid(9), frame);

  // A hello is carried but not counted.
  EXPECT_TRUE(test::run(r.radio.send(hex("B5 01 02"))));
  EXPECT_EQ(r.radio.sent(), 1);

  // Too long: nothing written.
  const qsizetype writes = r.sim.writes().size();
  // 224 bytes is the longest frame; one more is refused before the first piece goes out.
  EXPECT_FALSE(test::run(r.radio.send(QByteArray(225, 'x'))));
  EXPECT_EQ(r.sim.writes().size(), writes);
}

TEST(MeshCoreRadioTest, APieceNotTakenFiveTimesFailsAfterFourWaits) {
  Rig r;
  ASSERT_EQ(r.start(), "");
  const qsizetype before = r.sim.writesOf(62).size();
  // Five refusals use up all the attempts: one at once and four more, each after a wait of 3 s.
  r.sim.script(62, {{hex("02")}, {hex("02")}, {hex("02")}, {hex("02")}, {hex("02")}});
  const auto sent = begin(r.radio.send("hello"));
  r.pass();
  EXPECT_EQ(r.sim.writesOf(62).size() - before, 1);
  qint64 last = r.clock.now();
  for (int wait = 1; wait <= 4; ++wait) {
    ASSERT_TRUE(r.until([&] { return r.sim.writesOf(62).size() - before == wait + 1; }));
    EXPECT_GE(r.clock.now() - last, 3'000);
    // The clock moves in steps, so a retry may be seen one step late, but not more.
    EXPECT_LE(r.clock.now() - last, 3'000 + Rig::kStep);
    last = r.clock.now();
  }
  // Just 100 ms are allowed here: the fifth refusal ends the send with no further wait.
  ASSERT_TRUE(r.until([&] { return sent->done; }, 100));
  EXPECT_EQ(sent->value, false);
  EXPECT_EQ(r.radio.sent(), 0);

  // A refusal then a taken answer: true.
  r.sim.script(62, {{hex("01 02")}});
  const auto again = begin(r.radio.send("hello"));
  ASSERT_TRUE(r.until([&] { return again->done; }));
  EXPECT_EQ(again->value, true);
  // The count is 1, so the frame that failed above was not counted.
  EXPECT_EQ(r.radio.sent(), 1);

  // A datagram the radio never answers fails the send at once, after 6 s.
  r.sim.script(62, {{{}, 0, true}});
  // Silence is handled unlike a refusal. Only one silent answer is scripted, so a second attempt
  // would have succeeded; false therefore shows there was none.
  const qint64 t0 = r.clock.now();
  const auto silent = begin(r.radio.send("hello"));
  ASSERT_TRUE(r.until([&] { return silent->done; }));
  EXPECT_EQ(silent->value, false);
  EXPECT_GE(r.clock.now() - t0, 6'000);
  EXPECT_LT(r.clock.now() - t0, 7'000);
}

TEST(MeshCoreRadioTest, NothingIsSentBeforeStartOrAfterALoss) {
  Rig r;
  EXPECT_FALSE(test::run(r.radio.send("x")));
  EXPECT_TRUE(r.sim.writes().isEmpty());
  ASSERT_EQ(r.start(), "");
  r.sim.drop();
  r.pass();
  EXPECT_EQ(r.lost, 1);
  const qsizetype writes = r.sim.writes().size();
  EXPECT_FALSE(test::run(r.radio.send("x")));
  // The unchanged count shows that the send failed before reaching the radio, not through a
  // timeout.
  EXPECT_EQ(r.sim.writes().size(), writes);
  EXPECT_FALSE(test::run(r.radio.ring(5)));
}

// --- Receiving -----------------------------------------------------------------------

TEST(MeshCoreRadioTest, APushFetchesUntilNothingIsLeft) {
  Rig r;
  ASSERT_EQ(r.start(), "");
  const QByteArray frame = QByteArray(150, 'p') + QByteArray(50, 'q');
  const QList<QByteArray> cut = MeshCoreWire::pieces(frame, 0x4242);
  const qsizetype fetches = r.sim.writesOf(10).size();
  // The last argument false stores the message without announcing it. All six are in the queue
  // before the last one pushes, so a single push has to fetch them all.
  r.sim.hear(1, cut[1], 0xFFA7, false);
  r.sim.hear(1, hex("01 00 00 01 B5"), 0xFFA7, false);  // the probe of another app
  r.sim.hear(1, hex("02 00 00 05 77"), 0xFFA7, false);  // five pieces
  r.sim.hear(2, hex("03 00 00 01 77"), 0xFFA7, false);  // another slot
  r.sim.hear(1, hex("04 00 00 01 77"), 0x1234, false);  // another type
  r.sim.hear(1, cut[0]);
  // Six messages and the answer that nothing is left make seven fetches. The further 100 ms show
  // that no eighth follows.
  ASSERT_TRUE(r.until([&] { return r.sim.writesOf(10).size() == fetches + 7; }));
  r.pass(100);
  EXPECT_EQ(r.sim.writesOf(10).size(), fetches + 7);
  ASSERT_EQ(r.frames.size(), 1);
  EXPECT_EQ(r.frames[0], frame);
  // The driver reports node 0 for what it hears on the channel.
  EXPECT_EQ(r.nodes[0], 0);
  // Frames are counted once joined: of six datagrams, two were the halves of this frame and four
  // were ignored.
  EXPECT_EQ(r.radio.received(), 1);
  EXPECT_EQ(r.changed, 1);
  EXPECT_FALSE(r.radio.draining());
}

TEST(MeshCoreRadioTest, PushesDuringAFetchMakeOneMorePass) {
  Rig r;
  ASSERT_EQ(r.start(), "");
  const qsizetype fetches = r.sim.writesOf(10).size();
  // The first next message takes 1 s; three pushes arrive meanwhile.
  r.sim.script(10, {{{}, 1'000}});
  r.sim.hear(1, hex("01 00 00 01 41"));
  r.pass(100);
  // The first fetch must still be open here, or the pushes below would each start a fetch of their
  // own.
  ASSERT_TRUE(r.radio.draining());
  r.sim.hear(1, hex("02 00 00 01 42"));
  r.sim.push(hex("83"));
  r.sim.push(hex("83"));
  ASSERT_TRUE(r.until([&] { return !r.radio.draining(); }));
  // Pass one: 41, 42, nothing left; pass two: nothing left.
  EXPECT_EQ(r.sim.writesOf(10).size() - fetches, 4);
  // 42 came while 41 was being fetched and was picked up in the same pass, so the extra pass found
  // nothing and delivered nothing twice.
  EXPECT_EQ(r.frames, (QList<QByteArray>{hex("41"), hex("42")}));
  EXPECT_EQ(r.sim.overlaps, 0);
}

TEST(MeshCoreRadioTest, ASendAndAFetchNeverOverlap) {
  Rig r;
  ASSERT_EQ(r.start(), "");
  // Only the first of two pieces is stored each time, so these messages cause fetches but no
  // complete frame.
  for (int i = 0; i < 4; ++i)
    r.sim.hear(1, MeshCoreWire::pieces(QByteArray(200, char('a' + i)), quint16(i))[0], 0xFFA7, false);
  // The slow answers keep a fetch open while both sends are queued, so the requests really
  // compete.
  r.sim.script(10, {{{}, 300}, {{}, 300}});
  r.sim.script(62, {{{}, 200}});
  r.sim.push(hex("83"));
  r.pass();
  const auto a = begin(r.radio.send(QByteArray(224, 'A')));
  const auto b = begin(r.radio.send(QByteArray(10, 'B')));
  ASSERT_TRUE(r.until([&] { return a->done && b->done && !r.radio.draining(); }));
  EXPECT_EQ(a->value, true);
  EXPECT_EQ(b->value, true);
  EXPECT_EQ(r.radio.sent(), 2);
  EXPECT_EQ(r.sim.overlaps, 0);
  // Every write has its answer before the next write.
  bool waiting = false;
  // Walks the log in order. A code below 0x80 is taken as the answer to the open request; codes
  // from 0x80 up are pushes, which may come at any time and do not close it.
  for (const SimMeshCore::Entry& e : std::as_const(r.sim.log)) {
    if (e.write) {
      EXPECT_FALSE(waiting);
      waiting = true;
    } else if (!e.bytes.isEmpty() && quint8(e.bytes[0]) < 0x80) {
      waiting = false;
    }
  }
}

TEST(MeshCoreRadioTest, BadNotificationsAreIgnored) {
  Rig r;
  ASSERT_EQ(r.start(), "");
  const qsizetype writes = r.sim.writes().size();
  // No request is open when these arrive. The list holds an empty notification, codes from 0x80 up
  // that must not start a fetch, answers nobody asked for, and a datagram that announces 9 bytes
  // and holds one.
  const QByteArray bad[] = {QByteArray(), hex("80"), hex("88 01 02"),
                            hex("FF"),    hex("1B"), hex("1B 00 00 00 01 FF A7 FF 09 01"),
                            hex("12 01"), hex("06")};
  for (const QByteArray& b : bad)
    r.ble.notify(kId, SimMeshCore::kTx, b);
  r.pass(100);
  EXPECT_EQ(r.sim.writes().size(), writes);
  EXPECT_TRUE(r.frames.isEmpty());
  EXPECT_EQ(r.lost, 0);
}

TEST(MeshCoreRadioTest, APushDuringStartWaitsForTheSlot) {
  Rig r;
  // Waiting before the app starts: the radio announces it at once.
  r.sim.hear(1, hex("01 00 00 01 51"));
  // The slow first answer keeps start busy while the message is already waiting in the radio.
  r.sim.script(22, {{{}, 500}});
  ASSERT_EQ(r.start(), "");
  ASSERT_TRUE(r.until([&] { return !r.radio.draining() && !r.frames.isEmpty(); }));
  EXPECT_EQ(r.frames, QList<QByteArray>{hex("51")});
  // Fetched once the slot is known, after the probe.
  const QList<QByteArray> w = r.sim.writes();
  // The fetch directly follows the probe: fetched earlier, the message could not have been matched
  // to the community's slot.
  EXPECT_EQ(w.indexOf(hex("0A")), w.indexOf(r.sim.writesOf(62).first()) + 1);
}

// --- Late answers --------------------------------------------------------------------

TEST(MeshCoreRadioTest, ALateAnswerNeverAnswersTheNextRequest) {
  Rig r;
  ASSERT_EQ(r.start(), "");
  // A datagram answered after 7 s; a fetch waits behind it and is answered at 8 s.
  r.sim.script(62, {{{}, 7'000}});
  const auto sent = begin(r.radio.send("late"));
  r.pass();
  r.sim.script(10, {{{}, 2'000}});
  r.sim.hear(1, hex("05 00 00 01 61"));
  // The send gives up at 6 s, and the fetch behind it goes out then. The datagram's answer at 7 s
  // must not be taken as the fetch's, which comes at 8 s.
  r.pass(6'100);
  ASSERT_TRUE(sent->done);
  EXPECT_EQ(sent->value, false);
  ASSERT_TRUE(r.until([&] { return !r.radio.draining(); }));
  EXPECT_EQ(r.frames, QList<QByteArray>{hex("61")});
  // The late acceptance does not turn the failed send into a counted one.
  EXPECT_EQ(r.radio.sent(), 0);

  // A fetch that times out; its datagram arrives late while a send waits, and is still delivered.
  r.sim.script(10, {{{}, 7'000}});
  r.sim.hear(1, hex("06 00 00 01 62"));
  r.pass(6'100);
  // A fetch that times out ends the draining, so a later push can start a new one.
  EXPECT_FALSE(r.radio.draining());
  // The send is answered 1.5 s from now, after the late datagram of the old fetch, which arrives
  // while the send is still open.
  r.sim.script(62, {{{}, 1'500}});
  const auto next = begin(r.radio.send("next"));
  ASSERT_TRUE(r.until([&] { return next->done; }));
  EXPECT_EQ(next->value, true);
  EXPECT_EQ(r.sim.writesOf(62).size(), 3);  // probe, the late one, this one: no retry
  EXPECT_EQ(r.frames, (QList<QByteArray>{hex("61"), hex("62")}));
}

// --- Loss and close ------------------------------------------------------------------

TEST(MeshCoreRadioTest, ADisconnectIsLostOnceAndFailsQueuedRequests) {
  Rig r;
  ASSERT_EQ(r.start(), "");
  // The first datagram gets no answer, which holds the second send and the query in the queue
  // behind it.
  r.sim.script(62, {{{}, 0, true}});
  const auto first = begin(r.radio.send("one"));
  const auto second = begin(r.radio.send("two"));
  const auto asked = begin(r.radio._ask(MeshCoreWire::query()));
  // Far less than the 6 s timeout, so the three requests below can only have ended through the
  // disconnect.
  r.pass(100);
  r.sim.drop();
  r.pass();
  EXPECT_EQ(r.lost, 1);
  ASSERT_TRUE(first->done && second->done && asked->done);
  EXPECT_EQ(first->value, false);
  EXPECT_EQ(second->value, false);
  // A plain request reports the loss as an error, where send() turns it into false.
  EXPECT_EQ(asked->error, RadioError::kNoAnswer);
  r.sim.push(hex("83"));
  r.pass(100);
  // Closing after a loss, and a push after it, must not report the loss a second time.
  test::run(r.radio.close());
  EXPECT_EQ(r.lost, 1);
}

TEST(MeshCoreRadioTest, CloseCallsNothingAndDisconnects) {
  Rig r;
  ASSERT_EQ(r.start(), "");
  r.sim.script(62, {{{}, 0, true}});
  const auto pending = begin(r.radio.send("one"));
  r.pass();
  test::run(r.radio.close());
  r.pass();
  EXPECT_TRUE(pending->done);
  EXPECT_EQ(pending->value, false);
  // onLost is for a connection that drops by itself; a close by the caller does not call it,
  // though the open send still ends with false.
  EXPECT_EQ(r.lost, 0);
  EXPECT_EQ(r.sim.peripheral.disconnects, 1);
  EXPECT_FALSE(r.sim.peripheral.connected);
  const auto asked = begin(r.radio._ask(MeshCoreWire::query()));
  // The clock does not move here, so the request fails at once instead of waiting 6 s for a radio
  // that is gone.
  r.pass();
  EXPECT_EQ(asked->error, RadioError::kNoAnswer);
}

TEST(MeshCoreRadioTest, ADriverDestroyedWhileWaitingLeavesNothingBehind) {
  Rig r;
  // A second driver on the same central, held by pointer so that it can be destroyed in the middle
  // of start. The rig's own driver is not started.
  auto radio = std::make_unique<MeshCoreRadio>(kId, r.ble);
  r.sim.script(22, {{{}, 0, true}});
  const auto p = beginStart(*radio);
  r.pass(100);
  radio.reset();
  // Past the 6 s timeout of the open query: a timer still tied to the destroyed driver would fire
  // within this time.
  r.pass(7'000);
  EXPECT_TRUE(p->done);
  // The caller waiting on start still gets an end, with the same error as a silent radio, and is
  // not left hanging.
  EXPECT_EQ(p->error, RadioError::kNoAnswer);
}
