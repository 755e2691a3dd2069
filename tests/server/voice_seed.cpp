/*
 * Makes sound at run time and stores it as chat messages. wav writes samples and header by hand,
 * while encode runs a GStreamer pipeline into a file that encoded reads back as bytes. Both seed
 * functions pass such bytes to add, which stores the file and a message that refers to it, then
 * set the time and note the id under a key. A failed encoding travels up as error text and costs
 * seedPlayable that one message.
 */
#include "server/voice_seed.h"

#include <QDebug>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "kit/media.h"

namespace lk::test::voice {

namespace {

constexpr qint64 kMinute = 60'000;

// GStreamer must be initialised before a pipeline is parsed; call_once keeps this to one run even
// when several threads encode.
void initGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// RIFF numbers are little-endian whatever the host's byte order is, hence the conversion before
// the raw bytes are copied.
void put16(QByteArray& out, quint16 v) {
  const quint16 le = qToLittleEndian(v);
  out.append(reinterpret_cast<const char*>(&le), 2);
}

void put32(QByteArray& out, quint32 v) {
  const quint32 le = qToLittleEndian(v);
  out.append(reinterpret_cast<const char*>(&le), 4);
}

}  // namespace

// The product is taken in 64 bits before the division. For 400 ms at 16000 Hz mono that is 6400
// frames, 12800 bytes of samples and 12844 bytes with the 44-byte header.
QByteArray wav(int ms, int rate, int channels, double hz, double amplitude) {
  const qint64 frames = qint64(rate) * ms / 1000;
  const auto data = quint32(frames * channels * 2);
  QByteArray out;
  out.reserve(44 + qsizetype(data));
  out.append("RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  put32(out, 36 + data);
  out.append("WAVEfmt ");
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, quint16(channels));
  put32(out, quint32(rate));
  // Bytes per second, then bytes per frame: 16000 Hz mono gives 32000 and 2.
  put32(out, quint32(rate * channels * 2));
  put16(out, quint16(channels * 2));
  put16(out, 16);
  out.append("data");
  put32(out, data);
  for (qint64 i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate);
    // Clamped before scaling, so an amplitude above 1 flattens the peaks instead of overflowing
    // the 16-bit sample.
    const auto sample = qint16(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    for (int c = 0; c < channels; ++c)
      put16(out, quint16(sample));
  }
  return out;
}

// Builds the pipeline from text, runs it and blocks until it ends, fails or times out. Every way
// out after the parse passes the clean-up at the end, with result left empty on success.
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
  // A buffer is a hundredth of a second, 480 samples at 48000 Hz, so the length is counted in
  // steps of 10 ms: 700 ms is 70 buffers, 1234 ms becomes 1230, and anything under 20 ms is one
  // buffer.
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
  // The parser can return a pipeline and still set an error for something it got over, so the
  // error is freed here too.
  if (error) g_error_free(error);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  // The path is set as a property, not written into the description, so spaces or quotes in it
  // need no escaping. It has to be in place before the pipeline starts.
  g_object_set(sink, "location", QFile::encodeName(path).constData(), nullptr);
  // gst_bin_get_by_name handed out a reference of its own; the pipeline keeps the element alive.
  gst_object_unref(sink);
  QString result;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    result = QStringLiteral("the pipeline did not start");
  } else {
    GstBus* bus = gst_element_get_bus(pipeline);
    // End of stream is posted once it has reached the sink, so the muxer has written its closing
    // parts by then; MP4 cannot be read without them. A null message means 30 seconds went by.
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
  // Elements must be back in the NULL state before the last reference goes; this also closes the
  // output file.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return result;
}

// The temporary directory is deleted on return, so the file is read whole before that. error may
// be null; when given, it is overwritten on success too, with an empty string.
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

QString sampleWaveform() {
  QList<double> levels;
  // Levels run from 0.15 to at most 0.95: i = 0 gives 0.15 and i = 9 about 0.948, so no bar is
  // silent or full.
  for (int i = 0; i < 64; ++i)
    levels << 0.15 + 0.8 * std::abs(std::sin(i / 6.0));
  return media::encodeWaveform(levels);
}

// An undefined duration or waveform leaves its key out, while a JSON null is stored as null. The
// reference returned is to the stored message, so callers can go on changing it.
Message& add(Store& store, int chatId, int from, const QByteArray& bytes, const QString& name,
             const QString& mime, const QJsonValue& duration, const QJsonValue& waveform,
             const QString& kind) {
  const File& f = store.addFile(bytes, name, mime, from);
  Message& m = store.addMessage(chatId, from, QString());
  m.kind = kind;
  m.extra.insert(QStringLiteral("file"), f.toJson());
  if (!duration.isUndefined()) m.extra.insert(QStringLiteral("duration"), duration);
  if (!waveform.isUndefined()) m.extra.insert(QStringLiteral("waveform"), waveform);
  return m;
}

