#include "base/i18n.h"

#include "base/clock.h"
#include "base/i18n_ru.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>
#include <QVariant>

#include <unicode/basictz.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <map>
#include <memory>
#include <optional>

namespace lk::i18n {

namespace {

constexpr qint64 kMinuteMs = 60'000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kLastSeenDateAfterHours = 24;
constexpr qint64 kWeekdayUpToDays = 6;
constexpr size_t kKeptStamps = 8;
constexpr size_t kKeptTimes = 4;
constexpr double kUnitStep = 1024.0;

constexpr QLatin1String kEn("en");
constexpr QLatin1String kRu("ru");
constexpr QLatin1String kAssetDir("assets/i18n/");

struct Current {
  QString lang;
  Table table;
};

struct Settings {
  QStringList available{kEn, kRu};
  QStringList assetRoots;  // searched before the compiled-in assets
  QString platformLocale;  // empty: the system's
};

Settings& settings() {
  static Settings s;
  return s;
}

// The language part of a locale name ("nn_NO.UTF-8" → "nn"), with deprecated
// subtags replaced by their preferred values.
QString languageOf(const QString& localeName) {
  static const QHash<QString, QString> kPreferred{
      {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}};
  qsizetype end = 0;
  while (end < localeName.size() && localeName[end].isLetter())
    ++end;
  const QString code = localeName.left(end).toLower();
  return kPreferred.value(code, code);
}

QString platformLanguage() {
  const QString& name = settings().platformLocale;
  return languageOf(name.isEmpty() ? QLocale::system().name() : name);
}

Current& current() {
  static Current c = [] {
    Current first;
    first.lang = platformLanguage() == kRu ? kRu : kEn;
    if (first.lang == kRu) first.table = _ru();
    return first;
  }();
  return c;
}

const QList<Language>& allLanguages() {
  static const QList<Language> kList{
      {"en", "English", "English"},       {"ru", "Russian", "Русский"},
      {"fr", "French", "Français"},       {"nl", "Dutch", "Nederlands"},
      {"de", "German", "Deutsch"},        {"es", "Spanish", "Español"},
      {"it", "Italian", "Italiano"},      {"pt", "Portuguese", "Português"},
      {"pl", "Polish", "Polski"},         {"uk", "Ukrainian", "Українська"},
      {"cs", "Czech", "Čeština"},         {"sk", "Slovak", "Slovenčina"},
      {"hu", "Hungarian", "Magyar"},      {"ro", "Romanian", "Română"},
      {"bg", "Bulgarian", "Български"},   {"el", "Greek", "Ελληνικά"},
      {"sv", "Swedish", "Svenska"},       {"da", "Danish", "Dansk"},
      {"fi", "Finnish", "Suomi"},         {"nb", "Norwegian", "Norsk"},
      {"is", "Icelandic", "Íslenska"},    {"et", "Estonian", "Eesti"},
      {"lv", "Latvian", "Latviešu"},      {"lt", "Lithuanian", "Lietuvių"},
      {"sl", "Slovenian", "Slovenščina"}, {"hr", "Croatian", "Hrvatski"},
      {"sr", "Serbian", "Српски"},        {"bs", "Bosnian", "Bosanski"},
      {"mk", "Macedonian", "Македонски"}, {"sq", "Albanian", "Shqip"},
      {"be", "Belarusian", "Беларуская"}, {"ga", "Irish", "Gaeilge"},
      {"mt", "Maltese", "Malti"},         {"ca", "Catalan", "Català"},
      {"tr", "Turkish", "Türkçe"},
  };
  return kList;
}

// Whether the toolkit has its own texts in code: the fixed list without Maltese.
bool toolkitLocalised(const QString& code) {
  if (code == QLatin1String("mt")) return false;
  for (const auto& l : allLanguages()) {
    if (l.code == code) return true;
  }
  return false;
}

QStringList assetRoots() {
  return settings().assetRoots + QStringList{QStringLiteral(":")};
}

// A JSON value as translation text: strings as they are, the rest by their text form.
QString textOf(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::String:
      return v.toString();
    case QJsonValue::Bool:
      return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
      const QVariant n = v.toVariant();
      if (n.typeId() == QMetaType::LongLong) return QString::number(n.toLongLong());
      return QString::number(n.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
      break;
  }
  return QStringLiteral("null");
}

// The shipped table of code; nullopt when the file is missing, unreadable or not a JSON object.
std::optional<Table> readTable(const QString& code) {
  for (const QString& root : assetRoots()) {
    QFile file(root + QLatin1Char('/') + kAssetDir + code + QStringLiteral(".json"));
    if (!file.exists()) continue;
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject object = doc.object();
    Table table;
    table.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it)
      table.insert(it.key(), textOf(it.value()));
    return table;
  }
  return std::nullopt;
}

// ---- dates and times

QString fromIcu(const icu::UnicodeString& s) {
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

icu::UnicodeString toIcu(const QString& s) {
  return icu::UnicodeString(reinterpret_cast<const char16_t*>(s.utf16()), int32_t(s.size()));
}

// The local zone as Qt sees it, so ICU's texts and our day arithmetic agree.
// Building it is slow: it is kept while the system's zone id (TZ, or the zone
// /etc/localtime names) stays the same.
const QTimeZone& localZone() {
  struct Kept {
    bool made = false;
    QByteArray id;
    QTimeZone zone;
  };
  thread_local Kept kept;
  QByteArray id = QTimeZone::systemTimeZoneId();
  if (!kept.made || id != kept.id) {
    kept.zone = QTimeZone::systemTimeZone();
    kept.id = std::move(id);
    kept.made = true;
  }
  return kept.zone;
}

QDateTime localAt(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, localZone());
}

// A formatter for a skeleton in a locale, cached: building the pattern and the
// formatter is slow, and lists format a stamp per row.
struct Formatter {
  std::unique_ptr<icu::SimpleDateFormat> format;
  QByteArray zoneId;
};

// The formatter for skeleton in the formatting locale, set to the local zone;
// null when ICU cannot make one.
icu::SimpleDateFormat* formatterFor(const QString& tag, const char* skeleton) {
  static std::map<std::pair<QString, QByteArray>, Formatter> cache;
  Formatter& f = cache[{tag, QByteArray(skeleton)}];
  if (!f.format) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(tag.toLatin1().constData());
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) return nullptr;
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
    auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    if (U_FAILURE(status)) return nullptr;
    f.format = std::move(format);
  }
  const QTimeZone zone = localZone();
  if (f.zoneId.isEmpty() || f.zoneId != zone.id()) {
    std::unique_ptr<icu::TimeZone> icuZone(
        icu::TimeZone::createTimeZone(toIcu(QString::fromUtf8(zone.id()))));
    if (*icuZone == icu::TimeZone::getUnknown()) icuZone.reset(icu::TimeZone::createDefault());
    f.format->adoptTimeZone(icuZone.release());
    f.zoneId = zone.id();
  }
  return f.format.get();
}

