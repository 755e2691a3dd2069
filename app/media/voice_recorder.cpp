#include "media/voice_recorder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "base/audio_session.h"
#include "base/haptics.h"
#include "base/platform.h"
#include "kit/completer.h"
#include "kit/icons.h"
#include "kit/theme.h"
#include "media/media.h"
#include "media/voice.h"

namespace lk {

double VoiceRecorder::levelOf(double dbfs) {
  if (std::isnan(dbfs)) return 0;
  return (std::clamp(dbfs, -60.0, 0.0) + 60) / 60;
}

namespace {

void initGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

bool hasElement(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

// An element not yet in a bin (its reference still floating) given up.
void dropFloating(GstElement* element) {
  gst_object_unref(gst_object_ref_sink(element));
}

QByteArray internalName(GstDevice* device) {
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) return {};
  gchar* name = nullptr;
  g_object_get(device, "internal-name", &name, nullptr);
  const QByteArray out(name ? name : "");
  g_free(name);
  return out;
}

// The default microphone: the sound server's default input (as the route watch
// last heard it, else as GStreamer's device provider has it) when it is no
// monitor of an output, else the first input that is none; nullptr without one.
GstElement* microphone() {
  const QByteArray wanted = audio_session::defaultInput();
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
  GstElement* made = nullptr;
  if (gst_device_monitor_start(monitor)) {
    GList* devices = gst_device_monitor_get_devices(monitor);
    GstDevice* chosen = nullptr;
    int rank = 0;  // 1 any input, 2 the provider's default, 3 the server's default
    for (GList* i = devices; i; i = i->next) {
      GstDevice* device = GST_DEVICE(i->data);
      GstStructure* props = gst_device_get_properties(device);
      const char* kind = props ? gst_structure_get_string(props, "device.class") : nullptr;
      gboolean isDefault = FALSE;
      if (props) gst_structure_get_boolean(props, "is-default", &isDefault);
      const bool monitorOfOutput = kind && std::strcmp(kind, "monitor") == 0;
      if (props) gst_structure_free(props);
      if (monitorOfOutput) continue;
      const int r = !wanted.isEmpty() && internalName(device) == wanted ? 3 : isDefault ? 2 : 1;
      if (r > rank) {
        chosen = device;
        rank = r;
      }
    }
    if (chosen) made = gst_device_create_element(chosen, "microphone");
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
  }
  gst_object_unref(monitor);
  return made;
}

// Everything after the source, as a gst-launch description.
QString chainOf(RecordMode mode) {
  const QString level = QStringLiteral("level name=level interval=80000000 post-messages=true");
  if (mode == RecordMode::radio)
    return QStringLiteral(
               "audioconvert ! audioresample ! "
               "audio/x-raw,format=S16LE,layout=interleaved,rate=16000,channels=1 ! ") +
           level + QStringLiteral(" ! wavenc ! filesink name=sink");
  QString chain = QStringLiteral("audioconvert ! audioresample ! ");
  // webrtcdsp takes 48 kHz (not 44.1); without it the voice goes untreated.
  if (hasElement("webrtcdsp"))
    chain += QStringLiteral(
        "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1 ! "
        "webrtcdsp echo-cancel=false gain-control=true noise-suppression=true ! audioconvert ! audioresample "
        "! ");
  else
    qDebug().noquote() << "voice: no webrtcdsp here; recording without gain control and noise suppression";
  QString encoder = QStringLiteral("voaacenc bitrate=48000");
  if (!hasElement("voaacenc")) {
    if (hasElement("avenc_aac"))
      encoder = QStringLiteral("avenc_aac bitrate=48000");
    else if (hasElement("fdkaacenc"))
      encoder = QStringLiteral("fdkaacenc bitrate=48000");
  }
  return chain + QStringLiteral("audio/x-raw,rate=44100,channels=1 ! ") + level + QStringLiteral(" ! ") +
         encoder + QStringLiteral(" ! mp4mux ! filesink name=sink");
}

QString textOf(GError* error, const char* fallback) {
  const QString text =
      error && error->message ? QString::fromUtf8(error->message) : QString::fromUtf8(fallback);
  if (error) g_error_free(error);
  return text;
}

// One GStreamer pipeline per recording. What its threads report reaches the UI
// thread through the relay, which forgets the recorder when it goes.
class GstRecorder : public VoiceRecorder {
 public:
  static constexpr auto kStartWait = std::chrono::seconds(10);
  static constexpr auto kEndWait = std::chrono::seconds(5);

