/*
 * Turns the server's JSON objects into plain structs and writes some of them back. Integers are
 * read leniently, with 0 for what cannot be used, while str, list and nested throw JsonTypeError
 * on a wrong type and take a default for a missing or null value. The larger objects are read
 * through Fields in one pass, the smaller ones key by key. Message texts and file names go through
 * Seal::open and then _readable, which swaps what stays sealed for a notice. ChatFolder matches
 * chats with a lookup built from its lists and rebuilt when they change.
 */
#include "core/models.h"

#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/i18n.h"
#include "core/seal.h"

namespace lk {

namespace {

constexpr auto kDefaultMime = "application/octet-stream";
constexpr qsizetype kMaxFileNameBytes = 255;  // NAME_MAX of the usual file systems
constexpr qsizetype kMaxKeptExtension = 16;   // longer "extensions" are cut with the stem

using models::_i;

// An integer written as text: optional blanks around, optional sign, decimal
// digits or "0x" and hexadecimal digits. Nothing when it is not one or does not fit.
std::optional<qint64> parseWholeInteger(QStringView text) {
  text = text.trimmed();
  bool negative = false;
  // The sign comes off before the prefix is looked for: "-0x1F" gives negative, base 16 and digits
  // "1F", so -31, while "0x-5" is refused.
  if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
    negative = text.front() == u'-';
    text = text.mid(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    base = 16;
    text = text.mid(2);
  }
  if (text.isEmpty()) return std::nullopt;
  // The magnitude may reach 2^63 for the most negative value.
  const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                 : quint64(std::numeric_limits<qint64>::max());
  quint64 magnitude = 0;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    int digit;
    if (u >= u'0' && u <= u'9') {
      digit = u - u'0';
    } else if (base == 16 && u >= u'a' && u <= u'f') {
      digit = u - u'a' + 10;
    } else if (base == 16 && u >= u'A' && u <= u'F') {
      digit = u - u'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Tests before multiplying, so magnitude cannot overflow. At the last digit of
    // "9223372036854775808" magnitude is 922337203685477580 and (limit - 8) / 10 is
    // 922337203685477579, so the text is refused; with a minus sign limit is one higher, the
    // quotient equals magnitude and it passes.
    if (magnitude > (limit - quint64(digit)) / quint64(base)) return std::nullopt;
    magnitude = magnitude * quint64(base) + quint64(digit);
  }
  // The positive form of the lowest value does not fit in qint64, so it cannot be made by
  // negation.
  if (negative) return magnitude == limit ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
  return qint64(magnitude);
}

bool isMissing(const QJsonValue& v) {
  return v.isUndefined() || v.isNull();
}

[[noreturn]] void typeError(QLatin1String key, const char* expected) {
  throw JsonTypeError(QStringLiteral("\"%1\" is not %2").arg(key, QLatin1String(expected)));
}

// Unlike the text and list helpers this never throws: a wrong type reads as 0.
qint64 integer(const QJsonObject& json, QLatin1String key) {
  return _i(json.value(key));
}

QString textValue(const QJsonValue& v, QLatin1String key, QLatin1String fallback) {
  // An empty string counts as a value and is kept; the fallback is for a missing or null one.
  if (v.isString()) return v.toString();
  if (isMissing(v)) return fallback;
  typeError(key, "a text");
}

QString str(const QJsonObject& json, QLatin1String key, QLatin1String fallback = {}) {
  return textValue(json.value(key), key, fallback);
}

// A text of a small vocabulary (chat types, roles, message kinds): the common
// values share one copy, where a list of ten thousand chats would hold one each.
QString commonWord(QString value) {
  static const QString common[] = {
      QStringLiteral("private"), QStringLiteral("group"),     QStringLiteral("saved"),
      QStringLiteral("member"),  QStringLiteral("owner"),     QStringLiteral("admin"),
      QStringLiteral("text"),    QStringLiteral("photo"),     QStringLiteral("video"),
      QStringLiteral("voice"),   QStringLiteral("audio"),     QStringLiteral("round"),
      QStringLiteral("file"),    QStringLiteral("sticker"),   QStringLiteral("gif"),
      QStringLiteral("call"),    QStringLiteral("poll"),      QStringLiteral("location"),
      QStringLiteral("contact"), QStringLiteral("checklist"),
  };
  for (const QString& w : common) {
    // Returns w and not value: QString copies share their buffer, so the parsed duplicate can go.
    // A word not on the list passes through with a buffer of its own.
    if (w == value) return w;
  }
  return value;
}

// Any JSON value in its text form; the fallback when missing or null.
QString anyText(const QJsonObject& json, QLatin1String key, QLatin1String fallback = {}) {
  const QJsonValue v = json.value(key);
  if (isMissing(v)) return fallback;
  return models::textOf(v);
}

QString requiredText(const QJsonObject& json, QLatin1String key) {
  // Takes no fallback: a missing or null value throws like a wrong type, but an empty string
  // passes.
  const QJsonValue v = json.value(key);
  if (!v.isString()) typeError(key, "a text");
  return v.toString();
}

bool flag(const QJsonObject& json, QLatin1String key) {
  const QJsonValue v = json.value(key);
  // Only a JSON true counts; 1 or "true" reads as false without an error.
  return v.isBool() && v.toBool();
}

// For a value that Fields has already found; nested below does its own lookup. Errors thrown
// inside T::fromJson pass through, so one wrong inner field can fail the outer object too.
template <typename T>
std::optional<T> nestedValue(const QJsonValue& v, QLatin1String key) {
  if (v.isObject()) return T::fromJson(v.toObject());
  if (isMissing(v)) return std::nullopt;
  typeError(key, "an object");
}

template <typename T>
std::optional<T> nested(const QJsonObject& json, QLatin1String key) {
  const QJsonValue v = json.value(key);
  if (v.isObject()) return T::fromJson(v.toObject());
  if (isMissing(v)) return std::nullopt;
  typeError(key, "an object");
}

template <typename T>
T required(const QJsonObject& json, QLatin1String key) {
  const QJsonValue v = json.value(key);
  if (!v.isObject()) typeError(key, "an object");
  return T::fromJson(v.toObject());
}

// A list under `key`; empty when missing or null.
QJsonArray list(const QJsonObject& json, QLatin1String key) {
  const QJsonValue v = json.value(key);
  if (v.isArray()) return v.toArray();
  if (isMissing(v)) return {};
  typeError(key, "a list");
}

QStringList textList(const QJsonObject& json, QLatin1String key) {
  QStringList out;
  // Items of any type are taken in text form: [1, null] gives "1" and "null".
  for (const QJsonValue& item : list(json, key))
    out.append(models::textOf(item));
  return out;
}

QList<qint64> numberList(const QJsonObject& json, QLatin1String key) {
  QList<qint64> out;
  for (const QJsonValue& item : list(json, key)) {
    // Stricter than _i, which would read the text "5" as 5: here such an item throws.
    if (!item.isDouble()) typeError(key, "a list of numbers");
    out.append(_i(item));
  }
  return out;
}

// Whether a key reads as a plain Latin-1 name, without a call per candidate.
bool sameKey(const QString& key, QLatin1String name) {
  if (key.size() != name.size()) return false;
  const QChar* k = key.constData();
  const char* n = name.data();
  for (qsizetype i = 0; i < name.size(); ++i) {
    // char may be signed; without the cast a Latin-1 letter above 0x7f would turn negative and
    // match no key.
    if (k[i].unicode() != uchar(n[i])) return false;
  }
  return true;
}

// The values of one object under a fixed set of keys, found in one pass over
// the object; a key it lacks reads as undefined, as QJsonObject::value gives it.
template <std::size_t N>
class Fields {
 public:
  // Keeps an iterator into json and a reference to keys, so both must outlive this object; the
  // callers pass a static key array.
  Fields(const QJsonObject& json, const std::array<QLatin1String, N>& keys)
      : _keys(keys), _begin(json.constBegin()) {
    _at.fill(-1);
    const qsizetype count = json.size();
    for (qsizetype j = 0; j < count; ++j) {
      const QString key = (_begin + j).key();
      for (std::size_t i = 0; i < N; ++i) {
        if (sameKey(key, keys[i])) {
          _at[i] = j;
          break;
        }
      }
    }
  }

