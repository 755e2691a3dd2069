// The Meshtastic driver against simulated nodes over real loopback TCP and
// over the fake Bluetooth central, on the app clock: start and its channel
// rules, sending with queue status and retries, receiving, relays, ringing,
// losses, and frames that cannot be read.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "base/clock.h"
#include "base/platform.h"
#include "common/scoped_clock.h"
#include "common/test_support.h"
#include "radio/fake_ble.h"
#include "radio/mesh_link.h"
#include "radio/meshtastic_gatt.h"
#include "radio/pending.h"
#include "radio/radio_tcp_io.h"
#include "server/sim_meshtastic.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

// The channel that beginStart() and started() ask for by default. ChannelRules builds its exact
// and near matches from the same pair.
const QString kName = QStringLiteral("lkAbCdEfGh");
const QByteArray kKey(32, '\x2A');

std::shared_ptr<Pending<bool>> beginStart(MeshRadio& radio, const QString& name = kName,
                                          const QByteArray& key = kKey) {
  // Returns while the start is still running, so that the caller can move the clock or break the
  // link in the middle of it.
  return beginStartOf(radio, name, key);
}

// A node's routing report for packet id from node 11 (error 0: passed on).
QByteArray routingReport(quint32 id, quint64 error) {
  // Built from the inside out: the error goes into the routing message, that into field 2 of the
  // data, the data into field 4 of the packet, and the packet into field 2 of the outer message.
  // The packet being reported on is named by the id in field 6 of the data, not by an id on the
  // packet itself.
  QByteArray routing;
  sim_pb::varint(routing, 3, error);
  QByteArray data;
  sim_pb::varint(data, 1, 5);
  sim_pb::bytes(data, 2, routing);
  sim_pb::fixed32(data, 6, id);
  QByteArray packet;
  sim_pb::fixed32(packet, 1, 11);
  sim_pb::bytes(packet, 4, data);
  QByteArray m;
  sim_pb::bytes(m, 2, packet);
  return m;
}

// The process clock for the test, noting the delay of every timer started on it.
class NotingClock : public ManualClock {
 public:
  NotingClock() { clock::install(this); }
  ~NotingClock() override { clock::install(nullptr); }
  TimerId schedule(qint64 ms, QObject* context, std::function<void()> fn) override {
    // Noted before the timer is armed. Tests wait for a delay to appear here before they advance
    // the clock; advancing earlier would move time past a timer that does not exist yet, and it
    // would then fire too late.
    delays.append(ms);
    return ManualClock::schedule(ms, context, std::move(fn));
  }
  int count(qint64 ms) const { return int(delays.count(ms)); }
  QList<qint64> delays;
};

class MeshRadioTest : public testing::Test {
 protected:
  // A driver over TCP to a node of the air.
  std::unique_ptr<MeshRadio> overTcp(SimMeshNode& node) {
    const quint16 port = node.listen();
    std::unique_ptr<MeshLink> link = run(openTcp(QStringLiteral("127.0.0.1"), port));
    // The client side can be connected before the node has accepted. Waiting for the node's side
    // means that a later say() or drop() has a client to act on.
    EXPECT_TRUE(waitUntil([&] { return node.clients() > 0; }));
    return std::make_unique<MeshRadio>(std::move(link));
  }

  // Lets the loopback traffic settle, moving the app clock by step until pred holds.
  bool drive(const std::function<bool()>& pred, qint64 stepMs = 100, int rounds = 200) {
    for (int i = 0; i < rounds; ++i) {
      // Socket traffic needs real time and the driver's timers need app time, so each round waits
      // up to 20 ms for real before it moves the clock. The defaults allow 200 rounds of 100 ms,
      // which is 20 s of app time; a step of 1000 allows 200 s.
      if (waitUntil(pred, 20ms)) return true;
      clock.advance(stepMs);
    }
    return waitUntil(pred);
  }

  // Starts a driver to completion.
  void started(MeshRadio& radio, const QString& name = kName, const QByteArray& key = kKey) {
    auto s = beginStart(radio, name, key);
    // A fatal assertion leaves this helper only; the calling test goes on with its next line.
    ASSERT_TRUE(drive([&] { return s->done; }));
    ASSERT_TRUE(s->error.isEmpty()) << s->error.toStdString();
  }

  // Declared before the air so that it is destroyed after it. Radios and nodes are locals of the
  // tests and go earlier still, while the clock is installed.
  NotingClock clock;
  SimMeshAir air;
};

}  // namespace

