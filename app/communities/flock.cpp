#include "communities/flock.h"

#include <algorithm>

namespace lk {

Flock::Flock(Owner& owner, QObject* parent) : QObject(parent), _owner(owner) {}

QCoro::Task<> Flock::_load() {
  co_return;
}

QCoro::Task<> Flock::sync() {
  co_return;
}

void Flock::serverLost() {}

Message Flock::message(const FlockRecord& record) {
  Message m;
  const QString id = record.value(QLatin1String("id")).toString();
  auto known = _localIds.constFind(id);
  if (known == _localIds.constEnd()) known = _localIds.insert(id, _nextLocalId--);
  m.id = *known;
  m.chatId = models::_i(record.value(QLatin1String("chat")));
  m.senderId = models::_i(record.value(QLatin1String("from")));
  m.createdAt = models::_i(record.value(QLatin1String("ts")));
  m.text = record.value(QLatin1String("text")).toString();
  if (record.contains(QLatin1String("reply"))) m.replyTo = models::_i(record.value(QLatin1String("reply")));
  const bool voice = record.contains(QLatin1String("voice"));
  m.kind = voice                                     ? QStringLiteral("voice")
           : record.contains(QLatin1String("thumb")) ? QStringLiteral("photo")
                                                     : QStringLiteral("text");
  m.duration = models::_i(record.value(QLatin1String("dur")));
  m.waveform = record.value(QLatin1String("wave")).toString();
  m.pending = record.contains(QLatin1String("items")) && !record.contains(QLatin1String("air"));
  m.flockId = id;
  m.heard = record.value(QLatin1String("heard")).toBool();
  if (record.contains(QLatin1String("thumb")))
    m.thumb = QByteArray::fromBase64(record.value(QLatin1String("thumb")).toString().toLatin1());
  if (voice) {
    const QString audio = record.value(QLatin1String("audio")).toString();
    m.audioPath = audio.isEmpty() ? record.value(QLatin1String("file")).toString() : audio;
  }
  return m;
}

QList<Message> Flock::localFor(qint64 chatId, const QSet<QString>& held) {
  QStringList shown;
  for (const FlockRecord& r : std::as_const(local)) {
    const QString id = r.value(QLatin1String("id")).toString();
    if (held.contains(id)) shown.append(id);
  }
  if (!shown.isEmpty()) filed(shown);
  QList<Message> out;
  for (const FlockRecord& r : std::as_const(local)) {
    if (models::_i(r.value(QLatin1String("chat"))) == chatId) out.append(message(r));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Message& a, const Message& b) { return a.createdAt < b.createdAt; });
  return out;
}

void Flock::filed(const QStringList& ids) {
  QSet<QString> wanted;
  for (const QString& id : ids) {
    if (!id.isEmpty()) wanted.insert(id);
  }
  if (wanted.isEmpty()) return;
  QList<FlockRecord> gone;
  local.removeIf([&](const FlockRecord& r) {
    if (!wanted.contains(r.value(QLatin1String("id")).toString())) return false;
    gone.append(r);
    return true;
  });
  for (const FlockRecord& r : std::as_const(gone)) {
    const QString id = r.value(QLatin1String("id")).toString();
    QList<Message>* list = _owner.history(models::_i(r.value(QLatin1String("chat"))));
    if (!list) continue;
    list->removeIf([&id](const Message& m) { return m.id < 0 && m.flockId == id; });
  }
}

QCoro::Task<> Flock::forget(QString accountKey) {
  Q_UNUSED(accountKey);
  co_return;
}

}  // namespace lk
