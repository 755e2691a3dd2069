// The data and storage page against the test server: the chat export (paging,
// document shape, folder choice, failures), the cache measured and cleared,
// auto-download reset and the save-path pick.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "base/i18n.h"
#include "base/saved_files.h"
#include "core/media_cache.h"
#include "kit/avatar.h"
#include "kit/toggle.h"
#include "settings/data_page.h"
#include "settings/pages_support.h"

namespace lk::test {
namespace {

// Milliseconds since the epoch for message 0. Because it ends in 123 and messages are whole
// seconds apart, an exported stamp that loses or rounds its milliseconds does not match when it is
// parsed back.
constexpr qint64 kFirstAt = 1'700'000'000'123;

// Every test starts without a Downloads, Documents or cache folder and creates the ones it needs,
// because the export picks its destination by what exists. Call seedChats() before ready(): the
// chat list is fetched there, and later chats would be missing from it.
class DataPageTest : public PagesFixture {
 protected:
  void SetUp() override {
    PagesFixture::SetUp();
    downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QDir(downloads).removeRecursively();
    QDir(documents).removeRecursively();
    QDir(MediaCache::folder()).removeRecursively();
  }
  void TearDown() override {
    // The dialog is set through a free function, so it outlives the page and the test. The pick
    // test installs a lambda that holds references to its own locals, which must not be reachable
    // from the next test.
    data_page::setFolderDialog(nullptr);
    PagesFixture::TearDown();
  }

