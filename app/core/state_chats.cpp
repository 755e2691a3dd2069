// AppState: the chat list, its order, folders and the operations on one chat.

#include "core/state.h"

#include "communities/flock.h"
#include "communities/secret.h"
#include "core/api.h"
#include "core/chat_order.h"

namespace lk {

namespace {

// The account's key is appended to this, so ensureSaved keeps a separate mark for each account.
const QString kSavedMadePrefix = QStringLiteral("saved.made.");

}  // namespace

// Throws instead of returning null, so callers can use the result unchecked. They hold their own
// shared pointer, which keeps this client alive through a co_await even if the api member is
// replaced meanwhile.
std::shared_ptr<Api> AppState::_needApi() const {
  if (!api) throw ApiException(0, QStringLiteral("not signed in"));
  return api;
}

// The pointer leads into the list itself and is null for an unknown id. Don't hold it across a
// co_await or a change to the list: look the chat up again, as clearHistory does.
Chat* AppState::chatById(qint64 chatId) {
  const qsizetype at = chats.indexOf(chatId);
  return at < 0 ? nullptr : &chats[at];
}

const Chat* AppState::chatById(qint64 chatId) const {
  const qsizetype at = chats.indexOf(chatId);
  return at < 0 ? nullptr : &chats.at(at);
}

// Either sign is enough: the flag on the listed chat or a held key. A chat that is not in the list
// can therefore still be answered for by its key.
bool AppState::secretChat(qint64 chatId) const {
  const Chat* chat = chatById(chatId);
  if (chat && chat->secret) return true;
  return _secretChats && _secretChats->has(chatId);
}

// Works one way only: it can raise the flag but never lowers it, so a list or answer that says
// "not secret" cannot downgrade a chat whose key is held. The warning is logged once per chat id,
// since every refresh passes through here.
void AppState::_keepSecret(Chat& chat) {
  if (chat.secret || !_secretChats || !_secretChats->has(chat.id)) return;
  chat.secret = true;
  if (!_secretFlipsLogged.contains(chat.id)) {
    _secretFlipsLogged.insert(chat.id);
    qWarning().noquote()
        << QStringLiteral(
               "chat list: chat %1 holds a secret-chat key but was listed as not secret; kept secret")
               .arg(chat.id);
  }
}

void AppState::_sortChats() {
  chat_order::sort(chats);
}

QCoro::Task<> AppState::refreshChats() {
  // The list is asked for once, again if a message touched a chat meanwhile, and again if the key
  // sync reports a change: three requests at most. After each wait the guard is checked, and an
  // outdated answer is dropped before it can change the state.
  const std::shared_ptr<Api> client = _needApi();
  const auto still = guard();
  co_await secrets().load();
  if (!still.current()) co_return;
  // _touchChat and _touchLocal raise this counter. If it stood at 7 when the list was asked for
  // and stands at 8 when the answer comes, the list is asked for again. The repeat is not checked
  // in turn, so steady traffic cannot keep the refresh looping.
  const quint64 touched = _chatsTouched;
  // The read marks as they stand when the list is asked.
  QHash<qint64, SentReadMark> marks = _readMarksSentThrough(client);
  QList<Chat> list = co_await client->chats();
  if (!still.current()) co_return;
  // A message that came while the list was on its way may be missing from it,
  // with its unread mark: the answer would undo both. Ask once more.
  if (_chatsTouched != touched) {
    // The marks belong to one request, so they are taken anew before each repeat. Older ones would
    // not tell what had been sent by the time this list was asked for.
    marks = _readMarksSentThrough(client);
    list = co_await client->chats();
    if (!still.current()) co_return;
  }
  const bool keyed = co_await secrets().sync(list);
  if (!still.current()) co_return;
  Changes also;
  if (keyed) {
    marks = _readMarksSentThrough(client);
    list = co_await client->chats();
    if (!still.current()) co_return;
    // Histories of secret chats are loaded again, to be opened with their new key.
    for (const Chat& c : std::as_const(list)) {
      // History is reported only if loaded messages were really removed.
      if (c.secret && messages.remove(c.id)) also |= Change::History;
    }
  }
  // The read marks are corrected on the new list before _takeChats puts it in place and notifies.
  _keepReadMarks(list, client, marks);
  _takeChats(std::move(list), also);
}

void AppState::_keepPeerReads(QList<Chat>& list) const {
  // A list mostly comes in the order of the one before, as the chats are kept: each chat is
  // looked for where the one before it was found, else searched for (then by a hash, past
  // that many searches).
  constexpr int kSearches = 16;
  // Carries peerRead over from the kept list, so a late answer cannot move it back. With A B C D
  // kept and C A B D arriving, C is searched for and found at 2 (shift 2), A is searched for and
  // found at 0 (shift -1), B is then met at 2 - 1 = 1 without a search, and D needs one more.
  const QList<Chat>& kept = chats.kept();
  const qsizetype known = kept.size();
  if (!known) return;
  QHash<qint64, qsizetype> places;
  int searches = 0;
  qsizetype shift = 0;  // the place the last chat found was kept at, less its place now
  qsizetype at = 0;
  for (Chat& c : list) {
    qsizetype found = at + shift;
    // The shift may be negative or point past the end, so the range is checked before the id is
    // compared.
    if (found < 0 || found >= known || kept.at(found).id != c.id) {
      // A search walks the kept list, so many of them would cost the square of its length. After
      // 16, a hash of all places is built once and serves the rest. New chats use up searches too,
      // as they are found nowhere.
      if (searches < kSearches) {
        ++searches;
        const auto same =
            std::find_if(kept.cbegin(), kept.cend(), [&c](const Chat& k) { return k.id == c.id; });
        found = same == kept.cend() ? -1 : same - kept.cbegin();
      } else {
        if (places.isEmpty()) {
          places.reserve(known);
          for (qsizetype i = 0; i < known; ++i)
            places.insert(kept.at(i).id, i);
        }
        found = places.value(c.id, -1);
      }
      // A chat that was not kept before leaves the shift alone, as it says nothing about where its
      // neighbours were.
      if (found >= 0) shift = found - at;
    }
    if (found >= 0) c.peerRead = std::max(c.peerRead, kept.at(found).peerRead);
    ++at;
  }
}

// Stops a list or answer made before a clear from bringing the cleared preview back. With a mark
// of 50, a last message 48 or 50 is removed and unread set to 0, while 51 is newer than the clear
// and stays with its count.
void AppState::_keepCleared(Chat& chat) const {
  const auto cleared = _clearedThrough.constFind(chat.id);
  if (cleared == _clearedThrough.constEnd() || !chat.lastMessage || chat.lastMessage->id > *cleared) return;
  chat.lastMessage.reset();
  chat.unread = 0;
}

void AppState::_takeChats(QList<Chat> list, Changes also) {
  const bool cleared = !_clearedThrough.isEmpty();
  for (Chat& c : list) {
    // The flag and the cleared mark are put right on the incoming list, before anything else can
    // see it.
    _keepSecret(c);
    if (cleared) _keepCleared(c);
  }
  // Must come before the assignment below, because it reads the old list through chats.kept().
  _keepPeerReads(list);
  chats = std::move(list);
  chat_order::learn(chats);
  chatsLoaded = true;
  for (const Chat& c : std::as_const(chats)) {
    if (c.peer) users.insert(c.peer->id, *c.peer);
  }
  // The newest community message of each chat, the later one of equal times.
  QHash<qint64, Message> local;
  Flock& community = flock();
  for (const FlockRecord& record : std::as_const(community.local)) {
    Message m = community.message(record);
    const auto known = local.constFind(m.chatId);
    if (known == local.constEnd() || m.createdAt >= known->createdAt) local.insert(m.chatId, std::move(m));
  }
  bool touched = false;
  if (!local.isEmpty()) {
    for (Chat& chat : chats.edit()) {
      const auto m = local.constFind(chat.id);
      if (m == local.constEnd()) continue;
      touched = true;
      // Time decides here, not the id as in _touchChat. At equal times the community message wins.
      if (!chat.lastMessage || m->createdAt >= chat.lastMessage->createdAt) chat.lastMessage = *m;
    }
  }
  // The previews set above can change a chat's place, so the list is sorted again. Without any
  // community message for a listed chat this is skipped.
  if (touched) _sortChats();
  notify(also | Change::Chats | Change::ChatRow | Change::Users);
}

// Takes in one chat from a server answer with the same corrections _takeChats makes for a whole
// list. The chat replaces the one with its id, or is appended, and is then moved to its place
// without sorting everything.
void AppState::_upsertChat(const Chat& given) {
  Chat chat = given;
  _keepSecret(chat);
  _keepCleared(chat);
  if (const qsizetype at = chats.indexOf(chat.id); at >= 0) {
    // Read from the stored chat before the next line overwrites it.
    chat.peerRead = std::max(chat.peerRead, chats.at(at).peerRead);
    chats[at] = chat;
    chat_order::place(chats, at);
  } else {
    chats.append(chat);
    chat_order::place(chats, chats.size() - 1);
  }
  if (chat.peer) users.insert(chat.peer->id, *chat.peer);
  notify(Change::Chats | Change::ChatRow | (chat.peer ? Changes(Change::Users) : Changes()), chat.id);
}

// A message for an unlisted chat changes nothing, not even the counter. For a listed one the
// counter rises even if the preview stays, so a refresh under way asks again.
void AppState::_touchChat(const Message& message) {
  const qsizetype at = chats.indexOf(message.chatId);
  if (at < 0) return;
  ++_chatsTouched;
  Chat& chat = chats[at];
  // The same id again is an echo or an answer that may be older than an edit applied meanwhile.
  if (!chat.lastMessage || message.id > chat.lastMessage->id) chat.lastMessage = message;
  chat_order::place(chats, at);
}

// The counterpart of _touchChat that compares times instead of ids; on equal times the newer call
// wins.
void AppState::_touchLocal(const Message& message) {
  const qsizetype at = chats.indexOf(message.chatId);
  if (at < 0) return;
  ++_chatsTouched;
  Chat& chat = chats[at];
  if (!chat.lastMessage || message.createdAt >= chat.lastMessage->createdAt) chat.lastMessage = message;
  chat_order::place(chats, at);
}

// ---- Folders

QCoro::Task<> AppState::loadFolders() {
  try {
    // Being signed out is no error here, unlike in the operations that use _needApi.
    std::shared_ptr<Api> client = api;
    if (!client) co_return;
    const auto still = guard();
    const QList<QJsonObject> answer = co_await client->folders();
    if (!still.current()) co_return;
    // Built aside, so an item that fails to parse leaves the present folders whole.
    QList<ChatFolder> list;
    list.reserve(answer.size());
    for (const QJsonObject& item : answer)
      list.append(ChatFolder::fromJson(item));
    folders = std::move(list);
    // The index is a position, not an id. With three folders left, 2 is still valid and 3 falls
    // back to -1.
    if (folderIndex >= folders.size()) folderIndex = -1;
    notify(Change::Folders);
  } catch (...) {
    // A background reload: the folders stay as they were.
  }
}

// A failed save reaches the caller, while a failed reload is swallowed by loadFolders. Only
// alive() is asked, because loadFolders takes its own client and guard.
QCoro::Task<> AppState::saveFolder(ChatFolder folder) {
  const std::shared_ptr<Api> client = _needApi();
  const auto still = guard();
  co_await client->saveFolder(folder.toJson());
  if (still.alive()) co_await loadFolders();
}

QCoro::Task<> AppState::deleteFolder(ChatFolder folder) {
  const auto still = guard();
  // A folder without an id has nothing to delete on the server, so only the reload runs.
  if (folder.id) {
    const std::shared_ptr<Api> client = _needApi();
    co_await client->deleteFolder(*folder.id);
  }
  if (still.alive()) co_await loadFolders();
}

// ---- Chat operations

QCoro::Task<> AppState::reorderPinned(QList<qint64> ids) {
  // Comes first, so a call made while signed out throws before the local order is touched.
  const std::shared_ptr<Api> client = _needApi();
  // The position becomes the pin order: ids 30, 10 give chat 30 order 0 and chat 10 order 1. Ids
  // not in the list are passed over here but still sent. The new order shows before the request is
  // made.
  for (qsizetype i = 0; i < ids.size(); ++i) {
    if (Chat* chat = chatById(ids[i])) chat->pinOrder = i;
  }
  _sortChats();
  notify(Change::Chats | Change::ChatRow);
  OrderedJson list = OrderedJson::array();
  for (const qint64 id : std::as_const(ids))
    list.append(id);
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("ids"), std::move(list));
  co_await client->post(QStringLiteral("/chats/pin-order"), std::move(body));
}

