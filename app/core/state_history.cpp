// AppState: loaded message histories, live changes to them, read marks,
// typing names, reply sources and link previews.

#include "core/state.h"

#include <QPromise>

#include "base/clock.h"
#include "communities/flock.h"
#include "core/api.h"
#include "core/chat_order.h"
#include "core/events.h"

namespace lk {

namespace {

// Below this a full history is moved whole at its first older page: a small move.
constexpr qsizetype kFrontRoomFrom = 1024;

// Pending copies staged by send: a local id and no community id.
bool isPendingCopy(const Message& m) {
  return m.id < 0 && m.flockId.isEmpty();
}

// A list of about `n` messages filled by `fill`, with room at its front for
// older pages when it is long: messages made there first, let go once it is
// filled (Qt keeps the room they leave).
template <typename Fill>
QList<Message> withFrontRoom(qsizetype n, Fill fill) {
  const qsizetype front = n >= kFrontRoomFrom ? n / 2 : 0;
  QList<Message> out;
  if (front) {
    out.reserve(front + n + n / 2);
    out.resize(front);
  }
  fill(out);
  out.remove(0, front);
  return out;
}

// A history full at its end is moved to a larger block on its next message
// anyway: it takes room for older pages at its front then too, so that the
// first of them moves none of it. The messages are moved, or copied while the
// list is shared.
void growWithFrontRoom(QList<Message>& list) {
  const qsizetype n = list.size();
  if (n < kFrontRoomFrom || n < list.capacity()) return;
  list = withFrontRoom(n, [&list](QList<Message>& grown) {
    if (list.isDetached()) {
      for (Message& m : list)
        grown.append(std::move(m));
    } else {
      grown.append(std::as_const(list));
    }
  });
}

}  // namespace

qint64 AppState::_takeLocalId() {
  return nextLocalId--;
}

QCoro::Task<> AppState::loadHistory(qint64 chatId, bool older) {
  const std::shared_ptr<Api> client = _needApi();
  const auto still = guard();
  if (older && historyDone.value(chatId, false)) co_return;

  std::optional<qint64> before;
  if (older) {
    const auto current = messages.constFind(chatId);
    if (current != messages.constEnd() && !current->isEmpty()) {
      before = current->first().id;
      for (const Message& m : *current) {
        if (m.id > 0) {
          before = m.id;
          break;
        }
      }
    }
  }

  QList<Message> page;
  bool offline = false;
  try {
    page = co_await client->messages(chatId, kPageSize, before);
  } catch (const ApiException& e) {
    if (older || e.code() != 0) throw;
    offline = true;
  }
  if (!still.current()) co_return;

  const auto current = messages.constFind(chatId);
  const bool hasCurrent = current != messages.constEnd();
  if (offline) {
    // What is known here: the accepted messages, the pending copies, the community's.
    QList<Message> view;
    if (hasCurrent) {
      // A long one keeps room at its front for the older pages that come once online.
      view = withFrontRoom(current->size(), [&current](QList<Message>& out) {
        for (const Message& m : *current) {
          if (m.id > 0) out.append(m);
        }
        for (const Message& m : *current) {
          if (isPendingCopy(m)) out.append(m);
        }
      });
    }
    // A community message the server copy of which is loaded shows once.
    QSet<QString> held;
    for (const Message& m : std::as_const(view)) {
      if (!m.flockId.isEmpty()) held.insert(m.flockId);
    }
    view.append(flock().localFor(chatId, held));
    for (const Message& m : std::as_const(view))
      _noteFlockId(chatId, m.flockId);
    messages.insert(chatId, std::move(view));
    reloadWhenOnline.insert(chatId);
    notify(Change::History, chatId);
    co_return;
  }

  // The page comes newest first; a page placed in front of the loaded ones is
  // taken in that order, any other is turned to ascending order first.
  const bool inFront = older && hasCurrent;
  if (!inFront) std::reverse(page.begin(), page.end());
  const qsizetype pageSize = page.size();
  QList<qint64> senders;
  senders.reserve(pageSize);
  for (qsizetype i = 0; i < pageSize; ++i) {
    const Message& m = std::as_const(page)[inFront ? pageSize - 1 - i : i];
    senders.append(m.senderId);
    _noteFlockId(chatId, m.flockId);
  }

  // The message a page placed in front meets: only the rows around it change.
  qint64 border = 0;
  if (inFront) {
    // Placed in front of what is loaded, which stays where it is.
    // Moved in from the newest down: each one is built in place once, in the room
    // the list keeps at its front.
    QList<Message>& loaded = messages[chatId];
    if (!loaded.isEmpty()) border = loaded.first().id;
    const auto read = _flockIds.find(chatId);
    const bool current =
        read != _flockIds.end() && read->data == loaded.constData() && read->size == loaded.size();
    for (Message& m : page)
      loaded.prepend(std::move(m));
    // Read in full before, and changed only here since: the page's ids are noted above.
    if (current) {
      read->data = loaded.constData();
      read->size = loaded.size();
    }
  } else {
    QList<Message> list;
    QSet<QString> held;
    for (const Message& m : std::as_const(page)) {
      if (!m.flockId.isEmpty()) held.insert(m.flockId);
    }
    const QList<Message> local = flock().localFor(chatId, held);
    for (const Message& m : local)
      _noteFlockId(chatId, m.flockId);
    list = std::move(page);
    if (!local.isEmpty()) {
      list.append(local);
      chat_order::sortByTime(list);
    }
    // Pending copies outlive every reload.
    const auto now = messages.constFind(chatId);
    if (now != messages.constEnd()) {
      for (const Message& m : *now) {
        if (isPendingCopy(m)) list.append(m);
      }
    }
    messages.insert(chatId, std::move(list));
  }
  historyDone.insert(chatId, pageSize < kPageSize);
  notify(Change::History, chatId, border);
  detached(_fetchUnknownUsers(std::move(senders)));
}

void AppState::_insertSorted(QList<Message>& list, const Message& message) {
  chat_order::insertSorted(list, message);
}

void AppState::_insertMessage(QList<Message>& list, const Message& message) {
  _noteFlockId(message.chatId, message.flockId);
  const auto read = _flockIds.find(message.chatId);
  const bool current = read != _flockIds.end() && read->data == list.constData() && read->size == list.size();
  growWithFrontRoom(list);
  chat_order::insertSorted(list, message);
  // Read in full before, and changed only here since.
  if (current) {
    read->data = list.constData();
    read->size = list.size();
  }
}

void AppState::_noteFlockId(qint64 chatId, const QString& flockId) {
  if (flockId.isEmpty()) return;
  // A history never read in full is read in full when next asked.
  const auto read = _flockIds.find(chatId);
  if (read != _flockIds.end()) read->ids.insert(flockId);
}

bool AppState::_holdsFlockId(qint64 chatId, const QList<Message>& list, const QString& flockId) {
  if (flockId.isEmpty()) {
    return std::any_of(list.crbegin(), list.crend(), [](const Message& e) { return e.flockId.isEmpty(); });
  }
  auto read = _flockIds.find(chatId);
  const bool unchanged = read != _flockIds.end() && read->data == list.constData() && read->size == list.size();
  if (unchanged && !read->ids.contains(flockId)) return false;
  if (read == _flockIds.end()) read = _flockIds.insert(chatId, {});
  // Read in full: what others put in the list is noted too, and what left it is forgotten.
  if (!unchanged) read->ids.clear();
  // A copy already shown is most likely among the newest.
  bool held = false;
  for (auto it = list.crbegin(); it != list.crend(); ++it) {
    if (it->flockId.isEmpty()) continue;
    if (it->flockId == flockId) {
      held = true;
      if (unchanged) break;
    }
    if (!unchanged) read->ids.insert(it->flockId);
  }
  read->data = list.constData();
  read->size = list.size();
  return held;
}

void AppState::_applyMessage(const Message& message) {
  _noteFlockId(message.chatId, message.flockId);
  const auto list = messages.find(message.chatId);
  if (list != messages.end()) {
    for (Message& m : *list) {
      if (m.id == message.id) {
        m = message;
        break;
      }
    }
  }
  Changes what = Change::History;
  if (Chat* chat = chatById(message.chatId);
      chat && chat->lastMessage && chat->lastMessage->id == message.id) {
    chat->lastMessage = message;
    what |= Change::ChatRow;
  }
  notify(what, message.chatId, message.id);
}

void AppState::_removeMessage(qint64 chatId, qint64 messageId) {
  const auto list = messages.find(chatId);
  const bool loaded = list != messages.end();
  std::optional<qint64> sender;
  if (loaded) {
    list->removeIf([messageId, &sender](const Message& m) {
      if (m.id != messageId) return false;
      sender = m.senderId;
      return true;
    });
  }
  Changes what = Change::History;
  Chat* chat = chatById(chatId);
  // An unread message of the others that goes no longer waits to be read.
  const std::optional<User> self = me();
  if (chat && sender && chat->unread > 0 && messageId > chat->lastRead && self && *sender != self->id) {
    --chat->unread;
    what |= Change::ChatRow;
  }
  bool refresh = false;
  if (chat && chat->lastMessage && chat->lastMessage->id == messageId) {
    what |= Change::ChatRow;
    if (loaded && !list->isEmpty()) {
      chat->lastMessage = list->last();
    } else {
      chat->lastMessage.reset();
    }
    refresh = !loaded;
  }
  // Whose it was is not known here: the server's list counts again.
  if (chat && !loaded && chat->unread > 0 && messageId > chat->lastRead) refresh = true;
  if (refresh) detached(_refreshQuietly());
  notify(what, chatId, messageId);
}

QCoro::Task<> AppState::_refreshQuietly() {
  try {
    co_await refreshChats();
  } catch (...) {
    // A background reload; the next event or reconnect refreshes again.
  }
}

namespace {

// A chat's wait before its cached page is refreshed, and when that is due.
class KeepTimer : public Timer {
 public:
  using Timer::Timer;
  qint64 due = 0;
};

}  // namespace

void AppState::_keepChat(qint64 chatId) {
  // A message while one is waiting starts its wait again: the timer, when it
  // fires, waits out what is left, so a burst arms it once.
  const qint64 due = clock::now() + kKeepDelay.count();
  if (Timer* waiting = keepTimers.value(chatId)) {
    static_cast<KeepTimer*>(waiting)->due = due;
    return;
  }
  auto* timer = new KeepTimer(this);
  timer->due = due;
  timer->setSingleShot(true);
  connect(timer, &Timer::timeout, this, [this, chatId, timer] {
    const qint64 left = timer->due - clock::now();
    if (left > 0 && keepTimers.value(chatId) == timer) {
      timer->start(left);
      return;
    }
    if (keepTimers.value(chatId) == timer) keepTimers.remove(chatId);
    timer->deleteLater();
    if (api && link == Link::online) detached(_keepFetch(api, chatId));
  });
  keepTimers.insert(chatId, timer);
  timer->start(kKeepDelay);
}

QCoro::Task<> AppState::_keepFetch(std::shared_ptr<Api> client, qint64 chatId) {
  try {
    // The offline answer cache keeps the answer.
    co_await client->messages(chatId, kPageSize);
  } catch (...) {
    logFailure(QStringLiteral("keep chat"));
  }
}

QCoro::Task<> AppState::_fetchUnknownUsers(QList<qint64> ids) {
  QList<qint64> wanted;
  for (const qint64 id : std::as_const(ids)) {
    if (id <= 0 || users.contains(id) || fetchingUsers.contains(id)) continue;
    fetchingUsers.insert(id);
    wanted.append(id);
  }
  if (wanted.isEmpty()) co_return;
  const std::shared_ptr<Api> client = api;
  const auto still = guard();
  for (const qint64 id : std::as_const(wanted)) {
    std::optional<User> user;
    try {
      if (client && still.current()) user = co_await client->user(id);
    } catch (...) {
      // Asked again the next time the user shows up.
    }
    if (!still.alive()) co_return;
    if (user && still.current()) users.insert(id, std::move(*user));
    fetchingUsers.remove(id);
  }
  notify(Change::Users);
}

std::optional<qint64> AppState::_readToEnd(qint64 chatId, bool* unmarked) {
  Chat* chat = chatById(chatId);
  if (!chat) return std::nullopt;
  const auto list = messages.constFind(chatId);
  if (list == messages.constEnd() || list->isEmpty()) return std::nullopt;
  qint64 id = list->last().id;
  for (auto it = list->crbegin(); it != list->crend(); ++it) {
    if (it->id > 0) {
      id = it->id;
      break;
    }
  }
  if (chat->lastRead >= id && !chat->markedUnread) return std::nullopt;
  if (unmarked) *unmarked = chat->markedUnread;
  chat->markedUnread = false;
  chat->lastRead = id;
  chat->unread = 0;
  return id;
}

QCoro::Task<> AppState::markRead(qint64 chatId) {
  bool unmarked = false;
  const std::optional<qint64> id = _readToEnd(chatId, &unmarked);
  if (!id) co_return;
  const std::shared_ptr<Api> client = api;
  notify(Change::ChatRow, chatId, *id);
  if (!client || !_noteReadMark(client, chatId, *id, unmarked)) co_return;
  const QPointer<AppState> self(this);
  try {
    co_await client->markRead(chatId, *id);
  } catch (...) {
    // The mark is sent again with the next read.
    if (self) self->_forgetReadMark(client, chatId, *id);
    co_return;
  }
  if (self) self->_readMarkTaken(client, chatId, *id);
}

bool AppState::_noteReadMark(const std::shared_ptr<Api>& client, qint64 chatId, qint64 id, bool unmarked) {
  if (_readMarksSentApi.lock() != client) {
    _readMarksSent.clear();
    _readMarksSentApi = client;
  }
  const auto sent = _readMarksSent.constFind(chatId);
  if (!unmarked && sent != _readMarksSent.constEnd() && sent->id >= id) return false;
  _readMarksSent.insert(chatId, SentReadMark{id});
  return true;
}

void AppState::_forgetReadMark(const std::shared_ptr<Api>& client, qint64 chatId, qint64 id) {
  if (_readMarksSentApi.lock() == client && _readMarksSent.value(chatId).id == id)
    _readMarksSent.remove(chatId);
}

void AppState::_readMarkTaken(const std::shared_ptr<Api>& client, qint64 chatId, qint64 id) {
  if (_readMarksSentApi.lock() != client) return;
  const auto sent = _readMarksSent.find(chatId);
  if (sent != _readMarksSent.end() && sent->id == id) sent->taken = true;
}

void AppState::_readElsewhere(qint64 chatId, qint64 id) {
  if (!api) return;
  if (_readMarksSentApi.lock() != api) {
    _readMarksSent.clear();
    _readMarksSentApi = api;
  }
  // The server holds it already: kept like an answered mark, and not sent again.
  const auto known = _readMarksSent.constFind(chatId);
  if (known == _readMarksSent.constEnd() || known->id <= id)
    _readMarksSent.insert(chatId, SentReadMark{id, true});
}

QHash<qint64, AppState::SentReadMark> AppState::_readMarksSentThrough(
    const std::shared_ptr<Api>& client) const {
  return _readMarksSentApi.lock() == client ? _readMarksSent : QHash<qint64, SentReadMark>();
}

void AppState::_keepReadMarks(QList<Chat>& list, const std::shared_ptr<Api>& client,
                              const QHash<qint64, SentReadMark>& asked) {
  if (_readMarksSent.isEmpty() || _readMarksSentApi.lock() != client) return;
  const std::optional<User> self = me();
  const qint64 myId = self ? self->id : 0;
  for (Chat& chat : list) {
    const auto sent = _readMarksSent.constFind(chat.id);
    if (sent == _readMarksSent.constEnd() || chat.lastRead >= sent->id) continue;
    const auto before = asked.constFind(chat.id);
    if (before != asked.constEnd() && before->taken && chat.lastRead < before->id) {
      // The server answered the mark before the list was asked and is behind it now (a
      // restore, an older mark from another device): the list stands, the mark goes again.
      _readMarksSent.remove(chat.id);
      continue;
    }
    // Only the messages after the mark stay unread: those of the history when it holds
    // the list's last message, else the list's count less those it counted up to the mark.
    // Ids grow: no more came after the mark than the ids up to the list's last message (less
    // that one when it is the own), which bounds the count where the history lacks the older
    // ones or was dropped.
    const qint64 mark = sent->id;
    if (!chat.lastMessage || chat.lastMessage->id <= mark) {
      chat.unread = 0;
    } else {
      const Message& last = *chat.lastMessage;
      const qint64 room = last.id - mark - (last.senderId == myId ? 1 : 0);
      const auto history = messages.constFind(chat.id);
      const bool loaded = history != messages.constEnd();
      qint64 after = 0, upToMark = 0;
      if (loaded) {
        for (const Message& m : *history) {
          if (m.id <= chat.lastRead || m.senderId == myId) continue;
          ++(m.id > mark ? after : upToMark);
        }
      }
      if (loaded && chat_order::find(*history, last.id) >= 0) {
        chat.unread = after;
      } else {
        chat.unread = std::clamp<qint64>(chat.unread - upToMark, 0, std::max<qint64>(room, 0));
      }
    }
    chat.lastRead = mark;
  }
}

void AppState::_markReadSoon(qint64 chatId) {
  // The caller's own notice of the message carries the chat row's change.
  bool unmarked = false;
  const std::optional<qint64> id = _readToEnd(chatId, &unmarked);
  if (!id || !api) return;
  // Marks read under another account go out first, through its client.
  if (_readMarksApi && _readMarksApi != api) _sendReadMarks();
  if (!_noteReadMark(api, chatId, *id, unmarked)) return;
  _readMarksApi = api;
  _readMarks.insert(chatId, *id);
  if (!_readMarkTimer) {
    _readMarkTimer = new Timer(this);
    _readMarkTimer->setSingleShot(true);
    connect(_readMarkTimer, &Timer::timeout, this, &AppState::_sendReadMarks);
  }
  if (!_readMarkTimer->isActive()) _readMarkTimer->start(kReadMarkGap);
}

void AppState::_sendReadMarks() {
  if (_readMarkTimer) _readMarkTimer->stop();
  const QHash<qint64, qint64> marks = std::exchange(_readMarks, {});
  const std::shared_ptr<Api> client = std::exchange(_readMarksApi, nullptr);
  if (!client) return;
  for (auto it = marks.cbegin(); it != marks.cend(); ++it) {
    detached([](QPointer<AppState> self, std::shared_ptr<Api> c, qint64 chatId, qint64 id) -> QCoro::Task<> {
      try {
        co_await c->markRead(chatId, id);
      } catch (...) {
        // The mark is sent again with the next read.
        if (self) self->_forgetReadMark(c, chatId, id);
        co_return;
      }
      if (self) self->_readMarkTaken(c, chatId, id);
    }(this, client, it.key(), it.value()));
  }
}

const Message* AppState::findMessage(qint64 chatId, qint64 messageId) const {
  const auto list = messages.constFind(chatId);
  if (list == messages.constEnd()) return nullptr;
  const qsizetype at = chat_order::find(*list, messageId);
  return at < 0 ? nullptr : &list->at(at);
}

QStringList AppState::typingNames(qint64 chatId) const {
  QStringList names;
  const auto marks = typing.constFind(chatId);
  if (marks == typing.constEnd()) return names;
  for (const TypingMarks::Mark& mark : *marks) {
    const auto user = users.constFind(mark.userId);
    names.append(user == users.constEnd() ? QStringLiteral("…") : user->displayName);
  }
  return names;
}

std::optional<Message> AppState::replySource(qint64 chatId, qint64 messageId) {
  if (const Message* loaded = findMessage(chatId, messageId)) return *loaded;
  if (messageId <= 0) return std::nullopt;
  const auto known = replySources.constFind(messageId);
  if (known != replySources.constEnd()) return *known;
  replySources.insert(messageId, std::nullopt);
  replyFetches.insert(messageId);
  if (api) detached(_fetchReply(api, chatId, messageId));
  return std::nullopt;
}

QCoro::Task<> AppState::_fetchReply(std::shared_ptr<Api> client, qint64 chatId, qint64 messageId) {
  const auto still = guard();
  QList<Message> page;
  try {
    page = co_await client->messages(chatId, 1, events::plusOne(messageId));
  } catch (...) {
    if (still.current()) {
      // Asked again on the next call.
      replySources.remove(messageId);
      replyFetches.remove(messageId);
    }
    co_return;
  }
  if (!still.current()) co_return;
  std::optional<Message> found;
  for (const Message& m : std::as_const(page)) {
    if (m.id == messageId) {
      found = m;
      break;
    }
  }
  replySources.insert(messageId, std::move(found));
  replyFetches.remove(messageId);
  notify(Change::History, chatId);
}

bool AppState::replyGone(qint64 messageId) const {
  const auto known = replySources.constFind(messageId);
  return known != replySources.constEnd() && !known->has_value() && !replyFetches.contains(messageId);
}

QFuture<std::optional<LinkPreview>> AppState::linkPreviewOf(const QString& url) {
  const auto known = linkPreviews.constFind(url);
  if (known != linkPreviews.constEnd()) return *known;
  auto promise = std::make_shared<QPromise<std::optional<LinkPreview>>>();
  promise->start();
  QFuture<std::optional<LinkPreview>> lookup = promise->future();
  linkPreviews.insert(url, lookup);
  detached(_lookUpPreview(api, url, std::move(promise)));
  return lookup;
}

QCoro::Task<> AppState::_lookUpPreview(std::shared_ptr<Api> client, QString url,
                                       std::shared_ptr<QPromise<std::optional<LinkPreview>>> promise) {
  std::optional<LinkPreview> preview;
  try {
    if (client) preview = LinkPreview::fromJson(co_await client->linkPreview(url));
  } catch (...) {
    // No preview for this URL in this run.
  }
  promise->addResult(std::move(preview));
  promise->finish();
}

}  // namespace lk
