#pragma once
// AppState: the one application state and change notifier. It holds the
// accounts, the REST client of the server in use, the models of the current
// account and every controller, each made on first use with AppState as its
// Qt parent. Screens listen to updated() for the changes they show (changed()
// for any) and read the public fields; lists are replaced, never patched, when
// they are reloaded.

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/json_writer.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "base/secrets.h"
#include "core/changes.h"
#include "core/chat_list.h"
#include "core/event_socket.h"
#include "core/link_preview.h"
#include "core/models.h"
#include "core/state_send.h"
#include "core/stories.h"
#include "core/typing_marks.h"

class QUrl;
template <typename T>
class QPromise;

namespace lk {

namespace test {
struct StatePeer;
}
namespace state_events {
struct Steps;
}

class Api;
class CallController;
class Flock;
class FlockRadio;
class GroupCallController;
class MediaCache;
class MsgSound;
class MusicStore;
class MsgSound;
class Notifier;
class SecretChats;
class SoundHost;
class SoundOutput;
class Timer;
class VoicePlayback;

// Link state of the event socket, in this order.
enum class Link { offline, connecting, online };

// A saved sticker as the sticker tab reads it.
struct SavedSticker {
  qint64 id = 0;
  QString emoji;
  qint64 fav = 0;
  FileRef file;
  QString pack;
  QString packId;
};

struct StickerSetState {
  bool archived = false;
  qint64 position = 0;
};

struct SavedGif {
  qint64 id = 0;
  FileRef file;
};

class AppState : public QObject {
  Q_OBJECT
 public:
  // Asked before a device ticket signs in: the user and the server's name; true signs in.
  using ConfirmSignIn = std::function<QCoro::Task<bool>(User user, QString serverName)>;

