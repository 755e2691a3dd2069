/*
 * Hands out functions from the separately loaded modules by symbol name. The free resolve picks
 * one of four static loaders, and that loader tries its library once, remembers the outcome under
 * its own mutex, then looks the symbol up.
 */
#include "base/engines.h"

#include <QDebug>
#include <QFileInfo>
#include <QLibrary>
#include <QString>

#include <mutex>

#include <dlfcn.h>

namespace lk::engines {

namespace {

// The folder of the library holding this code (App).
QString ownFolder() {
  // dladdr maps an address inside this function back to the library file that contains it.
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ownFolder), &info) || !info.dli_fname) return {};
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

// One module: looked for beside App, then by name on the library path.
class Loader {
 public:
  explicit Loader(const char* name) : _name(name) {}

  QFunctionPointer resolve(const char* symbol) {
    std::lock_guard lock(_mutex);
    if (!_tried) {
      // Set before the attempt, so a failed load is final: later calls return nullptr without
      // searching or warning again.
      _tried = true;
      QStringList failures;
      const QString file = QStringLiteral("lib%1.so").arg(QLatin1String(_name));
      // For "lk_gst" this tries liblk_gst.so by full path, then the bare name, which QLibrary
      // completes and the system's search resolves.
      for (const QString& candidate : {ownFolder() + QLatin1Char('/') + file, QString::fromLatin1(_name)}) {
        _library.setFileName(candidate);
        if (_library.load()) break;
        failures << _library.errorString();
      }
      if (!_library.isLoaded())
        qWarning().noquote() << "engines: not loaded: " << failures.join(QLatin1String("; "));
    }
    if (!_library.isLoaded()) return nullptr;
    const QFunctionPointer address = _library.resolve(symbol);
    if (!address) qWarning().noquote() << "engines: no " << symbol << " in " << _library.fileName();
    return address;
  }

 private:
  // Not copied, so the string must outlive the loader; the literals passed below do.
  const char* _name;
  std::mutex _mutex;
  QLibrary _library;
  bool _tried = false;
};

}  // namespace

QFunctionPointer resolve(const char* symbol, Module from) {
  static Loader engines("lk_engines");
  static Loader gst("lk_gst");
  static Loader devices("lk_devices");
  static Loader media("lk_media");
  switch (from) {
    case Module::gst:
      return gst.resolve(symbol);
    case Module::devices:
      return devices.resolve(symbol);
    case Module::media:
      return media.resolve(symbol);
    case Module::engines:
      break;
  }
  return engines.resolve(symbol);
}

}  // namespace lk::engines
