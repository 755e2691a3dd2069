#include "music/music.h"

#include <QJsonArray>

#include "base/errors.h"
#include "core/api.h"
#include "core/models.h"
#include "music/track_info.h"

namespace lk {

MusicTrack MusicTrack::fromJson(const QJsonObject& json) {
  MusicTrack t;
  t.id = json.value(QLatin1String("id")).toInteger();
  t.fileId = json.value(QLatin1String("file_id")).toInteger();
  t.title = json.value(QLatin1String("title")).toString();
  t.artist = json.value(QLatin1String("artist")).toString();
  t.duration = json.value(QLatin1String("duration")).toInteger();
  return t;
}

MusicStore::MusicStore(Owner& owner, QObject* parent) : QObject(parent), _owner(owner) {}

QCoro::Task<> MusicStore::load() {
  co_return;
}

QCoro::Task<> MusicStore::reset() {
  _failed = false;
  _loaded = false;
  _tracks.clear();
  Q_EMIT changed();
  co_return;
}

QCoro::Task<std::optional<MusicTrack>> MusicStore::keep(Message message) {
  if (!message.file) co_return std::nullopt;
  const qint64 fileId = message.file->id;
  for (const MusicTrack& t : _tracks) {
    if (t.fileId == fileId) co_return t;
  }
  std::shared_ptr<Api> api = _owner.api();
  if (!api) throw ApiException(0, QStringLiteral("Server is unreachable"));
  const QString account = _owner.accountKey();
  const TrackInfo info = TrackInfo::fromName(message.file->name);
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("file_id"), fileId);
  body.insert(QStringLiteral("title"), info.title);
  body.insert(QStringLiteral("artist"), info.artist);
  body.insert(QStringLiteral("duration"), message.duration);
  const QJsonValue answer = co_await api->post(QStringLiteral("/music/tracks"), std::move(body));
  if (_owner.accountKey() != account) co_return std::nullopt;
  // The answer is the whole library.
  const QJsonArray list = answer.toObject().value(QLatin1String("tracks")).toArray();
  if (answer.isObject() && answer.toObject().contains(QLatin1String("tracks"))) {
    QList<MusicTrack> tracks;
    for (const QJsonValue& v : list)
      tracks.append(MusicTrack::fromJson(v.toObject()));
    _tracks = std::move(tracks);
    _loaded = true;
    Q_EMIT changed();
    _owner.notify(Change::Media);
  }
  for (const MusicTrack& t : _tracks) {
    if (t.fileId == fileId) co_return t;
  }
  co_return std::nullopt;
}

}  // namespace lk
