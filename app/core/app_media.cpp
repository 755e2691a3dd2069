/*
 * Gives picture views a media source tied to one AppState and downloads server pictures for it.
 * of() finds the source through a property of the state or makes it there. Addresses and pictures
 * go through the state's current client, while file bytes and cached files are left to the state
 * itself.
 */
#include "core/app_media.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

#include "base/errors.h"
#include "base/pin_io.h"
#include "core/api.h"
#include "core/state.h"

namespace lk::app_media {

namespace {

const QString kDownloadFailed = QStringLiteral("download failed");
const QString kNoAnswer = QStringLiteral("Server did not answer");

class StateMedia : public QObject, public MediaSource {
 public:
  explicit StateMedia(AppState& app) : QObject(&app), _app(&app) {}
  QString server() const override {
    const auto client = api();
    return client ? client->address() : QString();
  }
  QString fileUrl(qint64 fileId) const override {
    const auto client = api();
    return client ? client->fileUrl(fileId) : QString();
  }
  QCoro::Task<QByteArray> picture(qint64 fileId) override { return app_media::picture(api(), fileId); }
  QCoro::Task<QByteArray> fileBytes(FileRef file) override { return _app->fileBytes(std::move(file)); }
  QCoro::Task<QString> cachedFile(FileRef file) override { return _app->cachedFile(std::move(file)); }

 private:
  // Asked anew on each call, so a client replaced in the state is picked up; null once the state
  // is gone.
  std::shared_ptr<Api> api() const { return _app ? _app->api : nullptr; }

  QPointer<AppState> _app;
};

constexpr char kProperty[] = "lkAppMedia";

}  // namespace

MediaSource* of(AppState& app) {
  if (auto* found = dynamic_cast<StateMedia*>(app.property(kProperty).value<QObject*>())) return found;
  auto* media = new StateMedia(app);
  app.setProperty(kProperty, QVariant::fromValue(static_cast<QObject*>(media)));
  return media;
}

QCoro::Task<QByteArray> picture(std::shared_ptr<Api> api, qint64 fileId) {
  if (!api || !api->client()) throw ApiException(0, kDownloadFailed);
  QNetworkRequest req{QUrl(api->fileUrl(fileId))};
  const auto headers = api->authHeaders();
  for (auto it = headers.cbegin(); it != headers.cend(); ++it)
    req.setRawHeader(it.key(), it.value());
  QNetworkReply* reply = api->client()->send(req, "GET");
  if (!reply) throw ApiException(0, kDownloadFailed);
  api::limitStall(reply);
  co_await api::finished(reply);
  // Checked before the status, so that a stalled transfer is reported as a silent server and not
  // as a failed download.
  if (pin_io::abortReason(reply) == AbortReason::Stalled) {
    reply->deleteLater();
    throw ApiException(0, kNoAnswer);
  }
  // Stays 0 when no HTTP answer came, and goes into the exception as such.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const bool ok = reply->error() == QNetworkReply::NoError && status < 300;
  // Read while the reply is still there; the copy outlives it.
  const QByteArray bytes = ok ? reply->readAll() : QByteArray();
  reply->deleteLater();
  if (!ok) throw ApiException(status, kDownloadFailed);
  co_return bytes;
}

}  // namespace lk::app_media
