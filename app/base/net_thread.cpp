#include "base/net_thread.h"

#include <QCoreApplication>
#include <QMutex>

namespace lk {

namespace {

QMutex gLock;
QThread* gThread = nullptr;

// Runs in the application object's destructor, before anything of it goes:
// the objects still waiting for deleteLater() are deleted on the thread as it stops.
void stopNetThread() {
  QThread* thread = nullptr;
  {
    QMutexLocker locker(&gLock);
    thread = std::exchange(gThread, nullptr);
  }
  if (!thread) return;
  thread->quit();
  thread->wait();
  delete thread;
}

}  // namespace

QThread* netThread() {
  QMutexLocker locker(&gLock);
  if (!gThread) {
    gThread = new QThread;
    gThread->setObjectName(QStringLiteral("lk-net"));
    gThread->start();
    qAddPostRoutine(stopNetThread);
  }
  return gThread;
}

}  // namespace lk
