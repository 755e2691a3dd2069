// Routes of a signed-in account's start: the chat list, folders, sessions,
// the catch-up call, federation info, device-ticket sign-in and sign-out, and
// the newest page of a chat's history.

#include <QJsonArray>

#include "server/test_server.h"

namespace lk::test {

namespace {

// Page length for a limit that is missing, not a number, zero or negative.
constexpr int kDefaultLimit = 60;

}  // namespace

// The handlers read the store when a request comes in, so a test can change it between two calls.
// They capture this, so the server must outlive them.
void TestServer::installAccountRoutes() {
  routeAuthed("GET", "/api/v1/chats", [this](const Request&, User& me) {
    QJsonArray out;
    for (Chat* c : _store.chatsOf(me.id))
      out.append(_store.chatJson(*c, me.id));
    return Response::json(out);
  });

  routeAuthed("GET", "/api/v1/chats/{id}/messages", [this](const Request& r, User& me) {
    Chat* chat = _store.chat(r.intParam("id"));
    // An unknown chat and one the user is not in get the same answer.
    if (!chat || !chat->members.contains(me.id)) return Response::error(404, QStringLiteral("not found"));
    bool ok = false;
    int limit = r.queryValue("limit").toInt(&ok);
    if (!ok || limit <= 0) limit = kDefaultLimit;
    const QString beforeText = r.queryValue("before");
    // Missing or unreadable text gives 0, which means no bound and so the newest page.
    const int before = beforeText.isEmpty() ? 0 : beforeText.toInt();
    const QList<Message*> all = _store.messagesIn(chat->id);
    QJsonArray out;  // newest first
    // Walks back from the end, as the store lists the oldest first. With ids 1 to 5, before=4 and
    // limit=2 the page is 3, 2. The index is signed, so an empty chat starts at -1 and skips the
    // loop.
    for (qsizetype i = all.size() - 1; i >= 0 && out.size() < limit; --i) {
      // The bound itself is left out, so a client can pass the last id it got without receiving it
      // twice.
      if (before > 0 && all[i]->id >= before) continue;
      out.append(all[i]->toJson());
    }
    return Response::json(out);
  });

  routeAuthed("GET", "/api/v1/folders", [](const Request&, User&) { return Response::json(QJsonArray()); });

  routeAuthed("GET", "/api/v1/sessions", [this](const Request& r, User& me) {
    QJsonArray out;
    for (const auto& [id, s] : _store.sessions) {
      if (s.userId != me.id) continue;
      // The session whose token made this request is marked as current.
      out.append(QJsonObject{{"id", s.id},
                             {"device", s.device},
                             {"ip", s.ip},
                             {"last_used", s.lastUsed},
                             {"current", s.token == r.token}});
    }
    return Response::json(out);
  });

  // Ends one of the user's sessions.
  routeAuthed("DELETE", "/api/v1/sessions/{id}", [this](const Request& r, User& me) {
    const auto it = _store.sessions.find(r.intParam("id"));
    if (it == _store.sessions.end() || it->second.userId != me.id)
      return Response::error(404, QStringLiteral("not found"));
    _store.sessions.erase(it);
    return Response::json(QJsonObject{{"ok", true}});
  });

  // Ends every session of the user but the one asking.
  routeAuthed("DELETE", "/api/v1/sessions", [this](const Request& r, User& me) {
    for (auto it = _store.sessions.begin(); it != _store.sessions.end();) {
      // erase() returns the next entry, so the iterator is advanced by hand only when nothing was
      // removed.
      if (it->second.userId == me.id && it->second.token != r.token)
        it = _store.sessions.erase(it);
      else
        ++it;
    }
    return Response::json(QJsonObject{{"ok", true}});
  });

  // At most updatesPageSize events after "since"; "latest" is the last number the
  // page covers, so that the next page starts after it.
  routeAuthed("GET", "/api/v1/updates", [this](const Request& r, User& me) {
    const qint64 since = r.queryValue("since").toLongLong();
    QJsonArray events;
    bool more = false;
    qint64 latest = _store.latestPts();
    for (const Event& e : _store.events) {
      // User 0 marks an event meant for everyone.
      if (e.pts <= since || (e.userId != 0 && e.userId != me.id)) continue;
      // Tested before appending, so "more" needs a further event for this user; a page that is
      // just full does not set it. With a page size of 2 and events 5, 7 and 9, the first page
      // ends at latest=7 and the call with since=7 brings 9.
      if (events.size() == _store.updatesPageSize) {
        more = true;
        break;
      }
      events.append(e.json);
      latest = e.pts;
    }
    // On the last page the number jumps past events of other users, so the next call does not go
    // through them again.
    if (!more) latest = _store.latestPts();
    return Response::json(QJsonObject{{"events", events}, {"latest", latest}, {"more", more}});
  });

  routeAuthed("GET", "/api/v1/fed", [this](const Request&, User&) { return Response::json(_store.fed); });

  routeAuthed("POST", "/api/v1/auth/logout", [this](const Request& r, User&) {
    _store.closeSession(r.token);
    return Response::json(QJsonObject{{"ok", true}});
  });

  // Not an authed route, because the caller has no token yet.
  route("POST", "/api/v1/auth/sso", [this](const Request& r) {
    const QJsonObject body = r.object();
    const QString ticket = body.value("ticket").toString();
    if (ticket.isEmpty() || !_store.tickets.contains(ticket)) {
      return Response::error(401, QStringLiteral("this sign-in code is not valid any more"));
    }
    // take() removes the ticket, so it works once, even if its user no longer exists.
    User* user = _store.user(_store.tickets.take(ticket));
    if (!user) return Response::error(401, QStringLiteral("this sign-in code is not valid any more"));
    const Session& session = _store.openSession(user->id, body.value("device").toString());
    return Response::json(QJsonObject{{"token", session.token}, {"user", user->toJson()}});
  });
}

}  // namespace lk::test
