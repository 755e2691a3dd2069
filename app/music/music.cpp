/*
 * Holds the music library, its tracks and albums, as a local copy of what the server last
 * answered. A change is sent as a request and passed to _change, which awaits the answer and gives
 * it to take; that replaces both lists and notifies listeners. Nothing is patched locally except
 * an album's order, which move shows at once. The account key and the generation counter tie an
 * answer to the session it was asked in, so reset, which advances the counter, makes late answers
 * harmless. Requests that fail throw to the caller, apart from load and the single files of
 * addFiles, which log the error.
 */
#include "music/music.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <algorithm>
#include <cmath>

#include "base/errors.h"
#include "base/json_writer.h"
#include "core/api.h"

namespace lk {

namespace {

// Whole part of a JSON number; any other type throws.
qint64 number(const QJsonValue& v, const char* key) {
  const double d = v.toDouble();
  // The bound lies just under 2^63, about 9.22e18, so the cast below cannot overflow. Fractions
  // are cut towards zero: 3.9 becomes 3 and -3.9 becomes -3.
  if (!v.isDouble() || !std::isfinite(d) || std::fabs(d) >= 9.2e18)
    throw JsonTypeError(QStringLiteral("music: \"%1\" is not a number").arg(QLatin1String(key)));
  return qint64(std::trunc(d));
}

// A missing or null field counts as 0, but one of the wrong type still throws, so a malformed
// answer is not mistaken for an empty one.
qint64 numberOr0(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isUndefined() || v.isNull() ? 0 : number(v, key);
}

qint64 required(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull())
    throw JsonTypeError(QStringLiteral("music: \"%1\" is missing").arg(QLatin1String(key)));
  return number(v, key);
}

// Text; other values in their text form.
QString textOf(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::String:
      return v.toString();
    case QJsonValue::Bool:
      return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
      const double d = v.toDouble();
      // JSON has a single number type, so whole values are printed as integers: 7.0 becomes "7"
      // and 2.5 stays "2.5". The range check protects the cast.
      return d == std::trunc(d) && std::fabs(d) < 9.2e18 ? QString::number(qint64(d)) : QString::number(d);
    }
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default:
      // Null and missing values become an empty text, which makes title and artist optional in a
      // track.
      return {};
  }
}

QJsonObject objectOf(const QJsonValue& v, const char* what) {
  if (!v.isObject())
    throw JsonTypeError(QStringLiteral("music: %1 is not an object").arg(QLatin1String(what)));
  return v.toObject();
}

// A list that may be missing or null.
QJsonArray listOf(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return {};
  if (!v.isArray())
    throw JsonTypeError(QStringLiteral("music: \"%1\" is not a list").arg(QLatin1String(key)));
  return v.toArray();
}

OrderedJson idList(const QList<qint64>& ids) {
  OrderedJson list = OrderedJson::array();
  for (const qint64 id : ids)
    list.append(id);
  return list;
}

QString path(const char* root, qint64 id) {
  return QLatin1String(root) + QString::number(id);
}

}  // namespace

MusicTrack MusicTrack::fromJson(const QJsonValue& json) {
  const QJsonObject o = objectOf(json, "a track");
  MusicTrack t;
  // Id and file are mandatory, because albums refer to tracks by id and chats find them by file.
  // One track without them makes the whole answer fail.
  t.id = required(o, "id");
  const QJsonValue file = o.value(QLatin1String("file"));
  if (file.isUndefined() || file.isNull()) throw JsonTypeError(QStringLiteral("music: \"file\" is missing"));
  t.file = FileRef::fromJson(objectOf(file, "a track's file"));
  t.title = textOf(o.value(QLatin1String("title")));
  t.artist = textOf(o.value(QLatin1String("artist")));
  // A negative length is stored as 0, the same as an absent one.
  t.duration = std::max<qint64>(0, numberOr0(o, "duration"));
  t.added = numberOr0(o, "added");
  return t;
}

