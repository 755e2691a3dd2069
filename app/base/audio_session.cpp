#include "base/audio_session.h"

#include "base/engines.h"

#include <atomic>
#include <utility>

namespace lk::audio_session {

namespace {

QString& current() {
  static QString category = kAmbient;
  return category;
}

// The watch lives in liblk_media.so (base/audio_session_pulse.cpp), loaded by
// the first watchRoutes; before it nothing is known.
std::atomic<bool> opened{false};

template <typename Fn>
Fn* watchExport(const char* symbol) {
  return engines::function<Fn>(symbol, engines::Module::media);
}

// The default output and input, ("", "") unknown.
std::pair<QByteArray, QByteArray> devices() {
  std::pair<QByteArray, QByteArray> out;
  if (!opened) return out;
  static auto* read = watchExport<void(QByteArray*, QByteArray*)>("lk_media_watch_devices");
  if (read) read(&out.first, &out.second);
  return out;
}

}  // namespace

void set(const QString& category) {
  current() = category;
}

QString last() {
  return current();
}

Events& events() {
  static Events* e = new Events;  // outlives every listener; never destroyed
  return *e;
}

void watchRoutes() {
  events();  // made on the calling (UI) thread before any report is posted to it
  opened = true;
  static auto* open = watchExport<void()>("lk_media_watch_open");
  if (open) open();
}

bool watching() {
  if (!opened) return false;
  static auto* ready = watchExport<bool()>("lk_media_watch_ready");
  return ready && ready();
}

QByteArray defaultOutput() {
  return devices().first;
}

QByteArray defaultInput() {
  return devices().second;
}

std::optional<QList<SoundDevice>> soundDevices() {
  if (!opened) return std::nullopt;
  static auto* list = watchExport<bool(QList<SoundDevice>*)>("lk_media_watch_list");
  QList<SoundDevice> out;
  if (!list || !list(&out)) return std::nullopt;
  return out;
}

void reportInterruption() {
  Q_EMIT events().interrupted();
}

void reportRouteChange(Route route) {
  Q_EMIT events().routeChanged(route);
}

}  // namespace lk::audio_session
