/*
 * Implements the WebRTC interfaces on one GStreamer pipeline per engine. getUserMedia() builds
 * capture chains that end in a tee; a negotiated sender puts an encoder branch between that tee
 * and a sink pad of its peer's webrtcbin, and received media runs through a decoding chain to a
 * track's frames or to the shared playback mixer. Negotiation calls are coroutines that wait for a
 * webrtcbin promise and resume on the UI thread. Streaming threads reach a peer's UI-side state
 * through its anchor, while onPad() links media at once under a lock. Tracks and peers hold the
 * engine by plain pointer.
 */
#include "calls/rtc_gst.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cmath>
#include <coroutine>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <qcoro/qcorofuture.h>

#include "base/audio_session.h"
#include "base/clock.h"
#include "base/gst_support.h"
#include "base/workers.h"

namespace lk::rtc {

namespace {

constexpr qint64 kSilenceLimitMs = 30'000;  // RFC 7675: no RTP or RTCP for this long
// In bit/s, like the audio value below; Sender::apply() takes them when the encoding names no
// maxBitrate.
constexpr int kDefaultVideoBitrate = 800'000;
constexpr int kDefaultAudioBitrate = 32'000;
constexpr int kMaxFramerate = 30;
// In nanoseconds: 100 ms, so a level element reports ten times a second.
constexpr int kLevelIntervalNs = 100'000'000;
// A sender's chain that fails again restarts no sooner than this after its last restart.
constexpr qint64 kRestartGapMs = 1'000;

void initGst() {
  gst_support::init();
}

// Elements made here and not yet finalized.
std::atomic<int> gLiveElements{0};

// A new element with string-parsed properties; throws when the factory is missing.
GstElement* make(const char* factory, std::initializer_list<std::pair<const char*, const char*>> props = {}) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (!e) throw std::runtime_error(std::string("missing GStreamer element ") + factory);
  ++gLiveElements;
  // The weak reference fires when the element is finalized, so the count falls whoever drops the
  // last reference, be it a bin, a peer or an error path.
  g_object_weak_ref(
      G_OBJECT(e), [](gpointer, GObject*) { --gLiveElements; }, nullptr);
  // The values are parsed from text into the property's own type, which lets enums be written by
  // their nicknames, such as "downstream" for a queue's leak.
  for (const auto& [k, v] : props)
    gst_util_set_object_arg(G_OBJECT(e), k, v);
  return e;
}

GstCaps* capsOf(const QString& text) {
  return gst_caps_from_string(text.toUtf8().constData());
}

// The property keeps its own reference of the caps, so the one made here is released.
void setCaps(gpointer e, const char* prop, const QString& text) {
  GstCaps* c = capsOf(text);
  g_object_set(e, prop, c, nullptr);
  gst_caps_unref(c);
}

// Runs fn on the UI thread, while the anchor's object lives.
struct Anchor {
  // Makes post() and clear() exclude each other: once clear() has returned, nothing more is
  // queued. A call queued before that can still run while the object lives, which is why the
  // posted functions look at obj and closed again.
  std::mutex m;
  QObject* obj = nullptr;
  void post(std::function<void()> fn) {
    std::lock_guard lock(m);
    // Queued even when called from the UI thread, so fn does not run inside the GStreamer callback
    // that posted it.
    if (obj) QMetaObject::invokeMethod(obj, std::move(fn), Qt::QueuedConnection);
  }
  void clear() {
    std::lock_guard lock(m);
    obj = nullptr;
  }
};
using AnchorPtr = std::shared_ptr<Anchor>;

// Carries a shared_ptr through a C user-data pointer: boxed() puts a copy on the heap, unbox()
// refers to it, and unboxed() is the destroy notify that deletes it. Each box needs exactly one
// unboxed() of the same T.
template <typename T>
gpointer boxed(std::shared_ptr<T> p) {
  return new std::shared_ptr<T>(std::move(p));
}
template <typename T>
void unboxed(gpointer p) {
  delete static_cast<std::shared_ptr<T>*>(p);
}
template <typename T>
std::shared_ptr<T>& unbox(gpointer p) {
  return *static_cast<std::shared_ptr<T>*>(p);
}

// A promise reply awaited on the UI thread.
struct PromiseState {
  // Set when the coroutine suspends, and resumed by the queued call of promiseFor().
  std::coroutine_handle<> handle;
  GstStructure* reply = nullptr;
  QString error;
  ~PromiseState() {
    if (reply) gst_structure_free(reply);
  }
};

// Promises made and not yet finalized.
std::atomic<int> gLivePromises{0};

// Lives as long as the promise's change function, so its count shows promises that webrtcbin still
// holds.
struct PromiseData {
  std::shared_ptr<PromiseState> state;
  PromiseData(std::shared_ptr<PromiseState> s) : state(std::move(s)) { ++gLivePromises; }
  ~PromiseData() { --gLivePromises; }
};

// The caller's reference of a promise, released once when this goes: at the
// end of the statement that hands it to webrtcbin, which keeps its own.
struct OwnedPromise {
  GstPromise* promise;
  explicit OwnedPromise(GstPromise* p) : promise(p) {}
  OwnedPromise(const OwnedPromise&) = delete;
  OwnedPromise& operator=(const OwnedPromise&) = delete;
  ~OwnedPromise() { gst_promise_unref(promise); }
  GstPromise* get() const { return promise; }
};

// Makes a promise whose outcome lands in state. The change function runs on whichever thread
// settles the promise; it fills in either reply or error and then queues the resume on the UI
// thread. Callers emit the signal and await within the same turn of the UI thread, so the handle
// is stored before the queued resume can run.
OwnedPromise promiseFor(const std::shared_ptr<PromiseState>& state) {
  return OwnedPromise(gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto st = static_cast<PromiseData*>(data)->state;
        // The result is already settled when the change function runs, so this wait only reads it.
        // An interrupted or expired promise counts as an error too.
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
          st->error = QStringLiteral("interrupted");
        } else if (const GstStructure* r = gst_promise_get_reply(promise)) {
          GError* err = nullptr;
          // webrtcbin refuses a request by replying with an "error" field, so a reply alone does
          // not mean success.
          if (gst_structure_has_field(r, "error")) {
            gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
            st->error = err ? QString::fromUtf8(err->message) : QStringLiteral("failed");
            if (err) g_error_free(err);
          } else {
            // The reply belongs to the promise and goes with it; the waiting coroutine reads this
            // copy later.
            st->reply = gst_structure_copy(r);
          }
        }
        // Posted to the application and not to the peer's anchor: a peer closed meanwhile must
        // still have its coroutine resumed, or the frame and the reference to the peer it holds
        // would stay for good.
        QMetaObject::invokeMethod(
            qApp, [st] { st->handle.resume(); }, Qt::QueuedConnection);
      },
      new PromiseData(state), [](gpointer data) { delete static_cast<PromiseData*>(data); }));
}

// Refers to the caller's state: g++ 12 destroys a temporary inside co_await twice,
// which a shared_ptr member would pay for with a reference.
struct PromiseAwait {
  const std::shared_ptr<PromiseState>& state;
  // The coroutine suspends in each case, even if the promise is settled by now, because the resume
  // comes as a queued call and must find it suspended.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { state->handle = h; }
  std::shared_ptr<PromiseState> await_resume() noexcept { return state; }
};

struct Level {
  // RMS amplitude from 0 to 1. The bus handler writes it on a streaming thread and stats() reads
  // it on the UI thread, hence the atomic.
  std::atomic<double> linear{0};
};

// Takes the level of its element's messages.
void attachLevel(GstElement* level, const std::shared_ptr<Level>& out) {
  // The element owns the box, so the level stays valid for messages that arrive after the track
  // has gone.
  g_object_set_data_full(G_OBJECT(level), "lk-level", boxed(out), unboxed<Level>);
}

// Frames of one appsink, handed to a track on the UI thread.
struct FrameRelay {
  // Guards track. A track detaches itself in its destructor or in stop(), and the lock makes that
  // wait while onSample() is using the pointer.
  std::mutex m;
  MediaTrack* track = nullptr;
  // Frames queued for the UI thread and not yet delivered.
  std::atomic<int> inFlight{0};
  void attach(MediaTrack* t) {
    std::lock_guard lock(m);
    track = t;
  }
};

// Runs on the sink's streaming thread: pulls the sample, copies its picture into a QImage and
// queues it for the track. Errors in a single frame are swallowed with GST_FLOW_OK, since another
// result would stop the chain.
GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
  auto& relay = unbox<FrameRelay>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  // With two frames still waiting for the UI thread this one is thrown away, so a busy interface
  // does not collect a growing pile of full pictures.
  if (relay->inFlight.load() < 2) {
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    if (buffer && caps && gst_video_info_from_caps(&info, caps) &&
        GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_RGBA) {
      int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
      // A buffer with video meta may be padded differently from what the caps suggest, so the row
      // length in the meta wins.
      if (GstVideoMeta* meta = gst_buffer_get_video_meta(buffer)) stride = meta->stride[0];
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // The image holds its own copy of the pixels, which is what allows the unmap on the next
        // line.
        QImage image = gst::frameImage(map.data, qsizetype(map.size), GST_VIDEO_INFO_WIDTH(&info),
                                       GST_VIDEO_INFO_HEIGHT(&info), stride);
        gst_buffer_unmap(buffer, &map);
        if (!image.isNull()) {
          // Held while the call is queued, because the track pointer is valid only until
          // attach(nullptr) gets the lock.
          std::lock_guard lock(relay->m);
          if (relay->track) {
            relay->inFlight++;
            std::shared_ptr<FrameRelay> r = relay;
            QPointer<MediaTrack> t = relay->track;
            QMetaObject::invokeMethod(
                relay->track,
                [r, t, image] {
                  r->inFlight--;
                  // The guarded pointer covers a track destroyed between the queuing and this
                  // call.
                  if (t) emit t->frame(image);
                },
                Qt::QueuedConnection);
          }
        }
      }
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

GstElement* makeAppsink(const std::shared_ptr<FrameRelay>& relay) {
  // At most two pictures wait in the sink and older ones are dropped for newer; without clock sync
  // they are handed over as soon as they are decoded.
  GstElement* sink = make("appsink", {{"max-buffers", "2"}, {"drop", "true"}, {"sync", "false"}});
  setCaps(sink, "caps", QStringLiteral("video/x-raw,format=RGBA"));
  GstAppSinkCallbacks cb{};
  cb.new_sample = onSample;
  // The sink takes over the box and frees it with its callbacks, so the relay lives at least as
  // long as the sink can call onSample().
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, boxed(relay), unboxed<FrameRelay>);
  return sink;
}

