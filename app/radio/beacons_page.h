#pragma once
// Beacons: reading a beacon link, adding a beacon with the user's consent,
// the process-wide count of added beacons, and the settings page that lists
// the community's beacons with their health.

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QWidget>

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/platform.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace lk {

class AppState;
class Spinner;

// The normalised beacon link ("<scheme>://<host>[:port][#<fingerprint>]"), or nothing.
std::optional<QString> parseBeacon(const QString& text);

// Asks the user and registers the beacon with the server; true when added.
QCoro::Task<bool> addBeacon(QWidget* context, AppState& app, QString link);

// Counts the beacons addBeacon added in this process; an open beacons page reloads on each rise.
class BeaconsChanged : public QObject {
  Q_OBJECT
 public:
  qint64 value() const { return _value; }
  void raise();

 Q_SIGNALS:
  void changed(qint64 value);

 private:
  qint64 _value = 0;
};

BeaconsChanged& beaconsChanged();

// The sentence for a failed add.
QString _beaconError(std::exception_ptr failure);

// One beacon of GET "/flock/beacons".
struct Beacon {
  QString url;
  bool ok = false;
  bool builtin = false;
  bool mine = false;
  bool canRemove = false;
};

// What GET "/flock/beacons" answered; nothing for an answer that is no object.
struct BeaconList {
  static constexpr qint64 kDefaultMax = 8;
  QList<Beacon> beacons;
  bool canAdd = false;  // "can_add" and no more than "max" beacons

  static std::optional<BeaconList> fromJson(const QJsonValue& answer);
};

class BeaconsPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 560;

  explicit BeaconsPage(AppState& app, QWidget* parent = nullptr);
  ~BeaconsPage() override;

  const std::optional<QList<Beacon>>& beacons() const { return _beacons; }
  bool mayAdd() const { return _mayAdd; }
  bool failed() const { return _failed; }
  int loads() const { return _loads; }

  QCoro::Task<> _load();
  void _paste();
  void _add(const QString& text);
  QCoro::Task<> _remove(Beacon beacon);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _rebuild();
  void _restyle();

  AppState& _app;
  std::optional<QList<Beacon>> _beacons;
  bool _mayAdd = false;
  bool _failed = false;
  int _loads = 0;
  Generation _generation;
  QWidget* _holder = nullptr;
  QVBoxLayout* _column = nullptr;
  QWidget* _body = nullptr;
  int _bodyIndex = 0;
  QPushButton* _back = nullptr;
};

}  // namespace lk
