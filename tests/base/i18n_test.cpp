/*
 * Checks how texts, counts, sizes and dates come out in the current language, local zone and
 * moment, and how translation files and the device locale decide the language. These settings are
 * process-wide, so the I18n fixture starts its tests in English and UTC at a fixed moment and
 * resets them afterwards. ShippedFiles writes translation files, which must be there before
 * initLanguages takes in their codes and a test loads one. Many date tests repeat or alternate
 * their questions, because a text kept from an earlier call must not outlive its day, language or
 * zone. The last two tests work without the fixture.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/i18n.h"
#include "base/i18n_ru.h"
#include "common/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>

#include <ctime>
#include <map>

using namespace lk;

namespace {

constexpr qint64 kMinute = 60'000;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;

// tzset makes the C library read TZ again; changing the variable alone need not move local time.
void setZone(const char* zone) {
  qputenv("TZ", zone);
  tzset();
}

void load(const QString& code) {
  test::run(i18n::loadLanguage(code));
}

// Ships translation files by writing them under an extra asset root.
class ShippedFiles {
 public:
  // Nothing takes the root off again, so codes found here stay known to later tests even after the
  // directory is deleted.
  ShippedFiles() { i18n::addAssetRoot(_dir.path()); }
  // The file is closed when f goes out of scope, so its content is on disk before initLanguages
  // looks for it. A failed open ends only this helper, not the test that called it.
  void write(const QString& name, const QByteArray& content) {
    QDir().mkpath(_dir.path() + "/assets/i18n");
    QFile f(_dir.path() + "/assets/i18n/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }

 private:
  QTemporaryDir _dir;
};

class I18n : public testing::Test {
 protected:
  void SetUp() override {
    setZone("UTC");
    clock::install(&clk);
    load("en");
  }
  void TearDown() override {
    load("en");
    clock::install(nullptr);
    i18n::setPlatformLocale({});
    setZone("UTC");
  }
  static qint64 utc(int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::UTC).toMSecsSinceEpoch();
  }
  // Thursday 14 November 2024, 15:30 UTC.
  ManualClock clk{utc(2024, 11, 14, 15, 30)};
};

}  // namespace

TEST_F(I18n, TrPassesUnknownTextsThroughAndEnglishHasNoTable) {
  EXPECT_EQ(i18n::tr("Today"), "Today");
  EXPECT_EQ(i18n::tr("no such text"), "no such text");
  EXPECT_EQ(i18n::_lang(), "en");

  load("ru");
  EXPECT_EQ(i18n::_lang(), "ru");
  EXPECT_EQ(i18n::tr("Today"), "Сегодня");
  EXPECT_EQ(i18n::tr("members"), "участников");
  // Only exact keys: case and the ellipsis character count.
  EXPECT_EQ(i18n::tr("today"), "сегодня");
  EXPECT_EQ(i18n::tr("TODAY"), "TODAY");
  EXPECT_EQ(i18n::tr("Loading…"), "Загрузка…");
  EXPECT_EQ(i18n::tr("Loading..."), "Loading...");
  EXPECT_EQ(i18n::tr("no such text"), "no such text");
}

TEST_F(I18n, TrErrorRewritesAndCapitalises) {
  struct Case {
    const char* lang;
    const char* in;
    const char* out;
  };
  // A rewrite needs the whole text to match: "HTTP 502" is replaced, but with more words or a line
  // break after it the text comes back as it was. The changing part is carried over, as with 50 MB
  // or name. Texts with no rewrite get a capital first letter, also outside ASCII; U+1D41A takes
  // two UTF-16 units and has to come through unbroken.
  const Case cases[] = {
      {"ru", "HTTP 502", "Ошибка сервера (502)"},
      {"ru", "file is larger than 50 MB", "Файл больше 50 MB"},
      {"ru", "invalid value for name", "Недопустимое значение: name"},
      {"ru", "unauthorized", "Сеанс завершён. Войдите снова"},
      {"ru", "wrong login or password", "Неверный логин или пароль"},
      {"ru", "HTTP 502 Bad Gateway", "HTTP 502 Bad Gateway"},
      {"ru", "HTTP 502\n", "HTTP 502\n"},
      {"ru", "something odd", "Something odd"},
      {"ru", "", ""},
      {"en", "HTTP 502", "HTTP 502"},
      {"en", "file is larger than 50 MB", "File is larger than 50 MB"},
      {"en", "invalid value for name", "Invalid value for name"},
      {"en", "ünicode first", "Ünicode first"},
      {"en", "\U0001D41Aa", "\U0001D41Aa"},
      {"en", "", ""},
  };
  for (const auto& c : cases) {
    load(c.lang);
    EXPECT_EQ(i18n::trError(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.lang << " " << c.in;
  }
}

TEST_F(I18n, ShippedFileValuesAndNames) {
  ShippedFiles files;
  // Values that are not strings are turned into text: 5 gives "5", null gives "null", and arrays
  // and objects give compact JSON.
  files.write("xx.json", R"({"A":5,"B":null,"C":"","D":2.5,"E":true,"F":[1,"x"],"G":{"k":1},
                             "Invalid value":"Valeur invalide","days":"jours","Today":"Auj."})");
  // The content of these four is valid, so only the name can keep them out: upper case, three
  // letters, a region, a wrong extension.
  files.write("DE.json", R"({"Today":"Heute"})");
  files.write("deu.json", R"({"Today":"Heute"})");
  files.write("de-AT.json", R"({"Today":"Heute"})");
  files.write("qq.txt", R"({"Today":"Heute"})");
  test::run(i18n::initLanguages());

  EXPECT_TRUE(i18n::_available().contains("xx"));
  for (const char* absent : {"DE", "de", "deu", "de-AT", "qq"}) {
    EXPECT_FALSE(i18n::_available().contains(absent)) << absent;
  }
  EXPECT_EQ(i18n::_available().mid(0, 2), QStringList({"en", "ru"}));

  load("xx");
  EXPECT_EQ(i18n::_lang(), "xx");
  EXPECT_EQ(i18n::tr("A"), "5");
  EXPECT_EQ(i18n::tr("B"), "null");
  // An empty translation counts as a translation and does not fall back to the key, as the absent
  // "Z" does.
  EXPECT_EQ(i18n::tr("C"), "");
  EXPECT_EQ(i18n::tr("D"), "2.5");
  EXPECT_EQ(i18n::tr("E"), "true");
  EXPECT_EQ(i18n::tr("F"), R"([1,"x"])");
  EXPECT_EQ(i18n::tr("G"), R"({"k":1})");
  EXPECT_EQ(i18n::tr("Z"), "Z");
  // The fixed part comes from the table and the name is carried over. This file has no entry for
  // the server error, so the next text keeps its English words but is still rewritten, unlike in
  // "en".
  EXPECT_EQ(i18n::trError("invalid value for name"), "Valeur invalide: name");
  EXPECT_EQ(i18n::trError("HTTP 404"), "Server error (404)");
  // Other languages: the count, a blank and the translated plural, never a singular.
  EXPECT_EQ(i18n::daysCount(1), "1 jours");
  EXPECT_EQ(i18n::hoursCount(1), "1 hours");
  // No date data for "xx": dates and times in English.
  EXPECT_EQ(i18n::localeTag(), "en");
  EXPECT_EQ(i18n::dayHeader(utc(2024, 11, 4, 10, 0)), "November 4");
  EXPECT_EQ(i18n::dayHeader(utc(2024, 11, 14, 10, 0)), "Auj.");

  // A shipped code outside the fixed list is loadable but never listed.
  for (const auto& l : i18n::languages())
    EXPECT_NE(l.code, "xx");

  // No file gave the code "de", so loading it ends in English rather than leaving "xx" in force.
  load("de");
  EXPECT_EQ(i18n::_lang(), "en");
  EXPECT_EQ(i18n::tr("Today"), "Today");
}

TEST_F(I18n, BrokenFilesLeaveEnglish) {
  ShippedFiles files;
  // Each of the first five files fails in its own way: a string cut short, an array at the top, no
  // content, a bare string, and bytes that are not valid UTF-8.
  files.write("ka.json", R"({"Today":"broken)");
  files.write("kb.json", R"(["Today","x"])");
  files.write("kc.json", "");
  files.write("kd.json", "\"Today\"");
  files.write("ke.json", "{\"Today\":\"\xff\xfe\"}");
  files.write("ru.json", R"({"Today":"from the file"})");
  test::run(i18n::initLanguages());

  for (const char* code : {"ka", "kb", "kc", "kd", "ke"}) {
    // Starting from Russian shows that the failed load itself switches to English; if English were
    // already in force, the check would prove nothing.
    load("ru");
    load(code);
    EXPECT_EQ(i18n::_lang(), "en") << code;
    EXPECT_EQ(i18n::tr("Today"), "Today") << code;
  }
  // Russian is built in: a shipped file is not read.
  load("ru");
  EXPECT_EQ(i18n::tr("Today"), "Сегодня");
}

TEST_F(I18n, OverlappingLoadsEndWithTheLastCall) {
  // Both loads are called before either is waited for, so the "en" asked for last must win even if
  // "ru" finishes late.
  auto first = i18n::loadLanguage("ru");
  auto second = i18n::loadLanguage("en");
  test::run(std::move(first));
  test::run(std::move(second));
  EXPECT_EQ(i18n::_lang(), "en");
  EXPECT_EQ(i18n::tr("Today"), "Today");
}

TEST_F(I18n, DeviceLanguage) {
  // Codes stay available for the rest of the process, so this part holds on a first run only.
  if (!i18n::_available().contains("nb") && !i18n::_available().contains("he")) {
    i18n::setPlatformLocale("nn_NO.UTF-8");
    EXPECT_EQ(i18n::deviceLanguage(), "en");
    i18n::setPlatformLocale("iw_IL");
    EXPECT_EQ(i18n::deviceLanguage(), "en");
  }
  i18n::setPlatformLocale("ru_RU.UTF-8");
  EXPECT_EQ(i18n::deviceLanguage(), "ru");

  ShippedFiles files;
  files.write("nb.json", R"({"Today":"I dag"})");
  files.write("he.json", R"({"Today":"היום"})");
  test::run(i18n::initLanguages());

  // The country and the encoding are dropped and case is ignored; nn and no are both served by
  // "nb", just as the old code iw is served by "he" below.
  for (const char* name : {"nn_NO.UTF-8", "no_NO", "nb", "NB_no"}) {
    i18n::setPlatformLocale(name);
    EXPECT_EQ(i18n::deviceLanguage(), "nb") << name;
  }
  i18n::setPlatformLocale("iw_IL");
  EXPECT_EQ(i18n::deviceLanguage(), "he");
  i18n::setPlatformLocale("pt_BR");
  EXPECT_EQ(i18n::deviceLanguage(), "en");
  i18n::setPlatformLocale("C");
  EXPECT_EQ(i18n::deviceLanguage(), "en");

  // "nb" is in the fixed list, "he" is not.
  QStringList listed;
  for (const auto& l : i18n::languages())
    listed << l.code;
  EXPECT_EQ(listed.mid(0, 2), QStringList({"en", "ru"}));
  EXPECT_TRUE(listed.contains("nb"));
  EXPECT_FALSE(listed.contains("he"));

  load("nb");
  EXPECT_EQ(i18n::tr("Today"), "I dag");
  EXPECT_EQ(i18n::localeTag(), "nb");
}

TEST_F(I18n, ToolkitLanguages) {
  // A code outside the toolkit's list gives "en", even "he", whose texts can be loaded when
  // shipped; Maltese is likewise absent from the 34 locales.
  EXPECT_EQ(i18n::materialLanguage("mt"), "en");
  EXPECT_EQ(i18n::materialLanguage("de"), "de");
  EXPECT_EQ(i18n::materialLanguage("he"), "en");
  const auto locales = i18n::materialLocales();
  ASSERT_EQ(locales.size(), 34);
  EXPECT_EQ(locales.front().language(), QLocale::English);
  EXPECT_EQ(locales.back().language(), QLocale::Turkish);
  for (const auto& l : locales)
    EXPECT_NE(l.language(), QLocale::Maltese);
}

TEST_F(I18n, CountedNouns) {
  load("ru");
  // The last two digits decide: 21 and 101 take the form for one, 22 and 104 the form for two to
  // four, but 11 to 14 take the form for many, and so do 111 and 112. Negative counts such as -1
  // and -21 take the form for many, though 1 and 21 do not.
  for (int n : {1, 21, 101})
    EXPECT_EQ(i18n::daysCount(n), QString::number(n) + " день") << n;
  for (int n : {2, 3, 4, 22, 104})
    EXPECT_EQ(i18n::daysCount(n), QString::number(n) + " дня") << n;
  for (int n : {0, 5, 11, 12, 13, 14, 111, 112, -1}) {
    EXPECT_EQ(i18n::daysCount(n), QString::number(n) + " дней") << n;
  }
  EXPECT_EQ(i18n::membersCount(1), "1 участник");
  EXPECT_EQ(i18n::membersCount(3), "3 участника");
  EXPECT_EQ(i18n::chatsCount(1), "1 чат");
  EXPECT_EQ(i18n::chatsCount(5), "5 чатов");
  EXPECT_EQ(i18n::hoursCount(5), "5 часов");
  EXPECT_EQ(i18n::monthsCount(2), "2 месяца");
  EXPECT_EQ(i18n::monthsCount(-21), "-21 месяцев");

  load("en");
  // English keeps the singular for exactly 1, so -1 and 21 are plural.
  EXPECT_EQ(i18n::daysCount(1), "1 day");
  EXPECT_EQ(i18n::daysCount(0), "0 days");
  EXPECT_EQ(i18n::daysCount(-1), "-1 days");
  EXPECT_EQ(i18n::membersCount(1), "1 member");
  EXPECT_EQ(i18n::membersCount(21), "21 members");
  EXPECT_EQ(i18n::chatsCount(1), "1 chat");
  EXPECT_EQ(i18n::hoursCount(2), "2 hours");
  EXPECT_EQ(i18n::monthsCount(1), "1 month");
}

TEST_F(I18n, FileSize) {
  // The unit is chosen before rounding: 1048575 is below 1 MB, so it is divided by 1024 and shows
  // as "1024.0 KB". GB is the largest unit, which is why 2^40 bytes read "1024.0 GB".
  const std::pair<qint64, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {qint64(1) << 30, "1.0 GB"},
      {qint64(1) << 40, "1024.0 GB"},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(i18n::fileSize(bytes), text) << bytes;
  load("ru");
  EXPECT_EQ(i18n::fileSize(1536), "1.5 KB");
}

TEST_F(I18n, TimesAndDaysInEnglishAndRussian) {
  const qint64 now = clk.now();
  const qint64 today = utc(2024, 11, 14, 9, 5);
  const qint64 yesterday = utc(2024, 11, 13, 10, 0);
  const qint64 threeDays = utc(2024, 11, 11, 10, 0);
  // This is 6 days, 15 hours and 31 minutes before now, yet seven dates back. The stamp already
  // shows the date, so its days are counted by the calendar and not in spans of 24 hours.
  const qint64 sevenDays = utc(2024, 11, 7, 23, 59);
  const qint64 tenDays = utc(2024, 11, 4, 10, 0);
  const qint64 lastYear = utc(2023, 12, 31, 10, 0);
  const qint64 tomorrow = utc(2024, 11, 15, 8, 0);

  struct Expect {
    QString lastSeen, dayHeader, shortStamp;
  };
  const std::map<QString, std::map<qint64, Expect>> expected{
      {"en",
       {{today, {"last seen 09:05", "Today", "09:05"}},
        {yesterday, {"last seen Wed", "Yesterday", "Wed"}},
        {threeDays, {"last seen Mon", "November 11", "Mon"}},
        {sevenDays, {"last seen 11/7/2024", "November 7", "11/7/2024"}},
        {tenDays, {"last seen 11/4/2024", "November 4", "11/4/2024"}},
        {lastYear, {"last seen 12/31/2023", "December 31 2023", "12/31/2023"}},
        {tomorrow, {"last seen just now", "November 15", "08:00"}}}},
      {"ru",
       {{today, {"был(а) 09:05", "Сегодня", "09:05"}},
        {yesterday, {"был(а) ср", "Вчера", "ср"}},
        {threeDays, {"был(а) пн", "11 ноября", "пн"}},
        {sevenDays, {"был(а) 07.11.2024", "7 ноября", "07.11.2024"}},
        {tenDays, {"был(а) 04.11.2024", "4 ноября", "04.11.2024"}},
        {lastYear, {"был(а) 31.12.2023", "31 декабря 2023", "31.12.2023"}},
        {tomorrow, {"был(а) только что", "15 ноября", "08:00"}}}},
  };
  for (const auto& [lang, rows] : expected) {
    load(lang);
    for (const auto& [ms, e] : rows) {
      EXPECT_EQ(i18n::lastSeen(ms), e.lastSeen) << lang.toStdString() << " " << ms;
      EXPECT_EQ(i18n::dayHeader(ms), e.dayHeader) << lang.toStdString() << " " << ms;
      EXPECT_EQ(i18n::shortStamp(ms), e.shortStamp) << lang.toStdString() << " " << ms;
    }
  }

  load("en");
  EXPECT_EQ(i18n::lastSeen(0), "offline");
  EXPECT_EQ(i18n::lastSeen(-5), "last seen recently");
  EXPECT_EQ(i18n::lastSeen(now - 30'000), "last seen just now");
  EXPECT_EQ(i18n::lastSeen(now + 10 * kMinute), "last seen just now");
  EXPECT_EQ(i18n::lastSeen(now - kMinute), "last seen 15:29");
  // Under 24 whole hours the time of day, even when it was yesterday.
  EXPECT_EQ(i18n::lastSeen(now - 23 * kHour - 59 * kMinute), "last seen 15:31");
  EXPECT_EQ(i18n::lastSeen(now - kDay), "last seen Wed");
  EXPECT_EQ(i18n::shortStamp(utc(2024, 11, 14, 0, 0)), "00:00");
  EXPECT_EQ(i18n::shortStamp(utc(2024, 11, 13, 23, 59)), "Wed");
  // Six dates back is the oldest day still shown by its name; 7 November, one day earlier, gave a
  // date above.
  EXPECT_EQ(i18n::shortStamp(utc(2024, 11, 8, 0, 0)), "Fri");

  load("ru");
  EXPECT_EQ(i18n::lastSeen(0), "не в сети");
  EXPECT_EQ(i18n::lastSeen(-1), "был(а) недавно");
}

// The moment a last-seen text changes with time alone: "just now" gives way to the
// time of day after a minute, and that to the date after a day.
TEST_F(I18n, LastSeenTellsWhenTimeAloneChangesItsText) {
  const qint64 now = clk.now();
  for (const qint64 ms :
       {now - 30'000, now + 10 * kMinute, now - kMinute, now - 5 * kHour, now - 23 * kHour - 59 * kMinute}) {
    // The milliseconds until the text changes. Seen 30 seconds ago, that is 60'000 - 30'000 =
    // 30'000; ten minutes ahead of the clock, it is 660'000; seen a minute ago, the time of day
    // lasts until 24 hours have passed, 86'340'000 from now.
    const qint64 due = i18n::lastSeenChangesIn(ms);
    ASSERT_GT(due, 0) << ms - now;
    const QString shown = i18n::lastSeen(ms);
    // The text must hold until one millisecond before the limit and differ right on it, so an
    // answer that is off by 1 either way fails.
    clk.advance(due - 1);
    EXPECT_EQ(i18n::lastSeen(ms), shown) << ms - now;
    clk.advance(1);
    EXPECT_NE(i18n::lastSeen(ms), shown) << ms - now;
    clk.set(now);
  }
  for (const qint64 ms : {qint64(0), qint64(-1), now - kDay, now - 40 * kDay})
    EXPECT_EQ(i18n::lastSeenChangesIn(ms), -1) << ms;
}

// A stamp asked for again, as list rows do, follows what it depends on: the
// day it is now, the language and the local zone.
TEST_F(I18n, AStampAskedAgainFollowsTheDayTheLanguageAndTheZone) {
  const qint64 ms = utc(2024, 11, 14, 9, 5);
  struct Step {
    const char* what;
    std::function<void()> change;
    QString stamp;
  };
  // The steps build on each other, so their order matters. At 15:30 UTC it is 00:30 on the 15th in
  // Tokyo, where 09:05 UTC was 18:05 on the 14th: yesterday, hence "Thu". A week on, the 14th is
  // seven dates back and the full date takes over.
  const QList<Step> steps = {
      {"today", [] {}, "09:05"},
      {"asked again", [] {}, "09:05"},
      {"in Tokyo it was yesterday", [] { setZone("Asia/Tokyo"); }, "Thu"},
      {"back in UTC", [] { setZone("UTC"); }, "09:05"},
      {"a minute before midnight", [&] { clk.set(utc(2024, 11, 14, 23, 59) + 59'000); }, "09:05"},
      {"a second after midnight", [&] { clk.set(utc(2024, 11, 15, 0, 0) + 1000); }, "Thu"},
      {"in Russian", [] { load("ru"); }, "чт"},
      {"a week on", [&] { clk.set(utc(2024, 11, 21, 0, 0)); }, "14.11.2024"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(i18n::shortStamp(ms), step.stamp);
    EXPECT_EQ(i18n::shortStamp(ms), step.stamp);
  }
}

// Stamps of one local minute (today) or one local day (before) read alike and
// are kept as one: a kept text serves another moment only where it reads the same.
TEST_F(I18n, StampsShareTheirTextOnlyWithinTheirLocalMinuteOrDay) {
  struct Case {
    const char* zone;
    qint64 first;
    qint64 second;
    QString firstStamp;
    QString secondStamp;
    qint64 now = 0;  // 0: the fixture's
  };
  // Taken before the loop, because a case with its own now moves the clock and the next one has to
  // get the usual moment back.
  const qint64 fixtureNow = clk.now();
  // In Kathmandu, 5:45 ahead of UTC, 09:04:59 is 14:49 and 09:05:00 is 14:50, so one second parts
  // the two stamps. In Tokyo, 22:00 UTC on 1 November is 07:00 on the 2nd, so a text kept by UTC
  // day would be wrong.
  const QList<Case> cases = {
      {"UTC", utc(2024, 11, 14, 9, 5) + 1, utc(2024, 11, 14, 9, 5) + 59'999, "09:05", "09:05"},
      {"UTC", utc(2024, 11, 14, 9, 5) + 59'999, utc(2024, 11, 14, 9, 6), "09:05", "09:06"},
      {"UTC", utc(2024, 11, 14, 9, 6), utc(2024, 11, 14, 9, 5), "09:06", "09:05"},
      // Half an hour off UTC: the local minutes start where UTC's do not.
      {"Asia/Kolkata", utc(2024, 11, 14, 9, 5) + 29'000, utc(2024, 11, 14, 9, 5) + 31'000, "14:35", "14:35"},
      {"Asia/Kathmandu", utc(2024, 11, 14, 9, 4) + 59'000, utc(2024, 11, 14, 9, 5), "14:49", "14:50"},
      // The same local minute twice as the clocks go back, and an hour apart in UTC.
      {"Europe/Berlin", utc(2024, 10, 27, 0, 30), utc(2024, 10, 27, 1, 30), "02:30", "02:30", utc(2024, 10, 27, 12, 0)},
      {"Europe/Berlin", utc(2024, 10, 27, 0, 30), utc(2024, 10, 27, 0, 31), "02:30", "02:31", utc(2024, 10, 27, 12, 0)},
      {"UTC", utc(2024, 11, 13, 0, 0), utc(2024, 11, 13, 23, 59), "Wed", "Wed"},
      {"UTC", utc(2024, 11, 13, 23, 59), utc(2024, 11, 12, 23, 59), "Wed", "Tue"},
      {"UTC", utc(2024, 11, 13, 23, 59), utc(2024, 11, 14, 0, 0), "Wed", "00:00"},
      {"UTC", utc(2024, 11, 1, 1, 0), utc(2024, 11, 1, 22, 0), "11/1/2024", "11/1/2024"},
      {"UTC", utc(2024, 11, 1, 22, 0), utc(2024, 10, 31, 22, 0), "11/1/2024", "10/31/2024"},
      // The same UTC day is two local days in Tokyo.
      {"Asia/Tokyo", utc(2024, 11, 1, 1, 0), utc(2024, 11, 1, 22, 0), "11/1/2024", "11/2/2024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.first) + " " + std::to_string(c.second));
    setZone(c.zone);
    clk.set(c.now ? c.now : fixtureNow);
    EXPECT_EQ(i18n::shortStamp(c.first), c.firstStamp);
    EXPECT_EQ(i18n::shortStamp(c.second), c.secondStamp);
    // Asked once more after the second moment, whose text may have replaced the kept one and must
    // not be given out for the first.
    EXPECT_EQ(i18n::shortStamp(c.first), c.firstStamp);
  }
}

// A bubble's time asked for again, or for another moment of its minute,
// follows the language and the local zone it is shown in.
TEST_F(I18n, ATimeAskedAgainFollowsTheLanguageAndTheZone) {
  ShippedFiles files;
  // Finnish writes the time with a dot and no leading zero, so a text kept from another language
  // would show: "9.05" against "09:05".
  files.write("fi.json", R"({"Today":"Tänään"})");
  test::run(i18n::initLanguages());
  const qint64 ms = utc(2024, 11, 14, 9, 5);
  struct Step {
    const char* what;
    std::function<void()> change;
    qint64 at;
    QString time;
  };
  // Each step starts from the zone and language the last one left. 59'999 ms after 09:05:00 is
  // still the same minute, 60'000 is the next; in Kolkata, 5:30 ahead of UTC, 09:05:59.999 reads
  // 14:35.
  const QList<Step> steps = {
      {"first", [] {}, ms, "09:05"},
      {"asked again", [] {}, ms, "09:05"},
      {"later in its minute", [] {}, ms + 59'999, "09:05"},
      {"the next minute", [] {}, ms + 60'000, "09:06"},
      {"in Tokyo", [] { setZone("Asia/Tokyo"); }, ms, "18:05"},
      {"half an hour off UTC", [] { setZone("Asia/Kolkata"); }, ms + 59'999, "14:35"},
      {"back in UTC", [] { setZone("UTC"); }, ms, "09:05"},
      {"in Finnish", [] { load("fi"); }, ms, "9.05"},
      {"in Russian", [] { load("ru"); }, ms, "09:05"},
      {"back in Finnish", [] { load("fi"); }, ms + 30'000, "9.05"},
      {"in English", [] { load("en"); }, ms + 30'000, "09:05"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(i18n::timeOf(step.at), step.time);
    EXPECT_EQ(i18n::timeOf(step.at), step.time);
  }
}

// Moments in steps across minute starts and offset changes, each right after
// its neighbour was asked for: a kept time serves only moments that read the
// same, as the formatter asked afresh reads them.
TEST_F(I18n, KeptTimesReadAsTheFormatterAskedAfresh) {
  struct Case {
    const char* zone;
    qint64 from;
    qint64 step;
    int count;
  };
  // Each run crosses at least one minute start in steps that are not whole seconds: 40 moments 999
  // ms apart from 09:04:50 pass 09:05:00, and 30 moments 7.001 s apart from 00:59 UTC pass the
  // Berlin change at 01:00 UTC.
  const QList<Case> cases = {
      {"UTC", utc(2024, 11, 14, 9, 4) + 50'000, 999, 40},
      {"Asia/Kathmandu", utc(2024, 11, 14, 9, 4) + 50'000, 1'001, 40},
      // The clocks go back, then forward.
      {"Europe/Berlin", utc(2024, 10, 27, 0, 59), 7'001, 30},
      {"Europe/Berlin", utc(2024, 3, 31, 0, 59), 7'001, 30},
      // An offset of minutes and seconds, then the change to whole hours in
      // the middle of a local minute.
      {"Africa/Monrovia", utc(1970, 6, 1, 12, 0), 3'001, 40},
      {"Africa/Monrovia", utc(1972, 1, 7, 0, 43), 3'001, 40},
      {"America/New_York", utc(2024, 11, 3, 5, 59), 7'001, 30},
      // Before the epoch, where ms are negative.
      {"UTC", utc(1969, 12, 31, 23, 59), 3'001, 40},
  };
  for (const Case& c : cases) {
    setZone(c.zone);
    for (int i = 0; i < c.count; ++i) {
      const qint64 ms = c.from + i * c.step;
      SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(ms));
      EXPECT_EQ(i18n::timeOf(ms), i18n::skeletonText(ms, "Hm"));
      // Goes back to the moment before, so that a text just kept for a later minute or offset is
      // not handed out for an earlier one. For i = 0 this lies one step before from.
      EXPECT_EQ(i18n::timeOf(ms - c.step), i18n::skeletonText(ms - c.step, "Hm"));
    }
  }
}

// Two moments asked about again after the zone changed: the answer is the new
// zone's, not the one worked out before.
TEST_F(I18n, SameDayAskedAgainFollowsTheZone) {
  const qint64 late = utc(2024, 11, 14, 14, 0);      // 23:00 in Tokyo
  const qint64 later = utc(2024, 11, 14, 16, 0);     // 01:00 the next day in Tokyo
  const qint64 evening = utc(2024, 11, 14, 23, 30);  // 08:30 the next day in Tokyo
  struct Step {
    const char* what;
    std::function<void()> change;
    qint64 a;
    qint64 b;
    bool same;
  };
  // late and later share a day in UTC but not in Tokyo, while later and evening share one in both.
  // evening + 31 minutes is 00:01 on the 15th in UTC, hence the false.
  const QList<Step> steps = {
      {"in UTC", [] {}, late, later, true},
      {"asked again", [] {}, later, late, true},
      {"the day's end", [] {}, late, evening, true},
      {"the next day", [] {}, late, evening + 31 * kMinute, false},
      {"in Tokyo", [] { setZone("Asia/Tokyo"); }, late, later, false},
      {"the next day there", [] {}, later, evening, true},
      {"back in UTC", [] { setZone("UTC"); }, late, later, true},
      {"and the day's end", [] {}, later, evening, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(i18n::sameDay(step.a, step.b), step.same);
    EXPECT_EQ(i18n::sameDay(step.b, step.a), step.same);
  }
}

TEST_F(I18n, DatesFollowTheLocalZone) {
  const qint64 ms = utc(2024, 11, 14, 15, 30);
  EXPECT_EQ(i18n::timeOf(ms), "15:30");
  // fromMSecsSinceEpoch gives a local date and time, so the same ms reads as 14 November in UTC
  // and as the 15th in Tokyo further down, where 15:30 + 9 hours is 00:30.
  EXPECT_EQ(i18n::dateDayMonth(QDateTime::fromMSecsSinceEpoch(ms)), "November 14");
  EXPECT_EQ(i18n::dateLong(QDateTime::fromMSecsSinceEpoch(ms)), "Nov 14, 2024");
  load("ru");
  EXPECT_EQ(i18n::dateDayMonth(QDateTime::fromMSecsSinceEpoch(ms)), "14 ноября");
  EXPECT_EQ(i18n::dateLong(QDateTime::fromMSecsSinceEpoch(ms)), QString::fromUtf8("14 нояб. 2024\u202Fг."));

  setZone("Asia/Tokyo");
  load("en");
  EXPECT_EQ(i18n::timeOf(ms), "00:30");
  EXPECT_EQ(i18n::dateDayMonth(QDateTime::fromMSecsSinceEpoch(ms)), "November 15");
  // 15:30 UTC is already Friday in Tokyo, so Thursday 10:00 there is yesterday.
  EXPECT_EQ(i18n::dayHeader(utc(2024, 11, 14, 1, 0)), "Yesterday");
}

TEST_F(I18n, DayCountsAcrossAShortDay) {
  // Berlin springs forward on 31 March 2024: that day has 23 hours.
  setZone("Europe/Berlin");
  clk.set(utc(2024, 4, 1, 8, 0));  // 10:00 on Monday 1 April
  // Only 23 hours lie between the start of Sunday and the start of Monday here, so dividing by 24
  // hours would make them the same day. From the start of 25 March it is 167 hours, which must
  // still count as seven days and give a date.
  const qint64 sunday = utc(2024, 3, 31, 8, 0);
  EXPECT_EQ(i18n::dayHeader(sunday), "Yesterday");
  EXPECT_EQ(i18n::shortStamp(sunday), "Sun");
  EXPECT_EQ(i18n::shortStamp(utc(2024, 3, 25, 8, 0)), "3/25/2024");
  EXPECT_EQ(i18n::shortStamp(utc(2024, 3, 26, 8, 0)), "Tue");
}

TEST(I18nRussianTable, MatchesTheKeyListAndTheGivenValues) {
  QFile file(QStringLiteral(LK_BASE_FIXTURES "/ru_keys.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonObject fixture = QJsonDocument::fromJson(file.readAll()).object();
  const QJsonArray keys = fixture.value("keys").toArray();
  ASSERT_EQ(keys.size(), 975);

  const auto texts = i18n::ruTexts();
  // There are two entries a row, the key at the even index and its Russian text after it: 975 × 2
  // = 1950. The check stops the test before the loop can index past the end.
  ASSERT_EQ(texts.size(), 1950u);
  for (qsizetype i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(QString::fromUtf8(texts[size_t(2 * i)]), keys.at(i).toString()) << "row " << i + 1;
  }

  const i18n::Table& ru = i18n::_ru();
  EXPECT_EQ(ru.size(), 975);
  QHash<QString, int> uses;
  for (const auto& key : keys) {
    const QString value = ru.value(key.toString());
    EXPECT_FALSE(value.trimmed().isEmpty()) << key.toString().toStdString();
    EXPECT_FALSE(value.contains("...")) << key.toString().toStdString();
    ++uses[value];
  }
  for (const auto& row : fixture.value("given").toArray()) {
    const QJsonArray pair = row.toArray();
    EXPECT_EQ(ru.value(pair.at(0).toString()), pair.at(1).toString()) << pair.at(0).toString().toStdString();
  }
  // Without this a missing or empty list would let the loop above pass with nothing checked.
  EXPECT_EQ(fixture.value("given").toArray().size(), 28);

  // 23 Russian texts each serve two keys; every other text serves one.
  int shared = 0;
  // With 23 texts serving two keys each, the 975 keys share 952 different texts.
  for (auto it = uses.cbegin(); it != uses.cend(); ++it) {
    EXPECT_LE(it.value(), 2) << it.key().toStdString();
    if (it.value() == 2) ++shared;
  }
  EXPECT_EQ(shared, 23);
  EXPECT_EQ(ru.value("Copy link"), ru.value("Copy the link instead"));
}

// The first language comes from the platform locale before any load; this
// needs a fresh process, so the test runs itself again with another locale.
TEST(I18nFirstUse, FollowsThePlatformLocale) {
  // The variable is set for the child and holds the language it should start in. The child checks
  // that and returns; otherwise it would start further copies of itself.
  const QByteArray child = qgetenv("LK_I18N_FIRST_USE");
  if (!child.isEmpty()) {
    EXPECT_EQ(i18n::_lang(), QString::fromLatin1(child));
    EXPECT_EQ(i18n::tr("Today"), child == "ru" ? "Сегодня" : "Today");
    return;
  }
  // No files are shipped in the child, so German and Norwegian start in English, while Russian is
  // built in.
  const std::pair<const char*, const char*> cases[] = {
      {"ru_RU.UTF-8", "ru"}, {"de_DE.UTF-8", "en"}, {"nb_NO.UTF-8", "en"}};
  for (const auto& [locale, lang] : cases) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", locale);
    env.insert("LANG", locale);
    env.insert("LK_I18N_FIRST_USE", lang);
    process.setProcessEnvironment(env);
    // The filter leaves only this suite, so no earlier test has loaded a language in the child.
    process.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=I18nFirstUse.*"});
    ASSERT_TRUE(process.waitForFinished(30'000)) << locale;
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << locale;
    // gtest exits with 0 when its tests pass; the child's output is added to show why it failed.
    EXPECT_EQ(process.exitCode(), 0) << locale << "\n" << process.readAll().toStdString();
  }
}