// One codec we can encode and decode. pt is the payload type used in our own offers; as answerer
// we use the number the peer's offer gave instead.
struct VideoCodec {
  const char* name;  // encoding name
  const char* mime;
  int pt;
  const char* fmtp;
};
// The order matters: it is the order of an offer without preferences and that of
// senderCapabilities().
const VideoCodec kVideoCodecs[] = {
    {"VP8", "video/VP8", 96, ""},
    {"VP9", "video/VP9", 98, ""},
    {"H264", "video/H264", 102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
};
constexpr int kOpusPt = 111;

// Ignores case and returns null for a codec outside the table. Callers that dereference the result
// at once pass names that have already been through this lookup.
const VideoCodec* videoCodecByName(const QString& name) {
  for (const auto& c : kVideoCodecs)
    if (name.compare(QLatin1String(c.name), Qt::CaseInsensitive) == 0) return &c;
  return nullptr;
}

// The RTP caps of one codec under one payload type: VP8 with 96 gives encoding-name VP8,
// clock-rate 90000 and payload 96. They serve both as codec preferences and as the caps a branch
// presents to webrtcbin.
QString videoRtpCaps(const VideoCodec& c, int pt) {
  QString s = QStringLiteral(
                  "application/"
                  "x-rtp,media=(string)video,encoding-name=(string)%1,clock-rate=(int)90000,payload=(int)%2")
                  .arg(QLatin1String(c.name))
                  .arg(pt);
  // The same profile and packetization mode that firstKnown() demands of a remote H264 format.
  if (QLatin1String(c.name) == QLatin1String("H264"))
    s += QStringLiteral(
        ",profile-level-id=(string)42e01f,packetization-mode=(string)1,level-asymmetry-allowed=(string)1");
  return s;
}

// RTP signals Opus as 48000 Hz with two channels whatever is encoded, so this stands beside the
// mono sound of kRawAudio.
QString opusRtpCaps(int pt) {
  return QStringLiteral(
             "application/x-rtp,media=(string)audio,encoding-name=(string)OPUS,clock-rate=(int)48000,"
             "encoding-params=(string)2,payload=(int)%1")
      .arg(pt);
}

// The one raw format of the microphone, the Opus encoder input, received sound and the mixer, so
// the pieces link without further agreement. Mono also means that the first value of a level
// message covers the whole signal.
const char* kRawAudio = "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";

// One m-line of an SDP text: its media, formats and attribute lines.
struct MLine {
  QString media;
  QStringList formats;
  // Empty when the m-line has no mid attribute.
  QString mid;
  QStringList attributes;
  // The first format we can send, with its encoding name; -1 without one.
  std::pair<int, QString> firstKnown() const {
    // The formats are tried in the peer's order of preference. With formats 97 and 96, where 97 is
    // mapped to rtx/90000 and 96 to VP8/90000, 97 is passed over and the result is {96, "VP8"}.
    for (const QString& f : formats) {
      // The closing space keeps format 9 from matching the line of format 96.
      const QString prefix = QStringLiteral("rtpmap:") + f + QLatin1Char(' ');
      for (const QString& a : attributes) {
        if (!a.startsWith(prefix)) continue;
        const QString enc = a.mid(prefix.size()).section(QLatin1Char('/'), 0, 0);
        if (media == QLatin1String("audio") && enc.compare(QLatin1String("opus"), Qt::CaseInsensitive) == 0)
          return {f.toInt(), QStringLiteral("OPUS")};
        if (media == QLatin1String("video")) {
          const VideoCodec* c = videoCodecByName(enc);
          if (!c) continue;
          // One m-line often lists H264 several times with different profiles, so a match by name
          // is not enough; other profiles or modes fall through to the next format.
          if (QLatin1String(c->name) == QLatin1String("H264")) {
            const QString fmtp = fmtpOf(f).toLower();
            if (!fmtp.contains(QLatin1String("42e01f")) ||
                !fmtp.contains(QLatin1String("packetization-mode=1")))
              continue;
          }
          return {f.toInt(), QLatin1String(c->name)};
        }
      }
    }
    return {-1, {}};
  }
  // The parameters of one payload type, such as "minptime=10;useinbandfec=1", or an empty string
  // when the line has none.
  QString fmtpOf(const QString& pt) const {
    const QString prefix = QStringLiteral("fmtp:") + pt + QLatin1Char(' ');
    for (const QString& a : attributes)
      if (a.startsWith(prefix)) return a.mid(prefix.size());
    return {};
  }
};

struct Sdp {
  QStringList sessionAttributes;
  QList<MLine> mlines;
};

// Parses and checks an SDP text; throws with a clear reason.
Sdp parseSdp(const QString& text) {
  // Parses the text into session attributes and m-lines. The checks run before webrtcbin sees the
  // description, so bad input ends in an exception with a readable reason.
  if (!text.startsWith(QLatin1String("v=0")))
    throw std::runtime_error("description does not parse: no v=0 line");
  // A complete description ends with a line break, so a text cut off within its last line is
  // caught here.
  if (!text.endsWith(QLatin1Char('\n'))) throw std::runtime_error("description does not parse: truncated");
  Sdp sdp;
  bool o = false, s = false, t = false;
  static const QRegularExpression lineShape(QStringLiteral("^[a-z]=.*$"));
  for (QString line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    // Both CRLF and bare LF line ends are accepted.
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    if (line.isEmpty()) continue;
    if (!lineShape.match(line).hasMatch()) throw std::runtime_error("description does not parse: bad line");
    const QChar k = line.at(0);
    const QString v = line.mid(2);
    if (k == QLatin1Char('o')) o = true;
    if (k == QLatin1Char('s')) s = true;
    if (k == QLatin1Char('t')) t = true;
    if (k == QLatin1Char('m')) {
      const QStringList parts = v.split(QLatin1Char(' '), Qt::SkipEmptyParts);
      // "audio 9 UDP/TLS/RTP/SAVPF 111" gives exactly four parts, and what follows the first three
      // is the format list. Fewer parts mean an m-line without any format.
      if (parts.size() < 4) throw std::runtime_error("description does not parse: bad m-line");
      sdp.mlines.append({parts[0], parts.mid(3), {}, {}});
    } else if (k == QLatin1Char('a')) {
      // An attribute belongs to the latest m-line; before the first one it applies to the whole
      // session.
      if (sdp.mlines.isEmpty()) {
        sdp.sessionAttributes.append(v);
      } else {
        sdp.mlines.last().attributes.append(v);
        if (v.startsWith(QLatin1String("mid:"))) sdp.mlines.last().mid = v.mid(4);
      }
    }
  }
  if (!o || !s || !t) throw std::runtime_error("description does not parse: missing o=, s= or t=");
  if (sdp.mlines.isEmpty()) throw std::runtime_error("description has no m-line");
  // ICE and DTLS attributes may stand in the session part for all m-lines or in an m-line itself,
  // so both places are searched.
  auto has = [&](const MLine& m, const char* prefix) {
    for (const QString& a : sdp.sessionAttributes + m.attributes)
      if (a.startsWith(QLatin1String(prefix))) return true;
    return false;
  };
  // One usable m-line is enough. The others stay in the result, because their positions are the
  // m-line indexes that candidates refer to.
  bool known = false;
  for (const MLine& m : sdp.mlines) {
    if (!has(m, "ice-ufrag:") || !has(m, "ice-pwd:") || !has(m, "fingerprint:"))
      throw std::runtime_error("description lacks ICE or DTLS attributes");
    if (m.firstKnown().first >= 0) known = true;
  }
  if (!known) throw std::runtime_error("description holds only unknown codecs");
  return sdp;
}

// GStreamer allocates the text, hence the g_free after the copy.
QString sdpText(const GstWebRTCSessionDescription* d) {
  gchar* t = gst_sdp_message_as_text(d->sdp);
  QString s = QString::fromUtf8(t);
  g_free(t);
  return s;
}

// Returns a description the caller must free with gst_webrtc_session_description_free(). It takes
// over the message, which is why the message is freed here on the failing path alone.
GstWebRTCSessionDescription* toGst(const SessionDescription& d) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  const QByteArray bytes = d.sdp.toUtf8();
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(bytes.constData()), guint(bytes.size()),
                                   msg) != GST_SDP_OK) {
    gst_sdp_message_free(msg);
    throw std::runtime_error("description does not parse");
  }
  // A type other than "offer" becomes an answer; setRemoteDescription() checks the word before it
  // gets here.
  const auto type = d.type == QLatin1String("offer") ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
  return gst_webrtc_session_description_new(type, msg);
}

// Value types outside this list give an invalid variant, which stats() leaves out of its report.
QVariant toVariant(const GValue* v) {
  if (G_VALUE_HOLDS_STRING(v)) return QString::fromUtf8(g_value_get_string(v));
  if (G_VALUE_HOLDS_INT(v)) return g_value_get_int(v);
  if (G_VALUE_HOLDS_UINT(v)) return g_value_get_uint(v);
  if (G_VALUE_HOLDS_INT64(v)) return qint64(g_value_get_int64(v));
  if (G_VALUE_HOLDS_UINT64(v)) return quint64(g_value_get_uint64(v));
  if (G_VALUE_HOLDS_DOUBLE(v)) return g_value_get_double(v);
  if (G_VALUE_HOLDS_BOOLEAN(v)) return bool(g_value_get_boolean(v));
  if (G_VALUE_HOLDS_ENUM(v)) return g_value_get_enum(v);
  return {};
}

// The index is the numeric value of GStreamer's stats type. Slot 0 is a placeholder, and a number
// outside the table gives an empty type instead of reading past its end.
QString statsType(int t) {
  static const char* names[] = {"",
                                "codec",
                                "inbound-rtp",
                                "outbound-rtp",
                                "remote-inbound-rtp",
                                "remote-outbound-rtp",
                                "csrc",
                                "peer-connection",
                                "data-channel",
                                "stream",
                                "transport",
                                "candidate-pair",
                                "local-candidate",
                                "remote-candidate",
                                "certificate"};
  return t > 0 && t < int(std::size(names)) ? QLatin1String(names[t]) : QString();
}

class GstEngine;
class GstPeer;

// A local capture: its chain ends in a tee.
class LocalTrack : public MediaTrack {
 public:
  LocalTrack(GstEngine& engine, QString kind, QString id)
      : _engine(&engine), _kind(std::move(kind)), _id(std::move(id)) {}
  ~LocalTrack() override;
  QString kind() const override { return _kind; }
  QString id() const override { return _id; }
  bool enabled() const override { return _enabled; }
  void setEnabled(bool on) override;
  void stop() override;
  bool ended() const override { return _ended; }

  // Not owned. stop(), which the destructor also runs, calls into the engine, so a track must be
  // stopped or destroyed before its engine goes.
  GstEngine* _engine;
  QString _kind, _id;
  bool _enabled = true;
  bool _ended = false;
  QList<GstElement*> elements;
  // The point where senders attach, null once the track has ended. The pipeline owns the elements;
  // these are plain pointers, cleared by stop().
  GstElement* tee = nullptr;
  GstElement* source = nullptr;
  // Fed for microphones only; for a camera it stays at 0.
  std::shared_ptr<Level> level = std::make_shared<Level>();
  // Feeds the camera's own preview; null for a microphone.
  std::shared_ptr<FrameRelay> relay;
  // The size the capture was asked for, from which Sender::apply() computes scaled-down sizes.
  int width = 640, height = 360;
  // Every sender the track is bound to, by sender: each refreshes its valve on a change.
  QHash<const void*, std::function<void()>> listeners;
  void changed() {
    // The callbacks run from a copy, so one of them may add or remove listeners without upsetting
    // the loop.
    const auto all = listeners;
    for (const auto& fn : all)
      fn();
  }
};

class RemoteTrack : public MediaTrack {
 public:
  // The track hooks itself into the relay on construction, so frames decoded before that moment
  // found no track and were dropped.
  RemoteTrack(QString kind, std::shared_ptr<FrameRelay> relay)
      : _kind(std::move(kind)), _relay(std::move(relay)) {
    if (_relay) _relay->attach(this);
  }
  ~RemoteTrack() override {
    if (_relay) _relay->attach(nullptr);
  }
  QString kind() const override { return _kind; }
  QString id() const override { return QStringLiteral("remote-") + _kind; }
  bool enabled() const override { return _enabled; }
  void setEnabled(bool on) override { _enabled = on; }
  void stop() override {
    _ended = true;
    // Stops new frames from being queued; the decoding chain itself runs on until the peer closes.
    if (_relay) _relay->attach(nullptr);
  }
  bool ended() const override { return _ended; }

 private:
  QString _kind;
  std::shared_ptr<FrameRelay> _relay;
  bool _enabled = true;
  bool _ended = false;
};

class Sender;

// A branch's failure, seen on the streaming thread and handed to the UI thread.
struct BranchWatch {
  // Goes from false to true once, so a branch that fails on buffer after buffer asks for one
  // recovery. Binding the track again makes a new watch.
  std::atomic<bool> failed{false};
  // The flow result of that first failure, kept for the log line of restart().
  std::atomic<int> flow{GST_FLOW_OK};
  AnchorPtr anchor;
  // Weak, because the watch also hangs on a tee pad and must not keep the sender alive.
  std::weak_ptr<Sender> sender;
};

// The send chain of one sender, from a tee pad into a webrtcbin sink pad.
struct Branch {
  QString kind;
  QString codec;
  QList<GstElement*> elements;
  // From the queue to the encoder's output: what a restart resets. The payloader
  // after it stays, so the peer keeps seeing one stream (ssrc, sequence numbers).
  QList<GstElement*> head;
  // The parts that later calls need by name. rate and scale stay null for audio, and the other
  // three are set for both kinds.
  GstElement* queue = nullptr;
  GstElement* valve = nullptr;
  GstElement* enc = nullptr;
  GstElement* rate = nullptr;
  GstElement* scale = nullptr;
  QString scaleCaps;  // what the scale filter was given last
  GstPad* teePad = nullptr;
  GstElement* tee = nullptr;           // referenced while bound
  std::shared_ptr<BranchWatch> watch;  // of the current tee pad
  // The number of restarts so far and the time of the last one, from which recover() works out the
  // pause. The due flag means that a delayed try is already scheduled.
  int restarts = 0;
  qint64 restartedAt = 0;
  bool restartDue = false;
};

class Sender : public RtpSender, public std::enable_shared_from_this<Sender> {
 public:
  Sender(GstPeer& peer, QString kind, TrackPtr track)
      : peer(&peer), kind(std::move(kind)), _track(std::move(track)) {
    // Starts with the one encoding it will ever have: setParameters() refuses a list of another
    // length.
    params.encodings = {RtpEncoding{}};
  }
  TrackPtr track() const override { return _track; }
  QCoro::Task<> replaceTrack(TrackPtr track) override;
  QCoro::Task<RtpParameters> parameters() override {
    RtpParameters copy = params;
    co_return copy;
  }
  QCoro::Task<> setParameters(RtpParameters p) override;

  void bindTrack();
  void unbindTrack();
  void refreshValve();
  void apply();
  void recover(const std::shared_ptr<BranchWatch>& watch);
  void restart(const std::shared_ptr<BranchWatch>& watch);

  // Not owned: the peer holds its senders through its transceivers.
  GstPeer* peer;
  QString kind;
  TrackPtr _track;
  RtpParameters params;
  // Null until negotiation has settled the codec. Until then a track and parameters are merely
  // remembered, and linkBranch() applies both.
  std::unique_ptr<Branch> branch;
  // Borrowed from the transceiver object, which holds the reference; the peer's destructor clears
  // both together.
  GstWebRTCRTPTransceiver* gstTrans = nullptr;
  QString appliedPriority;  // what the webrtcbin sender was given
};

class Transceiver_ : public Transceiver {
 public:
  Transceiver_(GstPeer& peer, QString kind, std::shared_ptr<Sender> sender, Direction d)
      : peer(&peer), _kind(std::move(kind)), _sender(std::move(sender)), _direction(d) {}
  QString kind() const override { return _kind; }
  std::optional<QString> mid() const override { return _mid; }
  SenderPtr sender() const override { return _sender; }
  Direction direction() const override { return _direction; }
  void setDirection(Direction d) override;
  void setCodecPreferences(const QList<RtpCodecCapability>& codecs) override;

  GstPeer* peer;
  QString _kind;
  std::shared_ptr<Sender> _sender;
  Direction _direction;
  std::optional<QString> _mid;
  // Set by setCodecPreferences(); an empty list makes createOffer() offer all video codecs.
  QStringList preferred;  // encoding names in order
  // Holds a reference, released by the peer's destructor. Null means that webrtcbin does not know
  // this transceiver yet, which marks it as free to be bound to an m-line.
  GstWebRTCRTPTransceiver* gst = nullptr;
  // The index of the m-line in the description, -1 before negotiation.
  int mline = -1;
  bool recvOnlyExtra = false;
};

GstWebRTCRTPTransceiverDirection gstDirection(Direction d) {
  switch (d) {
    case Direction::sendrecv:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case Direction::sendonly:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case Direction::recvonly:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    case Direction::inactive:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
  }
  return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
}

class GstEngine : public Engine {
 public:
  explicit GstEngine(GstOptions options);
  ~GstEngine() override;
  QCoro::Task<StreamPtr> getUserMedia(QVariantMap constraints) override;
  QCoro::Task<PeerPtr> createPeerConnection(QVariantMap configuration) override;
  QCoro::Task<RtpCapabilities> senderCapabilities(QString kind) override;
  QCoro::Task<bool> switchCamera(TrackPtr track) override;
  QCoro::Task<QList<MediaDeviceInfo>> enumerateDevices() override;

  void add(const QList<GstElement*>& chain);
  void remove(const QList<GstElement*>& chain);
  GstElement* mixerPad(GstPad** pad);

  GstOptions options;
  GstElement* pipeline = nullptr;
  // Null until mixerPad() first needs it, then shared by all peers of the engine.
  GstElement* mixer = nullptr;
  // Numbers the getUserMedia() calls, so that mic3 and cam3 are the tracks of stream local3.
  int counter = 0;
  std::unique_ptr<QObject> home = std::make_unique<QObject>();
};

