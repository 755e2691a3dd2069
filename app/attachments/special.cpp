/*
 * Turns a message of a special kind into one line of text, an icon followed by a label. Stickers
 * and locations use a fixed translated label, while a contact's name is cut out of meta. Polls and
 * checklists carry JSON in their text, and the helpers check its shape before taking the question
 * or title. Text that fails the check gets the kind's generic label.
 */
#include "attachments/special.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "kit/i18n.h"

namespace lk::special {

namespace {

std::optional<QJsonObject> objectOf(const QString& text) {
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  if (!doc.isObject()) return std::nullopt;
  return doc.object();
}

// A value turned into text; "" when missing or null.
QString textOrEmpty(const QJsonValue& value) {
  return value.isNull() || value.isUndefined() ? QString() : models::textOf(value);
}

// True for an empty list too, so a checklist without items still counts as readable, while a poll
// needs its own size check.
bool allObjects(const QJsonArray& items) {
  for (const QJsonValue& item : items)
    if (!item.isObject()) return false;
  return true;
}

// The question of a readable poll: "opts" is a list of at least two objects.
std::optional<QString> pollQuestion(const QString& text) {
  const auto poll = objectOf(text);
  if (!poll) return std::nullopt;
  const QJsonValue opts = poll->value(QLatin1String("opts"));
  if (!opts.isArray() || !allObjects(opts.toArray()) || opts.toArray().size() < 2) return std::nullopt;
  return textOrEmpty(poll->value(QLatin1String("q")));
}

// The title of a readable checklist: "items" is a list of objects.
std::optional<QString> checklistTitle(const QString& text) {
  const auto list = objectOf(text);
  if (!list) return std::nullopt;
  const QJsonValue items = list->value(QLatin1String("items"));
  if (!items.isArray() || !allObjects(items.toArray())) return std::nullopt;
  return textOrEmpty(list->value(QLatin1String("title")));
}

}  // namespace

std::optional<QString> specialPreview(const Message& m) {
  const QString& kind = m.kind;
  if (kind == QLatin1String("sticker")) return QStringLiteral("🙂 ") + i18n::tr(QStringLiteral("Sticker"));
  if (kind == QLatin1String("location")) return QStringLiteral("📍 ") + i18n::tr(QStringLiteral("Location"));
  if (kind == QLatin1String("contact")) {
    // Only the first bar separates: "7|Ann|B" gives "Ann|B". Without a bar, or with a blank name,
    // the generic label is shown.
    const qsizetype bar = m.meta.indexOf(QLatin1Char('|'));
    const QString name = bar < 0 ? QString() : m.meta.mid(bar + 1);
    return QStringLiteral("👤 ") + (name.trimmed().isEmpty() ? i18n::tr(QStringLiteral("Contact")) : name);
  }
  if (kind == QLatin1String("checklist")) {
    // The fallback replaces only an unreadable list; a readable one with no title gives the icon
    // alone.
    return QStringLiteral("📋 ") + checklistTitle(m.text).value_or(i18n::tr(QStringLiteral("Checklist")));
  }
  if (kind == QLatin1String("poll")) {
    return QStringLiteral("📊 ") + pollQuestion(m.text).value_or(i18n::tr(QStringLiteral("Poll")));
  }
  return std::nullopt;
}

}  // namespace lk::special
