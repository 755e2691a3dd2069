// Stored files: uploads to "/files" and downloads from "/files/{id}".

#include "server/test_server.h"

namespace lk::test {

namespace {

struct Part {
  QString fileName;
  QByteArray contentType;
  QByteArray body;
};

// The multipart part named "file"; nothing when the body holds none.
std::optional<Part> filePart(const Request& r) {
  const QByteArray type = r.header("content-type");
  const qsizetype at = type.indexOf("boundary=");
  if (!type.startsWith("multipart/form-data") || at < 0) return std::nullopt;
  QByteArray boundary = type.mid(at + 9);
  if (boundary.startsWith('"')) boundary = boundary.mid(1, boundary.indexOf('"', 1) - 1);
  const QByteArray delimiter = "--" + boundary;

  qsizetype from = r.body.indexOf(delimiter);
  while (from >= 0) {
    const qsizetype headStart = from + delimiter.size() + 2;
    const qsizetype headEnd = r.body.indexOf("\r\n\r\n", headStart);
    if (headEnd < 0) return std::nullopt;
    const qsizetype next = r.body.indexOf("\r\n" + delimiter, headEnd + 4);
    if (next < 0) return std::nullopt;
    const QByteArray head = r.body.mid(headStart, headEnd - headStart);
    if (head.contains("name=\"file\"")) {
      Part part;
      part.body = r.body.mid(headEnd + 4, next - headEnd - 4);
      for (const QByteArray& line : head.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.toLower().startsWith("content-type:")) part.contentType = trimmed.mid(13).trimmed();
        const qsizetype name = trimmed.indexOf("filename=\"");
        if (name >= 0) {
          const qsizetype start = name + 10;
          part.fileName = QString::fromUtf8(trimmed.mid(start, trimmed.indexOf('"', start) - start));
        }
      }
      return part;
    }
    from = next + 2;
  }
  return std::nullopt;
}

}  // namespace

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
  routeAuthed("POST", "/api/v1/files", [this](const Request& r, User& me) {
    const auto part = filePart(r);
    if (!part) return Response::error(400, QStringLiteral("file is required"));
    const QString mime = part->contentType.isEmpty() ? QStringLiteral("application/octet-stream")
                                                     : QString::fromUtf8(part->contentType);
    return Response::json(_store.addFile(part->body, part->fileName, mime, me.id).toJson());
  });

  routeAuthed("GET", "/api/v1/files/{id}", [this](const Request& r, User&) {
    const auto it = _store.files.find(r.intParam("id"));
    if (it == _store.files.end()) return Response::error(404, QStringLiteral("not found"));
    return Response::raw(200, it->second.bytes, it->second.mime.toUtf8());
  });
}

}  // namespace lk::test
