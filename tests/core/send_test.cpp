// Sending against the test server: staging and retry, secret and sealed
// chats, photo shrinking, upload progress, the echo race, forwarding,
// editing, deleting, reactions, special messages, polls and checklists.

#include "core/send_support.h"

#include <QFile>
#include <QImageReader>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "communities/secret.h"
#include "core/chat_order.h"
#include "core/notify.h"
#include "core/notify_service.h"
#include "core/seal.h"
#include "core/special.h"
#include "core/started.h"
#include "radio/radio.h"

using namespace lk;
using namespace lk::test;

namespace {

// The route pattern, not a path: {id} stands for any chat, so faults and replaced routes set with
// it apply to every chat of a test.
const QString kMessages = QStringLiteral("/api/v1/chats/{id}/messages");
// A secret chat key as the secret store keeps it, and its seal id.
const QString kChatKey = QStringLiteral("key:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

// Keeps what the notifier shows.
class ShownNotifications : public NotificationService {
 public:
  QList<LocalNotification> shown;
  QCoro::Task<bool> initialize() override { co_return true; }
  // Records the notification and finishes at once, so a test can look at shown directly without a
  // desktop notification service.
  QCoro::Task<> show(LocalNotification n) override {
    shown.append(std::move(n));
    co_return;
  }
  QCoro::Task<> cancel(qint64) override { co_return; }
  QCoro::Task<> requestPermission() override { co_return; }
  QCoro::Task<std::optional<NotifyPermission>> permissions() override {
    co_return NotifyPermission{true, true};
  }
};

class SendTest : public SendFixture {
 protected:
  // Outlives the state, whose notifier keeps it.
  ShownNotifications notifications;

  // Puts a key for the secret chat into alice's secret slot, before she signs in.
  void holdSecretKey(int chatId) {
    // The slot holds a JSON object from chat id to key, with the id as a string because JSON keys
    // are strings. The slot's name carries alice's account key, so it must match the account that
    // signIn stores.
    keys.items.insert(
        SecretChats::kSlotPrefix + accountOf(*alice).key(),
        QString::fromUtf8(QJsonDocument(QJsonObject{{QString::number(chatId), kChatKey}}).toJson()));
  }

  // Red and green are gradients and blue is noise, so the image compresses badly and stays large.
  // The fixed seed gives the same pixels on every run.
  static QImage noisy(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    quint32 x = 12345;
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int i = 0; i < w; ++i) {
        // A linear congruential step that relies on unsigned wrap-around. The top byte is the one
        // used, because the low bits of such a generator repeat after short periods.
        x = x * 1664525u + 1013904223u;
        row[i] = qRgb(i * 255 / w, y * 255 / h, int(x >> 24));
      }
    }
    return image;
  }
};

TEST_F(SendTest, StagesDownwardAndRetryStagesANewCopyLast) {
  const int chat = addChat();
  AppState& s = signIn();
  // Fails one POST only, so the second message and the retry get through.
  server.fault(kMessages, Response::error(500, "boom"), 1, "POST");

  // A QCoro task starts running when it is created and goes on to its first wait. The staged copy
  // is therefore in the list before run is called, and the checks in between see it pending.
  QCoro::Task<> first = s.send(chat, "one");
  ASSERT_EQ(idsOf(s, chat), QList<qint64>({-1}));
  const lk::Message staged = s.messages[chat].first();
  EXPECT_TRUE(staged.pending);
  EXPECT_EQ(staged.senderId, alice->id);
  EXPECT_EQ(staged.kind, "text");
  EXPECT_EQ(staged.createdAt, clock.now());
  // Does not throw: send turns a server error into the failed flag of its copy. The refusals
  // tested further down come before staging and do throw.
  run(std::move(first));  // the failure stays with the copy
  ASSERT_EQ(s.messages[chat].size(), 1);
  EXPECT_TRUE(s.messages[chat][0].failed);
  EXPECT_FALSE(s.messages[chat][0].pending);

  QCoro::Task<> second = s.send(chat, "two");
  EXPECT_EQ(idsOf(s, chat), QList<qint64>({-1, -2}));
  run(std::move(second));
  const qint64 two = server.store().lastMessage(chat)->id;
  // Accepted messages go before the local copies at the end.
  EXPECT_EQ(idsOf(s, chat), QList<qint64>({two, -1}));

  // Taken by value, since retry removes this entry from the list while it works.
  const lk::Message failed = s.messages[chat].last();
  ASSERT_EQ(failed.id, -1);
  QCoro::Task<> again = s.retry(failed);
  // Retry drops the copy -1 and stages a new one under the next free id, -3. Local ids run
  // downward and are not used again, so they cannot meet the server's positive ones.
  EXPECT_EQ(idsOf(s, chat), QList<qint64>({two, -3}));
  EXPECT_EQ(s.messages[chat].last().text, "one");
  run(std::move(again));
  const qint64 one = server.store().lastMessage(chat)->id;
  EXPECT_EQ(idsOf(s, chat), QList<qint64>({two, one}));
  EXPECT_EQ(StatePeer::nextLocalId(s), -4);
  // The refused POST counts too: "one" failing, "two", and "one" again.
  ASSERT_EQ(posts().size(), 3);
  EXPECT_EQ(posts().last().value("text"), "one");
}