  explicit GstRecorder(QString source) : _source(std::move(source)) {}
  ~GstRecorder() override { _teardown(); }

  QCoro::Task<bool> permission() override { co_return true; }  // Qt 6.4 asks none here

  QCoro::Task<> start(QString path, RecordMode mode) override {
    initGst();
    audio_session::watchRoutes();
    if (_pipeline) throw std::runtime_error("the microphone is already recording");
    GstElement* source = nullptr;
    if (_source.isEmpty()) {
      source = microphone();
      if (!source) throw std::runtime_error("there is no microphone");
    } else {
      GError* error = nullptr;
      source = gst_parse_bin_from_description(_source.toUtf8().constData(), TRUE, &error);
      // A description with a missing element may still give a part of it: none is taken.
      if (!source || error) {
        if (source) dropFloating(source);
        throw std::runtime_error(textOf(error, "the sound source cannot be made").toStdString());
      }
    }
    GError* error = nullptr;
    GstElement* chain = gst_parse_bin_from_description(chainOf(mode).toUtf8().constData(), TRUE, &error);
    if (!chain || error) {
      if (chain) dropFloating(chain);
      dropFloating(source);
      throw std::runtime_error(textOf(error, "the recorder cannot be made").toStdString());
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(chain), "sink");
    g_object_set(sink, "location", QFile::encodeName(path).constData(), nullptr);
    gst_object_unref(sink);

    _pipeline = gst_pipeline_new("voice-recorder");
    gst_bin_add_many(GST_BIN(_pipeline), source, chain, nullptr);
    if (!gst_element_link(source, chain)) {
      _teardown();
      throw std::runtime_error("the microphone gives no sound the recorder takes");
    }
    _relay = std::make_shared<Relay>();
    _relay->target = this;
    _relay->pipeline = _pipeline;
    // Paused: the source's buffers go nowhere; events (the final EOS) still pass.
    GstPad* in = gst_element_get_static_pad(chain, "sink");
    gst_pad_add_probe(
        in, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
          return (*static_cast<std::shared_ptr<Relay>*>(data))->drop ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<Relay>(_relay),
        [](gpointer data) { delete static_cast<std::shared_ptr<Relay>*>(data); });
    gst_object_unref(in);
    GstBus* bus = gst_element_get_bus(_pipeline);
    gst_bus_set_sync_handler(bus, &GstRecorder::onBus, new std::shared_ptr<Relay>(_relay),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Relay>*>(data); });
    gst_object_unref(bus);

    _path = path;
    _phase = Phase::starting;
    _started = Completer<QString>();
    const Completer<QString> started = _started;
    Timer::singleShot(kStartWait, this,
                      [started] { started.complete(QStringLiteral("the microphone did not answer")); });
    if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      // The bus already queued the reason; this only answers when it gave none.
      QMetaObject::invokeMethod(
          this, [started] { started.complete(QStringLiteral("the microphone did not start")); },
          Qt::QueuedConnection);
    }
    const QString failure = co_await started.wait();
    if (!failure.isEmpty()) {
      _teardown();
      QFile::remove(path);
      throw std::runtime_error(failure.toStdString());
    }
    _phase = Phase::recording;
    auto& session = audio_session::events();
    _listening << connect(&session, &audio_session::Events::interrupted, this,
                          [this] { _pause("an interruption"); })
               << connect(&session, &audio_session::Events::routeChanged, this,
                          [this](audio_session::Route) { _pause("a change of the audio route"); });
  }

  QCoro::Task<std::optional<QString>> stop() override {
    if (!_pipeline || _phase == Phase::starting) co_return std::nullopt;
    if (_phase == Phase::stopping) {
      const bool ended = co_await _ended.wait();
      co_return ended ? std::optional<QString>(_path) : std::nullopt;
    }
    _phase = Phase::stopping;
    _unlisten();
    const QString path = _path;
    bool ended = false;
    if (!_failed) {
      _ended = Completer<bool>();
      const Completer<bool> done = _ended;
      Timer::singleShot(kEndWait, this, [done] { done.complete(false); });
      // The muxer writes its index (mp4mux) or sizes (wavenc) on EOS: awaited before NULL.
      gst_element_send_event(_pipeline, gst_event_new_eos());
      ended = co_await done.wait();
    }
    _ended.complete(ended);
    _teardown();
    const QFileInfo file(path);
    if (!ended || !file.isFile() || file.size() == 0) {
      if (!ended) qDebug().noquote() << "voice: the recording did not end cleanly";
      QFile::remove(path);
      co_return std::nullopt;
    }
    co_return path;
  }

