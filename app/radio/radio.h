#pragma once
// The radio manager: the one off-grid radio the community passes messages
// through, with the types every driver shares. It keeps the chosen radio
// connected, retrying 15 s after each failure or loss, hands received frames
// to the community and sends the community's frames.

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <stdexcept>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "base/platform.h"
#include "core/changes.h"

namespace lk {

class Flock;
class Prefs;

enum class RadioState { off, connecting, ready, failed };

// A failure of the radio layer; `code` is a short lower-case text the radio page turns into a sentence.
class RadioError : public std::runtime_error {
 public:
  explicit RadioError(QString code) : std::runtime_error(code.toStdString()), code(std::move(code)) {}
  QString code;

  static inline const QString kNoChannel = QStringLiteral("connect to the server once first");
  static inline const QString kUnreachable = QStringLiteral("the radio is not reachable");
  static inline const QString kGone = QStringLiteral("the radio went away");
  static inline const QString kNoAnswer = QStringLiteral("the radio does not answer");
  static inline const QString kNoFreeChannel = QStringLiteral("the radio has no free channel");
  static inline const QString kChannelRefused = QStringLiteral("the radio did not take the channel");
  static inline const QString kOneChannel = QStringLiteral("this MeshCore radio has one channel only");
  static inline const QString kOldMeshCore = QStringLiteral("update the MeshCore firmware");
};

// One radio driver. Callbacks may be unset; after close none is made.
class RadioDriver {
 public:
  using DataFn = std::function<void(QByteArray frame, qint64 node)>;
  using Fn = std::function<void()>;

  virtual ~RadioDriver() = default;
  // The own radio's node number, 0 until the radio tells it.
  virtual qint64 node() const = 0;
  virtual QString name() const = 0;
  // Frames `send` delivered, hellos not counted.
  virtual qint64 sent() const = 0;
  virtual qint64 relayed() const = 0;
  virtual qint64 received() const = 0;
  virtual void onData(DataFn fn) = 0;
  // At most once, when the link goes away on its own.
  virtual void onLost(Fn fn) = 0;
  // After a counter grew.
  virtual void onChanged(Fn fn) = 0;
  virtual void onRelayed(Fn fn) = 0;
  // Connects and puts the community channel in place; RadioError for a refusal it can name.
  virtual QCoro::Task<> start(QString channel, QByteArray psk) = 0;
  // One frame of at most 224 bytes; false for what it cannot carry. Never throws.
  virtual QCoro::Task<bool> send(QByteArray frame) = 0;
  virtual QCoro::Task<bool> ring(qint64 node) = 0;
  virtual QCoro::Task<> close() = 0;
};

// The node, name, counters and callbacks every driver keeps.
class CountingDriver : public RadioDriver {
 public:
  qint64 node() const override { return _node; }
  QString name() const override { return _name; }
  qint64 sent() const override { return _sent; }
  qint64 relayed() const override { return _relayed; }
  qint64 received() const override { return _received; }
  void onData(DataFn fn) override { _onData = std::move(fn); }
  void onLost(Fn fn) override { _onLost = std::move(fn); }
  void onChanged(Fn fn) override { _onChanged = std::move(fn); }
  void onRelayed(Fn fn) override { _onRelayed = std::move(fn); }

 protected:
  qint64 _node = 0;
  QString _name;
  qint64 _sent = 0;
  qint64 _relayed = 0;
  qint64 _received = 0;
  DataFn _onData;
  Fn _onLost;
  Fn _onChanged;
  Fn _onRelayed;
};

// A byte-frame link to a radio.
class MeshLink {
 public:
  virtual ~MeshLink() = default;
  // Whole frames from the radio; ends when the link ends.
  virtual QCoro::AsyncGenerator<QByteArray> incoming() = 0;
  // Throws when the write fails.
  virtual QCoro::Task<> send(QByteArray frame) = 0;
  // Swallows errors.
  virtual QCoro::Task<> close() = 0;
};

// Where a chosen radio is reached.
struct RadioTarget {
  QString kind;  // "ble" or "tcp"
  QString id;
  QString name;
  QString fw;    // "meshtastic", "meshcore" or "talv"
  QString host;  // for "tcp"
  int port = 0;  // for "tcp"
};

class FlockRadio : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kRetryMs = 15'000;
  static constexpr int kDefaultPort = 4403;
  static inline const QString kChosenKey = QStringLiteral("radio.chosen");

  enum class Sound { on, off, relayed };

  // What the radio manager uses of the application state that owns it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The store of the chosen radio ("radio.chosen").
    virtual Prefs& prefs() = 0;
    // The community, which the radio hands what it hears.
    virtual Flock& flock() = 0;
    virtual void play(Sound sound) = 0;
    virtual void notify(Changes what) = 0;
    // A driver's counters grew.
    virtual void changed() = 0;
  };

  // Makes a driver for a target; throws when it cannot.
  using Factory = std::function<QCoro::Task<std::unique_ptr<RadioDriver>>(RadioTarget target)>;
  // Keys: "talv", "meshcore", "tcp", "ble". Drivers add theirs; each manager starts with a copy.
  static QHash<QString, Factory>& defaultFactories();

  explicit FlockRadio(Owner& owner, QObject* parent = nullptr);
  ~FlockRadio() override;

  RadioState state() const { return _state; }
  const QString& error() const { return _error; }
  const QString& name() const { return _name; }
  RadioDriver* driver() const { return _driver.get(); }
  const std::optional<QMap<QString, QString>>& chosen() const { return _chosen; }
  bool busy() const { return _busy; }
  Generation::Token generation() const { return _generation.value(); }
  // Ready with a driver.
  bool up() const { return _state == RadioState::ready && _driver; }
  bool retrying() const { return _retry != 0; }

  // Reconnects to the radio chosen in the preferences, if any.
  QCoro::Task<> restore();
  QCoro::Task<> choose(QString kind, QString id, QString name,
                       QString firmware = QStringLiteral("meshtastic"));
  QCoro::Task<> forget();
  QCoro::Task<> connect();
  QCoro::Task<bool> send(QByteArray frame);
  QCoro::Task<bool> ring(qint64 node);

  // The target of a chosen radio; throws RadioError for a tcp port outside 1 to 65535.
  static RadioTarget targetOf(const QMap<QString, QString>& chosen);
  // The factory key of a target.
  static QString factoryKey(const RadioTarget& target);

  QHash<QString, Factory> factories;

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<> _drop();
  void _lost();
  void _later();
  void _cancelRetry();
  void _set(RadioState state, QString error = QString());
  // Deletes the driver from the event loop, once every handler of its own on the stack has returned.
  void _retire(std::unique_ptr<RadioDriver> driver);

  Owner& _owner;
  RadioState _state = RadioState::off;
  QString _error;
  QString _name;
  std::unique_ptr<RadioDriver> _driver;
  std::vector<std::unique_ptr<RadioDriver>> _retired;  // closed or lost, deleted from the event loop
  std::optional<QMap<QString, QString>> _chosen;
  Clock::TimerId _retry = 0;
  bool _busy = false;
  bool _again = false;  // a connect was asked while one ran
  Generation _generation;
};

}  // namespace lk
