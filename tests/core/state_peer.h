/*
 * Forwards static calls to AppState's private fields and methods, so a test can run one inner
 * step, such as a server switch or a message insert, without the public path to it. It keeps no
 * state of its own. Accessors that return a reference hand out the live field, which a test may
 * change as well as read. Coroutine methods return their task, and the caller has to run or await
 * it before relying on the outcome.
 */
#pragma once
// The one way in to AppState's private members (it names this its friend).

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QWebSocket>

#include <memory>
#include <optional>

#include "core/state.h"

namespace lk::test {

// Reaches AppState's private machinery, for tests and benchmarks.
struct StatePeer {
  // The event socket, its reconnect and the failover.
  // The socket itself lives on the network thread: only to tell sockets apart.
  static QPointer<QWebSocket> socket(AppState& s) {
    // Gives a null pointer while there is no event socket. The QPointer also clears itself once
    // the web socket is deleted.
    return s.socket ? QPointer<QWebSocket>(s.socket->webSocket()) : QPointer<QWebSocket>();
  }
  static QPointer<EventSocket> eventSocket(AppState& s) { return s.socket; }
  static quint64 socketGeneration(const AppState& s) { return s._socketGeneration; }
  // A reference to the pointer itself, so a test sees the timer being replaced or cleared.
  static Timer*& reconnectTimer(AppState& s) { return s.reconnectTimer; }
  static int& backoff(AppState& s) { return s.backoff; }
  static std::optional<QString>& failingOver(AppState& s) { return s.failingOver; }
  static std::optional<qint64>& outageSince(AppState& s) { return s.outageSince; }
  static std::optional<lk::User>& guardianMe(AppState& s) { return s.guardianMe; }
  static QList<QJsonObject> guardians(const AppState& s) { return s._guardians(); }
  static void connect(AppState& s) { s._connect(); }
  static void disconnect(AppState& s) { s._disconnect(); }
  // In the held-connections test this stays false until releaseConnections() is called.
  static bool hasNotifier(const AppState& s) { return !s._notifier.isNull(); }
  static void handleEvent(AppState& s, const QJsonObject& event) { s._handleEvent(event); }
  static QCoro::Task<> catchUp(AppState& s) { return s._catchUp(); }
  static void setPts(AppState& s, qint64 n) { s._setPts(n); }
  // The name ends up in guardianName: the state tests pass one for a standby and nullopt for the
  // home server.
  static void useServer(AppState& s, std::shared_ptr<Api> api, std::optional<lk::User> user,
                        std::optional<QString> name) {
    s._useServer(std::move(api), std::move(user), std::move(name));
  }
  static QCoro::Task<> saveAccounts(AppState& s) { return s._saveAccounts(); }
  static QCoro::Task<> restoreFedInfo(AppState& s, lk::Account account) {
    return s._restoreFedInfo(std::move(account));
  }

  // Chats and histories.
  static void sortChats(AppState& s) { s._sortChats(); }
  static void takeChats(AppState& s, QList<lk::Chat> list) { s._takeChats(std::move(list)); }
  static void upsertChat(AppState& s, const lk::Chat& chat) { s._upsertChat(chat); }
  static void touchChat(AppState& s, const lk::Message& m) { s._touchChat(m); }
  static void touchLocal(AppState& s, const lk::Message& m) { s._touchLocal(m); }
  static qint64 takeLocalId(AppState& s) { return s._takeLocalId(); }
  static qint64& nextLocalId(AppState& s) { return s.nextLocalId; }
  // Static in AppState as well, so it works on the given list alone, while insertMessage below
  // goes through an instance.
  static void insertSorted(QList<lk::Message>& list, const lk::Message& m) {
    AppState::_insertSorted(list, m);
  }
  static void insertMessage(AppState& s, QList<lk::Message>& list, const lk::Message& m) {
    s._insertMessage(list, m);
  }
  static void applyMessage(AppState& s, const lk::Message& m) { s._applyMessage(m); }
  static void removeMessage(AppState& s, qint64 chatId, qint64 messageId) {
    s._removeMessage(chatId, messageId);
  }
  static void keepChat(AppState& s, qint64 chatId) { s._keepChat(chatId); }
  static QHash<qint64, Timer*>& keepTimers(AppState& s) { return s.keepTimers; }
  static QSet<qint64>& reloadWhenOnline(AppState& s) { return s.reloadWhenOnline; }
  static QCoro::Task<> fetchUnknownUsers(AppState& s, QList<qint64> ids) {
    return s._fetchUnknownUsers(std::move(ids));
  }
  static QSet<qint64>& fetchingUsers(AppState& s) { return s.fetchingUsers; }
  // An entry may hold nullopt, which differs from having no entry; contains() tells the two apart.
  static QHash<qint64, std::optional<lk::Message>>& replySources(AppState& s) { return s.replySources; }
  static QSet<qint64>& replyFetches(AppState& s) { return s.replyFetches; }

  // Sending, drafts and typing.
  static std::optional<QString> sealFor(AppState& s, qint64 chatId) { return s._sealFor(chatId); }
  static QString draftKey(const AppState& s, qint64 chatId) { return s._draftKey(chatId); }
  static qint64& typingSentAt(AppState& s) { return s.typingSentAt; }
  static void setSoundOutput(AppState& s, SoundOutput* output) { s._setSoundOutput(output); }
};

}  // namespace lk::test