TEST_F(SendTest, PostBodyHoldsTheFixedKeysAndTheGivenOnes) {
  const int chat = addChat();
  AppState& s = signIn();
  SendArgs args;
  args.replyTo = 7;
  args.duration = 1500;
  args.waveform = "AAAA";
  args.meta = "m";
  args.silent = true;
  args.kind = "voice";
  run(s.send(chat, "hi", args));
  run(s.send(chat, "plain"));
  // Four keys go out with every message, as null when there is nothing to say: text, reply_to,
  // file_id and fwd_from. The others appear only when given, which the second body shows by
  // leaving them out.
  const QList<QJsonObject> bodies = posts();
  ASSERT_EQ(bodies.size(), 2);
  EXPECT_EQ(bodies[0], (QJsonObject{{"text", "hi"},
                                    {"reply_to", 7},
                                    {"file_id", QJsonValue::Null},
                                    {"fwd_from", QJsonValue::Null},
                                    {"kind", "voice"},
                                    {"duration", 1500},
                                    {"waveform", "AAAA"},
                                    {"meta", "m"},
                                    {"silent", true}}));
  EXPECT_EQ(bodies[1], (QJsonObject{{"text", "plain"},
                                    {"reply_to", QJsonValue::Null},
                                    {"file_id", QJsonValue::Null},
                                    {"fwd_from", QJsonValue::Null}}));
}

TEST_F(SendTest, SecretChatWithoutKeyRefusesBeforeStaging) {
  const int chat = addChat({{"secret", true}});
  AppState& s = signIn();
  ASSERT_FALSE(s.secrets().has(chat));
  // Drops the requests made while signing in, so the checks below see only what send does.
  server.clearLog();
  try {
    run(s.send(chat, "hello"));
    ADD_FAILURE() << "sent";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.error(), "this secret chat is open on another device");
  }
  // Asks with contains, because messages[chat] would create an empty list and hide the difference.
  // The refusal must leave no list, use up no local id and upload nothing.
  EXPECT_FALSE(s.messages.contains(chat));
  EXPECT_EQ(StatePeer::nextLocalId(s), -1);
  EXPECT_TRUE(posts().isEmpty());
  EXPECT_TRUE(server.requests("POST", "/api/v1/files").isEmpty());
}

TEST_F(SendTest, PhotosShrinkWithoutAKindOnly) {
  const int chat = addChat();
  AppState& s = signIn();

  // An uncompressed PNG: large, and quick to make.
  const QByteArray holiday = encoded(noisy(4000, 3000), "PNG", 100);
  SendArgs photo;
  photo.fileBytes = holiday;
  photo.fileName = "holiday.PNG";
  QCoro::Task<> sending = s.send(chat, "", photo);
  // Staging comes before shrinking: the copy carries the original name and size, and "photo" is
  // worked out from the name. That kind stays local, as the posted body further down has none.
  EXPECT_EQ(s.messages[chat].last().kind, "photo");
  EXPECT_EQ(s.messages[chat].last().fileName, "holiday.PNG");
  EXPECT_EQ(s.messages[chat].last().fileSize, holiday.size());
  run(std::move(sending), 60s);

  ASSERT_EQ(sent->files.size(), 1u);
  // The entry with the highest key, read as the newest upload here and in the later tests.
  const UploadedFile& shrunk = sent->files.rbegin()->second;
  EXPECT_EQ(shrunk.name, "holiday.jpg");
  EXPECT_EQ(shrunk.mime, "image/jpeg");
  // The longer side is brought to 1600 and the shape is kept: 4000 x 3000 times 0.4 is 1600 x
  // 1200.
  EXPECT_EQ(QImage::fromData(shrunk.bytes).size(), QSize(1600, 1200));
  EXPECT_FALSE(posts().last().contains("kind"));

  // A GIF is never shrunk.
  const QByteArray gif = encoded(noisy(2000, 100), "PNG", 100);  // whatever the bytes, the name decides
  SendArgs anim;
  anim.fileBytes = gif;
  anim.fileName = "anim.gif";
  run(s.send(chat, "", anim));
  EXPECT_EQ(sent->files.rbegin()->second.name, "anim.gif");
  EXPECT_EQ(sent->files.rbegin()->second.bytes, gif);

  // A photo sent with the kind "file" is not shrunk either, from a path.
  QTemporaryDir dir;
  const QString path = dir.filePath("holiday.PNG");
  const QByteArray wide = encoded(noisy(2000, 100), "PNG", 100);
  {
    // The inner block closes the file, and so flushes it, before send reads the path.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(wide);
  }
  SendArgs asFile;
  asFile.filePath = path;
  asFile.kind = "file";
  QCoro::Task<> sendingFile = s.send(chat, "", asFile);
  // The size comes from the file on disk here, as no bytes were handed over.
  EXPECT_EQ(s.messages[chat].last().fileSize, wide.size());
  EXPECT_EQ(s.messages[chat].last().localPath, path);
  run(std::move(sendingFile));
  EXPECT_EQ(sent->files.rbegin()->second.name, "holiday.PNG");
  EXPECT_EQ(sent->files.rbegin()->second.bytes, wide);
  EXPECT_EQ(posts().last().value("kind"), "file");

  // Without a kind the same file from the path is shrunk and the path dropped.
  SendArgs fromPath;
  fromPath.filePath = path;
  run(s.send(chat, "", fromPath));
  EXPECT_EQ(sent->files.rbegin()->second.name, "holiday.jpg");
  // 2000 x 100 times 0.8. The same file went out untouched above, so the missing kind makes the
  // difference.
  EXPECT_EQ(QImage::fromData(sent->files.rbegin()->second.bytes).size(), QSize(1600, 80));
}

