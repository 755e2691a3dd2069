/*
 * Reads and writes the JSON of polls. PollDef::parse takes a poll's definition from text and
 * PollView::fromJson its current votes; both return nothing for the whole poll when a part has the
 * wrong shape, rather than a partly filled one. poll::pollText writes the keys that parse reads
 * back, so the two must change together.
 */
#include "core/poll.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "base/json_writer.h"
#include "core/models.h"

namespace lk {

namespace {

// A number truncated to an integer; 0 when missing or null, nothing when not a number.
std::optional<qint64> count(const QJsonObject& json, QLatin1String key) {
  const QJsonValue v = json.value(key);
  if (v.isUndefined() || v.isNull()) return 0;
  if (!v.isDouble()) return std::nullopt;
  return models::_i(v);
}

// Empty when missing or null, nothing when not a list.
std::optional<QJsonArray> list(const QJsonObject& json, QLatin1String key) {
  const QJsonValue v = json.value(key);
  if (v.isUndefined() || v.isNull()) return QJsonArray();
  if (!v.isArray()) return std::nullopt;
  return v.toArray();
}

// "" for a missing or null value, else its text form.
QString asText(const QJsonValue& v) {
  return v.isUndefined() || v.isNull() ? QString() : models::textOf(v);
}

// Only a JSON true counts: 1 or "true" reads as false, as does a missing key.
bool isTrue(const QJsonValue& v) {
  return v.isBool() && v.toBool();
}

}  // namespace

std::optional<PollDef> PollDef::parse(const QString& text) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject json = doc.object();
  const QJsonValue opts = json.value(QLatin1String("opts"));
  if (!opts.isArray()) return std::nullopt;
  PollDef def;
  for (const QJsonValue& item : opts.toArray()) {
    if (!item.isObject()) return std::nullopt;
    // An option without a text is kept as an empty string, so the later options keep their
    // positions.
    def.options.append(asText(item.toObject().value(QLatin1String("t"))));
  }
  // Fewer than two options is not a poll.
  if (def.options.size() < 2) return std::nullopt;
  def.question = asText(json.value(QLatin1String("q")));
  def.multi = isTrue(json.value(QLatin1String("multi")));
  def.anon = isTrue(json.value(QLatin1String("anon")));
  def.closed = isTrue(json.value(QLatin1String("closed")));
  return def;
}

// Positions in opts, ascending: with my votes on the first and third options the result is 0, 2.
QList<int> PollView::mine() const {
  QList<int> out;
  for (qsizetype i = 0; i < opts.size(); ++i)
    if (opts[i].me) out.append(int(i));
  return out;
}

PollOptView PollView::option(qsizetype index) const {
  // An index outside the list gives a default option, so callers need not check the range first.
  if (index < 0 || index >= opts.size()) return {};
  return opts[index];
}

std::optional<PollView> PollView::fromJson(const QJsonObject& json) {
  PollView poll;
  const std::optional<qint64> total = count(json, QLatin1String("total"));
  const std::optional<QJsonArray> opts = list(json, QLatin1String("opts"));
  // A missing total or list passes as 0 or empty, while a wrong type, such as a total of "3" in
  // quotes, rejects the poll. The total is taken as sent and not checked against the votes of the
  // options.
  if (!total || !opts) return std::nullopt;
  poll.total = *total;
  for (const QJsonValue& item : *opts) {
    if (!item.isObject()) return std::nullopt;
    const QJsonObject o = item.toObject();
    const std::optional<qint64> votes = count(o, QLatin1String("n"));
    const std::optional<QJsonArray> voters = list(o, QLatin1String("v"));
    if (!votes || !voters) return std::nullopt;
    PollOptView option;
    option.votes = *votes;
    option.me = isTrue(o.value(QLatin1String("me")));
    for (const QJsonValue& voter : *voters)
      option.voters.append(models::textOf(voter));
    poll.opts.append(std::move(option));
  }
  return poll;
}

namespace poll {

QString pollText(const QString& question, const QStringList& answers, bool multi, bool anon) {
  OrderedJson opts = OrderedJson::array();
  for (const QString& answer : answers) {
    const QString t = answer.trimmed();
    // Blank answers are dropped: "Yes ", "" and "No" give the two options "Yes" and "No". The
    // number left is not checked here, and parse refuses a text with fewer than two.
    if (!t.isEmpty()) opts.append(OrderedJson::object().insert(QStringLiteral("t"), t));
  }
  OrderedJson json = OrderedJson::object();
  json.insert(QStringLiteral("q"), question.trimmed());
  json.insert(QStringLiteral("opts"), std::move(opts));
  // Written only when set, since parse reads a missing flag as false.
  if (multi) json.insert(QStringLiteral("multi"), true);
  if (anon) json.insert(QStringLiteral("anon"), true);
  return QString::fromUtf8(json.toBytes());
}

}  // namespace poll

}  // namespace lk