  bool paused() const override { return _relay && _relay->drop; }

 private:
  enum class Phase { idle, starting, recording, stopping };

  struct Relay {
    std::mutex m;
    GstRecorder* target = nullptr;
    GstElement* pipeline = nullptr;
    std::atomic<bool> drop{false};
    void post(std::function<void(GstRecorder&)> fn) {
      std::lock_guard lock(m);
      if (!target) return;
      GstRecorder* to = target;
      QMetaObject::invokeMethod(
          to, [to, fn = std::move(fn)] { fn(*to); }, Qt::QueuedConnection);
    }
    void clear() {
      std::lock_guard lock(m);
      target = nullptr;
    }
  };

  static GstBusSyncReply onBus(GstBus*, GstMessage* msg, gpointer data) {
    Relay& relay = **static_cast<std::shared_ptr<Relay>*>(data);
    switch (GST_MESSAGE_TYPE(msg)) {
      case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gst_message_parse_error(msg, &error, nullptr);
        const QString text = textOf(error, "the recorder failed");
        relay.post([text](GstRecorder& r) { r._onError(text); });
        break;
      }
      case GST_MESSAGE_EOS:
        relay.post([](GstRecorder& r) { r._ended.complete(true); });
        break;
      case GST_MESSAGE_STATE_CHANGED:
        if (GST_MESSAGE_SRC(msg) == GST_OBJECT(relay.pipeline)) {
          GstState now = GST_STATE_NULL;
          gst_message_parse_state_changed(msg, nullptr, &now, nullptr);
          if (now == GST_STATE_PLAYING) relay.post([](GstRecorder& r) { r._started.complete(QString()); });
        }
        break;
      case GST_MESSAGE_ELEMENT: {
        const GstStructure* s = gst_message_get_structure(msg);
        if (!s || !gst_structure_has_name(s, "level")) break;
        const GValue* peak = gst_structure_get_value(s, "peak");
        double dbfs = std::numeric_limits<double>::quiet_NaN();
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (peak && G_VALUE_HOLDS(peak, g_value_array_get_type())) {
          auto* values = static_cast<GValueArray*>(g_value_get_boxed(peak));
          if (values && values->n_values > 0) dbfs = g_value_get_double(g_value_array_get_nth(values, 0));
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (!relay.drop) relay.post([dbfs](GstRecorder& r) { r._onLevel(dbfs); });
        break;
      }
      default:
        break;
    }
    return GST_BUS_DROP;
  }

  void _onError(const QString& text) {
    qDebug().noquote() << "voice: " + text;
    _failed = true;
    _started.complete(text);
    _ended.complete(false);
  }

  void _onLevel(double dbfs) {
    if (_phase == Phase::recording && !paused()) Q_EMIT level(dbfs);
  }

  void _pause(const char* why) {
    if (_phase != Phase::recording || !_relay || _relay->drop) return;
    _relay->drop = true;
    qDebug().noquote() << QStringLiteral("voice: the recording paused at ") + QString::fromLatin1(why);
    Q_EMIT pausedChanged(true);
  }

  void _unlisten() {
    for (const auto& c : std::as_const(_listening))
      disconnect(c);
    _listening.clear();
  }

  void _teardown() {
    _unlisten();
    if (_relay) _relay->clear();
    if (_pipeline) {
      gst_element_set_state(_pipeline, GST_STATE_NULL);
      gst_object_unref(_pipeline);
      _pipeline = nullptr;
    }
    _phase = Phase::idle;
  }

  QString _source;
  QString _path;
  GstElement* _pipeline = nullptr;
  std::shared_ptr<Relay> _relay;
  Phase _phase = Phase::idle;
  bool _failed = false;
  Completer<QString> _started;
  Completer<bool> _ended;
  QList<QMetaObject::Connection> _listening;
};

