// Model reading against a bare JSON parse of the same bytes: a 60-message
// history page and a 1,000-chat list. "Bare" is QJsonDocument::fromJson
// alone, "Models" is the parse plus the readers, "Build" the readers alone
// on an already parsed document.

#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "bench_rng.h"
#include "core/models.h"

namespace {

// Builds two synthetic JSON documents and times three ways of consuming them: parsing alone,
// parsing plus lk::models::listOf, and listOf on an array parsed beforehand. The generators user()
// and message() draw their variety from an Rng, and message() also supplies the last message of
// each chat. historyBytes() and chatBytes() keep the serialised result for the life of the
// process, so the variants being compared read identical bytes.
constexpr int kHistoryMessages = 60;
constexpr int kChats = 1000;
constexpr qint64 kEpoch = 1718000000000;

// Cyrillic words and emoji stand among the ASCII ones, so the parser also has to decode multi-byte
// UTF-8.
const QString kWords[] = {"hello",   "привет",    "meeting", "tomorrow", "at",     "the",
                          "station", "👍",         "ok",      "let's",    "see",    "photo",
                          "from",    "yesterday", "😀",       "thanks",   "really", "nice"};

QString sentence(Rng& rng, int words) {
  QString out;
  for (int i = 0; i < words; ++i) {
    // The space goes before each word but the first; zero words give an empty string, as some bios
    // have.
    if (i) out += QLatin1Char(' ');
    out += kWords[rng.below(int(std::size(kWords)))];
  }
  return out;
}

QJsonObject user(Rng& rng, qint64 id) {
  // Entries of a braced list are evaluated left to right, so the order of the fields is also the
  // order of the random draws; moving or adding a draw changes all values after it.
  QJsonObject u{{"id", id},
                {"login", QStringLiteral("user%1").arg(id)},
                {"address", QStringLiteral("user%1@chat.example").arg(id)},
                {"display_name", sentence(rng, 2)},
                {"bio", sentence(rng, rng.below(6))},
                {"last_seen", kEpoch - rng.below(1000000)},
                {"online", rng.below(3) == 0},
                {"birthday", ""},
                {"name_color", rng.below(7)}};
  // About half the users lack this key altogether, so the reader meets a missing field as well as
  // a present one.
  if (rng.below(2)) u.insert("avatar_file", 1000 + id);
  return u;
}

QJsonObject message(Rng& rng, qint64 id, qint64 chatId) {
  QJsonObject m{{"id", id},
                {"chat_id", chatId},
                {"sender_id", 1 + rng.below(5)},
                {"created_at", kEpoch + id * 1000},
                {"kind", "text"},
                {"text", sentence(rng, 2 + rng.below(30))},
                {"edited_at", rng.below(10) == 0 ? kEpoch + id * 1000 + 5000 : 0},
                {"reply_to", rng.below(5) == 0 ? QJsonValue(id - 3) : QJsonValue()},
                {"fwd_from", QJsonValue()},
                {"reactions", QJsonArray()}};
  // One draw in ten picks the kind: 0 and 1 make a photo, 2 a voice message, 3 a text with
  // reactions, and 4 a poll half of the time. The rest stay plain text. insert() replaces the
  // default value where the key is already there.
  const int shape = rng.below(10);
  if (shape < 2) {
    m.insert("kind", "photo");
    m.insert("file", QJsonObject{{"id", 5000 + id},
                                 {"size", 100000 + rng.below(900000)},
                                 {"name", QStringLiteral("IMG_%1.jpg").arg(id)},
                                 {"mime", "image/jpeg"}});
  } else if (shape == 2) {
    m.insert("kind", "voice");
    m.insert("duration", 1000 + rng.below(60000));
    m.insert("waveform", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    m.insert("file",
             QJsonObject{{"id", 5000 + id}, {"size", 20000}, {"name", "voice.ogg"}, {"mime", "audio/ogg"}});
  } else if (shape == 3) {
    m.insert("reactions", QJsonArray{QJsonObject{{"emoji", "👍"}, {"count", 2}, {"mine", true}},
                                     QJsonObject{{"emoji", "🔥"}, {"count", 1}, {"mine", false}}});
  } else if (shape == 4 && rng.below(2)) {
    m.insert("kind", "poll");
    // The value is JSON held in a string: it is escaped when the page is serialised, and the
    // document parse leaves it as text.
    m.insert("meta", R"({"q":"Lunch?","opts":["yes","no"]})");
    m.insert("poll",
             QJsonObject{{"total", 3},
                         {"opts", QJsonArray{QJsonObject{{"n", 2}, {"me", true}, {"v", QJsonArray{"a", "b"}}},
                                             QJsonObject{{"n", 1}, {"me", false}, {"v", QJsonArray{"c"}}}}}});
  }
  return m;
}

QByteArray historyPage() {
  // Ids run down from 10,000 to 9,941 and created_at grows with the id, so the page is ordered
  // newest first.
  Rng rng;
  QJsonArray page;
  for (int i = 0; i < kHistoryMessages; ++i)
    page.append(message(rng, 10000 - i, 14));
  return QJsonDocument(page).toJson(QJsonDocument::Compact);
}

QByteArray chatList() {
  Rng rng;
  QJsonArray chats;
  for (int i = 0; i < kChats; ++i) {
    // About a quarter of the chats are groups. Only these draw a title, while a private chat has
    // an empty one and gets its peer further down.
    const bool group = rng.below(4) == 0;
    QJsonObject c{{"id", 100 + i},
                  {"type", group ? "group" : "private"},
                  {"title", group ? sentence(rng, 3) : QString()},
                  {"member_count", group ? 3 + rng.below(200) : 2},
                  {"role", group && rng.below(3) == 0 ? "admin" : "member"},
                  {"last_message", message(rng, 50000 + i, 100 + i)},
                  {"unread", rng.below(4) ? 0 : rng.below(50)},
                  {"last_read", 49990 + i},
                  {"peer_read", 49995 + i},
                  {"muted", rng.below(8) == 0},
                  {"pinned", i < 5},
                  {"archived", rng.below(20) == 0},
                  {"marked_unread", false},
                  {"silent", false},
                  {"pin_order", i < 5 ? i : 0},
                  {"secret", false},
                  {"broadcast", false},
                  {"sealed", false}};
    if (!group) c.insert("peer", user(rng, 2000 + i));
    if (group) c.insert("avatar_file", 3000 + i);
    chats.append(c);
  }
  return QJsonDocument(chats).toJson(QJsonDocument::Compact);
}

// The page is built on the first call and shared afterwards. Callers fetch it before their timed
// loop starts, so building it is not measured.
const QByteArray& historyBytes() {
  static const QByteArray bytes = historyPage();
  return bytes;
}
const QByteArray& chatBytes() {
  static const QByteArray bytes = chatList();
  return bytes;
}

void bare(benchmark::State& state, const QByteArray& bytes, int items) {
  for (auto _ : state) {
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    benchmark::DoNotOptimize(doc.array().size());
  }
  // Items per second are only right if the count passed in equals the number of elements in the
  // document, 60 or 1,000 here.
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

template <typename T>
void models(benchmark::State& state, const QByteArray& bytes, int items) {
  // Both the temporary document and the finished list are destroyed within the iteration, so
  // freeing them is part of the time.
  for (auto _ : state) {
    const QList<T> list = lk::models::listOf<T>(QJsonDocument::fromJson(bytes).array());
    benchmark::DoNotOptimize(list.size());
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

template <typename T>
void build(benchmark::State& state, const QByteArray& bytes, int items) {
  // Parsed once, before timing, so the loop sees only the conversion to model objects.
  const QJsonArray array = QJsonDocument::fromJson(bytes).array();
  for (auto _ : state) {
    const QList<T> list = lk::models::listOf<T>(array);
    benchmark::DoNotOptimize(list.size());
  }
  // No byte rate is set, because this loop reads no bytes.
  state.SetItemsProcessed(state.iterations() * items);
}

void BM_HistoryPageBare(benchmark::State& s) {
  bare(s, historyBytes(), kHistoryMessages);
}
void BM_HistoryPageModels(benchmark::State& s) {
  models<lk::Message>(s, historyBytes(), kHistoryMessages);
}
void BM_HistoryPageBuild(benchmark::State& s) {
  build<lk::Message>(s, historyBytes(), kHistoryMessages);
}
void BM_ChatListBare(benchmark::State& s) {
  bare(s, chatBytes(), kChats);
}
void BM_ChatListModels(benchmark::State& s) {
  models<lk::Chat>(s, chatBytes(), kChats);
}
void BM_ChatListBuild(benchmark::State& s) {
  build<lk::Chat>(s, chatBytes(), kChats);
}

}  // namespace

BENCHMARK(BM_HistoryPageBare);
BENCHMARK(BM_HistoryPageModels);
BENCHMARK(BM_HistoryPageBuild);
// The chat list variants report in milliseconds; the history ones above keep the default unit, so
// convert before comparing the two groups.
BENCHMARK(BM_ChatListBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatListModels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatListBuild)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
