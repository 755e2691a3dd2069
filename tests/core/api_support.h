#pragma once
// Shared bits of the REST client tests: a test server with one signed-in user,
// and checks for the errors a call ends with.

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <exception>
#include <functional>
#include <memory>
#include <ostream>

#include "common/test_support.h"
#include "core/api.h"
#include "server/test_server.h"

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace lk::test {

// Runs the call and expects an ApiException with this code and text.
template <typename T>
ApiException expectApiError(QCoro::Task<T> task, int code, const QString& error) {
  try {
    run(std::move(task));
    ADD_FAILURE() << "expected ApiException(" << code << ", " << error.toStdString() << ")";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    EXPECT_EQ(e.error(), error) << e.what();
    return e;
  }
  return ApiException(-1, {});
}

// Expects the error a started call ended with to be an ApiException with this code and text.
inline void expectApiError(std::exception_ptr failure, int code, const QString& error) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    EXPECT_EQ(e.error(), error) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected " << e.what();
  }
}

// A TCP listener that takes connections and never says a word; counts those
// the client closed.
class SilentServer {
 public:
  SilentServer() {
    _server.listen(QHostAddress::LocalHost);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
      while (QTcpSocket* s = _server.nextPendingConnection()) {
        ++_accepted;
        _sockets.append(s);
        QObject::connect(s, &QTcpSocket::disconnected, &_server, [this] { ++_closed; });
      }
    });
  }
  quint16 port() const { return _server.serverPort(); }
  int accepted() const { return _accepted; }
  int closed() const { return _closed; }

 private:
  QTcpServer _server;
  QList<QTcpSocket*> _sockets;
  int _accepted = 0;
  int _closed = 0;
};

// An HTTP/1.1 server that answers every request with {} on a kept-alive
// connection, and counts the connections it was given.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    _server.listen(QHostAddress::LocalHost);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
      while (QTcpSocket* s = _server.nextPendingConnection()) {
        ++_accepted;
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
          if (!s->readAll().contains("\r\n\r\n")) return;
          s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
        });
      }
    });
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:") + QString::number(_server.serverPort()); }
  int accepted() const { return _accepted; }

 private:
  QTcpServer _server;
  int _accepted = 0;
};

}  // namespace lk::test