// The common path of renaming, avatar and flag changes: send the fields, correct the returned
// chat, store it through _upsertChat. A failed request throws to the caller before the list is
// changed.
QCoro::Task<> AppState::_changeChat(qint64 chatId, OrderedJson fields) {
  const std::shared_ptr<Api> client = _needApi();
  const auto still = guard();
  // The answer may have been made before a read mark sent meanwhile reached the server.
  const QHash<qint64, SentReadMark> marks = _readMarksSentThrough(client);
  Chat changed = co_await client->updateChat(chatId, std::move(fields));
  if (!still.current()) co_return;
  // _keepReadMarks works on a list, so the single chat is wrapped in one.
  QList<Chat> answer{std::move(changed)};
  _keepReadMarks(answer, client, marks);
  _upsertChat(answer.front());
}

// An unset flag is left out of the body, while one set to false is sent: pinned = false asks to
// unpin, an unset pinned asks nothing.
QCoro::Task<> AppState::setChatFlags(Chat chat, ChatFlags flags) {
  OrderedJson body = OrderedJson::object();
  if (flags.muted) body.insert(QStringLiteral("muted"), *flags.muted);
  if (flags.silent) body.insert(QStringLiteral("silent"), *flags.silent);
  if (flags.mutedUntil) body.insert(QStringLiteral("muted_until"), *flags.mutedUntil);
  if (flags.markedUnread) body.insert(QStringLiteral("marked_unread"), *flags.markedUnread);
  if (flags.pinned) body.insert(QStringLiteral("pinned"), *flags.pinned);
  if (flags.archived) body.insert(QStringLiteral("archived"), *flags.archived);
  co_await _changeChat(chat.id, std::move(body));
}

