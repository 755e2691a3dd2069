#pragma once
// A signed-in AppState against the test server with its chat, upload and
// music routes, and audio files written at run time.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/chat_support.h"
#include "music/music.h"
#include "server/music_routes.h"
#include "server/send_routes.h"

namespace lk::test {

class MusicFixture : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    sending = installSendRoutes(server);
    music = installMusicRoutes(server, sending);
  }

  // A file of the temporary folder with the bytes; its path.
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
      ADD_FAILURE() << "cannot write " << name.toStdString();
    return path;
  }
  PickedSound picked(const QString& name, const QByteArray& bytes = toneWav(300)) {
    return {name, write(name, bytes)};
  }
  // A library track of a stored audio file; its id.
  int libraryTrack(const QString& title, qint64 ms = 180'000, const QString& name = "t.mp3") {
    const int fileId = server.store().addFile(QByteArray(1024, 'a'), name, "audio/mpeg", alice).id;
    return music->addTrack(server.store(), alice, fileId, title, "Band", ms);
  }
  QList<QJsonObject> bodies(const QByteArray& method, const QString& path) const {
    QList<QJsonObject> out;
    for (const Request& r : asked(method, path))
      out.append(r.object());
    return out;
  }

  QTemporaryDir dir;
  std::shared_ptr<SendData> sending;
  std::shared_ptr<MusicData> music;
};

}  // namespace lk::test
