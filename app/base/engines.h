#pragma once
// The engines libraries: code that pulls large libraries the start does not
// need lives in modules next to App, each loaded on the first call that needs
// it: liblk_engines.so (libheif and its decoders), liblk_gst.so (the
// GStreamer call engine, voice recorder and voice player, with GStreamer's libraries) and
// liblk_devices.so (the Bluetooth central on Qt Bluetooth and the position
// source on Qt Positioning).

#include <QFunctionPointer>

namespace lk::engines {

enum class Module { engines, gst, devices };

// An export of a module, loading it on first use; nullptr (with one warning in
// the log) when the module or the export is missing. Thread-safe.
QFunctionPointer resolve(const char* symbol, Module from = Module::engines);

template <typename Fn>
Fn* function(const char* symbol, Module from = Module::engines) {
  return reinterpret_cast<Fn*>(resolve(symbol, from));
}

}  // namespace lk::engines