  QJsonValue at(std::size_t i) const {
    if (_at[i] < 0) return QJsonValue(QJsonValue::Undefined);
    return (_begin + _at[i]).value();
  }
  QLatin1String key(std::size_t i) const { return _keys[i]; }

  qint64 integer(std::size_t i) const { return _at[i] < 0 ? 0 : _i(at(i)); }
  // Tells a missing or null number from a 0; any other unusable value still becomes 0 through _i.
  std::optional<qint64> optInteger(std::size_t i) const {
    if (_at[i] < 0) return std::nullopt;
    const QJsonValue v = at(i);
    if (isMissing(v)) return std::nullopt;
    return _i(v);
  }
  QString str(std::size_t i, QLatin1String fallback = {}) const {
    if (_at[i] < 0) return fallback;
    return textValue(at(i), _keys[i], fallback);
  }
  bool flag(std::size_t i) const {
    if (_at[i] < 0) return false;
    const QJsonValue v = at(i);
    return v.isBool() && v.toBool();
  }

 private:
  const std::array<QLatin1String, N>& _keys;
  QJsonObject::const_iterator _begin;
  // Position of each key in the object, -1 when the object lacks it.
  std::array<qsizetype, N> _at;
};

}  // namespace

// ---- User

User User::fromJson(const QJsonObject& json) {
  // These serve as indices into keys, so both must keep the same order: a name moved in one list
  // alone would fill the wrong field without a clear error. kCount stays last, as it sets the
  // array's size. Message and Chat follow the same rule.
  enum : std::size_t {
    kId,
    kLogin,
    kAddress,
    kDisplayName,
    kBio,
    kAvatarFile,
    kCustomPhoto,
    kAdmin,
    kLastSeen,
    kOnline,
    kBirthday,
    kNameColor,
    kServer,
    kFavorite,
    kCount
  };
  static const std::array<QLatin1String, kCount> keys = {
      QLatin1String("id"),           QLatin1String("login"),    QLatin1String("address"),
      QLatin1String("display_name"), QLatin1String("bio"),      QLatin1String("avatar_file"),
      QLatin1String("custom_photo"), QLatin1String("admin"),    QLatin1String("last_seen"),
      QLatin1String("online"),       QLatin1String("birthday"), QLatin1String("name_color"),
      QLatin1String("server"),       QLatin1String("favorite"),
  };
  const Fields<kCount> f(json, keys);
  User u;
  u.id = f.integer(kId);
  u.login = f.str(kLogin);
  u.address = f.str(kAddress);
  u.displayName = f.str(kDisplayName);
  u.bio = f.str(kBio);
  u.avatarFile = f.optInteger(kAvatarFile);
  u.customPhoto = f.flag(kCustomPhoto);
  u.admin = f.flag(kAdmin);
  u.lastSeen = f.integer(kLastSeen);
  u.online = f.flag(kOnline);
  u.birthday = f.str(kBirthday);
  // -1 stands for a missing or null colour, which keeps it apart from 0; toJson writes the -1 out
  // and it reads back the same.
  u.nameColor = f.optInteger(kNameColor).value_or(-1);
  u.server = f.str(kServer);
  u.favorite = f.flag(kFavorite);
  return u;
}

OrderedJson User::toJson() const {
  // customPhoto and admin are not written, so a user read back from this has both false.
  OrderedJson out = OrderedJson::object();
  out.insert(QStringLiteral("id"), id)
      .insert(QStringLiteral("login"), login)
      .insert(QStringLiteral("address"), address)
      .insert(QStringLiteral("display_name"), displayName)
      .insert(QStringLiteral("bio"), bio)
      .insert(QStringLiteral("avatar_file"), avatarFile)
      .insert(QStringLiteral("last_seen"), lastSeen)
      .insert(QStringLiteral("online"), online)
      .insert(QStringLiteral("birthday"), birthday)
      .insert(QStringLiteral("name_color"), nameColor);
  if (!server.isEmpty()) out.insert(QStringLiteral("server"), server);
  if (favorite) out.insert(QStringLiteral("favorite"), true);
  return out;
}

// ---- FileRef

FileRef FileRef::fromJson(const QJsonObject& json) {
  FileRef f;
  f.id = integer(json, QLatin1String("id"));
  f.size = integer(json, QLatin1String("size"));
  const QString stored = str(json, QLatin1String("name"));
  // Taken from the stored name, because after Seal::open nothing would show that it had been
  // sealed.
  f.sealed = Seal::isSealed(stored);
  const QString opened = Seal::open(stored);
  f.name = models::_readable(opened);
  const QString mime = str(json, QLatin1String("mime"), QLatin1String(kDefaultMime));
  // The server cannot know the type of a file whose name it never saw.
  f.mime = f.sealed ? models::mimeForName(opened, mime) : mime;
  return f;
}

QString FileRef::safeName() const {
  return models::safeFileName(name);
}

qint64 FileRef::shownSize() const {
  if (!sealed) return size;
  // Sealing changes the size; when openedSize has no answer for this one, the stored size is
  // shown.
  return Seal::openedSize(size).value_or(size);
}

// ---- Reaction

Reaction Reaction::fromJson(const QJsonObject& json) {
  Reaction r;
  r.emoji = str(json, QLatin1String("emoji"));
  r.count = integer(json, QLatin1String("count"));
  r.mine = flag(json, QLatin1String("mine"));
  return r;
}

// ---- Message

Message Message::fromJson(const QJsonObject& json) {
  enum : std::size_t {
    kId,
    kChatId,
    kSenderId,
    kCreatedAt,
    kKind,
    kDuration,
    kWaveform,
    kMeta,
    kText,
    kEditedAt,
    kReplyTo,
    kFwdFrom,
    kFile,
    kReactions,
    kFlockId,
    kSilent,
    kPoll,
    kCount
  };
  static const std::array<QLatin1String, kCount> keys = {
      QLatin1String("id"),         QLatin1String("chat_id"),   QLatin1String("sender_id"),
      QLatin1String("created_at"), QLatin1String("kind"),      QLatin1String("duration"),
      QLatin1String("waveform"),   QLatin1String("meta"),      QLatin1String("text"),
      QLatin1String("edited_at"),  QLatin1String("reply_to"),  QLatin1String("fwd_from"),
      QLatin1String("file"),       QLatin1String("reactions"), QLatin1String("flock_id"),
      QLatin1String("silent"),     QLatin1String("poll"),
  };
  const Fields<kCount> f(json, keys);
  Message m;
  m.id = f.integer(kId);
  m.chatId = f.integer(kChatId);
  m.senderId = f.integer(kSenderId);
  m.createdAt = f.integer(kCreatedAt);
  m.kind = commonWord(f.str(kKind, QLatin1String("text")));
  m.duration = f.integer(kDuration);
  m.waveform = f.str(kWaveform);
  m.meta = f.str(kMeta);
  // The order matters: only a text still sealed after Seal::open turns into the notice.
  m.text = models::_readable(Seal::open(f.str(kText)));
  m.editedAt = f.integer(kEditedAt);
  m.replyTo = f.optInteger(kReplyTo);
  m.fwdFrom = f.optInteger(kFwdFrom);
  // A file of a wrong type throws, whereas a poll that is no object is passed over below.
  m.file = nestedValue<FileRef>(f.at(kFile), f.key(kFile));
  if (const QJsonValue reactions = f.at(kReactions); !isMissing(reactions))
    m.reactions = models::listOf<Reaction>(reactions);
  m.flockId = f.str(kFlockId);
  m.silent = f.flag(kSilent);
  if (const QJsonValue poll = f.at(kPoll); poll.isObject()) m.poll = PollView::fromJson(poll.toObject());
  return m;
}

// ---- Chat

Chat Chat::fromJson(const QJsonObject& json) {
  enum : std::size_t {
    kId,
    kType,
    kTitle,
    kAvatarFile,
    kPeer,
    kMemberCount,
    kRole,
    kLastMessage,
    kUnread,
    kLastRead,
    kPeerRead,
    kMuted,
    kPinned,
    kArchived,
    kMarkedUnread,
    kSilent,
    kPinOrder,
    kSecret,
    kBroadcast,
    kSecA,
    kSecB,
    kSecInit,
    kSecTtl,
    kSealed,
    kCount
  };
  static const std::array<QLatin1String, kCount> keys = {
      QLatin1String("id"),          QLatin1String("type"),         QLatin1String("title"),
      QLatin1String("avatar_file"), QLatin1String("peer"),         QLatin1String("member_count"),
      QLatin1String("role"),        QLatin1String("last_message"), QLatin1String("unread"),
      QLatin1String("last_read"),   QLatin1String("peer_read"),    QLatin1String("muted"),
      QLatin1String("pinned"),      QLatin1String("archived"),     QLatin1String("marked_unread"),
      QLatin1String("silent"),      QLatin1String("pin_order"),    QLatin1String("secret"),
      QLatin1String("broadcast"),   QLatin1String("sec_a"),        QLatin1String("sec_b"),
      QLatin1String("sec_init"),    QLatin1String("sec_ttl"),      QLatin1String("sealed"),
  };
  const Fields<kCount> f(json, keys);
  Chat c;
  c.id = f.integer(kId);
  c.type = commonWord(f.str(kType, QLatin1String("private")));
  c.title = Seal::open(f.str(kTitle));
  c.avatarFile = f.optInteger(kAvatarFile);
  c.peer = nestedValue<User>(f.at(kPeer), f.key(kPeer));
  // A private chat is mostly called after its peer: one copy of the name.
  if (c.peer && c.title == c.peer->displayName) c.title = c.peer->displayName;
  c.memberCount = f.integer(kMemberCount);
  c.role = commonWord(f.str(kRole, QLatin1String("member")));
  // Parsed in full like any message, so a field that throws there fails the whole chat.
  c.lastMessage = nestedValue<Message>(f.at(kLastMessage), f.key(kLastMessage));
  c.unread = f.integer(kUnread);
  c.lastRead = f.integer(kLastRead);
  c.peerRead = f.integer(kPeerRead);
  c.muted = f.flag(kMuted);
  c.pinned = f.flag(kPinned);
  c.archived = f.flag(kArchived);
  c.markedUnread = f.flag(kMarkedUnread);
  c.silent = f.flag(kSilent);
  c.pinOrder = f.integer(kPinOrder);
  c.secret = f.flag(kSecret);
  c.broadcast = f.flag(kBroadcast);
  c.secA = f.str(kSecA);
  c.secB = f.str(kSecB);
  c.secInit = f.integer(kSecInit);
  c.secTtl = f.integer(kSecTtl);
  c.sealed = f.flag(kSealed);
  return c;
}

// ---- ChatFolder

ChatFolder ChatFolder::fromJson(const QJsonObject& json) {
  ChatFolder f;
  f.id = integer(json, QLatin1String("id"));
  f.name = str(json, QLatin1String("name"));
  f.icon = str(json, QLatin1String("icon"), QLatin1String("folder"));
  const QJsonValue rulesValue = json.value(QLatin1String("rules"));
  // A missing or null value passes; toObject then gives an empty object and all four lists stay
  // empty.
  if (!rulesValue.isObject() && !isMissing(rulesValue)) typeError(QLatin1String("rules"), "an object");
  const QJsonObject rules = rulesValue.toObject();
  f.types = textList(rules, QLatin1String("types"));
  f.exclude = textList(rules, QLatin1String("exclude"));
  f.include = numberList(rules, QLatin1String("include"));
  f.never = numberList(rules, QLatin1String("never"));
  f.position = integer(json, QLatin1String("position"));
  return f;
}

OrderedJson ChatFolder::toJson() const {
  OrderedJson out = OrderedJson::object();
  // A folder that has no id yet is written without the key; fromJson always sets one, 0 when it is
  // missing.
  if (id) out.insert(QStringLiteral("id"), *id);
  out.insert(QStringLiteral("name"), name)
      .insert(QStringLiteral("icon"), icon)
      .insert(QStringLiteral("position"), position);
  auto texts = [](const QStringList& items) {
    OrderedJson a = OrderedJson::array();
    for (const QString& item : items)
      a.append(item);
    return a;
  };
  auto numbers = [](const QList<qint64>& items) {
    OrderedJson a = OrderedJson::array();
    for (const qint64 item : items)
      a.append(item);
    return a;
  };
  OrderedJson rules = OrderedJson::object();
  rules.insert(QStringLiteral("types"), texts(types))
      .insert(QStringLiteral("exclude"), texts(exclude))
      .insert(QStringLiteral("include"), numbers(include))
      .insert(QStringLiteral("never"), numbers(never));
  out.insert(QStringLiteral("rules"), std::move(rules));
  return out;
}

namespace {

template <typename List>
bool same(const List& a, const List& b) {
  // Compares buffers, not items, so it costs the same for any length. Lists with equal items in
  // separate buffers count as different, which only leads to a rebuild; two empty lists may have
  // no buffer in common and are tested apart.
  return a.isSharedWith(b) || (a.isEmpty() && b.isEmpty());
}

}  // namespace

const ChatFolder::Lookup& ChatFolder::lookup() const {
  // The Lookup holds its own copies of the four lists. They share buffers with the folder's lists
  // until one is changed, and that change gives the folder's list a new buffer, so a stale lookup
  // shows here without being marked.
  if (const Lookup* l = _lookup.get(); l && same(l->types, types) && same(l->exclude, exclude) &&
                                       same(l->include, include) && same(l->never, never))
    return *l;
  auto l = std::make_shared<Lookup>();
  l->types = types;
  l->exclude = exclude;
  l->include = include;
  l->never = never;
  l->includeSet = QSet<qint64>(include.cbegin(), include.cend());
  l->neverSet = QSet<qint64>(never.cbegin(), never.cend());
  l->noArchived = exclude.contains(QLatin1String("archived"));
  l->noMuted = exclude.contains(QLatin1String("muted"));
  l->noRead = exclude.contains(QLatin1String("read"));
  l->privateChats = types.contains(QLatin1String("private"));
  // The rule word is "groups", while a chat's own type is "group", as kindOf compares it.
  l->groups = types.contains(QLatin1String("groups"));
  l->saved = types.contains(QLatin1String("saved"));
  // Replaces the former lookup: a reference from an earlier call is good only until the lists
  // change and lookup runs again.
  _lookup = l;
  return *l;
}

ChatFolder::Lookup::Kind ChatFolder::Lookup::kindOf(const Chat& chat) {
  // Kept apart from matches: one result can serve for the same chat in any number of folders.
  if (chat.type == QLatin1String("private")) return Kind::privateChat;
  if (chat.type == QLatin1String("group")) return Kind::group;
  if (chat.type == QLatin1String("saved")) return Kind::saved;
  return Kind::other;
}

bool ChatFolder::Lookup::matches(const Chat& chat, Kind kind) const {
  // The order of the tests sets the priority: never, then the exclusions, then include, then the
  // chat's kind. With "archived" in exclude, an archived chat stays out even when its id is in
  // include.
  if (!neverSet.isEmpty() && neverSet.contains(chat.id)) return false;
  if (chat.archived && noArchived) return false;
  if (chat.muted && noMuted) return false;
  // A chat with markedUnread set counts as unread even at a count of 0.
  if (chat.unread == 0 && !chat.markedUnread && noRead) return false;
  if (!includeSet.isEmpty() && includeSet.contains(chat.id)) return true;
  switch (kind) {
    case Kind::privateChat:
      return privateChats;
    case Kind::group:
      return groups;
    case Kind::saved:
      return saved;
    // Such a chat gets in through include alone.
    case Kind::other:
      break;
  }
  return false;
}

bool ChatFolder::matches(const Chat& chat) const {
  return lookup().matches(chat, Lookup::kindOf(chat));
}

// ---- Scheduled

Scheduled Scheduled::fromJson(const QJsonObject& json) {
  Scheduled s;
  s.id = integer(json, QLatin1String("id"));
  s.chatId = integer(json, QLatin1String("chat_id"));
  s.sendAt = integer(json, QLatin1String("send_at"));
  // anyText does not throw on a wrong type: a status of 3 becomes "3".
  s.status = anyText(json, QLatin1String("status"), QLatin1String("pending"));
  s.error = anyText(json, QLatin1String("error"));
  s.kind = anyText(json, QLatin1String("kind"), QLatin1String("text"));
  s.text = models::_readable(Seal::open(anyText(json, QLatin1String("text"))));
  s.fileName = anyText(json, QLatin1String("file_name"));
  return s;
}

// ---- ServerInfo, CallRecord, Member, Account

ServerInfo ServerInfo::fromJson(const QJsonObject& json) {
  ServerInfo s;
  s.name = str(json, QLatin1String("name"));
  // A server that gives no mode is taken as closed.
  s.registrationMode = str(json, QLatin1String("registration_mode"), QLatin1String("closed"));
  s.version = str(json, QLatin1String("version"));
  s.publicUrl = str(json, QLatin1String("public_url"));
  s.maxUploadMb = integer(json, QLatin1String("max_upload_mb"));
  return s;
}

CallRecord CallRecord::fromJson(const QJsonObject& json) {
  CallRecord c;
  c.caller = integer(json, QLatin1String("caller"));
  c.startedAt = integer(json, QLatin1String("started_at"));
  c.answeredAt = integer(json, QLatin1String("answered_at"));
  c.endedAt = integer(json, QLatin1String("ended_at"));
  c.video = flag(json, QLatin1String("video"));
  c.endReason = str(json, QLatin1String("end_reason"));
  c.peer = nested<User>(json, QLatin1String("peer"));
  return c;
}

Member Member::fromJson(const QJsonObject& json) {
  Member m;
  m.user = required<User>(json, QLatin1String("user"));
  m.role = str(json, QLatin1String("role"), QLatin1String("member"));
  return m;
}

Account Account::fromJson(const QJsonObject& json) {
  Account a;
  // Server, token and user are required: an entry that lacks one throws, while serverName may be
  // missing.
  a.server = requiredText(json, QLatin1String("server"));
  a.token = requiredText(json, QLatin1String("token"));
  a.user = required<User>(json, QLatin1String("user"));
  a.serverName = str(json, QLatin1String("server_name"));
  return a;
}

OrderedJson Account::toJson() const {
  OrderedJson out = OrderedJson::object();
  // The same four keys that fromJson reads; the user goes through User::toJson with its omissions.
  out.insert(QStringLiteral("server"), server)
      .insert(QStringLiteral("token"), token)
      .insert(QStringLiteral("user"), user.toJson())
      .insert(QStringLiteral("server_name"), serverName);
  return out;
}

// ---- Free functions

namespace models {

qint64 _i(const QJsonValue& value) {
  if (value.isDouble()) {
    constexpr double kExact = 9007199254740992.0;  // 2^53: every double below is exact
    const double d = value.toDouble();
    // NaN fails every comparison and would otherwise end as the lowest qint64 below.
    if (std::isnan(d)) return 0;
    if (std::fabs(d) < kExact) return qint64(d);  // truncates toward zero
    // Integers beyond 2^53 keep all their digits; the rest saturates.
    if (const qint64 n = value.toInteger(0); n != 0) return n;
    return d > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
  }
  // So "12" gives 12, and "12.5" stops at the dot and gives 0.
  if (value.isString()) return parseWholeInteger(value.toString()).value_or(0);
  // The text forms of literals, lists and objects never parse.
  return 0;
}

QString _readable(const QString& text) {
  if (!Seal::isSealed(text)) return text;
  return QStringLiteral("\U0001F512 ") + i18n::tr(QStringLiteral("Encrypted message"));
}

QString textOf(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null:
      return QStringLiteral("null");
    case QJsonValue::Double: {
      const QVariant v = value.toVariant();
      // Numbers held as integers print all their digits; as doubles they could lose some beyond
      // 2^53 or turn to exponent form.
      if (v.typeId() == QMetaType::LongLong) return QString::number(v.toLongLong());
      // The shortest form that reads back as the same double, so 0.1 gives "0.1".
      return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Undefined:
      break;
  }
  return {};
}

QString mimeForName(const QString& name, const QString& fallback) {
  struct Entry {
    const char* ext;
    const char* mime;
  };
  static constexpr Entry kTable[] = {
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"png", "image/png"},        {"gif", "image/gif"},
      {"webp", "image/webp"},      {"heic", "image/heic"},
      {"mp4", "video/mp4"},        {"mov", "video/quicktime"},
      {"m4v", "video/mp4"},        {"webm", "video/webm"},
      {"m4a", "audio/mp4"},        {"aac", "audio/aac"},
      {"flac", "audio/flac"},      {"aif", "audio/aiff"},
      {"aiff", "audio/aiff"},      {"opus", "audio/ogg"},
      {"oga", "audio/ogg"},        {"3gp", "video/3gpp"},
      {"mkv", "video/x-matroska"}, {"heif", "image/heif"},
      {"bmp", "image/bmp"},        {"tgs", "application/x-tgsticker"},
      {"mp3", "audio/mpeg"},       {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},        {"pdf", "application/pdf"},
  };
  // The last dot decides, so "a.jpg.PDF" gives "pdf" and application/pdf. A name that ends in a
  // dot has an empty extension and gets the fallback.
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return fallback;
  const QString ext = name.mid(dot + 1).toLower();
  for (const Entry& e : kTable) {
    if (ext == QLatin1String(e.ext)) return QString::fromLatin1(e.mime);
  }
  return fallback;
}

QString mediaExt(const FileRef& file) {
  const qsizetype dot = file.name.lastIndexOf(QLatin1Char('.'));
  if (dot >= 0) {
    const QString ext = file.name.mid(dot + 1).toLower();
    // The result becomes part of cache file names, so nothing but ASCII letters and digits may
    // pass. all_of is true for an empty text, which the size test then turns down: "clip.MOV"
    // gives "mov", while "clip." goes on to the type.
    const bool plain = std::all_of(
        ext.begin(), ext.end(), [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'); });
    if (plain && ext.size() >= 2 && ext.size() <= 5) return ext;
  }
  // Parameters go first: "audio/ogg; codecs=opus" becomes "audio/ogg" and gives "ogg".
  const QString mime = file.mime.section(QLatin1Char(';'), 0, 0).trimmed();
  struct Entry {
    const char* mime;
    const char* ext;
  };
  static constexpr Entry kTable[] = {
      {"video/quicktime", "mov"}, {"video/webm", "webm"}, {"video/x-m4v", "m4v"}, {"audio/mp4", "m4a"},
      {"audio/x-m4a", "m4a"},     {"audio/aac", "m4a"},   {"audio/webm", "webm"}, {"audio/wav", "wav"},
      {"audio/x-wav", "wav"},     {"audio/mpeg", "mp3"},  {"audio/ogg", "ogg"},
  };
  for (const Entry& e : kTable) {
    if (mime == QLatin1String(e.mime)) return QString::fromLatin1(e.ext);
  }
  return QStringLiteral("mp4");
}

QString safeFileName(const QString& name, const QString& fallback) {
  QString out;
  out.reserve(name.size());
  for (const QChar c : name) {
    const char16_t u = c.unicode();
    // Dropped and not replaced: "a/b" becomes "ab".
    if (u == u'/' || u == u'\\' || u < 0x20 || u == 0x7f) continue;
    out.append(c);
  }
  // Trimming can uncover a leading dot again (". .x"): strip until nothing changes.
  for (QString before; before != out;) {
    // The name ". .x" loses its dot in the first pass and becomes " .x"; the second trims it and
    // strips the next dot, leaving "x"; the third changes nothing and ends the loop. A pass can
    // only shorten the text, so the loop comes to an end.
    before = out;
    out = out.trimmed();
    out.remove(QLatin1String(".."));
    qsizetype lead = 0;
    while (lead < out.size() && out[lead] == u'.')
      ++lead;
    out = out.mid(lead);
  }
  // The fallback is returned as given, without the cleaning above, so the caller must pass a
  // usable name.
  if (out.isEmpty()) return fallback;

  // The limit counts UTF-8 bytes, not characters: 100 letters of three bytes each are already too
  // long.
  if (out.toUtf8().size() <= kMaxFileNameBytes) return out;
  // Too long to create: cut the stem at a whole character, keep a short extension.
  QString ext;
  const qsizetype dot = out.lastIndexOf(QLatin1Char('.'));
  // The length includes the dot, so at most 15 characters after it are kept.
  if (dot > 0 && out.size() - dot <= kMaxKeptExtension) ext = out.mid(dot);
  // For 300 ASCII letters and ".txt" room is 255 - 4 = 251, so 251 letters stay and the name has
  // 255 bytes.
  const qsizetype room = kMaxFileNameBytes - ext.toUtf8().size();
  qsizetype bytes = 0;
  qsizetype keep = 0;
  const qsizetype stemLength = out.size() - ext.size();
  while (keep < stemLength) {
    const char32_t u = out[keep].unicode();
    const bool pair = out[keep].isHighSurrogate() && keep + 1 < stemLength && out[keep + 1].isLowSurrogate();
    // The bytes toUtf8 gives for the character: a surrogate pair makes 4 and takes two places in
    // the string, so it is kept or dropped as a whole.
    const qsizetype width = pair ? 4 : u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    if (bytes + width > room) break;
    bytes += width;
    keep += pair ? 2 : 1;
  }
  QString stem = out.left(keep);
  // The cut may end on blanks or dots (". "): they go, as they would at either end.
  while (!stem.isEmpty() && (stem.back() == QLatin1Char('.') || stem.back().isSpace()))
    stem.chop(1);
  // An extension alone would start with a dot and make a hidden name.
  if (stem.isEmpty()) return fallback;
  return stem + ext;
}

}  // namespace models

}  // namespace lk
