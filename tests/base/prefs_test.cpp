/*
 * Checks a typed key-value store that answers from memory and keeps its entries in one JSON file,
 * each entry holding a type name and a value. Names given to setPref are filed with a "p." prefix,
 * while store and remove take the full key, so both reach the same entries. Changes show in memory
 * at once and reach the file later, either through an awaited task or through storeSoon, which
 * spaces its writes. To see what was really saved, the tests load a second Prefs from the same
 * folder or read the file directly. Those that depend on spacing use a ScopedClock, moving time by
 * hand.
 */
#include <gtest/gtest.h>

#include <memory>

#include <cmath>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>

#include "base/clock.h"
#include "base/prefs.h"
#include "common/file_mode.h"
#include "common/scoped_clock.h"
#include "common/test_support.h"

using namespace lk;
using test::modeOf;
using test::Umask;

namespace {

QString configFile() {
  return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/prefs.json";
}

// Returns void because the ASSERT macros need it; a failed one leaves this helper only, not the
// calling test. The file is closed when f goes out of scope, so the bytes are in place for the
// load that follows.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

QByteArray fileBytes(const QString& path) {
  QFile f(path);
  // A missing file gives empty bytes, which parse to an empty document, so callers need no
  // separate check.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A prefs file holding the given entries, as the store writes it.
QByteArray withValues(const QByteArray& values) {
  // values must be a whole JSON object, braces included, mapping full keys to entries such as
  // {"type":"int","value":7}.
  return R"({"version":1,"values":)" + values + "}";
}

// Captures qWarning lines for one scope.
class WarningCapture {
 public:
  // Empties the shared list first, so lines from an earlier capture do not count. While this
  // object lives, messages of other levels are dropped, not passed on.
  WarningCapture() {
    _lines().clear();
    _previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
      if (type == QtWarningMsg) _lines() << msg;
    });
  }
  ~WarningCapture() { qInstallMessageHandler(_previous); }
  QStringList lines() const { return _lines(); }

 private:
  // Shared by all captures because the handler is a plain function and cannot reach an object. Two
  // captures alive at once would therefore mix their lines.
  static QStringList& _lines() {
    static QStringList l;
    return l;
  }
  QtMessageHandler _previous;
};

}  // namespace

