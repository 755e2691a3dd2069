/*
 * Runs SecretStore against a fake keychain and a real JSON file in the application data folder,
 * and once against the system keychain backend. A store begins on the keychain and, after a
 * platform error, works from the file for the rest of its life. Tests therefore arm the fake to
 * fail, act through the store, then compare three places: the store's answer, the fake's items and
 * the JSON on disk. A second SecretStore over the same keychain and folder plays the part of a
 * later run. Several tests need the data folder to be absent when they begin.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include "base/keychain.h"
#include "base/platform.h"
#include "base/secrets.h"
#include "common/fake_keychain.h"
#include "common/file_mode.h"
#include "common/test_support.h"

using namespace lk;
using std::optional;
using test::modeOf;
using test::Umask;

namespace {

QString appData() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// A file that cannot be opened and bytes that do not parse both come back as an empty object, so a
// missing key here does not prove that the file exists.
QJsonObject fileJson(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

// The folder is made first because QFile does not create one. A failed ASSERT_TRUE returns from
// this helper only; the calling test is marked as failed but carries on.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Drives the coroutine to its end before returning. An exception thrown inside it comes out of
// this call, which the EXPECT_THROW checks below depend on.
optional<QString> read(SecretStore& s, const QString& key) {
  return test::run(s.secretRead(key));
}
void write(SecretStore& s, const QString& key, optional<QString> value) {
  test::run(s.secretWrite(key, std::move(value)));
}

// A keychain that accepts writes and keeps nothing.
class ForgetfulKeychain : public test::FakeKeychain {
 public:
  // Reports success without storing, and reads are inherited from the fake, so the loss shows only
  // when the value is read back.
  QCoro::Task<> write(QString, QString) override { co_return; }
};

// GoogleTest builds a new fixture for each test, so the keychain starts out empty every time. The
// environment variable belongs to the whole process and would leak into later tests if TearDown
// did not remove it.
class SecretStoreTest : public testing::Test {
 protected:
  void TearDown() override { qunsetenv("LK_DEV_SERVER"); }
  QString filePath() const { return appData() + "/secrets.json"; }
  test::FakeKeychain keychain;
};

}  // namespace

TEST_F(SecretStoreTest, KeychainFirstThenTheFileForAbsentKeys) {
  // Three cases in one file: "accounts" is in both places, "active" in the file only, and "fed:a"
  // is present but null.
  writeFile(filePath(), R"({"accounts":"from file","active":"file-active","fed:a":null})");
  keychain.items.insert("accounts", "from keychain");
  SecretStore store(&keychain);

  EXPECT_EQ(read(store, "accounts"), "from keychain");
  // Absent from the keychain: a value written in file mode in an earlier run is still found.
  EXPECT_EQ(read(store, "active"), "file-active");
  // A null in the file and a key found nowhere give the same answer, nullopt.
  EXPECT_EQ(read(store, "fed:a"), std::nullopt);
  EXPECT_EQ(read(store, "passkeys"), std::nullopt);
  // A key that the keychain does not have is an ordinary answer, not an error, so it causes no
  // switch.
  EXPECT_FALSE(store.secretsInFile());

  write(store, "passkeys", "[]");
  EXPECT_EQ(keychain.items.value("passkeys"), "[]");
  EXPECT_FALSE(fileJson(filePath()).contains("passkeys"));
}

TEST_F(SecretStoreTest, OnePlatformErrorMovesTheRestOfTheRunToTheFile) {
  keychain.items.insert("accounts", "in keychain");
  SecretStore store(&keychain);
  // Only the next call fails. The keychain works again afterwards, which lets the test show that
  // the store does not go back to it.
  keychain.failNext(1);
  // The failed read falls through to the file, which does not exist yet.
  EXPECT_EQ(read(store, "accounts"), std::nullopt);
  EXPECT_TRUE(store.secretsInFile());
  // Taken after the switch; an equal count further down proves that the two writes and two reads
  // in between never touched the keychain.
  const int callsAtSwitch = keychain.calls();

  write(store, "accounts", "in file");
  write(store, "active", std::nullopt);
  EXPECT_EQ(read(store, "accounts"), "in file");
  EXPECT_EQ(read(store, "active"), std::nullopt);
  EXPECT_EQ(keychain.calls(), callsAtSwitch) << "the keychain works again but the run stays in file mode";
  EXPECT_EQ(keychain.items.value("accounts"), "in keychain");

  const QJsonObject file = fileJson(filePath());
  EXPECT_EQ(file.value("accounts").toString(), "in file");
  // In file mode a deletion is recorded as an explicit null under the key, whereas a deletion in
  // keychain mode takes the key out of the file.
  EXPECT_TRUE(file.contains("active") && file.value("active").isNull());

  // A write can be the first failure too.
  SecretStore other(&keychain);
  // The mode belongs to each store object: this second store starts on the keychain although the
  // first one has left it. Its failed write must still keep the value, so it lands in the file.
  keychain.failNext(1);
  write(other, "passkeys", "p");
  EXPECT_TRUE(other.secretsInFile());
  EXPECT_FALSE(keychain.items.contains("passkeys"));
  EXPECT_EQ(fileJson(filePath()).value("passkeys").toString(), "p");
}

// Only platform errors mean that the keychain is unusable. Anything else, here a std::logic_error,
// passes through to the caller, and the file must not even be created, or a failed write would
// have been quietly diverted.
TEST_F(SecretStoreTest, OtherKeychainErrorsReachTheCallerWithoutASwitch) {
  SecretStore store(&keychain);
  keychain.otherErrorNext = true;
  EXPECT_THROW(read(store, "accounts"), std::logic_error);
  keychain.otherErrorNext = true;
  EXPECT_THROW(write(store, "accounts", "x"), std::logic_error);
  EXPECT_FALSE(store.secretsInFile());
  EXPECT_FALSE(QFile::exists(filePath()));
}

TEST_F(SecretStoreTest, WritesStartedTogetherInFileModeBothSurvive) {
  keychain.failAlways = true;
  SecretStore store(&keychain);
  // Both writes wait for the keychain at once, both fail, both land in the file.
  test::run([](SecretStore& s) -> QCoro::Task<> {
    // QCoro tasks start running when they are called, so all three writes are under way before the
    // first co_await. Each must add its key to what the others saved; a write based on an older
    // copy of the file would lose a neighbour's key.
    auto a = s.secretWrite("accounts", QString("A"));
    auto b = s.secretWrite("fed:1@x", QString("B"));
    auto c = s.setRadioSecret("talv.pack", QString("C"));
    co_await std::move(a);
    co_await std::move(b);
    co_await std::move(c);
  }(store));
  EXPECT_TRUE(store.secretsInFile());
  const QJsonObject file = fileJson(filePath());
  EXPECT_EQ(file.value("accounts").toString(), "A");
  EXPECT_EQ(file.value("fed:1@x").toString(), "B");
  EXPECT_EQ(file.value("radio:talv.pack").toString(), "C");
  EXPECT_EQ(test::run(store.radioSecret("talv.pack")), "C");
}

TEST_F(SecretStoreTest, DeveloperServerSwitchUsesTheDevFileAndNeverTheKeychain) {
  // Set before the store is built. The keychain item inserted next is bait: the first read must
  // answer nullopt instead of finding it.
  qputenv("LK_DEV_SERVER", "http://127.0.0.1:1");
  keychain.items.insert("accounts", "in keychain");
  SecretStore store(&keychain);
  EXPECT_EQ(read(store, "accounts"), std::nullopt);
  write(store, "accounts", "dev");
  EXPECT_EQ(read(store, "accounts"), "dev");
  EXPECT_TRUE(store.secretsInFile());
  EXPECT_EQ(keychain.calls(), 0);
  EXPECT_EQ(store.filePath(), appData() + "/secrets-dev.json");
  EXPECT_EQ(fileJson(appData() + "/secrets-dev.json").value("accounts").toString(), "dev");
  EXPECT_FALSE(QFile::exists(filePath()));

  // An empty value counts as not set. The new store is back on the keychain and does not see
  // "dev", which went to the separate file.
  qputenv("LK_DEV_SERVER", "");
  SecretStore plain(&keychain);
  EXPECT_FALSE(plain.devLaunch());
  EXPECT_EQ(read(plain, "accounts"), "in keychain");
}

TEST_F(SecretStoreTest, NullForActiveLeavesNoCurrentAccountAfterTheNextStart) {
  // The inner block ends the first store before the next one is built, so the answer can come only
  // from what was kept outside it. On the second pass the keychain fails for both stores, and the
  // file has to remember the deletion.
  for (const bool fileMode : {false, true}) {
    SCOPED_TRACE(fileMode ? "file mode" : "keychain mode");
    keychain.failAlways = fileMode;
    {
      SecretStore store(&keychain);
      write(store, "active", "1@a");
      write(store, "active", std::nullopt);
    }
    SecretStore next(&keychain);
    EXPECT_EQ(read(next, "active"), std::nullopt);
  }
}

TEST_F(SecretStoreTest, WriteSureFailsWhenTheValueDoesNotReadBack) {
  SecretStore store(&keychain);
  test::run(store.secretWriteSure("passkeys", "[1]"));
  EXPECT_EQ(keychain.items.value("passkeys"), "[1]");

  ForgetfulKeychain forgetful;
  SecretStore lossy(&forgetful);
  // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
  try {
    test::run(lossy.secretWriteSure("passkeys", "[1]"));
    FAIL() << "expected a state error";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "not kept on this device");
  }
}

TEST_F(SecretStoreTest, AValueRemovedOrRewrittenInOneStoreDoesNotComeBackFromTheOther) {
  // An earlier run kept these in the file.
  writeFile(filePath(), R"({"active":"old","accounts":"old list","passkeys":"old keys"})");
  SecretStore store(&keychain);
  // The keychain is empty, so this answer comes from the file and shows that the old copy is
  // visible before the deletion.
  EXPECT_EQ(read(store, "active"), "old");

  // A delete in keychain mode also takes the key out of the file.
  write(store, "active", std::nullopt);
  EXPECT_EQ(read(store, "active"), std::nullopt);
  EXPECT_FALSE(fileJson(filePath()).contains("active"));

  // A rewrite in keychain mode: the older file copy never answers again, not
  // after a switch to file mode in this run, and not in a later run.
  write(store, "accounts", "new list");
  EXPECT_FALSE(fileJson(filePath()).contains("accounts"));
  // Only the rewritten key leaves the file. "passkeys" has no copy in the keychain yet, so
  // dropping it too would lose it.
  EXPECT_EQ(fileJson(filePath()).value("passkeys").toString(), "old keys");
  keychain.failAlways = true;
  // This read meets the failing keychain, switches the store to file mode and still finds the
  // value, since the file holds its only copy.
  EXPECT_EQ(read(store, "passkeys"), "old keys");
  EXPECT_TRUE(store.secretsInFile());
  // The file no longer has this key and the keychain now fails every call, so the store itself
  // must have held on to what it wrote before the switch.
  EXPECT_EQ(read(store, "accounts"), "new list");
  EXPECT_EQ(read(store, "active"), std::nullopt);

  // Once written in file mode, the file answers.
  write(store, "accounts", "file list");
  EXPECT_EQ(read(store, "accounts"), "file list");

  // The keychain is still failing, so this store answers from the file alone: "active" was taken
  // out of it and "accounts" holds the last value written.
  SecretStore nextRun(&keychain);
  EXPECT_EQ(read(nextRun, "active"), std::nullopt);
  EXPECT_EQ(read(nextRun, "accounts"), "file list");
}

TEST_F(SecretStoreTest, TheFileIsOwnerOnlyFromItsFirstWrite) {
  keychain.failAlways = true;
  // The folder must not exist yet, or the test would not cover the write that creates both folder
  // and file.
  ASSERT_FALSE(QDir(appData()).exists());
  SecretStore store(&keychain);
  write(store, "accounts", "x");
  EXPECT_EQ(modeOf(filePath()), 0600u);

  // A file left readable by others is private again after the next write.
  QFile::setPermissions(filePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ReadGroup | QFileDevice::ReadOther);
  ASSERT_EQ(modeOf(filePath()), 0644u);
  write(store, "active", "1@a");
  EXPECT_EQ(modeOf(filePath()), 0600u);
  // The second write replaced the permissions but kept the key saved by the first.
  EXPECT_EQ(fileJson(filePath()).value("accounts").toString(), "x");

  // No temporary copies are left beside it.
  EXPECT_EQ(QDir(appData()).entryList(QDir::Files), QStringList{"secrets.json"});
}

TEST_F(SecretStoreTest, TheApplicationFolderIsOwnerOnlyWhateverTheUmask) {
  // With this mask, ordinary creation would give 0755 for folders (0777 without 022) and 0644 for
  // files. The modes 0700 and 0600 below therefore have to be asked for explicitly.
  const Umask mask(022);
  keychain.failAlways = true;
  ASSERT_FALSE(QFileInfo::exists(appData()));
  SecretStore store(&keychain);
  write(store, "accounts", "x");
  EXPECT_EQ(modeOf(appData()), 0700u);
  EXPECT_EQ(modeOf(QFileInfo(appData()).path()), 0700u);  // made for it as well
  EXPECT_EQ(modeOf(filePath()), 0600u);

  // A folder given by the caller, several levels deep.
  const QString deep = appData() + "/given/a/b";
  SecretStore given(&keychain, deep);
  write(given, "accounts", "y");
  // Every level made on the way must be private, not just the last one.
  for (const QString& dir : {appData() + "/given", appData() + "/given/a", deep})
    EXPECT_EQ(modeOf(dir), 0700u) << dir.toStdString();
  EXPECT_EQ(modeOf(deep + "/secrets.json"), 0600u);
}

TEST_F(SecretStoreTest, ABrokenFileIsReportedAndNeverOverwritten) {
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"truncated", R"({"accounts":"x)"},
      {"not an object", R"(["accounts"])"},
      {"wrong value type", R"({"accounts":42})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(filePath(), c.bytes);
    // The failing fake is local to each pass, so the fixture's keychain stays usable for the
    // working store at the end.
    test::FakeKeychain failing;
    failing.failAlways = true;
    SecretStore store(&failing);
    EXPECT_THROW(read(store, "accounts"), SecretFileError);
    // The switch happens even though the file then turns out to be unreadable.
    EXPECT_TRUE(store.secretsInFile());
    // The third file is a well-formed object with a number under one key, so the refusal to write
    // another key is checked only for the two that do not parse as an object.
    if (QByteArray(c.name) != "wrong value type") {
      EXPECT_THROW(write(store, "active", "1@a"), SecretFileError);
      QFile f(filePath());
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(f.readAll(), c.bytes);
    }

    // In keychain mode the keychain write goes through and the file stays as it was.
    SecretStore working(&keychain);
    write(working, "accounts", "k");
    EXPECT_EQ(read(working, "accounts"), "k");
  }
}

TEST_F(SecretStoreTest, RadioSecretsLiveUnderTheRadioPrefix) {
  SecretStore store(&keychain);
  // The id talv.pair.42 is stored under radio:talv.pair.42, which keeps it apart from keys such as
  // "accounts". Setting nullopt removes the item.
  test::run(store.setRadioSecret("talv.pair.42", QString("s3")));
  EXPECT_EQ(keychain.items.value("radio:talv.pair.42"), "s3");
  EXPECT_EQ(test::run(store.radioSecret("talv.pair.42")), "s3");
  test::run(store.setRadioSecret("talv.pair.42", std::nullopt));
  EXPECT_FALSE(keychain.items.contains("radio:talv.pair.42"));
  EXPECT_EQ(store.secretLeftBehind(), std::nullopt);
}

// The real QtKeychain backend, with the session bus pointing at nothing.
TEST(SystemKeychain, FailsAsAPlatformErrorAndTheStoreFallsBackToTheFile) {
  // A guard: with any other bus address the calls below could reach the real keychain of whoever
  // runs the test.
  ASSERT_EQ(qgetenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/nonexistent/lk-no-bus");
  SystemKeychain system;
  EXPECT_THROW(test::run(system.read("accounts")), PlatformException);

  SecretStore store(&system);
  test::run(store.secretWrite("accounts", QString("[]")));
  EXPECT_TRUE(store.secretsInFile());
  EXPECT_EQ(test::run(store.secretRead("accounts")), "[]");
  EXPECT_EQ(fileJson(appData() + "/secrets.json").value("accounts").toString(), "[]");
  EXPECT_EQ(system.hungJobs(), 0);

  // keychain::current() is the system keychain unless a test installs another.
  EXPECT_THROW(test::run(keychain::current().write("device", "id")), PlatformException);
  test::FakeKeychain fake;
  keychain::install(&fake);
  test::run(keychain::current().write("device", "id"));
  // Has to happen before the fake goes out of scope, since the installed pointer would otherwise
  // dangle and later code would still be sent to it.
  keychain::install(nullptr);
  EXPECT_EQ(fake.items.value("device"), "id");
}

TEST_F(SecretStoreTest, AnEarlierKeychainWriteFinishingLateDoesNotHideALaterFileWrite) {
  SecretStore store(&keychain);
  // Calls are parked while holding is set, and "probe" is a key whose call fails once let go.
  // Together they let the test pick the order in which overlapping calls finish.
  keychain.failingKeys.insert("probe");
  keychain.holding = true;
  auto early = store.secretWrite("accounts", QString("early"));
  auto probe = store.secretRead("probe");
  // Both calls must be parked first. The probe was started last, so releaseNewest picks it and
  // leaves the early write waiting.
  ASSERT_TRUE(test::waitUntil([&] { return keychain.heldCalls() == 2; }));
  keychain.releaseNewest();  // the probe fails: file mode from here on
  EXPECT_EQ(test::run(std::move(probe)), std::nullopt);
  ASSERT_TRUE(store.secretsInFile());
  write(store, "accounts", "late");
  keychain.releaseAll();  // the early write now lands in the keychain
  test::run(std::move(early));
  // The write that was started last wins, whatever order they finish in. The early value reached
  // the keychain after "late" reached the file, and must not hide it.
  EXPECT_EQ(read(store, "accounts"), "late");

  // The same when the early write fails and falls back to the file after the later one.
  SecretStore second(&keychain);
  // Now the early write fails too when released, so it turns to the file, where "late" already
  // stands and must not be overwritten.
  keychain.failingKeys.insert("active");
  auto failing = second.secretWrite("active", QString("early"));
  auto probe2 = second.secretRead("probe");
  ASSERT_TRUE(test::waitUntil([&] { return keychain.heldCalls() == 2; }));
  keychain.releaseNewest();
  test::run(std::move(probe2));
  write(second, "active", "late");
  keychain.releaseAll();
  test::run(std::move(failing));
  EXPECT_EQ(read(second, "active"), "late");
}