TEST_F(MeshRadioTest, ChannelRules) {
  using C = SimMeshNode::Channel;
  const QByteArray other(32, '\x07');
  const QByteArray primary(1, '\x01');
  struct Case {
    const char* name;
    QList<C> channels;
    int index;          // the channel used, or -1
    bool setUp;         // a set_channel went out
    const char* error;  // or ""
  };
  // A channel is given as index, name, key and role, where role 0 is disabled, 1 primary and 2
  // what the driver itself writes. An index missing from the list is free as well: in "exact
  // match, disabled" the match sits at 2 with role 0, yet the driver takes 1, the lowest free
  // index. In "lowest free" 1 and 2 are in use and 3 is listed as disabled, so 3 is taken. A
  // channel of the same name with another key is overwritten in place.
  const Case cases[] = {
      {"same name, other key", {{0, "", primary, 1}, {1, kName, other, 2}}, 1, true, ""},
      {"exact match", {{0, "", primary, 1}, {1, "x", other, 2}, {3, kName, kKey, 2}}, 3, false, ""},
      {"exact match, disabled", {{0, "", primary, 1}, {2, kName, kKey, 0}}, 1, true, ""},
      {"a matching primary is of no use", {{0, kName, kKey, 1}}, 1, true, ""},
      {"lowest free",
       {{0, "", primary, 1}, {1, "a", other, 2}, {2, "b", other, 2}, {3, "c", other, 0}},
       3,
       true,
       ""},
      {"all taken",
       {{0, "", primary, 1},
        {1, "a", other, 2},
        {2, "b", other, 2},
        {3, "c", other, 2},
        {4, "d", other, 2},
        {5, "e", other, 2},
        {6, "f", other, 2},
        {7, "g", other, 2}},
       -1,
       false,
       "the radio has no free channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMeshNode node(air, 0x1234ABCD, QStringLiteral("Base"));
    node.channels = c.channels;
    auto radio = overTcp(node);
    // The clock outlives the single case and its notes add up, so each case compares with the
    // count it started from.
    const int settles = clock.count(MeshRadio::kChannelSettleMs);
    auto s = beginStart(*radio);
    if (c.setUp) {
      ASSERT_TRUE(waitUntil([&] { return node.setChannels.size() == 1; }));
      // The driver waits 800 ms after the radio took the channel.
      ASSERT_TRUE(waitUntil([&] { return clock.count(MeshRadio::kChannelSettleMs) == settles + 1; }));
      // 799 and then 1 pin the wait to exactly 800 ms. Processing events in between gives a start
      // that finishes too early the chance to show it.
      clock.advance(799);
      processEvents(30ms);
      EXPECT_FALSE(s->done);
      clock.advance(1);
    }
    ASSERT_TRUE(waitUntil([&] { return s->done; }));
    EXPECT_EQ(s->error, QString::fromUtf8(c.error));
    if (c.index > 0) {
      EXPECT_EQ(radio->channel(), c.index);
    }
    ASSERT_EQ(node.setChannels.size(), c.setUp ? 1 : 0);
    if (c.setUp) {
      // The channel is set by a packet to the radio's own node number, with no channel field and
      // with an acknowledgement wanted.
      const SimMeshNode::Packet& p = node.packets.last();
      EXPECT_EQ(p.to, 0x1234ABCDu);
      EXPECT_FALSE(p.hasChannel);
      EXPECT_EQ(p.portnum, 6);
      // The two bytes are a protobuf tag: 0x0A + 2 * 128 = 266 = 33 * 8 + 2, so field 33 with a
      // length-delimited value.
      EXPECT_TRUE(p.payload.startsWith(hex("8A 02")));
      EXPECT_EQ(p.hopLimit, 3);
      EXPECT_TRUE(p.wantAck);
      EXPECT_EQ(node.setChannels[0].index, c.index);
      EXPECT_EQ(node.setChannels[0].role, 2);
      EXPECT_EQ(node.setChannels[0].psk, kKey);
      EXPECT_EQ(node.setChannels[0].name, kName);
    } else {
      EXPECT_TRUE(node.packets.isEmpty());
    }
    // The request for the dump must come before any channel packet, since the choice of channel
    // depends on what the dump lists.
    EXPECT_EQ(node.messages.first(), hex("18 AC 9E 04"));
    run(radio->close());
  }
}

TEST_F(MeshRadioTest, StartFailuresAndTheDefaultName) {
  {
    SCOPED_TRACE("no end of the dump in 45 s");
    SimMeshNode node(air, 1);
    node.endDump = false;
    auto radio = overTcp(node);
    auto s = beginStart(*radio);
    // The start timer has to be armed before the clock moves. A count of 1 is enough here because
    // this block is the first to start a radio on this clock.
    ASSERT_TRUE(waitUntil([&] { return clock.count(MeshRadio::kStartMs) == 1; }));
    clock.advance(44'999);
    processEvents(20ms);
    EXPECT_FALSE(s->done);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return s->done; }));
    EXPECT_EQ(s->error, RadioError::kNoAnswer);
  }
  {
    SCOPED_TRACE("no my_info");
    SimMeshNode node(air, 2);
    // The dump does end here, just without my_info, so the start fails without the clock being
    // moved.
    node.myInfo = false;
    auto radio = overTcp(node);
    auto s = beginStart(*radio);
    ASSERT_TRUE(waitUntil([&] { return s->done; }));
    EXPECT_EQ(s->error, RadioError::kNoAnswer);
  }
  {
    SCOPED_TRACE("the link ends during start");
    SimMeshNode node(air, 3);
    node.endDump = false;
    auto radio = overTcp(node);
    auto s = beginStart(*radio);
    // Dropping only after the request has arrived puts the loss inside the start; with endDump
    // off, the start cannot have finished by then.
    ASSERT_TRUE(waitUntil([&] { return node.wantConfigs == 1; }));
    node.drop();
    ASSERT_TRUE(waitUntil([&] { return s->done; }));
    EXPECT_EQ(s->error, RadioError::kGone);
  }
  {
    SCOPED_TRACE("set_channel refused six times");
    SimMeshNode node(air, 4);
    node.refuseNext = 6;
    auto radio = overTcp(node);
    auto s = beginStart(*radio);
    // The retries wait on the app clock, hence the 1 s steps. Six packets afterwards show that the
    // driver gives up after the sixth refusal and does not try a seventh time.
    ASSERT_TRUE(drive([&] { return s->done; }, 1000));
    EXPECT_EQ(s->error, RadioError::kChannelRefused);
    EXPECT_EQ(node.packets.size(), 6);
  }
  {
    SCOPED_TRACE("names");
    SimMeshNode named(air, 0x1234ABCD, QString::fromUtf8("Hill \xC3\xA9"));
    auto radio = overTcp(named);
    started(*radio);
    EXPECT_EQ(radio->node(), 0x1234ABCD);
    EXPECT_EQ(radio->name(), QStringLiteral("Hill \u00E9"));
    run(radio->close());

    SimMeshNode unnamed(air, 0x1234ABCD);
    unnamed.nodeInfo = false;
    auto other = overTcp(unnamed);
    started(*other);
    // Without node info the name is "!" and the node number in lower-case hex, padded to eight
    // digits: 0x1234ABCD gives !1234abcd, and node 30 further down gives !0000001e.
    EXPECT_EQ(other->name(), "!1234abcd");
    run(other->close());
  }
}

