/*
 * Holds the engine-independent half of the WebRTC layer: the track list of a stream, the surface
 * that shows it, the names of connection states and the shape check of ICE server entries. A
 * surface connects to the first video track of its source and announces each new frame with
 * frameChanged(); once disposed it takes neither sources nor frames. Stopping a stream stops its
 * tracks, so a surface that still shows it keeps its last picture until its source changes.
 */
#include "calls/rtc.h"

namespace lk::rtc {

QCoro::Task<QList<MediaDeviceInfo>> Engine::enumerateDevices() {
  co_return QList<MediaDeviceInfo>{};
}

void MediaStream::addTrack(const TrackPtr& track) {
  // Null and repeated tracks are ignored, so dispose() stops a track once.
  if (track && !_tracks.contains(track)) _tracks.append(track);
}

void MediaStream::dispose() {
  for (const auto& track : std::as_const(_tracks))
    track->stop();
  _tracks.clear();
}

QList<TrackPtr> MediaStream::ofKind(const QString& kind) const {
  QList<TrackPtr> out;
  for (const auto& track : _tracks)
    if (track->kind() == kind) out.append(track);
  return out;
}

QString toString(ConnectionState state) {
  switch (state) {
    case ConnectionState::fresh:
      return QStringLiteral("new");
    case ConnectionState::connecting:
      return QStringLiteral("connecting");
    case ConnectionState::connected:
      return QStringLiteral("connected");
    case ConnectionState::disconnected:
      return QStringLiteral("disconnected");
    case ConnectionState::failed:
      return QStringLiteral("failed");
    case ConnectionState::closed:
      return QStringLiteral("closed");
  }
  return {};
}

QCoro::Task<> VideoSurface::initialize() {
  _initialized = true;
  co_return;
}

void VideoSurface::setSource(StreamPtr stream) {
  if (_disposed) return;
  // The old track must be cut off first, or its frames would still land in present() after the
  // change.
  disconnect(_link);
  _source = std::move(stream);
  _track.reset();
  _frame = QImage();
  if (_source) {
    const auto videos = _source->videoTracks();
    if (!videos.isEmpty()) {
      // The track is chosen here once: a video track added to the stream later shows up only after
      // another setSource().
      _track = videos.first();
      _link = connect(_track.get(), &MediaTrack::frame, this, &VideoSurface::present);
    }
  }
  emit frameChanged();
}

void VideoSurface::present(const QImage& image) {
  if (_disposed) return;
  _frame = image;
  emit frameChanged();
}

void VideoSurface::dispose() {
  disconnect(_link);
  _source.reset();
  _track.reset();
  _frame = QImage();
  _disposed = true;
  emit frameChanged();
}

QList<IceServer> iceServers(const QVariantMap& configuration) {
  QList<IceServer> out;
  for (const QVariant& entry : configuration.value(QStringLiteral("iceServers")).toList()) {
    if (entry.typeId() != QMetaType::QVariantMap) continue;
    const QVariantMap map = entry.toMap();
    IceServer server;
    // The older key "url" serves when "urls" is absent.
    const QVariant urls = map.value(QStringLiteral("urls"), map.value(QStringLiteral("url")));
    bool ok = true;
    if (urls.typeId() == QMetaType::QString) {
      server.urls = {urls.toString()};
    } else if (urls.typeId() == QMetaType::QVariantList || urls.typeId() == QMetaType::QStringList) {
      for (const QVariant& url : urls.toList()) {
        if (url.typeId() != QMetaType::QString) ok = false;
        server.urls.append(url.toString());
      }
    } else {
      ok = false;
    }
    // A missing or null name or password is accepted and becomes an empty string; a number, say,
    // rejects the entry.
    for (const char* key : {"username", "credential"}) {
      const QVariant v = map.value(QLatin1String(key));
      if (v.isValid() && !v.isNull() && v.typeId() != QMetaType::QString) ok = false;
    }
    if (!ok || server.urls.isEmpty()) continue;
    server.username = map.value(QStringLiteral("username")).toString();
    server.credential = map.value(QStringLiteral("credential")).toString();
    out.append(server);
  }
  return out;
}

}  // namespace lk::rtc
