#pragma once
// The test server's music library: one library per user, and every change
// answers the whole library as {"tracks": [...], "albums": [...]}.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <map>
#include <memory>

namespace lk::test {

class TestServer;
struct SendData;
class Store;

struct MusicLibrary {
  // {"id", "file", "title", "artist", "duration", "added"}.
  QList<QJsonObject> tracks;
  // {"id", "name", "cover_file", "track_ids"}.
  QList<QJsonObject> albums;

  QJsonObject toJson() const;
};

struct MusicData {
  std::map<int, MusicLibrary> byUser;
  int nextTrack = 1;
  int nextAlbum = 1;
  qint64 now = 1'700'000'000'000;     // "added" of the next track; grows by a second per track
  std::shared_ptr<SendData> uploads;  // files posted to "/files", looked up besides the store's

  // Adds a track of a file the store holds or one of the uploads; returns its id.
  int addTrack(Store& store, int userId, int fileId, const QString& title, const QString& artist,
               qint64 durationMs);
  int addAlbum(int userId, const QString& name, const QList<int>& trackIds);
};

// Installs the routes; they share the returned data.
std::shared_ptr<MusicData> installMusicRoutes(TestServer& server,
                                              std::shared_ptr<SendData> uploads = nullptr);

// A mono 16-bit PCM WAV of a tone, made in code.
QByteArray toneWav(int ms, double hz = 440, int rate = 8000);
// An ID3v2.3 tag with TIT2 and TPE1 in UTF-16 (and an APIC when picture is given).
QByteArray id3Tag(const QString& title, const QString& artist, const QByteArray& picture = {});

// Demo music for a user: a few generated WAV tracks and one album.
void seedMusic(TestServer& server, MusicData& data, int userId);

}  // namespace lk::test
