#pragma once
// The pool the app's own work off the UI thread runs on.

#include <QByteArray>

#include <qcoro/qcorotask.h>

#include <functional>

class QThreadPool;

namespace lk {

// Qt's painting splits large fills across QThreadPool::globalInstance() and
// waits for them, so decodes and file work queued there would hold a frame
// back: they run here instead, as many at once as there are cores.
QThreadPool* workers();
// Where pictures are painted off the UI thread: QThreadPool::globalInstance()
// where it has more than four threads, else workers(). On one of that pool's
// own threads the raster engine fills serially; from any other thread it
// splits each large fill over that pool and waits for it, once per fill.
QThreadPool* paintPool();
// Runs work on workers(); what it throws arrives as it was thrown, not
// wrapped in QUnhandledException.
QCoro::Task<QByteArray> offThread(std::function<QByteArray()> work);

}  // namespace lk
