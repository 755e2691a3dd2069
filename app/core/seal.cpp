#include "core/seal.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/workers.h"

#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

namespace lk {

namespace {

constexpr char kShortFrame[] = "short frame";
constexpr char kTagMismatch[] = "tag mismatch";
constexpr uint8_t kMoreChunks = 0x00;
constexpr uint8_t kLastChunk = 0x01;

// A sealed file that cannot be opened with one key.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

uint8_t* writable(QByteArray& bytes) {
  return reinterpret_cast<uint8_t*>(bytes.data());
}

// Nonce of chunk `index`: the file's prefix, then the index as big-endian 32 bits.
void chunkNonce(uint8_t (&nonce)[Seal::kNonceSize], const QByteArray& prefix, quint32 index) {
  std::copy(prefix.cbegin(), prefix.cend(), nonce);
  for (int i = 0; i < 4; ++i)
    nonce[Seal::kPrefixSize + i] = uint8_t(index >> (24 - 8 * i));
}

QByteArrayView view(const uint8_t (&nonce)[Seal::kNonceSize]) {
  return QByteArrayView(reinterpret_cast<const char*>(nonce), Seal::kNonceSize);
}

// Runs work on a worker thread. Errors come back as they were thrown, not
// wrapped in QUnhandledException.
QCoro::Task<QByteArray> offThread(std::function<QByteArray()> work) {
  struct Result {
    QByteArray bytes;
    std::exception_ptr error;
  };
  QFuture<Result> future = QtConcurrent::run(workers(), [work = std::move(work)]() -> Result {
    try {
      return Result{work(), nullptr};
    } catch (...) {
      return Result{{}, std::current_exception()};
    }
  });
  Result result = co_await future;
  if (result.error) std::rethrow_exception(result.error);
  co_return std::move(result.bytes);
}

}  // namespace

// ---- SealKeys

void SealKeys::set(const QString& id, const QByteArray& key) {
  if (!_keys.contains(id)) _ids.append(id);
  _keys.insert(id, key);
}

std::optional<QByteArray> SealKeys::value(const QString& id) const {
  const auto it = _keys.constFind(id);
  if (it == _keys.constEnd()) return std::nullopt;
  return *it;
}

QList<QByteArray> SealKeys::ordered() const {
  QList<QByteArray> out;
  out.reserve(_ids.size());
  for (const QString& id : _ids)
    out.append(_keys.value(id));
  return out;
}

// ---- Seal

SealKeys& Seal::keys() {
  static SealKeys registry;
  return registry;
}

QByteArray Seal::_random(qsizetype n) {
  return crypto::randomBytes(n);
}

bool Seal::isSealed(const QString& text) {
  return text.startsWith(kTextPrefix);
}

QString Seal::close(const QString& sealId, const QString& text) {
  const std::optional<QByteArray> key = keys().value(sealId);
  if (!key || text.isEmpty()) return text;
  const QByteArray nonce = _random(kNonceSize);
  const QByteArray sealed = crypto::aesGcmSeal(*key, nonce, text.toUtf8());
  return kTextPrefix + sealId + QLatin1Char(':') + QString::fromLatin1(crypto::toBase64(nonce + sealed));
}

QString Seal::open(const QString& text) {
  if (!isSealed(text)) return text;
  const QStringView rest = QStringView(text).mid(kTextPrefix.size());
  const qsizetype colon = rest.indexOf(QLatin1Char(':'));
  if (colon < 0) return text;
  const std::optional<QByteArray> key = keys().value(rest.first(colon).toString());
  if (!key) return text;

  // Both alphabets alike: sealed file names carry "-" and "_".
  QString payload = rest.mid(colon + 1).toString();
  payload.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
  const std::optional<QByteArray> raw = crypto::fromBase64(QStringView(payload));
  if (!raw || raw->size() < kNonceSize + kTagSize) return text;

  std::optional<QByteArray> plain;
  try {
    plain = crypto::aesGcmOpen(*key, raw->first(kNonceSize), raw->sliced(kNonceSize));
  } catch (const std::invalid_argument&) {
    return text;  // a key of a size AES refuses
  }
  if (!plain) return text;
  QStringDecoder utf8(QStringDecoder::Utf8,
                      QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  QString opened = utf8.decode(*plain);
  if (utf8.hasError()) return text;
  return opened;
}

QString Seal::closeName(const QString& sealId, const QString& name) {
  if (name.isEmpty() || !keys().contains(sealId)) return name;
  QString sealed = close(sealId, name);
  return sealed.replace(QLatin1Char('+'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('_'));
}

bool Seal::isSealedFile(const QByteArray& bytes) {
  return bytes.size() >= kHeaderSize && bytes.startsWith(kFileMagic);
}

QByteArray Seal::_frames(const QByteArray& key, const QByteArray& bytes, bool seal,
                         const QByteArray& prefix) {
  crypto::AesGcm aes(key);
  uint8_t nonce[kNonceSize];
  const uint8_t more = kMoreChunks;
  const uint8_t last = kLastChunk;

  if (seal) {
    // An empty plaintext is one empty chunk; an exact multiple ends on a full one.
    const qsizetype chunks = std::max<qsizetype>(1, (bytes.size() + kPieceSize - 1) / kPieceSize);
    QByteArray out(kHeaderSize + bytes.size() + chunks * kTagSize, Qt::Uninitialized);
    std::copy(kFileMagic.cbegin(), kFileMagic.cend(), out.begin());
    std::copy(prefix.cbegin(), prefix.cend(), out.begin() + kFileMagic.size());
    uint8_t* at = writable(out) + kHeaderSize;
    for (qsizetype i = 0; i < chunks; ++i) {
      const qsizetype start = i * kPieceSize;
      const qsizetype end = std::min(start + kPieceSize, bytes.size());
      chunkNonce(nonce, prefix, quint32(i));
      const QByteArrayView aad(reinterpret_cast<const char*>(i + 1 == chunks ? &last : &more), 1);
      aes.seal(view(nonce), QByteArrayView(bytes).sliced(start, end - start), aad, at);
      at += end - start + kTagSize;
    }
    return out;
  }

  const QByteArray filePrefix = bytes.sliced(kFileMagic.size(), kPrefixSize);
  const qsizetype body = bytes.size() - kHeaderSize;
  const qsizetype chunks = std::max<qsizetype>(1, (body + kChunkSize - 1) / kChunkSize);
  if (body - (chunks - 1) * kChunkSize < kTagSize) throw FrameError(kShortFrame);
  QByteArray out(body - chunks * kTagSize, Qt::Uninitialized);
  uint8_t* at = writable(out);
  for (qsizetype i = 0; i < chunks; ++i) {
    const qsizetype start = kHeaderSize + i * kChunkSize;
    const qsizetype end = std::min(start + kChunkSize, bytes.size());
    chunkNonce(nonce, filePrefix, quint32(i));
    const QByteArrayView aad(reinterpret_cast<const char*>(i + 1 == chunks ? &last : &more), 1);
    if (!aes.open(view(nonce), QByteArrayView(bytes).sliced(start, end - start), aad, at)) {
      // Nothing opened so far leaves with the error (the failed chunk is wiped already).
      std::fill(writable(out), at, uint8_t(0));
      throw FrameError(kTagMismatch);
    }
    at += end - start - kTagSize;
  }
  return out;
}

QByteArray Seal::_openWithAny(const QList<QByteArray>& keys, const QByteArray& bytes) {
  for (const QByteArray& key : keys) {
    try {
      return _frames(key, bytes, false);
    } catch (const FrameError&) {
    } catch (const std::invalid_argument&) {
      // a key of a size AES refuses: the next one
    }
  }
  return bytes;
}

QCoro::Task<QByteArray> Seal::closeFileAsync(QString sealId, QByteArray bytes) {
  const std::optional<QByteArray> key = keys().value(sealId);
  if (!key) co_return bytes;
  const QByteArray prefix = _random(kPrefixSize);
  if (bytes.size() < kOffThreadFrom) co_return _frames(*key, bytes, true, prefix);
  std::function<QByteArray()> work = [key = *key, bytes, prefix] {
    return _frames(key, bytes, true, prefix);
  };
  QByteArray sealed = co_await offThread(std::move(work));
  co_return sealed;
}

QCoro::Task<QByteArray> Seal::openFileAsync(QByteArray bytes) {
  if (!isSealedFile(bytes)) co_return bytes;
  const QList<QByteArray> candidates = keys().ordered();
  if (bytes.size() < kOffThreadFrom) co_return _openWithAny(candidates, bytes);
  std::function<QByteArray()> work = [candidates, bytes] { return _openWithAny(candidates, bytes); };
  QByteArray opened = co_await offThread(std::move(work));
  co_return opened;
}

QString Seal::_mustId(const std::optional<QString>& sealId) {
  if (!sealId || !keys().contains(*sealId)) throw ApiException(0, kNoKey);
  return *sealId;
}

QString Seal::mustClose(const std::optional<QString>& sealId, const QString& text) {
  return close(_mustId(sealId), text);
}

QString Seal::mustCloseName(const std::optional<QString>& sealId, const QString& name) {
  return closeName(_mustId(sealId), name);
}

QCoro::Task<QByteArray> Seal::mustCloseFileAsync(std::optional<QString> sealId, QByteArray bytes) {
  const QString id = _mustId(sealId);
  QByteArray sealed = co_await closeFileAsync(id, bytes);
  co_return sealed;
}

}  // namespace lk
