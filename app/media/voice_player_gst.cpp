// The GStreamer player of voice messages, audio files and music tracks, in
// liblk_gst.so beside the recorder: App reaches it through makeMediaPlayer
// (media/voice.cpp). One playbin with audio only; the sound goes to the sound
// server's default output, which the stream follows by itself.

#include "media/voice.h"

#include <QDebug>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <gst/gst.h>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/gst_support.h"
#include "kit/completer.h"

namespace lk {

namespace {

using gst_support::textOf;

GstElement* makeElement(const char* factory) {
  return gst_support::hasElement(factory) ? gst_element_factory_make(factory, nullptr) : nullptr;
}

class GstPlayer : public AudioPlayer {
 public:
  static constexpr int kTickMs = 100;
  static constexpr int kOpenWaitMs = 8000;

  explicit GstPlayer(QObject* parent) : AudioPlayer(parent), _tick(this) {
    gst_support::init();
    _tick.setInterval(kTickMs);
    connect(&_tick, &QTimer::timeout, this, [this] { _report(_positionNow()); });
  }
  ~GstPlayer() override { _teardown(); }

  QCoro::Task<> open(QString path) override {
    _teardown();
    const int load = ++_loads;
    _make(path);
    _loaded = Completer<QString>();
    const Completer<QString> loaded = _loaded;
    QTimer::singleShot(kOpenWaitMs, this, [loaded] { loaded.complete(QStringLiteral("the file did not open in time")); });
    if (gst_element_set_state(_bin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
      // The bus already queued the reason; this only answers when it gave none.
      QMetaObject::invokeMethod(
          this, [loaded] { loaded.complete(QStringLiteral("the file cannot be played")); }, Qt::QueuedConnection);
    }
    QPointer<GstPlayer> self(this);
    const QString failure = co_await loaded.wait();
    if (!self) throw std::runtime_error("the player went away");
    if (load != _loads || !_bin) throw std::runtime_error("the player stopped");
    if (failure.isEmpty()) {
      gint streams = 0;
      g_object_get(_bin, "n-audio", &streams, nullptr);
      if (streams > 0) {
        _ready = true;
        _readLength();
        if (_rate != 1.0 || _pendingSeek) _seekTo(_pendingSeek.value_or(0));
        if (_pendingSeek) _report(*_pendingSeek);
        _pendingSeek.reset();
        co_return;
      }
    }
    _teardown();
    throw std::runtime_error(failure.isEmpty() ? "no audio in the file" : failure.toStdString());
  }

  void play() override {
    if (!_bin) return;
    if (_ended && _ready) _seekTo(0);
    _ended = false;
    _playing = true;
    gst_element_set_state(_bin, GST_STATE_PLAYING);
    _tick.start();
    Q_EMIT stateChanged(true, false);
  }

  void pause() override {
    if (!_bin) return;
    const bool was = _playing;
    _playing = false;
    _tick.stop();
    gst_element_set_state(_bin, GST_STATE_PAUSED);
    _report(_positionNow());
    if (was) Q_EMIT stateChanged(false, false);
  }

  QCoro::Task<> stop() override {
    const bool was = _playing;
    _teardown();
    _position = 0;
    if (was) Q_EMIT stateChanged(false, false);
    co_return;
  }

  void seek(qint64 ms) override {
    ms = std::max<qint64>(0, ms);
    _ended = false;
    if (!_ready) {
      _pendingSeek = ms;
      return;
    }
    _seekTo(ms);
    _report(ms);
  }

  void setSpeed(double speed) override {
    if (!(speed > 0) || speed == _rate) return;
    _rate = speed;
    // A new rate is a seek from where the stream stands.
    if (_ready && !_ended) _seekTo(_positionNow().value_or(_position));
  }

  bool isPlaying() const override { return _playing; }

 private:
  // What the streaming threads hand to the player, on the player's thread.
  // A message that arrives once its pipeline is gone finds nothing to do.
  struct Relay : std::enable_shared_from_this<Relay> {
    std::mutex m;
    GstPlayer* target = nullptr;
    GstElement* bin = nullptr;
    void post(std::function<void(GstPlayer&)> fn) {
      std::lock_guard lock(m);
      if (!target) return;
      QMetaObject::invokeMethod(
          target,
          [to = target, from = shared_from_this(), fn = std::move(fn)] {
            if (to->_relay == from) fn(*to);
          },
          Qt::QueuedConnection);
    }
    void clear() {
      std::lock_guard lock(m);
      target = nullptr;
    }
  };

  static GstBusSyncReply onBus(GstBus*, GstMessage* msg, gpointer data) {
    const std::shared_ptr<Relay>& relay = *static_cast<std::shared_ptr<Relay>*>(data);
    switch (GST_MESSAGE_TYPE(msg)) {
      case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gst_message_parse_error(msg, &error, nullptr);
        const QString text = textOf(error, "the sound cannot be played");
        relay->post([text](GstPlayer& p) { p._onError(text); });
        break;
      }
      case GST_MESSAGE_EOS:
        relay->post([](GstPlayer& p) { p._onEnd(); });
        break;
      case GST_MESSAGE_ASYNC_DONE:
        if (GST_MESSAGE_SRC(msg) == GST_OBJECT(relay->bin))
          relay->post([](GstPlayer& p) { p._loaded.complete(QString()); });
        break;
      case GST_MESSAGE_DURATION_CHANGED:
        relay->post([](GstPlayer& p) { p._readLength(); });
        break;
      default:
        break;
    }
    // A dropped message is the handler's to free; it holds its element.
    gst_message_unref(msg);
    return GST_BUS_DROP;
  }