TEST(Prefs, TypedValuesSurviveARestart) {
  {
    // The inner scope ends this store before the second one loads, as a restart would.
    Prefs store;
    store.load("en");
    const QStringList recent{"a", "b"};
    const QString account = QStringLiteral("1@srv");
    test::run([](Prefs& p, QStringList recent, QString account) -> QCoro::Task<> {
      co_await p.setPref(QStringLiteral("powerSave"), true);
      co_await p.setPref(QStringLiteral("accent"), 5);
      // Does not fit a 32-bit int, so it comes back right only if the full qint64 is kept.
      co_await p.setPref(QStringLiteral("big"), qint64(1) << 60);
      co_await p.setPref(QStringLiteral("volume"), 1.0);
      co_await p.setPref(QStringLiteral("passcode"), QStringLiteral("ab12"));
      co_await p.setPref(QStringLiteral("empty"), QString());
      co_await p.setPref(QStringLiteral("radio.recent"), recent);
      co_await p.store(prefs::ptsKey(account), 123456789012LL);
      co_await p.store(prefs::draftKey(account, 7), QStringLiteral("half a thought"));
      // An empty draft is still an entry: contains() finds its key afterwards, while drafts()
      // leaves it out.
      co_await p.store(prefs::draftKey(account, 8), QString());
      co_await p.setPrefs({.theme = ThemeMode::light,
                           .scale = 1.25,
                           .enter = false,
                           .callsTab = false,
                           .lang = QStringLiteral("ru")});
    }(store, recent, account));
  }

  Prefs again;
  again.load("en");
  EXPECT_EQ(again.pref<bool>("powerSave", false), true);
  EXPECT_EQ(again.pref<int>("accent", 0), 5);
  EXPECT_EQ(again.pref<qint64>("big", 0), qint64(1) << 60);
  EXPECT_EQ(again.pref<double>("volume", 0.5), 1.0);
  EXPECT_EQ(again.prefs().value("volume").metaType().id(), QMetaType::Double) << "1.0 stays a double";
  EXPECT_EQ(again.pref(prefs::passcode), "ab12");
  EXPECT_EQ(again.pref<QStringList>("radio.recent", {}), (QStringList{"a", "b"}));
  // An empty text still enters the preferences; an empty draft does not enter the drafts.
  ASSERT_TRUE(again.prefs().contains("empty"));
  EXPECT_EQ(again.pref<QString>("empty", "fallback"), "");
  EXPECT_EQ(again.stored<qint64>(prefs::ptsKey("1@srv"), 0), 123456789012LL);
  // Draft keys are built as "dr:", the account, then the number, so account 1@srv with 7 gives
  // dr:1@srv:7.
  EXPECT_EQ(again.drafts(), (QHash<QString, QString>{{"dr:1@srv:7", "half a thought"}}));
  EXPECT_TRUE(again.contains("dr:1@srv:8"));

  const InterfaceSettings& ui = again.ui();
  EXPECT_EQ(ui.theme, ThemeMode::light);
  EXPECT_EQ(ui.scale, 1.25);
  EXPECT_FALSE(ui.enterSends);
  EXPECT_FALSE(ui.callsTab);
  EXPECT_EQ(ui.lang, "ru");
  // The theme is filed as a number, with light as 1; the default of -1 would show a missing entry.
  EXPECT_EQ(again.stored<qint64>(prefs::kTheme, -1), 1);
}

TEST(Prefs, AFreshInstallHasTheDefaults) {
  Prefs store;
  store.load("de");
  const InterfaceSettings& ui = store.ui();
  EXPECT_EQ(ui.theme, ThemeMode::dark);
  EXPECT_EQ(ui.scale, 1.0);
  EXPECT_TRUE(ui.enterSends);
  EXPECT_TRUE(ui.callsTab);
  EXPECT_EQ(ui.lang, "de");
  // The defaults come from the caller or the key definition at read time; they are not entered as
  // preferences.
  EXPECT_TRUE(store.prefs().isEmpty());
  EXPECT_TRUE(store.pref(prefs::notifySound));
  EXPECT_FALSE(store.pref(prefs::badgeMessages));
  EXPECT_EQ(store.pref(prefs::hapticsScheme), "crisp");
  EXPECT_EQ(store.pref(prefs::accent), 0);
  EXPECT_FALSE(QFile::exists(configFile())) << "reading writes nothing";
}

TEST(Prefs, SetPrefIsVisibleAtOnceBeforeTheWriteEnds) {
  Prefs store;
  store.load("en");
  ASSERT_TRUE(store.pref(prefs::notifySound));
  QSignalSpy seen(&store, &Prefs::prefSet);

  // The task is held without being awaited, to show that the value and the prefSet signal come
  // from the call itself and only the file write is left for later.
  auto pending = store.setPref("notify.sound", false);
  EXPECT_FALSE(store.pref(prefs::notifySound));
  EXPECT_EQ(seen.count(), 1);
  EXPECT_FALSE(QFile::exists(configFile())) << "the write has not happened yet";

  // A second write of the same key before the first ends: the later one is stored.
  auto later = store.setPref("notify.sound", true);
  test::run(std::move(pending));
  test::run(std::move(later));
  Prefs reread;
  reread.load("en");
  EXPECT_TRUE(reread.pref(prefs::notifySound));
  // The signal is sent once per call, even though the second call returns to the value the test
  // began with.
  EXPECT_EQ(seen.count(), 2);
  EXPECT_EQ(seen.at(0).at(0).toString(), "notify.sound");
}