QString formatSkeleton(qint64 ms, const char* skeleton) {
  icu::SimpleDateFormat* format = formatterFor(localeTag(), skeleton);
  if (!format) return {};
  icu::UnicodeString out;
  format->format(UDate(ms), out);
  return fromIcu(out);
}

// The span of UTC ms around ms over which format's zone shows one local
// minute at one offset: any moment in it formats to the same hours and
// minutes. Empty when the zone's offset cannot be told or changes within it.
std::pair<qint64, qint64> localMinuteOf(const icu::SimpleDateFormat& format, qint64 ms) {
  const auto* zone = dynamic_cast<const icu::BasicTimeZone*>(&format.getTimeZone());
  if (!zone) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0;
  int32_t dst = 0;
  zone->getOffset(UDate(ms), false, raw, dst, status);
  if (U_FAILURE(status)) return {};
  const qint64 local = ms + raw + dst;
  const qint64 from = ms - (local % kMinuteMs + kMinuteMs) % kMinuteMs;
  const qint64 to = from + kMinuteMs;
  icu::TimeZoneTransition next;
  if (zone->getNextTransition(UDate(from), true, next) && next.getTime() < UDate(to)) return {};
  return {from, to};
}

// Today's local date, kept for the span of the day it was found in.
QDate today() {
  struct Kept {
    QByteArray zone;
    qint64 from = 0;  // the day's first ms
    qint64 to = 0;    // the next day's first ms
    QDate date;
  };
  thread_local Kept kept;
  const QTimeZone& zone = localZone();
  const qint64 now = clock::now();
  if (kept.date.isValid() && kept.zone == zone.id() && now >= kept.from && now < kept.to) return kept.date;
  const QDate date = QDateTime::fromMSecsSinceEpoch(now, zone).date();
  const qint64 from = date.startOfDay(zone).toMSecsSinceEpoch();
  const qint64 to = date.addDays(1).startOfDay(zone).toMSecsSinceEpoch();
  // A day whose bounds cannot be told is not kept.
  kept = from <= now && now < to ? Kept{zone.id(), from, to, date} : Kept{};
  return date;
}