TEST_F(SendTest, SecretChatSealsTextFileAndName) {
  const int chat = addChat({{"secret", true}});
  holdSecretKey(chat);
  AppState& s = signIn();
  ASSERT_TRUE(s.secrets().has(chat));
  const QString sealId = *s.secrets().idOf(chat);

  SendArgs clip;
  clip.fileBytes = QByteArray(5000, 'v');
  clip.fileName = "clip.MOV";
  QCoro::Task<> sending = s.send(chat, "look", clip);
  // The staged copy keeps the readable text. Sealing applies to what is sent, not to what alice
  // sees.
  EXPECT_EQ(s.messages[chat].last().kind, "video");
  EXPECT_EQ(s.messages[chat].last().text, "look");
  run(std::move(sending));

  const QJsonObject body = posts().last();
  // No kind was given, yet one is posted: it is taken from the .MOV ending, which the sealed name
  // no longer shows. The sealed chat further down keeps its file name in clear and posts no kind.
  EXPECT_EQ(body.value("kind"), "video");
  const QString text = body.value("text").toString();
  EXPECT_TRUE(text.startsWith("lkenc1:" + sealId + ":")) << text.toStdString();
  EXPECT_EQ(Seal::open(text), "look");
  const UploadedFile& file = sent->files.rbegin()->second;
  EXPECT_FALSE(file.name.contains('/'));
  EXPECT_FALSE(file.name.contains('+'));
  EXPECT_TRUE(file.name.startsWith("lkenc1:"));
  QString stored = file.name;
  // The name uses the URL-safe alphabet, with "-" and "_" for "+" and "/". This turns it back to
  // the standard one before opening.
  EXPECT_EQ(Seal::open(stored.replace('_', '/').replace('-', '+')), "clip.MOV");
  EXPECT_TRUE(Seal::isSealedFile(file.bytes));
  EXPECT_EQ(run(Seal::openFileAsync(file.bytes)), QByteArray(5000, 'v'));
  // The server's answer replaces the copy, readable again.
  ASSERT_EQ(s.messages[chat].size(), 1);
  // A positive id shows that the server's message took the place of the local copy. Its text came
  // back sealed and was opened on the way into the list.
  EXPECT_GT(s.messages[chat][0].id, 0);
  EXPECT_EQ(s.messages[chat][0].text, "look");
}

