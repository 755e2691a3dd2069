// Radio frames: sealing and slicing a 3,074-byte body and opening it again,
// against HKDF and AES-256-GCM on the same bytes; and the hint hashes that
// find a sender among 50 roster devices.

#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "communities/radio_seal.h"

using namespace lk;

namespace {

// Times radio frames on fixed inputs, in three groups. The first seals a body into frames, strips
// the heads, joins the rest and opens it; its halves are also timed apart, and bare key derivation
// plus cipher is the baseline. The second times the hint search alone. The third does a receiver's
// whole work on a photo, from hint to parsed picture, with plain hashes as its baseline. The cases
// share only these constants, and inputs built before a loop stay out of its time.
const QByteArray kId = QByteArray(12, '\x07');
const QByteArray kSecret = QByteArray(32, '\x11');
const QByteArray kSender = QByteArray(32, '\x22');
const QByteArray kRecipient = QByteArray(32, '\x33');
const QByteArray kBody = QByteArray(3074, 'b');

void BM_FramesAndOpen(benchmark::State& state) {
  for (auto _ : state) {
    const auto frames = RadioSeal::framesNow(kBody, kId, kSecret, kRecipient, kSender, RadioSeal::kVoice);
    QByteArray payload;
    // The frames carry slices of one sealed body, so the joined payload needs room for the body
    // and a single tag, not a tag per frame.
    payload.reserve(kBody.size() + RadioSeal::kTagSize);
    for (const QByteArray& f : *frames)
      payload.append(QByteArrayView(f).sliced(RadioSeal::kHead));
    benchmark::DoNotOptimize(RadioSeal::openNow(kId, kSecret, kRecipient, payload, kSender));
  }
}
BENCHMARK(BM_FramesAndOpen);

void BM_HkdfAndGcmBaseline(benchmark::State& state) {
  for (auto _ : state) {
    // The key is derived twice on purpose: framesNow and openNow are each handed the secret, not a
    // key, so the baseline pays for both derivations too.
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
    // The loop runs on after a match, so each pass costs 50 hints and found ends at 49.
    for (int i = 0; i < secrets.size(); ++i) {
      if (RadioSeal::hint(secrets[i], kRecipient, kId) == want) found = i;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FiftyHints);

// The parts of BM_FramesAndOpen on their own.
void BM_FramesOnly(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        RadioSeal::framesNow(kBody, kId, kSecret, kRecipient, kSender, RadioSeal::kVoice));
}
BENCHMARK(BM_FramesOnly);

void BM_OpenOnly(benchmark::State& state) {
  // Sealed once outside the loop with the key and id that openNow is given, so neither sealing nor
  // joining frames is counted.
  const QByteArray payload =
      crypto::aesGcmSeal(RadioSeal::frameKey(kSecret, kSender, kRecipient), kId, kBody);
  for (auto _ : state)
    benchmark::DoNotOptimize(RadioSeal::openNow(kId, kSecret, kRecipient, payload, kSender));
}
BENCHMARK(BM_OpenOnly);

// What Flock::radioFrame does with RadioSeal for a 15-frame photo from the
// last of 50 roster devices: per frame the hint search, then the join, open
// and read.
QList<QByteArray> rosterSecrets() {
  QList<QByteArray> secrets;
  // Fill bytes run from 0x40 to 0x71, so no two devices share a secret.
  for (int i = 0; i < 50; ++i)
    secrets.append(QByteArray(32, char(0x40 + i)));
  return secrets;
}

void BM_PhotoRadioFrame(benchmark::State& state) {
  const QList<QByteArray> secrets = rosterSecrets();
  // The largest photo body, 3,074 bytes.
  const QByteArray small =
      RadioSeal::photoBody(QStringLiteral("a caption"), 300, QByteArray(3000, 'j'), 0, 1700000000000);
  // The first body only measures what photoBody adds around 3,000 picture bytes. If it came to
  // 3,024 bytes, the overhead would be 24 and the picture here 3,050, making 3,074 in all.
  const QByteArray full = RadioSeal::photoBody(
      QStringLiteral("a caption"), 300, QByteArray(3074 - (small.size() - 3000), 'j'), 0, 1700000000000);
  const auto frames =
      *RadioSeal::framesNow(full, kId, secrets.last(), kRecipient, kSender, RadioSeal::kPhoto);
  // An error set before the loop keeps the loop from running, so a body that slices into another
  // number of frames gives no timing.
  if (frames.size() != RadioSeal::kMaxFrames) state.SkipWithError("not 15 frames");
  for (auto _ : state) {
    // Empty slots for each pass, so every iteration collects the photo from nothing.
    QList<std::optional<QByteArray>> parts(frames.size());
    std::optional<RadioPhoto> read;
    for (const QByteArray& frame : frames) {
      // One byte holds both numbers, the count in the low four bits and the index in the high
      // four: 0x2F is index 2 of 15.
      const int count = quint8(frame[1]) & 0x0F;
      const int index = quint8(frame[1]) >> 4;
      if (count < 1 || count > RadioSeal::kMaxFrames || index >= count) continue;
      const QByteArray id = frame.mid(6, RadioSeal::kIdSize);
      const QByteArray hint = frame.mid(2, 4);
      int sender = -1;
      // The sender is last, so each frame costs 49 misses and a hit, 750 hints for the photo's 15
      // frames.
      for (int i = 0; i < secrets.size(); ++i) {
        if (RadioSeal::hint(secrets[i], kRecipient, id) != hint) continue;
        sender = i;
        break;
      }
      if (sender < 0) continue;
      // Stored by index, so the join below is in the right order whatever order the frames come
      // in.
      parts[index] = frame.mid(RadioSeal::kHead);
      bool whole = true;
      for (const auto& part : std::as_const(parts))
        whole = whole && part.has_value();
      // Until every slot is filled the frame is only kept, so joining, opening and parsing wait
      // for the frame that completes the photo.
      if (!whole) continue;
      QByteArray payload;
      for (const auto& part : std::as_const(parts))
        payload.append(*part);
      const auto opened = RadioSeal::openNow(id, secrets[sender], kRecipient, payload, kSender);
      if (opened) read = RadioSeal::parsePhoto(*opened);
    }
    // read is set only after a successful open and parse, so a broken receive path shows as an
    // error and not as a fast result.
    if (!read) state.SkipWithError("not read");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_PhotoRadioFrame);

// The baseline for it: 50 plain SHA-256 hint hashes for each of 15 frames.
void BM_PhotoHintHashesBaseline(benchmark::State& state) {
  const QList<QByteArray> secrets = rosterSecrets();
  const QByteArray want = RadioSeal::hint(secrets.last(), kRecipient, kId);
  for (auto _ : state) {
    int found = 0;
    for (int frame = 0; frame < RadioSeal::kMaxFrames; ++frame) {
      for (int i = 0; i < secrets.size(); ++i) {
        // The hash input is joined anew each time, so the baseline includes that copying; only the
        // first 4 bytes are compared, the length of a frame's hint.
        const QByteArray h = crypto::sha256(RadioSeal::kHintPrefix + secrets[i] + kRecipient + kId).first(4);
        if (h == want) ++found;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_PhotoHintHashesBaseline);

}  // namespace

BENCHMARK_MAIN();
