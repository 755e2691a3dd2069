#include "common/sound_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <QtEndian>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace lk::test::sound {

namespace {

void initGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

void put16(QByteArray& out, quint16 v) {
  const quint16 le = qToLittleEndian(v);
  out.append(reinterpret_cast<const char*>(&le), 2);
}

void put32(QByteArray& out, quint32 v) {
  const quint32 le = qToLittleEndian(v);
  out.append(reinterpret_cast<const char*>(&le), 4);
}

quint32 get32(const QByteArray& b, qsizetype at) {
  return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(b.constData() + at));
}

quint16 get16(const QByteArray& b, qsizetype at) {
  return qFromLittleEndian<quint16>(reinterpret_cast<const uchar*>(b.constData() + at));
}

}  // namespace

QByteArray wav(int ms, int rate, int channels, double hz, double amplitude) {
  const qint64 frames = qint64(rate) * ms / 1000;
  const quint32 data = quint32(frames * channels * 2);
  QByteArray out;
  out.reserve(44 + qsizetype(data));
  out.append("RIFF");
  put32(out, 36 + data);
  out.append("WAVEfmt ");
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, quint16(channels));
  put32(out, quint32(rate));
  put32(out, quint32(rate * channels * 2));
  put16(out, quint16(channels * 2));
  put16(out, 16);
  out.append("data");
  put32(out, data);
  for (qint64 i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate);
    const auto sample = qint16(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    for (int c = 0; c < channels; ++c)
      put16(out, quint16(sample));
  }
  return out;
}

bool write(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QString encode(const QString& path, const QString& kind, int ms) {
  initGst();
  QString encoder;
  if (kind == QLatin1String("ogg"))
    encoder = QStringLiteral("opusenc ! oggmux");
  else if (kind == QLatin1String("m4a"))
    encoder = QStringLiteral("voaacenc bitrate=48000 ! mp4mux");
  else if (kind == QLatin1String("wav"))
    encoder = QStringLiteral("wavenc");
  else
    return QStringLiteral("no such kind: ") + kind;
  const int rate = 48000;
  const QString description =
      QStringLiteral(
          "audiotestsrc wave=sine freq=440 volume=0.3 samplesperbuffer=%1 num-buffers=%2 ! "
          "audio/x-raw,rate=%3,channels=1 ! audioconvert ! %4 ! filesink name=sink")
          .arg(rate / 100)
          .arg(std::max(1, ms / 10))
          .arg(rate)
          .arg(encoder);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
  if (!pipeline) {
    const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("no pipeline");
    if (error) g_error_free(error);
    return text;
  }
  if (error) g_error_free(error);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  g_object_set(sink, "location", QFile::encodeName(path).constData(), nullptr);
  gst_object_unref(sink);
  QString result;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    result = QStringLiteral("the pipeline did not start");
  } else {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg =
        gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!msg) {
      result = QStringLiteral("the pipeline did not end");
    } else {
      if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* e = nullptr;
        gst_message_parse_error(msg, &e, nullptr);
        result = e ? QString::fromUtf8(e->message) : QStringLiteral("error");
        if (e) g_error_free(e);
      }
      gst_message_unref(msg);
    }
    gst_object_unref(bus);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return result;
}

QByteArray encoded(const QString& kind, int ms, QString* error) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("tone.") + kind);
  const QString failed = encode(path, kind, ms);
  if (error) *error = failed;
  if (!failed.isEmpty()) return {};
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    if (error) *error = QStringLiteral("the encoded file is gone");
    return {};
  }
  return f.readAll();
}

Wav readWav(const QByteArray& bytes) {
  Wav w;
  if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") return w;
  qsizetype at = 12;
  bool format = false;
  while (at + 8 <= bytes.size()) {
    const QByteArray id = bytes.mid(at, 4);
    const quint32 size = get32(bytes, at + 4);
    const qsizetype body = at + 8;
    if (id == "fmt " && body + 16 <= bytes.size()) {
      w.channels = get16(bytes, body + 2);
      w.rate = int(get32(bytes, body + 4));
      w.bits = get16(bytes, body + 14);
      format = true;
    } else if (id == "data") {
      // A recorder stopped before it wrote the sizes leaves 0 or more than there is.
      w.dataBytes = std::min<qint64>(size, bytes.size() - body);
      break;
    }
    at = body + qsizetype(size) + (size & 1);
  }
  w.ok = format && w.rate > 0 && w.channels > 0 && w.bits > 0;
  if (w.ok) w.durationMs = w.dataBytes * 1000 / (qint64(w.rate) * w.channels * (w.bits / 8));
  return w;
}

Info inspect(const QString& path) {
  initGst();
  Info info;
  GError* error = nullptr;
  GstDiscoverer* discoverer = gst_discoverer_new(15 * GST_SECOND, &error);
  if (!discoverer) {
    info.error = error ? QString::fromUtf8(error->message) : QStringLiteral("no discoverer");
    if (error) g_error_free(error);
    return info;
  }
  const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
  GstDiscovererInfo* found = gst_discoverer_discover_uri(discoverer, uri.constData(), &error);
  if (error) {
    info.error = QString::fromUtf8(error->message);
    g_error_free(error);
  }
  if (found && gst_discoverer_info_get_result(found) == GST_DISCOVERER_OK) {
    info.error.clear();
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
      auto* first = GST_DISCOVERER_AUDIO_INFO(audio->data);
      info.rate = int(gst_discoverer_audio_info_get_sample_rate(first));
      info.channels = int(gst_discoverer_audio_info_get_channels(first));
      if (GstCaps* caps = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(first))) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        const QString name = QString::fromUtf8(gst_structure_get_name(s));
        int version = 0;
        if (name == QLatin1String("audio/mpeg") && gst_structure_get_int(s, "mpegversion", &version) &&
            (version == 2 || version == 4))
          info.codec = QStringLiteral("aac");
        else if (name == QLatin1String("audio/x-opus"))
          info.codec = QStringLiteral("opus");
        else if (name == QLatin1String("audio/x-raw"))
          info.codec = QStringLiteral("pcm");
        else
          info.codec = name;
        gst_caps_unref(caps);
      }
    }
    gst_discoverer_stream_info_list_free(audio);
  } else if (info.error.isEmpty()) {
    info.error = QStringLiteral("the file holds nothing GStreamer reads");
  }
  if (found) gst_discoverer_info_unref(found);
  g_object_unref(discoverer);
  return info;
}

}  // namespace lk::test::sound
