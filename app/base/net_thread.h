#pragma once
// The network thread: sockets and their decoding run here, off the UI thread.

#include <QThread>

namespace lk {

// One thread for the app's network objects, started on first use and stopped
// and joined as the application object goes away. An object moved there is
// deleted with deleteLater(), which runs on that thread, at the latest as it stops.
QThread* netThread();

}  // namespace lk
