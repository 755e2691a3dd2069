/*
 * Keeps a connection to the chosen radio: the choice is stored as JSON in the preferences,
 * connect() turns it into a target, a factory makes the driver, and received frames go on to the
 * flock. A failed or lost connection schedules another connect() for as long as a choice exists.
 * Attempts do not overlap, and a generation token, advanced by _drop(), tells an attempt that
 * resumes after a wait whether it still counts.
 */
#include "radio/radio.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "base/json_writer.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "communities/flock.h"
#include "core/models.h"

namespace lk {

QHash<QString, FlockRadio::Factory>& FlockRadio::defaultFactories() {
  static QHash<QString, Factory> table;
  return table;
}

FlockRadio::FlockRadio(Owner& owner, QObject* parent)
    : QObject(parent), factories(defaultFactories()), _owner(owner) {}

// The loss handler captures this object, so it is taken off before the driver is destroyed along
// with the members.
FlockRadio::~FlockRadio() {
  _cancelRetry();
  if (_driver) _driver->onLost({});
}

namespace {

// The port text as an integer, or none.
std::optional<int> portOf(const QString& text) {
  bool ok = false;
  const qint64 port = text.toLongLong(&ok);
  if (!ok) return std::nullopt;
  // Text that is no number gives none and the caller keeps it as part of the host, but a number
  // out of range throws: "abc" gives none, "70000" fails the connection attempt.
  if (port < 1 || port > 65535) throw RadioError(RadioError::kUnreachable);
  return int(port);
}

}  // namespace

// Host and port are filled for tcp only. "radio.local:5000" splits into "radio.local" and 5000,
// "[::1]:5000" into "::1" and 5000; text that does not fit these forms stays whole as the host,
// with the default port.
RadioTarget FlockRadio::targetOf(const QMap<QString, QString>& chosen) {
  RadioTarget t;
  t.kind = chosen.value(QStringLiteral("kind"));
  t.id = chosen.value(QStringLiteral("id"));
  t.name = chosen.value(QStringLiteral("name"));
  t.fw = chosen.value(QStringLiteral("fw"));
  if (t.kind != QLatin1String("tcp")) return t;
  const QString& id = t.id;
  t.host = id;
  t.port = kDefaultPort;
  if (id.startsWith(QLatin1Char('['))) {
    // "[v6]" or "[v6]:port"
    const qsizetype close = id.indexOf(QLatin1Char(']'));
    if (close > 1) {
      const QString rest = id.mid(close + 1);
      if (rest.isEmpty()) {
        t.host = id.mid(1, close - 1);
      } else if (rest.startsWith(QLatin1Char(':'))) {
        if (const auto port = portOf(rest.mid(1))) {
          t.host = id.mid(1, close - 1);
          t.port = *port;
        }
      }
    }
    return t;
  }
  if (id.count(QLatin1Char(':')) >= 2) return t;  // a bare IPv6 address
  const qsizetype colon = id.lastIndexOf(QLatin1Char(':'));
  // Covers both no colon (-1) and a leading one (0), which would leave an empty host.
  if (colon < 1) return t;
  if (const auto port = portOf(id.mid(colon + 1))) {
    t.host = id.left(colon);
    t.port = *port;
  }
  return t;
}

// Firmware is tested before transport, so a "talv" radio reached over tcp still gets the "talv"
// factory. Any other kind, even an empty one, ends at "ble".
QString FlockRadio::factoryKey(const RadioTarget& target) {
  if (target.fw == QLatin1String("talv")) return QStringLiteral("talv");
  if (target.fw == QLatin1String("meshcore")) return QStringLiteral("meshcore");
  if (target.kind == QLatin1String("tcp")) return QStringLiteral("tcp");
  return QStringLiteral("ble");
}

QCoro::Task<> FlockRadio::restore() {
  std::optional<QMap<QString, QString>> read;
  try {
    const QString text = _owner.prefs().stored<QString>(kChosenKey, QString());
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (!text.isEmpty() && error.error == QJsonParseError::NoError && doc.isObject()) {
      const QJsonObject object = doc.object();
      QMap<QString, QString> map;
      for (auto it = object.begin(); it != object.end(); ++it)
        map.insert(it.key(), models::textOf(it.value()));
      // A stored choice without an id counts as none, as does text that is not a JSON object.
      if (!map.value(QStringLiteral("id")).isEmpty()) read = map;
    }
  } catch (...) {
    read.reset();
  }
  _chosen = read;
  if (_chosen) detached(connect());
  co_return;
}

QCoro::Task<> FlockRadio::choose(QString kind, QString id, QString name, QString firmware) {
  _chosen = QMap<QString, QString>{{QStringLiteral("kind"), kind},
                                   {QStringLiteral("id"), id},
                                   {QStringLiteral("name"), name},
                                   {QStringLiteral("fw"), firmware}};
  OrderedJson stored = OrderedJson::object();
  stored.insert(QStringLiteral("kind"), kind);
  stored.insert(QStringLiteral("id"), id);
  stored.insert(QStringLiteral("name"), name);
  stored.insert(QStringLiteral("fw"), firmware);
  auto write = _owner.prefs().store(kChosenKey, QString::fromUtf8(stored.toBytes()));
  co_await std::move(write);
  co_await connect();
}

QCoro::Task<> FlockRadio::forget() {
  _chosen.reset();
  _again = false;
  auto removal = _owner.prefs().remove(kChosenKey);
  co_await std::move(removal);
  co_await _drop();
  _set(RadioState::off);
}

QCoro::Task<> FlockRadio::connect() {
  if (!_chosen) co_return;
  // Calls during a running attempt collapse into one rerun at its end. They do not outdate the
  // attempt, so it may still reach ready before the rerun drops its driver.
  if (_busy) {
    _again = true;
    co_return;
  }
  _busy = true;
  co_await _drop();
  // Read after _drop() has advanced the generation; read earlier, the attempt would find itself
  // outdated.
  const Generation::Token attempt = _generation.value();
  const QMap<QString, QString> chosen = *_chosen;
  _set(RadioState::connecting);
  std::unique_ptr<RadioDriver> made;
  QString code;
  bool failed = false;
  try {
    Flock& flock = _owner.flock();
    co_await flock._load();
    const std::optional<RadioChannel> channel = flock.radioChannel();
    if (!channel) throw RadioError(RadioError::kNoChannel);
    const RadioTarget target = targetOf(chosen);
    const auto factory = factories.constFind(factoryKey(target));
    if (factory == factories.constEnd() || !*factory) throw RadioError(RadioError::kUnreachable);
    const Factory make = *factory;
    made = co_await make(target);
    if (!made) throw RadioError(RadioError::kUnreachable);
    made->onData([this](QByteArray frame, qint64 node) {
      detached(_owner.flock().radioFrame(std::move(frame), node));
    });
    made->onChanged([this] { _owner.changed(); });
    made->onRelayed([this] { _owner.play(Sound::relayed); });
    const QString channelName = channel->name;
    const QByteArray psk = channel->psk;
    co_await made->start(channelName, psk);
    // forget() may have run while the start was awaited. The finished driver is then closed
    // instead of installed, and the state stays as forget() left it.
    if (!_generation.current(attempt)) {
      std::unique_ptr<RadioDriver> stale = std::move(made);
      stale->onLost({});
      try {
        co_await stale->close();
      } catch (...) {
        // A stale driver's close errors are nobody's.
      }
      _retire(std::move(stale));
    } else {
      // Attached only now, because until the start has succeeded a failure is handled by the catch
      // blocks below.
      made->onLost([this] { _lost(); });
      _driver = std::move(made);
      _set(RadioState::ready);
      _owner.flock().radioUp();
    }
  } catch (const RadioError& e) {
    code = e.code;
    failed = true;
  } catch (...) {
    code = RadioError::kUnreachable;
    failed = true;
  }
  if (failed) {
    if (made) {
      made->onLost({});
      try {
        co_await made->close();
      } catch (...) {
        // Closing what a failed attempt made ignores errors.
      }
      // A start that failed from the driver's own loss handler returns into it.
      _retire(std::move(made));
    }
    // An outdated attempt neither reports its failure nor schedules a retry.
    if (_generation.current(attempt)) {
      _set(RadioState::failed, code);
      _later();
    }
  }
  // Cleared before the rerun, since connect() would otherwise only set _again once more.
  _busy = false;
  if (_again) {
    _again = false;
    detached(connect());
  }
}

QCoro::Task<bool> FlockRadio::send(QByteArray frame) {
  if (!_driver) co_return false;
  co_return co_await _driver->send(std::move(frame));
}

QCoro::Task<bool> FlockRadio::ring(qint64 node) {
  if (!_driver) co_return false;
  co_return co_await _driver->ring(node);
}

// The generation advances even without a driver, which outdates an attempt still waiting. The
// driver is moved out before the close is awaited, so send() answers false meanwhile, and its loss
// handler is removed so that closing does not count as a loss and start a retry.
QCoro::Task<> FlockRadio::_drop() {
  _generation.next();
  _cancelRetry();
  std::unique_ptr<RadioDriver> old = std::move(_driver);
  if (!old) co_return;
  old->onLost({});
  try {
    co_await old->close();
  } catch (...) {
    // Closing is best effort.
  }
  _retire(std::move(old));
  _owner.flock().radioDown();
}

void FlockRadio::_lost() {
  // The driver is inside its own callback.
  if (_driver) {
    _driver->onLost({});
    _retire(std::move(_driver));
  }
  _owner.flock().radioDown();
  _set(RadioState::failed, RadioError::kGone);
  _later();
}

// Puts off destruction to a later turn of the event loop, as the driver may still be on the call
// stack. The first driver in the list posts the call and later ones join it: two retired in one
// turn are destroyed together.
void FlockRadio::_retire(std::unique_ptr<RadioDriver> driver) {
  if (!driver) return;
  _retired.push_back(std::move(driver));
  if (_retired.size() > 1) return;
  // The list is emptied before the drivers die, so one retired during their destruction starts a
  // new list and posts its own call.
  QMetaObject::invokeMethod(
      this, [this] { std::exchange(_retired, {}).clear(); }, Qt::QueuedConnection);
}

void FlockRadio::_cancelRetry() {
  if (_retry) clock::current().cancel(_retry);
  _retry = 0;
}

void FlockRadio::_later() {
  _cancelRetry();
  if (!_chosen) return;
  _retry = clock::current().schedule(kRetryMs, this, [this] {
    // The timer has fired, so its id is cleared before connect() reaches _cancelRetry(). Zero
    // means no retry is pending.
    _retry = 0;
    detached(connect());
  });
}

// Sounds mark only entering or leaving ready, so going from connecting to failed is silent. State
// and error are stored before the notifications, so listeners read the new values.
void FlockRadio::_set(RadioState state, QString error) {
  const bool wasReady = _state == RadioState::ready;
  const bool isReady = state == RadioState::ready;
  if (isReady && !wasReady) _owner.play(Sound::on);
  if (wasReady && !isReady) _owner.play(Sound::off);
  _state = state;
  _error = std::move(error);
  _owner.notify(Change::Community);
  Q_EMIT changed();
}

}  // namespace lk
