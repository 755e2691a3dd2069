/*
 * Makes test sounds by passing the work to the voice seed functions, and reads sounds back in two
 * separate ways. One walks the chunks of a WAV held in memory without GStreamer; the other lets
 * GStreamer's discoverer open a file and reports container, codec and length.
 */
#include "common/sound_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QtEndian>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <algorithm>
#include <mutex>

#include "server/voice_seed.h"

namespace lk::test::sound {

namespace {

void initGst() {
  // GStreamer is set up at the first inspect; a second thread arriving meanwhile waits until that
  // is done.
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

quint32 get32(const QByteArray& b, qsizetype at) {
  return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(b.constData() + at));
}

quint16 get16(const QByteArray& b, qsizetype at) {
  return qFromLittleEndian<quint16>(reinterpret_cast<const uchar*>(b.constData() + at));
}

}  // namespace

QByteArray wav(int ms, int rate, int channels, double hz, double amplitude) {
  return voice::wav(ms, rate, channels, hz, amplitude);
}

QString encode(const QString& path, const QString& kind, int ms) {
  return voice::encode(path, kind, ms);
}

QByteArray encoded(const QString& kind, int ms, QString* error) {
  return voice::encoded(kind, ms, error);
}

bool write(const QString& path, const QByteArray& bytes) {
  // The result is not looked at, since opening the file fails anyway when the directory is not
  // there.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

Wav readWav(const QByteArray& bytes) {
  Wav w;
  // The RIFF size at offset 4 is not compared with the real length, so a file whose sizes were
  // never filled in is still read.
  if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") return w;
  qsizetype at = 12;
  bool format = false;
  while (at + 8 <= bytes.size()) {
    const QByteArray id = bytes.mid(at, 4);
    const quint32 size = get32(bytes, at + 4);
    const qsizetype body = at + 8;
    // A format chunk with fewer than 16 bytes left in the file is passed over like an unknown one,
    // and ok then stays false.
    if (id == "fmt " && body + 16 <= bytes.size()) {
      w.channels = get16(bytes, body + 2);
      w.rate = int(get32(bytes, body + 4));
      w.bits = get16(bytes, body + 14);
      format = true;
    } else if (id == "data") {
      // A recorder stopped before it wrote the sizes leaves 0 or more than there is.
      w.dataBytes = std::min<qint64>(size, bytes.size() - body);
      // The walk ends at the sound data, so the format chunk has to come before it for ok to be
      // set.
      break;
    }
    // Chunks start at even offsets: after a chunk of 5 bytes the next header is 6 bytes past the
    // body's start.
    at = body + qsizetype(size) + (size & 1);
  }
  w.ok = format && w.rate > 0 && w.channels > 0 && w.bits > 0;
  // For example, 88200 bytes at 44100 Hz, mono, 16 bits: 88200 * 1000 / (44100 * 1 * 2) = 1000 ms.
  if (w.ok) w.durationMs = w.dataBytes * 1000 / (qint64(w.rate) * w.channels * (w.bits / 8));
  return w;
}

Info inspect(const QString& path) {
  initGst();
  Info info;
  GError* error = nullptr;
  // The limit for one file: discovery blocks the caller for up to 15 seconds.
  GstDiscoverer* discoverer = gst_discoverer_new(15 * GST_SECOND, &error);
  if (!discoverer) {
    info.error = error ? QString::fromUtf8(error->message) : QStringLiteral("no discoverer");
    if (error) g_error_free(error);
    return info;
  }
  const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
  GstDiscovererInfo* found = gst_discoverer_discover_uri(discoverer, uri.constData(), &error);
  // An error can come together with a result object, so its text is kept here and cleared below
  // only if the result turns out to be OK.
  if (error) {
    info.error = QString::fromUtf8(error->message);
    g_error_free(error);
  }
  if (found && gst_discoverer_info_get_result(found) == GST_DISCOVERER_OK) {
    info.error.clear();
    // GStreamer counts in nanoseconds: 1,500,000,000 becomes 1500 ms.
    info.durationMs = qint64(gst_discoverer_info_get_duration(found) / GST_MSECOND);
    if (GstDiscovererStreamInfo* top = gst_discoverer_info_get_stream_info(found)) {
      if (GstCaps* caps = gst_discoverer_stream_info_get_caps(top)) {
        if (gst_caps_get_size(caps) > 0)
          info.container = QString::fromUtf8(gst_structure_get_name(gst_caps_get_structure(caps, 0)));
        gst_caps_unref(caps);
      }
      gst_discoverer_stream_info_unref(top);
    }
    GList* audio = gst_discoverer_info_get_audio_streams(found);
    info.audioStreams = int(g_list_length(audio));
    if (audio) {
      // Borrowed from the list, which holds the reference, so the list is freed only after the
      // last use of this stream.
      auto* first = GST_DISCOVERER_AUDIO_INFO(audio->data);
      info.rate = int(gst_discoverer_audio_info_get_sample_rate(first));
      info.channels = int(gst_discoverer_audio_info_get_channels(first));
      if (GstCaps* caps = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(first))) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        const QString name = QString::fromUtf8(gst_structure_get_name(s));
        // MP3 has the caps name "audio/mpeg" too, with mpegversion 1. Only versions 2 and 4 are
        // called "aac"; MP3 falls through to the last branch and keeps its caps name.
        int version = 0;
        if (name == QLatin1String("audio/mpeg") && gst_structure_get_int(s, "mpegversion", &version) &&
            (version == 2 || version == 4))
          info.codec = QStringLiteral("aac");
        else if (name == QLatin1String("audio/x-opus"))
          info.codec = QStringLiteral("opus");
        else if (name == QLatin1String("audio/x-raw") || name == QLatin1String("audio/x-wav"))
          info.codec = QStringLiteral("pcm");
        else
          info.codec = name;
        gst_caps_unref(caps);
      }
    }
    gst_discoverer_stream_info_list_free(audio);
  } else if (info.error.isEmpty()) {
    // Reached when discovery ended without a GError but its result was not OK, so that error is
    // never empty for a file that could not be read.
    info.error = QStringLiteral("the file holds nothing GStreamer reads");
  }
  if (found) gst_discoverer_info_unref(found);
  g_object_unref(discoverer);
  return info;
}

}  // namespace lk::test::sound
