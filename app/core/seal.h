#pragma once
// Sealing of texts ("lkenc1:") and files ("LKSEAL01") with AES-GCM, and the
// process-wide registry of seal keys that secret and sealed chats seal with.
// Seal knows nothing of chats: callers choose the seal id; opening finds the
// key by the id a text carries, or by trying every registered key on a file.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace lk {

// Seal keys by seal id, in insertion order. Entries are added or replaced (a
// replaced one keeps its place), never removed. Read and written on the main
// thread only.
class SealKeys {
 public:
  void set(const QString& id, const QByteArray& key);
  std::optional<QByteArray> value(const QString& id) const;
  bool contains(const QString& id) const { return _keys.contains(id); }
  // The keys in insertion order.
  QList<QByteArray> ordered() const;
  qsizetype size() const { return _ids.size(); }

 private:
  QStringList _ids;
  QHash<QString, QByteArray> _keys;
};

class Seal {
 public:
  static inline const QString kTextPrefix = QStringLiteral("lkenc1:");
  static inline const QByteArray kFileMagic = QByteArrayLiteral("LKSEAL01");
  static constexpr qsizetype kNonceSize = 12;
  static constexpr qsizetype kTagSize = 16;
  static constexpr qsizetype kPrefixSize = 8;               // nonce prefix of a sealed file
  static constexpr qsizetype kHeaderSize = 16;              // magic | nonce prefix
  static constexpr qsizetype kPieceSize = 65536;            // plaintext bytes per chunk
  static constexpr qsizetype kChunkSize = 65536 + 16;       // a sealed full piece
  static constexpr qsizetype kOffThreadFrom = 1024 * 1024;  // files from this size are sealed on a worker
  static constexpr qsizetype kSliceChunks = 64;             // chunks a worker takes at a time of a larger file
  // The refusal of the "must" forms.
  static inline const QString kNoKey = QStringLiteral("the key of this chat is not on this device");

  // The process-wide registry.
  static SealKeys& keys();

  // The text begins with "lkenc1:".
  static bool isSealed(const QString& text);
  // "lkenc1:" + id + ":" + Base64(nonce | ciphertext | tag); the text unchanged
  // when it is empty or no key is registered under the id. A registered key of
  // a size AES refuses throws std::invalid_argument.
  static QString close(const QString& sealId, const QString& text);
  // The opened text, or the input unchanged on any failure. Never throws.
  static QString open(const QString& text);
  // close with "-" for "+" and "_" for "/": the form of a sealed file name.
  static QString closeName(const QString& sealId, const QString& name);

  // The bytes in the sealed-file format, or unchanged when no key is
  // registered under the id. Large files are sealed on a worker thread.
  static QCoro::Task<QByteArray> closeFileAsync(QString sealId, QByteArray bytes);
  // The opened bytes, or unchanged when they are not a sealed file or no
  // registered key opens them. Never throws.
  static QCoro::Task<QByteArray> openFileAsync(QByteArray bytes);
  // At least 16 bytes, beginning with "LKSEAL01".
  static bool isSealedFile(const QByteArray& bytes);
  // The size of what a sealed file of `sealedSize` bytes opens to (the header
  // and a tag per chunk off), or none when no sealed file is that long.
  static std::optional<qint64> openedSize(qint64 sealedSize);

  // For chats that must never send in clear (secret or sealed chats): as
  // close, closeName and closeFileAsync, but without a registered key under
  // the id (or without an id) they throw ApiException(0, kNoKey).
  static QString mustClose(const std::optional<QString>& sealId, const QString& text);
  static QString mustCloseName(const std::optional<QString>& sealId, const QString& name);
  static QCoro::Task<QByteArray> mustCloseFileAsync(std::optional<QString> sealId, QByteArray bytes);

 private:
  static QByteArray _random(qsizetype n);
  // The id when a key is registered under it, else ApiException(0, kNoKey).
  static QString _mustId(const std::optional<QString>& sealId);
  // Seals (with the nonce prefix) or opens the file format with one key.
  // Opening throws on a tag that does not match or a short last chunk.
  static QByteArray _frames(const QByteArray& key, const QByteArray& bytes, bool seal,
                            const QByteArray& prefix = {});
  static QByteArray _openWithAny(const QList<QByteArray>& keys, const QByteArray& bytes);
};

}  // namespace lk