TEST_F(SendTest, AServerThatListsAKeyedSecretChatAsPlainCannotTurnItsSealingOff) {
  const int chat = addChat({{"secret", true}});
  holdSecretKey(chat);
  // Has to be in place before signIn, because the state's notifier picks up the installed service
  // when it starts. It is taken out again right after, so no later state finds a pointer to this
  // test's member.
  notify_service::install(&notifications);
  AppState& s = signIn();
  notify_service::install(nullptr);  // the notifier keeps the one it started with
  ASSERT_TRUE(s.secrets().has(chat));
  const QString sealId = *s.secrets().idOf(chat);
  run(s.send(chat, "one"));

  // The server now denies that the chat is secret. The key held on the device must count for more
  // than this flag.
  server.store().chat(chat)->extra = {{"secret", false}};
  refresh(s);
  run(s.send(chat, "two"));

  // Hides the fixture's member of the same name; here it is the list of posted bodies.
  const QList<QJsonObject> sent = posts();
  ASSERT_EQ(sent.size(), 2);
  for (const QJsonObject& body : sent) {
    const QString text = body.value("text").toString();
    EXPECT_TRUE(text.startsWith("lkenc1:" + sealId + ":")) << text.toStdString();
  }
  EXPECT_EQ(Seal::open(sent[1].value("text").toString()), "two");
  // The key stays, and the chat stays secret for every screen that reads it.
  EXPECT_TRUE(s.secrets().has(chat));
  ASSERT_NE(s.chatById(chat), nullptr);
  EXPECT_TRUE(s.chatById(chat)->secret);
  EXPECT_TRUE(s.secretChat(chat));

  // The notifier shows nothing of the message. It listens once its start-up is done:
  // the message arrives again until it shows.
  s.setAppActive(false);
  lk::Message m;
  m.id = 9001;
  m.chatId = chat;
  m.senderId = bob->id;
  m.kind = "text";
  m.text = "two";
  // The signal may be sent several times before the notifier listens, and more than one
  // notification may result. That is why the loop below checks whatever was shown.
  ASSERT_TRUE(waitUntil([&] {
    if (notifications.shown.isEmpty()) Q_EMIT s.incoming(m);
    return !notifications.shown.isEmpty();
  }));
  for (const LocalNotification& n : std::as_const(notifications.shown)) {
    // The fixed title and body must stand in for both the sender's name and the text, even though
    // the message arrives here already readable.
    EXPECT_EQ(n.title, "Larkspur");
    EXPECT_EQ(n.body, "New message");
  }
}

TEST_F(SendTest, SealedChatSealsContentButKeepsTheName) {
  // Has to be set before signing in, since the state learns the server's seal id and key from it.
  // The key travels as Base64 of 32 bytes.
  server.store().fed = {{"seal_id", "srv-send-1"}, {"seal_key", QString(QByteArray(32, 'k').toBase64())}};
  const int chat = addChat({{"sealed", true}});
  AppState& s = signIn();
  // The id arrives some time after signIn returns. Sending earlier would test a state that does
  // not know its key yet.
  ASSERT_TRUE(waitUntil([&] { return s.sealId() == "srv-send-1"; }));
  ASSERT_EQ(StatePeer::sealFor(s, chat), "srv-send-1");

  SendArgs doc;
  doc.fileBytes = QByteArray("report");
  doc.fileName = "notes.txt";
  run(s.send(chat, "see", doc));
  EXPECT_TRUE(posts().last().value("text").toString().startsWith("lkenc1:srv-send-1:"));
  // The name goes out in clear, so its ending still tells the type and no kind is added.
  EXPECT_FALSE(posts().last().contains("kind"));
  const UploadedFile& file = sent->files.rbegin()->second;
  EXPECT_EQ(file.name, "notes.txt");
  EXPECT_TRUE(Seal::isSealedFile(file.bytes));
}

TEST_F(SendTest, SealedChatWithoutItsKeyNeverSendsInClear) {
  server.store().fed = {{"seal_id", "srv-send-missing"}};  // no key comes with it
  const int chat = addChat({{"sealed", true}});
  AppState& s = signIn();
  // Waits until the id is known while its key is still absent. This is the case to test: the state
  // knows how the chat should be sealed and cannot do it.
  ASSERT_TRUE(waitUntil([&] { return s.sealId().has_value(); }));
  EXPECT_FALSE(StatePeer::sealFor(s, chat));
  server.clearLog();

  struct Call {
    const char* what;
    std::function<QCoro::Task<>()> call;
  };
  // The server has no message 5. An edit that got as far as a request would fail with 404, so code
  // 0 below shows that it stopped before.
  lk::Message theirs;
  theirs.id = 5;
  theirs.chatId = chat;
  QTemporaryDir dir;
  const QString path = dir.filePath("a.txt");
  // Creates an empty file, so that scheduleFiles has a real path and fails for the key and not for
  // a missing file.
  QFile(path).open(QIODevice::WriteOnly);
  const Call calls[] = {
      {"send", [&] { return s.send(chat, "secret words"); }},
      {"edit", [&] { return s.edit(theirs, "secret words"); }},
      {"scheduleText",
       [&] { return s.scheduleText(chat, "secret words", QDateTime::currentDateTimeUtc(), {}); }},
      {"scheduleFiles",
       [&] { return s.scheduleFiles(chat, {path}, QDateTime::currentDateTimeUtc(), {}, "secret words"); }},
  };
  for (const Call& c : calls) {
    try {
      run(c.call());
      ADD_FAILURE() << c.what << " went through";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.code(), 0) << c.what;
    }
  }
  EXPECT_FALSE(s.messages.contains(chat));
  EXPECT_TRUE(posts().isEmpty());
  EXPECT_TRUE(server.requests("PATCH", "/api/v1/messages/{id}").isEmpty());
  EXPECT_TRUE(server.requests("POST", "/api/v1/chats/{id}/scheduled").isEmpty());
  // scheduleFiles must refuse before its upload, not merely before the scheduled message.
  EXPECT_TRUE(server.requests("POST", "/api/v1/files").isEmpty());
}