TEST_F(MeshRadioTest, SendingWithQueueStatus) {
  SimMeshNode node(air, 10);
  // Number 11 is also the sender that routingReport() puts into its packets.
  SimMeshNode peer(air, 11);
  auto radio = overTcp(node);
  auto far = overTcp(peer);
  started(*radio);
  started(*far);
  int changes = 0;
  radio->onChanged([&] { ++changes; });
  const QByteArray frame = QByteArray(1, '\xB1') + QByteArray(60, 'm');

  {
    SCOPED_TRACE("too long");
    // The message count must not change: an overlong frame is turned down in the driver, before
    // anything reaches the radio.
    const qsizetype before = node.messages.size();
    auto s = begin(radio->send(QByteArray(225, '\xB1')));
    ASSERT_TRUE(waitUntil([&] { return s->done; }));
    EXPECT_EQ(s->value, false);
    processEvents(30ms);
    EXPECT_EQ(node.messages.size(), before);
  }
  {
    SCOPED_TRACE("a delivered hello is not counted");
    auto s = begin(radio->send(hex("B5 01 0102030405060708")));
    ASSERT_TRUE(waitUntil([&] { return s->done; }));
    EXPECT_EQ(s->value, true);
    EXPECT_EQ(radio->sent(), 0);
    const SimMeshNode::Packet& p = node.packets.last();
    // All ones is the broadcast address. Frames go out this way on the community channel, while
    // ring() addresses a single node.
    EXPECT_EQ(p.to, 0xFFFFFFFFu);
    EXPECT_EQ(p.channel, radio->channel());
    EXPECT_EQ(p.portnum, 256);
  }
  {
    SCOPED_TRACE("a frame");
    auto s = begin(radio->send(frame));
    ASSERT_TRUE(waitUntil([&] { return s->done; }));
    EXPECT_EQ(s->value, true);
    EXPECT_EQ(radio->sent(), 1);
    EXPECT_GE(changes, 1);
  }
  {
    SCOPED_TRACE("refused once: a new id 4 s later, the old one no longer a relay");
    // Keeps the node from reporting relays by itself, so that the hand-made reports below are the
    // ones that count.
    node.answerRelays = false;
    node.refuseNext = 1;
    const qsizetype before = node.packets.size();
    auto s = begin(radio->send(frame));
    ASSERT_TRUE(waitUntil([&] { return node.packets.size() == before + 1; }));
    const quint32 first = node.packets.last().id;
    // The id leaving mine() shows that the driver has handled the refusal. The events processed
    // after it let the retry timer start before the clock moves.
    ASSERT_TRUE(waitUntil([&] { return !radio->mine().contains(first); }));
    processEvents(30ms);
    clock.advance(3'999);
    processEvents(30ms);
    EXPECT_EQ(node.packets.size(), before + 1);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return s->done; }));
    EXPECT_EQ(s->value, true);
    ASSERT_EQ(node.packets.size(), before + 2);
    const quint32 second = node.packets.last().id;
    EXPECT_NE(second, first);
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, 0x7FFFFFFEu);
    // A relay of the refused id counts nothing; one of the new id counts once.
    int relays = 0;
    const qint64 relayedBefore = radio->relayed();
    radio->onRelayed([&] { ++relays; });
    node.say(routingReport(first, 0));
    node.say(routingReport(second, 0));
    node.say(routingReport(second, 0));
    // Waits for the first relay, then 50 ms longer, so that a wrongly counted second or refused
    // one would show up in the checks.
    ASSERT_TRUE(waitUntil([&] { return relays >= 1; }));
    processEvents(50ms);
    EXPECT_EQ(relays, 1);
    EXPECT_EQ(radio->relayed(), relayedBefore + 1);
  }
  {
    SCOPED_TRACE("a relay the radio reports with a routing error is no relay");
    node.answerRelays = false;
    auto s = begin(radio->send(frame));
    ASSERT_TRUE(waitUntil([&] { return s->done; }));
    ASSERT_EQ(s->value, true);
    const quint32 id = node.packets.last().id;
    ASSERT_TRUE(radio->mine().contains(id));
    const qint64 relayedBefore = radio->relayed();
    node.say(routingReport(id, 5));  // no one passed it on within the retries
    // The error report takes the id out of mine(), which is why the later good report for the same
    // id finds nothing to count.
    ASSERT_TRUE(waitUntil([&] { return !radio->mine().contains(id); }));
    node.say(routingReport(id, 0));  // a late report for the same packet
    processEvents(50ms);
    EXPECT_EQ(radio->relayed(), relayedBefore);
  }
  {
    SCOPED_TRACE("six refusals");
    node.refuseNext = 6;
    const qint64 sent = radio->sent();
    auto s = begin(radio->send(frame));
    ASSERT_TRUE(drive([&] { return s->done; }, 1000));
    EXPECT_EQ(s->value, false);
    EXPECT_EQ(radio->sent(), sent);
  }
  {
    SCOPED_TRACE("8 s of silence is taken");
    // This setting also holds for the next block, which relies on the radio not answering.
    node.queue = SimMeshNode::Queue::silent;
    const int waits = clock.count(MeshRadio::kQueueWaitMs);
    auto s = begin(radio->send(frame));
    // Compared with a baseline, since earlier sends in this test may have armed the same timer.
    // After 8 s without a queue status the driver assumes that the radio took the packet and
    // answers true.
    ASSERT_TRUE(waitUntil([&] { return clock.count(MeshRadio::kQueueWaitMs) == waits + 1; }));
    clock.advance(7'999);
    processEvents(30ms);
    EXPECT_FALSE(s->done);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return s->done; }));
    EXPECT_EQ(s->value, true);
  }
  {
    SCOPED_TRACE("a loss answers a waiting packet false at once");
    // With the queue silent the packet is still waiting when the link drops. The clock is not
    // advanced, so the false below comes from the loss and not from the 8 s running out.
    auto s = begin(radio->send(frame));
    processEvents(30ms);
    const qint64 sent = radio->sent();
    int lost = 0;
    radio->onLost([&] { ++lost; });
    node.drop();
    ASSERT_TRUE(waitUntil([&] { return s->done; }));
    EXPECT_EQ(s->value, false);
    EXPECT_EQ(radio->sent(), sent);
    EXPECT_EQ(lost, 1);
    // Once the link is lost, a send must finish with false on its own instead of waiting for a
    // timer.
    auto after = begin(radio->send(frame));
    ASSERT_TRUE(waitUntil([&] { return after->done; }));
    EXPECT_EQ(after->value, false);
  }
  run(far->close());
}

