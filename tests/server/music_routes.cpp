/*
 * Keeps a music library for each user in memory and serves it over REST, and makes the WAV files
 * and ID3 tags to fill it with. Tracks and albums are stored as the JSON objects the client
 * receives, so a route edits them in place. Each successful request is answered with the user's
 * whole library, not just the changed item. File ids are looked up in the store and then in the
 * uploads of the send routes, if there are any.
 */
#include "server/music_routes.h"

#include <QJsonArray>
#include <QtEndian>

#include <cmath>

#include "server/send_routes.h"
#include "server/test_server.h"

namespace lk::test {

namespace {

QJsonArray arrayOf(const QList<QJsonObject>& items) {
  QJsonArray out;
  for (const QJsonObject& o : items)
    out.append(o);
  return out;
}

// The store wins when both know the id. `uploads` may be null, and then only the store is asked.
std::optional<QJsonObject> fileOf(Store& store, const SendData* uploads, int fileId) {
  if (const auto it = store.files.find(fileId); it != store.files.end()) return it->second.toJson();
  if (uploads) {
    if (const auto it = uploads->files.find(fileId); it != uploads->files.end()) return it->second.toJson();
  }
  return std::nullopt;
}

// The pointer leads into the list itself, so edits through it last; it must not be used after the
// list has grown or shrunk.
QJsonObject* byId(QList<QJsonObject>& items, int id) {
  for (QJsonObject& o : items) {
    if (o.value("id").toInt() == id) return &o;
  }
  return nullptr;
}

QJsonArray idsOf(const QList<int>& ids) {
  QJsonArray out;
  for (int id : ids)
    out.append(id);
  return out;
}

QByteArray be32(quint32 n) {
  QByteArray out(4, '\0');
  qToBigEndian(n, out.data());
  return out;
}

// An ID3v2.3 text frame: four-letter id, size, two flag bytes, body. The body starts with 1 for
// UTF-16 and the byte order mark FF FE, then two bytes per code unit, so "Low" gives a size of 3 +
// 6 = 9. The size leaves out the 10 bytes of the frame header.
QByteArray utf16Frame(const char* id, const QString& text) {
  QByteArray body("\x01\xFF\xFE", 3);
  body.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
  return QByteArray(id) + be32(quint32(body.size())) + QByteArray(2, '\0') + body;
}

// Seven bits per byte with the top bit clear, as ID3 wants for the tag size, filled from the last
// byte backwards. 300 is 2 * 128 + 44 and becomes 00 00 02 2C. It holds 28 bits at most.
QByteArray synchsafe(quint32 n) {
  QByteArray out(4, '\0');
  for (int i = 3; i >= 0; --i, n >>= 7)
    out[i] = char(n & 0x7F);
  return out;
}

}  // namespace

QJsonObject MusicLibrary::toJson() const {
  return {{"tracks", arrayOf(tracks)}, {"albums", arrayOf(albums)}};
}

// Also takes a file id that neither place knows and then stores just {"id": fileId}; the route
// refuses such ids before it calls this.
int MusicData::addTrack(Store& store, int userId, int fileId, const QString& title, const QString& artist,
                        qint64 durationMs) {
  const std::optional<QJsonObject> file = fileOf(store, uploads.get(), fileId);
  const int id = nextTrack++;
  byUser[userId].tracks.append(QJsonObject{{"id", id},
                                           {"file", file.value_or(QJsonObject{{"id", fileId}})},
                                           {"title", title},
                                           {"artist", artist},
                                           {"duration", durationMs},
                                           {"added", now}});
  // The library's own clock moves on a second per track, so "added" times differ and follow the
  // order of adding.
  now += 1000;
  return id;
}

// The track ids are stored as given, without a look at the user's tracks.
int MusicData::addAlbum(int userId, const QString& name, const QList<int>& trackIds) {
  const int id = nextAlbum++;
  byUser[userId].albums.append(
      QJsonObject{{"id", id}, {"name", name}, {"cover_file", QJsonValue()}, {"track_ids", idsOf(trackIds)}});
  return id;
}

std::shared_ptr<MusicData> installMusicRoutes(TestServer& server, std::shared_ptr<SendData> uploads) {
  Store& store = server.store();
  auto data = std::make_shared<MusicData>();
  data->uploads = std::move(uploads);
  // The lookup creates an empty library for a user seen for the first time, so that user gets
  // empty lists and not an error.
  auto library = [data](const User& me) { return Response::json(data->byUser[me.id].toJson()); };
  // On a bad element `out` keeps the ids read so far, so callers must drop it when this returns
  // false.
  auto ids = [](const QJsonValue& v, QList<int>& out) {
    if (!v.isArray()) return false;
    for (const QJsonValue& id : v.toArray()) {
      if (!id.isDouble()) return false;
      out.append(id.toInt());
    }
    return true;
  };

  server.routeAuthed("GET", "/api/v1/music", [=](const Request&, User& me) { return library(me); });

  server.routeAuthed("POST", "/api/v1/music/tracks", [=, &store](const Request& r, User& me) {
    const QJsonObject b = r.object();
    const QJsonValue fileId = b.value("file_id");
    if (!fileId.isDouble()) return Response::error(400, QStringLiteral("file_id is required"));
    if (!fileOf(store, data->uploads.get(), fileId.toInt()))
      return Response::error(400, QStringLiteral("file not found"));
    // A missing title or artist becomes an empty string and a missing duration 0; only the file is
    // required.
    data->addTrack(store, me.id, fileId.toInt(), b.value("title").toString(), b.value("artist").toString(),
                   qint64(b.value("duration").toDouble()));
    return library(me);
  });

  server.routeAuthed("PATCH", "/api/v1/music/tracks/{id}", [=](const Request& r, User& me) {
    QJsonObject* t = byId(data->byUser[me.id].tracks, r.intParam("id"));
    if (!t) return Response::error(404, QStringLiteral("track not found"));
    const QJsonObject b = r.object();
    for (const char* key : {"title", "artist"}) {
      // Changes only the keys that were sent. A value that is no string is stored as an empty one.
      if (b.contains(key)) t->insert(key, b.value(key).toString());
    }
    return library(me);
  });

  server.routeAuthed("DELETE", "/api/v1/music/tracks/{id}", [=](const Request& r, User& me) {
    QList<QJsonObject>& tracks = data->byUser[me.id].tracks;
    const int id = r.intParam("id");
    // Checked first because removing by id would do nothing for an unknown track and still answer
    // with success.
    if (!byId(tracks, id)) return Response::error(404, QStringLiteral("track not found"));
    tracks.removeIf([id](const QJsonObject& o) { return o.value("id").toInt() == id; });
    return library(me);
  });

  server.routeAuthed("POST", "/api/v1/music/albums", [=](const Request& r, User& me) {
    const QJsonObject b = r.object();
    QList<int> list;
    // Without "track_ids" the album starts empty; only a list that is present and malformed is
    // refused.
    if (b.contains("track_ids") && !ids(b.value("track_ids"), list))
      return Response::error(400, QStringLiteral("track_ids must be a list of ids"));
    data->addAlbum(me.id, b.value("name").toString(), list);
    return library(me);
  });

  server.routeAuthed("PATCH", "/api/v1/music/albums/{id}", [=](const Request& r, User& me) {
    QJsonObject* a = byId(data->byUser[me.id].albums, r.intParam("id"));
    if (!a) return Response::error(404, QStringLiteral("album not found"));
    const QJsonObject b = r.object();
    if (b.contains("track_ids")) {
      QList<int> list;
      // Read in full before the album is touched, and ahead of name and cover, so a 400 leaves all
      // of it unchanged. A good list replaces the old one as a whole.
      if (!ids(b.value("track_ids"), list))
        return Response::error(400, QStringLiteral("track_ids must be a list of ids"));
      a->insert("track_ids", idsOf(list));
    }
    if (b.contains("name")) a->insert("name", b.value("name").toString());
    if (b.contains("cover_file")) {
      const int cover = b.value("cover_file").toInt();
      // 0, null or anything that is not a number takes the cover away.
      a->insert("cover_file", cover == 0 ? QJsonValue() : QJsonValue(cover));
    }
    return library(me);
  });

  server.routeAuthed("DELETE", "/api/v1/music/albums/{id}", [=](const Request& r, User& me) {
    QList<QJsonObject>& albums = data->byUser[me.id].albums;
    const int id = r.intParam("id");
    if (!byId(albums, id)) return Response::error(404, QStringLiteral("album not found"));
    albums.removeIf([id](const QJsonObject& o) { return o.value("id").toInt() == id; });
    return library(me);
  });
  return data;
}

QByteArray toneWav(int ms, double hz, int rate) {
  // Multiplies in 64 bits: 60,000 ms at 44,100 Hz is 2,646,000,000 before the division, too much
  // for an int.
  const int samples = int(qint64(rate) * ms / 1000);
  QByteArray pcm(samples * 2, '\0');
  for (int i = 0; i < samples; ++i) {
    // The peak of 8000 stays well inside the 16-bit range, so the wave is not clipped.
    const auto v = qint16(std::lround(8000 * std::sin(2 * M_PI * hz * i / rate)));
    qToLittleEndian(v, pcm.data() + 2 * i);
  }
  QByteArray out;
  auto le32 = [&out](quint32 n) {
    char b[4];
    qToLittleEndian(n, b);
    out.append(b, 4);
  };
  auto le16 = [&out](quint16 n) {
    char b[2];
    qToLittleEndian(n, b);
    out.append(b, 2);
  };
  out.append("RIFF");
  // Counts everything after this field: 4 for "WAVE", 24 for the format chunk, 8 for the head of
  // the data chunk, then the samples.
  le32(quint32(36 + pcm.size()));
  out.append("WAVEfmt ");
  le32(16);
  le16(1);  // PCM
  le16(1);  // mono
  le32(quint32(rate));
  // Bytes per second. One channel of 16 bits makes 2 bytes per sample, which is also the block
  // size in the next field.
  le32(quint32(rate * 2));
  le16(2);
  le16(16);
  out.append("data");
  le32(quint32(pcm.size()));
  out.append(pcm);
  return out;
}

QByteArray id3Tag(const QString& title, const QString& artist, const QByteArray& picture) {
  QByteArray frames = utf16Frame("TIT2", title) + utf16Frame("TPE1", artist);
  if (!picture.isEmpty()) {
    // The length is given because the text contains zero bytes: 1 for the encoding, 10 for the
    // type, its closing zero, 3 for a front cover and an empty description make 14.
    const QByteArray body = QByteArray("\x00image/jpeg\x00\x03\x00", 14) + picture;
    frames += QByteArray("APIC") + be32(quint32(body.size())) + QByteArray(2, '\0') + body;
  }
  // The size covers the frames only, not the 10 bytes of this header, and is synchsafe, unlike the
  // plain sizes inside the frames.
  return QByteArray("ID3\x03\x00\x00", 6) + synchsafe(quint32(frames.size())) + frames;
}

void seedMusic(TestServer& server, MusicData& data, int userId) {
  Store& store = server.store();
  struct Seed {
    const char* file;
    const char* title;
    const char* artist;
    int ms;
    double hz;
  };
  const Seed seeds[] = {
      {"01 Morning Tone.wav", "Morning Tone", "Test Signals", 4000, 440},
      {"02 Low Hum.wav", "Low Hum", "Test Signals", 6000, 220},
      {"03 High Whistle.wav", "High Whistle", "Test Signals", 3000, 880},
      {"Harbour Bell.wav", "Harbour Bell", "Low Tide", 5000, 660},
  };
  QList<int> album;
  for (const Seed& s : seeds) {
    const QByteArray wav = toneWav(s.ms, s.hz);
    // The file must be in the store before the track is added, because the track takes a copy of
    // the file's JSON.
    const int fileId = store.addFile(wav, QString::fromUtf8(s.file), QStringLiteral("audio/wav"), userId).id;
    const int id =
        data.addTrack(store, userId, fileId, QString::fromUtf8(s.title), QString::fromUtf8(s.artist), s.ms);
    // The first three tracks make up the album; the fourth stays outside, so the library also has
    // a track without one.
    if (album.size() < 3) album.append(id);
  }
  data.addAlbum(userId, QStringLiteral("Test Signals"), album);
}

}  // namespace lk::test
