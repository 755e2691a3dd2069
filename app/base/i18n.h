#pragma once
// Translation lookup keyed by the English text, the current language, and
// the shared texts built around counts, sizes, dates and times.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace lk::i18n {

// A translation table: English source text → translated text.
using Table = QHash<QString, QString>;

struct Language {
  QString code;
  QString englishName;
  QString nativeName;
};

// The text in the current language, or the English key itself.
QString tr(const QString& english);
// An error text (from the server or our own failure paths) translated and readable.
QString trError(const QString& error);

// The current language code.
const QString& _lang();
// Language codes that have a table, in the order they were found.
const QStringList& _available();
// The built-in Russian table, built on first use.
const Table& _ru();

// Adds the codes of the shipped translation files to _available().
QCoro::Task<> initLanguages();
// Makes code the current language, or English when that cannot be done.
QCoro::Task<> loadLanguage(QString code);
// The language to use when the user has chosen none.
QString deviceLanguage();

// Selectable languages that have a table, in the fixed list's order.
QList<Language> languages();
// One locale per language whose toolkit texts are localised.
QList<QLocale> materialLocales();
// code when the toolkit's own texts exist in it, otherwise "en".
QString materialLanguage(const QString& code);
// The locale dates and times are formatted in: _lang() when the date data has it, else "en".
QString localeTag();

// Time and date texts; ms is milliseconds since the Unix epoch, shown in local time.
QString timeOf(qint64 ms);
QString shortStamp(qint64 ms);
QString lastSeen(qint64 ms);
// Milliseconds until lastSeen(ms) reads otherwise with time alone, or -1 when it never will.
qint64 lastSeenChangesIn(qint64 ms);
QString dayHeader(qint64 ms);
QString dateDayMonth(const QDateTime& date);
QString dateLong(const QDateTime& date);
// The moment by a CLDR skeleton ("MMMEd", "Hm") in the formatting locale.
QString skeletonText(qint64 ms, const char* skeleton);
// Whether two moments fall on the same local day.
bool sameDay(qint64 a, qint64 b);
// Calendar days from the moment's local day to today's (negative for a later day).
qint64 daysBefore(qint64 ms);

// "n noun" in the current language.
QString membersCount(int n);
QString chatsCount(int n);
QString hoursCount(int n);
QString daysCount(int n);
QString monthsCount(int n);

// A byte count as "1.5 KB".
QString fileSize(qint64 bytes);

// Test seams: a directory searched before the compiled-in assets (it holds
// "assets/i18n/<code>.json"), and the platform locale name ("" = the system's).
void addAssetRoot(const QString& dir);
void setPlatformLocale(const QString& name);

}  // namespace lk::i18n