QCoro::Task<> AppState::renameChat(Chat chat, QString title) {
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("title"), std::move(title));
  co_await _changeChat(chat.id, std::move(body));
}

QCoro::Task<> AppState::setChatAvatar(Chat chat, qint64 fileId) {
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("avatar_file"), fileId);
  co_await _changeChat(chat.id, std::move(body));
}

// Returns the changes instead of notifying, so the caller can add its own and notify once. Open is
// reported only if the removed chat was the open one.
Changes AppState::_dropChat(qint64 chatId) {
  chats.removeIf([chatId](const Chat& c) { return c.id == chatId; });
  if (openChatId != chatId) return Change::Chats;
  openChatId.reset();
  return Change::Chats | Change::Open;
}

QCoro::Task<> AppState::leaveChat(Chat chat) {
  const std::shared_ptr<Api> client = _needApi();
  // Leaving is asked for with the user's own id, so it cannot be done without a known user.
  const std::optional<User> self = me();
  if (!self) throw ApiException(0, QStringLiteral("not signed in"));
  const auto still = guard();
  co_await client->leave(chat.id, self->id);
  if (!still.current()) co_return;
  notify(_dropChat(chat.id), chat.id);
}

QCoro::Task<> AppState::deleteChat(Chat chat) {
  const std::shared_ptr<Api> client = _needApi();
  const auto still = guard();
  co_await client->deleteChat(chat.id);
  if (!still.current()) co_return;
  const Changes dropped = _dropChat(chat.id);
  messages.remove(chat.id);
  notify(dropped | Change::History, chat.id);
}