MusicAlbum MusicAlbum::fromJson(const QJsonValue& json) {
  const QJsonObject o = objectOf(json, "an album");
  MusicAlbum a;
  a.id = required(o, "id");
  const QJsonValue name = o.value(QLatin1String("name"));
  // Stricter than a track's title: a name may be missing or null, which leaves it empty, but a
  // number or list is rejected instead of turned into text.
  if (name.isString()) {
    a.name = name.toString();
  } else if (!name.isUndefined() && !name.isNull()) {
    throw JsonTypeError(QStringLiteral("music: \"name\" is not text"));
  }
  // Zero means no cover, whether the field was sent as 0, sent as null or left out; coverFile then
  // stays unset.
  if (const qint64 cover = numberOr0(o, "cover_file")) a.coverFile = cover;
  const QJsonArray ids = listOf(o, "track_ids");
  a.trackIds.reserve(ids.size());
  for (const QJsonValue& id : ids)
    a.trackIds.append(number(id, "track_ids"));
  return a;
}

MusicStore::MusicStore(Owner& owner, QObject* parent) : QObject(parent), _owner(owner) {}

std::shared_ptr<Api> MusicStore::_api() const {
  std::shared_ptr<Api> api = _owner.api();
  // Thrown inside a coroutine, this reaches whoever awaits the operation, just like a failed
  // request. Status 0 marks that no HTTP answer was received.
  if (!api) throw ApiException(0, QStringLiteral("Server is unreachable"));
  return api;
}

QCoro::Task<> MusicStore::reset() {
  // Advancing the generation comes first in meaning: answers still under way are then dropped by
  // _change, and a running move stops after its current request instead of sending an order from
  // the old session.
  _generation.next();
  _loaded = false;
  _tried = false;
  _tracks.clear();
  _albums.clear();
  _addDone = 0;
  _addTotal = 0;
  // Forgets waiting orders and running flags, so a move in the new session starts its own sending
  // loop.
  _moves.clear();
  _notify();
  co_return;
}

void MusicStore::take(const QJsonValue& answer) {
  const QJsonObject library = objectOf(answer, "the library");
  // Both lists are read before either is replaced.
  QList<MusicTrack> tracks;
  const QJsonArray trackList = listOf(library, "tracks");
  tracks.reserve(trackList.size());
  for (const QJsonValue& t : trackList)
    tracks.append(MusicTrack::fromJson(t));
  QList<MusicAlbum> albums;
  const QJsonArray albumList = listOf(library, "albums");
  albums.reserve(albumList.size());
  for (const QJsonValue& a : albumList)
    albums.append(MusicAlbum::fromJson(a));

  // Nothing above has touched the members, so an entry that throws leaves the previous library
  // complete and usable.
  _tracks = std::move(tracks);
  _albums = std::move(albums);
  QHash<qint64, TrackInfo>& names = _owner.libraryTags();
  // Publishes the library's names by file id, so the same file shown elsewhere can carry the title
  // edited here. An existing entry is replaced, and no picture is recorded.
  for (const MusicTrack& t : std::as_const(_tracks))
    names.insert(t.file.id, TrackInfo{t.title, t.artist, std::nullopt});
  // Loaded means that a library has arrived, tried that an attempt has finished; a failed load
  // sets just the second, which tells an empty library from one that could not be fetched.
  _loaded = true;
  _tried = true;
  _notify();
}

QCoro::Task<> MusicStore::_change(QCoro::Task<QJsonValue> request, QString account) {
  const QPointer<MusicStore> self(this);
  // Taken before the wait, so it describes the session the request belongs to.
  const Generation::Token generation = _generation.value();
  const QJsonValue answer = co_await std::move(request);
  // The store may have been destroyed during the wait, so self is tested before any member is
  // used. An answer for another account or an earlier generation is dropped without an error, and
  // callers therefore cannot assume that the lists changed.
  if (!self || _owner.accountKey() != account || !_generation.current(generation)) co_return;
  take(answer);
}

QCoro::Task<> MusicStore::load() {
  const QPointer<MusicStore> self(this);
  const QString account = _owner.accountKey();
  const Generation::Token generation = _generation.value();
  try {
    std::shared_ptr<Api> api = _api();
    QCoro::Task<QJsonValue> request = api->get(QStringLiteral("/music"));
    co_await _change(std::move(request), account);
  } catch (const std::exception& e) {
    // The same test as in _change, for failures: an error from the previous session must not mark
    // the new one as tried.
    if (!self || _owner.accountKey() != account || !_generation.current(generation)) co_return;
    qWarning().noquote() << "music load failed:" << e.what();
    _tried = true;
    _notify();
  }
}

