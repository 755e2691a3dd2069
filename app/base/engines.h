#pragma once
// The engines library: code that pulls large libraries the start does not
// need (libheif and its decoders) lives in liblk_engines.so next to App and is
// loaded on the first call that needs it.

#include <QFunctionPointer>

namespace lk::engines {

// An export of the engines library, loading it on first use; nullptr (with one
// warning in the log) when the library or the export is missing. Thread-safe.
QFunctionPointer resolve(const char* symbol);

template <typename Fn>
Fn* function(const char* symbol) {
  return reinterpret_cast<Fn*>(resolve(symbol));
}

}  // namespace lk::engines
