#pragma once
// The test server on a thread of its own, for benchmarks that talk to it:
// its work never counts as the UI thread's.

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <memory>

#include "server/test_server.h"

class ServerThread {
 public:
  ServerThread() {
    _thread.start();
    _context.moveToThread(&_thread);
    QMetaObject::invokeMethod(
        &_context, [this] { _server = std::make_unique<lk::test::TestServer>(); },
        Qt::BlockingQueuedConnection);
  }
  ~ServerThread() {
    QMetaObject::invokeMethod(
        &_context, [this] { _server.reset(); }, Qt::BlockingQueuedConnection);
    _thread.quit();
    _thread.wait();
  }
  QString url() const { return _server->url(); }
  // Runs fn on the server's thread and waits for it.
  template <typename F>
  void on(F fn) {
    QMetaObject::invokeMethod(
        &_context, [this, &fn] { fn(*_server); }, Qt::BlockingQueuedConnection);
  }
  // GET pattern answers these bytes from now on.
  void answer(const QString& pattern, QByteArray bytes) {
    on([&pattern, &bytes](lk::test::TestServer& s) {
      s.route("GET", pattern, [bytes](const lk::test::Request&) {
        return lk::test::Response::raw(200, bytes, "application/json");
      });
    });
  }

 private:
  QThread _thread;
  QObject _context;
  std::unique_ptr<lk::test::TestServer> _server;
};