// A change still waiting for its write when the preferences go (their state
// ended) is written then, and its wait ends instead of lasting for good.
TEST(Prefs, AChangeWaitingWhenThePrefsGoIsWrittenAndItsWaitEnds) {
  auto store = std::make_unique<Prefs>();
  store->load("en");
  ASSERT_TRUE(store->pref(prefs::notifySound));
  auto pending = store->setPref("notify.sound", false);
  // Destroys the store while pending is unfinished. The destructor has to write the change, and
  // the task must still be able to end after its store is gone.
  store.reset();
  test::run(std::move(pending));
  Prefs reread;
  reread.load("en");
  EXPECT_FALSE(reread.pref(prefs::notifySound));
}

TEST(Prefs, OneWriteCarriesEveryChangeOfATurn) {
  test::ScopedClock clk;  // the store needs no timer: it must not wait for one
  Prefs store;
  store.load("en");
  test::run([](Prefs& p) -> QCoro::Task<> {
    // All three changes are made before the first co_await, so they are waiting together when the
    // write happens.
    auto a = p.setPref(QStringLiteral("a"), 1);
    auto b = p.setPref(QStringLiteral("b"), 2);
    auto c = p.store(QStringLiteral("flock.key:1@srv"), QString("k"));
    co_await std::move(a);
    co_await std::move(b);
    co_await std::move(c);
    co_await p.flushed();
  }(store));
  const QJsonObject values =
      QJsonDocument::fromJson(fileBytes(configFile())).object().value("values").toObject();
  // keys() comes back sorted. The setPref names carry the "p." prefix, and the key given to store
  // is filed as it stands.
  EXPECT_EQ(values.keys(), (QStringList{"flock.key:1@srv", "p.a", "p.b"}));
}

// Only numbers that name a theme are taken: 0 reads as system and 1 as light, while 7 and -1 fall
// outside. The text "light" also reads as dark, since the entry must be an int whatever its text
// says.
TEST(Prefs, StoredUiThemeOutsideTheRangeReadsAsDark) {
  const struct {
    const char* name;
    QByteArray values;
    ThemeMode theme;
  } cases[] = {
      {"7", R"({"ui.theme":{"type":"int","value":7}})", ThemeMode::dark},
      {"-1", R"({"ui.theme":{"type":"int","value":-1}})", ThemeMode::dark},
      {"0", R"({"ui.theme":{"type":"int","value":0}})", ThemeMode::system},
      {"1", R"({"ui.theme":{"type":"int","value":1}})", ThemeMode::light},
      {"a text", R"({"ui.theme":{"type":"string","value":"light"}})", ThemeMode::dark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(configFile(), withValues(c.values));
    Prefs store;
    store.load("en");
    EXPECT_EQ(store.ui().theme, c.theme);
  }
}

TEST(Prefs, AValueOfAnotherTypeGivesTheDefaultAndOneLogLine) {
  writeFile(
      configFile(),
      withValues(
          R"({"p.notify.sound":{"type":"string","value":"yes"},"p.accent":{"type":"double","value":2.5},)"
          R"("p.big":{"type":"int","value":9000000000},"ui.scale":{"type":"bool","value":true}})"));
  // Installed before the load, so a warning raised while the interface settings are read is caught
  // as well.
  WarningCapture warnings;
  Prefs store;
  store.load("en");
  EXPECT_EQ(store.ui().scale, 1.0);
  EXPECT_TRUE(store.pref(prefs::notifySound));
  // The second read is deliberate: the mismatch must be logged once per key, not once per read.
  EXPECT_TRUE(store.pref(prefs::notifySound));
  EXPECT_EQ(store.pref(prefs::accent), 0);
  // 9000000000 is above the int limit of 2147483647. The read gives the default instead of a
  // cut-off number, and the same entry still reads correctly as a qint64 below.
  EXPECT_EQ(store.pref<int>("big", -1), -1) << "too large for an int";
  EXPECT_EQ(store.pref<qint64>("big", -1), 9000000000LL);
  // A mismatch does not discard the entry; asked for with its own type, it still answers.
  EXPECT_EQ(store.pref<QString>("notify.sound", ""), "yes");
  const QStringList lines = warnings.lines();
  EXPECT_EQ(lines.filter("p.notify.sound").size(), 1) << lines.join('\n').toStdString();
  EXPECT_EQ(lines.filter("p.accent").size(), 1);
  EXPECT_EQ(lines.filter("ui.scale").size(), 1);
}

TEST(Prefs, ABrokenFileOrEntryIsSkippedNotFatal) {
  // Damage to the file as a whole costs all the values, so each case must load as the defaults and
  // then accept a new write.
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"truncated", R"({"version":1,"values":{"p.accent":{"type":"int","val)"},
      {"not an object", R"([1,2,3])"},
      {"values not an object", R"({"version":1,"values":[]})"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(configFile(), c.bytes);
    Prefs store;
    store.load("en");
    EXPECT_EQ(store.pref(prefs::accent), 0);
    EXPECT_EQ(store.ui().theme, ThemeMode::dark);
    // The next write replaces the unreadable file with a good one.
    test::run(store.setPref("accent", 3));
    Prefs reread;
    reread.load("en");
    EXPECT_EQ(reread.pref(prefs::accent), 3);
  }

  // Here the file parses and only single entries are bad: a text marked int, a number inside a
  // list of strings, an unknown type name, and an array in place of an entry. They are dropped one
  // by one, and the good entry beside them survives.
  writeFile(configFile(),
            withValues(R"({"p.a":{"type":"int","value":"x"},"p.b":{"type":"strings","value":["s",1]},)"
                       R"("p.c":{"type":"colour","value":1},"p.d":[],"p.ok":{"type":"bool","value":true}})"));
  Prefs partly;
  partly.load("en");
  EXPECT_EQ(partly.prefs().keys(), QStringList{"ok"});
}

