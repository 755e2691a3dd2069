#pragma once
// The value types that the app reads from the server's JSON. Integers never
// fail to read (`_i`); texts that the server may hold sealed are opened on
// reading; times are milliseconds since the epoch. A reader throws
// JsonTypeError when a field has a JSON type it cannot take.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "base/errors.h"
#include "base/json_writer.h"
#include "core/poll.h"

namespace lk {

struct User {
  qint64 id = 0;
  QString login;
  QString address;
  QString displayName;
  QString bio;
  std::optional<qint64> avatarFile;  // file id of the picture
  bool customPhoto = false;
  bool admin = false;
  qint64 lastSeen = 0;  // 0: never seen; below 0: hidden by the user
  bool online = false;
  QString birthday;
  qint64 nameColor = -1;
  QString server;  // "" means this server
  bool favorite = false;

  bool isRemote() const { return !server.isEmpty(); }

  static User fromJson(const QJsonObject& json);
  // Never writes "custom_photo" or "admin".
  OrderedJson toJson() const;
};

struct FileRef {
  qint64 id = 0;
  qint64 size = 0;
  QString name;  // opened and made readable
  QString mime = QStringLiteral("application/octet-stream");
  bool sealed = false;  // the stored name was sealed

  bool isImage() const { return mime.startsWith(QLatin1String("image/")); }
  bool isGif() const { return mime == QLatin1String("image/gif"); }
  bool isTgs() const { return mime == QLatin1String("application/x-tgsticker"); }
  // `name` made safe to save under in a folder of ours (see models::safeFileName).
  QString safeName() const;
  // The size to show: what the content opens to when the reference is sealed
  // (a sealed name comes only with sealed content), else `size`.
  qint64 shownSize() const;

  static FileRef fromJson(const QJsonObject& json);
};

struct Reaction {
  QString emoji;
  qint64 count = 0;
  bool mine = false;

  static Reaction fromJson(const QJsonObject& json);
};

// What sends a failed local copy again.
using RetryAction = std::function<QCoro::Task<>()>;

struct Message {
  qint64 id = 0;  // below zero: a local copy not yet accepted by the server
  qint64 chatId = 0;
  qint64 senderId = 0;
  qint64 createdAt = 0;
  QString kind = QStringLiteral("text");
  qint64 duration = 0;  // ms
  QString waveform;     // Base64
  QString meta;         // payload of special kinds
  QString text;         // opened and made readable
  qint64 editedAt = 0;  // 0: never edited
  std::optional<qint64> replyTo;
  std::optional<qint64> fwdFrom;
  std::optional<FileRef> file;
  QList<Reaction> reactions;
  bool pending = false;
  bool failed = false;
  QString flockId;  // the community message that this server copy files
  bool silent = false;
  std::optional<QString> localPath;
  std::optional<QByteArray> localBytes;
  QString fileName;
  qint64 fileSize = 0;
  double progress = 0;  // upload, 0 to 1
  RetryAction retry;
  std::optional<PollView> poll;
  bool heard = false;  // a community message heard over the radio
  std::optional<QByteArray> thumb;
  std::optional<QString> audioPath;

  static Message fromJson(const QJsonObject& json);
};

struct Chat {
  qint64 id = 0;
  QString type = QStringLiteral("private");  // "private", "group" or "saved"
  QString title;                             // opened, but kept sealed when it does not open
  std::optional<qint64> avatarFile;
  std::optional<User> peer;
  qint64 memberCount = 0;
  QString role = QStringLiteral("member");  // "owner", "admin" or "member"
  std::optional<Message> lastMessage;
  qint64 unread = 0;
  qint64 lastRead = 0;
  qint64 peerRead = 0;
  bool muted = false;
  bool pinned = false;
  bool archived = false;
  bool markedUnread = false;
  bool silent = false;
  qint64 pinOrder = 0;
  bool secret = false;
  bool broadcast = false;
  QString secA;
  QString secB;
  qint64 secInit = 0;
  qint64 secTtl = 0;
  bool sealed = false;

  bool isSaved() const { return type == QLatin1String("saved"); }
  bool canAdmin() const { return role == QLatin1String("owner") || role == QLatin1String("admin"); }
  bool isBlank() const { return type == QLatin1String("private") && !secret && !lastMessage && !pinned; }

  static Chat fromJson(const QJsonObject& json);
};

struct ChatFolder {
  std::optional<qint64> id;  // null only for a folder not yet saved
  QString name;
  QString icon = QStringLiteral("folder");
  QStringList types;
  QStringList exclude;
  QList<qint64> include;
  QList<qint64> never;
  qint64 position = 0;

