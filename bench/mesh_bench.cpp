// Meshtastic wire work per received chunk: cutting a TCP stream into frames
// (whole frames in 1,460-byte segments, and plain noise), reading FromRadio
// packets with Pb, and building a ToRadio packet.

#include <benchmark/benchmark.h>

#include "radio/mesh_link.h"
#include "radio/radio_tcp_io.h"

using namespace lk;

namespace {

// A FromRadio packet carrying a 224-byte app frame, as a node sends it.
QByteArray fromRadioPacket() {
  const QByteArray data = Pb().varint(1, 256).bytes(2, QByteArray(224, 'f')).done();
  const QByteArray packet =
      Pb().fixed32(1, 0x1234ABCD).fixed32(2, 0xFFFFFFFF).varint(3, 1).bytes(4, data).fixed32(6, 77).done();
  return Pb().bytes(2, packet).done();
}

void BM_FramingSegments(benchmark::State& state) {
  QByteArray stream;
  for (int i = 0; i < 256; ++i)
    stream += StreamFraming::wrap(fromRadioPacket());
  for (auto _ : state) {
    StreamFraming framing;
    qsizetype frames = 0;
    for (qsizetype at = 0; at < stream.size(); at += 1460)
      frames += framing.take(QByteArrayView(stream).sliced(at, std::min<qsizetype>(1460, stream.size() - at)))
                    .size();
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(BM_FramingSegments);

void BM_FramingNoise(benchmark::State& state) {
  const QByteArray noise(64 * 1024, '\x11');
  for (auto _ : state) {
    StreamFraming framing;
    benchmark::DoNotOptimize(framing.take(noise));
  }
  state.SetBytesProcessed(state.iterations() * noise.size());
}
BENCHMARK(BM_FramingNoise);

void BM_ReadFromRadioPacket(benchmark::State& state) {
  const QByteArray message = fromRadioPacket();
  for (auto _ : state) {
    const Pb::Fields f = Pb::read(message);
    const Pb::Fields p = Pb::read(*Pb::sub(f, 2));
    const Pb::Fields d = Pb::read(*Pb::sub(p, 4));
    benchmark::DoNotOptimize(Pb::sub(d, 2));
  }
}
BENCHMARK(BM_ReadFromRadioPacket);

void BM_BuildToRadioPacket(benchmark::State& state) {
  const QByteArray frame(224, 'f');
  for (auto _ : state)
    benchmark::DoNotOptimize(MeshRadio::packet(1, frame, 256, MeshRadio::kBroadcast, 0x01020304));
}
BENCHMARK(BM_BuildToRadioPacket);

}  // namespace

BENCHMARK_MAIN();