TEST(Prefs, ValuesTheStoreDoesNotKeepLiveInMemoryOnly) {
  {
    Prefs store;
    store.load("en");
    test::run(store.setPref("keep", 1));
    test::run(store.setPref("map", QVariantMap{{"x", 1}}));
    // JSON has no number for NaN, and the map has no stored type either. Both calls must end
    // without an error all the same, and the values stay readable until the store goes.
    test::run(store.setPref("nan", std::nan("")));
    EXPECT_EQ(store.prefs().value("map").toMap().value("x").toInt(), 1);
    EXPECT_TRUE(store.prefs().contains("nan"));
    test::run(store.flushed());
  }
  Prefs again;
  again.load("en");
  EXPECT_EQ(again.prefs().keys(), QStringList{"keep"});
}

TEST(Prefs, SetPrefsStoresTheCodeAndShowsTheLanguageTaken) {
  Prefs store;
  store.load("en");
  QStringList asked;
  // Capturing by reference works here because loader is a named local that outlives the run, so
  // the closure is still there while the coroutine uses it.
  auto loader = [&asked](QString code) -> QCoro::Task<QString> {
    asked << code;
    co_return QString("en");  // no table for it: falls back
  };
  test::run(store.setPrefs({.lang = QString("xx")}, loader));
  EXPECT_EQ(asked, QStringList{"xx"});
  // The interface shows the language the loader returned, while the file keeps the code that was
  // asked for. If only the fallback were saved, the choice of "xx" would be lost.
  EXPECT_EQ(store.ui().lang, "en");
  EXPECT_EQ(store.stored<QString>(prefs::kLang, ""), "xx");
  EXPECT_FALSE(store.contains(prefs::kTheme)) << "only what was given is stored";

  Prefs again;
  again.load("de");
  // load() is given no loader, so the stored code is shown as it is and wins over the "de" passed
  // in.
  EXPECT_EQ(again.ui().lang, "xx");
  EXPECT_EQ(again.ui().theme, ThemeMode::dark);
}

