#include "radio/watch_link.h"

#include "base/platform.h"

namespace lk {

void WatchLink::attach(AppState& app) {
  Q_UNUSED(app);
  MethodChannel::setHandler(QString::fromLatin1(kChannel),
                            [](QString method, QVariant) -> QCoro::Task<QVariant> {
                              // The watch's pack and ticket answers come with the radio work.
                              throw PlatformException(QStringLiteral("not implemented"), method);
                              co_return QVariant();
                            });
}

}  // namespace lk