class GstPeer : public PeerConnection, public std::enable_shared_from_this<GstPeer> {
 public:
  GstPeer(GstEngine& engine, const QVariantMap& configuration);
  ~GstPeer() override;

  QCoro::Task<SenderPtr> addTrack(TrackPtr track, StreamPtr stream) override;
  QCoro::Task<TransceiverPtr> addTransceiver(QString kind, Direction direction) override;
  QList<TransceiverPtr> transceivers() const override {
    QList<TransceiverPtr> out;
    for (const auto& t : _trans)
      if (!t->recvOnlyExtra || t->gst) out.append(t);
    return out;
  }
  QList<SenderPtr> senders() const override {
    QList<SenderPtr> out;
    for (const auto& t : _trans)
      if (!t->recvOnlyExtra) out.append(t->_sender);
    return out;
  }
  QCoro::Task<SessionDescription> createOffer(OfferOptions options) override;
  QCoro::Task<SessionDescription> createAnswer(OfferOptions options) override;
  QCoro::Task<> setLocalDescription(SessionDescription description) override;
  QCoro::Task<> setRemoteDescription(SessionDescription description) override;
  QCoro::Task<> addCandidate(IceCandidate candidate) override;
  QCoro::Task<QList<StatsReport>> stats() override;
  ConnectionState connectionState() const override { return _state; }
  void close() override;

  void linkExposed();
  void linkBranch(Sender& sender, GstPad* sinkPad, const QString& codec, int pt);
  void onPad(GstPad* pad);
  void onState(ConnectionState s);
  void watchSilence();
  void checkSilence();

  GstEngine* engine;
  GstElement* webrtc = nullptr;
  AnchorPtr anchor = std::make_shared<Anchor>();
  QList<std::shared_ptr<Transceiver_>> _trans;
  // Guards remoteElements, mixerPads and the switch of closed, the state that onPad() shares with
  // close() from a streaming thread.
  std::mutex elementsLock;
  QList<GstElement*> remoteElements;
  QList<GstPad*> mixerPads;
  std::shared_ptr<Level> remoteLevel;
  // Remote tracks of both kinds collect in this one stream, whatever stream names the peer's
  // description carries.
  StreamPtr remoteStream = std::make_shared<MediaStream>(QStringLiteral("remote"));
  ConnectionState _state = ConnectionState::fresh;
  // The mids of our own description by m-line index, used to label outgoing candidates.
  QStringList localMids;
  // The last remote description that webrtcbin accepted. Its presence is the condition for
  // answering, for taking candidates and for linking exposed pads.
  std::optional<Sdp> remote;
  // Remote bundled m-lines whose own transport is unused: their candidates go nowhere.
  QList<int> droppedTransports;
  bool offerer = false;
  bool offererPending = false;
  // Referenced sink pads of webrtcbin that wait for a branch, because their codec or m-line is not
  // settled yet.
  QList<GstPad*> exposed;
  // What the peer's Opus parameters ask of our encoder; Sender::apply() reads these three.
  std::optional<int> remoteOpusBitrate;
  bool remoteFec = true, remoteDtx = false;
  bool closed = false;
  // Packets from the peer, counted on the streaming thread.
  std::shared_ptr<std::atomic<bool>> heard = std::make_shared<std::atomic<bool>>(false);
  // UI-thread time of the last sign of life, compared by checkSilence().
  qint64 lastHeard = 0;
  Clock::TimerId silenceTimer = 0;
  bool watching = false;
};

// ---------------------------------------------------------------- tracks

LocalTrack::~LocalTrack() {
  stop();
}

void LocalTrack::setEnabled(bool on) {
  // Each bound sender opens or closes its valve through its listener, so a muted track sends
  // nothing while the capture keeps running.
  _enabled = on;
  changed();
}

void LocalTrack::stop() {
  if (_ended) return;
  // Set before the listeners run, because they unbind their sender only when they see the track
  // ended.
  _ended = true;
  // The senders let go of the tee before it goes.
  changed();
  if (relay) relay->attach(nullptr);
  if (_engine) _engine->remove(elements);
  elements.clear();
  tee = nullptr;
  source = nullptr;
}

// ---------------------------------------------------------------- engine

GstEngine::GstEngine(GstOptions opts) : options(std::move(opts)) {
  initGst();
  pipeline = gst_pipeline_new(nullptr);
  GstBus* bus = gst_element_get_bus(pipeline);
  // No main loop reads this bus, so messages are handled right here on the thread that posts them:
  // levels are stored, errors are logged and the rest is dropped.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* msg, gpointer) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ELEMENT) {
          const GstStructure* s = gst_message_get_structure(msg);
          // Only elements prepared by attachLevel() carry this holder; for others it is null.
          auto* holder =
              static_cast<std::shared_ptr<Level>*>(g_object_get_data(G_OBJECT(msg->src), "lk-level"));
          if (holder && s && gst_structure_has_name(s, "level")) {
            const GValue* rms = gst_structure_get_value(s, "rms");
            // Stands in when the message has no usable value: -700 dB is practically zero once
            // converted.
            double db = -700;
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            if (rms && G_VALUE_HOLDS(rms, g_value_array_get_type())) {
              GValueArray* arr = static_cast<GValueArray*>(g_value_get_boxed(rms));
              if (arr && arr->n_values > 0) db = g_value_get_double(g_value_array_get_nth(arr, 0));
            }
            // Decibels to amplitude: -20 dB gives 0.1 and 0 dB gives 1.0.
            G_GNUC_END_IGNORE_DEPRECATIONS(*holder)->linear.store(std::pow(10.0, db / 20.0));
          }
        } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
          GError* err = nullptr;
          gst_message_parse_error(msg, &err, nullptr);
          qWarning().noquote() << "rtc: " << GST_OBJECT_NAME(msg->src) << ": "
                               << (err ? err->message : "error");
          if (err) g_error_free(err);
        }
        // A handler that drops a message frees it: each holds its source element.
        gst_message_unref(msg);
        return GST_BUS_DROP;
      },
      nullptr, nullptr);
  gst_object_unref(bus);
  // The still empty pipeline is set running now, so elements added later can simply follow its
  // state.
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

GstEngine::~GstEngine() {
  home.reset();
  if (pipeline) {
    // GStreamer wants elements in the NULL state before the last reference goes; this also ends
    // the streaming threads.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
}

// The bin takes over the floating reference of each new element. From here on the pipeline owns
// them, and remove() frees those to which nobody else holds a reference.
void GstEngine::add(const QList<GstElement*>& chain) {
  for (GstElement* e : chain)
    gst_bin_add(GST_BIN(pipeline), e);
}

void GstEngine::remove(const QList<GstElement*>& chain) {
  for (GstElement* e : chain) {
    // An element that is not directly in this pipeline is passed over. The pointer must still be
    // valid for this test, so callers clear their lists after a removal.
    if (GST_OBJECT_PARENT(e) != GST_OBJECT(pipeline)) continue;
    // Locked, so that the pipeline, finishing a state change of its own on another
    // thread, cannot start the element again before it leaves; it goes in NULL.
    gst_element_set_locked_state(e, TRUE);
    gst_element_set_state(e, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline), e);
  }
}

void linkChain(const QList<GstElement*>& chain) {
  // Stops at the first pair that does not fit and leaves the earlier links in place; cleaning up
  // is the caller's part.
  for (int i = 0; i + 1 < chain.size(); ++i)
    if (!gst_element_link(chain[i], chain[i + 1]))
      throw std::runtime_error(std::string("cannot link ") + GST_OBJECT_NAME(chain[i]) + " to " +
                               GST_OBJECT_NAME(chain[i + 1]));
}

void syncChain(const QList<GstElement*>& chain) {
  // Runs from the last element to the first, so that each one is ready before its upstream
  // neighbour starts to push.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    gst_element_sync_state_with_parent(*it);
}

// The playback mixer; a silent live source keeps it running.
GstElement* GstEngine::mixerPad(GstPad** pad) {
  // Built on first use. The microphone also triggers this, because the chain holds the echo probe
  // that webrtcdsp refers to.
  if (!mixer) {
    GstElement* silence = make("audiotestsrc", {{"is-live", "true"}, {"wave", "silence"}});
    GstElement* caps = make("capsfilter");
    setCaps(caps, "caps", QLatin1String(kRawAudio));
    mixer = make("audiomixer");
    QList<GstElement*> chain{silence, caps, mixer};
    if (options.playAudio) {
      chain << make("audioconvert") << make("audioresample") << make("webrtcechoprobe")
            << make("autoaudiosink");
    } else {
      // Without playback the mixed sound is thrown away, yet the chain still consumes it, so the
      // peers' decoding chains keep flowing.
      chain << make("fakesink", {{"sync", "false"}, {"async", "false"}});
    }
    add(chain);
    linkChain(chain);
    syncChain(chain);
  }
  *pad = gst_element_request_pad_simple(mixer, "sink_%u");
  // The pad handed out is referenced. The caller releases it on the mixer and then drops the
  // reference.
  return mixer;
}

// Reads a constraint given as a plain number or as a map. For {"ideal": 640, "max": 1280} the keys
// are tried in the order below, so the result is 640; a plain value that is zero, negative or no
// number gives the fallback.
int number(const QVariant& v, int fallback) {
  if (v.typeId() == QMetaType::QVariantMap) {
    const QVariantMap m = v.toMap();
    for (const char* k : {"exact", "ideal", "max", "min"})
      if (m.contains(QLatin1String(k))) return m.value(QLatin1String(k)).toInt();
    return fallback;
  }
  bool ok = false;
  const int n = v.toInt(&ok);
  return ok && n > 0 ? n : fallback;
}

bool asked(const QVariant& v) {
  // A map counts as a request even when it is empty.
  return v.typeId() == QMetaType::QVariantMap || v.toBool();
}

QStringList cameras() {
  QStringList out;
  // The System filter is what makes QDir list device nodes.
  for (const QString& n : QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System))
    out.append(QStringLiteral("/dev/") + n);
  return out;
}

// A text field of a device's property structure; empty when absent.
QString deviceField(const GstStructure* props, const char* name) {
  const gchar* v = props ? gst_structure_get_string(props, name) : nullptr;
  return v ? QString::fromUtf8(v) : QString();
}

// What the capture takes as "device" for this device: the pulse source or
// sink name for audio, the v4l2 path for video; empty when it has none.
QString deviceIdOf(GstDevice* device, bool video) {
  GstStructure* props = gst_device_get_properties(device);
  QString id;
  if (video) {
    // Providers name the property differently, so the second key is tried when the first is
    // absent.
    id = deviceField(props, "device.path");
    if (id.isEmpty()) id = deviceField(props, "api.v4l2.path");
  } else {
    // Asked first because reading a property that the class lacks makes GLib print a warning. Some
    // device classes have no internal name and fall back to the node name below.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
      gchar* name = nullptr;
      g_object_get(device, "internal-name", &name, nullptr);
      if (name) id = QString::fromUtf8(name);
      g_free(name);
    }
    if (id.isEmpty()) id = deviceField(props, "node.name");
  }
  if (props) gst_structure_free(props);
  return id;
}

// Whether the device comes from the provider of that factory.
bool providedBy(GstDevice* device, const char* factory) {
  // A device's parent is the provider that found it. The call returns a reference, released below.
  GstObject* parent = gst_object_get_parent(GST_OBJECT(device));
  bool is = false;
  if (parent && GST_IS_DEVICE_PROVIDER(parent)) {
    GstDeviceProviderFactory* f = gst_device_provider_get_factory(GST_DEVICE_PROVIDER(parent));
    is = f && qstrcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), factory) == 0;
  }
  if (parent) gst_object_unref(parent);
  return is;
}

QList<MediaDeviceInfo> listDevices() {
  initGst();
  // Pairs GStreamer's device classes with the kinds of MediaDeviceInfo; they also act as the
  // monitor's filters.
  static const std::pair<const char*, const char*> kinds[] = {
      {"Audio/Source", "audioinput"}, {"Video/Source", "videoinput"}, {"Audio/Sink", "audiooutput"}};
  // The sound server's devices come from its watch, not from GStreamer's pulse
  // provider (gst_support::retirePulseProvider).
  const auto sound = audio_session::soundDevices();
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  for (const auto& [klass, kind] : kinds)
    gst_device_monitor_add_filter(monitor, klass, nullptr);
  QList<MediaDeviceInfo> out;
  GList* devices = gst_device_monitor_get_devices(monitor);
  for (GList* l = devices; l; l = l->next) {
    auto* device = GST_DEVICE(l->data);
    // A sound server holds the sound cards, as the pulse provider hid them.
    if (sound && !sound->isEmpty() && providedBy(device, "alsadeviceprovider")) continue;
    for (const auto& [klass, kind] : kinds) {
      if (!gst_device_has_classes(device, klass)) continue;
      const bool video = qstrcmp(kind, "videoinput") == 0;
      MediaDeviceInfo info{deviceIdOf(device, video), QString::fromLatin1(kind), QString()};
      gchar* name = gst_device_get_display_name(device);
      if (name) info.label = QString::fromUtf8(name);
      // The comparison covers id, kind and label, so a device listed twice under different labels
      // stays twice. One without an id is left out, as it could not be asked for later.
      g_free(name);
      // The same device may come from two providers (pulse and pipewire).
      if (!info.deviceId.isEmpty() && !out.contains(info)) out.append(info);
      // The first matching class decides, so a device yields at most one entry here.
      break;
    }
  }
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(monitor);
  if (sound) {
    // The sound server's own list is added last, through the same check for empty ids and
    // duplicates.
    for (const audio_session::SoundDevice& d : *sound) {
      MediaDeviceInfo info{QString::fromUtf8(d.name),
                           d.input ? QStringLiteral("audioinput") : QStringLiteral("audiooutput"), d.description};
      if (!info.deviceId.isEmpty() && !out.contains(info)) out.append(info);
    }
  }
  return out;
}

QCoro::Task<QList<MediaDeviceInfo>> GstEngine::enumerateDevices() {
  // Follows the sound server again when it went away, so one that came since is listed.
  audio_session::watchRoutes();
  // Probing the providers blocks: off the UI thread.
  auto listing = QtConcurrent::run(workers(), listDevices);
  co_return co_await listing;
}

