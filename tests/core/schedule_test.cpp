// Scheduled messages against the test server.

#include "core/send_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <cstdlib>
#include <ctime>

#include "core/seal.h"

using namespace lk;
using namespace lk::test;

namespace {

constexpr qint64 kNewYear2026 = 1767225600000;  // 2026-01-01T00:00:00Z

// Adds files on disk and a view of the posted schedule requests to the sending fixture. Each test
// gets its own instance, and with it an empty directory.
class ScheduleTest : public SendFixture {
 protected:
  // The QFile closes when it goes out of scope, which flushes the bytes before the returned path
  // is used for an upload.
  QString writeFile(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }
  QList<QJsonObject> scheduledPosts() const { return bodies("POST", "/api/v1/chats/{id}/scheduled"); }

  // Removes itself with its contents at the end of the test, so paths from writeFile are valid
  // only until then.
  QTemporaryDir dir;
};

// Sets the process time zone for the scope.
class ZoneScope {
 public:
  // qgetenv gives an empty array both for an unset and for an empty variable, so _had records
  // which it was. Both members are read before the body overwrites TZ.
  explicit ZoneScope(const char* zone) : _old(qgetenv("TZ")), _had(qEnvironmentVariableIsSet("TZ")) {
    qputenv("TZ", zone);
    // The C library caches the zone; without tzset() local time conversions could go on using the
    // previous one.
    tzset();
  }
  // A variable that was unset is removed again instead of being set to an empty string, since an
  // empty TZ can mean UTC rather than the system zone.
  ~ZoneScope() {
    if (_had)
      qputenv("TZ", _old);
    else
      qunsetenv("TZ");
    tzset();
  }

