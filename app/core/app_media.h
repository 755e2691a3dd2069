#pragma once
// The application state as the file source of the kit's picture views.

#include <QByteArray>

#include <memory>

#include <qcoro/qcorotask.h>

#include "kit/media_source.h"

namespace lk {

class Api;
class AppState;

namespace app_media {

// The source that reads app's server client and file cache; made once per
// state and owned by it.
MediaSource* of(AppState& app);

// The bytes of a server picture: a GET of its file address with the client's
// credentials on its pinned connection. Throws ApiException when there is no
// client or the answer is not a success.
QCoro::Task<QByteArray> picture(std::shared_ptr<Api> api, qint64 fileId);

}  // namespace app_media

}  // namespace lk