std::optional<MusicTrack> MusicStore::byFile(qint64 fileId) const {
  for (const MusicTrack& t : _tracks) {
    if (t.file.id == fileId) return t;
  }
  return std::nullopt;
}

std::optional<MusicAlbum> MusicStore::album(qint64 albumId) const {
  for (const MusicAlbum& a : _albums) {
    if (a.id == albumId) return a;
  }
  return std::nullopt;
}

QList<MusicTrack> MusicStore::of(const MusicAlbum& album) const {
  QHash<qint64, qsizetype> index;
  index.reserve(_tracks.size());
  // Walks backwards because insert overwrites: if an id occurs twice, the first track in the
  // library wins, as in a forward search.
  for (qsizetype i = _tracks.size() - 1; i >= 0; --i)
    index.insert(_tracks[i].id, i);
  QList<MusicTrack> out;
  for (const qint64 id : album.trackIds) {
    // The album's order and repeats are kept, and ids without a track are left out: ids 3, 9, 1
    // with no track 9 give tracks 3 and 1.
    if (const auto it = index.constFind(id); it != index.constEnd()) out.append(_tracks[*it]);
  }
  return out;
}

QCoro::Task<int> MusicStore::addFiles(QList<PickedSound> files, std::optional<qint64> albumId) {
  QList<PickedSound> audio;
  for (const PickedSound& f : files) {
    if (track_info::isAudioFile(f.name, QString())) audio.append(f);
  }
  // Sorting applies when each name starts with a digit, as in "01 Intro" and "02 Song". One name
  // without a digit keeps the whole pick in the order it was made.
  const bool numbered = std::all_of(audio.begin(), audio.end(), [](const PickedSound& f) {
    return !f.name.isEmpty() && f.name[0].unicode() >= '0' && f.name[0].unicode() <= '9';
  });
  if (numbered) {
    // The stable sort leaves names that compare equal in their picked order.
    std::stable_sort(audio.begin(), audio.end(), [](const PickedSound& a, const PickedSound& b) {
      return track_info::compareTrackNames(a.name, b.name) < 0;
    });
  }
  // Counts the files dropped as non-audio, and each failure below adds one: five picked files with
  // one picture and one failed upload return 2.
  int notAdded = int(files.size() - audio.size());
  _addTotal = int(audio.size());
  _addDone = 0;
  _notify();

  const QPointer<MusicStore> self(this);
  const QString account = _owner.accountKey();
  QList<qint64> added;
  for (const PickedSound& f : std::as_const(audio)) {
    if (!self) co_return notAdded;
    // Raised before the work, so it is the number of the file in progress: 1 of 4 while the first
    // is still uploading.
    ++_addDone;
    _notify();
    // Each file has its own try block, so one unreadable or refused file does not stop the rest.
    try {
      if (!f.path) throw std::runtime_error("no local file for " + f.name.toStdString());
      const QString local = *f.path;
      // The file name supplies the first title and artist, and the tags read from the file are
      // then applied over them.
      TrackInfo names = TrackInfo::fromName(f.name);
      QCoro::Task<std::optional<TrackInfo>> reading = _tagsOf(local);
      names = names.withTags(co_await std::move(reading));
      QCoro::Task<qint64> measuring = _owner.audioLength(local);
      const qint64 duration = co_await std::move(measuring);
      if (!self) co_return notAdded;
      std::shared_ptr<Api> api = _api();
      UploadOptions options;
      options.name = f.name;
      QCoro::Task<FileRef> uploading = api->upload(local, std::move(options));
      const FileRef file = co_await std::move(uploading);
      OrderedJson body = OrderedJson::object();
      body.insert(QStringLiteral("file_id"), file.id);
      body.insert(QStringLiteral("title"), names.title);
      body.insert(QStringLiteral("artist"), names.artist);
      body.insert(QStringLiteral("duration"), duration);
      QCoro::Task<QJsonValue> posting = api->post(QStringLiteral("/music/tracks"), std::move(body));
      co_await _change(std::move(posting), account);
      if (!self) co_return notAdded;
      // The answer is the whole library, not the new track, so its id is found through the
      // uploaded file.
      if (const std::optional<MusicTrack> t = byFile(file.id)) added.append(t->id);
    } catch (const std::exception& e) {
      qWarning().noquote() << "music: " << e.what();
      ++notAdded;
    }
  }
  if (!self) co_return notAdded;
  // A total of 0 tells listeners that no upload is running.
  _addTotal = 0;
  _addDone = 0;
  _notify();
  // The album may have been deleted during the uploads, so it is looked up again. All new tracks
  // go into it with a single request.
  if (albumId && album(*albumId) && !added.isEmpty()) {
    QCoro::Task<> adding = addToAlbum(*albumId, added);
    co_await std::move(adding);
  }
  co_return notAdded;
}

