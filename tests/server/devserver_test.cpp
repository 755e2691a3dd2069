// larkspur-devserver as a process: the routes the app calls while it is
// tried by hand must answer, not take the server down.

#include <gtest/gtest.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QWebSocket>

#include "common/test_support.h"

namespace lk::test {
namespace {

// Runs the server program as a child process, a new one for each test, so changed passwords, used
// codes and outages do not carry over. The fixture starts it on a free port, reads its address
// from the printed output and kills it afterwards. Tests sign in as demo users, pass the token to
// the HTTP helpers and check the answers; the ring test also listens on a WebSocket, and the
// outage test connects to the radio ports. Each test also checks that the process is still running
// after its requests.
constexpr auto kStart = 60s;

// The status stays 0 when no HTTP response came, for instance on a refused connection.
struct Answer {
  int status = 0;
  QByteArray body;
};

class DevServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // A startup error goes to stderr; merging the channels puts it into output, which the failed
    // assertion prints.
    server.setProcessChannelMode(QProcess::MergedChannels);
    // Port 0 takes any free port, so the address has to be learned from what the server prints.
    server.start(QStringLiteral(LK_DEVSERVER), QStringList{"--port", "0", "--quiet"} + options());
    ASSERT_TRUE(server.waitForStarted());
    static const QRegularExpression listening(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
    ASSERT_TRUE(waitUntil(
        [&] {
          // The output can arrive in pieces, so it is collected and the whole of it searched each
          // time. It is kept for tests that need other startup lines: the server prints its radio
          // and outage lines before the listening one.
          output += server.readAll();
          const auto m = listening.match(QString::fromUtf8(output));
          if (m.hasMatch()) url = m.captured(1);
          // A server that exits early ends the wait at once instead of using up kStart; the empty
          // url then fails the test.
          return !url.isEmpty() || server.state() == QProcess::NotRunning;
        },
        kStart));
    ASSERT_FALSE(url.isEmpty()) << output.toStdString();
  }

  // Options of the server beyond its port and quiet.
  virtual QStringList options() const { return {}; }

  // Runs even when SetUp failed. Waiting after the kill lets the process end before the QProcess
  // is destroyed.
  void TearDown() override {
    server.kill();
    server.waitForFinished();
  }

