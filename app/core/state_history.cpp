// AppState: the chat-list and history steps that live events apply: the
// chat order, moving a chat up, placing, replacing and removing single
// messages, the debounced cache refresh, unknown users and read marks.

#include "core/state.h"

#include <QDebug>

#include <algorithm>

#include "core/api.h"
#include "core/clock.h"

namespace lk {

namespace {

constexpr std::chrono::milliseconds kKeepChatDelay{4000};
constexpr int kPageSize = 60;

}  // namespace

Chat* AppState::chatById(qint64 chatId) {
  for (Chat& chat : chats) {
    if (chat.id == chatId) return &chat;
  }
  return nullptr;
}

void AppState::_sortChats() {
  std::stable_sort(chats.begin(), chats.end(), [](const Chat& a, const Chat& b) {
    if (a.pinned != b.pinned) return a.pinned;
    if (a.pinned && a.pinOrder != b.pinOrder) return a.pinOrder < b.pinOrder;
    const qint64 ta = a.lastMessage ? a.lastMessage->createdAt : 0;
    const qint64 tb = b.lastMessage ? b.lastMessage->createdAt : 0;
    return ta > tb;
  });
}

void AppState::_touchChat(const Message& message) {
  Chat* chat = chatById(message.chatId);
  if (!chat) return;
  if (!chat->lastMessage || message.id >= chat->lastMessage->id) chat->lastMessage = message;
  _sortChats();
}

void AppState::_touchLocal(const Message& message) {
  Chat* chat = chatById(message.chatId);
  if (!chat) return;
  if (!chat->lastMessage || message.createdAt >= chat->lastMessage->createdAt) chat->lastMessage = message;
  _sortChats();
}

void AppState::_insertSorted(QList<Message>& list, const Message& message) {
  qsizetype at = list.size();
  while (at > 0) {
    const Message& e = list[at - 1];
    if (e.id >= 0 && e.id <= message.id) break;
    --at;
  }
  list.insert(at, message);
}

const Message* AppState::findMessage(qint64 chatId, qint64 messageId) const {
  const auto history = messages.constFind(chatId);
  if (history == messages.constEnd()) return nullptr;
  for (const Message& m : *history) {
    if (m.id == messageId) return &m;
  }
  return nullptr;
}

void AppState::_applyMessage(const Message& message) {
  const auto history = messages.find(message.chatId);
  if (history != messages.end()) {
    for (Message& m : *history) {
      if (m.id == message.id) {
        m = message;
        break;
      }
    }
  }
  if (Chat* chat = chatById(message.chatId); chat && chat->lastMessage && chat->lastMessage->id == message.id)
    chat->lastMessage = message;
  notify();
}

void AppState::_removeMessage(qint64 chatId, qint64 messageId) {
  const auto history = messages.find(chatId);
  if (history != messages.end())
    history->removeIf([messageId](const Message& m) { return m.id == messageId; });
  Chat* chat = chatById(chatId);
  if (chat && chat->lastMessage && chat->lastMessage->id == messageId) {
    if (history != messages.end() && !history->isEmpty()) {
      chat->lastMessage = history->last();
    } else {
      chat->lastMessage.reset();
    }
    if (history == messages.end()) {
      detached([](QPointer<AppState> self) -> QCoro::Task<> {
        try {
          co_await self->refreshChats();
        } catch (...) {
        }
      }(this));
    }
  }
  notify();
}

void AppState::_keepChat(qint64 chatId) {
  if (Timer* old = keepTimers.take(chatId)) {
    old->stop();
    old->deleteLater();
  }
  auto* timer = new Timer(this);
  timer->setSingleShot(true);
  keepTimers.insert(chatId, timer);
  connect(timer, &Timer::timeout, this, [this, chatId, timer] {
    if (keepTimers.value(chatId) == timer) keepTimers.remove(chatId);
    timer->deleteLater();
    if (!api || link != Link::online) return;
    // The offline answer cache keeps the answer.
    detached([](std::shared_ptr<Api> client, qint64 id) -> QCoro::Task<> {
      try {
        co_await client->messages(id, kPageSize);
      } catch (...) {
      }
    }(api, chatId));
  });
  timer->start(kKeepChatDelay);
}

QCoro::Task<> AppState::_fetchUnknownUsers(QList<qint64> ids) {
  QList<qint64> wanted;
  for (const qint64 id : ids) {
    if (id <= 0 || users.contains(id) || fetchingUsers.contains(id) || wanted.contains(id)) continue;
    wanted.append(id);
    fetchingUsers.insert(id);
  }
  if (wanted.isEmpty()) co_return;
  QPointer<AppState> self(this);
  for (const qint64 id : wanted) {
    std::optional<User> user;
    try {
      if (api) user = co_await api->user(id);
    } catch (...) {
    }
    if (!self) co_return;
    if (user) users.insert(id, *user);
    fetchingUsers.remove(id);
  }
  notify();
}

QCoro::Task<> AppState::markRead(qint64 chatId) {
  Chat* chat = chatById(chatId);
  const auto history = messages.constFind(chatId);
  if (!chat || history == messages.constEnd() || history->isEmpty()) co_return;
  qint64 id = history->last().id;
  for (auto it = history->crbegin(); it != history->crend(); ++it) {
    if (it->id > 0) {
      id = it->id;
      break;
    }
  }
  if (chat->lastRead >= id && !chat->markedUnread) co_return;
  chat->markedUnread = false;
  chat->lastRead = id;
  chat->unread = 0;
  notify();
  if (!api) co_return;
  try {
    co_await api->markRead(chatId, id);
  } catch (...) {
  }
}

QCoro::Task<> AppState::loadScheduled(qint64 chatId) {
  if (!api) co_return;
  const StaleGuard guard = this->guard();
  try {
    const QJsonArray answer = co_await api->scheduledList(chatId);
    if (guard.stale()) co_return;
    QList<Scheduled> list;
    for (const QJsonValue& item : answer) {
      if (!item.isObject()) throw JsonTypeError(QStringLiteral("expected a list of objects"));
      list.append(Scheduled::fromJson(item.toObject()));
    }
    if (list.isEmpty() && !scheduled.contains(chatId)) co_return;
    scheduled.insert(chatId, list);
    notify();
  } catch (...) {
  }
}

QCoro::Task<> AppState::loadHistory(qint64 chatId, bool older) {
  const auto client = api;
  if (!client) co_return;
  const auto current = messages.constFind(chatId);
  const bool hasList = current != messages.constEnd();
  if (older && historyDone.value(chatId)) co_return;
  std::optional<qint64> before;
  if (older && hasList && !current->isEmpty()) {
    before = current->first().id;
    for (const Message& m : *current) {
      if (m.id > 0) {
        before = m.id;
        break;
      }
    }
  }
  const StaleGuard guard = this->guard();
  QList<Message> page;
  try {
    page = co_await client->messages(chatId, kPageSize, before);
  } catch (const ApiException& e) {
    if (e.code() != 0 || older || guard.stale()) throw;
    // No network and no cached copy: what is held, then the pending copies.
    QList<Message> offline;
    const QList<Message> held = messages.value(chatId);
    for (const Message& m : held) {
      if (m.id > 0) offline.append(m);
    }
    for (const Message& m : held) {
      if (m.id < 0 && m.flockId.isEmpty()) offline.append(m);
    }
    messages.insert(chatId, offline);
    reloadWhenOnline.insert(chatId);
    notify();
    co_return;
  }
  if (guard.stale()) co_return;
  std::reverse(page.begin(), page.end());
  const qsizetype fetched = page.size();
  QList<qint64> senders;
  for (const Message& m : std::as_const(page))
    senders.append(m.senderId);

  const QList<Message> held = messages.value(chatId);
  QList<Message> next;
  if (older && messages.contains(chatId)) {
    next = page + held;
  } else {
    next = std::move(page);
    for (const Message& m : held) {
      if (m.id < 0 && m.flockId.isEmpty()) next.append(m);
    }
  }
  messages.insert(chatId, next);
  historyDone.insert(chatId, fetched < kPageSize);
  notify();
  detached(_fetchUnknownUsers(senders));
}

QCoro::Task<> AppState::ensureSaved() {
  if (!account || !api) co_return;
  const QString key = QStringLiteral("saved.made.") + account->key();
  if (pref<bool>(key, false)) co_return;
  const StaleGuard guard = this->guard();
  const auto client = api;
  try {
    std::optional<Chat> saved;
    for (const Chat& c : std::as_const(chats)) {
      if (c.isSaved()) {
        saved = c;
        break;
      }
    }
    if (!saved) {
      saved = co_await client->openSaved();
      if (guard.stale()) co_return;
      _upsertChat(*saved);
    }
    if (!saved->pinned) {
      OrderedJson fields = OrderedJson::object();
      fields.insert(QStringLiteral("pinned"), true);
      const Chat pinned = co_await client->updateChat(saved->id, std::move(fields));
      if (guard.stale()) co_return;
      _upsertChat(pinned);
    }
    co_await setPref(key, true);
  } catch (...) {
    // Tried again at the next opening of the socket.
  }
}

void AppState::_upsertChat(const Chat& chat) {
  if (Chat* held = chatById(chat.id)) {
    *held = chat;
  } else {
    chats.append(chat);
  }
  if (chat.peer) users.insert(chat.peer->id, *chat.peer);
  _sortChats();
  notify();
}

}  // namespace lk