TEST(Prefs, DirectKeysAndRemoval) {
  Prefs store;
  store.load("en");
  test::run(store.store(prefs::draftKey("1@a", 5), QString("hi")));
  test::run(store.store(prefs::draftKey("2@b", 6), QString("yo")));
  // The full key with its "p." prefix is the same entry as the preference viaDirect, so a direct
  // store or remove shows up among the preferences too.
  test::run(store.store("p.viaDirect", true));
  EXPECT_TRUE(store.pref<bool>("viaDirect", false));
  EXPECT_EQ(store.storedKeys("dr:"), (QStringList{"dr:1@a:5", "dr:2@b:6"}));
  test::run(store.remove("dr:1@a:5"));
  test::run(store.remove("p.viaDirect"));
  EXPECT_FALSE(store.prefs().contains("viaDirect"));
  Prefs again;
  again.load("en");
  EXPECT_EQ(again.drafts(), (QHash<QString, QString>{{"dr:2@b:6", "yo"}}));
  EXPECT_FALSE(again.contains("p.viaDirect"));
}

TEST(Prefs, AFailedWriteReachesTheWaiterAndMemoryKeepsTheValue) {
  // A folder where the file should be makes every write fail.
  ASSERT_TRUE(QDir().mkpath(configFile()));
  Prefs store;
  store.load("en");
  // The error comes out of the awaited task, not out of the call. The value in memory is not
  // rolled back, so the running program keeps the user's choice.
  EXPECT_THROW(test::run(store.setPref("accent", 4)), PrefsError);
  EXPECT_EQ(store.pref(prefs::accent), 4);
}

TEST(Prefs, TheFileAndItsFolderAreOwnerOnlyWhateverTheUmask) {
  // Under this mask a new folder would normally get 0755 and a new file 0644, so the owner-only
  // modes checked below cannot come from the umask.
  const Umask mask(022);
  const QString folder = QFileInfo(configFile()).absolutePath();
  // The folder must be missing here, so that the store is the one to create it and its mode is
  // what gets tested.
  ASSERT_FALSE(QFileInfo::exists(folder));
  Prefs store;
  store.load("en");
  test::run(store.store(prefs::draftKey("1@a", 5), QString("hi")));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(configFile()), 0600u);

  // A file and folder left open to others are private again after the next write.
  ASSERT_TRUE(QFile::setPermissions(configFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadGroup | QFileDevice::ReadOther));
  // The file is now 0644 and the folder 0705. Both already exist, so setting the mode only on
  // creation would not pass the checks below.
  ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther));
  test::run(store.setPref("accent", 4));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(configFile()), 0600u);
  // The file list also shows that writing leaves no helper file behind.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"prefs.json"});
}

namespace {

// The number the file holds under key, or -1.
qint64 filedNumber(const QString& key) {
  // Reads the file anew on each call, so it can be polled. A missing or unparsable file gives an
  // empty object and ends as -1, like a missing key or a value that is not an integer.
  const QJsonObject values =
      QJsonDocument::fromJson(fileBytes(configFile())).object().value("values").toObject();
  return values.contains(key) ? values.value(key).toObject().value("value").toInteger(-1) : -1;
}

}  // namespace