TEST_F(MeshRadioTest, ReceivingRelaysRingsAndLosses) {
  SimMeshNode a(air, 0xA1, QStringLiteral("A"));
  SimMeshNode b(air, 0xB2, QStringLiteral("B"));
  SimMeshNode c(air, 0xC3, QStringLiteral("C"));
  // B keeps the community channel at another index than A.
  b.channels.append({1, QStringLiteral("busy"), QByteArray(32, '\x05'), 2});
  auto ra = overTcp(a);
  auto rb = overTcp(b);
  auto rc = overTcp(c);
  started(*ra);
  started(*rb);
  started(*rc, kName, QByteArray(32, '\x09'));  // same name, another key
  // B's index 1 is occupied, so its start took 2. The frame sent below still arrives, which shows
  // that the index is local to each radio and that name and key decide who hears it.
  ASSERT_EQ(ra->channel(), 1);
  ASSERT_EQ(rb->channel(), 2);

  QList<QPair<QByteArray, qint64>> heardB;
  int heardC = 0;
  int relays = 0;
  rb->onData([&](QByteArray frame, qint64 from) { heardB.append({frame, from}); });
  rc->onData([&](QByteArray, qint64) { ++heardC; });
  ra->onRelayed([&] { ++relays; });

  const QByteArray frame = QByteArray(1, '\xB1') + QByteArray(30, 'r');
  auto s = begin(ra->send(frame));
  // Delivery and relay report come over different sockets in no fixed order, so the three results
  // are awaited together.
  ASSERT_TRUE(waitUntil([&] { return s->done && heardB.size() == 1 && relays == 1; }));
  EXPECT_EQ(s->value, true);
  EXPECT_EQ(heardB[0].first, frame);
  EXPECT_EQ(heardB[0].second, 0xA1);
  EXPECT_EQ(rb->received(), 1);
  EXPECT_EQ(ra->relayed(), 1);
  // Time for C to hear the frame by mistake; without it the zero checks would pass too early.
  processEvents(50ms);
  EXPECT_EQ(heardC, 0);
  EXPECT_EQ(rc->received(), 0);

  // A private-application packet on another channel of B is ignored.
  QByteArray data;
  // Built by hand to differ in the channel: port 256 is the one the driver uses for its own
  // frames, but field 3 of the packet says channel 1, while B's driver works on 2.
  sim_pb::varint(data, 1, 256);
  sim_pb::bytes(data, 2, "other");
  QByteArray packet;
  sim_pb::fixed32(packet, 1, 0x77);
  sim_pb::varint(packet, 3, 1);
  sim_pb::bytes(packet, 4, data);
  QByteArray message;
  sim_pb::bytes(message, 2, packet);
  b.say(message);
  processEvents(50ms);
  EXPECT_EQ(rb->received(), 1);

  // Rings.
  for (const qint64 node : {qint64(0), qint64(0xA1), qint64(0x1'0000'00B2), qint64(-1)}) {
    // None of these may produce a packet: zero, the radio's own number, a number beyond 32 bits
    // and a negative one. 0x1'0000'00B2 would turn into B's number 0xB2 if it were cut to 32 bits,
    // so the range has to be checked before the conversion.
    const qsizetype before = a.packets.size();
    auto r = begin(ra->ring(node));
    ASSERT_TRUE(waitUntil([&] { return r->done; }));
    EXPECT_EQ(r->value, false) << node;
    processEvents(20ms);
    EXPECT_EQ(a.packets.size(), before);
  }
  // A ring is a text packet on port 1 to one node, so an ordinary Meshtastic device can show it.
  auto r = begin(ra->ring(0xB2));
  ASSERT_TRUE(waitUntil([&] { return r->done && b.texts.size() == 1; }));
  EXPECT_EQ(r->value, true);
  EXPECT_EQ(a.packets.last().portnum, 1);
  EXPECT_EQ(a.packets.last().to, 0xB2u);
  EXPECT_EQ(a.packets.last().payload, QStringLiteral("\u2709 Larkspur").toUtf8());

  // A restart after start is a loss, reported once.
  int lost = 0;
  rb->onLost([&] { ++lost; });
  b.reboot();
  // The second reboot, and the drop further down, must not call onLost again: the first loss
  // closes the driver for good.
  b.reboot();
  ASSERT_TRUE(waitUntil([&] { return lost == 1; }));
  // Nothing more is heard from a radio that is gone.
  auto again = begin(ra->send(frame));
  ASSERT_TRUE(waitUntil([&] { return again->done; }));
  processEvents(50ms);
  EXPECT_EQ(heardB.size(), 1);
  EXPECT_EQ(rb->received(), 1);
  b.drop();
  processEvents(50ms);
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(rb->closed());

  // A close makes no callback.
  int closedLost = 0;
  ra->onLost([&] { ++closedLost; });
  // Closing also ends the link, so the driver must tell its own close from a loss.
  run(ra->close());
  processEvents(30ms);
  EXPECT_EQ(closedLost, 0);
  auto afterClose = begin(ra->send(frame));
  ASSERT_TRUE(waitUntil([&] { return afterClose->done; }));
  EXPECT_EQ(afterClose->value, false);
  run(rc->close());
}