QCoro::Task<> MusicStore::editTrack(qint64 id, QString title, QString artist) {
  const QString account = _owner.accountKey();
  // The other PATCH methods work the same way: they send just the fields being changed, and the
  // rest of the record is left to the server.
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("title"), title);
  body.insert(QStringLiteral("artist"), artist);
  QCoro::Task<QJsonValue> request = _api()->patch(path("/music/tracks/", id), std::move(body));
  co_await _change(std::move(request), account);
}

QCoro::Task<> MusicStore::removeTrack(qint64 id) {
  const QString account = _owner.accountKey();
  QCoro::Task<QJsonValue> request = _api()->del(path("/music/tracks/", id));
  co_await _change(std::move(request), account);
}

QCoro::Task<std::optional<MusicAlbum>> MusicStore::createAlbum(QString name, QList<qint64> trackIds) {
  const QString account = _owner.accountKey();
  // The answer does not say which album is new, so the ids known before the request are noted and
  // the first unknown one afterwards is returned. If _change dropped the answer, the result is
  // empty.
  QSet<qint64> before;
  for (const MusicAlbum& a : std::as_const(_albums))
    before.insert(a.id);
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("name"), name);
  body.insert(QStringLiteral("track_ids"), idList(trackIds));
  QCoro::Task<QJsonValue> request = _api()->post(QStringLiteral("/music/albums"), std::move(body));
  const QPointer<MusicStore> self(this);
  co_await _change(std::move(request), account);
  if (!self) co_return std::nullopt;
  for (const MusicAlbum& a : std::as_const(_albums)) {
    if (!before.contains(a.id)) co_return a;
  }
  co_return std::nullopt;
}

// Replaces the full list, so adding, removing and reordering all go through it; ids left out of
// the list leave the album.
QCoro::Task<> MusicStore::setAlbumTracks(qint64 albumId, QList<qint64> ids) {
  const QString account = _owner.accountKey();
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("track_ids"), idList(ids));
  QCoro::Task<QJsonValue> request = _api()->patch(path("/music/albums/", albumId), std::move(body));
  co_await _change(std::move(request), account);
}

QCoro::Task<> MusicStore::addToAlbum(qint64 albumId, QList<qint64> ids) {
  const std::optional<MusicAlbum> a = album(albumId);
  if (!a) co_return;
  QList<qint64> list = a->trackIds;
  for (const qint64 id : std::as_const(ids)) {
    // Tracks already in the album keep their place: adding 2 and 3 to [1, 2] sends [1, 2, 3].
    // Repeats within the added ids collapse as well.
    if (!list.contains(id)) list.append(id);
  }
  QCoro::Task<> request = setAlbumTracks(albumId, std::move(list));
  co_await std::move(request);
}

QCoro::Task<> MusicStore::renameAlbum(qint64 albumId, QString name) {
  const QString account = _owner.accountKey();
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("name"), name);
  QCoro::Task<QJsonValue> request = _api()->patch(path("/music/albums/", albumId), std::move(body));
  co_await _change(std::move(request), account);
}

QCoro::Task<> MusicStore::setCover(qint64 albumId, qint64 fileId) {
  const QString account = _owner.accountKey();
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("cover_file"), fileId);
  QCoro::Task<QJsonValue> request = _api()->patch(path("/music/albums/", albumId), std::move(body));
  co_await _change(std::move(request), account);
}

QCoro::Task<> MusicStore::deleteAlbum(qint64 albumId) {
  const QString account = _owner.accountKey();
  QCoro::Task<QJsonValue> request = _api()->del(path("/music/albums/", albumId));
  co_await _change(std::move(request), account);
}

void MusicStore::_setOrder(qint64 albumId, const QList<qint64>& ids) {
  for (MusicAlbum& a : _albums) {
    if (a.id != albumId) continue;
    a.trackIds = ids;
    _notify();
    return;
  }
}

