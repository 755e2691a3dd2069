#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <qcoro/qcoronetworkreply.h>

#include "common/test_support.h"
#include "server/test_server.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

struct Reply {
  int status = 0;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QJsonObject json;
  QByteArray body;
};

QCoro::Task<Reply> call(QNetworkAccessManager& nam, QByteArray method, QUrl url, QString token = {},
                        QJsonObject body = {}) {
  QNetworkRequest req(url);
  req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  if (!token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  QNetworkReply* reply = nam.sendCustomRequest(
      req, method, method == "GET" ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact));
  co_await reply;
  Reply out;
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  out.error = reply->error();
  out.body = reply->readAll();
  out.json = QJsonDocument::fromJson(out.body).object();
  reply->deleteLater();
  co_return out;
}

}  // namespace

TEST(TestServer, SignsInAndAnswersMe) {
  TestServer server;
  User& alice = server.store().addUser("alice", "pw", "Alice");
  QNetworkAccessManager nam;
  run([&]() -> QCoro::Task<> {
    const Reply info = co_await call(nam, "GET", server.api("/server"));
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.json.value("name").toString(), "Test Server");

    // GCC 12 cannot keep a braced list alive across co_await: build bodies first.
    const QJsonObject credentials{{"login", "alice"}, {"password", "pw"}, {"device", "test"}};
    const Reply login = co_await call(nam, "POST", server.api("/auth/login"), {}, credentials);
    EXPECT_EQ(login.status, 200);
    const QString token = login.json.value("token").toString();
    EXPECT_FALSE(token.isEmpty());
    EXPECT_EQ(login.json.value("user").toObject().value("id").toInt(), alice.id);

    const Reply me = co_await call(nam, "GET", server.api("/me"), token);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.json.value("display_name").toString(), "Alice");
  }());
}
