// The GStreamer voice recorder, in liblk_gst.so beside the call engine: App
// reaches it through makeMicRecorder and makeGstRecorder (media/voice_recorder.cpp).

#include "media/voice_recorder.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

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
#include "base/gst_support.h"
#include "base/platform.h"
#include "kit/completer.h"
#include "kit/media.h"

namespace lk {

namespace {

using gst_support::hasElement;
using gst_support::textOf;

// An element not yet in a bin (its reference still floating) given up.
void dropFloating(GstElement* element) {
  // Sinking turns the floating reference into an owned one, which the unref then gives back, so an
  // element no bin has taken is freed.
  gst_object_unref(gst_object_ref_sink(element));
}

// Not every device class has this property, and g_object_get warns on an unknown one, so the class
// is asked first. An empty result matches nothing, as the caller compares names only when the
// wanted one is not empty.
QByteArray internalName(GstDevice* device) {
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) return {};
  gchar* name = nullptr;
  g_object_get(device, "internal-name", &name, nullptr);
  const QByteArray out(name ? name : "");
  // g_object_get hands out a copy of a string property, so it is freed here once QByteArray has
  // its own.
  g_free(name);
  return out;
}

// The sound server's default input (as the route watch last heard it, else as
// the server lists it) when it is no monitor of an output, else the first input
// that is none; nullptr without one.
GstElement* serverMicrophone(const QList<audio_session::SoundDevice>& devices, const QByteArray& wanted) {
  const audio_session::SoundDevice* chosen = nullptr;
  int rank = 0;  // 1 any input, 2 the listing's default, 3 the watch's default
  for (const audio_session::SoundDevice& d : devices) {
    // Monitors are left out before any ranking, so a default that is itself a monitor cannot win
    // and a real input takes its place.
    if (!d.input || d.monitor) continue;
    const int r = !wanted.isEmpty() && d.name == wanted ? 3 : d.isDefault ? 2 : 1;
    // Strictly greater, so the first of equals stays. Inputs A (plain), B (the listing's default)
    // and C (the wanted name) rank 1, 2, 3 and C wins; without a wanted name and a listed default
    // all rank 1 and A stays.
    if (r > rank) {
      chosen = &d;
      rank = r;
    }
  }
  if (!chosen) return nullptr;
  GstElement* source = gst_element_factory_make("pulsesrc", "microphone");
  if (source) g_object_set(source, "device", chosen->name.constData(), nullptr);
  return source;
}

// The default microphone: the sound server's (above) when one answers, else
// one of GStreamer's device providers', chosen the same way; nullptr without one.
GstElement* microphone() {
  const QByteArray wanted = audio_session::defaultInput();
  // A server that answers settles the matter: with an empty list, or monitors only, the result is
  // nullptr and the device providers below are not asked.
  if (const auto devices = audio_session::soundDevices()) return serverMicrophone(*devices, wanted);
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
      // The properties are freed right after, and kind points into them, so the comparison has to
      // be done before that.
      const bool monitorOfOutput = kind && std::strcmp(kind, "monitor") == 0;
      if (props) gst_structure_free(props);
      if (monitorOfOutput) continue;
      const int r = !wanted.isEmpty() && internalName(device) == wanted ? 3 : isDefault ? 2 : 1;
      if (r > rank) {
        chosen = device;
        rank = r;
      }
    }
    // chosen is borrowed from the list, so the element is made before the list and its device
    // references are freed.
    if (chosen) made = gst_device_create_element(chosen, "microphone");
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
  }
  gst_object_unref(monitor);
  return made;
}