  void _make(const QString& path) {
    _bin = gst_element_factory_make("playbin", "voice-player");
    if (!_bin) throw std::runtime_error("GStreamer has no playbin");
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
    // Audio and the software volume only: no video or subtitles are decoded.
    constexpr guint kAudio = 1u << 1, kSoftVolume = 1u << 4;
    g_object_set(_bin, "uri", uri.constData(), "flags", kAudio | kSoftVolume, nullptr);
    // The sound server's default output, or the first sink that opens; silence in real time without one.
    if (GstElement* sink = makeElement("autoaudiosink")) g_object_set(_bin, "audio-sink", sink, nullptr);
    // Faster speech keeps its pitch.
    if (GstElement* tempo = makeElement("scaletempo")) g_object_set(_bin, "audio-filter", tempo, nullptr);
    _relay = std::make_shared<Relay>();
    _relay->target = this;
    _relay->bin = _bin;
    GstBus* bus = gst_element_get_bus(_bin);
    gst_bus_set_sync_handler(bus, &GstPlayer::onBus, new std::shared_ptr<Relay>(_relay),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Relay>*>(data); });
    gst_object_unref(bus);
  }

  void _teardown() {
    _tick.stop();
    _playing = false;
    _ready = false;
    _ended = false;
    _length = -2;
    _pendingSeek.reset();
    _loaded.complete(QStringLiteral("the player stopped"));
    if (_relay) _relay->clear();
    _relay.reset();
    if (_bin) {
      gst_element_set_state(_bin, GST_STATE_NULL);
      gst_object_unref(_bin);
      _bin = nullptr;
    }
  }

  void _seekTo(qint64 ms) {
    const auto flags = GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    gst_element_seek(_bin, _rate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, gint64(ms) * GST_MSECOND,
                     GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
  }

  // The stream's position in ms, asked of the pipeline; nothing while it cannot say.
  std::optional<qint64> _positionNow() const {
    gint64 at = 0;
    if (!_ready || !gst_element_query_position(_bin, GST_FORMAT_TIME, &at) || at < 0) return std::nullopt;
    qint64 ms = at / GST_MSECOND;
    if (_length > 0) ms = std::min(ms, _length);
    return ms;
  }

  void _report(std::optional<qint64> ms) {
    if (!ms || *ms == _position) return;
    _position = *ms;
    Q_EMIT positionChanged(_position);
  }

  void _readLength() {
    if (!_ready) return;
    gint64 length = 0;
    const qint64 ms =
        gst_element_query_duration(_bin, GST_FORMAT_TIME, &length) && length > 0 ? length / GST_MSECOND : -1;
    if (ms == _length) return;
    _length = ms;
    Q_EMIT lengthChanged(ms);
  }

  void _onEnd() {
    if (!_ready) return;
    _tick.stop();
    _ended = true;
    _playing = false;
    if (_length > 0) _report(_length);
    Q_EMIT stateChanged(false, true);
  }

  void _onError(const QString& text) {
    if (!_ready) {
      _loaded.complete(text);
      return;
    }
    qDebug().noquote() << "voice: " + text;
    const bool was = _playing;
    _teardown();
    if (was) Q_EMIT stateChanged(false, false);
  }

  QTimer _tick;
  GstElement* _bin = nullptr;
  std::shared_ptr<Relay> _relay;
  Completer<QString> _loaded;
  std::optional<qint64> _pendingSeek;
  int _loads = 0;
  qint64 _position = 0;
  qint64 _length = -2;
  double _rate = 1;
  bool _ready = false;    // prerolled with an audio stream
  bool _playing = false;  // asked to play and not at the end
  bool _ended = false;    // the stream reached its end
};

}  // namespace

}  // namespace lk

// The export App resolves: a player made on the calling thread into `out`.
extern "C" __attribute__((visibility("default"))) void lk_gst_make_player(
    QObject* parent, std::unique_ptr<lk::AudioPlayer>* out) {
  *out = std::make_unique<lk::GstPlayer>(parent);
}
