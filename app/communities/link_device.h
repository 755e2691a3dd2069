#pragma once
// Device linking: signing in on this device with a one-time ticket from another.

#include <QString>

#include <qcoro/qcorotask.h>

namespace lk {

class AppState;

namespace link_device {

// Signs in with a "larkspur://signin" link's server and ticket after the user
// confirms; true when the account was added.
QCoro::Task<bool> signInByLink(AppState& app, QString server, QString ticket);

}  // namespace link_device

}  // namespace lk