// Builds one chain per medium asked for. Sound runs from the source through conversion, the voice
// processor and the level meter to a tee; video runs from the source through conversion, scaling
// and rate to a tee with a preview branch. A device that does not start ends the call with an
// exception, and what was opened until then is stopped.
QCoro::Task<StreamPtr> GstEngine::getUserMedia(QVariantMap constraints) {
  const QVariant audioAsk = constraints.value(QStringLiteral("audio"));
  const QVariant videoAsk = constraints.value(QStringLiteral("video"));
  auto stream = std::make_shared<MediaStream>(QStringLiteral("local%1").arg(++counter));
  if (asked(audioAsk)) {
    // A plain true converts to an empty map, so the defaults below apply.
    const QVariantMap a = audioAsk.toMap();
    auto track =
        std::make_shared<LocalTrack>(*this, QStringLiteral("audio"), QStringLiteral("mic%1").arg(counter));
    QList<GstElement*> chain;
    GstPad* dummy = nullptr;
    if (options.testSources) {
      chain << make("audiotestsrc", {{"is-live", "true"}, {"wave", options.audioWave.toUtf8().constData()}});
      g_object_set(chain.last(), "volume", options.audioVolume, nullptr);
    } else {
      // The echo probe on playback must exist before webrtcdsp starts.
      mixerPad(&dummy);
      // The pad was requested only to make the mixer chain exist and is handed back at once.
      gst_element_release_request_pad(mixer, dummy);
      gst_object_unref(dummy);
      chain << make("pulsesrc");
      const QString device = a.value(QStringLiteral("deviceId")).toString();
      // Without an id pulsesrc records from the sound server's default source.
      if (!device.isEmpty()) g_object_set(chain.last(), "device", device.toUtf8().constData(), nullptr);
    }
    chain << make("audioconvert") << make("audioresample") << make("capsfilter");
    setCaps(chain.last(), "caps", QLatin1String(kRawAudio));
    // Test sources skip the voice processor, since no playback chain with an echo probe was made
    // for them.
    if (!options.testSources) {
      GstElement* dsp = make("webrtcdsp");
      // Each kind of processing is on unless the constraints turn it off.
      g_object_set(dsp, "echo-cancel", gboolean(a.value(QStringLiteral("echoCancellation"), true).toBool()),
                   "noise-suppression", gboolean(a.value(QStringLiteral("noiseSuppression"), true).toBool()),
                   "gain-control", gboolean(a.value(QStringLiteral("autoGainControl"), true).toBool()),
                   nullptr);
      chain << dsp;
    }
    GstElement* level = make("level", {{"post-messages", "true"}});
    g_object_set(level, "interval", guint64(kLevelIntervalNs), nullptr);
    attachLevel(level, track->level);
    // The tee must run with no sender attached, as before the first call; without this setting it
    // would report not-linked and stop the source.
    track->tee = make("tee", {{"allow-not-linked", "true"}});
    chain << level << track->tee;
    track->source = chain.first();
    add(chain);
    // Stored before linking: if linkChain() throws, the track's destructor still takes the
    // elements out of the pipeline.
    track->elements = chain;
    linkChain(chain);
    // Started from the tee back to the source, so that no data arrives at an element that is not
    // running. A device that cannot be opened shows up as a failed state change.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      if (gst_element_set_state(*it, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        track->stop();
        throw std::runtime_error("microphone unavailable");
      }
    stream->addTrack(track);
  }
  if (asked(videoAsk)) {
    const QVariantMap v = videoAsk.toMap();
    auto track =
        std::make_shared<LocalTrack>(*this, QStringLiteral("video"), QStringLiteral("cam%1").arg(counter));
    track->width = number(v.value(QStringLiteral("width")), 640);
    track->height = number(v.value(QStringLiteral("height")), 360);
    const int fps = number(v.value(QStringLiteral("frameRate")), 24);
    QList<GstElement*> chain;
    if (options.testSources) {
      chain << make("videotestsrc",
                    {{"is-live", "true"}, {"pattern", options.videoPattern.toUtf8().constData()}});
    } else {
      QString device = v.value(QStringLiteral("deviceId")).toString();
      const QStringList all = cameras();
      // Without an id the first entry of the camera list is used.
      if (device.isEmpty() && !all.isEmpty()) device = all.first();
      // An id remembered from earlier may name a camera that has been unplugged since.
      if (device.isEmpty() || !QFile::exists(device)) {
        // The microphone opened earlier in this call must not stay on when the call fails.
        if (!stream->tracks().isEmpty()) stream->dispose();
        throw std::runtime_error("camera unavailable");
      }
      chain << make("v4l2src", {{"device", device.toUtf8().constData()}});
    }
    // With drop-only the rate element discards surplus frames but does not repeat any, so a slow
    // camera stays slow and costs no extra encoding.
    chain << make("videoconvert") << make("videoscale") << make("videorate", {{"drop-only", "true"}})
          << make("capsfilter");
    setCaps(chain.last(), "caps",
            QStringLiteral("video/x-raw,width=%1,height=%2,framerate=%3/1")
                .arg(track->width)
                .arg(track->height)
                .arg(fps));
    track->tee = make("tee", {{"allow-not-linked", "true"}});
    chain << track->tee;
    track->source = chain.first();
    // The preview.
    track->relay = std::make_shared<FrameRelay>();
    track->relay->attach(track.get());
    // Two buffers at most, with old ones dropped: a slow preview loses frames instead of holding
    // up the tee and the senders behind it.
    QList<GstElement*> preview{make("queue", {{"leaky", "downstream"}, {"max-size-buffers", "2"}}),
                               make("videoconvert"), makeAppsink(track->relay)};
    add(chain + preview);
    track->elements = chain + preview;
    linkChain(chain);
    linkChain(preview);
    gst_element_link(track->tee, preview.first());
    bool failed = false;
    // The whole list is started before the result is judged. It ends with the preview, so walking
    // it backwards starts the preview first and the camera last.
    for (auto it = track->elements.rbegin(); it != track->elements.rend(); ++it)
      if (gst_element_set_state(*it, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) failed = true;
    if (failed) {
      track->stop();
      // Stops a microphone that this call has already put into the stream.
      stream->dispose();
      throw std::runtime_error("camera unavailable");
    }
    stream->addTrack(track);
  }
  co_return stream;
}

QCoro::Task<PeerPtr> GstEngine::createPeerConnection(QVariantMap configuration) {
  auto pc = std::make_shared<GstPeer>(*this, configuration);
  PeerPtr out = pc;
  co_return out;
}

// Lists what we can send, in table order; a kind other than "audio" or "video" gives an empty
// list.
QCoro::Task<RtpCapabilities> GstEngine::senderCapabilities(QString kind) {
  RtpCapabilities caps;
  if (kind == QLatin1String("video")) {
    for (const auto& c : kVideoCodecs)
      caps.codecs.append({QLatin1String(c.mime), 90000, 0, QLatin1String(c.fmtp)});
  } else if (kind == QLatin1String("audio")) {
    caps.codecs.append(
        {QStringLiteral("audio/opus"), 48000, 2, QStringLiteral("minptime=10;useinbandfec=1")});
  }
  co_return caps;
}

QCoro::Task<bool> GstEngine::switchCamera(TrackPtr track) {
  auto* local = dynamic_cast<LocalTrack*>(track.get());
  const QStringList all = cameras();
  // Test sources, foreign tracks, ended tracks and a single camera leave the capture as it is.
  if (local && local->source && !options.testSources && all.size() > 1) {
    gchar* current = nullptr;
    g_object_get(local->source, "device", &current, nullptr);
    const qsizetype at = all.indexOf(QString::fromUtf8(current ? current : ""));
    g_free(current);
    // Wraps around: from index 1 of two cameras it goes to (1 + 1) % 2 = 0. A device missing from
    // the list has index -1, so the first camera comes next.
    const QString next = all.value((at + 1) % all.size());
    // The device can be changed only while the source is stopped. The rest of the chain keeps its
    // state, so the tee and the senders stay linked across the switch.
    gst_element_set_state(local->source, GST_STATE_NULL);
    g_object_set(local->source, "device", next.toUtf8().constData(), nullptr);
    gst_element_sync_state_with_parent(local->source);
  }
  co_return true;
}

// ---------------------------------------------------------------- senders

// Hands the tee's data to the branch itself, so that a failure there (an
// encoder error, a renegotiation that went wrong) never reaches the tee, which
// would stop the capture for every link and the preview. The branch is
// restarted on the UI thread instead.
GstPadProbeReturn guardBranch(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  // Pushes the buffer into the branch by hand and keeps the result. An unlinked pad is left to the
  // tee, which tolerates it.
  GstPad* peerPad = gst_pad_get_peer(pad);
  if (!peerPad) return GST_PAD_PROBE_OK;
  GstFlowReturn r = GST_FLOW_OK;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
    r = gst_pad_chain(peerPad, GST_PAD_PROBE_INFO_BUFFER(info));
  else
    r = gst_pad_chain_list(peerPad, GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  gst_object_unref(peerPad);
  const auto& watch = unbox<BranchWatch>(data);
  // Only results below GST_FLOW_EOS count, such as not-negotiated and error. Not-linked, flushing
  // and end of stream lie at or above it and belong to ordinary unlinking and shutdown.
  if (r < GST_FLOW_EOS && !watch->failed.exchange(true)) {
    watch->flow = int(r);
    // The anchor drops this once the peer is closed, and the weak reference covers a sender that
    // has gone.
    watch->anchor->post([watch] {
      if (auto s = watch->sender.lock()) s->recover(watch);
    });
  }
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_OK;
  // "Handled" and not "drop": the chain call has already consumed the buffer, and a drop would
  // release it a second time.
  return GST_PAD_PROBE_HANDLED;
}

void Sender::bindTrack() {
  // Connects the branch to the track's tee. Before negotiation there is no branch, and an ended or
  // missing track has no tee; then only the valve is brought up to date, and linkBranch() or
  // replaceTrack() calls this again when the missing part is there. A bound sender must be unbound
  // first.
  auto* local = dynamic_cast<LocalTrack*>(_track.get());
  if (!branch || !local || local->ended() || !local->tee) {
    refreshValve();
    return;
  }
  std::weak_ptr<Sender> weak = shared_from_this();
  // Keyed by the sender, so binding again after a restart replaces the entry. The weak reference
  // keeps the track from holding its senders alive.
  local->listeners.insert(this, [weak] {
    auto s = weak.lock();
    if (!s) return;
    if (s->_track && s->_track->ended()) s->unbindTrack();
    s->refreshValve();
  });
  // A reference of our own, because the pad must be given back to the tee even if the pipeline has
  // let the tee go.
  branch->tee = GST_ELEMENT(gst_object_ref(local->tee));
  branch->teePad = gst_element_request_pad_simple(local->tee, "src_%u");
  branch->watch = std::make_shared<BranchWatch>();
  branch->watch->anchor = peer->anchor;
  branch->watch->sender = weak;
  // Installed before the pad is linked, so that even the first buffer takes the guarded way.
  gst_pad_add_probe(branch->teePad,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), guardBranch,
                    boxed(branch->watch), unboxed<BranchWatch>);
  GstPad* sink = gst_element_get_static_pad(branch->queue, "sink");
  gst_pad_link(branch->teePad, sink);
  gst_object_unref(sink);
  // The scaled size depends on the capture size, which may differ from that of the previous track.
  if (branch->scale && kind == QLatin1String("video")) apply();
  // Comes last, since the valve opens only with the tee pad in place.
  refreshValve();
}

void Sender::unbindTrack() {
  // Unbinding twice, or before a branch exists, does nothing.
  if (!branch || !branch->teePad) return;
  GstPad* peerPad = gst_pad_get_peer(branch->teePad);
  if (peerPad) {
    gst_pad_unlink(branch->teePad, peerPad);
    gst_object_unref(peerPad);
  }
  // Unlinked first, then released on the tee, and only then are the two references dropped: the
  // release needs both the pad and the tee alive.
  gst_element_release_request_pad(branch->tee, branch->teePad);
  gst_object_unref(branch->teePad);
  gst_object_unref(branch->tee);
  branch->teePad = nullptr;
  branch->tee = nullptr;
  // A failure report still queued for the old pad no longer matches the branch's watch, so
  // recover() ignores it.
  branch->watch.reset();
}

void Sender::recover(const std::shared_ptr<BranchWatch>& watch) {
  // Skips reports from an earlier binding, from a closed peer or while a try is already scheduled;
  // without the watch comparison a late report would restart a healthy branch.
  if (!branch || branch->watch != watch || peer->closed || branch->restartDue) return;
  const qint64 since = clock::now() - branch->restartedAt;
  // The first failure restarts at once. If the last restart was 300 ms ago, the next one waits the
  // remaining 700 ms of the gap.
  if (branch->restarts > 0 && since < kRestartGapMs) {
    // Failing again at once: the next try waits, so a lasting fault costs little.
    branch->restartDue = true;
    std::weak_ptr<Sender> weak = shared_from_this();
    clock::current().schedule(kRestartGapMs - since, peer, [weak, watch] {
      if (auto s = weak.lock()) {
        // Cleared before recover() runs again, which would otherwise return at its first check.
        // The watch is compared anew, so a track replaced in the meantime cancels the restart.
        if (s->branch) s->branch->restartDue = false;
        s->recover(watch);
      }
    });
    return;
  }
  restart(watch);
}

// Resets the branch's head, from the queue to the encoder, and binds it again.
void Sender::restart(const std::shared_ptr<BranchWatch>& watch) {
  qWarning().noquote().nospace() << "rtc: a " << kind << " sender stopped ("
                                 << gst_flow_get_name(GstFlowReturn(watch->flow.load()))
                                 << "); restarting it";
  branch->restartedAt = clock::now();
  ++branch->restarts;
  // The branch is cut from the tee before its elements are stopped, so no buffer meets a
  // half-reset chain.
  unbindTrack();
  // Going to NULL clears the error and the negotiated formats of these elements; the following
  // sync starts them afresh from the encoder back to the queue.
  for (GstElement* e : std::as_const(branch->head))
    gst_element_set_state(e, GST_STATE_NULL);
  syncChain(branch->head);
  // Makes a new tee pad with a new watch, which arms the failure report again, and opens the valve
  // if the track is enabled.
  bindTrack();
}

