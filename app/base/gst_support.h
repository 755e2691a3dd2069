#pragma once
// Small GStreamer helpers shared by the voice recorder, the player and the call
// engine in liblk_gst.so, and by Qt Multimedia's users in liblk_media.so.

#include <QString>

#include <gst/gst.h>

#include <mutex>

namespace lk::gst_support {

// GStreamer's pulse device provider drops its libpulse context after every probe
// (about 21 KB), and once started it never frees the operation it sends on each
// event of the sound server (every sound played makes some). With its rank at
// none no device monitor of this process (Qt Multimedia's included) uses it; the
// sound server's devices are listed through audio_session::soundDevices instead.
inline void retirePulseProvider() {
  GstPluginFeature* provider = gst_registry_lookup_feature(gst_registry_get(), "pulsedeviceprovider");
  if (!provider) return;
  gst_plugin_feature_set_rank(provider, GST_RANK_NONE);
  gst_object_unref(provider);
}

// GStreamer, ready for use in this process; safe from any thread.
inline void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    retirePulseProvider();
  });
}

inline bool hasElement(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

// The error's message, else the fallback; the error is freed.
inline QString textOf(GError* error, const char* fallback) {
  const QString text =
      error && error->message ? QString::fromUtf8(error->message) : QString::fromUtf8(fallback);
  if (error) g_error_free(error);
  return text;
}

}  // namespace lk::gst_support
