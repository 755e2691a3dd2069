#include "communities/link_device.h"

#include <QDebug>

#include "core/state.h"

namespace lk::link_device {

QCoro::Task<bool> signInByLink(AppState& app, QString server, QString ticket) {
  Q_UNUSED(app);
  Q_UNUSED(server);
  Q_UNUSED(ticket);
  // The confirmation dialog comes with device linking; until then the link is dropped.
  qInfo().noquote() << "sign-in link: device linking is not available yet";
  co_return false;
}

}  // namespace lk::link_device
