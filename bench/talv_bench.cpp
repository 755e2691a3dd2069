// One heard TALV message of 8 parts (1528 content bytes) through the driver's
// receiving step (8 × open, the assembler, the content), against the floor:
// the same crypto wrapper calls on the same bytes. The summary line gives the
// driver's time as a multiple of the floor (target: at most 1.5). The pack
// keys are derived once, before the loop, as a start does.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/prefs.h"
#include "base/secrets.h"
#include "core/state.h"
#include "radio/radio_talv.h"
#include "radio/talv_labels.h"

namespace lk {

// Reaches into the radio so that the benchmark can set the keys directly and feed packets straight
// to the receiving step. It sits in lk because the same name in the anonymous namespace below
// would be a different type.
struct TalvRadioPeer {
  static void setPack(TalvRadio& r, const TalvPack& pack) { r._pack = pack; }
  static void heard(TalvRadio& r, quint32 key, int total, QByteArray bytes) {
    r._heard(key, total, 0, std::move(bytes));
  }
};

}  // namespace lk

using namespace lk;

namespace {

constexpr qsizetype kContent = 1528;
constexpr int kParts = 8;
// 1528 is 7 × 218 + 2, so seven parts are full and the eighth carries only 2 bytes.
constexpr qsizetype kPart = 218;

// Least significant byte first: 0xCAFE becomes FE CA 00 00.
QByteArray le32(quint32 v) {
  QByteArray out;
  for (int i = 0; i < 4; ++i)
    out.append(char((v >> (8 * i)) & 0xFF));
  return out;
}

struct Fixture {
  QByteArray secret = crypto::randomBytes(32);
  TalvPack pack;
  // 20 bytes long; byte 14 takes the part's index and byte 15 holds the number of parts.
  QByteArray header;  // of part 0, bytes 13 and 14 zero
  QList<QByteArray> packets;
  QTemporaryDir dir;
  std::unique_ptr<AppState> app;
  std::unique_ptr<TalvRadio> radio;
  qint64 delivered = 0;