QCoro::Task<> AppState::clearHistory(Chat chat) {
  const std::shared_ptr<Api> client = _needApi();
  const auto still = guard();
  // Everything known when the clear is asked goes with it.
  qint64 through = 0;
  if (const Chat* listed = chatById(chat.id); listed && listed->lastMessage)
    through = listed->lastMessage->id;
  for (const Message& m : messages.value(chat.id))
    through = std::max(through, m.id);
  co_await client->clearHistory(chat.id);
  if (!still.current()) co_return;
  if (through > 0) {
    qint64& cleared = _clearedThrough[chat.id];
    // The mark only rises, so a clear that finishes late cannot undo a higher one.
    cleared = std::max(cleared, through);
  }
  messages.insert(chat.id, {});
  historyDone.insert(chat.id, true);
  // Looked up afresh, as the list may have been replaced during the request.
  if (Chat* listed = chatById(chat.id)) {
    listed->lastMessage.reset();
    listed->unread = 0;
    // The others' read mark starts over with the history: the next list's stands.
    listed->peerRead = 0;
  }
  notify(Change::History | Change::ChatRow, chat.id);
}

QCoro::Task<Chat> AppState::createGroup(QString title, QList<qint64> memberIds, bool broadcast) {
  const std::shared_ptr<Api> client = _needApi();
  const auto still = guard();
  Chat chat = co_await client->createGroup(std::move(title), std::move(memberIds), broadcast);
  // The caller gets the chat in any case; only the entry into the list is skipped when the state
  // has moved on. openPrivate and openSaved do the same.
  if (still.current()) _upsertChat(chat);
  co_return chat;
}

