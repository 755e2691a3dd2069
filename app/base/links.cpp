/*
 * Keeps one running instance per profile and passes links to it over a local socket. A start first
 * tries to connect: if that works it sends its links and is done, otherwise it becomes the
 * listener. Messages are lines of UTF-8, with an empty line asking for the window to be raised.
 * Links from the command line and from the socket both go through the stream's deliver, which
 * queues them until someone listens.
 */
#include "base/links.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>

namespace lk::links {

namespace {

constexpr int kConnectMs = 500;
constexpr int kWriteMs = 2000;
const QByteArray kRaise = QByteArrayLiteral("\n");

QPointer<QLocalServer>& server() {
  static QPointer<QLocalServer> s;
  return s;
}

// Reads newline-separated links from one later start; refuses oversized input.
void serve(QLocalSocket* peer) {
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, buffer] {
    buffer->append(peer->readAll());
    // Counts what is left unparsed plus the new bytes, before any line is taken out, so a peer
    // that never sends a newline cannot grow the buffer without end.
    if (buffer->size() > kMaxMessageBytes) {
      qWarning().noquote() << "links: a later start sent too much; dropped";
      buffer->clear();
      peer->abort();
      return;
    }
    qsizetype end;
    // One read may hold several lines or part of one; an unfinished line stays in the buffer for
    // the next read.
    while ((end = buffer->indexOf('\n')) >= 0) {
      const QByteArray line = buffer->left(end).trimmed();
      buffer->remove(0, end + 1);
      if (line.isEmpty()) {
        Q_EMIT stream().raiseRequested();
      } else if (line.size() <= kMaxLinkBytes) {
        stream().deliver(QString::fromUtf8(line));
      }
    }
  });
  QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
}

}  // namespace

void LinkStream::deliver(const QString& link) {
  if (!_listening) {
    _pending.append(link);
    return;
  }
  Q_EMIT this->link(link);
}

void LinkStream::flushPending() {
  // Set before the signals go out, so a link delivered by a slot meanwhile is emitted at once
  // instead of being queued with nobody to flush it.
  _listening = true;
  const QStringList pending = std::exchange(_pending, {});
  for (const QString& l : pending)
    Q_EMIT link(l);
}

LinkStream& stream() {
  static LinkStream s;
  return s;
}

QStringList linksIn(const QStringList& arguments) {
  QStringList out;
  // Index 0 is the program's own name.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if (a.isEmpty() || a.startsWith(QLatin1Char('-'))) continue;
    // Measured in UTF-8 bytes, as the receiving side does, not in QString's UTF-16 units.
    if (a.toUtf8().size() > kMaxLinkBytes) continue;
    out.append(a);
  }
  return out;
}

QString socketName() {
  // One per profile: the application-support folder tells profiles (and test homes) apart.
  const QString profile = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  const QString tag = QString::fromLatin1(
      QCryptographicHash::hash(profile.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
  const QString name = QStringLiteral("larkspur-") + tag;
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return runtime.isEmpty() ? name : QDir(runtime).filePath(name);
}

bool startSingleInstance(const QStringList& arguments) {
  const QString name = socketName();
  const QStringList links = linksIn(arguments);
  {
    QLocalSocket peer;
    peer.connectToServer(name);
    if (peer.waitForConnected(kConnectMs)) {
      QByteArray message;
      for (const QString& l : links)
        message += l.toUtf8() + '\n';
      // The links a and b give "a\nb\n\n"; without links the message is just "\n", which only
      // raises the window.
      message += kRaise;
      peer.write(message);
      // The caller exits after this, so no event loop would send the bytes later.
      peer.waitForBytesWritten(kWriteMs);
      peer.disconnectFromServer();
      return true;
    }
  }
  // Nobody answers: a socket file left by a crashed run is stale.
  QLocalServer::removeServer(name);
  auto* s = new QLocalServer(&stream());
  s->setSocketOptions(QLocalServer::UserAccessOption);
  if (!s->listen(name)) {
    qWarning().noquote() << "links: cannot listen for later starts: " << s->errorString();
    // The start goes on without a listener; its own links are still delivered below.
    delete s;
  } else {
    server() = s;
    QObject::connect(s, &QLocalServer::newConnection, s, [s] {
      while (QLocalSocket* peer = s->nextPendingConnection())
        serve(peer);
    });
  }
  for (const QString& l : links)
    stream().deliver(l);
  return false;
}

void stopListening() {
  if (QLocalServer* s = server().data()) {
    s->close();
    // Deleting clears the QPointer, so a second call finds nothing to stop.
    delete s;
  }
}

}  // namespace lk::links
