#pragma once
// The platform plug-ins the shell starts before App, in a fixed order. On this
// desktop App reaches most services through Qt directly, so a plug-in here is
// the one place that sets its service up for the run.

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace lk::shell {

struct ShellPlugin {
  QString key;                  // registry key
  QString serves;               // what it does on this desktop
  std::function<void()> start;  // registers its channels or services
};

// The plug-ins in registration order.
const std::vector<ShellPlugin>& shellPlugins();

// Starts every plug-in in order; returns the keys started.
QStringList registerPlugins();

}  // namespace lk::shell