  // Constant time per chat: the rules are read once into sets, and read
  // again only after one of the lists above changed.
  bool matches(const Chat& chat) const;

  // The rules in lookup form. It keeps shared copies of the lists, so a
  // write to a list detaches it and no longer matches the copy.
  struct Lookup {
    QStringList types, exclude;
    QList<qint64> include, never;
    QSet<qint64> includeSet, neverSet;
    bool noArchived = false, noMuted = false, noRead = false;
    bool privateChats = false, groups = false, saved = false;

    enum class Kind { other, privateChat, group, saved };
    static Kind kindOf(const Chat& chat);
    // The folder's rule for a chat whose kind is known.
    bool matches(const Chat& chat, Kind kind) const;
  };
  const Lookup& lookup() const;
  mutable std::shared_ptr<const Lookup> _lookup;

  static ChatFolder fromJson(const QJsonObject& json);
  OrderedJson toJson() const;
};

struct Scheduled {
  qint64 id = 0;
  qint64 chatId = 0;
  qint64 sendAt = 0;
  QString status = QStringLiteral("pending");
  QString error;
  QString kind = QStringLiteral("text");
  QString text;  // opened and made readable
  QString fileName;

  bool failed() const { return status == QLatin1String("failed"); }

  // Takes any JSON value where a text is expected.
  static Scheduled fromJson(const QJsonObject& json);
};

struct ServerInfo {
  QString name;
  QString registrationMode = QStringLiteral("closed");  // "open", "invite", "approval" or "closed"
  QString version;
  QString publicUrl;
  qint64 maxUploadMb = 0;

  static ServerInfo fromJson(const QJsonObject& json);
};

struct CallRecord {
  qint64 caller = 0;  // user id
  qint64 startedAt = 0;
  qint64 answeredAt = 0;  // 0: not answered
  qint64 endedAt = 0;
  bool video = false;
  QString endReason;
  std::optional<User> peer;

  static CallRecord fromJson(const QJsonObject& json);
};

struct Member {
  User user;  // required
  QString role = QStringLiteral("member");

  static Member fromJson(const QJsonObject& json);
};

struct Account {
  QString server;  // normalised address; required
  QString token;   // bearer token; required
  User user;       // required
  QString serverName;

  // The user's id in decimal, "@", then the server.
  QString key() const { return QString::number(user.id) + QLatin1Char('@') + server; }

  static Account fromJson(const QJsonObject& json);
  OrderedJson toJson() const;
};

namespace models {

// The lenient integer: integers unchanged, reals truncated toward zero (saturating
// at the qint64 range), text parsed as a whole decimal or "0x" hexadecimal integer
// (0 when it does not parse or does not fit), anything else 0.
qint64 _i(const QJsonValue& value);
// A sealed text that did not open becomes the lock sign and "Encrypted message".
QString _readable(const QString& text);
// The text form of any JSON value: strings as they are, numbers and literals as
// written, lists and objects as compact JSON; "" for a missing value.
QString textOf(const QJsonValue& value);
// The MIME type of a file name's extension, or `fallback`.
QString mimeForName(const QString& name, const QString& fallback);
// The extension that a cached copy of the file carries.
QString mediaExt(const FileRef& file);
// A name from outside that is safe to create in a folder of ours: no "/" or
// "\", no "..", no leading dots, no control characters, at most 255 bytes of
// UTF-8 (keeping the extension); `fallback` when nothing is left.
QString safeFileName(const QString& name, const QString& fallback = QStringLiteral("file"));

// Reads a JSON list of objects with T::fromJson; throws JsonTypeError when it is not one.
template <typename T>
QList<T> listOf(const QJsonValue& value) {
  if (!value.isArray()) throw JsonTypeError(QStringLiteral("expected a list"));
  const QJsonArray items = value.toArray();
  QList<T> out;
  out.reserve(items.size());
  for (const QJsonValue& item : items) {
    if (!item.isObject()) throw JsonTypeError(QStringLiteral("expected a list of objects"));
    out.append(T::fromJson(item.toObject()));
  }
  return out;
}

}  // namespace models

}  // namespace lk

// Every member moves by its bytes (Qt's shared types, optionals of them and a
// std::function), so long histories grow and shift by memmove.
Q_DECLARE_TYPEINFO(lk::Message, Q_RELOCATABLE_TYPE);
