/*
 * Feeds JSON texts shaped like server replies to the model readers and compares the fields that
 * come out, then turns models and hand-built values back into bytes and compares those. The
 * helpers parse each literal into a Qt object first, so a typo in a literal shows up as a parse
 * failure and not as a wrong field. Three reading policies are pinned down: top-level integers
 * fall back to 0, text fields such as a login throw JsonTypeError on a wrong type, and a poll
 * result or preview image that does not fit is dropped while its parent still loads. The tests
 * share constants and helpers but no changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>

#include "base/json_writer.h"
#include "core/link_preview.h"
#include "core/models.h"
#include "core/poll.h"

using namespace lk;
using models::_i;

namespace {

// The two ends to which a JSON number beyond 64 bits is clamped: 1e300 reads as kMax and -1e300 as
// kMin.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

// A sealed text whose seal id has no registered key.
const QString kSealed = QStringLiteral("lkenc1:s0123456789abcde:q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQ");
// What a reader puts in place of a sealed text it cannot open. Tests compare the whole string, so
// a change of wording in the models has to be repeated here.
const QString kLocked = QStringLiteral("\U0001F512 Encrypted message");

// Uses EXPECT and not ASSERT because ASSERT needs a function that returns void. A bad literal
// therefore marks the test as failed, but the test goes on with an empty object, and later
// mismatches in the same test may just follow from that.
QJsonObject obj(const QByteArray& json) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << json.constData();
  EXPECT_TRUE(doc.isObject()) << json.constData();
  return doc.object();
}

// The value of "v" in a one-key object, as the server would send it.
QJsonValue v(const QByteArray& json) {
  // A QJsonDocument holds an object or an array at its top, so a bare value such as 42 is wrapped
  // as {"v":42}, parsed, and taken out again.
  return obj("{\"v\":" + json + "}").value(QLatin1String("v"));
}

// Qt's own compact form, used as the reference for an OrderedJson built from Qt values.
// QJsonObject keeps its keys sorted, so this text is in key order and not in the order of the
// literal.
QByteArray compact(const QJsonObject& o) {
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace

// ---- The lenient integer

TEST(LenientInteger, ReadsEveryJsonValue) {
  struct Case {
    QByteArray json;
    qint64 expected;
  };
  // Numbers are cut toward zero, so 3.9 gives 3 and -3.9 gives -3. A text must be a whole integer
  // once blanks are trimmed, so "1.5" gives 0 and not 1. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so that row fails if the value takes a detour through double.
  // "0xffffffffffffffff" is beyond the signed range and gives 0, not -1.
  const Case cases[] = {
      {"42", 42},
      {"3.9", 3},
      {"-3.9", -3},
      {"-0.5", 0},
      {"\"17\"", 17},
      {"\" 17 \"", 17},
      {"\"\\t17\\n\"", 17},
      {"\"017\"", 17},  // decimal, not octal
      {"\"+8\"", 8},
      {"\"0xff\"", 255},
      {"\"0X1A\"", 26},
      {"\"-0x10\"", -16},
      {"\"-5\"", -5},
      {"\"1.5\"", 0},
      {"\"abc\"", 0},
      {"\"12abc\"", 0},
      {"\"1 2\"", 0},
      {"\"0x\"", 0},
      {"\"+\"", 0},
      {"\"+-5\"", 0},
      {"\"\"", 0},
      {"\"\u0663\"", 0},  // an Arabic-Indic digit is not a digit here
      {"true", 0},
      {"false", 0},
      {"null", 0},
      {"[1]", 0},
      {"{\"a\":1}", 0},
      // Huge numbers: exact while they fit, else saturated (numbers) or 0 (texts that do not parse).
      {"9007199254740993", 9007199254740993LL},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"\"9223372036854775807\"", kMax},
      {"\"-9223372036854775808\"", kMin},
      {"\"9223372036854775808\"", 0},
      {"\"0xffffffffffffffff\"", 0},
      {"\"99999999999999999999999999999\"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_i(v(c.json)), c.expected) << c.json.constData();
  // Looking up an absent key in a QJsonObject yields Undefined, so this row is what makes missing
  // integer fields read as 0.
  EXPECT_EQ(_i(QJsonValue(QJsonValue::Undefined)), 0);
  // JSON has no spelling for NaN or infinity, so these two values are built directly. Casting
  // either to an integer is undefined in C++, which is why the reader has to settle them before it
  // converts.
  EXPECT_EQ(_i(QJsonValue(std::numeric_limits<double>::quiet_NaN())), 0);
  EXPECT_EQ(_i(QJsonValue(std::numeric_limits<double>::infinity())), kMax);
}

// ---- User

TEST(UserModel, ReadsAServerUser) {
  // avatar_file and name_color arrive as the texts "12" and "7" and must still come out as
  // integers. The unknown key "extra" is skipped without an error.
  const User u = User::fromJson(obj(R"({
    "id": 7, "login": "mira", "address": "mira@chat.example", "display_name": "Mira K", "bio": "hi",
    "avatar_file": "12", "custom_photo": true, "admin": true, "last_seen": 1718000000123,
    "online": true, "birthday": "1990-04-01", "name_color": "7", "server": "https://other.example",
    "favorite": true, "extra": [1, 2]})"));
  EXPECT_EQ(u.id, 7);
  EXPECT_EQ(u.login, "mira");
  EXPECT_EQ(u.address, "mira@chat.example");
  EXPECT_EQ(u.displayName, "Mira K");
  EXPECT_EQ(u.bio, "hi");
  EXPECT_EQ(u.avatarFile, 12);
  EXPECT_TRUE(u.customPhoto);
  EXPECT_TRUE(u.admin);
  EXPECT_EQ(u.lastSeen, 1718000000123LL);
  EXPECT_TRUE(u.online);
  EXPECT_EQ(u.birthday, "1990-04-01");
  EXPECT_EQ(u.nameColor, 7);
  EXPECT_TRUE(u.isRemote());
  EXPECT_TRUE(u.favorite);
}

// A null key gives the same result as a missing one. Two fields do not fall back to 0: the avatar
// is an empty optional and the colour is -1, so "not set" stays distinct from a stored 0.
TEST(UserModel, MissingAndNullFieldsTakeTheirDefaults) {
  const User empty = User::fromJson({});
  EXPECT_EQ(empty.id, 0);
  EXPECT_EQ(empty.login, "");
  EXPECT_FALSE(empty.avatarFile.has_value());
  EXPECT_EQ(empty.nameColor, -1);
  EXPECT_EQ(empty.lastSeen, 0);
  EXPECT_FALSE(empty.isRemote());

  const User nulls = User::fromJson(
      obj(R"({"id": null, "login": null, "avatar_file": null, "name_color": null, "online": null})"));
  EXPECT_EQ(nulls.id, 0);
  EXPECT_EQ(nulls.login, "");
  EXPECT_FALSE(nulls.avatarFile.has_value());
  EXPECT_EQ(nulls.nameColor, -1);
  EXPECT_FALSE(nulls.online);

  // Only the literal true is true; a hidden last-seen time stays negative.
  const User loose =
      User::fromJson(obj(R"({"online": 1, "admin": "true", "favorite": false, "last_seen": -1})"));
  EXPECT_FALSE(loose.online);
  EXPECT_FALSE(loose.admin);
  EXPECT_FALSE(loose.favorite);
  EXPECT_EQ(loose.lastSeen, -1);
}

TEST(UserModel, ATextFieldOfAnotherTypeFailsTheRead) {
  // Null is accepted for a text, but another type is not: a null login reads as "" while the
  // number 5 throws. Each literal has a single bad field, so each field is proved strict on its
  // own. The list holds char pointers, so the loop variable is a fresh QByteArray built on each
  // turn.
  for (const QByteArray json : {R"({"login": 5})", R"({"display_name": ["a"]})", R"({"bio": {}})",
                                R"({"server": true})", R"({"birthday": 19900401})"}) {
    EXPECT_THROW(User::fromJson(obj(json)), JsonTypeError) << json.constData();
  }
}

TEST(UserModel, WritesItsKeysInOrder) {
  User u;
  u.id = 42;
  u.login = "ann";
  u.displayName = "Ann \"A\"";
  u.customPhoto = true;
  u.admin = true;
  u.lastSeen = -1;
  // admin and customPhoto were set above, yet neither is in the bytes. The unset avatar is written
  // as null and not left out, whereas the empty server and the false favorite have no key at all.
  EXPECT_EQ(u.toJson().toBytes(),
            R"({"id":42,"login":"ann","address":"","display_name":"Ann \"A\"","bio":"","avatar_file":null,)"
            R"("last_seen":-1,"online":false,"birthday":"","name_color":-1})");

  u.avatarFile = 9;
  u.server = "https://far.example";
  u.favorite = true;
  const OrderedJson json = u.toJson();
  // Once they have values, server and favorite are added after the ten fixed keys, so the place of
  // those ten does not depend on them.
  EXPECT_EQ(json.keys(),
            QStringList({"id", "login", "address", "display_name", "bio", "avatar_file", "last_seen",
                         "online", "birthday", "name_color", "server", "favorite"}));
  EXPECT_EQ(json.value("avatar_file").toInteger(), 9);

  // Read back: the flags that are never written come back false.
  const User back = User::fromJson(obj(json.toBytes()));
  EXPECT_EQ(back.id, 42);
  EXPECT_EQ(back.displayName, "Ann \"A\"");
  EXPECT_EQ(back.avatarFile, 9);
  EXPECT_EQ(back.server, "https://far.example");
  EXPECT_TRUE(back.favorite);
  EXPECT_FALSE(back.admin);
  EXPECT_FALSE(back.customPhoto);
}

// ---- Message, FileRef, Reaction

TEST(MessageModel, ReadsAHistoryMessage) {
  // Several values are deliberately not in their plain form: duration 4200.7 must be cut to 4200,
  // the second reaction count "1" is a text, the second poll option has 1.9 votes and must give 1,
  // and the voter 5 must become the text "5".
  const Message m = Message::fromJson(obj(R"({
    "id": 901, "chat_id": 14, "sender_id": 7, "created_at": 1718000000000, "kind": "voice",
    "duration": 4200.7, "waveform": "AAECAw==", "meta": "", "text": "listen", "edited_at": 1718000005000,
    "reply_to": 880, "fwd_from": null, "flock_id": "f-1", "silent": true,
    "file": {"id": 33, "size": 20480, "name": "voice.ogg", "mime": "audio/ogg"},
    "reactions": [{"emoji": "👍", "count": 2, "mine": true}, {"emoji": "🔥", "count": "1"}],
    "poll": {"total": 3, "opts": [{"n": 2, "me": true, "v": ["ann", 5]}, {"n": 1.9}]}})"));
  EXPECT_EQ(m.id, 901);
  EXPECT_EQ(m.chatId, 14);
  EXPECT_EQ(m.senderId, 7);
  EXPECT_EQ(m.createdAt, 1718000000000LL);
  EXPECT_EQ(m.kind, "voice");
  EXPECT_EQ(m.duration, 4200);
  EXPECT_EQ(m.waveform, "AAECAw==");
  EXPECT_EQ(m.text, "listen");
  EXPECT_EQ(m.editedAt, 1718000005000LL);
  EXPECT_EQ(m.replyTo, 880);
  EXPECT_FALSE(m.fwdFrom.has_value());
  EXPECT_EQ(m.flockId, "f-1");
  EXPECT_TRUE(m.silent);
  // ASSERT leaves the test here if the file is absent, because the next lines dereference it. The
  // checks on the list sizes and on the poll below guard their indexes and dereferences in the
  // same way.
  ASSERT_TRUE(m.file.has_value());
  EXPECT_EQ(m.file->id, 33);
  EXPECT_EQ(m.file->size, 20480);
  EXPECT_EQ(m.file->name, "voice.ogg");
  EXPECT_EQ(m.file->mime, "audio/ogg");
  EXPECT_FALSE(m.file->sealed);
  ASSERT_EQ(m.reactions.size(), 2);
  EXPECT_EQ(m.reactions[0].emoji, "👍");
  EXPECT_EQ(m.reactions[0].count, 2);
  EXPECT_TRUE(m.reactions[0].mine);
  EXPECT_EQ(m.reactions[1].count, 1);
  EXPECT_FALSE(m.reactions[1].mine);
  ASSERT_TRUE(m.poll.has_value());
  EXPECT_EQ(m.poll->total, 3);
  ASSERT_EQ(m.poll->opts.size(), 2);
  EXPECT_EQ(m.poll->opts[0].voters, QStringList({"ann", "5"}));
  EXPECT_TRUE(m.poll->opts[0].me);
  EXPECT_EQ(m.poll->opts[1].votes, 1);
  EXPECT_FALSE(m.poll->opts[1].me);
  // Client-only fields start empty.
  EXPECT_FALSE(m.pending);
  EXPECT_FALSE(m.failed);
  EXPECT_FALSE(m.localPath || m.localBytes || m.thumb || m.audioPath);
  EXPECT_FALSE(m.retry);
  EXPECT_EQ(m.progress, 0);
}

TEST(MessageModel, DefaultsAndOptionalParts) {
  const Message empty = Message::fromJson({});
  EXPECT_EQ(empty.kind, "text");
  EXPECT_EQ(empty.text, "");
  EXPECT_FALSE(empty.replyTo.has_value());
  EXPECT_FALSE(empty.file.has_value());
  EXPECT_TRUE(empty.reactions.isEmpty());
  EXPECT_FALSE(empty.poll.has_value());

  const Message local;  // what the client stages itself starts the same way
  EXPECT_EQ(local.kind, "text");
  EXPECT_EQ(local.fileSize, 0);

  // Null stands for an empty list here, but an object or a text in its place fails the read, as
  // WrongTypesFailTheRead shows.
  EXPECT_TRUE(Message::fromJson(obj(R"({"reactions": null})")).reactions.isEmpty());
  // A poll that is not an object counts as no poll and does not throw, unlike a file or reactions
  // of the wrong type.
  EXPECT_FALSE(Message::fromJson(obj(R"({"poll": []})")).poll.has_value());
  EXPECT_FALSE(Message::fromJson(obj(R"({"poll": "yes"})")).poll.has_value());
  // An empty object is still a poll, with total 0 and no options, so has_value() tells "no result
  // sent" from "a result without votes".
  const Message emptyPoll = Message::fromJson(obj(R"({"poll": {}})"));
  ASSERT_TRUE(emptyPoll.poll.has_value());
  EXPECT_EQ(emptyPoll.poll->total, 0);
  EXPECT_TRUE(emptyPoll.poll->opts.isEmpty());
  EXPECT_FALSE(Message::fromJson(obj(R"({"file": null})")).file.has_value());
  // The optional ids take numeric texts too: "77" becomes 77, while null and a missing key leave
  // the optional empty.
  EXPECT_EQ(Message::fromJson(obj(R"({"fwd_from": "77"})")).fwdFrom, 77);
}

TEST(MessageModel, ASealedTextThatDoesNotOpenReadsAsTheLockText) {
  // kSealed contains no quote, backslash or control character, so it can be spliced between JSON
  // quotes without escaping.
  const Message m = Message::fromJson(obj("{\"text\":\"" + kSealed.toUtf8() + "\"}"));
  EXPECT_EQ(m.text, kLocked);
  // A chat title keeps its sealed form.
  const Chat c = Chat::fromJson(obj("{\"title\":\"" + kSealed.toUtf8() + "\"}"));
  EXPECT_EQ(c.title, kSealed);
  // The prefix counts just at the very start: "xlkenc1:" has it one letter in and stays as it is.
  // "lkenc1:" with nothing behind it still counts as sealed and is replaced, so a truncated text
  // does not reach the user raw.
  EXPECT_EQ(models::_readable("plain"), "plain");
  EXPECT_EQ(models::_readable("xlkenc1:"), "xlkenc1:");
  EXPECT_EQ(models::_readable("lkenc1:"), kLocked);
}

TEST(MessageModel, WrongTypesFailTheRead) {
  // In the second case kind is null, which is allowed, so the exception must come from text. The
  // cases with a nested file or reaction show that an error inside a part fails the whole message.
  const QByteArray cases[] = {
      R"({"text": 5})",           R"({"kind": null, "text": false})",
      R"({"kind": 1})",           R"({"waveform": [0, 1]})",
      R"({"meta": {"lat": 1}})",  R"({"flock_id": 9})",
      R"({"file": "33"})",        R"({"file": [33]})",
      R"({"file": {"name": 5}})", R"({"file": {"mime": false}})",
      R"({"reactions": {}})",     R"({"reactions": "👍"})",
      R"({"reactions": [1]})",    R"({"reactions": [{"emoji": 1}]})",
  };
  for (const QByteArray& json : cases)
    EXPECT_THROW(Message::fromJson(obj(json)), JsonTypeError) << json.constData();
  // Integers never fail.
  const Message m =
      Message::fromJson(obj(R"({"id": "x", "chat_id": [], "created_at": {}, "duration": true})"));
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.chatId, 0);
  EXPECT_EQ(m.createdAt, 0);
  EXPECT_EQ(m.duration, 0);
}

TEST(MessageModel, ReadsOnlyItsOwnNamesAndReportsTheFirstBadFieldInFieldOrder) {
  // Names that differ by case, length or one letter, and names beyond Latin-1, are not fields.
  const Message m = Message::fromJson(obj(R"({
    "ID": 5, "ids": 6, "i": 7, "chat_id ": 8, "texts": "no", "Text": "no", "tex": "no",
    "kinf": "photo", "sénder_id": 9, "中": 1, "": 2, "id": 11, "text": "yes"})"));
  // Each lookalike carries a value that would show up if it were taken for a field: "chat_id "
  // with its trailing blank would give chatId 8, and "sénder_id" would give senderId 9.
  EXPECT_EQ(m.id, 11);
  EXPECT_EQ(m.chatId, 0);
  EXPECT_EQ(m.senderId, 0);
  EXPECT_EQ(m.text, "yes");
  EXPECT_EQ(m.kind, "text");
  // Two bad fields: the one read first is named, whatever the order of the keys.
  for (const QByteArray& json :
       {QByteArray(R"({"waveform": 1, "flock_id": 2})"), QByteArray(R"({"flock_id": 2, "waveform": 1})")}) {
    // EXPECT_THROW cannot look at the message, so the exception is caught by hand, and ADD_FAILURE
    // covers the path where nothing is thrown. QJsonObject sorts its keys, which puts flock_id
    // before waveform in both inputs. An error that names waveform therefore shows that the reader
    // follows its own field order and not that of the object.
    try {
      Message::fromJson(obj(json));
      ADD_FAILURE() << json.constData();
    } catch (const JsonTypeError& e) {
      EXPECT_NE(QString::fromUtf8(e.what()).indexOf(QLatin1String("waveform")), -1) << e.what();
    }
  }
}

// Poll numbers are stricter than message numbers: a total of "3" as a text drops the poll, though
// the message's own integers accept such texts. The id is checked as well, to show that the rest
// of the message survives.
TEST(MessageModel, AMalformedPollResultReadsAsNoResult) {
  for (const QByteArray& json :
       {QByteArray(R"({"id": 4, "poll": {"total": "3"}})"),
        QByteArray(R"({"id": 4, "poll": {"opts": [{"n": "2"}]}})"),
        QByteArray(R"({"id": 4, "poll": {"opts": {}}})"), QByteArray(R"({"id": 4, "poll": {"opts": [1]}})"),
        QByteArray(R"({"id": 4, "poll": {"opts": [{"v": "ann"}]}})")}) {
    // Declared outside the macro so that the fields can still be checked after the assignment
    // inside EXPECT_NO_THROW.
    Message m;
    EXPECT_NO_THROW(m = Message::fromJson(obj(json))) << json.constData();
    EXPECT_EQ(m.id, 4) << json.constData();
    EXPECT_FALSE(m.poll.has_value()) << json.constData();
  }
  // A history page with such a message loads whole.
  const QList<Message> page = models::listOf<Message>(QJsonDocument::fromJson(R"([
      {"id": 1, "text": "hi"},
      {"id": 2, "kind": "poll", "poll": {"total": "many", "opts": [{"n": 1}]}},
      {"id": 3, "kind": "poll", "poll": {"total": 1, "opts": [{"n": 1}, {"n": "x"}]}},
      {"id": 4, "kind": "poll", "poll": {"total": 1, "opts": [{"n": 1, "me": true}]}}])")
                                                          .array());
  ASSERT_EQ(page.size(), 4);
  EXPECT_EQ(page[1].id, 2);
  EXPECT_FALSE(page[1].poll.has_value());
  EXPECT_FALSE(page[2].poll.has_value());
  ASSERT_TRUE(page[3].poll.has_value());
  EXPECT_EQ(page[3].poll->mine(), QList<int>({0}));
}

TEST(FileRefModel, SealedNamesAndTypes) {
  // A sealed name the server stored with its own guess of the type.
  const FileRef sealed = FileRef::fromJson(obj("{\"id\":5,\"size\":10,\"name\":\"" + kSealed.toUtf8() +
                                               "\",\"mime\":\"application/octet-stream\"}"));
  EXPECT_TRUE(sealed.sealed);
  EXPECT_EQ(sealed.name, kLocked);
  EXPECT_EQ(sealed.mime, "application/octet-stream");  // the unopened name has no extension
  EXPECT_EQ(FileRef::fromJson(obj("{\"name\":\"" + kSealed.toUtf8() + "\"}")).mime,
            "application/octet-stream");

  // A sealed name comes with sealed content: 35 bytes, a header and one tag.
  EXPECT_EQ(FileRef::fromJson(obj("{\"size\":67,\"name\":\"" + kSealed.toUtf8() + "\"}")).shownSize(), 35);
  // A sealed file shows its size less 32 bytes, as 67 - 32 = 35 above. Here 10 is smaller than
  // that overhead, so the stored size is shown instead of a negative one.
  EXPECT_EQ(sealed.shownSize(), 10) << "no sealed file is 10 bytes long";

  // The size is again 67 but is shown in full, because the subtraction depends on the sealed name
  // and not on the number. mimeForName would give video/quicktime for this name, so the unchanged
  // type shows that the name is not consulted.
  const FileRef plain =
      FileRef::fromJson(obj(R"({"name": "clip.MOV", "size": 67, "mime": "application/octet-stream"})"));
  EXPECT_FALSE(plain.sealed);
  EXPECT_EQ(plain.shownSize(), 67);
  EXPECT_EQ(plain.name, "clip.MOV");
  EXPECT_EQ(plain.mime, "application/octet-stream");  // a plain name keeps the stored type

  const FileRef none = FileRef::fromJson({});
  EXPECT_EQ(none.mime, "application/octet-stream");
  EXPECT_FALSE(none.sealed);
  EXPECT_FALSE(none.isImage());

  struct Case {
    const char* mime;
    bool image, gif, tgs;
  };
  // A parameter after the type leaves isImage() true but makes isGif() false: "image/gif; x" is an
  // image and not a GIF. An animated sticker is an application type, so it is not an image either.
  for (const Case c :
       {Case{"image/png", true, false, false}, Case{"image/gif", true, true, false},
        Case{"image/gif; x", true, false, false}, Case{"application/x-tgsticker", false, false, true},
        Case{"video/mp4", false, false, false}}) {
    FileRef f;
    f.mime = c.mime;
    EXPECT_EQ(f.isImage(), c.image) << c.mime;
    EXPECT_EQ(f.isGif(), c.gif) << c.mime;
    EXPECT_EQ(f.isTgs(), c.tgs) << c.mime;
  }
}

TEST(FileRefModel, SafeFileNames) {
  struct Case {
    QString name;
    QString expected;
  };
  // Separators and control characters are removed first and leading dots and blanks after that:
  // "../../etc/passwd" becomes "....etcpasswd" and then "etcpasswd". If nothing is left, the name
  // is "file". The row with 250 letters and ".bbbbbbbb.txt" has 263 bytes: 4 go to ".txt", the
  // stem is cut to 251, and the dot it then ends on is dropped. The zero character is added as a
  // QChar because inside a literal it would end the text.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"Отчёт 2024.docx", "Отчёт 2024.docx"},
      {"../../etc/passwd", "etcpasswd"},
      {"..\\..\\Windows\\win.ini", "Windowswin.ini"},
      {"/etc/shadow", "etcshadow"},
      {".bashrc", "bashrc"},
      {"...hidden.txt", "hidden.txt"},
      {" .profile", "profile"},
      {"a/../b.txt", "ab.txt"},
      {"..", "file"},
      {"./", "file"},
      {"....", "file"},
      {"", "file"},
      {"   ", "file"},
      {"\n\t", "file"},
      {QString("a") + QChar(0) + "b.txt", "ab.txt"},
      {"line\nbreak.txt", "linebreak.txt"},
      {"photo.jpg.", "photo.jpg."},
      {". .", "file"},
      {". .photo.jpg", "photo.jpg"},
      {" . . .x", "x"},
      {". ..", "file"},
      {".. . ...", "file"},
      {QString(250, 'a') + ".bbbbbbbb.txt", QString(250, 'a') + ".txt"},
      {QString(253, 'a') + "." + QString(300, 'c') + ".", QString(253, 'a') + "."},
  };
  for (const Case& c : cases) {
    const QString safe = models::safeFileName(c.name);
    EXPECT_EQ(safe, c.expected) << c.name.toStdString();
    // Two rules that hold for each result, whatever the table expects: no leading dot, which would
    // hide the file on Unix, and no "..", which names the parent folder.
    EXPECT_FALSE(safe.startsWith('.') || safe.contains("..")) << c.name.toStdString();
  }
  // The second argument replaces "file" as the name to use when nothing is left, here because both
  // characters are separators.
  EXPECT_EQ(models::safeFileName("//", "download"), "download");

  // Names too long to create are cut at a whole character, keeping the extension.
  const QString longName = QString(300, QChar(u'я')) + ".pdf";
  const QString cut = models::safeFileName(longName);
  EXPECT_LE(cut.toUtf8().size(), 255);
  EXPECT_TRUE(cut.endsWith(".pdf"));
  // The limit of 255 counts UTF-8 bytes, not characters. The extension takes 4 and leaves 251; "я"
  // takes 2 bytes, so 125 of them fit, which makes 254 bytes in all.
  EXPECT_EQ(cut.size(), 125 + 4);
  QString emoji;
  for (int i = 0; i < 100; ++i)
    emoji += QStringLiteral("😀");
  const QString cutEmoji = models::safeFileName(emoji);
  EXPECT_LE(cutEmoji.toUtf8().size(), 255);
  // An emoji is two QChars, and a cut between them would leave half a pair that has no valid UTF-8
  // form. At 4 bytes each, 63 of them fit in 252 bytes, so the size has to divide by 4.
  EXPECT_FALSE(cutEmoji.back().isHighSurrogate());
  EXPECT_EQ(cutEmoji.toUtf8().size() % 4, 0);

  // A cut that falls on blanks and dots ends on neither.
  struct Cut {
    QString name;
    QString expected;
  };
  // Trimming comes after the cut as well as before it. In the first row 255 bytes end in ". ", and
  // both are dropped, leaving 253 letters. In the third, ".txt" leaves 251 bytes for the stem;
  // those end in a blank, so 250 letters remain before the extension.
  const Cut cuts[] = {
      {QString(253, 'a') + ". " + QString(20, 'b'), QString(253, 'a')},
      {QString(254, 'a') + " ." + QString(20, 'b'), QString(254, 'a')},
      {QString(250, 'a') + " . . ." + QString(20, 'b') + ".txt", QString(250, 'a') + ".txt"},
      {QString(251, 'a') + ".." + QString(20, 'b') + ".txt", QString(251, 'a') + ".txt"},
  };
  for (const Cut& c : cuts) {
    const QString safe = models::safeFileName(c.name);
    EXPECT_EQ(safe, c.expected) << safe.toStdString();
    EXPECT_LE(safe.toUtf8().size(), 255);
  }

  FileRef f;
  f.name = "../x.png";
  EXPECT_EQ(f.safeName(), "x.png");
  f.name = "";
  EXPECT_EQ(f.safeName(), "file");
}

// ---- Chat

TEST(ChatModel, ReadsAChatListEntry) {
  // peer and last_message are nested objects in the same form as a server user and a history
  // message, so a change to either of those readers can also change how a chat list loads.
  const Chat c = Chat::fromJson(obj(R"({
    "id": 14, "type": "private", "title": "", "avatar_file": null, "member_count": 2, "role": "owner",
    "peer": {"id": 7, "login": "mira", "display_name": "Mira", "online": true},
    "last_message": {"id": 901, "chat_id": 14, "sender_id": 7, "text": "hi", "created_at": 1718000000000},
    "unread": 3, "last_read": 899, "peer_read": 901, "muted": true, "pinned": true, "archived": false,
    "marked_unread": true, "silent": true, "pin_order": 2, "secret": true, "broadcast": false,
    "sec_a": "pkA", "sec_b": "", "sec_init": 7, "sec_ttl": 86400, "sealed": true})"));
  EXPECT_EQ(c.id, 14);
  EXPECT_EQ(c.type, "private");
  EXPECT_FALSE(c.avatarFile.has_value());
  ASSERT_TRUE(c.peer.has_value());
  EXPECT_EQ(c.peer->login, "mira");
  EXPECT_EQ(c.memberCount, 2);
  EXPECT_EQ(c.role, "owner");
  ASSERT_TRUE(c.lastMessage.has_value());
  EXPECT_EQ(c.lastMessage->text, "hi");
  EXPECT_EQ(c.unread, 3);
  EXPECT_EQ(c.lastRead, 899);
  EXPECT_EQ(c.peerRead, 901);
  EXPECT_TRUE(c.muted && c.pinned && c.markedUnread && c.silent && c.secret && c.sealed);
  EXPECT_FALSE(c.archived || c.broadcast);
  EXPECT_EQ(c.pinOrder, 2);
  EXPECT_EQ(c.secA, "pkA");
  EXPECT_EQ(c.secInit, 7);
  EXPECT_EQ(c.secTtl, 86400);
  // The role decides this: "owner" here and "admin" in the next test give true, and the default
  // "member" gives false.
  EXPECT_TRUE(c.canAdmin());
  EXPECT_FALSE(c.isSaved());
  EXPECT_FALSE(c.isBlank());
}

TEST(ChatModel, DefaultsGettersAndWrongTypes) {
  const Chat empty = Chat::fromJson({});
  EXPECT_EQ(empty.type, "private");
  EXPECT_EQ(empty.role, "member");
  EXPECT_FALSE(empty.canAdmin());
  EXPECT_TRUE(empty.isBlank());
  EXPECT_FALSE(empty.peer.has_value());
  EXPECT_FALSE(empty.lastMessage.has_value());

  EXPECT_TRUE(Chat::fromJson(obj(R"({"type": "saved"})")).isSaved());
  EXPECT_TRUE(Chat::fromJson(obj(R"({"role": "admin"})")).canAdmin());
  // Each of these four chats differs from a blank one in a single point, so each condition is
  // shown to be enough by itself.
  EXPECT_FALSE(Chat::fromJson(obj(R"({"type": "group"})")).isBlank());
  EXPECT_FALSE(Chat::fromJson(obj(R"({"pinned": true})")).isBlank());
  EXPECT_FALSE(Chat::fromJson(obj(R"({"secret": true})")).isBlank());
  EXPECT_FALSE(Chat::fromJson(obj(R"({"last_message": {"id": 1}})")).isBlank());

  // The peer with a numeric login and the last message with a list as text show that an error in a
  // nested part is passed up and not turned into an absent part.
  for (const QByteArray json :
       {R"({"title": 1})", R"({"type": null, "role": 2})", R"({"peer": 7})", R"({"peer": {"login": 7}})",
        R"({"last_message": "hi"})", R"({"last_message": {"text": []}})", R"({"sec_a": false})"}) {
    EXPECT_THROW(Chat::fromJson(obj(json)), JsonTypeError) << json.constData();
  }
}

// A list is read as a whole or not at all. One entry with a numeric title, or one that is not an
// object, throws away the good entries with it, so callers must be ready for the exception and not
// for a shorter list.
TEST(ChatModel, AWholeListFailsOnOneBadEntry) {
  const QJsonValue good = QJsonDocument::fromJson(R"([{"id": 1}, {"id": 2, "type": "group"}])").array();
  const QList<Chat> chats = models::listOf<Chat>(good);
  ASSERT_EQ(chats.size(), 2);
  EXPECT_EQ(chats[1].type, "group");
  EXPECT_THROW(models::listOf<Chat>(QJsonDocument::fromJson(R"([{"id": 1}, {"title": 5}])").array()),
               JsonTypeError);
  EXPECT_THROW(models::listOf<Chat>(QJsonDocument::fromJson(R"([{"id": 1}, 2])").array()), JsonTypeError);
  EXPECT_THROW(models::listOf<Chat>(QJsonDocument::fromJson(R"({"id": 1})").object()), JsonTypeError);
  // A default QJsonValue is null. A missing list is an error here, whereas null for the reactions
  // of a message means an empty list.
  EXPECT_THROW(models::listOf<Chat>(QJsonValue()), JsonTypeError);
}

// ---- ChatFolder

TEST(ChatFolderModel, ReadsAndWritesInOrder) {
  // The 15.8 in include is cut to 15 and is written back as 15, so reading and writing a folder
  // can change numbers that were not whole.
  const ChatFolder f = ChatFolder::fromJson(obj(R"({"id": 3, "name": "Work", "icon": "briefcase",
    "position": 1, "rules": {"types": ["groups"], "exclude": ["muted"], "include": [14, 15.8], "never": [9]}})"));
  EXPECT_EQ(f.id, 3);
  EXPECT_EQ(f.name, "Work");
  EXPECT_EQ(f.icon, "briefcase");
  EXPECT_EQ(f.position, 1);
  EXPECT_EQ(f.types, QStringList{"groups"});
  EXPECT_EQ(f.exclude, QStringList{"muted"});
  EXPECT_EQ(f.include, (QList<qint64>{14, 15}));
  EXPECT_EQ(f.never, QList<qint64>{9});
  EXPECT_EQ(f.toJson().toBytes(),
            R"({"id":3,"name":"Work","icon":"briefcase","position":1,)"
            R"("rules":{"types":["groups"],"exclude":["muted"],"include":[14,15],"never":[9]}})");

  ChatFolder fresh;  // made on the client, not yet saved
  fresh.position = 4;
  // The unsaved folder leaves out the id key and does not write 0, while its four empty rule lists
  // are still written as [].
  EXPECT_FALSE(fresh.toJson().contains("id"));
  EXPECT_EQ(
      fresh.toJson().toBytes(),
      R"({"name":"","icon":"folder","position":4,"rules":{"types":[],"exclude":[],"include":[],"never":[]}})");
}

TEST(ChatFolderModel, MissingRulesAndWrongTypes) {
  // No rules, null rules and a null list inside the rules all give empty lists. Wrong types do
  // throw, as the next loop shows.
  for (const QByteArray& json :
       {QByteArray("{}"), QByteArray(R"({"rules": null})"), QByteArray(R"({"rules": {"types": null}})")}) {
    const ChatFolder f = ChatFolder::fromJson(obj(json));
    EXPECT_EQ(f.id, 0) << json.constData();
    EXPECT_EQ(f.icon, "folder");
    EXPECT_TRUE(f.types.isEmpty() && f.exclude.isEmpty() && f.include.isEmpty() && f.never.isEmpty());
  }
  // Ids inside the rule lists are stricter than other ids: the text "14" and null throw here,
  // though a top-level id would read them as 14 and 0.
  for (const QByteArray json :
       {R"({"rules": []})", R"({"rules": {"include": ["14"]}})", R"({"rules": {"never": [null]}})",
        R"({"rules": {"types": "groups"}})", R"({"rules": {"include": 14}})", R"({"name": 1})"}) {
    EXPECT_THROW(ChatFolder::fromJson(obj(json)), JsonTypeError) << json.constData();
  }
}

TEST(ChatFolderModel, MatchesByTheFirstRuleThatApplies) {
  // unread defaults to 1 so that the "read" exclusion does not catch a chat by accident. Cases
  // about that rule pass 0.
  auto chat = [](qint64 id, const char* type, qint64 unread = 1) {
    Chat c;
    c.id = id;
    c.type = type;
    c.unread = unread;
    return c;
  };
  // The settings overlap on purpose to show which rule wins. Chat 60 is in both include and never
  // and stays out. Chat 50 gets in as a saved chat, a type not listed, but stays out when muted.
  // So never and exclude beat include, and include beats types. The folder says "groups" where the
  // chat type is "group".
  ChatFolder folder;
  folder.types = {"private", "groups"};
  folder.exclude = {"archived", "muted", "read"};
  folder.include = {50, 60};
  folder.never = {60};

  struct Case {
    const char* what;
    Chat chat;
    bool expected;
  };
  Chat archived = chat(1, "private");
  archived.archived = true;
  Chat muted = chat(2, "group");
  muted.muted = true;
  Chat markedUnread = chat(3, "private", 0);
  markedUnread.markedUnread = true;
  Chat includedMuted = chat(50, "group");
  includedMuted.muted = true;
  const Case cases[] = {
      {"private", chat(1, "private"), true},
      {"group", chat(2, "group"), true},
      {"saved not in types", chat(4, "saved"), false},
      {"archived excluded", archived, false},
      {"muted excluded", muted, false},
      {"read excluded", chat(3, "private", 0), false},
      {"marked unread is not read", markedUnread, true},
      {"included saved chat", chat(50, "saved"), true},
      {"exclusion beats include", includedMuted, false},
      {"never beats include", chat(60, "private"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(folder.matches(c.chat), c.expected) << c.what;

  ChatFolder saved;
  saved.types = {"saved"};
  EXPECT_TRUE(saved.matches(chat(1, "saved", 0)));
  EXPECT_FALSE(saved.matches(chat(1, "private")));
  // A folder without rules matches nothing here: an empty list of types does not mean every type.
  EXPECT_FALSE(ChatFolder().matches(chat(1, "private")));
}

// ---- Scheduled, ServerInfo, CallRecord, Member, Account

TEST(ScheduledModel, TakesAnyTypeAsText) {
  // These texts accept any JSON type where those of a message would throw: 3 becomes "3", true
  // becomes "true" and a list becomes its compact JSON. Null still gives an empty text and not
  // "null".
  const Scheduled s = Scheduled::fromJson(
      obj(R"({"id": 5, "chat_id": "14", "send_at": 1718003600000, "status": 3, "error": null,
              "kind": true, "text": 12.5, "file_name": ["a"]})"));
  EXPECT_EQ(s.id, 5);
  EXPECT_EQ(s.chatId, 14);
  EXPECT_EQ(s.sendAt, 1718003600000LL);
  EXPECT_EQ(s.status, "3");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.kind, "true");
  EXPECT_EQ(s.text, "12.5");
  EXPECT_EQ(s.fileName, "[\"a\"]");

  const Scheduled empty = Scheduled::fromJson({});
  EXPECT_EQ(empty.status, "pending");
  EXPECT_EQ(empty.kind, "text");
  EXPECT_FALSE(empty.failed());
  EXPECT_TRUE(Scheduled::fromJson(obj(R"({"status": "failed", "error": "chat gone"})")).failed());
  // The text of a scheduled message goes through the same lock step as that of a message, so a
  // sealed draft shows the lock text.
  EXPECT_EQ(Scheduled::fromJson(obj("{\"text\":\"" + kSealed.toUtf8() + "\"}")).text, kLocked);
}

TEST(SmallModels, ServerInfoCallRecordAndMember) {
  const ServerInfo info = ServerInfo::fromJson(obj(
      R"({"name": "Home", "registration_mode": "invite", "version": "2.4.1", "public_url": "https://home.example",
          "max_upload_mb": "200"})"));
  EXPECT_EQ(info.name, "Home");
  EXPECT_EQ(info.registrationMode, "invite");
  EXPECT_EQ(info.version, "2.4.1");
  EXPECT_EQ(info.publicUrl, "https://home.example");
  EXPECT_EQ(info.maxUploadMb, 200);
  EXPECT_EQ(ServerInfo::fromJson({}).registrationMode, "closed");
  // A version sent as the number 2.4 throws, while max_upload_mb above may come as a text: the
  // leniency covers integers, not texts.
  EXPECT_THROW(ServerInfo::fromJson(obj(R"({"version": 2.4})")), JsonTypeError);

  const CallRecord call = CallRecord::fromJson(obj(R"({"caller": 7, "started_at": 1718000000000,
      "answered_at": 0, "ended_at": 1718000060000, "video": true, "end_reason": "hangup", "peer": {"id": 7}})"));
  EXPECT_EQ(call.caller, 7);
  EXPECT_EQ(call.endedAt - call.startedAt, 60000);
  EXPECT_EQ(call.answeredAt, 0);
  EXPECT_TRUE(call.video);
  EXPECT_EQ(call.endReason, "hangup");
  ASSERT_TRUE(call.peer.has_value());
  EXPECT_EQ(call.peer->id, 7);
  EXPECT_FALSE(CallRecord::fromJson({}).peer.has_value());

  const Member member = Member::fromJson(obj(R"({"user": {"id": 9, "login": "bo"}, "role": "admin"})"));
  EXPECT_EQ(member.user.login, "bo");
  EXPECT_EQ(member.role, "admin");
  // The user is required but may be an empty object; the role is optional. Without a user, or with
  // null or a number in its place, the read throws, unlike the optional peer of a call.
  EXPECT_EQ(Member::fromJson(obj(R"({"user": {}})")).role, "member");
  EXPECT_THROW(Member::fromJson(obj(R"({"role": "admin"})")), JsonTypeError);
  EXPECT_THROW(Member::fromJson(obj(R"({"user": null})")), JsonTypeError);
  EXPECT_THROW(Member::fromJson(obj(R"({"user": 9})")), JsonTypeError);
}

TEST(AccountModel, ReadsWritesAndKeys) {
  // Written in exactly the key order and spelling of the writer, with null and -1 for the unset
  // fields, because the bytes are compared after a read and a write. A new key in the user writer
  // has to be added here too.
  const QByteArray stored =
      R"({"server":"https://home.example:8470","token":"tok-1","user":{"id":42,"login":"ann","address":"",)"
      R"("display_name":"Ann","bio":"","avatar_file":null,"last_seen":0,"online":false,"birthday":"",)"
      R"("name_color":-1},"server_name":"Home"})";
  const Account a = Account::fromJson(obj(stored));
  EXPECT_EQ(a.server, "https://home.example:8470");
  EXPECT_EQ(a.token, "tok-1");
  EXPECT_EQ(a.user.id, 42);
  EXPECT_EQ(a.serverName, "Home");
  // The key joins the user id and the server address, port included, so the same id on two servers
  // gives two different keys.
  EXPECT_EQ(a.key(), "42@https://home.example:8470");
  EXPECT_EQ(a.toJson().toBytes(), stored);
  EXPECT_EQ(a.toJson().keys(), QStringList({"server", "token", "user", "server_name"}));

  EXPECT_EQ(Account::fromJson(obj(R"({"server": "s", "token": "t", "user": {}})")).serverName, "");
  // server, token and user must each be present with the right type, and a null token does not
  // pass as an empty one. The line above shows that server_name is the part that may be missing.
  for (const QByteArray json :
       {R"({"server": "s", "user": {}})", R"({"token": "t", "user": {}})", R"({"server": "s", "token": "t"})",
        R"({"server": "s", "token": null, "user": {}})", R"({"server": "s", "token": 5, "user": {}})",
        R"({"server": "s", "token": "t", "user": []})"}) {
    EXPECT_THROW(Account::fromJson(obj(json)), JsonTypeError) << json.constData();
  }
}

// ---- File types by name

TEST(FileTypes, MimeForName) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // "F" is the fallback passed in, so it marks names with no known type. The text after the last
  // dot decides, in either case: "archive.tar.gz" is judged by "gz" and falls back, "trailing."
  // has nothing there, and ".png" still counts as an extension.
  const Case cases[] = {
      {"photo.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"x.png", "image/png"},
      {"x.gif", "image/gif"},
      {"x.webp", "image/webp"},
      {"x.heic", "image/heic"},
      {"x.heif", "image/heif"},
      {"x.bmp", "image/bmp"},
      {"clip.MOV", "video/quicktime"},
      {"x.mp4", "video/mp4"},
      {"x.m4v", "video/mp4"},
      {"x.webm", "video/webm"},
      {"x.3gp", "video/3gpp"},
      {"x.mkv", "video/x-matroska"},
      {"x.m4a", "audio/mp4"},
      {"x.aac", "audio/aac"},
      {"x.flac", "audio/flac"},
      {"x.aif", "audio/aiff"},
      {"x.aiff", "audio/aiff"},
      {"x.opus", "audio/ogg"},
      {"x.oga", "audio/ogg"},
      {"x.ogg", "audio/ogg"},
      {"x.mp3", "audio/mpeg"},
      {"x.wav", "audio/wav"},
      {"x.pdf", "application/pdf"},
      {"sticker.tgs", "application/x-tgsticker"},
      {"archive.tar.gz", "F"},
      {"archive", "F"},
      {"trailing.", "F"},
      {".png", "image/png"},
      {"", "F"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(models::mimeForName(c.name, "F"), c.expected) << c.name;
}

TEST(FileTypes, MediaExt) {
  struct Case {
    const char* name;
    const char* mime;
    const char* expected;
  };
  // The extension of the name wins if it is usable, in lower case: "Clip.MOV" gives mov despite
  // its general type. One that is too long, a single letter, or has an underscore is passed over
  // and the type decides, trimmed and without parameters: "audio/x-wav; rate=8000" gives wav. If
  // neither helps, the answer is mp4, even for image/png.
  const Case cases[] = {
      {"song.flac", "audio/flac", "flac"},
      {"Clip.MOV", "application/octet-stream", "mov"},
      {"a.3gp", "", "3gp"},
      {"noext", "audio/x-wav; rate=8000", "wav"},
      {"a.verylongext", "image/png", "mp4"},
      {"a.x", "video/webm", "webm"},
      {"a.m_4", "audio/mpeg", "mp3"},
      {"", "video/quicktime", "mov"},
      {"", " video/x-m4v ", "m4v"},
      {"", "audio/mp4", "m4a"},
      {"", "audio/x-m4a", "m4a"},
      {"", "audio/aac", "m4a"},
      {"", "audio/webm", "webm"},
      {"", "audio/wav", "wav"},
      {"", "audio/ogg; codecs=opus", "ogg"},
      {"", "video/mp4", "mp4"},
      {"", "application/octet-stream", "mp4"},
  };
  for (const Case& c : cases) {
    FileRef f;
    f.name = c.name;
    f.mime = c.mime;
    EXPECT_EQ(models::mediaExt(f), c.expected) << c.name << " " << c.mime;
  }
}

// ---- Poll and link preview readers

TEST(PollReader, CountsVotesAndVoters) {
  // The reader returns an optional, and value() throws if the poll was refused, which fails the
  // test. Votes are cut to whole numbers, 2.9 to 2, and "me" must be the literal true, so 1 does
  // not count.
  const PollView p =
      PollView::fromJson(
          obj(R"({"total": 5.7, "opts": [{"n": 2.9, "me": 1, "v": [null, true, "ann", {"a": 1}]}, {}]})"))
          .value();
  EXPECT_EQ(p.total, 5);
  ASSERT_EQ(p.opts.size(), 2);
  EXPECT_EQ(p.opts[0].votes, 2);
  EXPECT_FALSE(p.opts[0].me);
  // A null voter becomes the text "null" and keeps its place in the list, whereas null texts of a
  // scheduled message become empty.
  EXPECT_EQ(p.opts[0].voters, QStringList({"null", "true", "ann", "{\"a\":1}"}));
  EXPECT_EQ(p.opts[1].votes, 0);
  EXPECT_TRUE(p.opts[1].voters.isEmpty());
}

TEST(LinkPreviewReader, TextsAndImage) {
  // The title 42 is taken as the text "42" and does not throw, so an odd title does not cost the
  // whole preview. The image data is base64 in the JSON and plain bytes in the model.
  const LinkPreview p = LinkPreview::fromJson(obj(R"({"url": "https://a.example/x", "site": "A", "title": 42,
      "image": {"data": "iVBORw0KGgo=", "mime": "image/png"}})"));
  EXPECT_EQ(p.url, "https://a.example/x");
  EXPECT_EQ(p.site, "A");
  EXPECT_EQ(p.title, "42");
  EXPECT_EQ(p.description, "");
  ASSERT_TRUE(p.image.has_value());
  EXPECT_EQ(*p.image, QByteArray::fromHex("89504e470d0a1a0a"));

  // Six ways in which an image can be unusable: a bare text, no data, empty data, text that is not
  // base64, a number and null. Each gives a preview without an image and no exception.
  for (const QByteArray json :
       {R"({"image": "iVBORw0KGgo="})", R"({"image": {}})", R"({"image": {"data": ""}})",
        R"({"image": {"data": "not base64!"}})", R"({"image": {"data": 5}})", R"({"image": null})"}) {
    EXPECT_FALSE(LinkPreview::fromJson(obj(json)).image.has_value()) << json.constData();
  }
}

// ---- The ordered writer

TEST(OrderedJsonWriter, KeepsOrderAndEscapes) {
  OrderedJson o = OrderedJson::object();
  // insert() returns the object itself, so calls can be chained. nullptr is written as null.
  o.insert("z", 1).insert("a", "x").insert("m", nullptr).insert("b", true).insert("r", 0.5);
  o.insert("a", "replaced");  // keeps its place
  OrderedJson list = OrderedJson::array();
  list.append(1).append("two").append(OrderedJson::object()).append(OrderedJson::array());
  o.insert("list", list);
  o.insert("text", QString("q\"b\\s/\n\r\t\b\f") + QChar(1) + QChar(0x1f) + "é😀");
  // kMax must come out digit for digit, which a detour through double would spoil. JSON has no
  // NaN, so it is written as null.
  o.insert("big", kMax).insert("nan", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(o.toBytes(),
            QByteArray(R"({"z":1,"a":"replaced","m":null,"b":true,"r":0.5,"list":[1,"two",{},[]],)"
                       R"("text":"q\"b\\s/\n\r\t\b\f\u0001\u001fé😀","big":9223372036854775807,)"
                       R"("nan":null})"));
  EXPECT_EQ(o.keys(), QStringList({"z", "a", "m", "b", "r", "list", "text", "big", "nan"}));

  // The text reads back as the same value.
  const QJsonObject back = obj(o.toBytes());
  EXPECT_EQ(back.value("text").toString(), o.value("text").toString());
  EXPECT_EQ(back.value("big").toInteger(), kMax);
  // Comparing Qt values ignores the order of keys, so this checks the content alone; the order was
  // checked on the bytes above.
  EXPECT_EQ(QJsonValue(back), o.toJsonValue());
}

TEST(OrderedJsonWriter, IndentsByTwoSpacesAndKeepsEmptiesShort) {
  OrderedJson inner = OrderedJson::object();
  inner.insert("id", 1).insert("file", nullptr);
  OrderedJson list = OrderedJson::array();
  list.append(inner).append(OrderedJson::array()).append(OrderedJson::object());
  OrderedJson o = OrderedJson::object();
  o.insert("b", "x").insert("a", list).insert("e", OrderedJson::array());
  // "b" stays ahead of "a", so insertion order holds in this form too. Each level adds two spaces,
  // empty lists and objects stay on one line at any depth, and the text ends without a newline.
  EXPECT_EQ(o.toIndented(), QByteArray("{\n"
                                       "  \"b\": \"x\",\n"
                                       "  \"a\": [\n"
                                       "    {\n"
                                       "      \"id\": 1,\n"
                                       "      \"file\": null\n"
                                       "    },\n"
                                       "    [],\n"
                                       "    {}\n"
                                       "  ],\n"
                                       "  \"e\": []\n"
                                       "}"));
  EXPECT_EQ(QJsonValue(obj(o.toIndented())), o.toJsonValue());
  EXPECT_EQ(OrderedJson(5).toIndented(), "5");
}

TEST(OrderedJsonWriter, TakesQtJsonValues) {
  // The literal has "b" before "a", but QJsonObject sorts its keys, so the OrderedJson starts with
  // "a", just as Qt's own text does. An order that matters has to be built with insert() and
  // cannot be recovered from a Qt object.
  const QJsonObject qt = obj(R"({"b": [1, 2.5, "x", null, false], "a": {"d": 1, "c": 9007199254740993}})");
  const OrderedJson o(qt);
  EXPECT_EQ(o.toBytes(), compact(qt));
  EXPECT_EQ(o.value("a").value("c").toInteger(), 9007199254740993LL);

  OrderedJson body = OrderedJson::object();
  // An empty optional keeps its key and is written as null. A caller that wants the key left out
  // must not insert it.
  body.insert("text", "hi").insert("meta", qt).insert("reply_to", std::optional<qint64>());
  EXPECT_EQ(body.toBytes(), "{\"text\":\"hi\",\"meta\":" + compact(qt) + ",\"reply_to\":null}");
  // A default OrderedJson is null and not an empty object, so code that builds a body has to start
  // from object() or array().
  EXPECT_TRUE(OrderedJson().isNull());
  EXPECT_EQ(OrderedJson().toBytes(), "null");
}
