#pragma once
// Beacons: reading a beacon link and adding a beacon. The page itself comes
// with the radio work.

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

class QWidget;

namespace lk {

class AppState;

// The normalised beacon link ("<scheme>://<host>[:port][#<fingerprint>]"), or nothing.
std::optional<QString> parseBeacon(const QString& text);

// Asks the user and registers the beacon with the server; true when added.
QCoro::Task<bool> addBeacon(QWidget* context, AppState& app, QString link);

}  // namespace lk