  // Chat A with `count` messages, alternately from alice and from the unknown user 42; chat B empty.
  void seedChats(int count) {
    test::Chat& a = server.store().addChat("group", {alice->id, bob->id}, "Alpha");
    test::Chat& b = server.store().addChat("group", {alice->id, bob->id}, "Beta");
    chatA = a.id;
    chatB = b.id;
    for (int i = 0; i < count; ++i) {
      test::Message& m = server.store().addMessage(chatA, i % 2 ? 42 : alice->id, QString("m%1").arg(i));
      // One second apart, so each message has its own expected stamp: message 3 is at
      // 1'700'000'003'123.
      m.createdAt = kFirstAt + qint64(i) * 1000;
    }
  }
  // Signs in, loads the chats and then stores alice with a fixed address. The insert comes last so
  // that nothing the refresh brings can replace it; the export shows this address as the account
  // and as the sender.
  AppState& ready() {
    AppState& s = signedIn();
    run(s.refreshChats());
    lk::User me = lk::User::fromJson(alice->toJson());
    me.address = "alice@test.example";
    s.users.insert(alice->id, me);
    return s;
  }
  // Uses the fixture's clock and the local date, so the expected file name follows test time and
  // not the machine's date.
  QString today() const {
    return QDateTime::fromMSecsSinceEpoch(clock.now()).toLocalTime().toString("yyyy-MM-dd");
  }
  QString exportPath(const QString& folder) const {
    return QDir(folder).filePath("larkspur-export-" + today() + ".json");
  }
  // The storage size is measured asynchronously and is unset at first. Waiting for it here lets
  // the tests dereference storage() straight away. The check is an EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  DataPage* open(AppState& s) {
    auto* page = place(new DataPage(s));
    EXPECT_TRUE(waitUntil([&] { return page->storage().has_value(); }));
    return page;
  }
  // Taps the export row and waits until the export has ended with a notice up. True does not mean
  // success: a failed export counts too, so callers check the text or the file. A notice left from
  // an earlier export would also satisfy the wait, so a caller that reads the text after a
  // previous export calls settle(25) first.
  bool exportNow(DataPage* page) {
    // The page may still be building or rebuilding its rows on a slow machine.
    Row2* key = nullptr;
    waitUntil([&] { return (key = row(page, "exportChats")) != nullptr; });
    tap(key);
    return waitUntil([&] { return !page->exporting() && !notice().isEmpty(); });
  }
  // A file that cannot be opened reads as empty, so callers check for content before comparing;
  // otherwise two missing files would look equal.
  static QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  QString downloads, documents;
  int chatA = 0, chatB = 0;
};

// The 200 messages are exactly one full page. A full page cannot show that it was the last, so a
// second request is expected for chat A, while the empty first answer is enough to finish chat B.
TEST_F(DataPageTest, ExportPagesEachChatAndWritesTheOrderedIndentedDocument) {
  seedChats(200);
  AppState& s = ready();
  QDir().mkpath(downloads);
  DataPage* page = open(s);
  server.clearLog();
  ASSERT_TRUE(exportNow(page));
  const QString path = exportPath(downloads);
  EXPECT_EQ(notice(), "Saved to " + path);

  // Two requests for A (the second answers an empty page), then B's.
  QStringList asked;
  for (const QString& line : requestLines())
    if (line.contains("/messages")) asked << line;
  // The next page is asked for with the id of the oldest message received so far, which is message
  // 0 here.
  const int oldest = server.store().messagesIn(chatA).first()->id;
  EXPECT_EQ(asked,
            (QStringList{QString("GET /api/v1/chats/%1/messages?limit=200").arg(chatA),
                         QString("GET /api/v1/chats/%1/messages?limit=200&before=%2").arg(chatA).arg(oldest),
                         QString("GET /api/v1/chats/%1/messages?limit=200").arg(chatB)}));

  const QByteArray text = read(path);
  ASSERT_FALSE(text.isEmpty());
  ASSERT_TRUE(s.me());
  // Checked on the raw bytes, because QJsonObject keeps its keys sorted and a parsed document can
  // no longer show the order in which they were written.
  EXPECT_TRUE(
      text.startsWith("{\n  \"account\": \"" + s.me()->address.toUtf8() + "\",\n  \"exported_at\": \""))
      << text.left(120).toStdString();
  EXPECT_TRUE(text.contains("\n      \"messages\": []\n")) << text.right(200).toStdString();
  // The first message of A, key by key.
  const QRegularExpression first(
      R"(\{\n          "id": \d+,\n          "from": "alice@test.example",\n          "kind": "text",\n)"
      R"(          "text": "m0",\n          "file": null,\n          "at": "[^"]+"\n        \})");
  EXPECT_TRUE(first.match(QString::fromUtf8(text)).hasMatch());

  // The values are taken from the file itself and put into a fresh tree in the expected key order.
  // The byte comparison therefore tests layout, order and the absence of further keys, since an
  // extra key would not be copied. Whether the values are right is checked afterwards.
  const QJsonObject doc = QJsonDocument::fromJson(text).object();
  // Exactly the indented form of the same document with its keys in order.
  OrderedJson tree = OrderedJson::object();
  tree.insert("account", OrderedJson(doc.value("account")))
      .insert("exported_at", OrderedJson(doc.value("exported_at")));
  OrderedJson chatList = OrderedJson::array();
  for (const QJsonValue& c : doc.value("chats").toArray()) {
    OrderedJson chat = OrderedJson::object();
    chat.insert("chat", OrderedJson(c.toObject().value("chat")))
        .insert("type", OrderedJson(c.toObject().value("type")));
    OrderedJson list = OrderedJson::array();
    for (const QJsonValue& v : c.toObject().value("messages").toArray()) {
      const QJsonObject m = v.toObject();
      OrderedJson o = OrderedJson::object();
      for (const char* key : {"id", "from", "kind", "text", "file", "at"})
        o.insert(key, OrderedJson(m.value(key)));
      list.append(o);
    }
    chat.insert("messages", list);
    chatList.append(chat);
  }
  tree.insert("chats", chatList);
  EXPECT_EQ(text, tree.toIndented());
  const QJsonArray chats = doc.value("chats").toArray();
  QStringList titles;
  for (const lk::Chat& c : s.chats)
    titles << c.title;
  // Fatal on a mismatch, because the loop below indexes titles by the position in chats.
  ASSERT_EQ(chats.size(), titles.size());
  for (int i = 0; i < chats.size(); ++i)
    EXPECT_EQ(chats[i].toObject().value("chat").toString(), titles[i]);
  // Local time with three digits of milliseconds and no zone suffix.
  const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$)");
  EXPECT_TRUE(stamp.match(doc.value("exported_at").toString()).hasMatch());
  for (const QJsonValue& c : chats) {
    const QJsonArray messages = c.toObject().value("messages").toArray();
    if (c.toObject().value("chat") == "Beta") {
      EXPECT_TRUE(messages.isEmpty());
      continue;
    }
    // Exactly 200 shows that the pages were joined without a message lost or repeated.
    ASSERT_EQ(messages.size(), 200);
    for (int i = 0; i < messages.size(); ++i) {
      const QJsonObject m = messages[i].toObject();
      EXPECT_EQ(m.value("text").toString(), QString("m%1").arg(i));  // oldest first
      // Odd messages come from user 42, who is not among the known users, so the sender is
      // exported as the bare id. isDouble() is the test for any JSON number in Qt; it rules out
      // the string "42".
      if (i % 2) {
        EXPECT_TRUE(m.value("from").isDouble());
        EXPECT_EQ(m.value("from").toInt(), 42);
      } else {
        EXPECT_EQ(m.value("from").toString(), "alice@test.example");
      }
      const QString at = m.value("at").toString();
      ASSERT_TRUE(stamp.match(at).hasMatch()) << at.toStdString();
      // A stamp without an offset is parsed as local time, so this turns it back into the original
      // moment. Message 5 has to give 1'700'000'005'123.
      EXPECT_EQ(QDateTime::fromString(at, Qt::ISODateWithMs).toMSecsSinceEpoch(),
                kFirstAt + qint64(i) * 1000);
    }
  }
}

