/*
 * Finds a codec library at run time and calls its encode and decode exports on whole frames. The
 * first call of either kind goes through resolve, which loads the library if needed, and the
 * function pointer is then kept. _mutex guards the library and both pointers, while the codec
 * itself runs outside the lock.
 */
#include "communities/codec2_binding.h"

#include <QCoreApplication>
#include <QDir>

#include <climits>

namespace lk {

namespace {

constexpr char kPathVariable[] = "LK_CODEC2_PATH";
constexpr char kLibraryFile[] = "liblk_codec2.so";
constexpr char kLibraryName[] = "lk_codec2";
constexpr char kEncodeSymbol[] = "lk_c2_encode";
constexpr char kDecodeSymbol[] = "lk_c2_decode";
constexpr char kCodecRefused[] = "codec2";

// The exports count in int: the largest inputs whose output room still fits one.
constexpr qsizetype kMaxEncodeSamples = INT_MAX;
// INT_MAX / 320 is 6710886 frames, so 40265316 bytes are allowed; they decode to 2147483520
// samples, which still fits an int.
constexpr qsizetype kMaxDecodeBytes = qsizetype(INT_MAX / Codec2::kFrameSamples) * Codec2::kFrameBytes;

}  // namespace

Codec2::Codec2() : Codec2(codec2SearchPaths()) {}

Codec2::Codec2(QStringList candidates) : _candidates(std::move(candidates)) {}

Codec2& Codec2::shared() {
  static Codec2 binding;
  return binding;
}

QStringList Codec2::codec2SearchPaths() {
  const QString fromEnv = qEnvironmentVariable(kPathVariable);
  if (!fromEnv.isEmpty()) return {fromEnv};
  QStringList paths;
  // applicationDirPath() needs the application object, so without one only the library name is
  // left to try.
  if (QCoreApplication::instance()) {
    paths << QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(kLibraryFile));
  }
  paths << QLatin1String(kLibraryName);
  return paths;
}

// Expects _mutex to be held, since it changes _library. The first candidate that loads ends the
// search, even if it turns out to lack the symbol.
QFunctionPointer Codec2::resolve(const char* symbol) {
  if (!_library.isLoaded()) {
    QStringList failures;
    for (const QString& candidate : _candidates) {
      _library.setFileName(candidate);
      if (_library.load()) break;
      failures << _library.errorString();
    }
    if (!_library.isLoaded()) {
      throw Codec2Error(("codec library not found: " + failures.join(QLatin1String("; "))).toStdString());
    }
  }
  QFunctionPointer address = _library.resolve(symbol);
  if (!address) {
    throw Codec2Error(std::string("codec symbol missing: ") + symbol + " in " +
                      _library.fileName().toStdString());
  }
  return address;
}

QByteArray Codec2::encode(const int16_t* pcm, qsizetype n) {
  if (n <= 0) return {};
  if (n > kMaxEncodeSamples) throw Codec2Error("codec2: too many samples");
  EncodeFn fn;
  {
    // Covers the lookup only, so several threads can encode at once. When resolve throws, _encode
    // stays null and the next call tries again.
    std::lock_guard lock(_mutex);
    if (!_encode) _encode = reinterpret_cast<EncodeFn>(resolve(kEncodeSymbol));
    fn = _encode;
  }
  const int count = int(n);
  // Rounds up to whole frames: 320 samples need 6 bytes, 321 need 12.
  const int capacity = int((n + kFrameSamples - 1) / kFrameSamples) * kFrameBytes;
  QByteArray out(capacity, '\0');
  const int written = fn(pcm, count, reinterpret_cast<uint8_t*>(out.data()), capacity);
  // A count above capacity is refused like a negative one, as truncate could not make sense of it.
  if (written < 0 || written > capacity) throw Codec2Error(kCodecRefused);
  out.truncate(written);
  return out;
}

QVector<int16_t> Codec2::decode(const QByteArray& bits) {
  if (bits.size() < kFrameBytes) return {};
  if (bits.size() > kMaxDecodeBytes) throw Codec2Error("codec2: too many bytes");
  DecodeFn fn;
  {
    std::lock_guard lock(_mutex);
    if (!_decode) _decode = reinterpret_cast<DecodeFn>(resolve(kDecodeSymbol));
    fn = _decode;
  }
  const int count = int(bits.size());
  // Rounds down: 13 bytes hold two frames, giving room for 640 samples, though the codec is told
  // of all 13.
  const int capacity = (count / kFrameBytes) * kFrameSamples;
  QVector<int16_t> out(capacity, 0);
  const int written = fn(reinterpret_cast<const uint8_t*>(bits.constData()), count, out.data(), capacity);
  if (written < 0 || written > capacity) throw Codec2Error(kCodecRefused);
  out.resize(written);
  return out;
}

}  // namespace lk