// Calendar days from the moment's local day to today's (negative for a later day).
qint64 daysBeforeToday(qint64 ms) {
  return localAt(ms).date().daysTo(today());
}

// ---- counted nouns

struct Noun {
  const char* enOne;
  const char* en;
  const char* ruOne;
  const char* ruFew;
  const char* ruMany;
};

QString counted(int n, const Noun& noun) {
  const QString& lang = _lang();
  const QString number = QString::number(n);
  if (lang == kEn) {
    return n == 1 ? QString::fromUtf8(noun.enOne) : number + QLatin1Char(' ') + QString::fromUtf8(noun.en);
  }
  if (lang == kRu) {
    const int b = ((n % 10) + 10) % 10;
    const int c = ((n % 100) + 100) % 100;
    const char* word = noun.ruMany;
    if (b == 1 && c != 11) {
      word = noun.ruOne;
    } else if (b >= 2 && b <= 4 && (c < 12 || c > 14)) {
      word = noun.ruFew;
    }
    return number + QLatin1Char(' ') + QString::fromUtf8(word);
  }
  return number + QLatin1Char(' ') + tr(QString::fromUtf8(noun.en));
}

}  // namespace

QString tr(const QString& english) {
  const Table& table = current().table;
  const auto it = table.constFind(english);
  return it != table.constEnd() ? *it : english;
}

QString trError(const QString& error) {
  const Current& c = current();
  if (const auto it = c.table.constFind(error); it != c.table.constEnd()) return *it;
  if (c.lang != kEn) {
    static const QRegularExpression kTooLarge(
        QRegularExpression::anchoredPattern(QStringLiteral(R"(file is larger than (\d+) MB)")));
    static const QRegularExpression kHttp(
        QRegularExpression::anchoredPattern(QStringLiteral(R"(HTTP (\d+))")));
    static const QRegularExpression kInvalid(
        QRegularExpression::anchoredPattern(QStringLiteral(R"(invalid value for (.+))")));
    if (const auto m = kTooLarge.match(error); m.hasMatch()) {
      return tr(QStringLiteral("The file is larger than")) + QLatin1Char(' ') + m.captured(1) +
             QStringLiteral(" MB");
    }
    if (const auto m = kHttp.match(error); m.hasMatch()) {
      return tr(QStringLiteral("Server error")) + QStringLiteral(" (") + m.captured(1) + QLatin1Char(')');
    }
    if (const auto m = kInvalid.match(error); m.hasMatch()) {
      return tr(QStringLiteral("Invalid value")) + QStringLiteral(": ") + m.captured(1);
    }
  }
  if (error.isEmpty()) return error;
  const qsizetype first = error.at(0).isHighSurrogate() && error.size() > 1 ? 2 : 1;
  return error.left(first).toUpper() + error.mid(first);
}

const QString& _lang() {
  return current().lang;
}

const QStringList& _available() {
  return settings().available;
}

const Table& _ru() {
  static const Table kTable = [] {
    Table table;
    const auto texts = ruTexts();
    table.reserve(qsizetype(texts.size() / 2));
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
      table.insert(QString::fromUtf8(texts[i]), QString::fromUtf8(texts[i + 1]));
    }
    return table;
  }();
  return kTable;
}

QCoro::Task<> initLanguages() {
  static const QRegularExpression kShipped(
      QRegularExpression::anchoredPattern(QStringLiteral(R"(assets/i18n/([a-z]{2})\.json)")));
  QStringList& available = settings().available;
  for (const QString& root : assetRoots()) {
    const QStringList names = QDir(root + QLatin1Char('/') + kAssetDir).entryList(QDir::Files, QDir::Name);
    for (const QString& name : names) {
      const auto m = kShipped.match(kAssetDir + name);
      if (m.hasMatch() && !available.contains(m.captured(1))) available.append(m.captured(1));
    }
  }
  co_return;
}