  Fixture() {
    // Keys made with the wrapper, independently of TalvWire.
    const QByteArray relay = crypto::blake2bMac(secret, "TALV v1 relay", 32);
    // The content key comes straight from the secret, the other two by way of relay. Relay alone
    // therefore yields the outer and MAC keys but not the content key.
    pack.contentKey = *crypto::toKey32(crypto::blake2bMac(secret, "TALV v1 content", 32));
    pack.outerKey = *crypto::toKey32(crypto::blake2bMac(relay, "TALV v1 outer", 32));
    pack.macKey = *crypto::toKey32(crypto::blake2bMac(relay, talv_labels::kMac, 32));
    header = le32(42) + le32(0xCAFE) + le32(7);
    header.append('\x01');
    header.append('\0');
    header.append('\0');
    header.append(char(kParts));
    header.append(le32(9));
    const QByteArray nonce = crypto::randomBytes(12);
    // The length is passed because the leading zero byte would end a C string. These 2 bytes and
    // 1498 random ones, with the 12-byte nonce and the 16-byte tag, make up the 1528.
    const QByteArray plain = QByteArray("\x00\xA7", 2) + crypto::randomBytes(kContent - 12 - 16 - 2);
    // The header is bound in as associated data with index 0, so the message opens only with part
    // 0's header, not with that of a later part.
    const QByteArray content = nonce + crypto::chachaPolySeal(pack.contentKey, nonce, plain, header);
    for (int i = 0; i < kParts; ++i) {
      QByteArray h = header;
      h[14] = char(i);
      const QByteArray packetNonce = crypto::randomBytes(8);
      // Layout: 1 type byte, 8 nonce bytes, the encrypted header and part, then 8 MAC bytes over
      // all before them. A full packet is 1 + 8 + 238 + 8 = 255 bytes, the last one 39.
      QByteArray packet(1, '\x10');
      packet.append(packetNonce);
      // Four zero bytes widen the 8-byte packet nonce to the 12 bytes the cipher is given;
      // BM_Floor has to build it the same way.
      packet.append(crypto::chacha20(pack.outerKey, QByteArray(4, '\0') + packetNonce,
                                     h + content.mid(i * kPart, kPart)));
      packet.append(crypto::blake2bMac(crypto::toByteArray(pack.macKey), packet, 8));
      packets.append(packet);
    }
    app = std::make_unique<AppState>(std::make_unique<SecretStore>(nullptr, dir.path()),
                                     std::make_unique<Prefs>(dir.filePath("prefs.json")));
    radio = std::make_unique<TalvRadio>(QStringLiteral("bench"), *app);
    TalvRadioPeer::setPack(*radio, pack);
    radio->onData([this](QByteArray, qint64) { ++delivered; });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The floor: for each packet its MAC and its decryption, then the joined content opened.
void BM_Floor(benchmark::State& state) {
  Fixture& f = fixture();
  const QByteArray macKey = crypto::toByteArray(f.pack.macKey);
  for (auto _ : state) {
    QByteArray content;
    for (const QByteArray& packet : f.packets) {
      const qsizetype n = packet.size();
      // The MAC is computed for its cost and not compared. The 17 bytes taken off below are type,
      // nonce and MAC, which leaves 238 of a full packet.
      benchmark::DoNotOptimize(crypto::blake2bMac(macKey, QByteArrayView(packet).first(n - 8), 8));
      const QByteArray plain = crypto::chacha20(f.pack.outerKey, QByteArray(4, '\0') + packet.mid(1, 8),
                                                QByteArrayView(packet).sliced(9, n - 17));
      // Drops the 20 header bytes, so that only the part joins the content.
      content.append(QByteArrayView(plain).sliced(20));
    }
    const auto text = crypto::chachaPolyOpen(f.pack.contentKey, QByteArrayView(content).first(12),
                                             QByteArrayView(content).sliced(12), f.header);
    if (!text) state.SkipWithError("the floor did not open the message");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Heard(benchmark::State& state) {
  Fixture& f = fixture();
  // The fixture outlives a single call and the library may call this function several times, so
  // deliveries are counted from here.
  const qint64 before = f.delivered;
  // Goes up with every packet: the first iteration uses 1 to 8, the second 9 to 16.
  quint32 key = 0;
  for (auto _ : state) {
    for (const QByteArray& packet : f.packets)
      TalvRadioPeer::heard(*f.radio, ++key, int(packet.size()), packet);
  }
  // The same eight packets come round in each iteration and must yield exactly one message each
  // time; otherwise the time would not be that of a full receive.
  if (f.delivered - before != qint64(state.iterations())) state.SkipWithError("a message was not delivered");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Floor);
BENCHMARK(BM_Heard);

class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the library also reports aggregates such as the mean; only the measured
    // runs may enter the median.
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration)
        times[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
    ConsoleReporter::ReportRuns(runs);
  }
  std::optional<double> median(const std::string& name) const {
    const auto it = times.find(name);
    if (it == times.end() || it->second.empty()) return std::nullopt;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    // For an even count this is the upper of the two middle values: of four, the third.
    return v[v.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto heard = reporter.median("BM_Heard");
  const auto floor = reporter.median("BM_Floor");
  // A filter can leave either benchmark out, and then there is no ratio to print. Times are in
  // nanoseconds, so 30000 against 24000 prints as 30.0 us, 24.0 us and 1.25.
  if (heard && floor) {
    std::printf("heard message: %.1f us, floor %.1f us, %.2f x the floor (target: at most 1.5)\n",
                *heard / 1e3, *floor / 1e3, *heard / *floor);
  }
  // The fixture is a static that outlasts main, so the radio is destroyed here while the
  // QCoreApplication still exists.
  fixture().radio.reset();
  benchmark::Shutdown();
  return 0;
}
