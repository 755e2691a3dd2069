// App's side of the GStreamer engine: it lives in liblk_gst.so, loaded on the
// first call here, so the start maps none of GStreamer's libraries.

#include <stdexcept>

#include "base/engines.h"
#include "calls/rtc_gst.h"

namespace lk::rtc {

namespace {

// Turns a null lookup into an exception, so a caller can use the returned pointer without testing
// it. Fn must match the signature of the export exactly, because the name is only a string and the
// compiler cannot compare the two.
template <typename Fn>
Fn* gstFunction(const char* symbol) {
  Fn* fn = engines::function<Fn>(symbol, engines::Module::gst);
  if (!fn) throw std::runtime_error("the GStreamer engine (liblk_gst.so) is missing");
  return fn;
}

}  // namespace

std::unique_ptr<Engine> makeGstEngine(GstOptions options) {
  // The static is set once a lookup succeeds. If gstFunction throws, it stays uninitialised and
  // the next call looks again.
  static auto* make = gstFunction<Engine*(const GstOptions*)>("lk_gst_make_engine");
  // The export releases the engine as a raw pointer, and this unique_ptr takes over its ownership.
  return std::unique_ptr<Engine>(make(&options));
}

namespace gst {

QImage frameImage(const uchar* data, qsizetype size, int width, int height, int stride) {
  static auto* fn = gstFunction<void(const uchar*, qsizetype, int, int, int, QImage*)>("lk_gst_frame_image");
  // The export assigns to out through a pointer, so no C++ class is returned by value across the C
  // boundary.
  QImage out;
  fn(data, size, width, height, stride, &out);
  return out;
}

QVariantMap probe(PeerConnection& pc) {
  static auto* fn = gstFunction<void(PeerConnection*, QVariantMap*)>("lk_gst_probe");
  QVariantMap out;
  fn(&pc, &out);
  return out;
}

void failSender(PeerConnection& pc, const QString& kind) {
  static auto* fn = gstFunction<void(PeerConnection*, const QString*)>("lk_gst_fail_sender");
  fn(&pc, &kind);
}

void halt(Engine& engine) {
  static auto* fn = gstFunction<void(Engine*)>("lk_gst_halt");
  fn(&engine);
}

void warmUp() {
  static auto* fn = gstFunction<void()>("lk_gst_warm_up");
  fn();
}

QString shareBundleTransport(const QString& sdp, QList<int>* dropped) {
  static auto* fn =
      gstFunction<void(const QString*, QList<int>*, QString*)>("lk_gst_share_bundle_transport");
  QString out;
  // dropped goes through unchanged, so null stays null.
  fn(&sdp, dropped, &out);
  return out;
}

int livePromises() {
  static auto* fn = gstFunction<int()>("lk_gst_live_promises");
  return fn();
}

int liveElements() {
  static auto* fn = gstFunction<int()>("lk_gst_live_elements");
  return fn();
}

}  // namespace gst

}  // namespace lk::rtc
