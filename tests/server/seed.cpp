#include "server/seed.h"

#include <QJsonObject>

#include "base/clock.h"
#include "communities/seal.h"
#include "server/voice_seed.h"

namespace lk::test::seed {

namespace {

constexpr char kPassword[] = "larkspur";
constexpr qint64 kMinute = 60 * 1000;

struct Line {
  int from;  // index into the people
  qint64 minutesAgo;
  const char* text;
};

void say(Store& store, const Chat& chat, const QList<int>& ids, std::initializer_list<Line> lines) {
  for (const Line& l : lines) {
    Message& m = store.addMessage(chat.id, ids[l.from], QString::fromUtf8(l.text));
    m.createdAt = clock::now() - l.minutesAgo * kMinute;
  }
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
  Seal::keys().set(sealId, key);
  store.fed.insert(QStringLiteral("seal_id"), sealId);
  store.fed.insert(QStringLiteral("seal_key"), QString::fromLatin1(key.toBase64()));
  QList<int> ids;
  for (const auto& [id, user] : store.users)
    ids.append(id);
  std::sort(ids.begin(), ids.end());
  const Chat& chat = store.addChat("group", ids, QStringLiteral("Sealed shed"));
  store.chat(chat.id)->extra.insert(QStringLiteral("sealed"), true);
  const struct {
    int from;
    qint64 minutesAgo;
    const char* text;
  } lines[] = {{1, 600, "The shed key is under the blue pot."}, {0, 590, "Got it, thanks."}};
  for (const auto& l : lines) {
    Message& m = store.addMessage(chat.id, ids.value(l.from), Seal::close(sealId, QString::fromUtf8(l.text)));
    m.createdAt = clock::now() - l.minutesAgo * kMinute;
  }
  return chat.id;
}

void manyChats(Store& store, int userId, int count) {
  const QString text = QStringLiteral(
      "Morning! Are you coming to the allotment today? Bring the spare trowel, the seed tray and the "
      "twine, the frost warning is on for tonight and the beds want covering before dark. ");
  int lastPeople = 0;
  for (int i = 1; i <= count; ++i) {
    const int other =
        store.addUser(QStringLiteral("person%1").arg(i), kPassword, QStringLiteral("Person Number %1").arg(i))
            .id;
    const bool group = i % 10 == 0;
    const Chat& chat = group ? store.addChat("group", {userId, other, lastPeople > 0 ? lastPeople : other},
                                             QStringLiteral("Group %1").arg(i))
                             : store.addChat("private", {userId, other});
    lastPeople = other;
    Message& m = store.addMessage(chat.id, other, text + QString::number(i));
    m.createdAt = clock::now() - qint64(i) * kMinute;
  }
}

}  // namespace lk::test::seed