  // Blocks until the reply is finished. An error status such as 404 comes back as an ordinary
  // Answer, so tests can expect it.
  Answer get(const QString& path, const QString& token = {}) {
    QNetworkRequest request(QUrl(url + path));
    if (!token.isEmpty()) request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply* reply = nam.get(request);
    waitUntil([&] { return reply->isFinished(); });
    Answer a{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    // The caller of QNetworkAccessManager has to delete the reply; status and body are already
    // copied out.
    reply->deleteLater();
    return a;
  }

  Answer post(const QString& path, const QJsonObject& body, const QString& token = {}) {
    QNetworkRequest request(QUrl(url + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!token.isEmpty()) request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply* reply = nam.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    waitUntil([&] { return reply->isFinished(); });
    Answer a{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    reply->deleteLater();
    return a;
  }
  // A body that is not a JSON object gives an empty one, so its fields read as empty, 0 or false.
  static QJsonObject json(const Answer& a) { return QJsonDocument::fromJson(a.body).object(); }
  // A seeded user's token, empty when the sign-in fails.
  QString signIn(const QString& login) {
    return json(post("/api/v1/auth/login", {{"login", login}, {"password", "larkspur"}, {"device", "d"}}))
        .value("token")
        .toString();
  }

  bool running() { return server.state() == QProcess::Running; }

  QProcess server;
  QByteArray output;
  QString url;
  QNetworkAccessManager nam;
};

// Fetches the single tile of zoom 0, a deep one and the last one of zoom 3, whose columns and rows
// run from 0 to 7, then two bad addresses.
TEST_F(DevServerTest, MapTilesAnswerAndTheServerStaysUp) {
  for (const char* path : {"/tiles/0/0/0.png", "/tiles/15/17600/10743.png", "/tiles/3/7/7.png"}) {
    const Answer tile = get(QString::fromLatin1(path));
    ASSERT_EQ(tile.status, 200) << path << "\n" << (output + server.readAll()).toStdString();
    const QImage image = QImage::fromData(tile.body, "PNG");
    EXPECT_EQ(image.size(), QSize(256, 256)) << path;
    // The drawn address: dark strokes at the centre of a light tile.
    bool ink = false;
    // Looks along the middle row, through the 64 central columns (96 to 159), and stops at the
    // first pixel with a grey value under 140.
    for (int x = 96; x < 160 && !ink; ++x)
      ink = qGray(image.pixel(x, 128)) < 140;
    EXPECT_TRUE(ink) << path;
  }
  // Zoom 2 has columns 0 to 3, so 4 is outside the map; the next path has a row that is not a
  // number.
  EXPECT_EQ(get("/tiles/2/4/0.png").status, 404);
  EXPECT_EQ(get("/tiles/1/0/x.png").status, 404);
  EXPECT_TRUE(running());
  EXPECT_EQ(get("/api/v1/server").status, 200);
}

// The security pages: a device link code signs in once, the cloud password
// and the account password can be changed.
TEST_F(DevServerTest, TheSecurityPagesRoutesAnswer) {
  const QString token = signIn("alice");
  ASSERT_FALSE(token.isEmpty());

  const Answer ticket = post("/api/v1/me/device-ticket", {}, token);
  ASSERT_EQ(ticket.status, 200) << ticket.body.toStdString();
  const QString code = json(ticket).value("ticket").toString();
  ASSERT_FALSE(code.isEmpty());
  // Sent without a token: the ticket alone signs the new device in, and that uses it up, so the
  // same code gets 401 next.
  EXPECT_EQ(post("/api/v1/auth/sso", {{"ticket", code}, {"device", "b"}}).status, 200);
  EXPECT_EQ(post("/api/v1/auth/sso", {{"ticket", code}, {"device", "c"}}).status, 401) << "once only";

  EXPECT_EQ(post("/api/v1/me/two-step", {{"password", "cloud"}, {"hint", "sky"}}, token).status, 200);
  // The old password must be the one signIn uses.
  EXPECT_EQ(post("/api/v1/me/password", {{"old", "larkspur"}, {"new", "larkspur2"}}, token).status, 200);
  EXPECT_TRUE(running());
}

// An invitation the first user's invitations page lists, seeded or made
// there, lets one person join, and the list then names who joined; an
// expired one does not.
TEST_F(DevServerTest, AnInvitationFromTheInvitationsPageLetsOnePersonJoin) {
  const QString token = signIn("alice");
  ASSERT_FALSE(token.isEmpty());
  const Answer made = post("/api/v1/invites", {}, token);
  ASSERT_EQ(made.status, 200) << made.body.toStdString();
  const QString fresh = json(made).value("code").toString();
  ASSERT_FALSE(fresh.isEmpty());
  // Fetches the list anew on each call, so a record shows its state at that moment; a code not in
  // the list gives an empty object.
  const auto listed = [&](const QString& code) {
    const Answer list = get("/api/v1/invites", token);
    for (const QJsonValue& v : QJsonDocument::fromJson(list.body).array())
      if (v.toObject().value("code").toString() == code) return v.toObject();
    return QJsonObject();
  };
  struct Case {
    QString code;
    QString nick;
  };
  // One code was opened for joining when the server started, the other when the POST above made
  // it, so both ways are covered.
  const Case cases[] = {{"FRIENDS7", "Fern"}, {fresh, "Moss"}};
  int device = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.toStdString());
    ASSERT_FALSE(listed(c.code).value("used").toBool());
    const Answer asked = get("/api/v1/invite/" + c.code);
    ASSERT_EQ(asked.status, 200) << asked.body.toStdString();
    EXPECT_EQ(json(asked).value("inviter").toString(), "Alice Moss");
    // Each round joins under its own device id, "device-1" and then "device-2".
    const Answer joined = post("/api/v1/auth/join", {{"invite", c.code},
                                                     {"nick", c.nick},
                                                     {"birthday", "1990-01-02"},
                                                     {"device_id", QString("device-%1").arg(++device)},
                                                     {"device", "test"}});
    ASSERT_EQ(joined.status, 200) << joined.body.toStdString();
    EXPECT_FALSE(json(joined).value("token").toString().isEmpty());
    // Joining uses the invitation up, so the lookup that answered 200 before now finds nothing.
    EXPECT_EQ(get("/api/v1/invite/" + c.code).status, 404) << "once only";
    const QJsonObject record = listed(c.code);
    EXPECT_TRUE(record.value("used").toBool());
    EXPECT_EQ(record.value("joined").toString(), c.nick);
  }
  // It had run out before the server started, so it was listed but not opened for joining.
  EXPECT_EQ(get("/api/v1/invite/OLDCODE1").status, 404) << "expired";
  EXPECT_TRUE(running());
}

// A secret chat started from the contacts is made and can be accepted.
TEST_F(DevServerTest, ASecretChatStartsAndIsAccepted) {
  const QString alice = signIn("alice"), bob = signIn("bob");
  ASSERT_FALSE(alice.isEmpty() || bob.isEmpty());
  // The chat is addressed by user id, which Bob's own profile supplies.
  const int bobId = json(get("/api/v1/me", bob)).value("id").toInt();
  ASSERT_GT(bobId, 0);

  const Answer started = post("/api/v1/chats/secret", {{"user_id", bobId}, {"pub", "YQ=="}}, alice);
  ASSERT_EQ(started.status, 200) << started.body.toStdString();
  EXPECT_TRUE(json(started).value("secret").toBool()) << started.body.toStdString();
  const int chat = json(started).value("id").toInt();
  // Accepted with Bob's token, since he is the invited side; the path takes the chat id from
  // Alice's answer.
  const Answer accepted =
      post(QStringLiteral("/api/v1/chats/%1/secret/accept").arg(chat), {{"pub", "Yg=="}}, bob);
  EXPECT_EQ(accepted.status, 200) << accepted.body.toStdString();
  EXPECT_TRUE(running());
}

// A ring time short enough not to wait the real one.
class DevServerRingTest : public DevServerTest {
 protected:
  // SetUp calls this on the finished object, so the override applies; 300 ms replaces the default
  // of 30,000.
  QStringList options() const override { return {"--ring-timeout", "300"}; }
};

// Bob's app is closed: alice's call to him ends as missed on her socket.
TEST_F(DevServerRingTest, ACallNobodyAnswersEndsAsMissed) {
  const QString alice = signIn("alice");
  const int bobId = json(get("/api/v1/me", signIn("bob"))).value("id").toInt();
  ASSERT_FALSE(alice.isEmpty());
  ASSERT_GT(bobId, 0);
  QWebSocket socket;
  QStringList ended;
  // Connected before the socket opens, so no event can slip by unheard.
  QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [&](const QString& text) {
    const QJsonObject event = QJsonDocument::fromJson(text.toUtf8()).object();
    if (event.value("type") == "call.ended")
      ended.append(event.value("payload").toObject().value("reason").toString());
  });
  QNetworkRequest ws(QUrl(QString(url).replace("http", "ws") + "/api/v1/ws"));
  ws.setRawHeader("Authorization", "Bearer " + alice.toUtf8());
  socket.open(ws);
  // The call is placed only once the socket is up; with so short a ring its end could otherwise
  // pass before Alice is listening.
  ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));

  const Answer placed = post("/api/v1/calls", {{"user_id", bobId}, {"video", false}}, alice);
  ASSERT_EQ(placed.status, 200) << placed.body.toStdString();
  ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); })) << "it rings for ever";
  // Comparing the whole list also checks that the end was reported just once.
  EXPECT_EQ(ended, QStringList{"missed"});
  EXPECT_TRUE(running());
}