TEST_F(DataPageTest, ExportGoesToDownloadsElseDocumentsAndASecondOneReplacesTheFirst) {
  seedChats(3);
  AppState& s = ready();
  // No Downloads folder: Documents.
  QDir().mkpath(documents);
  DataPage* page = open(s);
  ASSERT_TRUE(exportNow(page));
  EXPECT_TRUE(QFile::exists(exportPath(documents)));
  EXPECT_FALSE(QFile::exists(exportPath(downloads)));

  // With Downloads: there, and twice on one day leaves one file with the later content.
  QDir().mkpath(downloads);
  // Downloads appears while the page is already open, so this holds only if the folder is chosen
  // anew for each export and not once when the page is built.
  ASSERT_TRUE(exportNow(page));
  // Changed in the server's store only; the new text can reach the file only if the second export
  // fetches the messages again.
  server.store().messagesIn(chatA).last()->text = "later";
  settle(25);  // the first notice goes
  ASSERT_TRUE(exportNow(page));
  // Comparing the whole listing also rules out a numbered copy or a temporary file left beside the
  // export.
  EXPECT_EQ(QDir(downloads).entryList(QDir::Files), QStringList{QFileInfo(exportPath(downloads)).fileName()});
  EXPECT_TRUE(read(exportPath(downloads)).contains("\"later\""));

  // A chosen folder wins.
  QTemporaryDir chosen;
  // Downloads still exists at this point, so the preference has to take priority over it.
  run(s.setPref(saved_files::kPathPref, chosen.path()));
  settle(25);
  ASSERT_TRUE(exportNow(page));
  EXPECT_TRUE(QFile::exists(QDir(chosen.path()).filePath(QFileInfo(exportPath(downloads)).fileName())));
}