// Everything after the source, as a gst-launch description.
QString chainOf(RecordMode mode) {
  // The interval is in nanoseconds: 80000000 is 80 ms, the pace the level signal promises. The
  // element posts its reports on the bus, where onBus picks them up.
  const QString level = QStringLiteral("level name=level interval=80000000 post-messages=true");
  if (mode == RecordMode::radio)
    return QStringLiteral(
               "audioconvert ! audioresample ! "
               "audio/x-raw,format=S16LE,layout=interleaved,rate=16000,channels=1 ! ") +
           level + QStringLiteral(" ! wavenc ! filesink name=sink");
  // The chain opens with audioconvert and audioresample, so the source may deliver another format
  // or rate than the fixed caps further on ask for.
  QString chain = QStringLiteral("audioconvert ! audioresample ! ");
  // webrtcdsp takes 48 kHz (not 44.1); without it the voice goes untreated.
  if (hasElement("webrtcdsp"))
    chain += QStringLiteral(
        "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1 ! "
        "webrtcdsp echo-cancel=false gain-control=true noise-suppression=true ! audioconvert ! audioresample "
        "! ");
  else
    qDebug().noquote() << "voice: no webrtcdsp here; recording without gain control and noise suppression";
  // The first encoder present is taken: voaacenc, avenc_aac, then fdkaacenc. With none of them the
  // description still names voaacenc, so parsing reports an error and start() throws.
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

// One GStreamer pipeline per recording. What its threads report reaches the UI
// thread through the relay, which forgets the recorder when it goes.
class GstRecorder : public VoiceRecorder {
 public:
  // Longest wait for the pipeline to reach PLAYING; after it start() fails with a message of its
  // own instead of hanging on a silent device.
  static constexpr auto kStartWait = std::chrono::seconds(10);
  // Longest wait for EOS to reach the file sink; after it stop() counts the recording as not ended
  // and gives none.
  static constexpr auto kEndWait = std::chrono::seconds(5);

  explicit GstRecorder(QString source) : _source(std::move(source)) {}
  ~GstRecorder() override { _teardown(); }

  QCoro::Task<bool> permission() override { co_return true; }  // Qt 6.4 asks none here

  QCoro::Task<> start(QString path, RecordMode mode) override {
    gst_support::init();
    audio_session::watchRoutes();
    // _pipeline is set from its creation until _teardown(), so this also refuses a second start
    // while the first is still waiting or a stop is under way.
    if (_pipeline) throw std::runtime_error("the microphone is already recording");
    GstElement* source = nullptr;
    if (_source.isEmpty()) {
      source = microphone();
      if (!source) throw std::runtime_error(kNoMicrophone);
    } else {
      GError* error = nullptr;
      // TRUE gives the bin ghost pads for its unlinked ends, so a description of several elements
      // links to the chain like a single one.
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
    // The lookup returns a new reference, hence the unref after the location is set. The name
    // comes from "filesink name=sink" in chainOf, and both modes must keep it.
    GstElement* sink = gst_bin_get_by_name(GST_BIN(chain), "sink");
    g_object_set(sink, "location", QFile::encodeName(path).constData(), nullptr);
    gst_object_unref(sink);

    _pipeline = gst_pipeline_new("voice-recorder");
    // The pipeline takes over the floating references here. Before this line a failure has to drop
    // source and chain by hand; after it _teardown() frees them with the pipeline.
    gst_bin_add_many(GST_BIN(_pipeline), source, chain, nullptr);
    if (!gst_element_link(source, chain)) {
      _teardown();
      throw std::runtime_error("the microphone gives no sound the recorder takes");
    }
    // Each recording gets a fresh relay, so drop starts out false and messages still coming from
    // an earlier pipeline find a relay without a target.
    _relay = std::make_shared<Relay>();
    _relay->target = this;
    _relay->pipeline = _pipeline;
    // Paused: the source's buffers go nowhere; events (the final EOS) still pass.
    GstPad* in = gst_element_get_static_pad(chain, "sink");
    // The probe owns a heap copy of the shared pointer, deleted by its destroy callback, so the
    // relay outlives this recorder for as long as a streaming thread may still run the probe.
    gst_pad_add_probe(
        in, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
          return (*static_cast<std::shared_ptr<Relay>*>(data))->drop ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<Relay>(_relay),
        [](gpointer data) { delete static_cast<std::shared_ptr<Relay>*>(data); });
    gst_object_unref(in);
    GstBus* bus = gst_element_get_bus(_pipeline);
    // Set before the state change below, so that neither an early error nor the change to PLAYING
    // is missed.
    gst_bus_set_sync_handler(bus, &GstRecorder::onBus, new std::shared_ptr<Relay>(_relay),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Relay>*>(data); });
    gst_object_unref(bus);

    _path = path;
    _phase = Phase::starting;
    _started = Completer<QString>();
    // The copy shares its result with _started, which the bus messages complete. The timer holds
    // this copy too, so firing late it touches this attempt and not the completer of a later
    // start.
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
    // An empty text means PLAYING was reached; anything else is the reason for the failure. The
    // teardown comes first so that the sink has closed the file before it is removed.
    if (!failure.isEmpty()) {
      _teardown();
      QFile::remove(path);
      throw std::runtime_error(failure.toStdString());
    }
    // Only from here do level reports go out and pauses take effect; _onLevel and _pause both ask
    // for this phase.
    _phase = Phase::recording;
    auto& session = audio_session::events();
    _listening << connect(&session, &audio_session::Events::interrupted, this,
                          [this] { _pause("an interruption"); })
               << connect(&session, &audio_session::Events::routeChanged, this,
                          [this](audio_session::Route) { _pause("a change of the audio route"); });
  }

  QCoro::Task<std::optional<QString>> stop() override {
    // While start() is still waiting this gives none and leaves that start running; it does not
    // cancel it.
    if (!_pipeline || _phase == Phase::starting) co_return std::nullopt;
    // A second call during the wait for EOS sends no second one: it waits for the same result and
    // gives the same path.
    if (_phase == Phase::stopping) {
      const bool ended = co_await _ended.wait();
      co_return ended ? std::optional<QString>(_path) : std::nullopt;
    }
    // Set before the first co_await, since other calls can run during the wait and must see that a
    // stop is under way.
    _phase = Phase::stopping;
    _unlisten();
    const QString path = _path;
    bool ended = false;
    // After an error there is no point in waiting for EOS, so the stop goes straight to the
    // cleanup and gives none.
    if (!_failed) {
      _ended = Completer<bool>();
      const Completer<bool> done = _ended;
      Timer::singleShot(kEndWait, this, [done] { done.complete(false); });
      // The muxer writes its index (mp4mux) or sizes (wavenc) on EOS: awaited before NULL.
      gst_element_send_event(_pipeline, gst_event_new_eos());
      ended = co_await done.wait();
    }
    _ended.complete(ended);
    // Going to NULL closes the file, so its size is looked at only afterwards.
    _teardown();
    const QFileInfo file(path);
    // A file counts only when EOS came through in time and something was written; otherwise the
    // remains are deleted.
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

  // Shared by the recorder, the pad probe and the bus handler. The mutex guards target, which
  // GStreamer threads read while the UI thread may clear it; drop is atomic because the probe
  // reads it for each buffer without the lock.
  struct Relay {
    std::mutex m;
    GstRecorder* target = nullptr;
    GstElement* pipeline = nullptr;
    std::atomic<bool> drop{false};
    // The lock is held while the call is queued: the destructor has to pass clear() first, so the
    // target cannot vanish between the check and invokeMethod. A call still queued when the
    // recorder goes is discarded by Qt, as the recorder is its context object.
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

  // Runs on whichever thread posts the message, often a streaming one, so it touches no recorder
  // state itself and only posts closures to the UI thread.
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
        // Each element reports its own state changes; only the pipeline's own means that the whole
        // chain is running. The pointer serves for comparison and is not dereferenced.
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
        // Stays NaN when the report holds no peak value, and is passed on like that. The array has
        // one entry per channel, and the sound is mono here, so the first is enough.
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
    // A dropped message is the handler's to free; it holds its element.
    gst_message_unref(msg);
    // Everything is dropped after handling, so nothing piles up on the bus and no main loop has to
    // read it.
    return GST_BUS_DROP;
  }

  // Completes both waits, as the error may come while start() waits for PLAYING or while stop()
  // waits for EOS.
  void _onError(const QString& text) {
    qDebug().noquote() << "voice: " + text;
    _failed = true;
    _started.complete(text);
    _ended.complete(false);
  }

  void _onLevel(double dbfs) {
    // Checked again on the UI thread: a report queued just before a pause or a stop arrives after
    // it and must not be shown.
    if (_phase == Phase::recording && !paused()) Q_EMIT level(dbfs);
  }

  void _pause(const char* why) {
    // The pause goes one way: drop is not set back within a recording, so a second interruption
    // changes nothing and pausedChanged comes at most once per recording.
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
    // May run at any stage and more than once: after a failed link, a failed start, a stop, and
    // again from the destructor.
    _unlisten();
    // Cleared before the state change, so whatever the pipeline posts while shutting down no
    // longer reaches the recorder.
    if (_relay) _relay->clear();
    if (_pipeline) {
      // An element must be in NULL before its last reference goes; this also ends the streaming
      // threads and closes the file.
      gst_element_set_state(_pipeline, GST_STATE_NULL);
      gst_object_unref(_pipeline);
      _pipeline = nullptr;
    }
    _phase = Phase::idle;
  }

  QString _source;
  QString _path;
  // Owned; set only between start() and _teardown(), and its being null is what allows the next
  // start.
  GstElement* _pipeline = nullptr;
  std::shared_ptr<Relay> _relay;
  Phase _phase = Phase::idle;
  bool _failed = false;
  Completer<QString> _started;
  Completer<bool> _ended;
  QList<QMetaObject::Connection> _listening;
};

}  // namespace

}  // namespace lk

// The export App resolves: a recorder of `source` (a gst-launch description;
// empty: the microphone) into `out`.
extern "C" __attribute__((visibility("default"))) void lk_gst_make_recorder(
    const QString* source, std::shared_ptr<lk::VoiceRecorder>* out) {
  *out = std::make_shared<lk::GstRecorder>(*source);
}
