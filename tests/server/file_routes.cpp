// Downloads of stored files from "/files/{id}".

#include "server/test_server.h"

namespace lk::test {

QJsonObject File::toJson() const {
  return QJsonObject{{"id", id}, {"size", qint64(bytes.size())}, {"name", name}, {"mime", mime}};
}

File& Store::addFile(const QByteArray& bytes, const QString& name, const QString& mime, int ownerId) {
  const int id = files.empty() ? 1 : files.rbegin()->first + 1;
  File& f = files[id];
  f.id = id;
  f.ownerId = ownerId;
  f.bytes = bytes;
  f.name = name;
  f.mime = mime;
  return f;
}

void TestServer::installFileRoutes() {
  routeAuthed("GET", "/api/v1/files/{id}", [this](const Request& r, User&) {
    const auto it = _store.files.find(r.intParam("id"));
    if (it == _store.files.end()) return Response::error(404, QStringLiteral("not found"));
    return Response::raw(200, it->second.bytes, it->second.mime.toUtf8());
  });
}

}  // namespace lk::test
