/*
 * Fills a store's chat with fixed messages, so that a test knows what it will find there. One
 * function adds a message of each special case and sets its fields by hand after the store has
 * made it; the other adds any number of plain texts. Both set the creation times themselves from a
 * given start and return the ids in the order of adding.
 */
#include "server/history_routes.h"

#include <QJsonArray>
#include <QJsonObject>

#include "server/store.h"

namespace lk::test::history {

namespace {

constexpr qint64 kMinute = 60'000;

// The content is 64 filler bytes whatever the type says, so only the file's name, type and size
// are of use, not a decoded picture or sound.
QJsonObject fileOf(Store& store, const QString& name, const QString& mime, int owner) {
  File& f = store.addFile(QByteArray(64, 'x'), name, mime, owner);
  return f.toJson();
}

}  // namespace

QList<int> seedKinds(Store& store, int chatId, int me, int other, qint64 startMs) {
  QList<int> ids;
  qint64 at = startMs;
  // Returns the message inside the store so that the caller can fill in more fields. `at` has
  // already moved on to the next message's time when it returns.
  const auto add = [&](int from, const QString& text,
                       const QString& kind = QStringLiteral("text")) -> Message& {
    Message& m = store.addMessage(chatId, from, text);
    m.kind = kind;
    m.createdAt = at;
    at += kMinute;
    ids.append(m.id);
    return m;
  };
  const int kept = add(other, QStringLiteral("Hello! Are we still on for tomorrow?")).id;
  add(me, QStringLiteral("Yes, see https://example.org/plan for the plan."));
  Message& edited = add(other, QStringLiteral("Bring the maps, please"));
  // One minute after the message itself: created at startMs + 120,000, edited at startMs +
  // 180,000.
  edited.editedAt = at;
  Message& reacted = add(me, QStringLiteral("Will do 👍"));
  reacted.extra.insert(QStringLiteral("reactions"),
                       QJsonArray{QJsonObject{{"emoji", "❤️"}, {"count", 2}, {"mine", true}},
                                  QJsonObject{{"emoji", "😂"}, {"count", 1}, {"mine", false}}});
  Message& forwarded = add(other, QStringLiteral("Forwarded weather report: sunny"));
  forwarded.fwdFrom = other;
  Message& gone = add(other, QStringLiteral("this one goes away"));
  // Keeps the id by value, since the reply below and the erase at the end need it.
  const int goneId = gone.id;
  Message& replyKept = add(me, QStringLiteral("Answering the first message"));
  replyKept.replyTo = kept;
  Message& replyGone = add(other, QStringLiteral("Answer to a removed message"));
  replyGone.replyTo = goneId;
  for (int i = 0; i < 3; ++i) {
    Message& photo = add(me, QString());
    photo.kind = QStringLiteral("photo");
    // The three photos carry the same "meta", which marks them as one album.
    photo.extra.insert(QStringLiteral("meta"), QStringLiteral("album:trip"));
    photo.extra.insert(QStringLiteral("file"),
                       fileOf(store, QStringLiteral("p%1.jpg").arg(i), QStringLiteral("image/jpeg"), me));
  }
  Message& voice = add(other, QString(), QStringLiteral("voice"));
  voice.extra.insert(QStringLiteral("file"),
                     fileOf(store, QStringLiteral("v.ogg"), QStringLiteral("audio/ogg"), other));
  voice.extra.insert(QStringLiteral("duration"), 7000);
  Message& file = add(me, QStringLiteral("report.pdf"), QStringLiteral("file"));
  file.extra.insert(QStringLiteral("file"),
                    fileOf(store, QStringLiteral("report.pdf"), QStringLiteral("application/pdf"), me));
  add(other, QStringLiteral("51.5,-0.12"), QStringLiteral("location"));
  add(me, QString(), QStringLiteral("call"))
      .extra.insert(QStringLiteral("meta"), QStringLiteral("voice:ended:42"));
  add(other, QStringLiteral("?"), QStringLiteral("hologram"));
  add(other, QStringLiteral("😀😀"));
  add(me, QString(100'000, QLatin1Char('a')));
  // The removed message is gone from the server.
  store.messages.erase(goneId);
  // The list must match the store: 18 messages were added and 17 ids are returned, with a gap of
  // two minutes where the removed one stood.
  ids.removeAll(goneId);
  return ids;
}

QList<int> seedLong(Store& store, int chatId, int me, int other, int count, qint64 startMs, qint64 stepMs) {
  QList<int> ids;
  ids.reserve(count);
  for (int i = 0; i < count; ++i) {
    // Runs of one to four messages per sender.
    const int from = (i / (1 + i % 4)) % 2 == 0 ? other : me;
    Message& m = store.addMessage(chatId, from, QStringLiteral("Message %1 of the long chat").arg(i + 1));
    // Times depend only on the index: with the default step the third message is at startMs +
    // 90,000.
    m.createdAt = startMs + i * stepMs;
    ids.append(m.id);
  }
  return ids;
}

}  // namespace lk::test::history
