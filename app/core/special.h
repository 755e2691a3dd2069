#pragma once
// The special message kinds that carry their content in the text fields
// ("location", "contact", "poll", "checklist"): their payload writers and
// readers, and the one-line preview and quote of any message.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace lk {

struct Message;

struct ChecklistItem {
  QString by;  // who ticked it; "" when not ticked
  QString text;
};

struct Checklist {
  QString title;
  QList<ChecklistItem> items;

  // The number of ticked items.
  int done() const;
  // The item at an index, or nothing outside the list.
  std::optional<ChecklistItem> item(qsizetype index) const;

  // Nothing for a text that is not a checklist; never throws.
  static std::optional<Checklist> parse(const QString& text);
};

struct Location {
  double latitude = 0;
  double longitude = 0;
};

namespace special {

// "latitude,longitude", each with exactly 6 decimals.
QString locationMeta(double latitude, double longitude);
// Address, "|", display name.
QString contactMeta(const QString& address, const QString& displayName);
// The checklist text: trimmed title, trimmed non-blank tasks in order.
QString checklistText(const QString& title, const QStringList& tasks);

// The location of a "location" meta: two finite decimal numbers within range; else nothing.
std::optional<Location> locationOf(const Message& message);
// "location", "contact", "checklist" or "poll".
bool isSpecial(const Message& message);
// "📊 " and the poll's question, or the translated "Poll".
QString pollPreview(const Message& message);
// The one-line preview of a sticker, location, contact, checklist or poll; nothing for other kinds.
std::optional<QString> specialPreview(const Message& message);
// The one-line quote of any message.
QString quoteOf(const Message& message);

}  // namespace special

}  // namespace lk
