#include "core/seal.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/workers.h"

#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentMap>

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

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

std::optional<qint64> Seal::openedSize(qint64 sealedSize) {
  // As _frames counts the chunks of a file it opens.
  const qint64 body = sealedSize - kHeaderSize;
  if (body < kTagSize) return std::nullopt;
  const qint64 chunks = (body + kChunkSize - 1) / kChunkSize;
  if (body - (chunks - 1) * kChunkSize < kTagSize) return std::nullopt;
  return body - chunks * kTagSize;
}

QByteArray Seal::_frames(const QByteArray& key, const QByteArray& bytes, bool seal,
                         const QByteArray& prefix) {
  const crypto::AesGcm refusesBadKeys(key);  // a key of a size AES does not take fails before any work

  // Chunk i reads inStep bytes at inBase + i * inStep (the last one what is
  // left) and writes its result at outBase + i * outStep.
  qsizetype chunks = 0;
  qsizetype inBase = 0, inStep = 0, outBase = 0, outStep = 0;
  QByteArray out;
  QByteArray nonceBase = prefix;
  if (seal) {
    // An empty plaintext is one empty chunk; an exact multiple ends on a full one.
    chunks = std::max<qsizetype>(1, (bytes.size() + kPieceSize - 1) / kPieceSize);
    out = QByteArray(kHeaderSize + bytes.size() + chunks * kTagSize, Qt::Uninitialized);
    std::copy(kFileMagic.cbegin(), kFileMagic.cend(), out.begin());
    std::copy(prefix.cbegin(), prefix.cend(), out.begin() + kFileMagic.size());
    inStep = kPieceSize;
    outBase = kHeaderSize;
    outStep = kChunkSize;
  } else {
    nonceBase = bytes.sliced(kFileMagic.size(), kPrefixSize);
    const qsizetype body = bytes.size() - kHeaderSize;
    chunks = std::max<qsizetype>(1, (body + kChunkSize - 1) / kChunkSize);
    if (body - (chunks - 1) * kChunkSize < kTagSize) throw FrameError(kShortFrame);
    out = QByteArray(body - chunks * kTagSize, Qt::Uninitialized);
    inBase = kHeaderSize;
    inStep = kChunkSize;
    outStep = kPieceSize;
  }

  // Chunks [first, end) with a cipher context of their own; false at the first tag that does not match.
  uint8_t* const target = writable(out);
  const auto run = [&](qsizetype first, qsizetype end) {
    crypto::AesGcm aes(key);
    uint8_t nonce[kNonceSize];
    const uint8_t more = kMoreChunks;
    const uint8_t last = kLastChunk;
    for (qsizetype i = first; i < end; ++i) {
      const qsizetype start = inBase + i * inStep;
      const QByteArrayView in = QByteArrayView(bytes).sliced(start, std::min(inStep, bytes.size() - start));
      chunkNonce(nonce, nonceBase, quint32(i));
      const QByteArrayView aad(reinterpret_cast<const char*>(i + 1 == chunks ? &last : &more), 1);
      uint8_t* at = target + outBase + i * outStep;
      if (seal)
        aes.seal(view(nonce), in, aad, at);
      else if (!aes.open(view(nonce), in, aad, at))
        return false;
    }
    return true;
  };

  bool opened = true;
  if (chunks <= kSliceChunks) {
    opened = run(0, chunks);
  } else {
    // Chunks stand alone, so a large file is sealed in slices side by side:
    // the cipher and the fresh output's pages are shared out over the pool.
    // The calling thread works on slices too, so a pool thread may call this.
    std::vector<qsizetype> firsts;
    for (qsizetype first = 0; first < chunks; first += kSliceChunks)
      firsts.push_back(first);
    std::atomic<bool> allOpened = true;
    std::mutex failing;
    std::exception_ptr error;
    QtConcurrent::blockingMap(workers(), firsts, [&](qsizetype first) {
      try {
        if (!run(first, std::min(first + kSliceChunks, chunks))) allOpened = false;
      } catch (...) {
        const std::lock_guard lock(failing);
        if (!error) error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    opened = allOpened;
  }
  if (!opened) {
    // Nothing opened leaves with the error.
    std::fill(out.begin(), out.end(), char(0));
    throw FrameError(kTagMismatch);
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