TEST_F(SendTest, AChatNotYetListedIsLookedUpBeforeSending) {
  server.store().fed = {{"seal_id", "srv-send-unlisted"}};  // no key comes with it
  AppState& s = signIn();
  ASSERT_TRUE(waitUntil([&] { return s.sealId().has_value(); }));
  // Serves the lookup of a single chat, with the server's own flags in the answer. For 9999 there
  // is no chat, and the 404 must reach the caller of send.
  server.route("GET", "/api/v1/chats/{id}", [this](const Request& r) {
    test::Chat* c = server.store().chat(r.intParam("id"));
    if (!c) return Response::error(404, "not found");
    return Response::json(
        QJsonObject{{"chat", server.store().chatJson(*c, alice->id)}, {"members", QJsonArray{}}});
  });
  // Made after the list was loaded: none of them is in `chats`.
  const int sealed = addChat({{"sealed", true}});
  const int secret = addChat({{"secret", true}});
  const int plain = addChat();
  const struct {
    int chatId;
    QString error;  // empty: sent
  } cases[] = {
      {sealed, Seal::kNoKey},
      {secret, SecretChats::kOpenElsewhere},
      {9999, "not found"},
      {plain, ""},
  };
  for (const auto& c : cases) {
    // The chat must be unknown to the state at this point, or send would have no reason to look it
    // up.
    ASSERT_FALSE(s.chatById(c.chatId));
    server.clearLog();
    try {
      run(s.send(c.chatId, "words"));
      // Reached only when send did not throw, so a case that expects an error fails here.
      EXPECT_TRUE(c.error.isEmpty()) << c.chatId << " sent";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.error(), c.error) << c.chatId;
    }
    // One lookup for each send, whether it is then refused or goes through.
    EXPECT_EQ(server.requests("GET", "/api/v1/chats/{id}").size(), 1) << c.chatId;
    if (c.error.isEmpty()) {
      ASSERT_EQ(posts().size(), 1);
      EXPECT_EQ(posts()[0].value("text"), "words");
      EXPECT_TRUE(s.chatById(c.chatId));
    } else {
      EXPECT_TRUE(posts().isEmpty()) << c.chatId;
      EXPECT_FALSE(s.messages.contains(c.chatId)) << c.chatId;
    }
  }
  // The lookup put the chat into the list even though the send was refused, with the sealed flag
  // as the server gave it.
  ASSERT_TRUE(s.chatById(sealed));
  EXPECT_TRUE(s.chatById(sealed)->sealed);
}

TEST_F(SendTest, ForwardIntoAChatThatMustSealRefusesAsSendDoes) {
  server.store().fed = {{"seal_id", "srv-forward-missing"}};  // no key comes with it
  const int from = addChat();
  test::Message& original = server.store().addMessage(from, bob->id, "plain news");
  const int secret = addChat({{"secret", true}});
  const int sealed = addChat({{"sealed", true}});
  AppState& s = signIn();
  ASSERT_TRUE(waitUntil([&] { return s.sealId().has_value(); }));
  // The original is plain text in an ordinary chat. A forward posts its id with an empty text and
  // leaves the content to the server, so it would put clear text into a chat that must seal.
  const lk::Message news = lk::Message::fromJson(original.toJson());
  server.clearLog();
  const struct {
    int chatId;
    QString error;
  } cases[] = {{secret, SecretChats::kOpenElsewhere}, {sealed, Seal::kNoKey}};
  for (const auto& c : cases) {
    try {
      run(s.forward(news, c.chatId));
      ADD_FAILURE() << c.chatId << " forwarded";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.code(), 0);
      EXPECT_EQ(e.error(), c.error);
    }
  }
  EXPECT_TRUE(posts().isEmpty());
}

