#include "base/host.h"

#include <cstring>

#include <unistd.h>

namespace lk::host {

QCoro::Task<QHash<QString, QString>> devEnvironment() {
  // One pass over the process's environment, as QProcessEnvironment reads it:
  // entries without '=' are left out, and of two with one name the later wins.
  QHash<QString, QString> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equal = std::strchr(*entry, '=');
    if (!equal) continue;
    out.insert(QString::fromLocal8Bit(*entry, equal - *entry), QString::fromLocal8Bit(equal + 1));
  }
  co_return out;
}

ObservableDouble& windowControls() {
  static ObservableDouble value(0.0);
  return value;
}

QCoro::Task<> refreshWindowControls() {
  co_return;
}

}  // namespace lk::host
