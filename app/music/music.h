#pragma once
// The user's music library on the server: tracks, albums, adding files and
// chat tracks, and the library's names written into the player.

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/platform.h"
#include "core/models.h"
#include "core/track_info.h"

namespace lk {

class Api;

// One library track. Readers throw JsonTypeError on a value of a wrong type.
struct MusicTrack {
  qint64 id = 0;
  FileRef file;
  QString title;
  QString artist;
  qint64 duration = 0;  // ms
  qint64 added = 0;     // ms since the epoch

  static MusicTrack fromJson(const QJsonValue& json);
};

struct MusicAlbum {
  qint64 id = 0;
  QString name;
  std::optional<qint64> coverFile;
  QList<qint64> trackIds;  // album order; may name tracks the library no longer has

  static MusicAlbum fromJson(const QJsonValue& json);
};

// A file picked for adding; a file without a local path cannot be uploaded.
struct PickedSound {
  QString name;
  std::optional<QString> path;
};

class MusicStore : public QObject {
  Q_OBJECT
 public:
  // Tags are read only from tags of at most this size.
  static constexpr qint64 kTagLimit = 8 * 1024 * 1024;
  // Made-up messages of library tracks have ids below this.
  static constexpr qint64 kMessageIdBase = 1'000'000'000;

  // What the music library uses of the application state that owns it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The client of the current server, or null without an account.
    virtual std::shared_ptr<Api> api() const = 0;
    // The current account's key, "" without one: an answer for another account is dropped.
    virtual QString accountKey() const = 0;
    // The signed-in user's id, 0 without one.
    virtual qint64 myId() const = 0;
    // The player's map of library names by file id.
    virtual QHash<qint64, TrackInfo>& libraryTags() = 0;
    // The player's names of a message: file name, then ID3 tags, then library names.
    virtual TrackInfo infoOf(const Message& message) const = 0;
    // The length of a local audio file in ms, 0 when it cannot be read.
    virtual QCoro::Task<qint64> audioLength(QString path) = 0;
  };

  explicit MusicStore(Owner& owner, QObject* parent = nullptr);

  // A library answer has been taken since the last reset.
  bool loaded() const { return _loaded; }
  // A load has ended, with or without success, since the last reset.
  bool tried() const { return _tried; }
  const QList<MusicTrack>& tracks() const { return _tracks; }
  const QList<MusicAlbum>& albums() const { return _albums; }
  int addDone() const { return _addDone; }
  int addTotal() const { return _addTotal; }

  // Empties the library (sign-out); the player keeps the names it was given.
  QCoro::Task<> reset();
  // GET "/music"; never fails: a failure only sets `tried`.
  QCoro::Task<> load();
  // Replaces both lists with a library answer; throws JsonTypeError and
  // changes nothing when either list cannot be read.
  void take(const QJsonValue& answer);

  std::optional<MusicTrack> byFile(qint64 fileId) const;
  std::optional<MusicAlbum> album(qint64 albumId) const;
  // The album's tracks in its order; unknown ids are skipped.
  QList<MusicTrack> of(const MusicAlbum& album) const;

  // Uploads the audio files among the picked ones; answers how many were not added.
  QCoro::Task<int> addFiles(QList<PickedSound> files, std::optional<qint64> albumId = std::nullopt);
  QCoro::Task<> editTrack(qint64 id, QString title, QString artist);
  QCoro::Task<> removeTrack(qint64 id);
  QCoro::Task<std::optional<MusicAlbum>> createAlbum(QString name, QList<qint64> trackIds = {});
  QCoro::Task<> setAlbumTracks(qint64 albumId, QList<qint64> ids);
  QCoro::Task<> addToAlbum(qint64 albumId, QList<qint64> ids);
  QCoro::Task<> renameAlbum(qint64 albumId, QString name);
  // File id 0 removes the cover.
  QCoro::Task<> setCover(qint64 albumId, qint64 fileId);
  QCoro::Task<> deleteAlbum(qint64 albumId);
  // Moves the track at `from` to the final position `to`, shown at once; the
  // orders of one album reach the server one after the other, newest last.
  QCoro::Task<> move(qint64 albumId, int from, int to);
  // Puts the audio file of a chat message into the library: the track that
  // already has its file, else POST "/music/tracks"; none without a file.
  QCoro::Task<std::optional<MusicTrack>> keep(Message message);

  // A file message made up for the player; the same track gives the same id.
  Message asMessage(const MusicTrack& track) const;
  // The ID3 tags of a local file, reading only the tag; none without one.
  static QCoro::Task<std::optional<TrackInfo>> _tagsOf(QString path);

 Q_SIGNALS:
  void changed();

 private:
  struct Moves {
    bool running = false;
    std::optional<QList<qint64>> next;  // the newest order waiting for the running one
  };

  // Awaits a request whose answer is the library and takes it, unless the account changed meanwhile.
  QCoro::Task<> _change(QCoro::Task<QJsonValue> request, QString account);
  std::shared_ptr<Api> _api() const;
  void _setOrder(qint64 albumId, const QList<qint64>& ids);
  void _notify() { Q_EMIT changed(); }

  Owner& _owner;
  bool _loaded = false;
  bool _tried = false;
  QList<MusicTrack> _tracks;
  QList<MusicAlbum> _albums;
  int _addDone = 0;
  int _addTotal = 0;
  QHash<qint64, Moves> _moves;
  Generation _generation;  // grows at each reset
};

}  // namespace lk