void Sender::refreshValve() {
  if (!branch) return;
  // Data may pass only with a live, enabled track that is actually bound.
  const bool open = _track && _track->enabled() && !_track->ended() && branch->teePad;
  gboolean drop = TRUE;
  // The old setting is read before it is overwritten, to recognise the step from closed to open
  // below.
  g_object_get(branch->valve, "drop", &drop, nullptr);
  g_object_set(branch->valve, "drop", gboolean(!open), nullptr);
  // After a pause the receiver lacks the frames that the next ones build on, so the encoder is
  // told to start with a key frame. Otherwise the picture could take up to 48 frames to return,
  // two seconds at 24 frames per second.
  if (open && drop && branch->enc && kind == QLatin1String("video")) {
    GstPad* pad = gst_element_get_static_pad(branch->enc, "sink");
    gst_pad_send_event(pad, gst_video_event_new_downstream_force_key_unit(
                                GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
  }
}

QCoro::Task<> Sender::replaceTrack(TrackPtr track) {
  // A null track is allowed: it detaches the current one and leaves the valve closed, without a
  // new negotiation.
  if (track && track->kind() != kind) throw std::runtime_error("track of another kind");
  unbindTrack();
  // Without this the old track would go on calling a sender that no longer uses it.
  if (auto* old = dynamic_cast<LocalTrack*>(_track.get())) old->listeners.remove(this);
  _track = std::move(track);
  bindTrack();
  co_return;
}

QCoro::Task<> Sender::setParameters(RtpParameters p) {
  // Checked before anything is stored, so a refused call leaves the current parameters in force.
  if (p.encodings.size() != params.encodings.size())
    throw std::runtime_error("encodings cannot be added or removed");
  params = std::move(p);
  apply();
  co_return;
}

// The sender of a transceiver, referenced; null without one.
GstWebRTCRTPSender* senderOf(GstWebRTCRTPTransceiver* t) {
  GstWebRTCRTPSender* s = nullptr;
  if (t) g_object_get(t, "sender", &s, nullptr);
  return s;
}

// An unknown word gives medium. An empty one does not get here, as apply() then leaves webrtcbin's
// own priority alone.
int priorityValue(const QString& p) {
  if (p == QLatin1String("very-low")) return GST_WEBRTC_PRIORITY_TYPE_VERY_LOW;
  if (p == QLatin1String("low")) return GST_WEBRTC_PRIORITY_TYPE_LOW;
  if (p == QLatin1String("high")) return GST_WEBRTC_PRIORITY_TYPE_HIGH;
  return GST_WEBRTC_PRIORITY_TYPE_MEDIUM;
}

// Brings the stored parameters to the running elements. It may run at any time: what does not
// exist yet is skipped, and linkBranch() calls it again once the encoder is there.
void Sender::apply() {
  const RtpEncoding e = params.encodings.value(0);
  // The priority belongs to webrtcbin's sender, so it can be set before there is a branch.
  if (GstWebRTCRTPSender* s = senderOf(gstTrans)) {
    if (!e.priority.isEmpty()) {
      gst_webrtc_rtp_sender_set_priority(s, GstWebRTCPriorityType(priorityValue(e.priority)));
      appliedPriority = e.priority;
    }
    gst_object_unref(s);
  }
  if (!branch || !branch->enc) return;
  if (kind == QLatin1String("audio")) {
    int bitrate = e.maxBitrate.value_or(kDefaultAudioBitrate);
    // The lower of our cap and the peer's maxaveragebitrate wins: 28000 against 20000 gives 20000.
    if (peer->remoteOpusBitrate) bitrate = std::min(bitrate, *peer->remoteOpusBitrate);
    // The bounds are those the Opus encoder element accepts, whatever the peer asked for.
    g_object_set(branch->enc, "bitrate", std::clamp(bitrate, 4000, 650000), "inband-fec",
                 gboolean(peer->remoteFec), "dtx", gboolean(peer->remoteDtx), nullptr);
    return;
  }
  const int bitrate = e.maxBitrate.value_or(kDefaultVideoBitrate);
  // The encoders name the setting differently but both take bit/s. The cast matters: g_object_set
  // reads its arguments by the property's type, which is unsigned for H264.
  if (branch->codec == QLatin1String("H264"))
    g_object_set(branch->enc, "bitrate", guint(bitrate), nullptr);
  else
    g_object_set(branch->enc, "target-bitrate", bitrate, nullptr);
  g_object_set(branch->rate, "max-rate", int(e.maxFramerate.value_or(kMaxFramerate)), nullptr);
  auto* local = dynamic_cast<LocalTrack*>(_track.get());
  // Factors below 1 count as 1, so the picture is not enlarged.
  const double down = std::max(1.0, e.scaleResolutionDownBy.value_or(1.0));
  // Clearing the lowest bit keeps both sides even, as 4:2:0 video needs. From 640x360 a factor of
  // 3 gives 213 and 120, which become 212x120; a factor of 1 leaves the size open.
  const QString caps = down > 1.0 && local ? QStringLiteral("video/x-raw,width=%1,height=%2")
                                                 .arg(int(local->width / down) & ~1)
                                                 .arg(int(local->height / down) & ~1)
                                           : QStringLiteral("video/x-raw");
  // Each new filter renegotiates the running chain: only a change is given.
  if (caps != branch->scaleCaps) {
    setCaps(branch->scale, "caps", caps);
    branch->scaleCaps = caps;
  }
}

void Transceiver_::setDirection(Direction d) {
  // Remembered when webrtcbin has no transceiver yet; createOffer() passes it on then.
  _direction = d;
  if (gst) g_object_set(gst, "direction", gstDirection(d), nullptr);
}

// Reduces the list to the codec names we can send, in the caller's order and without repeats.
// Entries of the other kind and helpers such as rtx are passed over.
void Transceiver_::setCodecPreferences(const QList<RtpCodecCapability>& codecs) {
  QStringList names;
  for (const auto& c : codecs) {
    const QString mime = c.mimeType.toLower();
    if (!mime.startsWith(_kind + QLatin1Char('/'))) continue;
    const QString name = mime.section(QLatin1Char('/'), 1).toUpper();
    if (name == QLatin1String("H264")) {
      // H264 is taken only with the profile and mode that the encoder branch produces.
      const QString f = c.sdpFmtpLine.toLower();
      if (!f.contains(QLatin1String("42e01f")) || !f.contains(QLatin1String("packetization-mode=1")))
        continue;
    }
    if ((_kind == QLatin1String("video") && videoCodecByName(name)) || name == QLatin1String("OPUS"))
      if (!names.contains(name)) names.append(name);
  }
  // Thrown before the stored preference changes, so the previous order stays valid.
  if (names.isEmpty()) throw std::runtime_error("no codec of this kind");
  preferred = names;
  // A transceiver that already has an m-line keeps its codecs; the new order is then only
  // remembered.
  if (gst && _kind == QLatin1String("video") && mline < 0) {
    QStringList s;
    for (const QString& n : names)
      s.append(videoRtpCaps(*videoCodecByName(n), videoCodecByName(n)->pt));
    setCaps(gst, "codec-preferences", s.join(QLatin1Char(';')));
  }
}

// ---------------------------------------------------------------- connection

GstPeer::GstPeer(GstEngine& e, const QVariantMap& configuration) : engine(&e) {
  // From now on callbacks of other threads can be posted to this object; close() takes it back.
  anchor->obj = this;
  webrtc = make("webrtcbin", {{"bundle-policy", "max-bundle"}});
  // Our own reference besides the pipeline's: close() removes the element from the pipeline, while
  // the destructor still needs the pointer.
  gst_object_ref_sink(webrtc);
  bool stunSet = false;
  for (const IceServer& server : iceServers(configuration)) {
    for (const QString& url : server.urls) {
      // Splits "turn:host:3478" into the scheme "turn" and the rest "host:3478"; an address
      // without a colon or without a rest is skipped.
      const qsizetype colon = url.indexOf(QLatin1Char(':'));
      if (colon < 0) continue;
      const QString scheme = url.left(colon).toLower();
      const QString rest = url.mid(colon + 1).remove(QRegularExpression(QStringLiteral("^//")));
      if (rest.isEmpty()) continue;
      // webrtcbin has room for one STUN server, so the first one is kept. TURN servers are added
      // one by one.
      if (scheme == QLatin1String("stun") && !stunSet) {
        g_object_set(webrtc, "stun-server", (QStringLiteral("stun://") + rest).toUtf8().constData(), nullptr);
        stunSet = true;
      } else if (scheme == QLatin1String("turn") || scheme == QLatin1String("turns")) {
        // The name and password are percent-encoded because they stand inside a URI, where a colon
        // or an at sign would end them early: "a:b" becomes "a%3Ab".
        const QString full =
            scheme + QStringLiteral("://") + QString::fromLatin1(QUrl::toPercentEncoding(server.username)) +
            QLatin1Char(':') + QString::fromLatin1(QUrl::toPercentEncoding(server.credential)) +
            QLatin1Char('@') + rest;
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", full.toUtf8().constData(), &ok);
      }
    }
  }
  gst_bin_add(GST_BIN(engine->pipeline), webrtc);
  // The text is copied and posted, since the signal comes on a thread of webrtcbin and the string
  // belongs to the signal.
  g_signal_connect_data(
      webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* text, gpointer data) {
        const QString candidate = QString::fromUtf8(text);
        const int index = int(mline);
        unbox<Anchor>(data)->post([data = unbox<Anchor>(data), candidate, index] {
          auto* self = static_cast<GstPeer*>(data->obj);
          // The peer may have been closed between the posting and this call.
          if (!self || self->closed) return;
          IceCandidate c{candidate, std::nullopt, index};
          // localMids is filled by setLocalDescription(). A candidate beyond it goes out with its
          // index alone.
          if (index < self->localMids.size()) c.sdpMid = self->localMids[index];
          emit self->iceCandidate(c);
        });
      }),
      boxed(anchor), [](gpointer p, GClosure*) { unboxed<Anchor>(p); }, GConnectFlags(0));
  g_signal_connect_data(
      webrtc, "notify::connection-state", G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer data) {
        GstWebRTCPeerConnectionState s;
        g_object_get(w, "connection-state", &s, nullptr);
        ConnectionState mapped = ConnectionState::fresh;
        switch (s) {
          case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            mapped = ConnectionState::fresh;
            break;
          case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            mapped = ConnectionState::connecting;
            break;
          case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            mapped = ConnectionState::connected;
            break;
          case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            mapped = ConnectionState::disconnected;
            break;
          case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            mapped = ConnectionState::failed;
            break;
          case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            mapped = ConnectionState::closed;
            break;
        }
        unbox<Anchor>(data)->post([data = unbox<Anchor>(data), mapped] {
          if (auto* self = static_cast<GstPeer*>(data->obj)) self->onState(mapped);
        });
      }),
      boxed(anchor), [](gpointer p, GClosure*) { unboxed<Anchor>(p); }, GConnectFlags(0));
  // Takes the peer itself instead of the anchor, because received media must be linked on the
  // streaming thread before the first buffer. close() therefore disconnects this handler by its
  // data pointer.
  g_signal_connect(webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                     static_cast<GstPeer*>(self)->onPad(pad);
                   }),
                   this);
  // Comes after the signal handlers are connected, so that none of the element's first signals is
  // missed.
  gst_element_sync_state_with_parent(webrtc);
}

GstPeer::~GstPeer() {
  // Does nothing when the peer was closed before; the references below are released either way.
  close();
  // The transceivers came referenced (a pad's property, "add-transceiver"); each holds its
  // transport, the ICE stream and the nice elements with their sockets.
  for (const auto& t : std::as_const(_trans)) {
    if (t->gst) gst_object_unref(t->gst);
    t->gst = nullptr;
    t->_sender->gstTrans = nullptr;
  }
  gst_object_unref(webrtc);
}

void GstPeer::close() {
  // The order of the steps below matters, because streaming threads may be blocked in any of the
  // chains while they are taken apart.
  if (closed) return;
  {
    // A streaming thread in onPad either sees it or has its chain listed before.
    std::lock_guard lock(elementsLock);
    closed = true;
  }
  // Callbacks already queued find a null object from here on and return.
  anchor->clear();
  if (silenceTimer) clock::current().cancel(silenceTimer);
  silenceTimer = 0;
  // webrtcbin first: its flushing sink pads release senders blocked before negotiation ends.
  g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  // Our own reference keeps the element itself alive until the destructor.
  engine->remove({webrtc});
  for (const auto& t : _trans) {
    auto& s = t->_sender;
    // The capture outlives this peer when other links share it, so it must forget this sender and
    // get its tee pad back.
    if (auto* local = dynamic_cast<LocalTrack*>(s->_track.get())) local->listeners.remove(s.get());
    s->unbindTrack();
    // The branch's elements go with the pipeline's reference: nothing may touch them after.
    if (s->branch) engine->remove(s->branch->elements);
    s->branch.reset();
  }
  // Taken under the lock, changed outside it: a streaming thread in onPad waits for it.
  QList<GstElement*> elements;
  QList<GstPad*> pads;
  {
    std::lock_guard lock(elementsLock);
    elements.swap(remoteElements);
    pads.swap(mixerPads);
  }
  // The mixer's pads go first: releasing one flushes it, so a chain blocked pushing into the
  // mixer lets go of its stream lock before its state changes.
  for (GstPad* p : std::as_const(pads)) {
    if (engine->mixer) gst_element_release_request_pad(engine->mixer, p);
    gst_object_unref(p);
  }
  engine->remove(elements);
  for (GstPad* p : std::as_const(exposed))
    gst_object_unref(p);
  exposed.clear();
  // Detaches the video relays, so the surfaces get no more frames.
  for (const auto& track : remoteStream->tracks())
    track->stop();
  if (_state != ConnectionState::closed) {
    // Set without a signal: connectionStateChanged is not emitted for a close that our own side
    // asked for.
    _state = ConnectionState::closed;
  }
}

// Only pairs a sender with a transceiver. webrtcbin learns of it in createOffer(), or in
// setRemoteDescription() when an offered m-line of this kind takes it. The stream argument is not
// used.
QCoro::Task<SenderPtr> GstPeer::addTrack(TrackPtr track, StreamPtr) {
  if (closed) throw std::runtime_error("connection closed");
  if (!track) throw std::runtime_error("no track");
  const QString kind = track->kind();
  auto sender = std::make_shared<Sender>(*this, kind, std::move(track));
  _trans.append(std::make_shared<Transceiver_>(*this, kind, sender, Direction::sendrecv));
  SenderPtr out = sender;
  co_return out;
}

