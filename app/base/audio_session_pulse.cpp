// The sound server's device watch of base/audio_session.h on libpulse, built
// into liblk_media.so.

#include "base/audio_session.h"

#include <QMetaObject>

#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>
#include <type_traits>

namespace lk::audio_session {

namespace {

// The sound server's default devices, followed on libpulse's own thread; a
// change is handed to the UI thread as Events::routeChanged. (Qt 6.4's
// QMediaDevices neither signals nor updates a new default device here.)
class PulseWatch {
 public:
  PulseWatch() = default;
  PulseWatch(const PulseWatch&) = delete;
  PulseWatch& operator=(const PulseWatch&) = delete;
  ~PulseWatch() {
    std::lock_guard life(_life);
    close();
  }

  void open() {
    // A listing in progress holds the connection: the next open retries.
    std::unique_lock life(_life, std::try_to_lock);
    if (!life || (_loop && !_dead)) return;
    close();
    _dead = false;
    _ready = false;
    {
      std::lock_guard lock(_m);
      _known = false;
      _output.clear();
      _input.clear();
    }
    _loop = pa_threaded_mainloop_new();
    if (!_loop) {
      _dead = true;
      return;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Larkspur");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.larkspur.Larkspur");
    _context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(_loop), "Larkspur", props);
    pa_proplist_free(props);
    if (!_context) {
      _dead = true;
      return;
    }
    pa_context_set_state_callback(_context, &PulseWatch::onState, this);
    pa_context_set_subscribe_callback(_context, &PulseWatch::onEvent, this);
    if (pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(_loop) < 0)
      _dead = true;
  }

  bool ready() const { return _ready && !_dead; }

  // The server's sinks and sources, asked on this watch's connection; false
  // without a connection, or when the server does not answer all of it.
  bool list(QList<SoundDevice>* out) {
    std::lock_guard life(_life);
    if (!_loop || !_context || _dead) return false;
    pa_threaded_mainloop_lock(_loop);
    bool answered = connected();
    Listing listing{_loop, {}};
    if (answered)
      answered = run(pa_context_get_server_info(_context, &PulseWatch::onDefaults, &listing)) &&
                 run(pa_context_get_sink_info_list(_context, &PulseWatch::onDevice<pa_sink_info>, &listing)) &&
                 run(pa_context_get_source_info_list(_context, &PulseWatch::onDevice<pa_source_info>, &listing));
    pa_threaded_mainloop_unlock(_loop);
    if (!answered || listing.failed) return false;
    for (SoundDevice& d : listing.devices)
      d.isDefault = d.name == (d.input ? listing.defaultSource : listing.defaultSink);
    *out = std::move(listing.devices);
    return true;
  }
  QByteArray output() const {
    std::lock_guard lock(_m);
    return _output;
  }
  QByteArray input() const {
    std::lock_guard lock(_m);
    return _input;
  }

 private:
  struct Listing {
    pa_threaded_mainloop* loop;
    QList<SoundDevice> devices;
    QByteArray defaultSink;
    QByteArray defaultSource;
    bool failed = false;  // a list ended in an error
  };

  // Under the loop's lock: waits while the context connects.
  bool connected() {
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(_context);
      if (state == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(state)) return false;
      pa_threaded_mainloop_wait(_loop);
    }
  }