 private:
  QByteArray _old;
  bool _had;
};

TEST_F(ScheduleTest, FilesPostOneItemEachAndOnlyTheFirstCarriesCaptionAndReply) {
  const int chat = addChat();
  AppState& s = signIn();
  const QStringList paths = {writeFile("a.jpg", "aaa"), writeFile("b.jpg", "bbb"), writeFile("c.jpg", "ccc")};
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(kNewYear2026, QTimeZone::utc());
  run(s.scheduleFiles(chat, paths, at, 9, "c", "album:k1"));

  EXPECT_EQ(server.requests("POST", "/api/v1/files").size(), 3);
  const QList<QJsonObject> items = scheduledPosts();
  ASSERT_EQ(items.size(), 3);
  // The expected ids are taken from the server's file store in its iteration order, which the
  // checks below treat as upload order.
  QList<int> fileIds;
  for (const auto& [id, f] : sent->files)
    fileIds.append(id);
  // Milliseconds of this size lie far below 2^53, so the double holds the time exactly.
  EXPECT_EQ(items[0], (QJsonObject{{"text", "c"},
                                   {"reply_to", 9},
                                   {"file_id", fileIds[0]},
                                   {"meta", "album:k1"},
                                   {"send_at", double(kNewYear2026)}}));
  // Only the caption and the reply are dropped for later files; the meta value and the send time
  // are repeated. A missing reply is an explicit null, not an absent key.
  for (int i : {1, 2}) {
    EXPECT_EQ(items[i], (QJsonObject{{"text", ""},
                                     {"reply_to", QJsonValue::Null},
                                     {"file_id", fileIds[i]},
                                     {"meta", "album:k1"},
                                     {"send_at", double(kNewYear2026)}}));
  }
  // The key order of the body is fixed.
  const QByteArray raw = server.requests("POST", "/api/v1/chats/{id}/scheduled")[1].body;
  // QJsonObject comparison ignores key order, so this looks at the raw bytes. It also makes sure
  // the time is written as plain digits and not in exponent form.
  EXPECT_TRUE(raw.startsWith("{\"text\":\"\",\"reply_to\":null,\"file_id\":")) << raw.toStdString();
  EXPECT_TRUE(raw.endsWith(",\"send_at\":1767225600000}")) << raw.toStdString();

  // No load is called here: the list is already filled when scheduleFiles returns.
  ASSERT_EQ(s.scheduledOf(chat).size(), 3);
  EXPECT_EQ(s.scheduledOf(chat)[0].fileName, "a.jpg");
  EXPECT_EQ(s.scheduledOf(chat)[0].kind, "photo");
}

TEST_F(ScheduleTest, SendTimeIsTheSameInstantInAnyZone) {
  const int chat = addChat();
  AppState& s = signIn();
  // The instant reads differently in each zone: 14:00 on 1 January in Kiritimati, 20:30 on 31
  // December in St John's, 05:45 on 1 January in Kathmandu. All of them must post 1767225600000.
  for (const char* zone : {"UTC", "Pacific/Kiritimati", "America/St_Johns", "Asia/Kathmandu"}) {
    ZoneScope scope(zone);
    // The same moment written as a local time of the zone.
    const QDateTime local = QDateTime::fromString("2026-01-01T00:00:00Z", Qt::ISODate).toLocalTime();
    // Guards the test itself: with a UTC value the conversion from local time would go
    // unexercised.
    ASSERT_EQ(local.timeSpec(), Qt::LocalTime);
    run(s.scheduleText(chat, "happy new year", local, std::nullopt));
    EXPECT_EQ(scheduledPosts().last(), (QJsonObject{{"text", "happy new year"},
                                                    {"reply_to", QJsonValue::Null},
                                                    {"send_at", double(kNewYear2026)}}))
        << zone;
  }
}

TEST_F(ScheduleTest, LoadKeepsChatsWithoutItemsOutUntilTheyHadSome) {
  const int chat = addChat();
  const int quiet = addChat();
  AppState& s = signIn();
  int notes = 0;
  // Receiver for the connections below, which end when it is destroyed with the test.
  QObject probe;
  QObject::connect(&s, &AppState::changed, &probe, [&] { ++notes; });

  // An empty answer for a chat that never had items must neither create an entry nor emit
  // changed().
  run(s.loadScheduled(quiet));
  EXPECT_FALSE(s.scheduled.contains(quiet));
  EXPECT_TRUE(s.scheduledOf(quiet).isEmpty());
  EXPECT_EQ(notes, 0);

  run(s.scheduleText(chat, "later", QDateTime::fromMSecsSinceEpoch(kNewYear2026, QTimeZone::utc()), 4));
  ASSERT_EQ(s.scheduledOf(chat).size(), 1);
  const Scheduled item = s.scheduledOf(chat)[0];
  EXPECT_EQ(item.text, "later");
  EXPECT_EQ(item.sendAt, kNewYear2026);

  // Moves the item by 60000 ms, one minute. The body carries the new time alone, and the local
  // list must show it once the call returns.
  run(s.rescheduleMessage(item, QDateTime::fromMSecsSinceEpoch(kNewYear2026 + 60000, QTimeZone::utc())));
  EXPECT_EQ(bodies("PATCH", "/api/v1/scheduled/{id}").last(),
            (QJsonObject{{"send_at", double(kNewYear2026 + 60000)}}));
  EXPECT_EQ(s.scheduledOf(chat)[0].sendAt, kNewYear2026 + 60000);

  // Sent now: the list empties, and the emptied entry notifies; the message
  // itself comes back on the socket and moves the chat.
  int listNotes = 0;
  // Counts only updates that carry the Scheduled flag for this chat, so other changes caused by
  // the sending are left out.
  QObject::connect(&s, &AppState::updated, &probe, [&](Changes what, qint64 id) {
    if (what.testFlag(Change::Scheduled) && id == chat) ++listNotes;
  });
  run(s.sendScheduledNow(s.scheduledOf(chat)[0]));
  // Unlike the quiet chat above, this one had an item, so its entry stays in the map with an empty
  // list.
  EXPECT_TRUE(s.scheduled.contains(chat));
  EXPECT_TRUE(s.scheduledOf(chat).isEmpty());
  EXPECT_EQ(listNotes, 1);
  EXPECT_EQ(server.store().lastMessage(chat)->text, "later");
  EXPECT_TRUE(waitUntil([&] {
    // The chat is looked up afresh on every poll, and both the chat and its last message may still
    // be absent.
    const lk::Chat* c = s.chatById(chat);
    return c && c->lastMessage && c->lastMessage->text == "later";
  }));

  run(s.scheduleText(chat, "gone", QDateTime::fromMSecsSinceEpoch(kNewYear2026, QTimeZone::utc()), {}));
  run(s.deleteScheduledMessage(s.scheduledOf(chat)[0]));
  EXPECT_TRUE(s.scheduledOf(chat).isEmpty());
  EXPECT_TRUE(sent->scheduled.empty());
}

TEST_F(ScheduleTest, LoadSwallowsFailuresAndBadAnswers) {
  const int chat = addChat();
  AppState& s = signIn();
  // One item is put in first, so a failed load that cleared the list would show.
  run(s.scheduleText(chat, "keep", QDateTime::fromMSecsSinceEpoch(kNewYear2026, QTimeZone::utc()), {}));
  ASSERT_EQ(s.scheduledOf(chat).size(), 1);
  // In turn: an error status, an object where a list belongs, a list of numbers instead of items,
  // and JSON that breaks off. An exception escaping from loadScheduled would also fail the test.
  for (const Response& r : {Response::error(500, "down"), Response::json(QJsonObject{{"x", 1}}),
                            Response::json(QJsonArray{1, 2}), Response::raw(200, "[{", "application/json")}) {
    // Set again for each round and for GET only.
    server.fault("/api/v1/chats/{id}/scheduled", r, 1, "GET");
    run(s.loadScheduled(chat));
    EXPECT_EQ(s.scheduledOf(chat).size(), 1);
  }
}

TEST_F(ScheduleTest, FailuresOfTheRequestsReachTheCaller) {
  const int chat = addChat();
  AppState& s = signIn();
  const QStringList paths = {writeFile("a.jpg", "a"), writeFile("b.jpg", "b")};
  // The second upload fails: the first item stays scheduled and nothing is reloaded.
  server.routeAuthed("POST", "/api/v1/files", [&, first = true](const Request& r, test::User&) mutable {
    // The flag lives in the lambda's own capture, hence mutable. The first upload succeeds and
    // each later one gets 413.
    if (first) {
      first = false;
      // Recorded in the store as well as returned, so file id 1 exists when the first item is
      // scheduled with it.
      sent->files[1] = UploadedFile{1, "a.jpg", "image/jpeg", r.body};
      return Response::json(sent->files[1].toJson());
    }
    return Response::error(413, "too big");
  });
  try {
    run(s.scheduleFiles(chat, paths, QDateTime::currentDateTimeUtc(), {}, "cap"));
    ADD_FAILURE() << "no failure";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.code(), 413);
  }
  EXPECT_EQ(scheduledPosts().size(), 1);
  EXPECT_TRUE(server.requests("GET", "/api/v1/chats/{id}/scheduled").isEmpty());