TEST_F(SendTest, UploadProgressNotifiesInSteps) {
  const int chat = addChat();
  AppState& s = signIn();
  SendArgs big;
  // 8 MiB, large enough for the upload to report progress many times.
  big.fileBytes = QByteArray(8 * 1024 * 1024, 'x');
  big.fileName = "big.bin";
  QList<double> seen;
  QObject probe;
  // The probe is the context of the connection and is declared after the list it fills. It goes
  // first at the end of the test, which cuts the connection before the list is gone.
  QObject::connect(&s, &AppState::changed, &probe, [&] {
    const auto it = s.messages.constFind(chat);
    // A negative id means the local copy is still there. Once the server's message has replaced
    // it, there is no progress to read.
    if (it != s.messages.constEnd() && !it->isEmpty() && it->last().id < 0) seen.append(it->last().progress);
  });
  run(s.send(chat, "", big));
  ASSERT_FALSE(seen.isEmpty());
  double last = 0;
  for (const double p : seen) {
    if (p == last) continue;  // other notifications
    // Steps under 0.03 must be held back, apart from the final one to 1.0. That limits an upload
    // to about 34 different values, however often the network reports.
    EXPECT_TRUE(p - last >= 0.03 || p == 1.0) << p << " after " << last;
    last = p;
  }
  EXPECT_EQ(last, 1.0);
}

// An upload that the server never answers fails its copy once no byte has moved
// for 30 s; the copy offers a retry, which goes through.
TEST_F(SendTest, StalledUploadFailsTheCopyAfterThirtySeconds) {
  const int chat = addChat();
  AppState& s = signIn();
  // Stalls one upload only, so the retry at the end meets a working route.
  server.fault("/api/v1/files", Response::stall(), 1, "POST");
  SendArgs doc;
  doc.fileBytes = QByteArray(5000, 'd');
  doc.fileName = "doc.bin";
  auto sending = start(s.send(chat, "", doc));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  // Lets the outgoing bytes settle. The limit counts from the last byte that moved, and one still
  // on its way would start it again.
  processEvents(50ms);
  auto copy = [&] { return s.messages[chat].last(); };
  // The test clock stops 100 ms short of the limit, where the copy must still be pending. The next
  // step of 100 ms reaches it, so the whole 30 s pass without waiting.
  clock.advance(api::kStallLimit - 100ms);
  processEvents(50ms);
  EXPECT_TRUE(copy().pending);
  EXPECT_FALSE(copy().failed);
  clock.advance(100ms);
  ASSERT_TRUE(waitUntil([&] { return sending->done; }));
  EXPECT_TRUE(copy().failed);
  EXPECT_FALSE(copy().pending);
  // The message is posted after its file is uploaded, so a stalled upload leaves nothing in the
  // chat.
  EXPECT_TRUE(posts().isEmpty());

  run(s.retry(copy()));
  ASSERT_EQ(posts().size(), 1);
  EXPECT_FALSE(posts().last().value("file_id").isNull());
  EXPECT_GT(s.messages[chat].last().id, 0);
}

TEST_F(SendTest, AnswerAfterTheEchoLeavesOneEntry) {
  const int chat = addChat();
  AppState& s = signIn();
  // The echo reaches the list while the answer is still on its way.
  server.routeAuthed("POST", kMessages, [&](const Request& r, test::User& me) {
    test::Message& m = server.store().addMessage(chat, me.id, r.object().value("text").toString());
    const QJsonObject json = m.toJson();
    chat_order::insertSorted(s.messages[chat], lk::Message::fromJson(json));
    return Response::json(json);
  });
  run(s.send(chat, "hello"));
  const qint64 id = server.store().lastMessage(chat)->id;
  // Echo and answer carry the same id. The list must hold it once, with the staged copy gone as
  // well.
  EXPECT_EQ(idsOf(s, chat), QList<qint64>({id}));
  ASSERT_TRUE(s.chatById(chat));
}

TEST_F(SendTest, ViaRadioWithTheRadioDownGoesStraightToTheServer) {
  const int chat = addChat();
  AppState& s = signIn();
  // The test means nothing with a radio that is up, so this is checked and not assumed.
  ASSERT_FALSE(s.radio().up());
  QSignalSpy fallbacks(&s, &AppState::radioFallbacks);
  SendArgs radio;
  radio.viaRadio = true;
  run(s.send(chat, "over", radio));
  // A radio that is down is never tried, so nothing falls back from it.
  EXPECT_EQ(fallbacks.count(), 0);
  ASSERT_EQ(posts().size(), 1);
  EXPECT_EQ(posts()[0].value("text"), "over");
  // The staged copy became the server's message, once, and the community carried nothing.
  const qint64 id = server.store().lastMessage(chat)->id;
  EXPECT_EQ(idsOf(s, chat), QList<qint64>({id}));
  const lk::Message sent = s.messages.value(chat).last();
  EXPECT_FALSE(sent.pending);
  EXPECT_FALSE(sent.failed);
  EXPECT_TRUE(sent.flockId.isEmpty());
}

