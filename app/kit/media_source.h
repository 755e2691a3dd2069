#pragma once
// What the kit's picture views need of the application state: the server's
// pictures (avatars) and the file cache (pictures, animated stickers). The
// application state provides it; tests give a fake.

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/models.h"

namespace lk {

class MediaSource {
 public:
  virtual ~MediaSource() = default;

  // The server the files come from; part of every cache key.
  virtual QString server() const = 0;
  // The address of a server file, or empty while there is no server client;
  // with the width, the key of the avatar pictures.
  virtual QString fileUrl(qint64 fileId) const = 0;
  // The bytes of a server picture, asked with the session's credentials.
  // Throws ApiException.
  virtual QCoro::Task<QByteArray> picture(qint64 fileId) = 0;
  // The bytes of a server file, opened when it is sealed. Throws ApiException.
  virtual QCoro::Task<QByteArray> fileBytes(FileRef file) = 0;
  // The path of the local copy of a server file, downloaded once per server
  // and file id. Throws ApiException.
  virtual QCoro::Task<QString> cachedFile(FileRef file) = 0;
};

}  // namespace lk
