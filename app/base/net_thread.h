#pragma once
// The network thread: HTTP managers and sockets live there, so their protocol work
// and certificate checks stay off the UI thread.

class QThread;

namespace lk {

// One thread, started on first use. It is stopped and joined while the application
// object is being destroyed; objects living there that are connected to its
// finished() signal with deleteLater are deleted on it then.
QThread* netThread();

}  // namespace lk