// A round button with a painted glyph; a tap runs onTap.
class BarButton : public QWidget {
 public:
  enum class Glyph { bin, pause, send, play };
  BarButton(Glyph glyph, int size, QString tip, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _glyph(glyph), _onTap(std::move(onTap)) {
    setFixedSize(size, size);
    setToolTip(tip);
    setCursor(Qt::PointingHandCursor);
  }
  void setGlyph(Glyph g) {
    _glyph = g;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Theme& theme = ChatTheme::of(this);
    const QColor error = QColor::fromRgba(theme.scheme.error);
    const QColor accent = theme.chat.accent;
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor ink = error;
    if (_glyph == Glyph::send) {
      p.setPen(Qt::NoPen);
      p.setBrush(isEnabled() ? accent : QColor(accent.red(), accent.green(), accent.blue(), 90));
      p.drawEllipse(box);
      icons::paint(p, rect(), QStringLiteral("send"), 22, Qt::white);
      return;
    }
    if (_glyph == Glyph::play) ink = accent;
    if (_glyph != Glyph::play) {
      p.setPen(QPen(theme.chat.border, 1));
      p.setBrush(theme.chat.bar);
      p.drawEllipse(box);
    }
    const QPointF c = box.center();
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    switch (_glyph) {
      case Glyph::bin:
        icons::paint(p, rect(), QStringLiteral("bin"), 20, ink);
        break;
      case Glyph::pause:
        p.drawRoundedRect(QRectF(c.x() - 5, c.y() - 6, 3.5, 12), 1, 1);
        p.drawRoundedRect(QRectF(c.x() + 1.5, c.y() - 6, 3.5, 12), 1, 1);
        break;
      case Glyph::play: {
        QPainterPath tri;
        tri.moveTo(c.x() - 4, c.y() - 7);
        tri.lineTo(c.x() + 7, c.y());
        tri.lineTo(c.x() - 4, c.y() + 7);
        tri.closeSubpath();
        p.drawPath(tri);
        break;
      }
      case Glyph::send:
        break;
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && isEnabled() && _onTap)
      _onTap();
  }

 private:
  Glyph _glyph;
  std::function<void()> _onTap;
};

// "Cancel" in the accent colour.
class CancelText : public QWidget {
 public:
  CancelText(std::function<void()> onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setPixelSize(15);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    setFixedWidth(QFontMetrics(f).horizontalAdvance(VoiceRecorderBar::tr("Cancel")) + 16);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(ChatTheme::chat(this).accent);
    p.drawText(rect(), Qt::AlignCenter, VoiceRecorderBar::tr("Cancel"));
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

QString defaultFolder() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (base.isEmpty()) base = QDir::tempPath();
  return base + QStringLiteral("/voice");
}

void dropFile(const QString& path) {
  if (!path.isEmpty()) QFile::remove(path);
}

}  // namespace

std::shared_ptr<VoiceRecorder> makeMicRecorder() {
  return std::make_shared<GstRecorder>(QString());
}

std::shared_ptr<VoiceRecorder> makeGstRecorder(QString source) {
  return std::make_shared<GstRecorder>(std::move(source));
}

// The field: spinner, blinking dot or play button, the time and the wave, or the error.
class VoiceRecorderBar::Field : public QWidget {
 public:
  explicit Field(VoiceRecorderBar& bar) : QWidget(&bar), _bar(bar) {
    setMinimumHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (_bar.phase() == Phase::preview && e->position().x() < 40) detached(_bar._togglePlay());
  }