TEST_F(MeshRadioTest, HeartbeatEvery240s) {
  SimMeshNode node(air, 20);
  auto radio = overTcp(node);
  started(*radio);
  // Started from a finished start, the interval runs its full 240 s: nothing at 239,999 ms, the
  // first heartbeat 1 ms later.
  clock.advance(239'999);
  processEvents(30ms);
  EXPECT_EQ(node.heartbeats, 0);
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return node.heartbeats == 1; }));
  // Field 7 with an empty value: 0x3A = 7 * 8 + 2, followed by length 0.
  EXPECT_EQ(node.messages.last(), hex("3A 00"));
  clock.advance(240'000);
  ASSERT_TRUE(waitUntil([&] { return node.heartbeats == 2; }));
  run(radio->close());
  // A whole further interval passes after the close; the count staying at 2 shows that the timer
  // no longer sends.
  clock.advance(240'000);
  processEvents(30ms);
  EXPECT_EQ(node.heartbeats, 2);
}

TEST_F(MeshRadioTest, FramesThatCannotBeReadAreDropped) {
  SimMeshNode node(air, 30);
  auto radio = overTcp(node);
  started(*radio);
  int lost = 0;
  radio->onLost([&] { ++lost; });
  // Most entries break the wire format or lack a needed part. In "12 05 22 01" field 2 promises
  // five bytes and two follow. The channel without settings is different: it is accepted, and is
  // found below as index 1 with an empty name.
  const char* bad[] = {
      "12 05 22 01",                             // truncated packet
      "12 03 0D 01 02",                          // truncated fixed32 in a packet
      "12 05 15 FF FF FF FF",                    // a packet without decoded
      "1A 0B 08 80 80 80 80 80 80 80 80 80 80",  // my_info varint of 11 bytes
      "52 02 08 01",                             // a channel without settings
      "0B",
      "0C",
      "0E",
      "0F",        // wire types 3, 4, 6, 7
      "5A 02 08",  // a queue status cut short
  };
  for (const char* b : bad)
    node.say(hex(b));
  // A channel without psk counts as empty; a name of invalid UTF-8 is replaced.
  QByteArray settings;
  // 0xFF and 0xFE never occur in UTF-8, so they are replaced while "ok" survives. The key is left
  // out of the settings on purpose.
  sim_pb::bytes(settings, 3, QByteArray("\xFF\xFEok", 4));
  QByteArray ch;
  sim_pb::varint(ch, 1, 5);
  sim_pb::bytes(ch, 2, settings);
  sim_pb::varint(ch, 3, 2);
  QByteArray m;
  sim_pb::bytes(m, 10, ch);
  node.say(m);
  QByteArray user;
  // 0xC3 opens a two-byte character, but "(" cannot continue it. The stray byte alone is replaced,
  // and "(x" must remain at the end of the name.
  sim_pb::bytes(user, 2, QByteArray("\xC3(x", 3));
  QByteArray info;
  // 30 is this node's own number, so the info changes the name of the radio itself.
  sim_pb::varint(info, 1, 30);
  sim_pb::bytes(info, 2, user);
  QByteArray n;
  sim_pb::bytes(n, 4, info);
  node.say(n);
  // The dump's primary, the one without settings, and this one.
  ASSERT_TRUE(waitUntil([&] { return radio->channels().size() == 3; }));
  EXPECT_EQ(radio->channels()[1].index, 1);
  EXPECT_TRUE(radio->channels()[1].name.isEmpty());
  EXPECT_EQ(radio->channels().last().index, 5);
  EXPECT_TRUE(radio->channels().last().psk.isEmpty());
  EXPECT_TRUE(radio->channels().last().name.endsWith("ok"));
  ASSERT_TRUE(waitUntil([&] { return radio->name() != QStringLiteral("!0000001e"); }));
  EXPECT_TRUE(radio->name().endsWith("(x"));
  // Noise and a frame too long for the reader between good frames.
  node.sayRaw(QByteArray(64 * 1024, '\x11'));
  // The length bytes 02 01 mean 2 * 256 + 1 = 513, which matches the body. The frame is well
  // formed and fails on its size alone.
  node.sayRaw(hex("94 C3 02 01") + QByteArray(513, '\x00'));
  EXPECT_EQ(lost, 0);
  // Still working.
  auto s = begin(radio->send(hex("B1 00")));
  ASSERT_TRUE(waitUntil([&] { return s->done; }));
  EXPECT_EQ(s->value, true);
  // The peer closing mid-frame ends the link once.
  node.sayRaw(hex("94 C3 00 10 01 02"));
  processEvents(20ms);
  node.drop();
  ASSERT_TRUE(waitUntil([&] { return lost == 1; }));
  processEvents(30ms);
  EXPECT_EQ(lost, 1);
}

TEST_F(MeshRadioTest, OpenTcpRefused) {
  QTcpServer probe;
  // Listening on port 0 lets the system pick a free port. Closing the probe leaves a port where
  // nothing listens, so the connection is refused.
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const quint16 port = probe.serverPort();
  probe.close();
  auto s = begin(openTcp(QStringLiteral("127.0.0.1"), port));
  ASSERT_TRUE(waitUntil([&] { return s->done; }));
  EXPECT_TRUE(s->error.startsWith("other: ")) << s->error.toStdString();
}

TEST_F(MeshRadioTest, OpenTcpGivesUpAfter10s) {
  // A listener with a backlog of 0 that never accepts: once its queue holds one
  // connection, further handshakes stay unanswered.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks one; getsockname() below reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const quint16 port = ntohs(at.sin_port);
  QList<std::shared_ptr<QTcpSocket>> fillers;
  // These connections fill the queue and stay in the list so that they remain open. Shared
  // pointers are needed because a QTcpSocket cannot be copied.
  for (int i = 0; i < 2; ++i) {
    fillers.append(std::make_shared<QTcpSocket>());
    fillers.last()->connectToHost(QStringLiteral("127.0.0.1"), port);
  }
  processEvents(100ms);
  auto s = begin(openTcp(QStringLiteral("127.0.0.1"), port));
  processEvents(100ms);
  // How far a backlog of 0 is honoured depends on the kernel. If the open has already finished,
  // the timeout cannot be tested here.
  if (s->done) {
    ::close(fd);
    GTEST_SKIP() << "this kernel answers every handshake";
  }
  clock.advance(9'999);
  processEvents(20ms);
  EXPECT_FALSE(s->done);
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return s->done; }));
  EXPECT_EQ(s->error, "other: connection timed out");
  ::close(fd);
}