// The clock moves on after a message is made, not after each attempt, so a missing encoder leaves
// no gap in the times.
QHash<QString, int> seedPlayable(Store& store, int chatId, int me, int other, qint64 startMs) {
  QHash<QString, int> ids;
  qint64 at = startMs;
  const auto put = [&](const QString& key, int from, const QString& kind, int ms, const QString& name,
                       const QString& mime, const QString& messageKind) {
    QString error;
    // The WAV needs no encoder, so it is seeded even where GStreamer's plugins are missing, and
    // error stays empty for it.
    const QByteArray bytes = kind == QLatin1String("wav") ? wav(ms, 16000) : encoded(kind, ms, &error);
    if (bytes.isEmpty()) {
      qWarning().noquote() << "voice seed: no" << kind << "here:" << error;
      return;
    }
    Message& m =
        add(store, chatId, from, bytes, name, mime, ms,
            messageKind == QLatin1String("voice") ? QJsonValue(sampleWaveform()) : QJsonValue(), messageKind);
    m.createdAt = at;
    at += kMinute;
    ids.insert(key, m.id);
  };
  put(QStringLiteral("ogg"), other, QStringLiteral("ogg"), 1600, QStringLiteral("voice-1.ogg"),
      QStringLiteral("audio/ogg"), QStringLiteral("voice"));
  put(QStringLiteral("m4a"), me, QStringLiteral("m4a"), 1200, QStringLiteral("voice-2.m4a"),
      QStringLiteral("audio/mp4"), QStringLiteral("voice"));
  put(QStringLiteral("wav"), other, QStringLiteral("wav"), 1000, QStringLiteral("voice-3.wav"),
      QStringLiteral("audio/wav"), QStringLiteral("voice"));
  // Two kinds meet here: "m4a" picks the encoder, "audio" is the kind of the message, which also
  // gives it a null waveform.
  put(QStringLiteral("track"), other, QStringLiteral("m4a"), 2000,
      QStringLiteral("Larkspur Quartet - Evening.m4a"), QStringLiteral("audio/mp4"), QStringLiteral("audio"));
  return ids;
}

QHash<QString, int> seedBroken(Store& store, int chatId, int other, qint64 startMs) {
  QHash<QString, int> ids;
  qint64 at = startMs;
  // One playable clip of 400 ms is shared by the seeds whose fault lies elsewhere, so just the
  // field they are named for is odd.
  const QByteArray sound = wav(400, 16000);
  // Returns a reference to the stored message, which the "lost" seed needs to alter it afterwards.
  const auto put = [&](const QString& key, const QByteArray& bytes, const QString& name,
                       const QJsonValue& duration, const QJsonValue& waveform) -> Message& {
    Message& m = add(store, chatId, other, bytes, name, QStringLiteral("audio/ogg"), duration, waveform);
    m.createdAt = at;
    at += kMinute;
    ids.insert(key, m.id);
    return m;
  };
  put(QStringLiteral("junk-waveform"), sound, QStringLiteral("j.wav"), 400, QStringLiteral("%%%"));
  // The letters are valid base64 and their count divides by 4, so the text decodes, to 786432
  // bytes; its size is the trouble.
  put(QStringLiteral("huge-waveform"), sound, QStringLiteral("h.wav"), 400,
      QString(1024 * 1024, QLatin1Char('A')));
  put(QStringLiteral("loud-waveform"), sound, QStringLiteral("l.wav"), 400,
      QString::fromLatin1(QByteArray(64, char(40)).toBase64()));
  put(QStringLiteral("negative"), sound, QStringLiteral("n.wav"), -5000, sampleWaveform());
  put(QStringLiteral("enormous"), sound, QStringLiteral("e.wav"), double(1LL << 53), sampleWaveform());
  put(QStringLiteral("slash-name"), sound, QStringLiteral("a.b/c"), 400, sampleWaveform());
  put(QStringLiteral("dots-name"), sound, QStringLiteral("../x"), 400, sampleWaveform());
  // Its reference names a file id the store never gives out.
  Message& lost = put(QStringLiteral("lost"), sound, QStringLiteral("lost.ogg"), 400, sampleWaveform());
  // toObject gives a copy, so the changed object has to be inserted again. The real file stays in
  // the store under its own id.
  QJsonObject gone = lost.extra.value(QStringLiteral("file")).toObject();
  gone.insert(QStringLiteral("id"), 999'999);
  lost.extra.insert(QStringLiteral("file"), gone);
  put(QStringLiteral("empty"), QByteArray(), QStringLiteral("empty.ogg"), 400, sampleWaveform());
  put(QStringLiteral("no-sound"), QByteArray("this is no sound at all"), QStringLiteral("text.ogg"), 400,
      sampleWaveform());
  return ids;
}

}  // namespace lk::test::voice
