/*
 * Converts locations, contacts and checklists to and from the strings messages carry, and makes
 * one-line previews and quotes. The writers produce a meta string or JSON text. The readers return
 * nothing when a location or checklist does not parse, so callers test the optional rather than
 * catch errors. quoteOf asks specialPreview first, which reads checklists and polls through their
 * parsers, and only then looks at plain text, kind and file. No function here changes the message
 * it is given.
 */
#include "core/special.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>

#include "base/i18n.h"
#include "base/json_writer.h"
#include "core/models.h"
#include "core/poll.h"
#include "core/track_info.h"

namespace lk {

namespace {

constexpr double kMaxLatitude = 90;
constexpr double kMaxLongitude = 180;
constexpr int kCoordDecimals = 6;

// A missing or null field reads as an empty string, so a task without "by" counts as not ticked.
QString asText(const QJsonValue& v) {
  return v.isUndefined() || v.isNull() ? QString() : models::textOf(v);
}

// A plain decimal number: digits with an optional point and exponent; no "nan",
// "inf" or hexadecimal forms.
std::optional<double> decimal(const QString& part) {
  static const QRegularExpression re(
      QStringLiteral("^[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
  // Trimming first lets "52.5, 13.4" through, with its space after the comma.
  const QString t = part.trimmed();
  if (!re.match(t).hasMatch()) return std::nullopt;
  bool ok = false;
  const double v = t.toDouble(&ok);
  // The pattern does not bound the size: "1e999" matches it but does not fit a double, and is
  // refused here.
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

int Checklist::done() const {
  int n = 0;
  for (const ChecklistItem& i : items)
    if (!i.by.isEmpty()) ++n;
  return n;
}

std::optional<ChecklistItem> Checklist::item(qsizetype index) const {
  if (index < 0 || index >= items.size()) return std::nullopt;
  return items[index];
}

// A missing title is accepted as empty, but "items" must be an array. An empty array gives a
// checklist without tasks.
std::optional<Checklist> Checklist::parse(const QString& text) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject json = doc.object();
  const QJsonValue items = json.value(QLatin1String("items"));
  if (!items.isArray()) return std::nullopt;
  Checklist list;
  list.title = asText(json.value(QLatin1String("title")));
  for (const QJsonValue& item : items.toArray()) {
    // One entry that is not an object refuses the whole list, so no item is dropped silently and
    // the indexes stay those of the JSON.
    if (!item.isObject()) return std::nullopt;
    const QJsonObject o = item.toObject();
    // Filled by position, "by" before the text: both are strings, so reordering the fields of
    // ChecklistItem would still compile and swap them.
    list.items.append({asText(o.value(QLatin1String("by"))), asText(o.value(QLatin1String("t")))});
  }
  return list;
}

namespace special {

QString locationMeta(double latitude, double longitude) {
  return QString::number(latitude, 'f', kCoordDecimals) + QLatin1Char(',') +
         QString::number(longitude, 'f', kCoordDecimals);
}

// Readers cut at the first "|", so the name may contain one but the address must not.
QString contactMeta(const QString& address, const QString& displayName) {
  return address + QLatin1Char('|') + displayName;
}

QString checklistText(const QString& title, const QStringList& tasks) {
  OrderedJson items = OrderedJson::array();
  for (const QString& task : tasks) {
    const QString t = task.trimmed();
    // No "by" is written, so parse reads a new task as not ticked.
    if (!t.isEmpty()) items.append(OrderedJson::object().insert(QStringLiteral("t"), t));
  }
  OrderedJson json = OrderedJson::object();
  json.insert(QStringLiteral("title"), title.trimmed());
  json.insert(QStringLiteral("items"), std::move(items));
  return QString::fromUtf8(json.toBytes());
}

std::optional<Location> locationOf(const Message& message) {
  const QStringList parts = message.meta.split(QLatin1Char(','));
  // A decimal comma is refused here: "52,5,13,4" splits into four parts.
  if (parts.size() != 2) return std::nullopt;
  const std::optional<double> lat = decimal(parts[0]);
  const std::optional<double> lon = decimal(parts[1]);
  if (!lat || !lon) return std::nullopt;
  // The limits themselves are valid: latitude 90 passes, 90.5 does not.
  if (std::abs(*lat) > kMaxLatitude || std::abs(*lon) > kMaxLongitude) return std::nullopt;
  return Location{*lat, *lon};
}

// Stickers are not among these, although specialPreview has a line for them.
bool isSpecial(const Message& message) {
  const QString& k = message.kind;
  return k == QLatin1String("location") || k == QLatin1String("contact") || k == QLatin1String("checklist") ||
         k == QLatin1String("poll");
}

QString pollPreview(const Message& message) {
  const std::optional<PollDef> def = PollDef::parse(message.text);
  return QStringLiteral("📊 ") + (def ? def->question : i18n::tr(QStringLiteral("Poll")));
}

std::optional<QString> specialPreview(const Message& message) {
  const QString& k = message.kind;
  if (k == QLatin1String("sticker")) return QStringLiteral("🙂 ") + i18n::tr(QStringLiteral("Sticker"));
  if (k == QLatin1String("location")) return QStringLiteral("📍 ") + i18n::tr(QStringLiteral("Location"));
  if (k == QLatin1String("contact")) {
    const qsizetype bar = message.meta.indexOf(QLatin1Char('|'));
    // Without a "|" there is no name, and the label below stands in, as it does for a blank name.
    const QString name = bar < 0 ? QString() : message.meta.mid(bar + 1);
    return QStringLiteral("👤 ") + (name.trimmed().isEmpty() ? i18n::tr(QStringLiteral("Contact")) : name);
  }
  if (k == QLatin1String("checklist")) {
    const std::optional<Checklist> list = Checklist::parse(message.text);
    return QStringLiteral("📋 ") + (list ? list->title : i18n::tr(QStringLiteral("Checklist")));
  }
  if (k == QLatin1String("poll")) return pollPreview(message);
  return std::nullopt;
}

QString quoteOf(const Message& message) {
  // Must come before the text check: a checklist or poll holds JSON in its text, which would
  // otherwise be quoted raw.
  if (std::optional<QString> preview = specialPreview(message)) return *preview;
  if (!message.text.isEmpty()) {
    QString text = message.text;
    // Text wins over the kind, so a voice message with text is quoted by that text.
    return text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  }
  const QString& k = message.kind;
  if (k == QLatin1String("voice")) return QStringLiteral("🎤 ") + i18n::tr(QStringLiteral("Voice message"));
  if (k == QLatin1String("round")) return QStringLiteral("📹 ") + i18n::tr(QStringLiteral("Video message"));
  if (k == QLatin1String("video")) return QStringLiteral("🎬 ") + i18n::tr(QStringLiteral("Video"));
  if (k == QLatin1String("call")) return QStringLiteral("📞 ") + i18n::tr(QStringLiteral("Call"));
  // Tested ahead of the general file case, which would show the file name instead of the track
  // title.
  if (message.file && track_info::isAudioTrack(message))
    return QStringLiteral("🎵 ") + TrackInfo::fromName(message.file->name).title;
  // Everything below dereferences the file, so a message with neither text nor file ends here with
  // an empty quote.
  if (!message.file) return QString();
  if (message.file->mime.startsWith(QLatin1String("image/")))
    return QStringLiteral("🖼 ") + i18n::tr(QStringLiteral("Photo"));
  return QStringLiteral("📎 ") + message.file->name;
}

}  // namespace special

}  // namespace lk