QCoro::Task<> loadLanguage(QString code) {
  // Assets are compiled in, so the read happens in place: overlapping calls
  // complete in call order and no reader sees one language with another's table.
  Current next{kEn, {}};
  if (code == kRu) {
    next = {kRu, _ru()};
  } else if (code != kEn && settings().available.contains(code)) {
    if (auto table = readTable(code)) next = {code, std::move(*table)};
  }
  current() = std::move(next);
  co_return;
}

QString deviceLanguage() {
  QString code = platformLanguage();
  if (code == QLatin1String("no") || code == QLatin1String("nn")) code = QStringLiteral("nb");
  return settings().available.contains(code) ? code : kEn;
}

QList<Language> languages() {
  QList<Language> out;
  for (const auto& l : allLanguages()) {
    if (settings().available.contains(l.code)) out.append(l);
  }
  return out;
}

QList<QLocale> materialLocales() {
  QList<QLocale> out;
  for (const auto& l : allLanguages()) {
    if (toolkitLocalised(l.code)) out.append(QLocale(l.code));
  }
  return out;
}

QString materialLanguage(const QString& code) {
  return toolkitLocalised(code) ? code : kEn;
}

QString localeTag() {
  static const QSet<QString> kDateLocales = [] {
    QSet<QString> names;
    int32_t count = 0;
    const icu::Locale* locales = icu::Locale::getAvailableLocales(count);
    for (int32_t i = 0; i < count; ++i)
      names.insert(QString::fromLatin1(locales[i].getName()));
    return names;
  }();
  const QString& lang = _lang();
  return kDateLocales.contains(lang) ? lang : kEn;
}

QString timeOf(qint64 ms) {
  // Each new bubble asks for its time, mostly of a minute asked for before:
  // the last few texts are kept with the UTC span of their local minute, for
  // the language and zone they were made in.
  struct Kept {
    qint64 from = 0;
    qint64 to = 0;  // from == to: nothing kept
    QString tag;
    QByteArray zone;
    QString text;
  };
  thread_local std::array<Kept, kKeptTimes> kept;
  thread_local size_t next = 0;
  const QString tag = localeTag();
  const QByteArray zone = localZone().id();
  for (const Kept& k : kept) {
    if (ms >= k.from && ms < k.to && k.tag == tag && k.zone == zone) return k.text;
  }
  icu::SimpleDateFormat* format = formatterFor(tag, "Hm");
  if (!format) return {};
  icu::UnicodeString out;
  format->format(UDate(ms), out);
  QString text = fromIcu(out);
  const auto [from, to] = localMinuteOf(*format, ms);
  if (from < to) {
    kept[next] = Kept{from, to, tag, zone, text};
    next = (next + 1) % kept.size();
  }
  return text;
}

QString shortStamp(qint64 ms) {
  // Lists ask for stamps again (a row refilled, a row reused), and a stamp
  // reads the same for any moment of its local minute (today's) or of its
  // local day (older ones): the last few are kept for the language, zone and
  // day they were made in.
  struct Kept {
    qint64 ms = 0;
    int kind = -1;    // 0: the time, 1: the weekday, 2: the date
    qint64 wall = 0;  // the local minute (the time) or the local day
    QString tag;
    QByteArray zone;
    QDate today;
    QString text;
  };
  thread_local std::array<Kept, kKeptStamps> kept;
  thread_local size_t next = 0;
  const QString tag = localeTag();
  const QTimeZone& zone = localZone();
  const QByteArray id = zone.id();
  const QDate day = today();
  const auto madeNow = [&](const Kept& k) { return k.kind >= 0 && k.today == day && k.tag == tag && k.zone == id; };
  for (const Kept& k : kept) {
    if (k.ms == ms && madeNow(k)) return k.text;
  }
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms, zone);
  const qint64 days = at.date().daysTo(day);
  const int kind = days <= 0 ? 0 : days <= kWeekdayUpToDays ? 1 : 2;
  qint64 wall = at.date().toJulianDay();
  if (kind == 0) {
    const qint64 local = ms + qint64(at.offsetFromUtc()) * 1000;
    wall = local / kMinuteMs - (local % kMinuteMs < 0 ? 1 : 0);
  }
  for (const Kept& k : kept) {
    if (k.kind == kind && k.wall == wall && madeNow(k)) return k.text;
  }
  QString text = kind == 0 ? timeOf(ms) : formatSkeleton(ms, kind == 1 ? "E" : "yMd");
  kept[next] = Kept{ms, kind, wall, tag, id, day, text};
  next = (next + 1) % kept.size();
  return text;
}

