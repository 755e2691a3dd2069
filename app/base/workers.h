#pragma once
// The pool the app's own work off the UI thread runs on.

class QThreadPool;

namespace lk {

// Qt's painting splits large fills across QThreadPool::globalInstance() and
// waits for them, so decodes and file work queued there would hold a frame
// back: they run here instead, as many at once as there are cores.
QThreadPool* workers();

}  // namespace lk