  // Under the loop's lock: waits for the operation's end; false when the
  // connection failed meanwhile.
  bool run(pa_operation* o) {
    if (!o) return false;
    bool good = true;
    while (pa_operation_get_state(o) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(_context))) {
        pa_operation_cancel(o);
        good = false;
        break;
      }
      pa_threaded_mainloop_wait(_loop);
    }
    good = good && pa_operation_get_state(o) == PA_OPERATION_DONE;
    pa_operation_unref(o);
    return good;
  }

  static void onDefaults(pa_context*, const pa_server_info* info, void* data) {
    auto* l = static_cast<Listing*>(data);
    if (info) {
      l->defaultSink = info->default_sink_name ? info->default_sink_name : "";
      l->defaultSource = info->default_source_name ? info->default_source_name : "";
    }
    pa_threaded_mainloop_signal(l->loop, 0);
  }

  // One sink or source of a list, or its end.
  template <typename Info>
  static void onDevice(pa_context*, const Info* info, int eol, void* data) {
    auto* l = static_cast<Listing*>(data);
    if (eol != 0 || !info) {
      l->failed = l->failed || eol < 0;
      pa_threaded_mainloop_signal(l->loop, 0);
      return;
    }
    constexpr bool input = std::is_same_v<Info, pa_source_info>;
    bool monitor = false;
    if constexpr (input) monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    l->devices.append({QByteArray(info->name ? info->name : ""),
                       QString::fromUtf8(info->description ? info->description : ""), input, monitor});
  }

  // Under _life.
  void close() {
    if (_loop) pa_threaded_mainloop_stop(_loop);
    if (_context) {
      pa_context_set_state_callback(_context, nullptr, nullptr);
      pa_context_set_subscribe_callback(_context, nullptr, nullptr);
      pa_context_disconnect(_context);
      pa_context_unref(_context);
      _context = nullptr;
    }
    if (_loop) pa_threaded_mainloop_free(_loop);
    _loop = nullptr;
    _ready = false;
  }

  static void onState(pa_context* c, void* self) {
    auto* w = static_cast<PulseWatch*>(self);
    pa_threaded_mainloop_signal(w->_loop, 0);  // a listing may wait for the connection
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                 PA_SUBSCRIPTION_MASK_SOURCE);
        if (pa_operation* o = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(o);
        w->askServer(c);
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        w->_ready = false;
        w->_dead = true;
        break;
      default:
        break;
    }
  }

  static void onEvent(pa_context* c, pa_subscription_event_type_t, uint32_t, void* self) {
    // A new default, or a device gone (the server then picks another default).
    static_cast<PulseWatch*>(self)->askServer(c);
  }

  void askServer(pa_context* c) {
    if (pa_operation* o = pa_context_get_server_info(c, &PulseWatch::onServer, this)) pa_operation_unref(o);
  }

  static void onServer(pa_context*, const pa_server_info* info, void* self) {
    if (!info) return;
    auto* w = static_cast<PulseWatch*>(self);
    const QByteArray output(info->default_sink_name ? info->default_sink_name : "");
    const QByteArray input(info->default_source_name ? info->default_source_name : "");
    bool outputMoved = false;
    bool inputMoved = false;
    {
      std::lock_guard lock(w->_m);
      if (w->_known) {
        outputMoved = output != w->_output;
        inputMoved = input != w->_input;
      }
      w->_known = true;
      w->_output = output;
      w->_input = input;
    }
    w->_ready = true;
    for (const auto& [moved, route] : {std::pair{outputMoved, Route::output}, {inputMoved, Route::input}}) {
      if (!moved) continue;
      QMetaObject::invokeMethod(
          &events(), [r = route] { reportRouteChange(r); }, Qt::QueuedConnection);
    }
  }

  std::mutex _life;  // open, close and listings
  pa_threaded_mainloop* _loop = nullptr;
  pa_context* _context = nullptr;
  mutable std::mutex _m;
  bool _known = false;
  QByteArray _output;
  QByteArray _input;
  std::atomic<bool> _ready{false};
  std::atomic<bool> _dead{false};
};

PulseWatch& pulse() {
  static PulseWatch watch;
  return watch;
}

}  // namespace

}  // namespace lk::audio_session

// The exports App resolves (base/audio_session.cpp).
extern "C" {

__attribute__((visibility("default"))) void lk_media_watch_open() {
  lk::audio_session::pulse().open();
}

__attribute__((visibility("default"))) bool lk_media_watch_ready() {
  return lk::audio_session::pulse().ready();
}

__attribute__((visibility("default"))) void lk_media_watch_devices(QByteArray* output, QByteArray* input) {
  *output = lk::audio_session::pulse().output();
  *input = lk::audio_session::pulse().input();
}

__attribute__((visibility("default"))) bool lk_media_watch_list(QList<lk::audio_session::SoundDevice>* out) {
  return lk::audio_session::pulse().list(out);
}

}  // extern "C"
