/*
 * Swaps GStreamer's default log output for a hook that keeps the pulse device provider's lines,
 * and puts the default back on destruction.
 */
#include "common/pulse_provider_log.h"

#include <gst/gst.h>

#include <cstring>

namespace lk::test {

struct PulseProviderHook {
  static void log(GstDebugCategory*, GstDebugLevel, const gchar*, const gchar* function, gint, GObject*,
                  GstDebugMessage* message, gpointer data) {
    // The prefix is 26 characters long; other functions that log are dropped here.
    if (!function || std::strncmp(function, "gst_pulse_device_provider_", 26) != 0) return;
    auto* self = static_cast<PulseProviderLog*>(data);
    const gchar* text = gst_debug_message_get(message);
    // GStreamer may log from its own threads while a test calls lines(), so both take the lock.
    std::lock_guard lock(self->_m);
    self->_lines.append(QString::fromUtf8(function) + QStringLiteral(": ") + QString::fromUtf8(text ? text : ""));
  }
};

PulseProviderLog::PulseProviderLog() {
  gst_init(nullptr, nullptr);
  // Only this hook hears the debug lines: stderr stays as it was.
  _quieted = gst_debug_remove_log_function(gst_debug_log_default) > 0;
  gst_debug_add_log_function(&PulseProviderHook::log, this, nullptr);
  gst_debug_set_threshold_for_name("pulse", GST_LEVEL_DEBUG);
}

PulseProviderLog::~PulseProviderLog() {
  gst_debug_unset_threshold_for_name("pulse");
  gst_debug_remove_log_function_by_data(this);
  // Restored only if the constructor really removed it, so it is not added twice.
  if (_quieted) gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
}

QStringList PulseProviderLog::lines() const {
  std::lock_guard lock(_m);
  return _lines;
}

}  // namespace lk::test
