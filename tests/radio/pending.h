#pragma once
// Driver tasks the radio tests start without waiting on them: what each
// ended with, for the test to read once the loop and the clock have moved.

#include <QByteArray>
#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "base/platform.h"
#include "radio/radio.h"

namespace lk::test {

// The outcome of a task the test does not wait for.
template <typename T>
struct Pending {
  bool done = false;
  QString error;  // the RadioError code, or "other: …"
  std::optional<T> value;
};

template <typename T>
std::shared_ptr<Pending<T>> begin(QCoro::Task<T> task) {
  auto out = std::make_shared<Pending<T>>();
  detached([](QCoro::Task<T> t, std::shared_ptr<Pending<T>> o) -> QCoro::Task<> {
    try {
      o->value = co_await std::move(t);
    } catch (const RadioError& e) {
      o->error = e.code;
    } catch (const std::exception& e) {
      o->error = QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    o->done = true;
  }(std::move(task), out));
  return out;
}

// The driver's start on a community name and key; value is true once it succeeded.
template <typename Driver>
std::shared_ptr<Pending<bool>> beginStartOf(Driver& radio, const QString& name, const QByteArray& key) {
  auto out = std::make_shared<Pending<bool>>();
  detached([](Driver* r, QString n, QByteArray k, std::shared_ptr<Pending<bool>> o) -> QCoro::Task<> {
    try {
      co_await r->start(n, k);
      o->value = true;
    } catch (const RadioError& e) {
      o->error = e.code;
    } catch (const std::exception& e) {
      o->error = QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    o->done = true;
  }(&radio, name, key, out));
  return out;
}

// Bytes written as hex pairs, spaces allowed between them.
inline QByteArray hex(const char* text) {
  return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

}  // namespace lk::test
