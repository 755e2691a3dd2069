#include "base/engines.h"

#include <QDebug>
#include <QFileInfo>
#include <QLibrary>
#include <QString>

#include <mutex>

#include <dlfcn.h>

namespace lk::engines {

namespace {

constexpr char kLibraryFile[] = "liblk_engines.so";
constexpr char kLibraryName[] = "lk_engines";

// The folder of the library holding this code (App).
QString ownFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&resolve), &info) || !info.dli_fname) return {};
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

}  // namespace

QFunctionPointer resolve(const char* symbol) {
  static std::mutex mutex;
  static QLibrary library;
  static bool tried = false;
  std::lock_guard lock(mutex);
  if (!tried) {
    tried = true;
    QStringList failures;
    for (const QString& candidate :
         {ownFolder() + QLatin1Char('/') + QLatin1String(kLibraryFile), QString::fromLatin1(kLibraryName)}) {
      library.setFileName(candidate);
      if (library.load()) break;
      failures << library.errorString();
    }
    if (!library.isLoaded())
      qWarning().noquote() << "engines: not loaded: " << failures.join(QLatin1String("; "));
  }
  if (!library.isLoaded()) return nullptr;
  const QFunctionPointer address = library.resolve(symbol);
  if (!address) qWarning().noquote() << "engines: no " << symbol << " in " << library.fileName();
  return address;
}

}  // namespace lk::engines
