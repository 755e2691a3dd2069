#pragma once
// The start-up probe of the cold-start driver (bench/cold_start): with
// LK_PAINT_CLOCK set, the top-level window's first paint, once flushed to the
// display and the display has answered a round trip after it, prints "first paint <µs since the epoch> <shared objects loaded>
// <CPU µs of all threads so far>" on stderr. The round trip runs none of the
// app's queued work: what the app does after its frame is not counted. Header
// only: the bare window of the benchmarks uses it too. For profiles and look
// comparisons of that frame, LK_PAINT_GRAB names a PNG file that gets the
// window's pixels as the display has them, and LK_PAINT_EXIT ends the process
// right after the report (a profiler's run stops at the first paint).

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <qguiapplication_platform.h>
#include <QObject>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <link.h>
#include <sys/resource.h>

namespace lk::shell {

// Shared objects mapped now: every loaded library but the executable itself.
inline int loadedObjects() {
  int count = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name && *info->dlpi_name) ++*static_cast<int*>(data);
        return 0;
      },
      &count);
  return count;
}

class FirstPaintProbe : public QObject {
 public:
  // Watches `window` when LK_PAINT_CLOCK is set; does nothing otherwise.
  static void watch(QWidget* window) {
    if (qEnvironmentVariableIsEmpty("LK_PAINT_CLOCK")) return;
    window->installEventFilter(new FirstPaintProbe(window));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == parent() && e->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      // Posted: the children paint and the backing store is flushed before this runs. High
      // priority puts it ahead of work queued earlier (a server reply), which would otherwise
      // run first and be counted as start-up.
      QCoreApplication::postEvent(this, new QEvent(reportType()), Qt::HighEventPriority);
    }
    return false;
  }

  bool event(QEvent* e) override {
    if (e->type() != reportType()) return QObject::event(e);
    report();
    return true;
  }

 private:
  explicit FirstPaintProbe(QObject* parent) : QObject(parent) {}

  static QEvent::Type reportType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }

  static long long micros(const timeval& t) { return t.tv_sec * 1000000ll + t.tv_usec; }

  // The display handles requests in order: its answer comes once it has the
  // pixels. QGuiApplication::sync() would also run the events queued by then.
  static void roundTrip() {
    using Sync = int (*)(Display*, int);
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    const auto sync = reinterpret_cast<Sync>(dlsym(RTLD_DEFAULT, "XSync"));
    if (x11 && x11->display() && sync) {
      sync(x11->display(), 0);
      return;
    }
    QGuiApplication::sync();
  }

  void report() {
    roundTrip();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "first paint %lld %d %lld\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                 loadedObjects(), micros(usage.ru_utime) + micros(usage.ru_stime));
    std::fflush(stderr);
    if (qEnvironmentVariableIsSet("LK_PAINT_GRAB")) {
      auto* w = static_cast<QWidget*>(parent());
      w->screen()->grabWindow(w->winId()).save(qEnvironmentVariable("LK_PAINT_GRAB"));
    }
    if (qEnvironmentVariableIsSet("LK_PAINT_EXIT")) std::_Exit(0);
    deleteLater();
  }
};

}  // namespace lk::shell