QString lastSeen(qint64 ms) {
  if (ms == 0) return tr(QStringLiteral("offline"));
  if (ms < 0) return tr(QStringLiteral("last seen recently"));
  const qint64 ago = clock::now() - ms;
  const QString head = tr(QStringLiteral("last seen")) + QLatin1Char(' ');
  if (ago < kMinuteMs) return head + tr(QStringLiteral("just now"));
  if (ago / kHourMs >= kLastSeenDateAfterHours) return head + shortStamp(ms);
  return head + timeOf(ms);
}

qint64 lastSeenChangesIn(qint64 ms) {
  if (ms <= 0) return -1;
  const qint64 ago = clock::now() - ms;
  if (ago < kMinuteMs) return kMinuteMs - ago;
  const qint64 dated = kLastSeenDateAfterHours * kHourMs;
  return ago < dated ? dated - ago : -1;
}

QString dayHeader(qint64 ms) {
  const qint64 days = daysBeforeToday(ms);
  if (days == 0) return tr(QStringLiteral("Today"));
  if (days == 1) return tr(QStringLiteral("Yesterday"));
  QString text = formatSkeleton(ms, "MMMMd");
  const int year = localAt(ms).date().year();
  if (year != today().year()) text += QLatin1Char(' ') + QString::number(year);
  return text;
}

QString dateDayMonth(const QDateTime& date) {
  return formatSkeleton(date.toMSecsSinceEpoch(), "MMMMd");
}

QString skeletonText(qint64 ms, const char* skeleton) {
  return formatSkeleton(ms, skeleton);
}

namespace {

// The local day of a moment, as a day number. Lists ask for the days of
// neighbouring messages, mostly of a day asked for just before: the last few
// days are kept with their UTC span, for the zone they were worked out in.
qint64 localDay(qint64 ms) {
  struct Kept {
    qint64 from = 0;
    qint64 to = 0;  // from == to: nothing kept
    QByteArray zone;
    qint64 day = 0;
  };
  thread_local std::array<Kept, kKeptTimes> kept;
  thread_local size_t next = 0;
  const QTimeZone& zone = localZone();
  const QByteArray id = zone.id();
  for (const Kept& k : kept) {
    if (ms >= k.from && ms < k.to && k.zone == id) return k.day;
  }
  const QDate date = QDateTime::fromMSecsSinceEpoch(ms, zone).date();
  const qint64 from = date.startOfDay(zone).toMSecsSinceEpoch();
  const qint64 to = date.addDays(1).startOfDay(zone).toMSecsSinceEpoch();
  if (ms >= from && ms < to) {
    kept[next] = Kept{from, to, id, date.toJulianDay()};
    next = (next + 1) % kept.size();
  }
  return date.toJulianDay();
}

}  // namespace

bool sameDay(qint64 a, qint64 b) {
  return localDay(a) == localDay(b);
}

qint64 daysBefore(qint64 ms) {
  return daysBeforeToday(ms);
}

QString dateLong(const QDateTime& date) {
  return formatSkeleton(date.toMSecsSinceEpoch(), "yMMMd");
}

QString membersCount(int n) {
  return counted(n, {"1 member", "members", "участник", "участника", "участников"});
}

QString chatsCount(int n) {
  return counted(n, {"1 chat", "chats", "чат", "чата", "чатов"});
}

QString hoursCount(int n) {
  return counted(n, {"1 hour", "hours", "час", "часа", "часов"});
}

QString daysCount(int n) {
  return counted(n, {"1 day", "days", "день", "дня", "дней"});
}

QString monthsCount(int n) {
  return counted(n, {"1 month", "months", "месяц", "месяца", "месяцев"});
}

QString fileSize(qint64 bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB"};
  double v = double(bytes);
  int i = 0;
  while (v >= kUnitStep && i < 3) {
    v /= kUnitStep;
    ++i;
  }
  const QString number = i == 0 ? QString::number(qint64(v)) : QString::number(v, 'f', 1);
  return number + QLatin1Char(' ') + QLatin1String(kUnits[i]);
}

void addAssetRoot(const QString& dir) {
  if (!settings().assetRoots.contains(dir)) settings().assetRoots.prepend(dir);
}

void setPlatformLocale(const QString& name) {
  settings().platformLocale = name;
}

}  // namespace lk::i18n
