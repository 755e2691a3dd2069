// larkspur-devserver: the test server on a fixed port, seeded with demo
// people and chats, for running the app against by hand.

#include <QBuffer>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QImage>
#include <QJsonArray>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "common/video_files.h"
#include "core/seal.h"
#include "server/auth_routes.h"
#include "server/beacon_routes.h"
#include "server/call_routes.h"
#include "server/chat_info_routes.h"
#include "server/chat_routes.h"
#include "server/contact_routes.h"
#include "server/flock_routes.h"
#include "server/group_call_routes.h"
#include "server/join_routes.h"
#include "server/music_routes.h"
#include "server/presence.h"
#include "server/privacy_routes.h"
#include "server/request_log.h"
#include "server/search_routes.h"
#include "server/secret_routes.h"
#include "server/security_routes.h"
#include "server/seed.h"
#include "server/send_routes.h"
#include "server/sim_meshtastic.h"
#include "server/sticker_seed.h"
#include "server/story_routes.h"
#include "server/test_server.h"
#include "server/tile_routes.h"

namespace {

// A portrait picture story: a soft gradient with a sun.
QByteArray storyPicture(QColor top, QColor bottom) {
  QImage image(540, 960, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient g(0, 0, 0, image.height());
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.fillRect(image.rect(), g);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 224, 122));
  p.drawEllipse(QPointF(380, 300), 90, 90);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Picture stories of the second and third people and one of the first, and a
// video story of the second (made here; none when GStreamer cannot).
void seedStories(lk::test::Store& store, lk::test::StoryData& stories, const QList<int>& people) {
  if (people.size() < 3) return;
  const qint64 now = lk::clock::now();
  auto picture = [&](int user, QColor top, QColor bottom, const QString& caption, qint64 ago) {
    const lk::test::File& f = store.addFile(storyPicture(top, bottom), "story.png", "image/png", user);
    stories.add(user, f.id, caption, now - ago);
  };
  picture(people[1], QColor(46, 111, 201), QColor(244, 199, 142), "Morning on the hill", 3'600'000);
  QTemporaryDir dir;
  const QByteArray mp4 =
      lk::test::videoBytes(dir.filePath("story.mp4"), {.width = 360, .height = 640, .frames = 150});
  if (!mp4.isEmpty()) {
    const lk::test::File& f = store.addFile(mp4, "story.mp4", "video/mp4", people[1]);
    stories.add(people[1], f.id, {}, now - 1'800'000);
  }
  picture(people[2], QColor(120, 60, 160), QColor(240, 120, 90), {}, 7'200'000);
  picture(people[0], QColor(20, 120, 110), QColor(200, 230, 160), "My first story", 600'000);
}

constexpr quint16 kDefaultPort = 8787;
constexpr int kDefaultRadios = 4;
// As long as a group call rings.
constexpr int kDefaultRingMs = 30'000;
constexpr quint32 kFirstNode = 0x2A17D3E1;
constexpr qsizetype kSealKeySize = 32;
const QString kSealId = QStringLiteral("dev-seal");

// The sealed group's key: --seal-key, else LK_DEV_SEAL_KEY (Base64 of 32
// bytes), else a fresh one for this run.
QByteArray chosenSealKey(const QCommandLineParser& args) {
  QString text = args.value("seal-key");
  if (text.isEmpty()) text = qEnvironmentVariable("LK_DEV_SEAL_KEY");
  if (text.isEmpty()) return lk::crypto::randomBytes(kSealKeySize);
  const QByteArray key = QByteArray::fromBase64(text.toLatin1());
  if (key.size() != kSealKeySize) throw std::runtime_error("the seal key is not Base64 of 32 bytes");
  return key;
}

quint16 chosenPort(const QCommandLineParser& args) {
  QString text = args.value("port");
  if (text.isEmpty()) text = qEnvironmentVariable("LK_DEV_PORT");
  if (text.isEmpty()) return kDefaultPort;
  bool ok = false;
  const uint port = text.toUInt(&ok);
  if (!ok || port > 65535) throw std::runtime_error("not a port: " + text.toStdString());
  return quint16(port);
}

int chosenCount(const QCommandLineParser& args, const QString& option, int fallback) {
  if (!args.isSet(option)) return fallback;
  bool ok = false;
  const int count = args.value(option).toInt(&ok);
  if (!ok || count < 0) throw std::runtime_error("not a count: " + args.value(option).toStdString());
  return count;
}

void say(const QString& line) {
  std::fputs(qPrintable(line + '\n'), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("larkspur-devserver"));

  QCommandLineParser args;
  args.setApplicationDescription(QStringLiteral("Runs the Larkspur test server with demo data."));
  args.addHelpOption();
  args.addOption({"port", "Port to listen on, 0 for any free one (default LK_DEV_PORT, else 8787).", "port"});
  args.addOption({"tls", "Serve HTTPS/WSS with a fresh self-signed certificate."});
  args.addOption({"quiet", "Do not print each request."});
  args.addOption({"request-log", "Append method, path and body of each request to the file.", "file"});
  args.addOption(
      {"user-log", "Append each request led by the signed-in login, with its query, to the file.", "file"});
  args.addOption(
      {"seal-key", "Base64 key of the sealed group (default LK_DEV_SEAL_KEY, else a fresh one).", "key"});
  args.addOption({"open-sealed", "Print the sealed text opened with the seal key, then exit.", "text"});
  args.addOption(
      {"chats", "Give the first sign-in this many more chats, each with a last message.", "count"});
  args.addOption({"long-chats", "Give the newest of those chats 1,000 messages each (default 0).", "count"});
  args.addOption({"radios", "Simulated Meshtastic nodes in range of each other (default 4).", "count"});
  args.addOption(
      {"ring-timeout", "End an unanswered call as missed after this many ms (default 30000).", "ms"});
  args.process(app);

  try {
    const QByteArray sealKey = chosenSealKey(args);
    if (args.isSet("open-sealed")) {
      lk::Seal::keys().set(kSealId, sealKey);
      const QString sealed = args.value("open-sealed");
      const QString opened = lk::Seal::open(sealed);
      if (opened == sealed) return 2;
      say(opened);
      return 0;
    }
    lk::test::TestServer server({.tls = args.isSet("tls"), .port = chosenPort(args)});
    // Every user has an address on this server: login@127.0.0.1:port.
    server.store().addressHost = QUrl(server.url()).authority();
    server.store().chatsInListOrder = true;
    // Secret chats; the chat routes after them answer "/chats" in list order.
    lk::test::installSecretChatRoutes(server);
    lk::test::installChatRoutes(server);
    const auto sending = lk::test::installSendRoutes(server);
    const auto moderation = lk::test::installSearchRoutes(server);
    lk::test::installChatInfoRoutes(server, moderation);
    const auto privacy = lk::test::installPrivacyRoutes(server, moderation);
    lk::test::installPresence(server, privacy);
    lk::test::installTileRoutes(server);
    const auto auth = lk::test::installAuthRoutes(server);
    lk::test::installSecurityRoutes(server);
    const auto logins = lk::test::seed::demo(server.store());
    const int sealed = lk::test::seed::sealedGroup(server.store(), kSealId, sealKey);
    // A chat of the first person with the fourth, of photos, videos, round videos, an album and
    // voice (none when GStreamer cannot make the video). It ends hours ago, below Bob's chat.
    {
      QTemporaryDir dir;
      const QByteArray mp4 =
          lk::test::videoBytes(dir.filePath("media.mp4"), {.width = 320, .height = 240, .frames = 15});
      lk::test::Store& store = server.store();
      if (!mp4.isEmpty() && logins.size() >= 4)
        lk::test::seed::mediaChat(store, store.userByLogin(logins[0].login)->id,
                                  store.userByLogin(logins[3].login)->id, mp4,
                                  lk::clock::now() - 300 * 60'000);
    }
    std::unique_ptr<lk::test::RequestLog> requestLog;
    if (args.isSet("request-log"))
      requestLog = std::make_unique<lk::test::RequestLog>(server, args.value("request-log"));
    std::unique_ptr<lk::test::RequestLog> userLog;
    if (args.isSet("user-log"))
      userLog = std::make_unique<lk::test::RequestLog>(server, args.value("user-log"), true);
    lk::test::seed::stickers(server);
    // Picture and video stories of the demo people.
    const auto stories = lk::test::installStoryRoutes(server, sending);
    {
      QList<int> people;
      for (const auto& l : logins)
        people.append(server.store().userByLogin(l.login)->id);
      seedStories(server.store(), *stories, people);
    }
    // A few generated tracks and an album in the first user's music library.
    const auto music = lk::test::installMusicRoutes(server, sending);
    lk::test::seedMusic(server, *music, server.store().userByLogin(logins.first().login)->id);
    // A short call history and three invitations of the first user.
    const auto contacts = lk::test::installContactRoutes(server);
    lk::test::seedContacts(server, *contacts);
    lk::test::installCallRoutes(server, contacts)->ringTimeoutMs =
        chosenCount(args, "ring-timeout", kDefaultRingMs);
    lk::test::installGroupCallRoutes(server);
    // A community over every seeded chat, and a beacon on its own port.
    lk::test::FlockServer flock;
    lk::test::installFlockRoutes(server, flock);
    // One open invitation for trying the join screen.
    lk::test::JoinServer join;
    join.invites.insert(QStringLiteral("WELCOME1"), {QStringLiteral("Alice Moss"), false});
    // The first user's own invitations, and those made on the invitations
    // page, let one person join; the list then names who joined.
    const QString firstName = server.store().userByLogin(logins.first().login)->name;
    for (const QJsonValue& v : contacts->invites.toArray()) {
      const QJsonObject o = v.toObject();
      if (!o.value("used").toBool() && o.value("expires_at").toInteger() > lk::clock::now())
        join.invites.insert(o.value("code").toString(), {firstName, false});
    }
    contacts->onMade = [&join](const QString& code, const lk::test::User& inviter) {
      join.invites.insert(code, {inviter.name, false});
    };
    join.onJoined = [contacts](const QString& code, const lk::test::User& joined) {
      QJsonArray list = contacts->invites.toArray();
      for (QJsonValueRef v : list) {
        QJsonObject o = v.toObject();
        if (o.value("code").toString() != code) continue;
        o.insert("used", true);
        o.insert("joined", joined.name);
        v = o;
      }
      contacts->invites = list;
    };
    lk::test::installJoinRoutes(server, join);
    say(QStringLiteral("invitation: %1/i/WELCOME1").arg(server.url()));
    lk::test::BeaconRelay beacon(flock.token);
    flock.beacons = QJsonArray{beacon.entry()};
    // The beacons page lists the relay as built in.
    const auto beaconList = lk::test::installBeaconRoutes(server);
    beaconList->beacons = QJsonArray{lk::test::BeaconsData::entry(beacon.entry(), true, true)};
    for (const auto& [id, chat] : server.store().chats)
      flock.addChat(id, chat.members);
    // Many more chats for trying the app at scale, outside the community.
    if (args.isSet("chats")) {
      const QList<int> longOnes =
          lk::test::seed::manyChats(server.store(), server.store().userByLogin(logins.first().login)->id,
                                    chosenCount(args, "chats", 0), chosenCount(args, "long-chats", 0));
      QStringList ids;
      for (const int id : longOnes)
        ids.append(QString::number(id));
      if (!ids.isEmpty()) say(QStringLiteral("long chats: ") + ids.join(QLatin1Char(' ')));
    }
    say(QStringLiteral("beacon relay: %1").arg(beacon.entry()));
    // Simulated Meshtastic radios, one for each app started against this server,
    // all in range of each other; each is chosen by its address on the radio page.
    lk::test::SimMeshAir air;
    std::vector<std::unique_ptr<lk::test::SimMeshNode>> nodes;
    for (int i = 0; i < chosenCount(args, "radios", kDefaultRadios); ++i) {
      const QString name = i == 0 ? QStringLiteral("Dev Node") : QStringLiteral("Dev Node %1").arg(i + 1);
      nodes.push_back(std::make_unique<lk::test::SimMeshNode>(air, kFirstNode + quint32(i), name));
      if (nodes.back()->listen() == 0) throw std::runtime_error("the simulated radio cannot listen");
      say(QStringLiteral("meshtastic node: %1  (%2)").arg(nodes.back()->address(), name));
    }
    // An outage to try: GET "<control>/away" stops the server and the beacon
    // from answering while the radios stay up; "<control>/back" ends it.
    lk::test::TestServer control({.baseRoutes = false});
    control.route("GET", "/away", [&server, &beacon](const lk::test::Request&) {
      QTimer::singleShot(0, &server, [&server, &beacon] {
        if (!server.isAway()) server.goAway();
        if (!beacon.server().isAway()) beacon.server().goAway();
        say(QStringLiteral("larkspur-devserver: away (the radios stay up)"));
      });
      return lk::test::Response::json(QJsonObject{{"away", true}});
    });
    control.route("GET", "/back", [&server, &beacon](const lk::test::Request&) {
      if (server.isAway()) server.comeBack();
      if (beacon.server().isAway()) beacon.server().comeBack();
      say(QStringLiteral("larkspur-devserver: back"));
      return lk::test::Response::json(QJsonObject{{"away", false}});
    });
    say(QStringLiteral("outage: %1/away and %1/back").arg(control.url()));
    say(QStringLiteral("sealed chat: %1").arg(sealed));
    say(QStringLiteral("larkspur-devserver: listening on %1").arg(server.url()));
    if (server.tls())
      say(QStringLiteral("certificate SHA-256: %1")
              .arg(QString::fromLatin1(server.certificateSha256().toHex())));
    for (const auto& l : logins)
      say(QStringLiteral("  login %1  password %2  (%3)").arg(l.login, l.password, l.name));
    if (!args.isSet("quiet")) {
      QObject::connect(&server, &lk::test::TestServer::requestReceived, &server,
                       [](const QByteArray& method, const QString& path) {
                         say(QString::fromLatin1(method) + ' ' + path);
                       });
    }
    return app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "larkspur-devserver: %s\n", e.what());
    return 1;
  }
}
