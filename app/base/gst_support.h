#pragma once
// Small GStreamer helpers shared by the voice recorder and player in liblk_gst.so.

#include <QString>

#include <gst/gst.h>

#include <mutex>

namespace lk::gst_support {

inline void init() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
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
