#pragma once
// A file source for kit views: files by id from memory or disk, pictures from
// the server of an optional client, an optional gate that holds every file
// answer back, and counts of what was asked.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>

#include "core/api.h"
#include "core/app_media.h"
#include "kit/completer.h"
#include "kit/media_source.h"

namespace lk::test {

class FakeMedia : public MediaSource {
 public:
  std::shared_ptr<Api> client;
  QString serverName = QStringLiteral("https://one.example");
  QHash<qint64, QString> paths;
  QHash<qint64, QByteArray> bytes;
  int cachedCalls = 0;
  int bytesCalls = 0;
  int pictureCalls = 0;
  bool gated = false;
  Completer<bool> gate;

  QString server() const override { return serverName; }
  QString fileUrl(qint64 fileId) const override { return client ? client->fileUrl(fileId) : QString(); }

  QCoro::Task<QByteArray> picture(qint64 fileId) override {
    ++pictureCalls;
    return app_media::picture(client, fileId);
  }

  QCoro::Task<QByteArray> fileBytes(FileRef file) override {
    ++bytesCalls;
    if (gated) co_await gate.wait();
    if (!bytes.contains(file.id)) throw ApiException(404, QStringLiteral("download failed"));
    co_return bytes.value(file.id);
  }

  QCoro::Task<QString> cachedFile(FileRef file) override {
    ++cachedCalls;
    if (gated) co_await gate.wait();
    if (!paths.contains(file.id)) throw ApiException(404, QStringLiteral("download failed"));
    co_return paths.value(file.id);
  }

  void open() { gate.complete(true); }
};

}  // namespace lk::test
