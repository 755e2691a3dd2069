/*
 * Routes named method calls to registered coroutine handlers and gives exceptions a last place to
 * go. invoke looks up a handler by channel name and awaits it, while bestEffort and runDetached
 * wrap a task so that its failure ends in a log line or the uncaught handler.
 */
#include "base/platform.h"

#include <QDebug>
#include <QHash>

namespace lk {

namespace {

QHash<QString, MethodChannel::Handler>& handlers() {
  static QHash<QString, MethodChannel::Handler> h;
  return h;
}

UncaughtHandler& uncaught() {
  static UncaughtHandler h;
  return h;
}

}  // namespace

QCoro::Task<QVariant> MethodChannel::invoke(QString method, QVariant args) const {
  // This is a copy kept in the coroutine frame, so replacing or removing the handler during the
  // await does not destroy the one running.
  const auto handler = handlers().value(_name);
  if (!handler) {
    throw PlatformException(QStringLiteral("no handler"),
                            QStringLiteral("nothing handles %1 on %2").arg(method, _name));
  }
  co_return co_await handler(std::move(method), std::move(args));
}

void MethodChannel::setHandler(const QString& channel, Handler handler) {
  if (handler) {
    handlers().insert(channel, std::move(handler));
  } else {
    handlers().remove(channel);
  }
}

bool MethodChannel::hasHandler(const QString& channel) {
  return handlers().contains(channel);
}

void setUncaughtHandler(UncaughtHandler handler) {
  uncaught() = std::move(handler);
}

QString describeException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

void reportUncaught(std::exception_ptr error) {
  if (!error) return;
  if (const auto& h = uncaught()) {
    try {
      h(error);
    } catch (...) {
      // A throwing handler stops here, because runDetached calls this from its own catch block
      // with no awaiting caller behind it.
      qWarning().noquote() << "uncaught handler failed";
    }
    return;
  }
  qWarning().noquote() << "uncaught: " << describeException(error);
}

void logFailure(const QString& prefix) {
  // current_exception is null outside a catch block, hence the rule to call this only from one.
  qWarning().noquote() << prefix + QStringLiteral(": ") + describeException(std::current_exception());
}

QCoro::Task<> bestEffort(QString prefix, QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    logFailure(prefix);
  }
}

namespace detail {

QCoro::Task<> runDetached(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    reportUncaught(std::current_exception());
  }
}

}  // namespace detail

}  // namespace lk