// --- Over Bluetooth ------------------------------------------------------------------

class BleLinkTest : public testing::Test {
 protected:
  // Declared before the central, so it is destroyed after it and remains there for the fake's
  // sleeps.
  ScopedClock clock;
  FakeBle ble;
};

TEST_F(BleLinkTest, OneReadLoopAtATimeAndAPassAfterANotification) {
  FakePeripheral& p = ble.add({.id = "AA:01", .name = "Meshtastic_1", .services = {meshtastic::kService}});
  QList<QByteArray> held = {"one", "two"};
  // An empty value means that the radio has nothing more to give, which is what ends a pass of the
  // read loop.
  p.onRead = [&](const QString& uuid) {
    EXPECT_EQ(uuid, meshtastic::kFromRadio);
    return held.isEmpty() ? QByteArray() : held.takeFirst();
  };
  // Slow reads leave room for notifications to arrive while one is under way; with 0 each read
  // would finish inside the call that started it.
  p.readMs = 100;
  std::unique_ptr<BleLink> link = run(BleLink::open("AA:01"));
  EXPECT_EQ(p.subscribed, QStringList{meshtastic::kFromNum});
  EXPECT_EQ(p.reads, 0);  // nothing is read before the first write or notification

  QList<QByteArray> got;
  int ends = 0;
  // The pointers are passed as arguments, which are copied into the coroutine's frame. Captures
  // would live in the temporary lambda object, which is gone after this statement while the
  // coroutine still runs.
  detached([](BleLink* l, QList<QByteArray>* out, int* endCount) -> QCoro::Task<> {
    auto frames = l->incoming();
    for (auto it = co_await frames.begin(); it != frames.end(); co_await ++it)
      out->append(*it);
    ++*endCount;
  }(link.get(), &got, &ends));

  run(link->send("hello"));
  EXPECT_EQ(p.writes, QList<QByteArray>{"hello"});
  EXPECT_EQ(p.responses, QList<bool>{true});
  // The write started a drain; two notifications during its first read make one more pass.
  ble.notify("AA:01", meshtastic::kFromNum);
  ble.notify("AA:01", meshtastic::kFromNum);
  // Ten steps of 100 ms are more than the four expected reads need, so an extra pass would show up
  // in the count.
  for (int i = 0; i < 10; ++i)
    clock.advance(100);
  EXPECT_EQ(got, (QList<QByteArray>{"one", "two"}));
  // Pass one: one, two, empty. Pass two: empty.
  EXPECT_EQ(p.reads, 4);
  EXPECT_EQ(p.mostReadsAtOnce, 1);
  EXPECT_EQ(ends, 0);

  // A disconnect during a read ends the stream once.
  ble.notify("AA:01", meshtastic::kFromNum);
  // The notification starts a read at once, and the unmoved clock keeps it open, so the drop lands
  // in the middle of it.
  EXPECT_EQ(p.readsNow, 1);
  ble.drop("AA:01");
  EXPECT_EQ(ends, 1);
  // Now the interrupted read wakes up and throws. The stream has already ended at the drop, and
  // this late failure must not end it again.
  clock.advance(100);
  ble.drop("AA:01");
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(link->ended());
  run(link->close());
  EXPECT_EQ(ends, 1);
}

