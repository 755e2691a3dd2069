#pragma once
// Seams to native code and the async plumbing every subsystem shares:
// named method channels, detached tasks with one global error handler,
// and guards that drop stale results.

#include <QString>
#include <QVariant>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace lk {

// The error of a method-channel call: the channel had no handler
// ("no handler"), or the handler refused with a code and message.
class PlatformException : public std::runtime_error {
 public:
  PlatformException(QString code, QString message)
      : std::runtime_error((code + ": " + message).toStdString()),
        _code(std::move(code)),
        _message(std::move(message)) {}
  const QString& code() const { return _code; }
  const QString& message() const { return _message; }
  bool noHandler() const { return _code == QLatin1String("no handler"); }

 private:
  QString _code;
  QString _message;
};

// A named channel to native code. Arguments and results are QVariants shaped
// as the standard method-call encoding carries them (null, bool, int, double,
// string, bytes, list, map).
class MethodChannel {
 public:
  using Handler = std::function<QCoro::Task<QVariant>(QString method, QVariant args)>;

  explicit MethodChannel(QString name) : _name(std::move(name)) {}
  const QString& name() const { return _name; }

  // Throws PlatformException("no handler", …) inside the task when nothing handles the channel.
  QCoro::Task<QVariant> invoke(QString method, QVariant args = {}) const;

  // Registers (or, with an empty handler, removes) the handler of a channel.
  static void setHandler(const QString& channel, Handler handler);
  static bool hasHandler(const QString& channel);

 private:
  QString _name;
};

// Where exceptions that escape detached tasks go. The default logs one line.
using UncaughtHandler = std::function<void(std::exception_ptr)>;
void setUncaughtHandler(UncaughtHandler handler);
void reportUncaught(std::exception_ptr error);

// A readable line for an exception, for logs.
QString describeException(std::exception_ptr error);

// Inside a catch: logs the exception being handled as one line, "prefix: what".
// The text of an exception must carry no secret.
void logFailure(const QString& prefix);

// A best-effort step: awaits the task and logs what it throws with the
// prefix, as logFailure does; nothing escapes.
QCoro::Task<> bestEffort(QString prefix, QCoro::Task<> task);

namespace detail {
QCoro::Task<> runDetached(QCoro::Task<> task);
}

// Starts work nobody awaits; what it throws reaches the uncaught handler.
inline void detached(QCoro::Task<> task) {
  detail::runDetached(std::move(task));
}

template <typename T>
void detached(QCoro::Task<T> task) {
  detail::runDetached([](QCoro::Task<T> t) -> QCoro::Task<> { co_await std::move(t); }(std::move(task)));
}

// Captures who work started for (an account key and a client identity) and,
// when it has one, the owner it runs in. After an await it tells whether the
// owner still exists (alive) and whether neither account nor client has
// changed since (current). The probe runs only while the owner lives.
class StaleGuard {
 public:
  struct Identity {
    QString account;
    const void* client = nullptr;
    bool operator==(const Identity&) const = default;
  };
  using Probe = std::function<Identity()>;

  // Without an owner: always alive.
  explicit StaleGuard(Probe probe) : _probe(std::move(probe)), _taken(_probe()) {}
  StaleGuard(std::weak_ptr<const void> owner, Probe probe)
      : _owner(std::move(owner)), _owned(true), _probe(std::move(probe)), _taken(_probe()) {}

  bool alive() const { return !_owned || !_owner.expired(); }
  bool current() const { return alive() && _probe() == _taken; }
  bool stale() const { return !current(); }
  // Alive and on the same account, whatever the client.
  bool sameAccount() const { return alive() && _probe().account == _taken.account; }
  const Identity& taken() const { return _taken; }

 private:
  std::weak_ptr<const void> _owner;
  bool _owned = false;
  Probe _probe;
  Identity _taken;
};

// A generation counter: each start takes a new token; results of older tokens are dropped.
class Generation {
 public:
  using Token = quint64;
  Token next() { return ++_value; }
  Token value() const { return _value; }
  bool current(Token t) const { return t == _value; }

 private:
  Token _value = 0;
};

}  // namespace lk
