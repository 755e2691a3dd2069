#include "server/flock_routes.h"

#include <QJsonDocument>
#include <QSet>
#include <QStringDecoder>

#include "communities/flock_labels.h"
#include "communities/flock_seal.h"

namespace lk::test {

namespace {

QString b64(const QByteArray& bytes) {
  return QString::fromLatin1(crypto::toBase64(bytes));
}

Response notFound(const char* what) {
  return Response::error(404, QString::fromLatin1(what));
}

// Opens one server copy; the message object, or empty when it fails any check.
QJsonObject openCopy(const FlockServer& flock, Store& store, const QString& copy) {
  const auto envelope = crypto::fromBase64(QStringView(copy));
  if (!envelope) return {};
  const auto opened = FlockSeal::openNow(*envelope, flock.enc, flock.enc.publicKey());
  if (!opened) return {};
  QStringDecoder utf8(QStringDecoder::Utf8);
  QString text = utf8.decode(opened->body);
  if (utf8.hasError()) return {};
  const QJsonObject m = QJsonDocument::fromJson(text.trimmed().toUtf8()).object();
  if (m.value("v").toInt() != 1 || m.value("kind").toString() != "text" || !m.value("id").isString())
    return {};
  const int from = m.value("from").toInt();
  bool signedByDevice = false;
  for (const FlockDevice& d : flock.devices) {
    if (d.userId != from) continue;
    QByteArray signedBytes = flock_labels::message() + opened->body;
    const auto key = crypto::fromBase64(QStringView(d.sig));
    if (key && crypto::ed25519Verify(*key, signedBytes, opened->signature)) signedByDevice = true;
  }
  if (!signedByDevice) return {};
  const Chat* chat = store.chat(m.value("chat").toInt());
  if (!chat || !chat->members.contains(from)) return {};
  return m;
}

}  // namespace

FlockServer::FlockServer()
    : enc(crypto::X25519KeyPair::fromSeed(crypto::randomKey())),
      signing(crypto::Ed25519KeyPair::fromSeed(crypto::randomKey())),
      second(crypto::Ed25519KeyPair::fromSeed(crypto::randomKey())) {}

void FlockServer::addChat(qint64 chatId, const QList<int>& members, std::optional<bool> post) {
  QJsonArray ids;
  for (int m : members)
    ids.append(m);
  QJsonObject entry{{"id", chatId}, {"members", ids}};
  if (post) entry.insert("post", *post);
  chats.append(entry);
}

QJsonObject FlockServer::rosterAnswer() const {
  QJsonArray memberList;
  QList<int> users;
  for (int session : order) {
    const int user = devices.value(session).userId;
    if (!users.contains(user)) users.append(user);
  }
  for (int user : users) {
    QJsonArray list;
    for (int session : order) {
      const FlockDevice& d = devices[session];
      if (d.userId != user) continue;
      QJsonObject device{{"enc", d.enc}, {"sig", d.sig}};
      if (d.radio) device.insert("radio", *d.radio);
      list.append(device);
    }
    memberList.append(QJsonObject{{"id", user}, {"devices", list}});
  }
  QJsonObject roster{{"v", version},       {"community", community},         {"token", token},
                     {"beacons", beacons}, {"server_enc", b64(encPublic())}, {"members", memberList}};
  if (edit) edit(roster);
  const QByteArray bytes = QJsonDocument(roster).toJson(QJsonDocument::Compact);
  const crypto::Ed25519KeyPair& key = signWithSecond ? second : signing;
  const QByteArray signature = key.sign(flock_labels::roster() + bytes);
  return QJsonObject{
      {"roster", b64(bytes)}, {"key", b64(crypto::toByteArray(key.publicKey()))}, {"sig", b64(signature)}};
}

void installFlockRoutes(TestServer& server, FlockServer& flock) {
  Store& store = server.store();

  // A device's keys or radio node: a change of the roster is announced to everyone.
  server.routeAuthed("POST", "/api/v1/flock/keys", [&server, &store, &flock](const Request& r, User& me) {
    const QJsonObject body = r.object();
    const auto enc = crypto::fromBase64(QStringView(body.value("enc").toString()));
    const auto sig = crypto::fromBase64(QStringView(body.value("sig").toString()));
    if (!enc || enc->size() != 32 || !sig || sig->size() != 32)
      return Response::error(400, QStringLiteral("enc and sig are 32-byte keys"));
    const Session* session = store.session(r.token);
    if (!session) return Response::error(401, QStringLiteral("unauthorized"));
    const bool known = flock.devices.contains(session->id);
    if (!known) flock.order.append(session->id);
    FlockDevice& device = flock.devices[session->id];
    const bool changed = !known || device.userId != me.id || device.enc != body.value("enc").toString() ||
                         device.sig != body.value("sig").toString();
    device.userId = me.id;
    device.enc = body.value("enc").toString();
    device.sig = body.value("sig").toString();
    if (changed) announceRoster(server, r.token);
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.routeAuthed("GET", "/api/v1/flock/roster",
                     [&flock](const Request&, User&) { return Response::json(flock.rosterAnswer()); });

  server.routeAuthed("GET", "/api/v1/flock/chats", [&flock](const Request&, User& me) {
    QJsonArray mine;
    for (const QJsonValue& c : std::as_const(flock.chats)) {
      for (const QJsonValue& m : c.toObject().value("members").toArray()) {
        if (m.toInt() == me.id) {
          mine.append(c);
          break;
        }
      }
    }
    return Response::json(mine);
  });

  server.routeAuthed("POST", "/api/v1/flock/radio", [&server, &store, &flock](const Request& r, User&) {
    const Session* session = store.session(r.token);
    if (!session || !flock.devices.contains(session->id)) return notFound("no device keys");
    const QJsonValue node = r.object().value("node");
    if (!node.isDouble()) return Response::error(400, QStringLiteral("node is a number"));
    std::optional<qint64>& radio = flock.devices[session->id].radio;
    const qint64 number = qint64(node.toDouble());
    const bool changed = radio != number;
    radio = number;
    if (changed) announceRoster(server, r.token);
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.routeAuthed("POST", "/api/v1/flock/ingest", [&server, &store, &flock](const Request& r, User&) {
    QJsonArray filedIds;
    QSet<QString> known(flock.filed.begin(), flock.filed.end());
    for (const QJsonValue& item : r.object().value("items").toArray()) {
      const QJsonObject m = openCopy(flock, store, item.toString());
      if (m.isEmpty()) continue;
      const QString id = m.value("id").toString();
      filedIds.append(id);
      if (known.contains(id)) continue;
      known.insert(id);
      flock.filed.append(id);
      Message& message =
          store.addMessage(m.value("chat").toInt(), m.value("from").toInt(), m.value("text").toString());
      message.createdAt = qint64(m.value("ts").toDouble());
      if (m.contains("reply_to")) message.replyTo = m.value("reply_to").toInt();
      message.extra.insert("flock_id", id);
      store.countUnread(message);
      server.publishTo(store.chat(message.chatId)->members, QStringLiteral("message.new"),
                       [&](int viewer) { return store.messageJson(message, viewer); });
    }
    return Response::json(QJsonObject{{"filed", filedIds}});
  });
}

void announceRoster(TestServer& server, const QString& origin) {
  server.publish("flock.roster", QJsonObject{}, 0, origin);
}

// --- BeaconRelay ---------------------------------------------------------------

BeaconRelay::BeaconRelay(QString token, ServerOptions options) : token(std::move(token)) {
  options.baseRoutes = false;
  _server = std::make_unique<TestServer>(options);
  auto authorised = [this](const Request& r) { return !r.token.isEmpty() && r.token == this->token; };

  _server->route("POST", "/beacon/v1/{community}/put", [this, authorised](const Request& r) {
    if (!authorised(r)) return Response::error(401, QStringLiteral("unauthorized"));
    const QJsonValue list = r.object().value("items");
    if (!list.isArray()) return Response::error(400, QStringLiteral("items is a list"));
    for (const QJsonValue& v : list.toArray()) {
      const QJsonObject item = v.toObject();
      add(item.value("tag").toString(), item.value("data").toString());
    }
    return Response::json(QJsonObject{{"ok", true}});
  });

  _server->route("POST", "/beacon/v1/{community}/get", [this, authorised](const Request& r) {
    if (!authorised(r)) return Response::error(401, QStringLiteral("unauthorized"));
    if (getAnswer) return *getAnswer;
    QSet<QString> tags;
    for (const QJsonValue& t : r.object().value("tags").toArray())
      tags.insert(t.toString());
    const qint64 since = qint64(r.object().value("since").toDouble());
    QJsonArray out;
    for (const Item& item : std::as_const(items)) {
      if (item.seq > since && tags.contains(item.tag))
        out.append(QJsonObject{{"tag", item.tag}, {"data", item.data}});
    }
    return Response::json(QJsonObject{{"items", out}, {"next", std::max(_seq, since)}});
  });
}

qint64 BeaconRelay::add(const QString& tag, const QString& data) {
  items.append(Item{++_seq, tag, data});
  return _seq;
}

QString BeaconRelay::fingerprint() const {
  return _server->tls() ? QString::fromLatin1(_server->certificateSha256().toHex()) : QString();
}

QString BeaconRelay::entry(bool upperFingerprint) const {
  if (!_server->tls()) return _server->url();
  const QString fp = fingerprint();
  return _server->url() + QLatin1Char('#') + (upperFingerprint ? fp.toUpper() : fp);
}

}  // namespace lk::test
