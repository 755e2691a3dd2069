/*
 * Fills a Store with people, chats, messages and drawn pictures, adding each record through the
 * store and then moving its time back or onto a fixed timeline. The people come first, because
 * chats and messages refer to them by user id. The sealed group takes its members from the users
 * already present, and the media chat builds on the plain media messages and carries on from their
 * last minute.
 */
#include "server/seed.h"

#include <QBuffer>
#include <QImage>
#include <QJsonObject>
#include <QPainter>

#include "base/clock.h"
#include "core/seal.h"
#include "server/voice_seed.h"

namespace lk::test::seed {

namespace {

constexpr char kPassword[] = "larkspur";
constexpr qint64 kMinute = 60 * 1000;
constexpr qint64 kLongStep = 45 * 1000;

struct Line {
  int from;  // index into the people
  qint64 minutesAgo;
  const char* text;
};

// A line's `from` is a position in ids, not a user id, so ids must keep the order of the people.
// Lines are written oldest first, so that the order of adding agrees with the times: 180 and then
// 175 minutes ago.
void say(Store& store, const Chat& chat, const QList<int>& ids, std::initializer_list<Line> lines) {
  for (const Line& l : lines) {
    Message& m = store.addMessage(chat.id, ids[l.from], QString::fromUtf8(l.text));
    m.createdAt = clock::now() - l.minutesAgo * kMinute;
  }
}

// A PNG of a sun over a plain ground.
QByteArray picture(QColor ground, QColor sun, QPoint at) {
  QImage image(320, 240, QImage::Format_RGB32);
  image.fill(ground);
  {
    // The painter's own scope ends the painting before the image is encoded below.
    QPainter p(&image);
    p.setBrush(sun);
    // The point is the centre and 40 the radius both ways, so the sun is 80 pixels across.
    p.drawEllipse(at, 40, 40);
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

}  // namespace

QList<Login> demo(Store& store) {
  store.info.name = QStringLiteral("Larkspur Dev");
  const QList<Login> people = {
      {"alice", kPassword, "Alice Moss"},
      {"bob", kPassword, "Bob Reed"},
      {"carol", kPassword, "Carol Finch"},
      {"dave", kPassword, "Dave Stone"},
  };
  // Runs parallel to people: position 0 is Alice and 3 is Dave, which the lines below rely on.
  QList<int> ids;
  for (const Login& p : people)
    ids.append(store.addUser(p.login, p.password, p.name).id);
  store.user(ids[1])->online = true;
  store.user(ids[2])->bio = QStringLiteral("Seeds, soil and weather.");

  const Chat& bob = store.addChat("private", {ids[0], ids[1]});
  say(store, bob, ids,
      {{1, 180, "Morning! Are you coming to the allotment today?"},
       {0, 175, "Yes, after lunch. Shall I bring the spare trowel?"},
       {1, 170, "Please do. And the seed tray."},
       {0, 12, "On my way 🌱"}});

  const Chat& carol = store.addChat("private", {ids[0], ids[2]});
  // Voice messages and a track with sound made now, before the chat's texts.
  voice::seedPlayable(store, carol.id, ids[0], ids[2], clock::now() - 60 * 30 * kMinute);
  // The sounds were given a time 30 hours back; these texts are 26 and 25 hours old and so follow
  // them.
  say(store, carol, ids,
      {{2, 60 * 26, "The frost warning is on for tonight."}, {0, 60 * 25, "Thanks, covering the beds."}});

  const Chat& club = store.addChat("group", {ids[0], ids[1], ids[2], ids[3]}, QStringLiteral("Garden club"));
  say(store, club, ids,
      {{3, 90, "Meeting moved to Thursday."}, {2, 80, "Works for me."}, {1, 45, "I'll bring tea."}});

  const Chat& saved = store.addChat("saved", {ids[0]});
  say(store, saved, ids, {{0, 300, "Buy more twine"}});
  return people;
}

int sealedGroup(Store& store, const QString& sealId, const QByteArray& key) {
  // Seal::close below gets only the id, so the key has to be registered under it first.
  Seal::keys().set(sealId, key);
  store.fed.insert(QStringLiteral("seal_id"), sealId);
  store.fed.insert(QStringLiteral("seal_key"), QString::fromLatin1(key.toBase64()));
  QList<int> ids;
  for (const auto& [id, user] : store.users)
    ids.append(id);
  // Fixes who speaks whatever order the store walks its users in: position 0 is the lowest id, 1
  // the next.
  std::sort(ids.begin(), ids.end());
  const Chat& chat = store.addChat("group", ids, QStringLiteral("Sealed shed"));
  // Looked up again because the reference from addChat is held as const.
  store.chat(chat.id)->extra.insert(QStringLiteral("sealed"), true);
  const struct {
    int from;
    qint64 minutesAgo;
    const char* text;
  } lines[] = {{1, 600, "The shed key is under the blue pot."}, {0, 590, "Got it, thanks."}};
  for (const auto& l : lines) {
    // value() gives 0 for a position past the end, so a store with too few users does not read out
    // of range.
    Message& m = store.addMessage(chat.id, ids.value(l.from), Seal::close(sealId, QString::fromUtf8(l.text)));
    m.createdAt = clock::now() - l.minutesAgo * kMinute;
  }
  return chat.id;
}

QList<int> manyChats(Store& store, int userId, int count, int longCount, int longLength) {
  QList<int> longOnes;
  const QString text = QStringLiteral(
      "Morning! Are you coming to the allotment today? Bring the spare trowel, the seed tray and the "
      "twine, the frost warning is on for tonight and the beds want covering before dark. ");
  int lastPeople = 0;
  for (int i = 1; i <= count; ++i) {
    const int other =
        store.addUser(QStringLiteral("person%1").arg(i), kPassword, QStringLiteral("Person Number %1").arg(i))
            .id;
    // Chat 10 is a group of the user, person 10 and person 9, the one made in the round before.
    const bool group = i % 10 == 0;
    const Chat& chat = group ? store.addChat("group", {userId, other, lastPeople > 0 ? lastPeople : other},
                                             QStringLiteral("Group %1").arg(i))
                             : store.addChat("private", {userId, other});
    lastPeople = other;
    // Chat i ends i minutes ago, so the first chats are the newest and longOnes fills newest
    // first.
    const qint64 last = clock::now() - qint64(i) * kMinute;
    // The closing message below makes up the full length: 1000 means 999 earlier ones, the oldest
    // 999 * 45 s before the last. Odd k is the user's, so the nearest earlier message (k = 1) is
    // the user's and the closing one the other's. With a length of 1 nothing is earlier and the
    // chat's id is not returned.
    const int earlier = i <= longCount ? longLength - 1 : 0;
    if (earlier > 0) longOnes.append(chat.id);
    for (int k = earlier; k >= 1; --k) {
      Message& m = store.addMessage(chat.id, k % 2 ? userId : other,
                                    QStringLiteral("Earlier message %1 of chat %2").arg(longLength - k).arg(i));
      m.createdAt = last - qint64(k) * kLongStep;
    }
    Message& m = store.addMessage(chat.id, other, text + QString::number(i));
    m.createdAt = last;
  }
  return longOnes;
}

QList<int> mediaMessages(Store& store, int chatId, int from, int to, const QByteArray& mp4, qint64 at) {
  QList<int> ids;
  qint64 when = at;
  // Each call takes the next minute and appends its id, so the order of the calls sets both the
  // times and the returned list. A zero duration or an empty meta leaves its key out, as for the
  // unanswered calls.
  auto add = [&](int sender, const QString& kind, std::optional<int> fileId, qint64 duration,
                 const QString& meta) {
    Message& m = store.addMessage(chatId, sender, QString());
    m.kind = kind;
    m.createdAt = when;
    when += kMinute;
    if (fileId) m.extra.insert("file", store.files.at(*fileId).toJson());
    if (duration) m.extra.insert("duration", duration);
    if (!meta.isEmpty()) m.extra.insert("meta", meta);
    ids.append(m.id);
  };

  const QByteArray png = picture(QColor(70, 130, 90), QColor(230, 200, 80), QPoint(220, 80));
  add(from, "photo", store.addFile(png, "garden.png", "image/png", from).id, 0, {});
  add(from, "video", store.addFile(mp4, "clip.mp4", "video/mp4", from).id, 500, {});
  add(from, "round", store.addFile(mp4, "round.mp4", "video/mp4", from).id, 500, {});
  add(from, "call", std::nullopt, 0, "video,declined");
  add(to, "call", std::nullopt, 0, "audio");
  add(from, "call", std::nullopt, 65'000, "audio");
  return ids;
}

int mediaChat(Store& store, int me, int other, const QByteArray& mp4, qint64 at) {
  const int chatId = store.addChat("private", {me, other}).id;
  const QList<int> media = mediaMessages(store, chatId, other, me, mp4, at);
  // The six media messages took minutes 0 to 5, so the album starts at minute 6, its video is at 9
  // and the voice messages are at 10 and 11.
  qint64 when = at + media.size() * kMinute;
  auto stamp = [&](Message& m) {
    m.createdAt = when;
    when += kMinute;
    return &m;
  };
  const struct {
    const char* name;
    QColor ground, sun;
    QPoint at;
  } photos[] = {
      {"beds.png", QColor(110, 80, 50), QColor(250, 230, 120), QPoint(80, 70)},
      {"pond.png", QColor(40, 90, 150), QColor(240, 240, 240), QPoint(250, 60)},
      {"hedge.png", QColor(30, 100, 40), QColor(250, 170, 60), QPoint(160, 120)},
  };
  for (const auto& p : photos) {
    const File& f = store.addFile(picture(p.ground, p.sun, p.at), p.name, "image/png", other);
    Message* m = stamp(store.addMessage(chatId, other, QString()));
    m->kind = QStringLiteral("photo");
    m->extra.insert("file", f.toJson());
    m->extra.insert("meta", QStringLiteral("album:allotment"));
  }
  {
    const File& f = store.addFile(mp4, "walk.mp4", "video/mp4", other);
    Message* m = stamp(store.addMessage(chatId, other, QString()));
    m->kind = QStringLiteral("video");
    m->extra.insert("file", f.toJson());
    m->extra.insert("duration", 500);
    m->extra.insert("meta", QStringLiteral("album:allotment"));
  }
  // Opus when it can be made here, else WAV.
  for (const int from : {other, me}) {
    QByteArray sound = voice::encoded(QStringLiteral("ogg"), 2400);
    // Remembered before the fallback fills sound, because the file name and type below must match
    // the bytes really made.
    const bool ogg = !sound.isEmpty();
    if (!ogg) sound = voice::wav(2400, 16000);
    stamp(voice::add(store, chatId, from, sound, ogg ? "voice.ogg" : "voice.wav",
                     ogg ? "audio/ogg" : "audio/wav", 2400, voice::sampleWaveform()));
  }
  return chatId;
}

}  // namespace lk::test::seed
