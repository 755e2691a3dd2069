#pragma once
// The user's server-side music library. Browsing, editing and the player come
// with the music work.

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/changes.h"

namespace lk {

class Api;
class VoicePlayback;
struct Message;

// One track of the library.
struct MusicTrack {
  qint64 id = 0;
  qint64 fileId = 0;
  QString title;
  QString artist;
  qint64 duration = 0;  // ms

  static MusicTrack fromJson(const QJsonObject& json);
};

class MusicStore : public QObject {
  Q_OBJECT
 public:
  // What the music library uses of the application state that owns it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The client of the current server, or null without an account.
    virtual std::shared_ptr<Api> api() const = 0;
    // The current account's key, "" without one: an answer for another account is dropped.
    virtual QString accountKey() const = 0;
    // The one player, which takes the library's track names.
    virtual VoicePlayback& voice() = 0;
    virtual void notify(Changes what) = 0;
  };

  explicit MusicStore(Owner& owner, QObject* parent = nullptr);

  // GET "/music"; a failure sets `failed`.
  QCoro::Task<> load();
  // Empties the library; run at sign-out.
  QCoro::Task<> reset();
  bool failed() const { return _failed; }
  // The library has been read from the server at least once.
  bool loaded() const { return _loaded; }
  const QList<MusicTrack>& tracks() const { return _tracks; }
  // Puts the audio file of a chat message into the library: the track that
  // already has its file, else POST "/music/tracks"; none without a file.
  QCoro::Task<std::optional<MusicTrack>> keep(Message message);

 Q_SIGNALS:
  void changed();

 private:
  Owner& _owner;
  bool _failed = false;
  bool _loaded = false;
  QList<MusicTrack> _tracks;
};

}  // namespace lk
