// AppState: applying server events, the sequence-number rule, catch-up
// after a reconnect, messages the community delivered itself, and the story
// list.

#include "core/state.h"

#include <QDebug>
#include <QHash>

#include "base/clock.h"
#include "calls/calls.h"
#include "calls/group_calls.h"
#include "communities/flock.h"
#include "core/api.h"
#include "core/events.h"
#include "core/stories.h"
#include "music/music.h"

namespace lk {

namespace state_events {

// What the event handlers below may do besides the public operations.
struct Steps {
  static void keepChat(AppState& app, qint64 chatId) { app._keepChat(chatId); }
  static QCoro::Task<> fetchUnknownUsers(AppState& app, QList<qint64> ids) {
    return app._fetchUnknownUsers(std::move(ids));
  }
  static void insertSorted(AppState& app, QList<Message>& list, const Message& m) {
    app._insertMessage(list, m);
  }
  static void touchChat(AppState& app, const Message& m) { app._touchChat(m); }
  static void markReadSoon(AppState& app, qint64 chatId) { app._markReadSoon(chatId); }
  static void readElsewhere(AppState& app, qint64 chatId, qint64 id) { app._readElsewhere(chatId, id); }
  static void replaceUser(AppState& app, const User& user) { app._replaceUser(user); }
  static void applyMessage(AppState& app, const Message& m) { app._applyMessage(m); }
  static void removeMessage(AppState& app, qint64 chatId, qint64 messageId) {
    app._removeMessage(chatId, messageId);
  }
};

}  // namespace state_events

namespace {

using events::number;
using events::object;
using state_events::Steps;

// True for the local copies that `send` staged, which stay at the end of a history.
bool isPendingCopy(const Message& m) {
  return m.pending || (m.id < 0 && m.flockId.isEmpty());
}

// Whether an accepted message with this id is loaded. Accepted ids ascend, so the
// search runs from the end and stops at the first smaller one.
bool holds(const QList<Message>& list, qint64 id) {
  if (id <= 0) {
    return std::any_of(list.cbegin(), list.cend(), [id](const Message& e) { return e.id == id; });
  }
  for (auto it = list.crbegin(); it != list.crend(); ++it) {
    if (it->id == id) return true;
    if (it->id >= 0 && it->id < id) return false;
  }
  return false;
}

// Whether a pending copy of this text is shown. Pending copies have local ids and
// sit after every accepted message.
bool echoes(const QList<Message>& list, const QString& text) {
  for (auto it = list.crbegin(); it != list.crend() && it->id < 0; ++it) {
    if (it->pending && it->text == text) return true;
  }
  return false;
}

qint64 ownId(const AppState& app) {
  const auto self = app.me();
  return self ? self->id : 0;
}

void onMessageNew(AppState& app, const QJsonValue& payload) {
  const Message m = Message::fromJson(object(payload));
  Steps::keepChat(app, m.chatId);
  if (!m.flockId.isEmpty()) app.flock().filed({m.flockId});
  if (!app.users.contains(m.senderId)) detached(Steps::fetchUnknownUsers(app, {m.senderId}));

  const qint64 myId = ownId(app);
  const bool mine = m.senderId == myId;
  Changes what = Change::History | Change::ChatRow | Change::Chats;
  const auto history = app.messages.find(m.chatId);
  if (history != app.messages.end()) {
    QList<Message>& list = *history;
    // An own message whose pending copy is still shown is the echo of a send under way.
    if (!holds(list, m.id) && !(mine && echoes(list, m.text))) Steps::insertSorted(app, list, m);
  }

  if (!app.chatById(m.chatId)) {
    // The chat is new to us: once the reloaded list holds it, the message is news.
    detached([](QPointer<AppState> self, Message message, bool fromOther) -> QCoro::Task<> {
      const StaleGuard guard = self->guard();
      try {
        co_await self->refreshChats();
      } catch (...) {
        logFailure(QStringLiteral("new chat"));
        co_return;
      }
      if (!self || guard.stale() || !fromOther || !self->chatById(message.chatId)) co_return;
      Q_EMIT self->incoming(message);
    }(&app, m, !mine));
  } else {
    Steps::touchChat(app, m);
    Chat* chat = app.chatById(m.chatId);  // the sort may have moved it
    if (!mine) {
      auto marks = app.typing.find(m.chatId);
      if (marks != app.typing.end() && marks->remove(m.senderId)) what |= Change::Typing;
      if (app.openChatId == m.chatId) {
        Steps::markReadSoon(app, m.chatId);
      } else {
        chat->unread = events::plusOne(chat->unread);
      }
      Q_EMIT app.incoming(m);
    }
  }
  app.notify(what, m.chatId, m.id);
}

void onMessageEdit(AppState& app, const QJsonValue& payload) {
  Steps::applyMessage(app, Message::fromJson(object(payload)));
}

void onMessageDelete(AppState& app, const QJsonValue& payload) {
  const QJsonObject p = object(payload);
  Steps::removeMessage(app, number(p, QLatin1StringView("chat_id")),
                       number(p, QLatin1StringView("message_id")));
}

void onMessageReactions(AppState& app, const QJsonValue& payload) {
  const QJsonObject p = object(payload);
  const qint64 chatId = number(p, QLatin1StringView("chat_id"));
  const qint64 messageId = number(p, QLatin1StringView("message_id"));
  if (!app.findMessage(chatId, messageId) || !app.api) return;
  detached([](QPointer<AppState> self, qint64 chatId, qint64 messageId) -> QCoro::Task<> {
    const StaleGuard guard = self->guard();
    try {
      const QList<Message> page = co_await self->api->messages(chatId, 1, events::plusOne(messageId));
      if (!self || guard.stale()) co_return;
      if (!page.isEmpty() && page.first().id == messageId) Steps::applyMessage(*self, page.first());
    } catch (...) {
      logFailure(QStringLiteral("reactions"));
    }
  }(&app, chatId, messageId));
}

void onChatRead(AppState& app, const QJsonValue& payload) {
  const QJsonObject p = object(payload);
  const qint64 chatId = number(p, QLatin1StringView("chat_id"));
  const qint64 userId = number(p, QLatin1StringView("user_id"));
  const qint64 messageId = number(p, QLatin1StringView("message_id"));
  const bool mine = userId == ownId(app);
  // A list on its way may have been made before this mark.
  if (mine) Steps::readElsewhere(app, chatId, messageId);
  Chat* chat = app.chatById(chatId);
  if (!chat) return;
  if (mine) {
    chat->lastRead = std::max(chat->lastRead, messageId);
    chat->unread = 0;
  } else {
    chat->peerRead = std::max(chat->peerRead, messageId);
  }
  app.notify(Change::ChatRow, chatId, messageId);
}

void onChatChanged(AppState& app, const QJsonValue&) {
  detached(bestEffort(QStringLiteral("chat refresh"), app.refreshChats()));
}

void onTyping(AppState& app, const QJsonValue& payload) {
  const QJsonObject p = object(payload);
  const qint64 chatId = number(p, QLatin1StringView("chat_id"));
  const qint64 userId = number(p, QLatin1StringView("user_id"));
  app.typing[chatId].insert(userId, clock::now());
  app.notify(Change::Typing, chatId);
}

void onPresence(AppState& app, const QJsonValue& payload) {
  const QJsonObject p = object(payload);
  const qint64 userId = number(p, QLatin1StringView("user_id"));
  const bool online = p.value(QLatin1String("online")) == QJsonValue(true);
  const qint64 lastSeen = number(p, QLatin1StringView("last_seen"));
  const auto user = app.users.find(userId);
  if (user == app.users.end()) return;
  user->online = online;
  user->lastSeen = lastSeen;
  app.notify(Change::Users);
}

QString nameOf(const User& user) {
  return user.displayName.isEmpty() ? user.login : user.displayName;
}

void onUserUpdate(AppState& app, const QJsonValue& payload) {
  const User user = User::fromJson(object(payload));
  // A private chat the server called after this person follows the new name.
  const auto known = app.users.constFind(user.id);
  const QString was = known == app.users.constEnd() ? QString() : nameOf(*known);
  Changes what = Change::Users;
  // The chat rows and the open chat show again on Users.
  for (qsizetype i = 0; i < app.chats.size(); ++i) {
    const Chat& seen = app.chats.at(i);
    if (seen.type != QLatin1String("private") || !seen.peer || seen.peer->id != user.id) continue;
    Chat& chat = app.chats[i];
    if (chat.title == nameOf(*chat.peer) || (!was.isEmpty() && chat.title == was)) chat.title = nameOf(user);
    chat.peer = user;
  }
  app.users.insert(user.id, user);
  // The own profile changed on another device.
  if (app.account && app.account->user.id == user.id) {
    Steps::replaceUser(app, user);
    what |= Change::Accounts;
  }
  app.notify(what);
}

void onFoldersUpdate(AppState& app, const QJsonValue&) {
  detached(app.loadFolders());
}

void onScheduledUpdate(AppState& app, const QJsonValue& payload) {
  detached(app.loadScheduled(number(object(payload), QLatin1StringView("chat_id"))));
}

void onStoriesUpdate(AppState& app, const QJsonValue&) {
  detached(app.loadStories());
}

void onMusicUpdate(AppState& app, const QJsonValue&) {
  detached(app.music().load());
}

void onFlockRoster(AppState& app, const QJsonValue&) {
  detached(app.flock().sync());
}

using Handler = void (*)(AppState&, const QJsonValue&);

const QHash<QString, Handler>& handlers() {
  static const QHash<QString, Handler> table = {
      {QStringLiteral("message.new"), onMessageNew},
      {QStringLiteral("message.edit"), onMessageEdit},
      {QStringLiteral("message.delete"), onMessageDelete},
      {QStringLiteral("message.reactions"), onMessageReactions},
      {QStringLiteral("chat.read"), onChatRead},
      {QStringLiteral("chat.new"), onChatChanged},
      {QStringLiteral("chat.update"), onChatChanged},
      {QStringLiteral("typing"), onTyping},
      {QStringLiteral("presence"), onPresence},
      {QStringLiteral("user.update"), onUserUpdate},
      {QStringLiteral("folders.update"), onFoldersUpdate},
      {QStringLiteral("scheduled.update"), onScheduledUpdate},
      {QStringLiteral("stories.update"), onStoriesUpdate},
      {QStringLiteral("music.update"), onMusicUpdate},
      {QStringLiteral("flock.roster"), onFlockRoster},
      {QStringLiteral("group.call"),
       [](AppState& app, const QJsonValue& p) { app.groupCalls().onState(object(p)); }},
      {QStringLiteral("group.ring"),
       [](AppState& app, const QJsonValue& p) { app.groupCalls().onRing(object(p)); }},
      {QStringLiteral("group.signal"),
       [](AppState& app, const QJsonValue& p) { app.groupCalls().onSignal(object(p)); }},
      {QStringLiteral("call.incoming"),
       [](AppState& app, const QJsonValue& p) { app.calls().onIncoming(object(p)); }},
      {QStringLiteral("call.accepted"),
       [](AppState& app, const QJsonValue& p) { app.calls().onAccepted(object(p)); }},
      {QStringLiteral("call.signal"),
       [](AppState& app, const QJsonValue& p) { app.calls().onSignal(object(p)); }},
      {QStringLiteral("call.ended"),
       [](AppState& app, const QJsonValue& p) { app.calls().onEnded(object(p)); }},
      {QStringLiteral("call.handled"),
       [](AppState& app, const QJsonValue& p) { app.calls().onHandled(object(p)); }},
  };
  return table;
}

}  // namespace

void AppState::_handleEvent(const QJsonObject& json, bool inCatchUp) {
  const ServerEvent event = ServerEvent::fromJson(json);
  if (event.pts) {
    if (*event.pts <= pts) return;  // seen already
    // Unsigned, the distance of two qint64 numbers never overflows.
    if (quint64(*event.pts) - quint64(pts) > kPtsLeap) {
      // No real gap is this wide: the catch-up asks the server what follows pts.
      if (!inCatchUp) detached(_catchUp());
      return;
    }
    _setPts(*event.pts);
  }
  const auto handler = handlers().constFind(event.type);
  if (handler != handlers().constEnd()) (*handler)(*this, event.payload);
}

void AppState::_setPts(qint64 n) {
  if (n <= pts) return;
  _storePts(n);
}

void AppState::_storePts(qint64 n) {
  pts = n;
  // A standby server numbers its own events: only home's number is kept.
  // Written off the UI thread, at most once a second: the last number reaches
  // the file at pause and quit.
  if (account && !guardianName) _prefs->storeSoon(prefs::ptsKey(account->key()), n);
}

QCoro::Task<> AppState::_catchUp() {
  const StaleGuard guard = this->guard();
  try {
    bool more = true;
    while (more) {
      if (!api || guard.stale()) co_return;
      const qint64 since = pts;
      const UpdatesPage page = co_await api->updates(since);
      if (guard.stale()) co_return;
      for (const QJsonObject& event : page.events)
        _handleEvent(event, true);
      _setPts(page.latest);
      // A page that says "more" but ends where it began would be asked for again and again.
      more = page.more && page.latest > since;
    }
  } catch (const std::exception& e) {
    // The next open of the socket starts again from the stored number.
    qWarning().noquote() << "event: catch-up ended: " << e.what();
  }
}

void AppState::flockArrived(Message message) {
  const auto history = messages.find(message.chatId);
  if (history != messages.end()) {
    QList<Message>& list = *history;
    if (!_holdsFlockId(message.chatId, list, message.flockId)) {
      // Among the accepted messages by creation time, before the pending copies.
      qsizetype at = list.size();
      while (at > 0 && isPendingCopy(list[at - 1]))
        --at;
      while (at > 0 && list[at - 1].createdAt > message.createdAt)
        --at;
      _noteFlockId(message.chatId, message.flockId);
      list.insert(at, message);
      // The list was read just now and changed only here.
      const auto read = _flockIds.find(message.chatId);
      if (read != _flockIds.end()) {
        read->data = list.constData();
        read->size = list.size();
      }
    }
  }
  if (Chat* chat = chatById(message.chatId)) {
    _touchLocal(message);
    if (message.senderId != ownId(*this)) {
      chat = chatById(message.chatId);  // the sort may have moved it
      if (chat && openChatId != message.chatId) chat->unread = events::plusOne(chat->unread);
      Q_EMIT incoming(message);
    }
  }
  notify(Change::History | Change::ChatRow | Change::Chats, message.chatId);
}

QCoro::Task<> AppState::loadStories() {
  if (!api) co_return;
  const StaleGuard guard = this->guard();
  bool firstStories = false;
  try {
    const QJsonValue answer = co_await api->get(QStringLiteral("/stories"));
    if (guard.stale()) co_return;
    if (!answer.isArray()) throw JsonTypeError(QStringLiteral("the stories are not a list"));
    // The first answer shows the bar, even one that cannot be read.
    firstStories = !storiesLoaded;
    storiesLoaded = true;
    QList<StoryGroup> groups;
    for (const QJsonValue& item : answer.toArray()) {
      const QJsonObject entry = object(item);
      StoryGroup group;
      group.user = User::fromJson(object(entry.value(QLatin1String("user"))));
      group.stories = models::listOf<Story>(entry.value(QLatin1String("stories")));
      groups.append(std::move(group));
    }
    stories = std::move(groups);
    notify(Change::Stories);
  } catch (...) {
    logFailure(QStringLiteral("stories"));
    if (firstStories && !guard.stale()) notify(Change::Stories);
  }
}

}  // namespace lk