 private:
  VoiceRecorderBar& _bar;
};

void VoiceRecorderBar::Field::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Theme& theme = ChatTheme::of(this);
  const ChatColors& c = theme.chat;
  const QColor text = QColor::fromRgba(theme.scheme.onSurface);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(c.accent, 1));
  p.setBrush(c.bar);
  p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  QFont f = font();
  f.setPixelSize(14);
  const Phase phase = _bar.phase();
  if (phase == Phase::error) {
    p.setFont(f);
    p.setPen(QColor::fromRgba(theme.scheme.error));
    const QRectF line = box.adjusted(16, 0, -16, 0);
    p.drawText(
        line, Qt::AlignVCenter | Qt::AlignLeft,
        QFontMetrics(f).elidedText(_bar._error.value_or(QString()), Qt::ElideRight, int(line.width())));
    return;
  }
  const double mid = box.center().y();
  if (phase == Phase::starting) {
    p.setPen(QPen(c.accent, 2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const int turn = int((clock::now() / 4) % 360);
    p.drawArc(QRectF(16, mid - 7, 14, 14), -turn * 16, 270 * 16);
  } else if (phase == Phase::recording) {
    // A red dot swinging between 0.25 and 1 in 700 ms each way.
    const qint64 t = clock::now() % 1400;
    const double swing = t < 700 ? double(t) / 700 : double(1400 - t) / 700;
    QColor red(0xE5, 0x39, 0x35);
    red.setAlphaF(1 - 0.75 * swing);
    p.setPen(Qt::NoPen);
    p.setBrush(red);
    p.drawEllipse(QPointF(23, mid), 5, 5);
  } else {
    QPainterPath tri;
    p.setPen(Qt::NoPen);
    p.setBrush(c.accent);
    if (_bar._previewPlaying) {
      p.drawRoundedRect(QRectF(16, mid - 7, 4, 14), 1, 1);
      p.drawRoundedRect(QRectF(24, mid - 7, 4, 14), 1, 1);
    } else {
      tri.moveTo(17, mid - 8);
      tri.lineTo(30, mid);
      tri.lineTo(17, mid + 8);
      tri.closeSubpath();
      p.drawPath(tri);
    }
  }
  QFont digits = f;
  digits.setStyleHint(QFont::Monospace);  // figures of equal width
  digits.setFamily(QStringLiteral("monospace"));
  p.setFont(digits);
  p.setPen(text);
  const QString time = _bar.timeText();
  const int timeWidth = QFontMetrics(digits).horizontalAdvance(QStringLiteral("00:00"));
  p.drawText(QRectF(40, 0, timeWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, time);
  const QRectF wave(40 + timeWidth + 10, mid - 12, std::max(0.0, box.right() - 16 - (40 + timeWidth + 10)),
                    24);
  p.save();
  p.translate(wave.topLeft());
  if (phase == Phase::preview) {
    const VoiceRecording& r = *_bar._result;
    const double progress =
        std::clamp(double(_bar._previewPosition) / double(std::max<qint64>(r.durationMs, 1)), 0.0, 1.0);
    QColor unplayed = text;
    unplayed.setAlphaF(0.3);
    media::Wave(media::decodeWaveform(r.waveform), progress, c.accent, unplayed).paint(p, wave.size());
  } else {
    paintLiveWave(p, wave.size(), _bar._levels, c.accent);
  }
  p.restore();
}

void VoiceRecorderBar::paintLiveWave(QPainter& p, QSizeF size, const QList<double>& levels,
                                     const QColor& accent) {
  const qsizetype shown = std::min<qsizetype>(levels.size(), qsizetype(std::floor(size.width() / 5)));
  QPen pen(accent, 3, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  const double h = size.height();
  for (qsizetype j = 0; j < shown; ++j) {
    const double level = levels[levels.size() - shown + j];
    const double tall = std::max(level * h, 3.0);
    const double x = double(j) * 5 + 2;
    p.drawLine(QPointF(x, h / 2 - tall / 2), QPointF(x, h / 2 + tall / 2));
  }
}

VoiceRecorderBar::VoiceRecorderBar(std::function<void(VoiceRecording)> onDone, std::function<void()> onCancel,
                                   VoiceRecController& controller, bool radio, QWidget* parent)
    : QWidget(parent),
      _onDone(std::move(onDone)),
      _onCancel(std::move(onCancel)),
      _controller(controller),
      _radio(radio),
      _recorder(controller.makeRecorder ? controller.makeRecorder() : makeMicRecorder()) {
  setObjectName(QStringLiteral("voiceRecorderBar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  _delete = new BarButton(
      BarButton::Glyph::bin, 44, tr("Delete"), [this] { detached(_finish(false)); }, this);
  _delete->setObjectName(QStringLiteral("voiceDelete"));
  _field = new Field(*this);
  _field->setObjectName(QStringLiteral("voiceField"));
  _cancel = new CancelText([this] { detached(_finish(false)); }, this);
  _cancel->setObjectName(QStringLiteral("voiceCancel"));
  _stop = new BarButton(
      BarButton::Glyph::pause, 44, tr("Stop and listen"), [this] { detached(_stopToListen()); }, this);
  _stop->setObjectName(QStringLiteral("voiceStop"));
  _send = new BarButton(
      BarButton::Glyph::send, 48, tr("Send"), [this] { detached(_finish(true)); }, this);
  _send->setObjectName(QStringLiteral("voiceSend"));
  row->addWidget(_delete);
  row->addWidget(_field, 1);
  row->addWidget(_cancel);
  row->addWidget(_stop);
  row->addWidget(_send);
  _tick.setSingleShot(false);
  connect(&_tick, &Timer::timeout, this, [this] {
    _rebuild();
    if (_radio && _recording && clock::now() - _startedAt >= kRadioLimitMs) detached(_stopToListen());
  });
  _controller.finish = [self = QPointer<VoiceRecorderBar>(this)](bool send) {
    if (self) detached(self->_finish(send));
  };
  ++openBars;
  _rebuild();
  detached(_start());
}

VoiceRecorderBar::~VoiceRecorderBar() {
  --openBars;
  _controller.level.set(0.0);
  _tick.stop();
  disconnect(_amplitude);
  _preview.reset();
  if (_recorder && _recording && !_finished) {
    // The recording goes with the bar; its file is not kept.
    auto recorder = _recorder;
    detached([](std::shared_ptr<VoiceRecorder> r) -> QCoro::Task<> {
      try {
        const auto path = co_await r->stop();
        if (path) dropFile(*path);
      } catch (...) {
      }
    }(recorder));
  }
}

VoiceRecorderBar::Phase VoiceRecorderBar::phase() const {
  if (_error) return Phase::error;
  if (_result) return Phase::preview;
  return _recording ? Phase::recording : Phase::starting;
}

QString VoiceRecorderBar::timeText() const {
  if (_result) {
    const bool moved = _previewPlaying || _previewPosition > 0;
    return media::clock(moved ? _previewPosition : _result->durationMs);
  }
  if (!_recording) return media::clock(0);
  return media::clock(_stoppedAt.value_or(clock::now()) - _startedAt);
}

void VoiceRecorderBar::_rebuild() {
  const Phase now = phase();
  _delete->setVisible(now == Phase::error || now == Phase::preview);
  _cancel->setVisible(now == Phase::starting || now == Phase::recording);
  _stop->setVisible(now == Phase::recording);
  _send->setVisible(now != Phase::error);
  _send->setEnabled(now == Phase::recording || now == Phase::preview);
  _field->update();
}

QCoro::Task<> VoiceRecorderBar::_start() {
  QPointer<VoiceRecorderBar> self(this);
  auto recorder = _recorder;
  const RecordMode mode = _radio ? RecordMode::radio : RecordMode::normal;
  try {
    const qint64 asked = clock::now();
    const bool allowed = co_await recorder->permission();
    if (!self) co_return;
    if (!allowed) {
      _error = tr("Microphone access is needed for voice messages");
      _rebuild();
      co_return;
    }
    if (clock::now() - asked > kSlowPermissionMs) {
      if (!_finished) {
        _finished = true;
        auto cancel = _onCancel;
        if (cancel) cancel();
      }
      co_return;
    }
    QString folder = _controller.folder ? _controller.folder() : defaultFolder();
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString path = folder + QStringLiteral("/voice-") + QString::number(clock::now()) +
                         (_radio ? QStringLiteral(".wav") : QStringLiteral(".m4a"));

    // The start races a 6 s limit on the app clock.
    struct Race {
      int outcome = 0;  // 0 pending, 1 started, 2 failed, 3 timed out
      QString error;
      qint64 startedAt = 0;
      QPointer<Timer> gate;
    };
    const qint64 began = clock::now();
    auto race = std::make_shared<Race>();
    race->gate = new Timer(this);
    race->gate->setSingleShot(true);
    race->gate->start(kStartLimitMs);
    detached([](std::shared_ptr<VoiceRecorder> r, QString path, RecordMode mode,
                std::shared_ptr<Race> race) -> QCoro::Task<> {
      try {
        co_await r->start(path, mode);
        race->startedAt = clock::now();
        if (race->outcome == 0) race->outcome = 1;
        if (race->outcome == 3) {  // too late: nobody records
          const auto made = co_await r->stop();
          if (made) dropFile(*made);
        }
      } catch (const std::exception& e) {
        if (race->outcome == 0) {
          race->outcome = 2;
          race->error = QString::fromUtf8(e.what());
        }
      }
      if (race->gate) {
        race->gate->stop();
        Q_EMIT race->gate->timeout();
      }
    }(recorder, path, mode, race));
    if (race->outcome == 0) co_await qCoro(race->gate.data(), &Timer::timeout);
    if (race->outcome == 0 || (race->outcome == 1 && race->startedAt - began > kStartLimitMs)) {
      if (race->outcome == 1)
        detached([](std::shared_ptr<VoiceRecorder> r) -> QCoro::Task<> {
          const auto made = co_await r->stop();
          if (made) dropFile(*made);
        }(recorder));
      race->outcome = 3;
    }
    delete race->gate.data();
    if (!self) co_return;
    if (race->outcome == 3) {
      _error = tr("The microphone did not start");
      _rebuild();
      co_return;
    }
    if (race->outcome == 2) {
      _error = race->error;
      _rebuild();
      co_return;
    }
    if (_finished) co_return;
    _recording = true;
    _startedAt = clock::now();
    detached(Haptics::play(Feel::press));
    _amplitude = connect(recorder.get(), &VoiceRecorder::level, this, [this](double dbfs) {
      const double level = VoiceRecorder::levelOf(dbfs);
      _levels << level;
      _controller.level.set(level);
    });
    _tick.start(100);
    _rebuild();
  } catch (const std::exception& e) {
    if (!self) co_return;
    _error = QString::fromUtf8(e.what());
    _rebuild();
  }
}

QCoro::Task<std::optional<VoiceRecording>> VoiceRecorderBar::_stopRecorder() {
  _tick.stop();
  disconnect(_amplitude);
  if (_recording && !_stoppedAt) _stoppedAt = clock::now();
  const qint64 elapsed = _recording ? *_stoppedAt - _startedAt : 0;
  const QList<double> levels = _levels;
  const bool started = _recording;
  auto recorder = _recorder;
  std::optional<QString> path;
  try {
    path = co_await recorder->stop();
  } catch (...) {
    path.reset();
  }
  audio_session::set(audio_session::kPlayback);
  if (!path || path->isEmpty() || !started || elapsed < kShortestMs) {
    if (path) dropFile(*path);  // a recording not sent is not kept
    co_return std::nullopt;
  }
  co_return VoiceRecording{*path, elapsed, media::encodeWaveform(levels)};
}

QCoro::Task<> VoiceRecorderBar::_stopToListen() {
  if (_result || _finished) co_return;
  QPointer<VoiceRecorderBar> self(this);
  const std::optional<VoiceRecording> r = co_await _stopRecorder();
  if (!self || _finished) co_return;
  if (!r) {
    _finished = true;
    auto cancel = _onCancel;
    if (cancel) cancel();
    co_return;
  }
  detached(Haptics::play(Feel::select));
  _result = r;
  _rebuild();
}

QCoro::Task<> VoiceRecorderBar::_finish(bool send) {
  if (_finished) co_return;
  _finished = true;
  QPointer<VoiceRecorderBar> self(this);
  auto done = _onDone;
  auto cancel = _onCancel;
  if (_preview) {
    try {
      co_await _preview->stop();
    } catch (...) {
    }
  }
  std::optional<VoiceRecording> rec = self ? _result : std::nullopt;
  const bool hadError = self && _error.has_value();
  if (self && !rec) rec = co_await _stopRecorder();
  if (send && !hadError && rec) {
    if (done) done(*rec);
    co_return;
  }
  if (rec) dropFile(rec->path);
  detached(Haptics::play(send ? Feel::release : Feel::delete_));
  if (cancel) cancel();
}

QCoro::Task<> VoiceRecorderBar::_togglePlay() {
  if (!_result) co_return;
  QPointer<VoiceRecorderBar> self(this);
  if (!_preview) {
    _preview = _controller.makePlayer ? _controller.makePlayer() : makeMediaPlayer();
    connect(_preview.get(), &AudioPlayer::positionChanged, this, [this](qint64 ms) {
      _previewPosition = ms;
      _field->update();
    });
    connect(_preview.get(), &AudioPlayer::stateChanged, this, [this](bool playing, bool completed) {
      if (completed) {
        _preview->pause();
        _preview->seek(0);
      }
      _previewPlaying = playing && !completed;
      _field->update();
    });
    try {
      co_await _preview->open(_result->path);
    } catch (const std::exception& e) {
      qDebug().noquote() << "voice: " + QString::fromUtf8(e.what());
      co_return;
    }
    if (!self) co_return;
  }
  if (_previewPlaying)
    _preview->pause();
  else
    _preview->play();
}

}  // namespace lk