QCoro::Task<TransceiverPtr> GstPeer::addTransceiver(QString kind, Direction direction) {
  if (closed) throw std::runtime_error("connection closed");
  if (kind != QLatin1String("audio") && kind != QLatin1String("video"))
    throw std::runtime_error("unknown kind");
  // The sender starts without a track; replaceTrack() can supply one before or after negotiation.
  auto t =
      std::make_shared<Transceiver_>(*this, kind, std::make_shared<Sender>(*this, kind, nullptr), direction);
  _trans.append(t);
  TransceiverPtr out = t;
  co_return out;
}

// Builds the send chain for the negotiated codec and joins it to the webrtcbin pad: queue, valve,
// conversion, encoder, payloader and a caps setter. The sender's stored parameters and track take
// effect at the end, so calls made before negotiation are honoured here.
void GstPeer::linkBranch(Sender& sender, GstPad* sinkPad, const QString& codec, int pt) {
  auto b = std::make_unique<Branch>();
  b->kind = sender.kind;
  b->codec = codec;
  // Holds three buffers and then drops the oldest: when encoding falls behind, the call loses data
  // instead of gaining delay. It also gives the branch a thread of its own, apart from the
  // capture.
  b->queue = make("queue", {{"leaky", "downstream"}, {"max-size-buffers", "3"}});
  // Starts closed; refreshValve() opens it when a usable track is bound.
  b->valve = make("valve", {{"drop", "true"}});
  QList<GstElement*> chain{b->queue, b->valve};
  QString rtpCaps;
  GstElement* pay = nullptr;
  if (sender.kind == QLatin1String("audio")) {
    GstElement* caps = make("capsfilter");
    setCaps(caps, "caps", QLatin1String(kRawAudio));
    // Packets of 20 ms, so fifty a second.
    b->enc = make("opusenc", {{"audio-type", "voice"}, {"frame-size", "20"}});
    chain << make("audioconvert") << make("audioresample") << caps << b->enc;
    pay = make("rtpopuspay", {{"pt", QByteArray::number(pt).constData()}});
    rtpCaps = opusRtpCaps(pt);
  } else {
    const VideoCodec* c = videoCodecByName(codec);
    if (!c) throw std::runtime_error("unknown video codec");
    b->rate = make("videorate", {{"drop-only", "true"}, {"max-rate", "30"}});
    // Delayed: a frame already on its way in the old size is still taken while
    // the chain renegotiates; the default refuses it and stops the branch.
    b->scale = make("capsfilter", {{"caps-change-mode", "delayed"}});
    // Kept equal to what the filter is given, since apply() compares against it to avoid a
    // needless renegotiation.
    b->scaleCaps = QStringLiteral("video/x-raw");
    setCaps(b->scale, "caps", b->scaleCaps);
    chain << make("videoconvert") << make("videoscale") << b->rate << b->scale;
    const QByteArray ptText = QByteArray::number(pt);
    if (codec == QLatin1String("VP8")) {
      // Set for live use: the fastest presets, a constant bit rate and no look-ahead, at the price
      // of some quality. A key frame comes at the latest every 48 frames.
      b->enc = make("vp8enc", {{"deadline", "1"},
                               {"cpu-used", "8"},
                               {"end-usage", "cbr"},
                               {"lag-in-frames", "0"},
                               {"keyframe-max-dist", "48"},
                               {"buffer-initial-size", "100"},
                               {"buffer-optimal-size", "120"},
                               {"buffer-size", "150"},
                               {"threads", "2"}});
      chain << b->enc;
      pay = make("rtpvp8pay", {{"pt", ptText.constData()}, {"picture-id-mode", "15-bit"}});
    } else if (codec == QLatin1String("VP9")) {
      b->enc = make("vp9enc", {{"deadline", "1"},
                               {"cpu-used", "8"},
                               {"end-usage", "cbr"},
                               {"lag-in-frames", "0"},
                               {"keyframe-max-dist", "48"},
                               {"threads", "2"}});
      chain << b->enc;
      pay = make("rtpvp9pay", {{"pt", ptText.constData()}});
    } else {
      // The bit-rate mode holds the cap; the default quality mode sends about three times it.
      b->enc = make("openh264enc", {{"usage-type", "camera"},
                                    {"complexity", "low"},
                                    {"gop-size", "48"},
                                    {"rate-control", "bitrate"},
                                    {"enable-frame-skip", "true"}});
      GstElement* profile = make("capsfilter");
      // Pins the encoder's output to the profile that the descriptions announce.
      setCaps(
          profile, "caps",
          QStringLiteral("video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au"));
      chain << b->enc << profile;
      // With -1 the payloader repeats the parameter sets at each key frame, so a receiver that
      // missed the first ones can still start decoding.
      pay = make("rtph264pay",
                 {{"pt", ptText.constData()}, {"config-interval", "-1"}, {"aggregate-mode", "zero-latency"}});
    }
    rtpCaps = videoRtpCaps(*c, pt);
  }
  // Replaces the payloader's caps as a whole instead of merging them, so webrtcbin sees exactly
  // the negotiated format and payload type, without extra fields.
  GstElement* setter = make("capssetter", {{"replace", "true"}, {"join", "false"}});
  setCaps(setter, "caps", rtpCaps);
  // Taken before the payloader is added, which keeps the payloader out of restart().
  b->head = chain;
  chain << pay << setter;
  b->elements = chain;
  engine->add(chain);
  linkChain(chain);
  GstPad* src = gst_element_get_static_pad(setter, "src");
  // webrtcbin's pad accepts only caps that fit its transceiver. On a mismatch the chain leaves the
  // pipeline again and the sender stays without a branch.
  const GstPadLinkReturn r = gst_pad_link(src, sinkPad);
  gst_object_unref(src);
  if (r != GST_PAD_LINK_OK) {
    engine->remove(chain);
    throw std::runtime_error("cannot link a sender to the connection");
  }
  // Running before the tee is connected, so the first buffer finds every element ready.
  syncChain(chain);
  sender.branch = std::move(b);
  // The encoder gets its bit rate and size before the first frame, and the branch must already be
  // stored for both calls.
  sender.apply();
  sender.bindTrack();
}

QCoro::Task<SessionDescription> GstPeer::createOffer(OfferOptions options) {
  // Keeps the peer alive while the coroutine is suspended, even if the caller lets go of it.
  auto self = shared_from_this();
  if (closed) throw std::runtime_error("connection closed");
  offerer = true;
  bool haveAudio = false, haveVideo = false;
  for (const auto& t : _trans) {
    if (t->_kind == QLatin1String("audio")) haveAudio = true;
    if (t->_kind == QLatin1String("video")) haveVideo = true;
    // Already known to webrtcbin from an earlier negotiation; adding it again would produce a
    // second m-line.
    if (t->gst) continue;
    if (t->_kind == QLatin1String("audio")) {
      // Sound has one codec, so its branch can be linked before the answer. Requesting the pad
      // creates the transceiver, whose property hands us a reference.
      GstPad* pad = gst_element_request_pad_simple(webrtc, "sink_%u");
      if (!pad) throw std::runtime_error("cannot add an audio sender");
      g_object_get(pad, "transceiver", &t->gst, nullptr);
      g_object_set(t->gst, "direction", gstDirection(t->_direction), nullptr);
      setCaps(t->gst, "codec-preferences", opusRtpCaps(kOpusPt));
      t->_sender->gstTrans = t->gst;
      linkBranch(*t->_sender, pad, QStringLiteral("OPUS"), kOpusPt);
      gst_object_unref(pad);
    } else {
      // For video the codec is open until the answer, so only the transceiver is added with all
      // acceptable codecs in order. Its sink pad arrives later through onPad(), and linkExposed()
      // builds the branch.
      QStringList names = t->preferred;
      if (names.isEmpty())
        for (const auto& c : kVideoCodecs)
          names.append(QLatin1String(c.name));
      QStringList s;
      for (const QString& n : names)
        s.append(videoRtpCaps(*videoCodecByName(n), videoCodecByName(n)->pt));
      GstCaps* caps = capsOf(s.join(QLatin1Char(';')));
      g_signal_emit_by_name(webrtc, "add-transceiver", gstDirection(t->_direction), caps, &t->gst);
      gst_caps_unref(caps);
      if (!t->gst) throw std::runtime_error("cannot add a video transceiver");
      t->_sender->gstTrans = t->gst;
    }
  }
  // Adds a receiving m-line for a medium that was asked for but has no transceiver of its own; the
  // sender it carries has no track.
  auto recvOnly = [&](const QString& kind) {
    auto t = std::make_shared<Transceiver_>(*this, kind, std::make_shared<Sender>(*this, kind, nullptr),
                                            Direction::recvonly);
    QString caps = opusRtpCaps(kOpusPt);
    if (kind == QLatin1String("video")) {
      QStringList s;
      for (const auto& c : kVideoCodecs)
        s.append(videoRtpCaps(c, c.pt));
      caps = s.join(QLatin1Char(';'));
    }
    GstCaps* c = capsOf(caps);
    g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, c,
                          &t->gst);
    gst_caps_unref(c);
    t->_sender->gstTrans = t->gst;
    _trans.append(t);
  };
  if (options.offerToReceiveAudio && !haveAudio) recvOnly(QStringLiteral("audio"));
  if (options.offerToReceiveVideo && !haveVideo) recvOnly(QStringLiteral("video"));

  // Shared between the promise and this coroutine, so it survives whichever of them finishes
  // first.
  auto state = std::make_shared<PromiseState>();
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, promiseFor(state).get());
  auto done = co_await PromiseAwait{state};
  // An interrupted promise has an error and an empty reply has none, so both are checked.
  if (!done->error.isEmpty() || !done->reply)
    throw std::runtime_error(("offer failed: " + done->error).toStdString());
  GstWebRTCSessionDescription* offer = nullptr;
  // Reads out a copy of the description, which must be freed here; the reply itself goes with the
  // state.
  gst_structure_get(done->reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  if (!offer) throw std::runtime_error("offer failed");
  SessionDescription out{QStringLiteral("offer"), sdpText(offer)};
  gst_webrtc_session_description_free(offer);
  co_return out;
}

QCoro::Task<SessionDescription> GstPeer::createAnswer(OfferOptions) {
  auto self = shared_from_this();
  if (closed) throw std::runtime_error("connection closed");
  // The transceivers and branches of an answer are made in setRemoteDescription(), so there is
  // nothing to answer before it.
  if (!remote) throw std::runtime_error("no remote offer");
  auto state = std::make_shared<PromiseState>();
  g_signal_emit_by_name(webrtc, "create-answer", nullptr, promiseFor(state).get());
  auto done = co_await PromiseAwait{state};
  if (!done->error.isEmpty() || !done->reply)
    throw std::runtime_error(("answer failed: " + done->error).toStdString());
  GstWebRTCSessionDescription* answer = nullptr;
  gst_structure_get(done->reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  if (!answer) throw std::runtime_error("answer failed");
  SessionDescription out{QStringLiteral("answer"), sdpText(answer)};
  gst_webrtc_session_description_free(answer);
  co_return out;
}

QCoro::Task<> GstPeer::setLocalDescription(SessionDescription description) {
  auto self = shared_from_this();
  if (closed) throw std::runtime_error("connection closed");
  GstWebRTCSessionDescription* desc = toGst(description);
  QStringList mids;
  // The mids are noted by m-line position; an m-line without one gets an empty entry so that the
  // later positions still fit.
  for (guint i = 0; i < gst_sdp_message_medias_len(desc->sdp); ++i) {
    const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(desc->sdp, i), "mid");
    mids.append(QString::fromUtf8(mid ? mid : ""));
  }
  // Stored before webrtcbin gets the description, because applying it starts the gathering of
  // candidates, and these look up their mid here.
  localMids = mids;
  auto state = std::make_shared<PromiseState>();
  g_signal_emit_by_name(webrtc, "set-local-description", desc, promiseFor(state).get());
  gst_webrtc_session_description_free(desc);
  auto done = co_await PromiseAwait{state};
  if (!done->error.isEmpty())
    throw std::runtime_error(("local description refused: " + done->error).toStdString());
  // Unified plan: the m-lines follow the transceivers in order.
  int position = 0;
  // Finds the m-line of each transceiver in three ways: by the index webrtcbin reports, by its
  // mid, or by its position among the bound transceivers. With mids "0" and "1", a reported index
  // of 1 gives the mid "1".
  for (const auto& t : _trans) {
    if (!t->gst) continue;
    guint mline = G_MAXUINT;
    gchar* mid = nullptr;
    g_object_get(t->gst, "mlineindex", &mline, "mid", &mid, nullptr);
    // The largest unsigned value is webrtcbin's sign for an m-line not assigned yet.
    if (mline != G_MAXUINT && int(mline) < localMids.size()) {
      t->mline = int(mline);
    } else if (mid && localMids.contains(QString::fromUtf8(mid))) {
      t->mline = int(localMids.indexOf(QString::fromUtf8(mid)));
    } else if (t->mline < 0 && position < localMids.size()) {
      t->mline = position;
    }
    g_free(mid);
    ++position;
    if (t->mline >= 0 && t->mline < localMids.size()) t->_mid = localMids[t->mline];
  }
}

