#include "base/net_thread.h"

#include <QCoreApplication>
#include <QMutex>
#include <QThread>

#include <cstdlib>

#include <utility>

namespace lk {

namespace {

QMutex gMutex;
QThread* gThread = nullptr;

// Runs first in ~QCoreApplication, while the event dispatchers still stand; or at
// exit(), when the application object is a static that would go later.
void stopNetThread() {
  QThread* thread = nullptr;
  {
    QMutexLocker lock(&gMutex);
    thread = std::exchange(gThread, nullptr);
  }
  if (!thread) return;
  thread->quit();
  thread->wait();
  delete thread;
}

}  // namespace

QThread* netThread() {
  QMutexLocker lock(&gMutex);
  if (!gThread) {
    gThread = new QThread;
    gThread->setObjectName(QStringLiteral("lk-net"));
    gThread->start();
    qAddPostRoutine(stopNetThread);
    static const bool atExit = std::atexit(stopNetThread) == 0;
    (void)atExit;
  }
  return gThread;
}

}  // namespace lk