  // An item the server does not know, so each of the three calls below must surface its 404.
  Scheduled ghost;
  ghost.id = 77;
  ghost.chatId = chat;
  // The calls are wrapped in functions so that each one starts inside the try block, not while the
  // list is built.
  for (auto call : std::initializer_list<std::function<QCoro::Task<>()>>{
           [&] { return s.rescheduleMessage(ghost, QDateTime::currentDateTimeUtc()); },
           [&] { return s.deleteScheduledMessage(ghost); }, [&] { return s.sendScheduledNow(ghost); }}) {
    try {
      run(call());
      ADD_FAILURE() << "no failure";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.code(), 404);
    }
  }
}

TEST_F(ScheduleTest, SealedChatSealsTextAndRefusesFiles) {
  server.store().fed = {{"seal_id", "srv-schedule-1"}, {"seal_key", QString(QByteArray(32, 's').toBase64())}};
  const int chat = addChat({{"sealed", true}});
  AppState& s = signIn();
  // The seal becomes available some time after sign-in, so the test waits for it before scheduling
  // text that must be sealed.
  ASSERT_TRUE(waitUntil([&] { return StatePeer::sealFor(s, chat).has_value(); }));

  run(s.scheduleText(chat, "quiet", QDateTime::currentDateTimeUtc(), {}));
  const QString text = scheduledPosts().last().value("text").toString();
  // The prefix names the seal id set above; the sealed remainder is not compared.
  EXPECT_TRUE(text.startsWith("lkenc1:srv-schedule-1:")) << text.toStdString();
  EXPECT_EQ(s.scheduledOf(chat).value(0).text, "quiet");  // opened on reading

  // Clearing the log here lets the final check prove that the refusal comes before any request,
  // including the upload.
  server.clearLog();
  try {
    run(s.scheduleFiles(chat, {writeFile("a.jpg", "a")}, QDateTime::currentDateTimeUtc(), {}, ""));
    ADD_FAILURE() << "scheduled";
  } catch (const ApiException& e) {
    // Code 0 instead of an HTTP status: the error is raised locally.
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.error(), "files cannot be scheduled in this chat");
  }
  EXPECT_TRUE(server.log().isEmpty());
}

}  // namespace