QCoro::Task<> GstPeer::setRemoteDescription(SessionDescription description) {
  auto self = shared_from_this();
  if (closed) throw std::runtime_error("connection closed");
  // Refused before any state changes, as is a text that parseSdp() rejects further down.
  if (description.type != QLatin1String("offer") && description.type != QLatin1String("answer"))
    throw std::runtime_error("description of unknown type");
  // One transport per bundle, as webrtcbin requires.
  QList<int> dropped;
  description.sdp = gst::shareBundleTransport(description.sdp, &dropped);
  // Works on the rewritten text, the same one that webrtcbin gets, so indexes and formats agree on
  // both sides.
  const Sdp sdp = parseSdp(description.sdp);
  GstWebRTCSessionDescription* desc = toGst(description);
  for (const MLine& m : sdp.mlines) {
    if (m.media != QLatin1String("audio")) continue;
    // The first audio m-line with a format we know decides; later ones are not looked at.
    const auto [pt, name] = m.firstKnown();
    if (pt < 0) continue;
    const QString fmtp = m.fmtpOf(QString::number(pt));
    // What the peer leaves out is off: "minptime=10;useinbandfec=1;maxaveragebitrate=24000" turns
    // error correction on, leaves discontinuous sending off and caps the rate at 24000 bit/s.
    remoteOpusBitrate.reset();
    remoteFec = false;
    remoteDtx = false;
    for (const QString& piece : fmtp.split(QLatin1Char(';'))) {
      const QString k = piece.section(QLatin1Char('='), 0, 0).trimmed();
      const QString v = piece.section(QLatin1Char('='), 1).trimmed();
      if (k == QLatin1String("maxaveragebitrate")) remoteOpusBitrate = v.toInt();
      if (k == QLatin1String("useinbandfec")) remoteFec = v == QLatin1String("1");
      if (k == QLatin1String("usedtx")) remoteDtx = v == QLatin1String("1");
    }
    break;
  }
  auto state = std::make_shared<PromiseState>();
  g_signal_emit_by_name(webrtc, "set-remote-description", desc, promiseFor(state).get());
  gst_webrtc_session_description_free(desc);
  auto done = co_await PromiseAwait{state};
  // The peer may have been closed during the wait, and its branches must not be built any more.
  if (closed) throw std::runtime_error("connection closed");
  if (!done->error.isEmpty())
    throw std::runtime_error(("remote description refused: " + done->error).toStdString());
  // Stored only after webrtcbin has agreed, so a refused description does not open the way for
  // candidates.
  remote = sdp;
  droppedTransports = dropped;

  if (description.type == QLatin1String("offer")) {
    // Bind every m-line to a sender of its kind; one without a track sends nothing yet.
    GArray* all = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &all);
    for (int i = 0; i < sdp.mlines.size(); ++i) {
      const MLine& m = sdp.mlines[i];
      // Other media, such as data channels, and m-lines with unknown codecs get no sender.
      if (m.media != QLatin1String("audio") && m.media != QLatin1String("video")) continue;
      const auto [pt, codec] = m.firstKnown();
      if (pt < 0) continue;
      std::shared_ptr<Transceiver_> t;
      // The first transceiver of this kind not yet bound takes the m-line, so a track added before
      // the offer came goes out with the answer.
      for (const auto& c : _trans)
        if (!c->gst && c->_kind == m.media) {
          t = c;
          break;
        }
      if (!t) {
        t = std::make_shared<Transceiver_>(*this, m.media, std::make_shared<Sender>(*this, m.media, nullptr),
                                           Direction::sendrecv);
        _trans.append(t);
      }
      // The number in the pad name ties the pad to the m-line with the same index.
      GstPad* pad =
          gst_element_request_pad_simple(webrtc, QByteArray("sink_" + QByteArray::number(i)).constData());
      if (!pad) continue;
      GstWebRTCRTPTransceiver* gt = nullptr;
      g_object_get(pad, "transceiver", &gt, nullptr);
      t->gst = gt;
      t->mline = i;
      t->_mid = m.mid;
      t->_sender->gstTrans = gt;
      if (gt) {
        // Offered in both directions even without a track, so replaceTrack() can start sending
        // later without a new negotiation.
        g_object_set(gt, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
        const QString caps =
            m.media == QLatin1String("audio") ? opusRtpCaps(pt) : videoRtpCaps(*videoCodecByName(codec), pt);
        // Narrowed to the chosen codec under the peer's payload number, so the answer names
        // exactly what the branch will send.
        setCaps(gt, "codec-preferences", caps);
      }
      linkBranch(*t->_sender, pad, codec, pt);
      gst_object_unref(pad);
    }
    if (all) g_array_unref(all);
  } else {
    // The offerer's video senders take the answered codec.
    for (const auto& t : _trans) {
      if (!t->gst || t->_sender->branch || t->_kind != QLatin1String("video")) continue;
      if (t->_direction != Direction::sendrecv && t->_direction != Direction::sendonly) continue;
      if (t->mline < 0 || t->mline >= sdp.mlines.size()) continue;
      offererPending = true;
    }
    // Serves the pads that were exposed before the answer; those that appear later come through
    // onPad().
    linkExposed();
  }
  // Branches that already run, such as the offerer's sound, pick up the Opus limits read from this
  // description.
  for (const auto& t : _trans)
    t->_sender->apply();
}

QCoro::Task<> GstPeer::addCandidate(IceCandidate candidate) {
  auto self = shared_from_this();
  if (closed) throw std::runtime_error("connection closed");
  QString text = candidate.candidate.trimmed();
  // Accepts the line form of an SDP attribute as well as the bare candidate.
  if (text.startsWith(QLatin1String("a="))) text = text.mid(2);
  if (text.isEmpty()) co_return;  // end of candidates
  // Foundation, component, protocol, priority, address, port and type must all be present.
  // Checking here turns bad text into an exception, as the signal below returns no result.
  static const QRegularExpression shape(
      QStringLiteral(
          "^candidate:\\S+ \\d+ (udp|tcp) \\d+ [0-9A-Za-z.:-]+ \\d{1,5} typ (host|srflx|prflx|relay)( .*)?$"),
      QRegularExpression::CaseInsensitiveOption);
  if (!shape.match(text).hasMatch()) throw std::runtime_error("candidate does not parse");
  if (!remote) throw std::runtime_error("candidate before the remote description");
  int index = -1;
  // The index is preferred over the mid when both are given. It must lie within the remote
  // description.
  if (candidate.sdpMLineIndex) {
    index = *candidate.sdpMLineIndex;
    if (index < 0 || index >= remote->mlines.size())
      throw std::runtime_error("candidate for an unknown m-line");
  } else if (candidate.sdpMid) {
    for (int i = 0; i < remote->mlines.size(); ++i)
      if (remote->mlines[i].mid == *candidate.sdpMid) index = i;
    if (index < 0) throw std::runtime_error("candidate for an unknown mid");
  } else {
    throw std::runtime_error("candidate without mid or index");
  }
  // This m-line shares the transport of another one, so its candidates are quietly ignored and not
  // treated as an error.
  if (droppedTransports.contains(index)) co_return;
  g_signal_emit_by_name(webrtc, "add-ice-candidate", guint(index), text.toUtf8().constData());
}

QCoro::Task<QList<StatsReport>> GstPeer::stats() {
  auto self = shared_from_this();
  if (closed) throw std::runtime_error("connection closed");
  auto state = std::make_shared<PromiseState>();
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promiseFor(state).get());
  auto done = co_await PromiseAwait{state};
  if (!done->error.isEmpty() || !done->reply) throw std::runtime_error("stats failed");
  QList<StatsReport> out;
  // Each nested structure of the reply becomes one report, with the field name as its id; plain
  // fields are skipped. The call is synchronous, so passing the address of a local list is fine.
  gst_structure_foreach(
      done->reply,
      [](GQuark field, const GValue* value, gpointer data) -> gboolean {
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
        const GstStructure* s = gst_value_get_structure(value);
        StatsReport r;
        r.id = QString::fromUtf8(g_quark_to_string(field));
        GstWebRTCStatsType type{};
        if (gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
          r.type = statsType(int(type));
        for (int i = 0; i < gst_structure_n_fields(s); ++i) {
          const char* name = gst_structure_nth_field_name(s, guint(i));
          const QVariant v = toVariant(gst_structure_get_value(s, name));
          // The type is already in the report's own member, and values without a variant form are
          // left out.
          if (v.isValid() && qstrcmp(name, "type") != 0) r.values.insert(QString::fromUtf8(name), v);
        }
        static_cast<QList<StatsReport>*>(data)->append(r);
        return TRUE;
      },
      &out);
  if (closed) co_return out;
  // The readings of our level elements are added as reports of their own, in the shape of the
  // standard audioLevel statistic from 0 to 1.
  if (remoteLevel)
    out.append({QStringLiteral("lk-inbound-audio"),
                QStringLiteral("inbound-rtp"),
                {{QStringLiteral("kind"), QStringLiteral("audio")},
                 {QStringLiteral("audioLevel"), remoteLevel->linear.load()}}});
  for (const auto& t : _trans) {
    auto* local = dynamic_cast<LocalTrack*>(t->_sender->_track.get());
    // Reported for a sender that has a branch and a live capture. The first one is enough, hence
    // the break.
    if (t->_kind == QLatin1String("audio") && local && t->_sender->branch && !local->ended()) {
      out.append({QStringLiteral("lk-media-source-audio"),
                  QStringLiteral("media-source"),
                  {{QStringLiteral("kind"), QStringLiteral("audio")},
                   {QStringLiteral("audioLevel"), local->level->linear.load()}}});
      break;
    }
  }
  co_return out;
}

// Links the exposed sink pads of sending video transceivers to the answered codec.
void GstPeer::linkExposed() {
  // Only the offerer needs this, and only after the answer: an answerer links its pads directly in
  // setRemoteDescription().
  if (!remote || !offerer) return;
  for (auto it = exposed.begin(); it != exposed.end();) {
    GstWebRTCRTPTransceiver* gt = nullptr;
    // The property hands out a reference, which is released after the search.
    g_object_get(*it, "transceiver", &gt, nullptr);
    bool used = false;

    for (const auto& t : _trans) {
      // A pad whose transceiver has its branch already needs nothing more and leaves the list.
      if (gt && t->gst == gt && t->_sender->branch) used = true;
      if (!gt || t->gst != gt || t->_sender->branch || t->mline < 0 || t->mline >= remote->mlines.size())
        continue;
      const auto [pt, codec] = remote->mlines[t->mline].firstKnown();
      if (pt >= 0) {
        // A branch that cannot be built is logged and its pad given up, so the other media of the
        // call still start.
        try {
          linkBranch(*t->_sender, *it, codec, pt);
        } catch (const std::exception& e) {
          qWarning().noquote() << "rtc: " << e.what();
        }
        used = true;
      }
    }
    if (gt) gst_object_unref(gt);
    // Pads that are done, or that have no transceiver, are dropped with their reference. The rest
    // wait for the next call, for instance until their m-line is known.
    if (used || !gt) {
      gst_object_unref(*it);
      it = exposed.erase(it);
    } else {
      ++it;
    }
  }
}

// Runs on a streaming thread: the remote media is linked there and then.
void GstPeer::onPad(GstPad* pad) {
  if (GST_PAD_DIRECTION(pad) == GST_PAD_SINK) {
    // After an answer webrtcbin exposes the sink pad of a sending transceiver.
    GstPad* ref = GST_PAD(gst_object_ref(pad));
    anchor->post([data = anchor, ref] {
      auto* self = static_cast<GstPeer*>(data->obj);
      if (self && !self->closed) {
        self->exposed.append(ref);
        self->linkExposed();
      } else {
        gst_object_unref(ref);
      }
    });
    return;
  }
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A new pad may not have its caps set yet; the query then tells what it is going to carry.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const QString media = QString::fromUtf8(gst_structure_get_string(s, "media"));
  const QString enc = QString::fromUtf8(gst_structure_get_string(s, "encoding-name")).toUpper();
  gst_caps_unref(caps);
  QList<GstElement*> chain;
  std::shared_ptr<FrameRelay> relay;
  std::shared_ptr<Level> level;
  GstPad* mixPad = nullptr;
  try {
    chain << make("queue");
    if (media == QLatin1String("audio") && enc == QLatin1String("OPUS")) {
      level = std::make_shared<Level>();
      GstElement* lv = make("level", {{"post-messages", "true"}});
      g_object_set(lv, "interval", guint64(kLevelIntervalNs), nullptr);
      attachLevel(lv, level);
      GstElement* cf = make("capsfilter");
      setCaps(cf, "caps", QLatin1String(kRawAudio));
      // With loss concealment on, the decoder fills the gaps of missing packets.
      chain << make("rtpopusdepay") << make("opusdec", {{"plc", "true"}}) << make("audioconvert")
            << make("audioresample") << cf << lv;
    } else if (media == QLatin1String("video")) {
      relay = std::make_shared<FrameRelay>();
      if (enc == QLatin1String("VP8"))
        chain << make("rtpvp8depay") << make("vp8dec");
      else if (enc == QLatin1String("VP9"))
        chain << make("rtpvp9depay") << make("vp9dec");
      else if (enc == QLatin1String("H264"))
        chain << make("rtph264depay") << make("h264parse") << make("openh264dec");
      else
        throw std::runtime_error("unknown codec");
      chain << make("videoconvert") << makeAppsink(relay);
    } else {
      throw std::runtime_error("unknown media");
    }
  } catch (const std::exception& e) {
    // These elements are in no bin yet, so they are released by hand.
    for (GstElement* el : chain)
      gst_object_unref(el);
    chain.clear();
    // Media we cannot decode is still consumed: an unlinked pad would return not-linked into
    // webrtcbin and could stop the other media on the same transport.
    chain << make("fakesink", {{"sync", "false"}, {"async", "false"}});
    relay.reset();
    level.reset();
  }
  {
    // Held until the chain runs: close() removes it, and frees it, only after.
    std::lock_guard lock(elementsLock);
    // close() has already emptied the lists, so nobody would remove this chain later; it is freed
    // here instead of being added.
    if (closed) {
      for (GstElement* el : chain)
        gst_object_unref(gst_object_ref_sink(el));
      return;
    }
    engine->add(chain);
    remoteElements += chain;
    if (level) {
      // The pad is noted for close(), which gives it back to the mixer.
      engine->mixerPad(&mixPad);
      mixerPads.append(mixPad);
    }
    try {
      linkChain(chain);
    } catch (...) {
    }
    if (mixPad) {
      GstPad* src = gst_element_get_static_pad(chain.last(), "src");
      gst_pad_link(src, mixPad);
      gst_object_unref(src);
    }
    // The chain runs before it is linked to the connection's pad, so the first packet is not
    // refused.
    syncChain(chain);
    GstPad* sink = gst_element_get_static_pad(chain.first(), "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
  }
  if (!relay && !level) return;
  const QString kind = relay ? QStringLiteral("video") : QStringLiteral("audio");
  anchor->post([data = anchor, kind, relay, level] {
    auto* self = static_cast<GstPeer*>(data->obj);
    if (!self || self->closed) return;
    if (level) self->remoteLevel = level;
    // Made on the UI thread, where its frames will be delivered. Pictures decoded before this
    // point are dropped by the relay.
    auto track = std::make_shared<RemoteTrack>(kind, relay);
    self->remoteStream->addTrack(track);
    emit self->track(TrackEvent{track, {self->remoteStream}});
  });
}

void GstPeer::onState(ConnectionState s) {
  // Repeated states are swallowed, so listeners hear of real changes only.
  if (closed || s == _state) return;
  // The watch is installed at the first connection and stays for the peer's lifetime; a later
  // reconnect does not add a second set of probes.
  if (s == ConnectionState::connected && !watching) watchSilence();
  _state = s;
  emit connectionStateChanged(s);
}

// Counts what arrives from the peer on the transport's sources.
void GstPeer::watchSilence() {
  watching = true;
  // Starts the count at now, so a peer that sends nothing at all fails after the full limit.
  lastHeard = clock::now();
  // Searches the inner bins too, as the transport elements lie deep inside webrtcbin.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    // These elements hand over what the ICE sockets receive, so their output shows that the peer
    // is alive, whatever the packets contain.
    if (f && qstrcmp(GST_OBJECT_NAME(f), "nicesrc") == 0) {
      GstPad* src = gst_element_get_static_pad(e, "src");
      struct Probe {
        std::shared_ptr<std::atomic<bool>> heard;
        AnchorPtr anchor;
      };
      gst_pad_add_probe(
          src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
            auto& p = unbox<Probe>(data);
            // Packets set the flag and only the first one posts; the UI thread clears it again.
            // However many packets arrive, at most one such call per peer is waiting.
            if (!p->heard->exchange(true))
              p->anchor->post([a = p->anchor] {
                if (auto* self = static_cast<GstPeer*>(a->obj)) {
                  self->heard->store(false);
                  self->lastHeard = clock::now();
                }
              });
            return GST_PAD_PROBE_OK;
          },
          boxed(std::make_shared<Probe>(Probe{heard, anchor})), unboxed<Probe>);
      gst_object_unref(src);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  silenceTimer = clock::current().schedule(kSilenceLimitMs, this, [this] { checkSilence(); });
}

// Checks the silence when the timer fires instead of resetting a timer with every packet. If the
// last packet came 12 s ago, the next check follows in the 18 s that remain of the limit.
void GstPeer::checkSilence() {
  silenceTimer = 0;
  if (closed) return;
  const qint64 quiet = clock::now() - lastHeard;
  if (quiet >= kSilenceLimitMs) {
    // Reports the failure once and sets no further timer, so the watch ends here.
    if (_state != ConnectionState::failed && _state != ConnectionState::closed) {
      _state = ConnectionState::failed;
      emit connectionStateChanged(_state);
    }
    return;
  }
  silenceTimer = clock::current().schedule(kSilenceLimitMs - quiet, this, [this] { checkSilence(); });
}

}  // namespace

