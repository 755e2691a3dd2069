// Radio frames: sealing and slicing a 3,074-byte body and opening it again,
// against HKDF and AES-256-GCM on the same bytes; and the hint hashes that
// find a sender among 50 roster devices.

#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "radio/radio_seal.h"

using namespace lk;

namespace {

const QByteArray kId = QByteArray(12, '\x07');
const QByteArray kSecret = QByteArray(32, '\x11');
const QByteArray kSender = QByteArray(32, '\x22');
const QByteArray kRecipient = QByteArray(32, '\x33');
const QByteArray kBody = QByteArray(3074, 'b');

void BM_FramesAndOpen(benchmark::State& state) {
  for (auto _ : state) {
    const auto frames = RadioSeal::framesNow(kBody, kId, kSecret, kRecipient, kSender, RadioSeal::kVoice);
    QByteArray payload;
    for (const QByteArray& f : *frames)
      payload.append(QByteArrayView(f).sliced(RadioSeal::kHead));
    benchmark::DoNotOptimize(RadioSeal::openNow(kId, kSecret, kRecipient, payload, kSender));
  }
}
BENCHMARK(BM_FramesAndOpen);

void BM_HkdfAndGcmBaseline(benchmark::State& state) {
  for (auto _ : state) {
    const QByteArray key = crypto::hkdfSha256(kSecret, RadioSeal::kFrameSalt, kSender + kRecipient, 32);
    const QByteArray sealed = crypto::aesGcmSeal(key, kId, kBody);
    const QByteArray again = crypto::hkdfSha256(kSecret, RadioSeal::kFrameSalt, kSender + kRecipient, 32);
    benchmark::DoNotOptimize(crypto::aesGcmOpen(again, kId, sealed));
  }
}
BENCHMARK(BM_HkdfAndGcmBaseline);

// The hint search of one frame: 50 devices, the sender last.
void BM_FiftyHints(benchmark::State& state) {
  QList<QByteArray> secrets;
  for (int i = 0; i < 50; ++i)
    secrets.append(QByteArray(32, char(i)));
  const QByteArray want = RadioSeal::hint(secrets.last(), kRecipient, kId);
  for (auto _ : state) {
    int found = -1;
    for (int i = 0; i < secrets.size(); ++i) {
      if (RadioSeal::hint(secrets[i], kRecipient, kId) == want) found = i;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FiftyHints);

}  // namespace

BENCHMARK_MAIN();