TEST_F(BleLinkTest, AFailedReadEndsTheLinkAndALaterSendStillWrites) {
  FakePeripheral& p = ble.add({.id = "AA:02", .services = {meshtastic::kService}});
  // readMs stays 0, so the read fails within the notify() call below and the clock is not needed.
  p.failReads = 1;
  std::unique_ptr<BleLink> link = run(BleLink::open("AA:02"));
  int ends = 0;
  detached([](BleLink* l, int* endCount) -> QCoro::Task<> {
    auto frames = l->incoming();
    for (auto it = co_await frames.begin(); it != frames.end(); co_await ++it) {
    }
    ++*endCount;
  }(link.get(), &ends));
  ble.notify("AA:02", meshtastic::kFromNum);
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(link->ended());
  // The end of the stream does not close the write side: the peripheral is still connected here
  // and the bytes go out. A write normally starts a drain, but an ended link must not read again.
  run(link->send("late"));
  EXPECT_EQ(p.writes, QList<QByteArray>{"late"});
  EXPECT_EQ(p.reads, 1);  // nothing read after the end
  p.failWrites = 1;
  EXPECT_THROW(run(link->send("fails")), BleError);
}

TEST_F(BleLinkTest, OpenFailures) {
  ble.add({.id = "R", .refuseConnect = true});
  ble.add({.id = "S", .stallConnect = true});
  FakePeripheral& d = ble.add({.id = "D", .failDiscover = true});
  FakePeripheral& n = ble.add({.id = "N", .failSubscribe = true});
  EXPECT_THROW(run(BleLink::open("R")), BleError);
  EXPECT_THROW(run(BleLink::open("none")), BleError);

  auto s = begin(BleLink::open("S"));
  // The fake stalls for exactly the limit it is given, so 24,999 + 1 ms shows that open() passes
  // 25 s.
  clock.advance(24'999);
  EXPECT_FALSE(s->done);
  clock.advance(1);
  ASSERT_TRUE(s->done);
  EXPECT_TRUE(s->error.startsWith("other: "));

  EXPECT_THROW(run(BleLink::open("D")), BleError);
  // Discovery and subscription fail after the connection is made, so open() has to undo it. One
  // disconnect and a cleared flag show that no connection is left behind, and that it is not
  // closed twice.
  EXPECT_FALSE(d.connected);
  EXPECT_EQ(d.disconnects, 1);
  EXPECT_THROW(run(BleLink::open("N")), BleError);
  EXPECT_FALSE(n.connected);
  EXPECT_EQ(n.disconnects, 1);
}

TEST_F(BleLinkTest, TheDriverOverBluetooth) {
  SimMeshAir air;
  SimMeshNode base(air, 0x51, QStringLiteral("Base"));
  SimMeshNode away(air, 0x52, QStringLiteral("Away"));
  meshtasticGatt(ble, base, "AA:51");
  meshtasticGatt(ble, away, "AA:52");
  MeshRadio a(run(BleLink::open("AA:51")));
  MeshRadio b(run(BleLink::open("AA:52")));
  for (MeshRadio* r : {&a, &b}) {
    auto s = beginStart(*r);
    // Up to 20 steps of 100 ms give 2 s of app time, enough for the 800 ms settle after the
    // channel is set.
    for (int i = 0; i < 20 && !waitUntil([&] { return s->done; }, 10ms); ++i) clock.advance(100);
    ASSERT_TRUE(waitUntil([&] { return s->done; }));
    ASSERT_TRUE(s->error.isEmpty()) << s->error.toStdString();
  }
  EXPECT_EQ(a.name(), "Base");
  EXPECT_EQ(a.channel(), 1);
  QList<qint64> from;
  b.onData([&](QByteArray, qint64 node) { from.append(node); });
  auto sent = begin(a.send(hex("B1 11 22")));
  ASSERT_TRUE(waitUntil([&] { return sent->done && from.size() == 1 && a.relayed() == 1; }));
  EXPECT_EQ(sent->value, true);
  EXPECT_EQ(from[0], 0x51);

  int lost = 0;
  b.onLost([&] { ++lost; });
  away.drop();
  // Checked without processing events: over the fake the drop reaches the driver through direct
  // signals, inside the call.
  EXPECT_EQ(lost, 1);
  run(a.close());
  // Closing the driver must also release the Bluetooth connection beneath it.
  EXPECT_FALSE(ble.isConnected("AA:51"));
}

TEST_F(BleLinkTest, ScriptedScansKeepRadioServicesOnly) {
  ble.add({.id = "M", .name = "Mesh", .services = {meshtastic::kService}, .rssi = -70});
  ble.add({.id = "L", .name = "Lamp", .services = {"0000180f-0000-1000-8000-00805f9b34fb"}});
  QList<BleDevice> seen;
  QObject::connect(&ble, &BleCentral::found, &ble, [&](const BleDevice& d) { seen.append(d); });
  ble.startScan({meshtastic::kService, radio_services::kTalv, radio_services::kNordicUart});
  EXPECT_TRUE(ble.scanning());
  ASSERT_TRUE(waitUntil([&] { return !seen.isEmpty(); }));
  // The devices are reported from a queued call; the extra time would let the lamp appear if the
  // filter failed. Its service is not in the list given to startScan().
  processEvents(20ms);
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].id, "M");
  EXPECT_EQ(seen[0].rssi, -70);
  // Unlike the first reports, this one is emitted inside the call, so the count can be checked
  // right away.
  ble.advertise("M", -40);
  ASSERT_EQ(seen.size(), 2);
  EXPECT_EQ(seen[1].rssi, -40);
  ble.stopScan();
  ble.advertise("M");
  EXPECT_EQ(seen.size(), 2);
  ble.refuseScan = true;
  EXPECT_THROW(ble.startScan({}), BleError);
  run(ble.connectTo("M", 1s));
  EXPECT_TRUE(ble.isConnected("M"));
  // The smaller of the wish and the peripheral's own limit is granted: 247 against 247 gives 247,
  // and against 182 it gives 182.
  EXPECT_EQ(run(ble.requestMtu("M", 247)), 247);
  ble.find("M")->mtu = 182;
  EXPECT_EQ(run(ble.requestMtu("M", 247)), 182);
}