QCoro::Task<Chat> AppState::openPrivate(qint64 userId) {
  const std::shared_ptr<Api> client = _needApi();
  const auto still = guard();
  Chat chat = co_await client->openPrivate(userId);
  if (still.current()) _upsertChat(chat);
  co_return chat;
}

QCoro::Task<Chat> AppState::openSaved() {
  const std::shared_ptr<Api> client = _needApi();
  const auto still = guard();
  Chat chat = co_await client->openSaved();
  if (still.current()) _upsertChat(chat);
  co_return chat;
}

// Finds or makes the saved chat, pins it once and records that. With the mark set later calls stop
// early, so a user who unpins the chat afterwards does not find it pinned again.
QCoro::Task<> AppState::ensureSaved() {
  if (!account) co_return;
  const QString key = kSavedMadePrefix + account->key();
  if (pref<bool>(key, false)) co_return;
  const auto still = guard();
  try {
    std::optional<Chat> saved;
    for (const Chat& c : std::as_const(chats)) {
      if (c.isSaved()) {
        // A copy is kept, not a pointer, so the list may change during the waits below.
        saved = c;
        break;
      }
    }
    if (!saved) saved = co_await openSaved();
    // The chat is the account's that asked: another account's list must not pin it.
    if (!still.current()) co_return;
    if (!saved->pinned) {
      ChatFlags pin;
      pin.pinned = true;
      co_await setChatFlags(*saved, pin);
      // alive() is enough from here: the key was built from the asking account, so the mark is
      // written under the right name even after a switch.
      if (!still.alive()) co_return;
    }
    // Written last, so a failure in any step above leaves the mark unset.
    co_await setPref(key, true);
  } catch (...) {
    // Tried again the next time the socket opens.
  }
}

}  // namespace lk
