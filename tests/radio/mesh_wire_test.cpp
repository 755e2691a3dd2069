// The Meshtastic wire pieces on their own: firmware detection from scan
// results, the protocol-buffer writer and reader, the stream framing and the
// exact bytes of the driver's ToRadio frames.

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include "radio/mesh_link.h"
#include "radio/radio_tcp_io.h"

using namespace lk;

namespace {

// Spaces are dropped before decoding, so the expected bytes can be written in groups.
QByteArray hex(const char* text) {
  return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QList<QByteArray> hexList(std::initializer_list<const char*> items) {
  QList<QByteArray> out;
  for (const char* i : items)
    out.append(hex(i));
  return out;
}

}  // namespace

// The table fixes the order of the rules. An advertised service outweighs the name: "MeshCore-x"
// with the Meshtastic service is meshtastic. Meshtastic also wins when the Nordic service is
// listed beside it. Service ids match in either case, but name prefixes do not: "talv-lower" falls
// through to meshtastic, the default. The Nordic service alone selects meshcore yet does not make
// the device a radio.
TEST(RadioFirmwareTest, ServicesAndNamesTellTheSystem) {
  struct Case {
    const char* name;
    QStringList services;
    const char* firmware;
    bool radio;
  };
  const QString nordic = radio_services::kNordicUart;
  const Case cases[] = {
      {"TALV-1", {}, "talv", true},
      {"Nordic LED", {nordic}, "meshcore", false},
      {"MeshCore-ab", {}, "meshcore", true},
      {"MeshCore-ab", {nordic}, "meshcore", true},
      {"Node", {meshtastic::kService, nordic}, "meshtastic", true},
      {"", {}, "meshtastic", true},
      {"Pocket", {radio_services::kTalv.toUpper()}, "talv", true},
      {"Pocket", {meshtastic::kService.toUpper()}, "meshtastic", true},
      {"Lamp", {nordic.toUpper()}, "meshcore", false},
      {"talv-lower", {}, "meshtastic", true},
      {"MeshCore-x", {meshtastic::kService}, "meshtastic", true},
  };
  for (const Case& c : cases) {
    const BleDevice d{QStringLiteral("AA:BB"), QString::fromUtf8(c.name), c.services, std::nullopt};
    EXPECT_EQ(RadioFirmware::of(d), QString::fromLatin1(c.firmware)) << c.name;
    EXPECT_EQ(RadioFirmware::isRadio(d), c.radio) << c.name;
  }
}

TEST(PbTest, WritesAndReadsBack) {
  EXPECT_EQ(Pb().varint(1, 0).done(), hex("08 00"));
  // 300 is cut into groups of seven bits, lowest first: 0x2C with the continuation bit gives AC,
  // and 300 >> 7 gives 02.
  EXPECT_EQ(Pb().varint(1, 300).done(), hex("08 AC 02"));
  // Nine groups carry 63 bits, so the tenth byte holds just the top bit, 01.
  EXPECT_EQ(Pb().varint(2, ~quint64(0)).done(), hex("10 FF FF FF FF FF FF FF FF FF 01"));
  // The key is 33 * 8 + 2 = 266, which needs two varint bytes itself: 8A 02.
  EXPECT_EQ(Pb().bytes(33, "ab").done(), hex("8A 02 02 61 62"));
  EXPECT_EQ(Pb().fixed32(6, 0x01020304).done(), hex("35 04 03 02 01"));

  const QByteArray all =
      Pb().varint(1, 7).bytes(2, "xy").fixed32(3, 0xFFFFFFFF).varint(1, 9).varint(4, ~quint64(0)).done();
  const Pb::Fields f = Pb::read(all);
  EXPECT_EQ(Pb::num(f, 1), 9u);  // the last value counts
  // Both values of the repeated field are kept, though num() gives the last one.
  EXPECT_EQ(f.value(1).size(), 2);
  EXPECT_EQ(Pb::sub(f, 2), QByteArray("xy"));
  EXPECT_EQ(Pb::num(f, 3), 0xFFFFFFFFu);
  EXPECT_EQ(Pb::num(f, 4), ~quint64(0));
  // Wrong kinds and missing fields.
  EXPECT_EQ(Pb::num(f, 2), 0u);
  // A field of the wrong kind reads like a missing one: num() gives 0 and sub() gives nullopt, so
  // callers can't tell the two apart.
  EXPECT_EQ(Pb::sub(f, 1), std::nullopt);
  EXPECT_EQ(Pb::num(f, 99), 0u);
  EXPECT_EQ(Pb::sub(f, 99), std::nullopt);
  // A 64-bit field is skipped; one cut short ends the reading quietly.
  const Pb::Fields skipped = Pb::read(hex("09 01 02 03 04 05 06 07 08 10 05"));
  // Key 09 is field 1 with eight bytes behind it; they are stepped over and 10 05 is read as field
  // 2.
  EXPECT_EQ(Pb::num(skipped, 2), 5u);
  EXPECT_FALSE(skipped.contains(1));
  const Pb::Fields cut = Pb::read(hex("10 05 09 01 02"));
  EXPECT_EQ(Pb::num(cut, 2), 5u);
  EXPECT_TRUE(Pb::read({}).isEmpty());
}

TEST(PbTest, BadInputThrowsAndNeverReadsPastTheEnd) {
  // The lengths near 2^63 and 2^64 would wrap or turn negative if added to a read position, so
  // they check that the bound holds for huge values as well as for slightly long ones.
  const char* bad[] = {
      "08",                                   // varint value missing
      "08 80",                                // varint runs past the end
      "08 80 80 80 80 80 80 80 80 80 80 01",  // 11 bytes
      "08 FF FF FF FF FF FF FF FF FF 02",     // past 64 bits
      "12 05 61 62",                          // length past the end
      "12 FF FF FF FF FF FF FF FF FF 01 61",  // length near 2^64
      "12 FE FF FF FF FF FF FF FF 7F",        // length near 2^63
      "1D 01 02 03",                          // 32-bit field without 4 bytes
      "0B",
      "0C",
      "0E",
      "0F",  // wire types 3, 4, 6, 7
      "80",  // key runs past the end
  };
  for (const char* b : bad)
    EXPECT_THROW(Pb::read(hex(b)), PbError) << b;
}

// A frame is 94 C3, a two-byte length with the high byte first, then the payload. A length above
// 512 is taken as noise and the search goes on: 02 01 is 513, so the next marker supplies "A".
TEST(StreamFramingTest, CutsTheStream) {
  struct Case {
    const char* name;
    QList<QByteArray> chunks;
    QList<QByteArray> payloads;
    // What stays buffered after the last chunk. Noise is cut down to its last byte, which could be
    // the first half of a marker; an unfinished frame stays whole.
    QByteArray left;
  };
  const QByteArray big(300, 'z');
  const Case cases[] = {
      {"split everywhere", hexList({"94", "C3 00", "03 41", "42", "43"}), {"ABC"}, {}},
      {"two in one", hexList({"94 C3 00 01 41 94 C3 00 02 42 43"}), {"A", "BC"}, {}},
      {"noise before", hexList({"01 02 94 00 94 C3 00 01 41"}), {"A"}, {}},
      {"noise alone", hexList({"01 02 03 04"}), {}, hex("04")},
      {"one byte stays", hexList({"05"}), {}, hex("05")},
      {"513 skipped", hexList({"94 C3 02 01 94 C3 00 01 41"}), {"A"}, {}},
      {"512 is fine", {hex("94 C3 02 00") + QByteArray(512, 'q')}, {QByteArray(512, 'q')}, {}},
      {"marker across chunks", hexList({"33 94", "C3 00 01 41"}), {"A"}, {}},
      {"empty payload", hexList({"94 C3 00 00 94 C3 00 01 41"}), {QByteArray(), "A"}, {}},
      {"header waits", hexList({"94 C3 00"}), {}, hex("94 C3 00")},
      {"body waits", hexList({"94 C3 00 03 41"}), {}, hex("94 C3 00 03 41")},
      {"C3 alone is noise", hexList({"C3 00 01 41"}), {}, hex("41")},
  };
  for (const Case& c : cases) {
    StreamFraming framing;
    QList<QByteArray> got;
    for (const QByteArray& chunk : c.chunks)
      got += framing.take(chunk);
    EXPECT_EQ(got, c.payloads) << c.name;
    EXPECT_EQ(framing.buffered(), c.left) << c.name;
  }
  // Noise, then a marker split over two chunks.
  StreamFraming framing;
  // The lone 94 yields no frame but must be kept, or the C3 in the next chunk would look like
  // noise.
  EXPECT_TRUE(framing.take(hex("AA 94")).isEmpty());
  EXPECT_EQ(framing.take(hex("C3 00 01 41")), QList<QByteArray>{"A"});

  // 300 is 0x012C, written high byte first.
  EXPECT_EQ(StreamFraming::wrap(big).left(4), hex("94 C3 01 2C"));
  EXPECT_EQ(StreamFraming::wrap(big).size(), 304);
  EXPECT_EQ(StreamFraming::wrap({}), hex("94 C3 00 00"));
}

TEST(StreamFramingTest, NoiseKeepsOneByteAndWrapReadsBack) {
  StreamFraming framing;
  QByteArray noise(64 * 1024, '\0');
  // The fixed seed gives the same noise on each run.
  QRandomGenerator random(7);
  for (char& b : noise) {
    b = char(random.bounded(256));
    // With no 94 left there can be no marker, so 64 KiB must shrink to one byte rather than pile
    // up.
    if (quint8(b) == 0x94) b = 0x11;
  }
  EXPECT_TRUE(framing.take(noise).isEmpty());
  EXPECT_EQ(framing.buffered().size(), 1);
  // Frames of every size the reader takes come back whole, byte by byte.
  for (const int size : {1, 100, 511, 512}) {
    StreamFraming reader;
    const QByteArray payload(size, char(size));
    const QByteArray wire = StreamFraming::wrap(payload);
    QList<QByteArray> got;
    // Single-byte chunks put a boundary inside the marker, the length and the body.
    for (const char b : wire)
      got += reader.take(QByteArrayView(&b, 1));
    EXPECT_EQ(got, QList<QByteArray>{payload}) << size;
  }
}

TEST(MeshFramesTest, ExactBytes) {
  EXPECT_EQ(MeshRadio::wantConfig(), hex("18 AC 9E 04"));
  EXPECT_EQ(MeshRadio::heartbeat(), hex("3A 00"));
  // The outer length 0x18 is 24 bytes: destination 5, the nested message 2 + 6, id 5, three
  // two-byte fields. Fixed 32-bit values go low byte first, so the id reads 04 03 02 01. In the
  // second packet port 6 takes one byte less than 256 and the channel's two bytes are gone, giving
  // 21, or 0x15.
  EXPECT_EQ(MeshRadio::packet(1, hex("B5"), 256, MeshRadio::kBroadcast, 0x01020304),
            hex("0A 18 15 FF FF FF FF 22 06 08 80 02 12 01 B5 35 04 03 02 01 48 03 50 01 18 01"));
  // Channel 0 leaves the channel field out.
  EXPECT_EQ(MeshRadio::packet(0, "x", 6, 0x1234ABCD, 1),
            hex("0A 15 15 CD AB 34 12 22 05 08 06 12 01 78 35 01 00 00 00 48 03 50 01"));
}
