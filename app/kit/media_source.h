#pragma once
// What the kit's picture views need of the application state: the current
// server client (avatars) and the file cache (pictures, animated stickers).
// The application state provides it; tests give a fake.

#include <QByteArray>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "core/models.h"

namespace lk {

class Api;

class MediaSource {
 public:
  virtual ~MediaSource() = default;

  // The current server client, or null while there is none.
  virtual std::shared_ptr<Api> api() const = 0;
  // The server the files come from; part of every cache key.
  virtual QString server() const;
  // The bytes of a server file, opened when it is sealed. Throws ApiException.
  virtual QCoro::Task<QByteArray> fileBytes(FileRef file) = 0;
  // The path of the local copy of a server file, downloaded once per server
  // and file id. Throws ApiException.
  virtual QCoro::Task<QString> cachedFile(FileRef file) = 0;
};

}  // namespace lk