std::unique_ptr<Engine> makeGstEngine(GstOptions options) {
  return std::make_unique<GstEngine>(std::move(options));
}

namespace gst {

QImage frameImage(const uchar* data, qsizetype size, int width, int height, int stride) {
  // Returns a null image for missing data, an empty size or rows shorter than width pixels of four
  // bytes.
  if (!data || width <= 0 || height <= 0 || stride < width * 4) return {};
  // The last row may lack its padding. For 2x2 pixels with a stride of 16 the data must hold 16 +
  // 8 = 24 bytes, not 32. The 64-bit arithmetic keeps large sizes from overflowing.
  if (qsizetype(stride) * (height - 1) + qsizetype(width) * 4 > size) return {};
  // QImage only wraps foreign memory, so the deep copy is what lets the image outlive the mapped
  // buffer.
  return QImage(data, width, height, stride, QImage::Format_RGBA8888).copy();
}

// Reads the settings back from the running elements, under keys such as "video.bitrate". A
// connection of another engine gives an empty map.
QVariantMap probe(PeerConnection& pc) {
  QVariantMap out;
  auto* peer = dynamic_cast<GstPeer*>(&pc);
  if (!peer) return out;
  for (const auto& t : peer->_trans) {
    const auto& s = t->_sender;
    const QString k = t->_kind + QLatin1Char('.');
    if (!s->appliedPriority.isEmpty()) out.insert(k + QStringLiteral("priority"), s->appliedPriority);
    // Before negotiation a sender can show its priority but has no encoder to ask.
    if (!s->branch || !s->branch->enc) continue;
    out.insert(k + QStringLiteral("restarts"), s->branch->restarts);
    if (t->_kind == QLatin1String("audio")) {
      gint bitrate = 0;
      gboolean fec = FALSE, dtx = FALSE;
      g_object_get(s->branch->enc, "bitrate", &bitrate, "inband-fec", &fec, "dtx", &dtx, nullptr);
      out.insert(k + QStringLiteral("bitrate"), bitrate);
      out.insert(k + QStringLiteral("fec"), bool(fec));
      out.insert(k + QStringLiteral("dtx"), bool(dtx));
      GstPad* pad = gst_element_get_static_pad(s->branch->enc, "sink");
      GstCaps* caps = gst_pad_get_current_caps(pad);
      // Before any data has flowed there are no current caps, and the allowed ones already show
      // the fixed channel count.
      if (!caps) caps = gst_pad_get_allowed_caps(pad);
      int channels = 0;
      if (caps && gst_caps_get_size(caps) > 0)
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "channels", &channels);
      if (caps) gst_caps_unref(caps);
      gst_object_unref(pad);
      out.insert(k + QStringLiteral("channels"), channels);
    } else {
      gint bitrate = 0;
      if (s->branch->codec == QLatin1String("H264")) {
        // Read into an unsigned variable because g_object_get writes by the property's type.
        guint b = 0;
        g_object_get(s->branch->enc, "bitrate", &b, nullptr);
        bitrate = int(b);
      } else {
        g_object_get(s->branch->enc, "target-bitrate", &bitrate, nullptr);
      }
      gint rate = 0;
      g_object_get(s->branch->rate, "max-rate", &rate, nullptr);
      out.insert(k + QStringLiteral("bitrate"), bitrate);
      out.insert(k + QStringLiteral("maxRate"), rate);
      out.insert(k + QStringLiteral("codec"), s->branch->codec);
    }
  }
  return out;
}

QString shareBundleTransport(const QString& sdp, QList<int>* dropped) {
  // Lines with their own ends, so that the text keeps its line breaks.
  QStringList lines;
  for (qsizetype at = 0; at < sdp.size();) {
    qsizetype end = sdp.indexOf(QLatin1Char('\n'), at);
    // The end lies behind the line break; a last line without one runs to the end of the text.
    end = end < 0 ? sdp.size() : end + 1;
    lines.append(sdp.mid(at, end - at));
    at = end;
  }
  const auto body = [](const QString& line) {
    QString b = line;
    while (b.endsWith(QLatin1Char('\n')) || b.endsWith(QLatin1Char('\r')))
      b.chop(1);
    return b;
  };
  // Where each m-line section begins; the session part runs up to the first.
  QList<int> starts;
  for (int i = 0; i < lines.size(); ++i)
    if (lines[i].startsWith(QLatin1String("m="))) starts.append(i);
  const int sessionEnd = starts.isEmpty() ? int(lines.size()) : starts.first();
  // A section runs to the next m-line, and the last one to the end of the text.
  const auto sectionEnd = [&](int m) { return m + 1 < starts.size() ? starts[m + 1] : int(lines.size()); };
  const auto value = [&](int from, int to, const QString& prefix) -> std::optional<QString> {
    for (int i = from; i < to; ++i)
      if (lines[i].startsWith(prefix)) return body(lines[i]).mid(prefix.size());
    return std::nullopt;
  };
  const QString ufragKey = QStringLiteral("a=ice-ufrag:"), pwdKey = QStringLiteral("a=ice-pwd:");
  const std::optional<QString> sessionUfrag = value(0, sessionEnd, ufragKey);
  const std::optional<QString> sessionPwd = value(0, sessionEnd, pwdKey);
  struct Media {
    QString mid;
    std::optional<QString> ufrag, pwd;
  };
  QList<Media> media;
  for (int m = 0; m < starts.size(); ++m) {
    const int from = starts[m] + 1, to = sectionEnd(m);
    Media d;
    d.mid = value(from, to, QStringLiteral("a=mid:")).value_or(QString());
    d.ufrag = value(from, to, ufragKey);
    d.pwd = value(from, to, pwdKey);
    // An m-line's own credentials win over those of the session part.
    if (!d.ufrag) d.ufrag = sessionUfrag;
    if (!d.pwd) d.pwd = sessionPwd;
    media.append(d);
  }
  const auto indexOfMid = [&](const QString& mid) {
    // An empty mid matches nothing, so m-lines without one are not mistaken for members of a
    // group.
    for (int m = 0; m < media.size(); ++m)
      if (!mid.isEmpty() && media[m].mid == mid) return m;
    return -1;
  };
  QSet<int> rewrite;
  QHash<int, int> tagOf;  // m-line -> the m-line whose transport it takes
  for (int i = 0; i < sessionEnd; ++i) {
    const QString line = body(lines[i]);
    if (!line.startsWith(QLatin1String("a=group:BUNDLE"))) continue;
    // The prefix "a=group:BUNDLE" is 14 characters long, so "a=group:BUNDLE 0 1" leaves the mids
    // "0" and "1". The first of them names the m-line whose transport the group uses.
    const QStringList mids = line.mid(14).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (mids.isEmpty()) continue;
    const int tag = indexOfMid(mids.first());
    // An unknown first mid, or one without complete credentials, has nothing to lend, and the
    // group is left as it is.
    if (tag < 0 || !media[tag].ufrag || !media[tag].pwd) continue;
    for (const QString& mid : mids.mid(1)) {
      const int m = indexOfMid(mid);
      if (m < 0 || m == tag) continue;
      // The m-line shares the transport already, so neither its text nor its candidates are
      // touched.
      if (media[m].ufrag == media[tag].ufrag && media[m].pwd == media[tag].pwd) continue;
      rewrite.insert(m);
      tagOf.insert(m, tag);
    }
  }
  // Cleared even when nothing is rewritten, so that entries from an earlier call do not remain.
  if (dropped) dropped->clear();
  if (rewrite.isEmpty()) return sdp;
  QString out;
  for (int i = 0; i < sessionEnd; ++i)
    out += lines[i];
  for (int m = 0; m < starts.size(); ++m) {
    const int from = starts[m], to = sectionEnd(m);
    if (!rewrite.contains(m)) {
      for (int i = from; i < to; ++i)
        out += lines[i];
      continue;
    }
    if (dropped) dropped->append(m);
    const Media& tag = media[tagOf.value(m)];
    // The line break of the m-line itself, reused for the lines added below.
    const QString end = lines[from].mid(body(lines[from]).size());
    bool ufrag = false, pwd = false;
    for (int i = from; i < to; ++i) {
      // Candidates of the m-line's own transport mean nothing under the borrowed credentials, so
      // they are left out.
      const QString& line = lines[i];
      if (line.startsWith(QLatin1String("a=candidate:")) || line.startsWith(QLatin1String("a=end-of-candidates")))
        continue;
      if (line.startsWith(ufragKey)) {
        // Replaced in place, with the line's own ending kept.
        out += ufragKey + *tag.ufrag + line.mid(body(line).size());
        ufrag = true;
      } else if (line.startsWith(pwdKey)) {
        out += pwdKey + *tag.pwd + line.mid(body(line).size());
        pwd = true;
      } else {
        out += line;
      }
    }
    // Credentials the m-line took from the session part become its own.
    if ((!ufrag || !pwd) && !out.endsWith(QLatin1Char('\n'))) out += QStringLiteral("\r\n");
    if (!ufrag) out += ufragKey + *tag.ufrag + end;
    if (!pwd) out += pwdKey + *tag.pwd + end;
  }
  return out;
}

// Makes the first running sender of this kind fail on its next buffer, to exercise the recovery.
// The error goes back from the encoder to the queue, which returns it on a later push, where
// guardBranch() sees it.
void failSender(PeerConnection& pc, const QString& kind) {
  auto* peer = dynamic_cast<GstPeer*>(&pc);
  if (!peer) return;
  for (const auto& t : peer->_trans) {
    const auto& s = t->_sender;
    if (t->_kind != kind || !s->branch || !s->branch->enc) continue;
    GstPad* pad = gst_element_get_static_pad(s->branch->enc, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          // The probe stays installed, but only the first buffer fails; later ones pass, also
          // after a restart.
          if (unbox<std::atomic<bool>>(data)->exchange(true)) return GST_PAD_PROBE_OK;
          // A probe that answers "handled" is responsible for the buffer and must release it.
          gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
          GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_ERROR;
          return GST_PAD_PROBE_HANDLED;
        },
        boxed(std::make_shared<std::atomic<bool>>(false)), unboxed<std::atomic<bool>>);
    gst_object_unref(pad);
    return;
  }
}

void halt(Engine& engine) {
  // Stops all chains of the engine at once without freeing them; another kind of engine is left
  // alone.
  if (auto* e = dynamic_cast<GstEngine*>(&engine)) gst_element_set_state(e->pipeline, GST_STATE_NULL);
}

int livePromises() {
  return gLivePromises.load();
}

int liveElements() {
  return gLiveElements.load();
}

// Runs a throwaway connection through its first offer, so that loading the plugins and the
// first-time set-up are done before a call needs them. Repeated calls do nothing.
void warmUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    initGst();
    // On a detached thread, because the steps below block. It uses a pipeline of its own and
    // touches no engine.
    std::thread([] {
      GstElement* pipe = gst_pipeline_new(nullptr);
      GstElement* w = gst_element_factory_make("webrtcbin", nullptr);
      if (!w) {
        gst_object_unref(pipe);
        return;
      }
      gst_bin_add(GST_BIN(pipe), w);
      gst_element_set_state(pipe, GST_STATE_READY);
      // One transceiver gives the offer an m-line to describe.
      GstCaps* caps = capsOf(opusRtpCaps(kOpusPt));
      GstWebRTCRTPTransceiver* t = nullptr;
      g_signal_emit_by_name(w, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, caps, &t);
      gst_caps_unref(caps);
      if (t) gst_object_unref(t);
      GstPromise* p = gst_promise_new();
      g_signal_emit_by_name(w, "create-offer", nullptr, p);
      // Waits for the offer, so the pipeline is not taken down in the middle of making it. The
      // result is not used.
      gst_promise_wait(p);
      gst_promise_unref(p);
      gst_element_set_state(pipe, GST_STATE_NULL);
      gst_object_unref(pipe);
    }).detach();
  });
}

}  // namespace gst

}  // namespace lk::rtc