TEST_F(SendTest, ForwardKeepInSavedEditReactDelete) {
  const int chat = addChat();
  test::Message& original = server.store().addMessage(chat, bob->id, "news");
  AppState& s = signIn();
  lk::Message news = lk::Message::fromJson(original.toJson());
  s.messages[chat] = {news};

  // Forwarding into a chat whose list is not loaded only touches the chat.
  const int other = addChat();
  refresh(s);
  run(s.forward(news, other));
  EXPECT_EQ(posts().last().value("fwd_from"), news.id);
  EXPECT_EQ(posts().last().value("text"), "");
  // Forwarding must not create a list holding just this one message, since it would pass for the
  // chat's loaded history. The chat's last message is still updated.
  EXPECT_FALSE(s.messages.contains(other));
  EXPECT_EQ(s.chatById(other)->lastMessage->text, "news");

  // The same message twice gives two entries: nothing filters repeats.
  run(s.keepInSaved({news, news}));
  const auto saved =
      std::find_if(s.chats.cbegin(), s.chats.cend(), [](const lk::Chat& c) { return c.isSaved(); });
  ASSERT_NE(saved, s.chats.cend());
  EXPECT_EQ(server.store().messagesIn(int(saved->id)).size(), 2);

  // Own message: edit, react, hide, delete.
  run(s.send(chat, "mine"));
  lk::Message mine = s.messages[chat].last();
  run(s.edit(mine, "mine, edited"));
  EXPECT_EQ(s.messages[chat].last().text, "mine, edited");
  EXPECT_EQ(s.chatById(chat)->lastMessage->text, "mine, edited");
  run(s.react(mine, "👍"));
  ASSERT_EQ(s.messages[chat].last().reactions.size(), 1);
  EXPECT_TRUE(s.messages[chat].last().reactions[0].mine);

  // With false the message is hidden for alice alone through the hide route. With true, as below,
  // it is removed from the server's store.
  run(s.deleteMessage(news, false));
  EXPECT_EQ(sent->hidden, QList<int>({int(news.id)}));
  EXPECT_EQ(idsOf(s, chat), QList<qint64>({mine.id}));
  run(s.deleteMessage(mine, true));
  EXPECT_TRUE(s.messages[chat].isEmpty());
  // The other message was hidden before, so the list is now empty and the chat must not go on
  // showing a deleted text as its last.
  EXPECT_FALSE(s.chatById(chat)->lastMessage);
  EXPECT_EQ(server.store().message(int(mine.id)), nullptr);
}

TEST_F(SendTest, DeletingAFailedCopySendsNothing) {
  const int chat = addChat();
  AppState& s = signIn();
  server.fault(kMessages, Response::error(500, "boom"), 1, "POST");
  run(s.send(chat, "lost"));
  ASSERT_TRUE(s.messages[chat][0].failed);
  server.clearLog();
  run(s.deleteMessage(s.messages[chat][0], true));
  EXPECT_TRUE(s.messages[chat].isEmpty());
  // The failed copy exists on the device alone. Its negative id means nothing to the server, so no
  // request of any kind may go out, even with deletion for everyone.
  EXPECT_TRUE(server.log().isEmpty());
}

TEST_F(SendTest, FailuresOfMessageOperationsReachTheCaller) {
  const int chat = addChat();
  AppState& s = signIn();
  lk::Message ghost;
  ghost.id = 999;
  ghost.chatId = chat;
  // Unlike send, these have no staged copy that could keep the failure, so the server's 404 has to
  // come out of the task. Forward belongs here too: the missing original is the server's to
  // notice.
  for (auto call : std::initializer_list<std::function<QCoro::Task<>()>>{
           [&] { return s.edit(ghost, "x"); }, [&] { return s.react(ghost, "x"); },
           [&] { return s.deleteMessage(ghost, true); }, [&] { return s.votePoll(ghost, {0}); },
           [&] { return s.forward(ghost, chat); }}) {
    try {
      run(call());
      ADD_FAILURE() << "no failure";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.code(), 404);
    }
  }
}