TEST(Prefs, AFrequentValueIsWrittenAtMostOnceAGapAndTheLastOneLands) {
  test::ScopedClock clk;
  const QString key = prefs::ptsKey("1@srv");
  Prefs store;
  store.load("en");
  store.storeSoon(key, qint64(1));
  EXPECT_EQ(store.stored<qint64>(key, 0), 1) << "memory answers at once";
  // No time passes, yet the first value is due: nothing was written before it, so it has no gap to
  // wait out. The write may finish after advance() returns, hence the polling.
  clk.advance(0);
  ASSERT_TRUE(test::waitUntil([&] { return filedNumber(key) == 1; }));

  // Within the gap: memory follows every value, the file none of them yet.
  for (qint64 n = 2; n <= 50; ++n)
    store.storeSoon(key, n);
  EXPECT_EQ(store.stored<qint64>(key, 0), 50);
  // Stops one millisecond short of the gap, so the file must still hold 1. The single millisecond
  // after that completes the gap and lets 50 through, with 2 to 49 never needing a write of their
  // own.
  clk.advance(Prefs::kSoonGap - std::chrono::milliseconds(1));
  EXPECT_EQ(filedNumber(key), 1);
  clk.advance(1);
  ASSERT_TRUE(test::waitUntil([&] { return filedNumber(key) == 50; }));

  // The app pauses: what is held back is written without waiting for the gap.
  store.storeSoon(key, qint64(51));
  // Time stands still here, so 51 can only reach the file through this call.
  store.writeSoonNow();
  ASSERT_TRUE(test::waitUntil([&] { return filedNumber(key) == 51; }));
}

TEST(Prefs, TheLastFrequentValueSurvivesAQuitRightAfterIt) {
  test::ScopedClock clk;  // no timer fires: only the quit writes
  const QString key = prefs::ptsKey("1@srv");
  {
    Prefs store;
    store.load("en");
    store.storeSoon(key, qint64(7));
    // Lets the write of 7 begin, which opens the gap. 8 and 9 then fall inside it and are held
    // back until the destructor runs, and that last write must not lose to the older one.
    clk.advance(0);
    store.storeSoon(key, qint64(8));
    store.storeSoon(key, qint64(9));
  }
  Prefs again;
  again.load("en");
  EXPECT_EQ(again.stored<qint64>(key, 0), 9);
}

TEST(Prefs, AnOrdinaryWriteAfterAFrequentOneKeepsBothAndTheNewest) {
  test::ScopedClock clk;
  const QString key = prefs::ptsKey("1@srv");
  Prefs store;
  store.load("en");
  store.storeSoon(key, qint64(3));
  // Hands 3 over for writing at once, so that 4 arrives while that write may still be under way.
  // If the older write landed last, the file would go back to 3.
  store.writeSoonNow();
  store.storeSoon(key, qint64(4));
  // The ordinary write waits for the worker's older one and carries the newer number.
  test::run(store.setPref("accent", 2));
  EXPECT_EQ(filedNumber(key), 4);
  EXPECT_EQ(filedNumber("p.accent"), 2);
  // Nothing was left held back for the timer to write again.
  clk.advance(Prefs::kSoonGap * 2);
  EXPECT_EQ(filedNumber(key), 4);
}

TEST(Prefs, EveryFrequentWriteReplacesTheFileWhole) {
  test::ScopedClock clk;
  const QString key = prefs::ptsKey("1@srv");
  Prefs store;
  store.load("en");
  // A large file, so that a write in place would be seen half done.
  test::run(store.store("dr:1@srv:1", QString(200'000, QLatin1Char('x'))));
  const qint64 last = 300;
  for (qint64 n = 1; n <= last; ++n) {
    store.storeSoon(key, n);
    store.writeSoonNow();
    // Read with no waiting, so a write may be in progress. Either the old or the new file is fine,
    // as long as it is complete: a partial one fails to parse and gives version 0. The store()
    // above already made the file, so even the first round finds one.
    const QJsonDocument seen = QJsonDocument::fromJson(fileBytes(configFile()));
    ASSERT_EQ(seen.object().value("version").toInt(), 1) << "a torn file after write " << n;
    ASSERT_EQ(seen.object().value("values").toObject().value("dr:1@srv:1").toObject().value("value").toString().size(),
              200'000);
  }
  // Waits for the last write before listing the folder, because a write still running could have a
  // second file there.
  ASSERT_TRUE(test::waitUntil([&] { return filedNumber(key) == last; }));
  EXPECT_EQ(QDir(QFileInfo(configFile()).absolutePath()).entryList(QDir::Files), QStringList{"prefs.json"});
  EXPECT_EQ(modeOf(configFile()), 0600u);
}
