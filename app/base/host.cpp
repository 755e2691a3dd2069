#include "base/host.h"

#include <QProcessEnvironment>

namespace lk::host {

QCoro::Task<QHash<QString, QString>> devEnvironment() {
  QHash<QString, QString> out;
  const auto env = QProcessEnvironment::systemEnvironment();
  for (const QString& name : env.keys())
    out.insert(name, env.value(name));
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