TEST_F(SendTest, HideOnAnOlderServerAsksForAnUpdate) {
  const int chat = addChat();
  test::Message& original = server.store().addMessage(chat, bob->id, "x");
  AppState& s = signIn();
  const lk::Message m = lk::Message::fromJson(original.toJson());
  struct Case {
    int status;
    const char* error;
    QString expected;
  };
  // Two kinds of 404 have to be told apart by their text: one from a server without the route,
  // which asks for an update, and one for a missing message, which is passed on as it is.
  const Case cases[] = {
      {404, "404 page not found", "This server needs an update for that."},
      {405, "method not allowed", "This server needs an update for that."},
      {404, "message not found", "message not found"},
      {500, "boom", "boom"},
  };
  for (const Case& c : cases) {
    server.fault("/api/v1/messages/{id}/hide", Response::error(c.status, c.error), 1);
    try {
      run(s.deleteMessage(m, false));
      ADD_FAILURE() << c.error;
    } catch (const ApiException& e) {
      // Only the text is replaced; the status stays what the server sent.
      EXPECT_EQ(e.code(), c.status) << c.error;
      EXPECT_EQ(e.error(), c.expected);
    }
  }
  EXPECT_TRUE(sent->hidden.isEmpty());
}

TEST_F(SendTest, NewServerErrorTable) {
  struct Case {
    int code;
    const char* error;
    bool mapped;
  };
  // Code and text must both fit. "page not found" with 400 is not mapped, nor is 405 with "user
  // not found". Capital letters make no difference, as "Method Not Allowed" shows.
  const Case cases[] = {
      {404, "404 page not found", true}, {405, "Method Not Allowed", true},
      {404, "no such route", true},      {404, "message not found", false},
      {405, "user not found", false},    {404, "not found", false},
      {400, "page not found", false},    {500, "x", false},
  };
  for (const Case& c : cases) {
    const auto out = state_send::newServerError(ApiException(c.code, c.error));
    EXPECT_EQ(out.has_value(), c.mapped) << c.code << " " << c.error;
    if (out) {
      EXPECT_EQ(out->code(), c.code);
    }
  }
}

TEST_F(SendTest, SpecialMessagesPollsAndChecklists) {
  const int chat = addChat();
  AppState& s = signIn();

  run(s.sendSpecial(chat, "location", 3, special::locationMeta(50.8467, 4.3525)));
  // The coordinates are written with six decimals, so 50.8467 becomes 50.846700. A special message
  // has the same four fixed keys as any other, with its kind and meta added.
  EXPECT_EQ(posts().last(), (QJsonObject{{"text", ""},
                                         {"reply_to", 3},
                                         {"file_id", QJsonValue::Null},
                                         {"fwd_from", QJsonValue::Null},
                                         {"kind", "location"},
                                         {"meta", "50.846700,4.352500"}}));
  ASSERT_EQ(s.messages[chat].size(), 1);
  EXPECT_EQ(s.chatById(chat)->lastMessage->kind, "location");

  run(s.sendSpecial(chat, "poll", {}, {}, poll::pollText("Lunch?", {"soup", "salad", "pie"}, true, false)));
  lk::Message poll = s.messages[chat].last();
  ASSERT_TRUE(poll.poll);
  run(s.votePoll(poll, {0, 2}));
  EXPECT_EQ(bodies("POST", "/api/v1/messages/{id}/vote").last(),
            (QJsonObject{{"choices", QJsonArray{0, 2}}}));
  EXPECT_EQ(s.messages[chat].last().poll->mine(), QList<int>({0, 2}));
  // The total counts choices, not voters: alice alone picked two.
  EXPECT_EQ(s.messages[chat].last().poll->total, 2);
  run(s.closePoll(poll));
  EXPECT_EQ(bodies("POST", "/api/v1/messages/{id}/close").last(), QJsonObject());
  // Whether a poll is closed is part of the message's text, so it is read by parsing the updated
  // text.
  EXPECT_TRUE(PollDef::parse(s.messages[chat].last().text)->closed);

  run(s.sendSpecial(chat, "checklist", {}, {}, special::checklistText("Trip", {"tickets", "bags"})));
  lk::Message list = s.messages[chat].last();
  // Alice's socket hears of her own sends as well: those come in first, so
  // only the tick's own notes are counted.
  const auto heardAll = [&] {
    qint64 last = 0;
    for (const test::Event& e : server.store().events)
      if (e.userId == alice->id && e.json.value("type") == "message.new") last = e.pts;
    return s.pts >= last;
  };
  ASSERT_TRUE(waitUntil(heardAll));
  int notes = 0;
  QObject probe;
  QObject::connect(&s, &AppState::changed, &probe, [&] { ++notes; });
  run(s.checkItem(list, 1, true));
  // Items count from 0, so index 1 is "bags". One ticked item of two gives done() the value 1.
  EXPECT_EQ(bodies("POST", "/api/v1/messages/{id}/check").last(),
            (QJsonObject{{"index", 1}, {"done", true}}));
  EXPECT_EQ(Checklist::parse(s.messages[chat].last().text)->done(), 1);
  // One tick gives exactly two change signals. A late arrival from the earlier sends would raise
  // the count, hence the wait before connecting.
  EXPECT_EQ(notes, 2);
}

}  // namespace