  static constexpr std::chrono::milliseconds kTypingSweep{2000};
  static constexpr std::chrono::milliseconds kSecondAsk{3000};
  static constexpr std::chrono::milliseconds kKeepRecentGap{250};
  static constexpr int kKeepRecentChats = 15;
  static constexpr int kKeepRecentMessages = 60;
  static constexpr std::chrono::milliseconds kHomeProbe{30'000};
  // Bootstrap asks for updates from here to learn only the latest sequence number.
  static constexpr qint64 kLatestOnly = 9007199254740992LL;  // 2^53

  // Uses the given stores (for tests), else its own.
  explicit AppState(QObject* parent = nullptr);
  AppState(std::unique_ptr<SecretStore> secrets, std::unique_ptr<Prefs> prefs, QObject* parent = nullptr);
  ~AppState() override;

  // Emits updated(what, chatId, messageId), then changed(), at once; listeners
  // run synchronously. A call that does not say what it touched means everything.
  // A messageId names the one message a History change touched: it arrived,
  // changed or left, or older messages were placed in front of it.
  void notify(Changes what = kAllChanges, qint64 chatId = 0, qint64 messageId = 0) {
    Q_EMIT updated(what, chatId, messageId);
    Q_EMIT changed();
  }

  // --- Fields, in declaration order -------------------------------------
  QList<Account> accounts;
  std::optional<Account> account;
  // The REST client of the current account on the server in use, home or standby.
  std::shared_ptr<Api> api;
  bool loaded = false;
  // In list order; see ChatList for what reads and writes cost.
  ChatList chats;
  bool chatsLoaded = false;
  // Loaded histories by chat id, ascending id.
  QHash<qint64, QList<Message>> messages;
  Flock& flock();
  FlockRadio& radio();
  QHash<qint64, bool> historyDone;
  QHash<qint64, User> users;
  // Chat id → (user id → time of the last typing mark, ms), in the order first set.
  QHash<qint64, TypingMarks> typing;
  std::optional<qint64> openChatId;
  Link link = Link::offline;
  qint64 pts = 0;
  // Interface settings: theme, scale, enterSends, callsTab, lang.
  ThemeMode theme() const { return _prefs->ui().theme; }
  double scale() const { return _prefs->ui().scale; }
  bool enterSends() const { return _prefs->ui().enterSends; }
  bool callsTab() const { return _prefs->ui().callsTab; }
  QString lang() const { return _prefs->ui().lang; }
  // User preferences by key (without "p.").
  const QHash<QString, QVariant>& prefs() const { return _prefs->prefs(); }
  QHash<qint64, QList<Scheduled>> scheduled;
  // Drafts by "dr:" + account key + ":" + chat id.
  QHash<QString, QString> drafts;
  bool appActive() const { return _appActive; }
  // Stores the flag and, when it changed, tells the server.
  void setAppActive(bool on);
  // The app lock is engaged; it takes effect only while the preference "passcode" is set.
  bool locked = true;
  QList<ChatFolder> folders;
  int folderIndex = -1;  // -1: all chats
  int sessionCount = 0;
  CallController& calls();
  VoicePlayback& voice();
  MusicStore& music();
  GroupCallController& groupCalls();
  // The message sounds, made on first use.
  MsgSound& sounds();
  Notifier& notifier();
  // (incoming: the signal below.)
  // Federation info of the current account: the answer of GET "/fed".
  std::optional<QJsonObject> fedInfo;
  // Name of the standby server in use; unset on the home server.
  std::optional<QString> guardianName;
  bool secretsInFile() const { return _secrets->secretsInFile(); }
  QList<User> directory;
  SecretChats& secrets();
  QList<SavedSticker> stickers;
  QHash<QString, StickerSetState> stickerSets;
  QList<SavedGif> gifs;
  QList<StoryGroup> stories;
  bool storiesLoaded = false;

  // --- Operations ----------------------------------------------------------
  // Start-up loading; called once by the entry.
  QCoro::Task<> load();
  // While held, the current account's bootstrap (its server requests and
  // event socket) and the notifier's start wait; releasing starts what waited,
  // the notifier first. The entry holds them until the window's first frame.
  void holdConnections();
  void releaseConnections();
  bool connectionsHeld() const { return _held; }
  // Runs `step` now, or once the held connections are released while `context` lives:
  // the server requests a screen starts as it is built wait for the first frame too.
  void afterRelease(QObject* context, std::function<void()> step);
  // Makes the account current; its bootstrap then runs on without being awaited.
  QCoro::Task<> switchTo(Account account, bool persist = true);
  // Adds or replaces the account (moved to the end) and makes it current.
  QCoro::Task<> addAccount(QString server, QString token, User user, QString serverName);
  // Signs the current account out and switches to the first remaining one.
  QCoro::Task<> logout();
  // Signs in with a one-time device ticket; the confirm step decides.
  QCoro::Task<> signInWithTicket(QString server, QString ticket, ConfirmSignIn confirm);

  // The own user: the standby server's copy while on one, else the account's.
  std::optional<User> me() const;
  void lock();
  // Disengages the app lock.
  void unlock();
  // The count of signed-in sessions that a sessions list showed.
  void setSessionCount(int count);
  // The folder the chat list shows, -1 for all chats.
  void setFolderIndex(int index);
  void openChat(std::optional<qint64> chatId);
  // Given to the community and the radio manager as their change callback.
  void flockChanged() { notify(Change::Community | Change::History | Change::ChatRow | Change::Chats); }
  // "Larkspur for macOS (<host name>)": the device of every sign-in.
  static QString deviceName();
  // Called on every return to the foreground with the time away.
  void wake(std::chrono::milliseconds away);

  // --- Chat list, folders and chat operations ------------------------------
  // The per-chat flags setChatFlags sends; only the given ones.
  struct ChatFlags {
    std::optional<bool> archived;
    std::optional<bool> markedUnread;
    std::optional<bool> muted;
    std::optional<qint64> mutedUntil;  // ms
    std::optional<bool> pinned;
    std::optional<bool> silent;
  };

  // Reloads the chat list (the bootstrap, the socket's opening, chat events).
  QCoro::Task<> refreshChats();
  // The chat in the list, or null; valid until the list changes.
  Chat* chatById(qint64 chatId);
  const Chat* chatById(qint64 chatId) const;
  // Secret by the server's flag, or because this device holds the chat's secret-chat key
  // (a server cannot turn a keyed chat's sealing off).
  bool secretChat(qint64 chatId) const;
  // Background reload; failures leave the folders as they were.
  QCoro::Task<> loadFolders();
  QCoro::Task<> saveFolder(ChatFolder folder);
  QCoro::Task<> deleteFolder(ChatFolder folder);
  QCoro::Task<> reorderPinned(QList<qint64> ids);
  QCoro::Task<> setChatFlags(Chat chat, ChatFlags flags);
  QCoro::Task<> leaveChat(Chat chat);
  QCoro::Task<> deleteChat(Chat chat);
  QCoro::Task<> clearHistory(Chat chat);
  QCoro::Task<> renameChat(Chat chat, QString title);
  QCoro::Task<> setChatAvatar(Chat chat, qint64 fileId);
  QCoro::Task<Chat> createGroup(QString title, QList<qint64> memberIds, bool broadcast = false);
  QCoro::Task<Chat> openPrivate(qint64 userId);
  QCoro::Task<Chat> openSaved();
  // Once per account: the Saved Messages chat exists and is pinned; failures are tried again later.
  QCoro::Task<> ensureSaved();

  // --- Message history, read marks and live message updates ---------------
  static constexpr int kPageSize = 60;
  static constexpr std::chrono::milliseconds kKeepDelay{4000};
  // Live messages in the open chat send their read mark at most this often:
  // one request for a burst, with its last message.
  static constexpr std::chrono::milliseconds kReadMarkGap{250};

  // The newest page, or with `older` the page before the loaded ones.
  QCoro::Task<> loadHistory(qint64 chatId, bool older = false);
  QCoro::Task<> markRead(qint64 chatId);
  // The loaded message, or null; valid until the history changes.
  const Message* findMessage(qint64 chatId, qint64 messageId) const;
  QStringList typingNames(qint64 chatId) const;
  // The message a reply quotes, at once: null while it is being fetched or when it is gone.
  std::optional<Message> replySource(qint64 chatId, qint64 messageId);
  // The server was asked and has no such message.
  bool replyGone(qint64 messageId) const;
  QFuture<std::optional<LinkPreview>> linkPreviewOf(const QString& url);
  // ---------------------------------------------------------------------------

  // Preferences.
  template <typename T>
  T pref(const QString& key, const T& fallback) const {
    return _prefs->pref<T>(key, fallback);
  }
  template <typename T>
  T pref(const prefs::Key<T>& key) const {
    return _prefs->pref<T>(key);
  }
  // Sets at once, stores, then notifies.
  QCoro::Task<> setPref(QString key, QVariant value);
  QCoro::Task<> setPrefs(InterfaceChange change);
  Prefs& preferences() { return *_prefs; }
  const Prefs& preferences() const { return *_prefs; }

  // --- Stickers, GIFs and file downloads (state_stickers.cpp, state_media.cpp)
  // What importStickers reports.
  struct StickerImport {
    qint64 added = 0;
    qint64 skipped = 0;
    QString title;
  };
  // The loads swallow their failures and keep the old lists.
  QCoro::Task<> loadStickers();
  QCoro::Task<> loadStickerSets();
  QCoro::Task<> loadGifs();
  QCoro::Task<> addSticker(qint64 fileId);
  QCoro::Task<> removeSticker(qint64 stickerId);
  QCoro::Task<> removeStickerPack(QString packId);
  QCoro::Task<> favSticker(qint64 stickerId, bool on);
  // `link`: a sticker-set link that the server fetches.
  QCoro::Task<StickerImport> importStickers(QString link);
  QCoro::Task<> archiveStickerSets(QStringList packIds, bool on);
  QCoro::Task<> orderStickerSets(QStringList packIds);
  QCoro::Task<> saveGif(qint64 fileId);
  QCoro::Task<> removeGif(qint64 gifId);
  QCoro::Task<> sendSticker(qint64 chatId, qint64 fileId, std::optional<qint64> replyTo = std::nullopt);
  QCoro::Task<> sendGif(qint64 chatId, FileRef file, std::optional<qint64> replyTo = std::nullopt);
  // A built-in sticker ("assets/stickers/…"), uploaded once per server and user.
  QCoro::Task<> sendPackSticker(qint64 chatId, QString assetPath,
                                std::optional<qint64> replyTo = std::nullopt);
  // Key: "a:" + asset path or "f:" + file id.
  QCoro::Task<> stickerUsed(QString key, QString packId);
  QStringList recentStickers() const;
  QCoro::Task<> forgetRecentSticker(QString key);
  QStringList favAssets() const;
  QCoro::Task<> favAsset(QString assetPath, bool on);

  // The file cache; its downloads (fileLoads) are keyed by server and file.
  MediaCache& media();
  QCoro::Task<QByteArray> fileBytes(FileRef file);
  QCoro::Task<QString> cachedFile(FileRef file);
  // With the chat the file is from, a sealed chat's files play from an opened copy.
  QCoro::Task<QUrl> playable(FileRef file, std::optional<qint64> chatId = std::nullopt);
  QCoro::Task<QString> videoFile(FileRef file, std::function<void(double)> progress = {});

  // Secret store.
  QCoro::Task<std::optional<QString>> secretRead(QString key, bool strict = false);
  QCoro::Task<> secretWrite(QString key, std::optional<QString> value);
  QCoro::Task<> secretWriteSure(QString key, QString value);
  std::optional<QString> secretLeftBehind() const { return _secrets->secretLeftBehind(); }
  QCoro::Task<std::optional<QString>> radioSecret(QString item);
  QCoro::Task<> setRadioSecret(QString item, std::optional<QString> value);
  SecretStore& secretStore() { return *_secrets; }

  // Who work started for: the account key and the client in use. The guard
  // also tells whether this AppState still exists; it never reads a gone one.
  StaleGuard::Identity identity() const;
  StaleGuard guard() const {
    return StaleGuard(std::weak_ptr<const void>(_life), [this] { return identity(); });
  }

  // --- Server events -------------------------------------------------------
  // A message the community received by beacon or radio.
  void flockArrived(Message message);
  // Reloads stories from GET "/stories"; errors leave them as they were.
  QCoro::Task<> loadStories();

  // --- Sending, drafts, typing, scheduled messages, directory --------------
  // (state_send.cpp, state_drafts.cpp, state_schedule.cpp, state_directory.cpp)
  // Stages a local copy and sends it by the community or the server.
  QCoro::Task<> send(qint64 chatId, QString text, SendArgs args = {});
  QCoro::Task<> retry(Message message);
  QCoro::Task<> forward(Message message, qint64 targetChatId);
  QCoro::Task<> keepInSaved(QList<Message> list);
  QCoro::Task<> edit(Message message, QString text);
  // For everyone: DELETE; else hidden for this user only. A local copy is only dropped.
  QCoro::Task<> deleteMessage(Message message, bool forEveryone);
  QCoro::Task<> react(Message message, QString emoji);
  QCoro::Task<> sendSpecial(qint64 chatId, QString kind, std::optional<qint64> replyTo, QString meta = {},
                            QString text = {});
  QCoro::Task<> votePoll(Message message, QList<int> choices);
  QCoro::Task<> closePoll(Message message);
  QCoro::Task<> checkItem(Message message, int index, bool done);
  // The server's seal id from fedInfo.
  std::optional<QString> sealId() const;
  QString draftOf(qint64 chatId) const;
  QCoro::Task<> saveDraft(qint64 chatId, QString text, bool tell = false);
  // A draft typed while accountKey was current: saved as saveDraft does while it
  // still is, else kept under that account's key without a notification (the
  // screens shown now belong to another account).
  QCoro::Task<> saveDraftOf(QString accountKey, qint64 chatId, QString text);
  // Posts a typing notice at most once in 4 s, without waiting.
  void sendTyping(qint64 chatId);

  QCoro::Task<> loadScheduled(qint64 chatId);
  QList<Scheduled> scheduledOf(qint64 chatId) const;
  QCoro::Task<> scheduleText(qint64 chatId, QString text, QDateTime sendAt, std::optional<qint64> replyTo);
  QCoro::Task<> scheduleFiles(qint64 chatId, QStringList paths, QDateTime sendAt,
                              std::optional<qint64> replyTo, QString text, QString meta = {});
  QCoro::Task<> rescheduleMessage(Scheduled item, QDateTime sendAt);
  QCoro::Task<> deleteScheduledMessage(Scheduled item);
  QCoro::Task<> sendScheduledNow(Scheduled item);

  QCoro::Task<> loadDirectory();
  QCoro::Task<> setFavorite(User user, bool on);
  QCoro::Task<> updateProfile(ProfileChange change);
  // File id 0 goes back to the contact's own photo.
  QCoro::Task<> setContactPhoto(qint64 userId, qint64 fileId);

 Q_SIGNALS:
  // What changed and, for per-chat changes, in which chat (0: none or several);
  // for a change of one message (arrived, edited, deleted, reacted to), its id.
  void updated(lk::Changes what, qint64 chatId, qint64 messageId);
  // Any change; for listeners that rebuild on every one.
  void changed();
  // Messages from others as they arrive; the notifier reads them.
  void incoming(const lk::Message& message);
  // Chats whose radio request went to the server instead.
  void radioFallbacks(qint64 chatId);
  // The held connections were released (after what waited for them started).
  void connectionsReleased();

 private:
  struct Owners;

  // Tests reach the machinery below through it.
  friend struct test::StatePeer;
  // The steps the server events take (state_events.cpp).
  friend struct state_events::Steps;

  // --- Accounts, sessions and federation info (state.cpp, state_session.cpp)
  // Stores the current accounts and the active one.
  QCoro::Task<> _saveAccounts();
  // Stores the list and the active key; throws when the store refuses. After a
  // failed first read, the stored accounts that were not signed out stay, in front.
  QCoro::Task<> _storeAccounts(QList<Account> list, std::optional<QString> active);
  void _replaceUser(const User& user);
  QCoro::Task<> _restoreFedInfo(Account account);
  QCoro::Task<> _loadFedInfo();
  void _registerSealKey();
  // The standby servers of fedInfo in the order to try.
  QList<QJsonObject> _guardians() const;
  QCoro::Task<> _bootstrap();
  // Starts the bootstrap, or leaves it for releaseConnections() while held.
  void _startBootstrap();
  QCoro::Task<> _keepRecent();
  QCoro::Task<> _devAutoLogin();
  void _clearAccountData();
  std::shared_ptr<Api> _newApi(const QString& server, const std::optional<QString>& token) const;
  QCoro::Task<> _signOutQuietly(QString server, QString token);
  // Raises pts and stores it for the account (memory only on a standby server).
  void _setPts(qint64 n);
  // Sets pts, lower or higher, and stores it as _setPts does.
  void _storePts(qint64 n);

  // --- Chat list ---
  std::shared_ptr<Api> _needApi() const;
  void _sortChats();
  // Steps of refreshChats after the fetch: takes the answer in, applies the community's messages, notifies.
  void _takeChats(QList<Chat> list, Changes also = {});
  // The others' read marks only grow: an answer made before a chat.read event came keeps
  // the event's mark. A chat the list dropped, or whose history was cleared, starts over.
  void _keepPeerReads(QList<Chat>& list) const;
  void _upsertChat(const Chat& chat);
  // An answer made before a history was cleared shows none of what the clear took: a last
  // message at or below the cleared-through id, and the unread it counted.
  void _keepCleared(Chat& chat) const;
  // A chat whose secret-chat key is held stays secret whatever the server lists; logged once per chat.
  void _keepSecret(Chat& chat);
  // A message accepted by or arrived from the server; the caller notifies.
  void _touchChat(const Message& message);
  // A community message, by creation time; the caller notifies.
  void _touchLocal(const Message& message);
  QCoro::Task<> _changeChat(qint64 chatId, OrderedJson fields);
  // Returns what it touched: the list, and the chat shown when it was this one.
  Changes _dropChat(qint64 chatId);
  QCoro::Task<> _refreshQuietly();

  // --- History ---
  // The id of the next pending copy: -1, -2, -3 … for the whole run.
  qint64 _takeLocalId();
  // Places an accepted message: by id among accepted ones, before local copies at the end.
  static void _insertSorted(QList<Message>& list, const Message& message);
  // The same for a loaded history of this state, whose community ids it notes.
  void _insertMessage(QList<Message>& list, const Message& message);
  // Notes a community id placed in the chat's loaded history.
  void _noteFlockId(qint64 chatId, const QString& flockId);
  // Whether the chat's loaded history holds a message with this community id.
  bool _holdsFlockId(qint64 chatId, const QList<Message>& list, const QString& flockId);
  // An edited, reacted or voted message replaces its loaded copy and the chat's last message.
  void _applyMessage(const Message& message);
  void _removeMessage(qint64 chatId, qint64 messageId);
  // Refreshes the chat's cached newest page 4 s after the last call, while online.
  void _keepChat(qint64 chatId);
  QCoro::Task<> _fetchUnknownUsers(QList<qint64> ids);
  QCoro::Task<> _keepFetch(std::shared_ptr<Api> client, qint64 chatId);
  void _cancelKeepTimers();
  // Reads the chat up to its newest sent message; the mark, or none when it was read already.
  // unmarked tells whether the chat was marked unread.
  std::optional<qint64> _readToEnd(qint64 chatId, bool* unmarked = nullptr);
  // Whether the mark goes to the server through client, noted as sent when it does: a mark
  // sent already goes again only to clear a chat marked unread.
  bool _noteReadMark(const std::shared_ptr<Api>& client, qint64 chatId, qint64 id, bool unmarked);
  // A mark that failed goes again with the next read.
  void _forgetReadMark(const std::shared_ptr<Api>& client, qint64 chatId, qint64 id);
  // A mark the server answered.
  void _readMarkTaken(const std::shared_ptr<Api>& client, qint64 chatId, qint64 id);
  // The own mark from another device, as a chat.read event brought it: kept as a mark
  // the server answered.
  void _readElsewhere(qint64 chatId, qint64 id);
  struct SentReadMark {
    qint64 id = 0;
    bool taken = false;  // the server answered it
  };
  // The marks sent through client, as they stand when a chat list is asked.
  QHash<qint64, SentReadMark> _readMarksSentThrough(const std::shared_ptr<Api>& client) const;
  // A list (or a chat's own answer) made before a mark sent through client reached the
  // server keeps the chat read up to the mark; one behind a mark the server answered before
  // the list was asked (asked holds the marks as they stood then) stands, and the mark goes
  // again with the next read.
  void _keepReadMarks(QList<Chat>& list, const std::shared_ptr<Api>& client,
                      const QHash<qint64, SentReadMark>& asked);
  // A live message's read mark: the chat is read at once, the request follows
  // within kReadMarkGap for every mark of the burst.
  void _markReadSoon(qint64 chatId);
  // Sends the marks held back, each with the client of the account it was read under.
  void _sendReadMarks();
  QCoro::Task<> _fetchReply(std::shared_ptr<Api> client, qint64 chatId, qint64 messageId);
  QCoro::Task<> _lookUpPreview(std::shared_ptr<Api> client, QString url,
                               std::shared_ptr<QPromise<std::optional<LinkPreview>>> promise);

  // --- Event socket, failover, server events and catch-up (state_link.cpp, state_events.cpp)
  // Opens the socket for the current api; quiet keeps an online link showing online.
  void _connect(bool quiet = false);
  // Closes the socket without reconnecting; does not notify.
  void _disconnect();
  // A lost or failed socket: link offline, the community told, then a timed retry or a failover.
  void _scheduleReconnect();
  // Tries the standby servers in order.
  QCoro::Task<> _failover();
  // Moves the account to that server: a standby one with a name, home without.
  void _useServer(std::shared_ptr<Api> api, std::optional<User> user, std::optional<QString> name);
  // While on a standby server: returns home once home answers.
  QCoro::Task<> _probeHome();
  void _tellActive();
  // Applies one server event; throws when it is malformed. A pts more than this past
  // the current one is a gap, which starts a catch-up unless one delivered it.
  static constexpr quint64 kPtsLeap = quint64(1) << 31;
  void _handleEvent(const QJsonObject& event, bool inCatchUp = false);
  // Pages through GET "/updates" from pts.
  QCoro::Task<> _catchUp();
  // Drops typing marks older than 6 s.
  void _sweepTyping();
  // Cancels the reconnect and the socket's listeners and closes it; the link state stays.
  void _closeSocket();
  void _onSocketOpen(const QString& accountKey);
  void _onSocketReport(const QString& accountKey, const EventSocket::Report& report);
  void _onSocketFrame(const QString& accountKey, const EventSocket::Report& frame);
  void _onSocketBinary(const QString& accountKey);
  void _cancelSubscription();
  void _armReconnect(int seconds);
  void _stopReconnect();

  // --- Sending, drafts and media ---
  // The seal id for the chat's texts and files, or nothing.
  std::optional<QString> _sealFor(qint64 chatId);
  // The chat is secret or sealed: it never sends in clear.
  bool _mustSeal(qint64 chatId) const;
  // A chat that `chats` does not hold yet is looked up; false when the account changed meanwhile.
  QCoro::Task<bool> _knowChat(qint64 chatId);
  // Throws the refusal of a secret chat open elsewhere and, with sealCheck, of a missing key.
  void _refuseClear(qint64 chatId, bool sealCheck);
  static QString _kindOfName(const QString& name);
  template <typename T>
  static QCoro::Task<T> _needsNewServer(QCoro::Task<T> call) {
    return state_send::needsNewServer(std::move(call));
  }

  QString _draftKey(qint64 chatId) const;
  QCoro::Task<bool> _sendByFlock(qint64 chatId, qint64 localId, bool radioAsked, SendArgs args);
  QCoro::Task<> _sendByServer(qint64 chatId, qint64 localId, QString text, SendArgs args);
  QCoro::Task<> _postMedia(std::shared_ptr<Api> client, StaleGuard still, qint64 chatId, SendOptions options);
  // The output of the message sounds, set before the first use of sounds (tests).
  void _setSoundOutput(SoundOutput* output) { _soundOutput = output; }

  // --- Machinery state ---
  // The event socket and its reconnect.
  QPointer<EventSocket> socket;
  // The connections that listen to the socket's frames and end.
  QList<QMetaObject::Connection> socketSubscription;
  // Grows as each socket is closed or replaced: a report of an older one is dropped.
  quint64 _socketGeneration = 0;
  Timer* reconnectTimer = nullptr;
  int backoff = 1;  // seconds
  // Failover: the standby server's own user, the start of the outage, the probe of home.
  std::optional<User> guardianMe;
  std::optional<qint64> outageSince;
  Timer* homeProbe = nullptr;
  // The account whose failover runs, if any.
  std::optional<QString> failingOver;
  // Cache upkeep: the recent chats kept once per account, the per-chat refresh timers.
  bool keptRecent = false;
  QHash<qint64, Timer*> keepTimers;
  // Read marks not sent yet: chat id → message id, and the client they go through.
  QHash<qint64, qint64> _readMarks;
  std::shared_ptr<Api> _readMarksApi;
  Timer* _readMarkTimer = nullptr;
  // The newest mark sent for each chat (or read on another device), and the client it went
  // through: a chat list the server answered before a mark reached it must not put the
  // chat back unread, nor make the mark go twice.
  QHash<qint64, SentReadMark> _readMarksSent;
  std::weak_ptr<Api> _readMarksSentApi;
  // Chat id → the newest message id known when its history was cleared.
  QHash<qint64, qint64> _clearedThrough;
  // Histories shown offline, reloaded when the socket opens.
  QSet<qint64> reloadWhenOnline;
  QSet<qint64> fetchingUsers;
  qint64 nextLocalId = -1;
  // Counts the messages that touched a chat row: a chat list asked for
  // before one of them came may not hold it.
  quint64 _chatsTouched = 0;
  qint64 typingSentAt = 0;
  // Message id → the fetched message, or nothing while fetching or when it does not exist.
  QHash<qint64, std::optional<Message>> replySources;
  QSet<qint64> replyFetches;
  // URL → the one lookup of its preview, pending or finished (null when there is none).
  QHash<QString, QFuture<std::optional<LinkPreview>>> linkPreviews;
  QPointer<MediaCache> _media;

  std::shared_ptr<const int> _life = std::make_shared<const int>(0);
  // Shared with the calls in flight, so a store outlives an AppState that goes first.
  std::shared_ptr<SecretStore> _secrets;
  std::shared_ptr<Prefs> _prefs;
  bool _appActive = true;
  Timer* _typingSweep = nullptr;
  // Reading "accounts" failed in this run and has not succeeded since: what
  // is stored is unknown, so saving must not shorten it.
  bool _accountsUnread = false;
  // One turn per switch asked for; a switch whose store ends after a later one's is dropped.
  Generation _switches;
  bool _held = false;
  // What waits for releaseConnections(): one bootstrap serves every switch made meanwhile.
  bool _bootstrapHeld = false;
  bool _notifierHeld = false;
  // Account keys removed in this run (sign-out), which a merge must not bring back.
  QSet<QString> _removedKeys;
  // The current account's GET "/fed" answered in this run; until then each socket open asks again.
  bool _fedFetched = false;

  QPointer<Flock> _flock;
  QPointer<FlockRadio> _radio;
  QPointer<CallController> _calls;
  QPointer<VoicePlayback> _voice;
  QPointer<MusicStore> _music;
  QPointer<GroupCallController> _groupCalls;
  QPointer<MsgSound> _sounds;
  SoundOutput* _soundOutput = nullptr;
  QPointer<Notifier> _notifier;
  QPointer<SecretChats> _secretChats;
  QSet<qint64> _secretFlipsLogged;
  // What each controller reads of this state (state_owners.cpp).
  std::unique_ptr<Owners> _owners;
  // Per chat: its history as it stood when its community ids were last read in
  // full, and those ids with every one placed in it by this state since (never
  // fewer: a hit is looked up in the list). A history read again starts its ids
  // afresh, so they stay as many as the history holds and took since.
  struct FlockIdsRead {
    const Message* data = nullptr;
    qsizetype size = 0;
    QSet<QString> ids;
  };
  QHash<qint64, FlockIdsRead> _flockIds;
};

}  // namespace lk
