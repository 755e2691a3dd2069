// The length probe of base/audio_length.h on GStreamer's discoverer, built into liblk_gst.so.
// A media player set to a source on the UI thread can lock up against its own
// pipeline's streaming thread; the discoverer runs a pipeline of its own on a
// probe thread and waits for it there.

#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent>

#include <gst/pbutils/pbutils.h>

#include <qcoro/qcorofuture.h>

#include <algorithm>

#include "base/audio_length.h"
#include "base/gst_support.h"

namespace lk::audio_length {

namespace {

// The length in ms of the audio in the file at uri, 0 when there is none or
// it takes longer than the limit to find.
qint64 discover(const QByteArray& uri) {
  gst_support::init();
  GError* error = nullptr;
  GstDiscoverer* discoverer = gst_discoverer_new(GstClockTime(kLimitMs) * GST_MSECOND, &error);
  if (!discoverer) {
    if (error) g_error_free(error);
    return 0;
  }
  qint64 ms = 0;
  GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri.constData(), &error);
  if (error) g_error_free(error);
  if (info) {
    GList* audio = gst_discoverer_info_get_audio_streams(info);
    if (gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK && audio)
      ms = qint64(gst_discoverer_info_get_duration(info) / GST_MSECOND);
    gst_discoverer_stream_info_list_free(audio);
    g_object_unref(info);
  }
  g_object_unref(discoverer);
  return std::max<qint64>(0, ms);
}

// Probes wait on their pipelines: a pool of their own keeps them off the shared
// workers. It lives as long as the process, so a probe still waiting at exit holds nothing up.
QThreadPool* probes() {
  static auto* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(2);
    return p;
  }();
  return pool;
}

QCoro::Task<qint64> probe(QString path) {
  const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
  co_return co_await QtConcurrent::run(probes(), discover, uri);
}

}  // namespace

}  // namespace lk::audio_length

// The export App resolves (audio_length::of): the length in ms of an audio
// file that exists, 0 when it cannot be read in time.
extern "C" __attribute__((visibility("default"))) QCoro::Task<qint64> lk_gst_audio_length(QString path) {
  return lk::audio_length::probe(std::move(path));
}
