/*
 * Loads fonts on one worker thread, steered by two promises: _configLoaded releases
 * waitForConfig(), and _qt tells the worker whether to go on to Qt's database.
 */
#include "font_setup.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>

#include <fontconfig/fontconfig.h>

#include <utility>

namespace lk::shell {

void readFontDatabase() {
  // The families, and one engine of the default font: its fallback list serves every size.
  QFontDatabase::families();
  QFontMetricsF(QGuiApplication::font()).height();
}

FontSetup::FontSetup()
    : _config(_configLoaded.get_future().share()),
      _thread([this, qt = _qt.get_future()]() mutable {
        FcInit();
        _configLoaded.set_value();
        if (qt.get()) readFontDatabase();
      }) {}

FontSetup::~FontSetup() {
  // Without a value the worker would block in qt.get() and the jthread's join would hang; _told
  // prevents a second set_value, which throws.
  if (!_told) _qt.set_value(false);
}

void FontSetup::qtReady() {
  if (std::exchange(_told, true)) return;
  _qt.set_value(true);
}

void FontSetup::waitForConfig() {
  _config.wait();
}

void FontSetup::wait() {
  if (!std::exchange(_told, true)) _qt.set_value(false);
  if (_thread.joinable()) _thread.join();
}

}  // namespace lk::shell
