// The exports of liblk_gst.so that App's calls code reaches through
// engines::function (calls/rtc_gst_entry.cpp): plain functions, no C++ names.

#include "calls/rtc_gst.h"

using namespace lk;

extern "C" {

// Gives up ownership: the caller has to wrap the returned pointer, as makeGstEngine in
// rtc_gst_entry.cpp does. The call inside has to reach the engine's own definition, since the
// forwarding one of that name would come back here without end.
__attribute__((visibility("default"))) rtc::Engine* lk_gst_make_engine(const rtc::GstOptions* options) {
  return rtc::makeGstEngine(*options).release();
}

__attribute__((visibility("default"))) void lk_gst_frame_image(const uchar* data, qsizetype size, int width,
                                                               int height, int stride, QImage* out) {
  *out = rtc::gst::frameImage(data, size, width, height, stride);
}

// Both pointers are dereferenced unchecked, so the caller must pass live objects. out is
// overwritten whole.
__attribute__((visibility("default"))) void lk_gst_probe(rtc::PeerConnection* pc, QVariantMap* out) {
  *out = rtc::gst::probe(*pc);
}

__attribute__((visibility("default"))) void lk_gst_fail_sender(rtc::PeerConnection* pc, const QString* kind) {
  rtc::gst::failSender(*pc, *kind);
}

__attribute__((visibility("default"))) void lk_gst_halt(rtc::Engine* engine) {
  rtc::gst::halt(*engine);
}

// sdp and out must not be null; dropped may be, as it is handed on without being read.
__attribute__((visibility("default"))) void lk_gst_share_bundle_transport(const QString* sdp, QList<int>* dropped,
                                                                          QString* out) {
  *out = rtc::gst::shareBundleTransport(*sdp, dropped);
}

__attribute__((visibility("default"))) int lk_gst_live_promises() {
  return rtc::gst::livePromises();
}

__attribute__((visibility("default"))) int lk_gst_live_elements() {
  return rtc::gst::liveElements();
}

__attribute__((visibility("default"))) void lk_gst_warm_up() {
  rtc::gst::warmUp();
}

}  // extern "C"