// Takes the server away and back through its control address, and checks that the radios accept
// connections while it is gone.
TEST_F(DevServerTest, RadiosStayUpThroughAnOutageOfTheServer) {
  static const QRegularExpression nodeLine(QStringLiteral("meshtastic node: 127\\.0\\.0\\.1:(\\d+)"));
  static const QRegularExpression outageLine(QStringLiteral("outage: (\\S+)/away"));
  QList<quint16> ports;
  for (auto it = nodeLine.globalMatch(QString::fromUtf8(output)); it.hasNext();)
    ports.append(quint16(it.next().captured(1).toUInt()));
  // Four is the server's default number of radios, as no option changes it here.
  ASSERT_EQ(ports.size(), 4) << output.toStdString();
  EXPECT_EQ(QSet<quint16>(ports.begin(), ports.end()).size(), 4) << "one port per node";
  // The pattern stops at the first space, so this is the base address in front of "/away", to
  // which either path can be added.
  const QString control = outageLine.match(QString::fromUtf8(output)).captured(1);
  ASSERT_FALSE(control.isEmpty()) << output.toStdString();

  auto reachable = [](quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(5000);
  };
  // The control address is a separate server on its own port, so it still answers during the
  // outage.
  const auto controlGet = [&](const char* what) {
    QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(control + QLatin1String(what))));
    waitUntil([&] { return reply->isFinished(); });
    reply->deleteLater();
    // Reading the reply here is fine, because deleteLater() acts only once control is back in the
    // event loop.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  };
  const quint16 serverPort = quint16(QUrl(url).port());
  ASSERT_EQ(controlGet("/away"), 200);
  // The server goes away just after "/away" is answered, so this polls instead of checking once.
  EXPECT_TRUE(waitUntil([&] { return !reachable(serverPort); })) << "the server still answers";
  for (quint16 port : ports)
    EXPECT_TRUE(reachable(port)) << port;
  ASSERT_EQ(controlGet("/back"), 200);
  // Needs no wait: "/back" brings the server up before it answers.
  EXPECT_EQ(get("/api/v1/server").status, 200);
  EXPECT_TRUE(running());
}

}  // namespace
}  // namespace lk::test