TEST_F(DataPageTest, AFailedExportSaysWhyAndLeavesTheEarlierFileAsItWas) {
  seedChats(3);
  AppState& s = ready();
  QDir().mkpath(downloads);
  DataPage* page = open(s);
  ASSERT_TRUE(exportNow(page));
  const QByteArray before = read(exportPath(downloads));
  ASSERT_FALSE(before.isEmpty());
  // Makes any rewritten file differ from the saved bytes, so an unnoticed overwrite cannot pass as
  // the earlier file.
  server.store().messagesIn(chatA).last()->text = "changed";

  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The faults hit chat B, which is requested after chat A. Each export therefore fails when part
  // of the document has already been fetched.
  const QString bPath = QString("/api/v1/chats/%1/messages").arg(chatB);
  // Three ways to fail: an HTTP error, JSON that does not parse, and valid JSON that is not a
  // list. The faults are lambdas so that each is armed just before its own export and not all at
  // once.
  const QList<Case> cases = {
      {"a 500 in chat B", [&] { server.fault(bPath, Response::error(500, "History store down"), 1); }},
      {"a page cut short",
       [&] { server.fault(bPath, Response::raw(200, "[{\"id\": 1, \"chat", "application/json"), 1); }},
      {"no list",
       [&] {
         server.fault(bPath, Response::json(QJsonObject{{"messages", 3}}), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle(25);
    c.arrange();
    ASSERT_TRUE(exportNow(page));
    EXPECT_FALSE(notice().startsWith("Saved to")) << notice().toStdString();
    EXPECT_EQ(read(exportPath(downloads)), before);
    // One file means that the failed attempt left no partial or temporary file next to the good
    // one.
    EXPECT_EQ(QDir(downloads).entryList(QDir::Files).size(), 1);
  }
  settle(25);
  server.fault(bPath, Response::error(500, "History store down"), 1);
  ASSERT_TRUE(exportNow(page));
  // An error text sent by the server reaches the user through the translation lookup, not as a
  // general failure message.
  EXPECT_EQ(notice(), i18n::trError("History store down"));
}

TEST_F(DataPageTest, ASaveFolderThatIsAFileGoneOrReadOnlyFailsWithANotice) {
  seedChats(1);
  AppState& s = ready();
  QTemporaryDir base;
  const QString file = base.filePath("plain");
  QFile(file).open(QIODevice::WriteOnly);
  const QString locked = base.filePath("locked");
  QDir().mkpath(locked);
  ::chmod(locked.toLocal8Bit().constData(), 0500);
  // The second path is never created. Together with the plain file it covers a target that is no
  // folder and one that does not exist.
  QStringList folders{file, base.filePath("gone")};
  if (::geteuid() != 0) folders << locked;  // permissions do not hold for root
  DataPage* page = open(s);
  for (const QString& folder : folders) {
    SCOPED_TRACE(folder.toStdString());
    run(s.setPref(saved_files::kPathPref, folder));
    settle(25);
    ASSERT_TRUE(exportNow(page));
    EXPECT_FALSE(notice().startsWith("Saved to"));
  }
  // A missing chosen folder must be reported, not created on the way.
  EXPECT_FALSE(QFileInfo::exists(base.filePath("gone")));
  EXPECT_TRUE(QDir(locked).isEmpty());
  ::chmod(locked.toLocal8Bit().constData(), 0700);
}

TEST_F(DataPageTest, TheRunningExportIgnoresTapsAndAnAccountSwitchWritesNothing) {
  seedChats(3);
  AppState& s = ready();
  QDir().mkpath(downloads);
  DataPage* page = open(s);
  const QString aPath = QString("/api/v1/chats/%1/messages").arg(chatA);
  server.fault(aPath, Response::stall(), 1);
  server.clearLog();
  // Tapped directly, since exportNow() would wait for an end that cannot come while the request is
  // stalled.
  tap(row(page, "exportChats"));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  EXPECT_TRUE(page->exporting());
  // Looked up again because the page may have rebuilt its rows when the export began.
  Row2* running = row(page, "exportChats");
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->tappable());
  EXPECT_FALSE(running->chevron());
  EXPECT_TRUE(shown(page, "exportProgress"));
  tap(running);
  settle();
  // Still one request, so the second tap did not start another export.
  EXPECT_EQ(server.requests("GET", aPath).size(), 1);

  // Another account meanwhile: the answer is dropped and no file appears.
  run(s.addAccount(server.url(), bob->token, lk::User::fromJson(bob->toJson()), "Test Server"));
  // An empty list is a valid answer that would normally let the export go on to chat B. Only the
  // account switch can be the reason that no file is written.
  server.releaseStalled(Response::json(QJsonArray()));
  ASSERT_TRUE(waitUntil([&] { return !page->exporting(); }));
  // Gives a late file or notice time to appear before the checks that there is none.
  settle();
  EXPECT_FALSE(QFile::exists(exportPath(downloads)));
  EXPECT_FALSE(notice().startsWith("Saved to"));
}

TEST_F(DataPageTest, MeasuringAndClearingStayInsideTheCacheFolder) {
  AppState& s = ready();
  const QString cache = MediaCache::folder();
  QDir().mkpath(cache + "/videos/deep");
  auto write = [](const QString& path, int bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(bytes, 'x'));
  };
  write(cache + "/a.bin", 1000);
  write(cache + "/videos/deep/b.bin", 24);
  // Outside the cache: a file and a folder reached by links, the sound copies beside it, the system temp.
  QTemporaryDir outside;
  write(outside.filePath("target.bin"), 5000);
  QDir().mkpath(outside.filePath("folder"));
  write(outside.filePath("folder/inner.bin"), 7000);
  QFile::link(outside.filePath("target.bin"), cache + "/file-link");
  QFile::link(outside.filePath("folder"), cache + "/videos/folder-link");
  // Following this link would lead back into the cache and count its files again.
  QFile::link(cache, cache + "/videos/loop");  // a link loop
  ::mkfifo((cache + "/pipe").toLocal8Bit().constData(), 0600);
  // A folder with mode 0 cannot be listed, so its 3000 bytes are left out of the expected size,
  // and measuring must carry on past it.
  if (::geteuid() != 0) {  // permissions do not hold for root
    QDir().mkpath(cache + "/closed");
    write(cache + "/closed/hidden.bin", 3000);
    ::chmod((cache + "/closed").toLocal8Bit().constData(), 0);
  }
  const QString sounds = QFileInfo(cache).dir().filePath("sounds-test");
  QDir().mkpath(sounds);
  write(sounds + "/ding.wav", 10);
  QTemporaryDir systemTemp;  // under the system temporary folder
  write(systemTemp.filePath("other.bin"), 10);

  DataPage* page = open(s);
  // 1000 + 24 bytes of regular files, plus the avatar pictures that are counted separately. The
  // 5000 and 7000 bytes behind the links must not appear in the sum.
  EXPECT_EQ(*page->storage(), 1024 + AvatarPictures::instance().bytes());
  EXPECT_EQ(row(page, "storageUsage")->value(), i18n::fileSize(*page->storage()));
  // Access is restored before clearing, because the file in a folder that cannot be listed could
  // not be removed. When running as root the folder was never made.
  if (QFileInfo::exists(cache + "/closed")) ::chmod((cache + "/closed").toLocal8Bit().constData(), 0700);

  tap(row(page, "clearCache"));
  // The System filter makes QDir list pipes and dangling links as well; without it such leftovers
  // would go unnoticed and the folder would seem empty.
  ASSERT_TRUE(waitUntil([&] {
    return QDir(cache).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  }));
  // The size is measured again after the clearing, hence a second wait. An unset optional does not
  // equal 0, so this waits for a real result.
  ASSERT_TRUE(waitUntil([&] { return page->storage() == 0; }));
  EXPECT_EQ(row(page, "storageUsage")->value(), "0 B");
  EXPECT_EQ(AvatarPictures::instance().bytes(), 0);
  EXPECT_TRUE(QFileInfo(cache).isDir());
  // Clearing has to remove the links themselves and leave what they point to.
  EXPECT_EQ(QFileInfo(outside.filePath("target.bin")).size(), 5000);
  EXPECT_EQ(QFileInfo(outside.filePath("folder/inner.bin")).size(), 7000);
  EXPECT_TRUE(QFile::exists(sounds + "/ding.wav"));
  EXPECT_TRUE(QFile::exists(systemTemp.filePath("other.bin")));
}

TEST_F(DataPageTest, SwitchesResetAndTheSavePathPick) {
  AppState& s = ready();
  DataPage* page = open(s);
  EXPECT_EQ(row(page, "storageUsage")->value(), i18n::fileSize(*page->storage()));
  EXPECT_EQ(row(page, "savePath")->value(), "Downloads");
  for (const char* key : {"autoOn", "autoPhotos", "autoVideos", "autoplayRound"}) {
    auto* sw = shown<PrefSwitch>(page, key);
    ASSERT_TRUE(sw) << key;
    EXPECT_TRUE(sw->value());
    QTest::mouseClick(sw->toggle(), Qt::LeftButton);
  }
  // The fallback is true, so reading false proves that the click was stored. This is the last
  // switch clicked, which is why the wait is on it.
  ASSERT_TRUE(waitUntil([&] { return !s.pref<bool>("autoplay.round", true); }));
  EXPECT_FALSE(s.pref<bool>("auto.on", true));
  EXPECT_FALSE(s.pref<bool>("auto.videos", true));
  tap(row(page, "autoReset"));
  // Here the fallback is false, the opposite of what is expected, so a preference that is merely
  // absent cannot pass as reset.
  ASSERT_TRUE(waitUntil([&] {
    return s.pref<bool>("auto.on", false) && s.pref<bool>("auto.photos", false) &&
           s.pref<bool>("auto.videos", false);
  }));
  // The reset covers the auto-download switches and leaves the round autoplay choice as the user
  // set it.
  EXPECT_FALSE(s.pref<bool>("autoplay.round", true));

  QString answer;
  QString started;
  // Stands in for the real folder dialog. It captures by reference, so assigning answer between
  // the two taps changes what the second pick returns, and started records the folder the dialog
  // was asked to open in.
  data_page::setFolderDialog([&](QWidget*, QString start) -> QCoro::Task<QString> {
    started = start;
    co_return answer;
  });
  tap(row(page, "savePath"));  // cancelled
  settle();
  EXPECT_EQ(started, downloads);
  // Checks for the key itself: a cancelled pick must store nothing at all.
  EXPECT_FALSE(s.prefs().contains("savePath"));
  answer = "/srv/chosen";
  tap(row(page, "savePath"));
  ASSERT_TRUE(waitUntil([&] { return s.pref<QString>("savePath", {}) == "/srv/chosen"; }));
  settle();
  EXPECT_EQ(row(page, "savePath")->value(), "/srv/chosen");
}

}  // namespace
}  // namespace lk::test

namespace lk::test {
namespace {

// The step adds up to 27'017'321 ms, or 7 h 30 min 17.321 s. Being uneven, it moves the hour,
// minute, second and millisecond with each of the roughly 2200 samples.
TEST(DataPageStamp, MatchesTheLocalTimeAcrossAYearAndItsZoneChanges) {
  // Every 7 h 13 min 17.321 s over two years: every hour of the day, both sides of each change.
  for (qint64 ms = 1'690'000'000'000; ms < 1'750'000'000'000; ms += 26'000'000 + 1'017'321) {
    // Qt's own conversion serves as the reference, so the test follows whatever time zone the
    // machine uses.
    const QString expected =
        QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString("yyyy-MM-ddTHH:mm:ss.zzz");
    ASSERT_EQ(data_page::localStamp(ms), expected) << ms;
  }
  // One millisecond before the epoch, where a plain remainder is negative: -1 % 1000 is -1 in C++.
  // The full 23 characters show that no field lost its padding or gained a sign.
  EXPECT_EQ(data_page::localStamp(-1).size(), 23);
}

}  // namespace
}  // namespace lk::test