QCoro::Task<> MusicStore::move(qint64 albumId, int from, int to) {
  const std::optional<MusicAlbum> a = album(albumId);
  if (!a || from < 0 || from >= a->trackIds.size()) co_return;
  QList<qint64> ids = a->trackIds;
  const qint64 moved = ids.takeAt(from);
  // The target index counts after the removal: moving 0 to 2 in [A, B, C, D] gives [B, C, A, D]. A
  // target past the end appends.
  ids.insert(std::clamp<qsizetype>(to, 0, ids.size()), moved);
  // Shown before the server has answered, so a dragged row stays where it was dropped.
  _setOrder(albumId, ids);

  // One order of an album travels at a time; a move made meanwhile goes next.
  Moves& moves = _moves[albumId];
  if (moves.running) {
    // Overwrites any order already waiting, since each is a complete list. Three moves during one
    // request thus cost one further request. This call then returns at once, and the loop that is
    // already running does the sending.
    moves.next = std::move(ids);
    co_return;
  }
  moves.running = true;
  const QPointer<MusicStore> self(this);
  // Lets the loop notice a reset that happened during a wait.
  const Generation::Token generation = _generation.value();
  std::exception_ptr failure;
  std::optional<QList<qint64>> order = std::move(ids);
  while (order) {
    try {
      QCoro::Task<> sending = setAlbumTracks(albumId, *order);
      co_await std::move(sending);
    } catch (...) {
      // Keeps the first error and goes on, because a newer order may still be waiting and deserves
      // its own attempt. The error is raised after the queue is empty, to the caller that started
      // the loop.
      if (!failure) failure = std::current_exception();
    }
    if (!self || !_generation.current(generation)) co_return;
    // Looked up again because the hash may have changed during the wait, which can invalidate the
    // earlier reference.
    Moves& now = _moves[albumId];
    order = std::exchange(now.next, std::nullopt);
    // The answer showed an older order: keep the newest on screen.
    if (order) _setOrder(albumId, *order);
  }
  // Clearing the entry ends the running state; it has to happen before the rethrow, or later moves
  // of this album would wait for a loop that no longer exists.
  _moves.remove(albumId);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::optional<MusicTrack>> MusicStore::keep(Message message) {
  if (!message.file) co_return std::nullopt;
  const qint64 fileId = message.file->id;
  // A file already in the library is returned as it is, without a request and without changing its
  // names.
  if (std::optional<MusicTrack> known = byFile(fileId)) co_return known;
  const QString account = _owner.accountKey();
  const TrackInfo names = _owner.infoOf(message);
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("file_id"), fileId);
  body.insert(QStringLiteral("title"), names.title);
  body.insert(QStringLiteral("artist"), names.artist);
  body.insert(QStringLiteral("duration"), message.duration);
  QCoro::Task<QJsonValue> request = _api()->post(QStringLiteral("/music/tracks"), std::move(body));
  const QPointer<MusicStore> self(this);
  co_await _change(std::move(request), account);
  if (!self) co_return std::nullopt;
  co_return byFile(fileId);
}

Message MusicStore::asMessage(const MusicTrack& track) const {
  Message m;
  // Keeps library tracks apart from chat messages when both pass through the player: track 7 gets
  // the id −(7 + kMessageIdBase). Different tracks get different ids, and chat 0 goes with them.
  m.id = -track.id - kMessageIdBase;
  m.chatId = 0;
  m.senderId = _owner.myId();
  m.createdAt = track.added;
  m.kind = QStringLiteral("file");
  m.duration = track.duration;
  m.file = track.file;
  return m;
}

QCoro::Task<std::optional<TrackInfo>> MusicStore::_tagsOf(QString path) {
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) co_return std::nullopt;
  // An ID3v2 header is ten bytes long and states the tag's size, so the size is known before the
  // tag is read.
  const qint64 length = track_info::id3Length(in.read(10));
  // The limit bounds how much a header can make the next read allocate. Rewinding is needed
  // because the length is read from the start of the file, header included.
  if (length <= 0 || length > kTagLimit || !in.seek(0)) co_return std::nullopt;
  const QByteArray tag = in.read(length);
  co_return track_info::readId3(tag);
}

}  // namespace lk
