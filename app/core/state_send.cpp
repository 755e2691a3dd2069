// AppState: the outgoing road of a message (staging, the community and server
// routes, retry), forwarding, editing, deleting, reactions, special messages,
// poll votes and checklist ticks.

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <functional>
#include <utility>

#include "base/clock.h"
#include "base/i18n.h"
#include "base/thumb.h"
#include "base/workers.h"
#include "communities/flock.h"
#include "communities/secret.h"
#include "core/api.h"
#include "core/msg_sound.h"
#include "core/seal.h"
#include "core/state.h"
#include "radio/radio.h"

namespace lk {

namespace {

// Takes an outgoing message from a staged local copy to the server's own message, and applies
// edits, deletions, reactions, votes and ticks to existing ones. send() checks the chat's sealing
// rules, appends a pending copy under a local id, then takes the community route, the server
// route, or the second after the first has failed. Both routes look the copy up again by chat id
// and local id after their waits, because the list may have changed meanwhile. Answers are applied
// only while the guard taken before the request is still current, so a late one does not land in
// another account's data. A failed copy keeps a closure that retry() runs.
constexpr double kProgressStep = 0.03;

const QString kCannotTravelPicture =
    QStringLiteral("pictures and voice travel by radio only to people whose radio has been heard");
const QString kCannotTravel = QStringLiteral(
    "only text, pictures and voice travel while the server is away, and the last two need a radio");
const QString kNeedsUpdate = QStringLiteral("This server needs an update for that.");

// Matches names as given, so the pattern itself ignores case. _sendByFlock() uses it to tell
// whether a file can go out as a picture.
const QRegularExpression& pictureName() {
  static const QRegularExpression re(QStringLiteral("\\.(jpe?g|png|gif|webp|heic|heif|bmp)$"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// Differs from pictureName() only in leaving out gif, which keeps GIF files out of the shrinking
// step in _sendByServer().
const QRegularExpression& shrinkName() {
  static const QRegularExpression re(QStringLiteral("\\.(jpe?g|png|webp|heic|heif|bmp)$"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// Case-sensitive, so callers must lower the name first: "IMG.JPG" matches only as "img.jpg". The
// same holds for the three patterns that follow.
const QRegularExpression& photoName() {
  static const QRegularExpression re(QStringLiteral("\\.(jpe?g|png|gif|webp|heic|heif|bmp)$"));
  return re;
}

const QRegularExpression& videoName() {
  static const QRegularExpression re(QStringLiteral("\\.(mp4|mov|m4v|webm|avi|mkv)$"));
  return re;
}

// Narrower than photoName(): a heif or bmp name in a secret chat does not match here and is sent
// with the kind "file".
const QRegularExpression& secretPhotoName() {
  static const QRegularExpression re(QStringLiteral("\\.(jpe?g|png|gif|webp|heic)$"));
  return re;
}

const QRegularExpression& secretVideoName() {
  static const QRegularExpression re(QStringLiteral("\\.(mp4|mov|m4v|webm)$"));
  return re;
}

// Without a slash lastIndexOf() gives -1, so mid(0) returns the whole text. "a/b.png" gives
// "b.png", and a path ending in a slash gives an empty name.
QString lastSegment(const QString& path) {
  return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The name of the file being sent: the given name, else the path's last part.
QString nameOf(const SendArgs& args) {
  if (args.fileName && !args.fileName->isEmpty()) return *args.fileName;
  return args.filePath ? lastSegment(*args.filePath) : QString();
}

// Throws instead of returning empty bytes, so an unreadable file becomes a failed send and not an
// empty upload.
QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the file to send");
  return file.readAll();
}

// The pointer leads into the list and is good only until that list changes. Look the entry up
// again after each co_await instead of keeping it.
Message* entryIn(QList<Message>& list, qint64 id) {
  for (Message& m : list)
    if (m.id == id) return &m;
  return nullptr;
}

// Uses find() and not operator[], so asking about a chat whose messages are not held does not
// create an empty list for it.
Message* localCopy(AppState& app, qint64 chatId, qint64 localId) {
  auto it = app.messages.find(chatId);
  return it == app.messages.end() ? nullptr : entryIn(*it, localId);
}

bool removeEntry(AppState& app, qint64 chatId, qint64 id) {
  auto it = app.messages.find(chatId);
  if (it == app.messages.end()) return false;
  return it->removeIf([id](const Message& m) { return m.id == id; }) > 0;
}

QJsonObject objectOf(const QJsonValue& value) {
  if (!value.isObject()) throw JsonTypeError(QStringLiteral("the answer is not an object"));
  return value.toObject();
}

}  // namespace

namespace state_send {

std::shared_ptr<Api> reachable(const std::shared_ptr<Api>& api) {
  if (!api) throw ApiException(0, QStringLiteral("Server is unreachable"));
  return api;
}

std::optional<ApiException> newServerError(const ApiException& e) {
  // A 404 ending in "not found", such as "chat not found", speaks of a missing record and passes
  // unchanged. "404 page not found" also ends that way, so the second half catches it by its text.
  // A 405 with any other ending counts as a missing endpoint.
  const bool missing =
      ((e.code() == 404 || e.code() == 405) && !e.error().endsWith(QLatin1String("not found"))) ||
      (e.code() == 404 && e.error().contains(QLatin1String("page not found")));
  if (!missing) return std::nullopt;
  return ApiException(e.code(), i18n::tr(kNeedsUpdate), e.body());
}

}  // namespace state_send

// An id that is absent, not a text, empty or holds a colon is treated as no id at all, and
// _sealFor() then finds no key for a sealed chat.
std::optional<QString> AppState::sealId() const {
  if (!fedInfo) return std::nullopt;
  const QJsonValue id = fedInfo->value(QLatin1String("seal_id"));
  if (!id.isString() || id.toString().isEmpty() || id.toString().contains(QLatin1Char(':')))
    return std::nullopt;
  return id.toString();
}

// An empty result has several meanings: the chat is unknown, it needs no seal, or its key is
// missing. Pair it with _mustSeal() to tell the last case from the others. A secret chat takes its
// id from secrets(), and a sealed one uses the server's id only when Seal::keys() holds it.
std::optional<QString> AppState::_sealFor(qint64 chatId) {
  const Chat* chat = chatById(chatId);
  if (!chat) return std::nullopt;
  if (secretChat(chatId)) return secrets().idOf(chatId);
  if (chat->sealed) {
    const std::optional<QString> id = sealId();
    if (id && Seal::keys().contains(*id)) return id;
  }
  return std::nullopt;
}

// An unknown chat answers false, which is why send() and forward() resolve the chat through
// _knowChat() before they rely on this.
bool AppState::_mustSeal(qint64 chatId) const {
  const Chat* chat = chatById(chatId);
  return chat && (secretChat(chatId) || chat->sealed);
}

// False means that the account changed during the request and the caller should stop quietly. An
// unreachable server or a wrong answer throws instead.
QCoro::Task<bool> AppState::_knowChat(qint64 chatId) {
  if (chatById(chatId)) co_return true;
  const std::shared_ptr<Api> client = state_send::reachable(api);
  const auto still = guard();
  const ChatDetails details = co_await client->chatDetails(chatId);
  if (!still.current()) co_return false;
  if (details.chat.id != chatId) throw JsonTypeError(QStringLiteral("the answer is another chat"));
  // Looked up a second time because the chat may have been added during the wait, and that entry
  // is kept.
  if (!chatById(chatId)) _upsertChat(details.chat);
  co_return true;
}

// The secret chat check runs whatever sealCheck says. An unknown chat passes both checks, so
// resolve it first where sealing matters.
void AppState::_refuseClear(qint64 chatId, bool sealCheck) {
  const Chat* chat = chatById(chatId);
  if (chat && secretChat(chatId) && !secrets().has(chatId))
    throw ApiException(0, SecretChats::kOpenElsewhere);
  // A chat that must seal refuses before anything is staged when its key is missing.
  if (sealCheck && _mustSeal(chatId) && !_sealFor(chatId)) throw ApiException(0, Seal::kNoKey);
}

// Judges by extension alone: "Trip.MOV" gives "video", while a name without a known extension
// gives "file".
QString AppState::_kindOfName(const QString& name) {
  const QString lower = name.toLower();
  if (photoName().match(lower).hasMatch()) return QStringLiteral("photo");
  if (videoName().match(lower).hasMatch()) return QStringLiteral("video");
  return QStringLiteral("file");
}

// ---- send

QCoro::Task<> AppState::send(qint64 chatId, QString text, SendArgs args) {
  // The wish for radio counts only while the server is online too. With the server away the
  // community route is taken anyway, and radioAsked stays false, so that send has no server to
  // fall back to.
  const bool radioAsked = args.viaRadio && radio().up() && link == Link::online;
  const bool byFlock = (link != Link::online && flock().active()) || radioAsked;
  // Whether the chat must seal is known only once the chat is.
  if (!byFlock && !chatById(chatId)) {
    QCoro::Task<bool> knowing = _knowChat(chatId);
    const bool known = co_await std::move(knowing);
    if (!known) co_return;
  }
  // Runs before the copy is staged, so a refusal reaches the caller as an exception and leaves
  // nothing in the history. The missing-key check is skipped for the community route.
  _refuseClear(chatId, !byFlock);

  Message copy;
  // Local ids count downwards, and deleteMessage() takes a negative id as the sign of an entry the
  // server does not know.
  copy.id = nextLocalId--;
  copy.chatId = chatId;
  if (const std::optional<User> self = me()) copy.senderId = self->id;
  copy.createdAt = clock::now();
  // A given kind wins; without one, a message without a file is "text" and a file is judged by its
  // name, so "cat.png" is staged as "photo".
  copy.kind = args.kind ? *args.kind : !args.hasFile() ? QStringLiteral("text") : _kindOfName(nameOf(args));
  copy.duration = args.duration;
  copy.waveform = args.waveform;
  copy.meta = args.meta;
  copy.text = text;
  copy.replyTo = args.replyTo;
  copy.pending = true;
  if (args.hasFile()) {
    copy.localPath = args.filePath;
    copy.localBytes = args.fileBytes;
  }
  copy.fileName = args.fileName   ? lastSegment(*args.fileName)
                  : args.filePath ? lastSegment(*args.filePath)
                                  : QString();
  // The size of the bytes is a first value. An existing file at the path replaces it with the size
  // on disk, and with neither the size stays 0.
  copy.fileSize = args.fileBytes ? args.fileBytes->size() : 0;
  if (args.filePath) {
    const QFileInfo info(*args.filePath);
    if (info.exists()) copy.fileSize = info.size();
  }
  // Captures the arguments by value, so a retry has the file, reply and options of the first
  // attempt. It runs send() again, which stages a fresh copy under a new local id and reports to
  // the same failure slot.
  copy.retry = [this, chatId, text, args]() { return send(chatId, text, args); };
  // Read before the move below, as both routes find the staged entry by this id.
  const qint64 localId = copy.id;
  messages[chatId].append(std::move(copy));
  notify(Change::History, chatId);

  if (byFlock) {
    const auto still = guard();
    const bool fallback = co_await _sendByFlock(chatId, localId, radioAsked, args);
    // The server in use now may be another account's.
    if (!fallback || !still.current()) co_return;
    Q_EMIT radioFallbacks(chatId);
  }
  // The text and arguments can be moved away here because the retry closure holds its own copies.
  co_await _sendByServer(chatId, localId, std::move(text), std::move(args));
}

// True when the message goes on to the server.
QCoro::Task<bool> AppState::_sendByFlock(qint64 chatId, qint64 localId, bool radioAsked, SendArgs args) {
  const QString name = nameOf(args);
  // A message with a kind but no file is not plain either. It fits neither picture nor voice
  // unless its name does, and so is not carried.
  const bool plain = !args.filePath && !args.fileBytes && !args.kind;
  // With no kind given the extension decides, so "cat.png" is a picture. The same file sent with
  // the kind "file" is not.
  const bool picture =
      !plain && (!args.kind || *args.kind == QLatin1String("photo")) && pictureName().match(name).hasMatch();
  const bool voice = !plain && args.kind && *args.kind == QLatin1String("voice") &&
                     name.toLower().endsWith(QLatin1String(".wav"));

  Message* staged = localCopy(*this, chatId, localId);
  if (!staged) co_return false;
  // A copy by value crosses the waits below, since the pointer into the list would not survive a
  // change to that list.
  Message copy = *staged;
  const auto still = guard();
  Flock::Carried result;
  if (plain) {
    if (flock().canCarry(chatId)) result = co_await flock().carry(copy, radioAsked);
  } else if ((picture || voice) && flock().canCarryPhoto(chatId)) {
    try {
      const QByteArray bytes = args.fileBytes ? *args.fileBytes : readFile(*args.filePath);
      if (picture)
        result = co_await flock().carryPhoto(copy, bytes, name);
      else
        result = co_await flock().carryVoice(copy, bytes, args.duration, args.waveform);
    } catch (...) {
      // A throw counts as not carried. The result is reset so that the code below sees no
      // half-filled answer and either falls back or marks the copy as failed.
      logFailure(QStringLiteral("community file"));
      result = {};
    }
  }

  if (!still.alive()) co_return false;
  // Only a radio send made while the server was online falls back. The staged copy is then left
  // pending and untouched for _sendByServer() to finish.
  const bool fallback = radioAsked && !result.carried;
  if (!fallback) {
    Changes what = Change::History;
    if (Message* m = localCopy(*this, chatId, localId)) {
      m->flockId = result.flockId;
      _noteFlockId(chatId, m->flockId);
      if (result.carried && result.thumb) m->thumb = result.thumb;
      if (result.carried && result.audioPath) m->audioPath = result.audioPath;
      // Three endings: a carried message is neither pending nor failed; a text that was not
      // carried but got a flockId stays pending; anything else is failed. A file that was not
      // carried fails even with a flockId.
      const bool stays = plain && !result.carried && !m->flockId.isEmpty();
      m->pending = stays;
      m->failed = !result.carried && !stays;
      if (result.carried) sounds().sent();
      if (!m->flockId.isEmpty()) {
        _touchLocal(*m);
        what |= Change::ChatRow | Change::Chats;
      }
    }
    notify(what, chatId);
  }
  if (radioAsked && result.carried && !plain) lk::detached(flock()._handInPhotos());
  // The copy is already marked by now. Text that fails shows it only through that mark, while a
  // file also throws, with a reason that depends on whether its type could travel at all.
  if (!fallback && !plain && !result.carried)
    throw ApiException(503, picture || voice ? kCannotTravelPicture : kCannotTravel);
  co_return fallback;
}

// Failures inside are caught and recorded on the copy, not thrown, so a normal return does not
// mean success. A caller that needs to know passes args.failure.
QCoro::Task<> AppState::_sendByServer(qint64 chatId, qint64 localId, QString text, SendArgs args) {
  const auto guard = this->guard();
  // Shared through a pointer because the progress callback's captures are const, yet it has to
  // remember the last value shown between calls.
  auto notified = std::make_shared<double>(0.0);
  try {
    // A community send that falls back may reach here with the chat still unknown.
    QCoro::Task<bool> knowing = _knowChat(chatId);
    const bool known = co_await std::move(knowing);
    if (!known || !guard.current()) co_return;
    // This local pointer keeps the client alive across the waits even if the member is replaced
    // meanwhile.
    std::shared_ptr<Api> api = state_send::reachable(this->api);
    // Working copies: shrinking and sealing replace these, and at most one of bytes and path is
    // meant to be read as the source afterwards.
    std::optional<QString> kind = args.kind;
    std::optional<QByteArray> bytes = args.fileBytes;
    std::optional<QString> path = args.filePath;
    std::optional<QString> name = args.fileName;

    // Photos get smaller before they travel; a given kind or a GIF never does.
    if (!kind && args.hasFile()) {
      const QString shown = nameOf(args);
      if (shrinkName().match(shown).hasMatch()) {
        const QByteArray original = bytes ? *bytes : readFile(*path);
        std::optional<QByteArray> shrunk = co_await thumb::shrinkPhoto(original);
        if (!guard.current()) co_return;
        // Without a shrunk result the original goes out under its own name.
        if (shrunk) {
          bytes = std::move(*shrunk);
          // Only the last extension is replaced: "a.b.HEIC" becomes "a.b.jpg". The path is dropped
          // so that the steps below take the smaller bytes and not the file on disk.
          const qsizetype dot = shown.lastIndexOf(QLatin1Char('.'));
          name = (dot < 0 ? shown : shown.left(dot)) + QStringLiteral(".jpg");
          path.reset();
        }
      }
    }

    // Asked after the shrinking wait, so it reflects the chat as it is now. mustSeal holds even
    // when the key is gone, which sends text and file through the Seal calls instead of the clear
    // branch.
    const std::optional<QString> seal = _sealFor(chatId);
    const bool mustSeal = _mustSeal(chatId);
    const bool hasFile = bytes.has_value() || path.has_value();
    // Sealing has to follow shrinking, because closed bytes can no longer be decoded as a picture.
    if ((seal || mustSeal) && hasFile) {
      QByteArray plainBytes;
      if (bytes) {
        plainBytes = *bytes;
      } else {
        // A large file is read where it is sealed, off the UI thread.
        std::function<QByteArray()> reading = [from = *path] { return readFile(from); };
        QByteArray read = co_await offThread(std::move(reading));
        plainBytes = std::move(read);
      }
      QByteArray closed = co_await Seal::mustCloseFileAsync(seal, std::move(plainBytes));
      if (!guard.current()) co_return;
      bytes = std::move(closed);
      // Takes the name from the path while the path is still set; it is reset at the end of this
      // block.
      if (!name || name->isEmpty()) name = path ? lastSegment(*path) : QString();
      const Chat* chat = chatById(chatId);
      if (chat && secretChat(chatId)) {
        const QString lower = name->toLower();
        // The kind must be chosen before the name is closed, since the extension cannot be read
        // afterwards. "trip.JPG" is lowered, gives "photo", and only then is the name sealed.
        if (!kind) {
          kind = secretPhotoName().match(lower).hasMatch()   ? QStringLiteral("photo")
                 : secretVideoName().match(lower).hasMatch() ? QStringLiteral("video")
                                                             : QStringLiteral("file");
        }
        name = Seal::mustCloseName(seal, name->isEmpty() ? QStringLiteral("file") : *name);
      }
      // With the path gone, the upload can use only the closed bytes and not the clear file.
      path.reset();
    }

    std::optional<qint64> fileId;
    if (bytes || path) {
      const QString source = path ? *path : (name && !name->isEmpty()) ? *name : QStringLiteral("file");
      UploadOptions upload;
      upload.bytes = bytes;
      if (name && !name->isEmpty()) upload.name = name;
      // Looks the copy up on each call, so progress that arrives after the copy was deleted or the
      // account changed is ignored.
      upload.onProgress = [this, chatId, localId, notified, guard](double value) {
        if (!guard.current()) return;
        Message* m = localCopy(*this, chatId, localId);
        if (!m) return;
        m->progress = value;
        // The value is stored each time, but listeners are told only after a step of 0.03. After a
        // notice at 0.05, 0.07 is silent and 0.09 notifies. The second condition lets the end
        // through even when the last step is short, as from 0.98 to 1.0, and only once.
        if (value - *notified >= kProgressStep || (value >= 1.0 && *notified < 1.0)) {
          *notified = value;
          notify(Change::History, chatId);
        }
      };
      QCoro::Task<FileRef> uploading = api->upload(source, std::move(upload));
      const FileRef file = co_await std::move(uploading);
      if (!guard.current()) co_return;
      fileId = file.id;
    }

    SendOptions options;
    options.text = (seal || mustSeal) ? Seal::mustClose(seal, text) : text;
    options.replyTo = args.replyTo;
    options.fileId = fileId;
    options.kind = kind;
    options.duration = args.duration;
    options.waveform = args.waveform;
    options.meta = args.meta;
    options.silent = args.silent;
    QCoro::Task<Message> posting = api->send(chatId, std::move(options));
    const Message answer = co_await std::move(posting);
    if (!guard.current()) co_return;

    auto list = messages.find(chatId);
    if (list == messages.end()) throw std::runtime_error("the chat's messages were dropped");
    // The local copy goes first, then the server's message takes its place unless that id was
    // already added while the request ran, which would show it twice.
    list->removeIf([localId](const Message& m) { return m.id == localId; });
    if (!entryIn(*list, answer.id)) _insertMessage(*list, answer);
    _touchChat(answer);
    sounds().sent();
    notify(Change::History | Change::ChatRow | Change::Chats, chatId);
  } catch (...) {
    // After an account change the failure is dropped without a mark, a sound or a report in
    // args.failure.
    if (!guard.current()) co_return;
    if (Message* m = localCopy(*this, chatId, localId)) {
      m->failed = true;
      m->pending = false;
    }
    qWarning().noquote() << "send failed: " << describeException(std::current_exception());
    if (args.failure) *args.failure = std::current_exception();
    sounds().failed();
    notify(Change::History, chatId);
  }
}

QCoro::Task<> AppState::retry(Message message) {
  // The old copy is removed first because send() stages a new one, and both would show otherwise.
  removeEntry(*this, message.chatId, message.id);
  notify(Change::History, message.chatId);
  if (message.retry) {
    co_await message.retry();
  } else {
    // Without a closure only the text and the reply can be rebuilt from the message; a file is not
    // sent again.
    SendArgs args;
    args.replyTo = message.replyTo;
    co_await send(message.chatId, message.text, std::move(args));
  }
}

// ---- other operations on single messages

QCoro::Task<> AppState::forward(Message message, qint64 targetChatId) {
  const auto guard = this->guard();
  QCoro::Task<bool> knowing = _knowChat(targetChatId);
  const bool known = co_await std::move(knowing);
  if (!known) co_return;
  _refuseClear(targetChatId, true);
  SendOptions options;
  // Only the source message's id travels; the text and file are not sent again from here.
  options.fwdFrom = message.id;
  QCoro::Task<Message> posting = state_send::reachable(api)->send(targetChatId, std::move(options));
  const Message answer = co_await std::move(posting);
  if (!guard.current()) co_return;
  // Uses find(), so a chat whose history is not held does not get a list with just this one
  // message. The chat row is updated either way.
  auto target = messages.find(targetChatId);
  if (target != messages.end() && !entryIn(*target, answer.id)) _insertMessage(*target, answer);
  _touchChat(answer);
  notify(Change::History | Change::ChatRow | Change::Chats, targetChatId);
}

// Forwards one message at a time, which keeps their order. The first failure throws and ends the
// rest, while those already forwarded stay.
QCoro::Task<> AppState::keepInSaved(QList<Message> list) {
  const auto still = guard();
  const Chat saved = co_await openSaved();
  for (const Message& m : list) {
    // The saved chat is the account's that asked.
    if (!still.current()) co_return;
    co_await forward(m, saved.id);
  }
}

// The new text is sealed before the request and the shown message changes only when the answer
// arrives, so a failed edit leaves the old text in place.
QCoro::Task<> AppState::edit(Message message, QString text) {
  const std::optional<QString> seal = _sealFor(message.chatId);
  if (seal || _mustSeal(message.chatId)) text = Seal::mustClose(seal, text);
  const auto guard = this->guard();
  QCoro::Task<Message> editing = state_send::reachable(api)->edit(message.id, std::move(text));
  const Message answer = co_await std::move(editing);
  if (guard.current()) _applyMessage(answer);
}

QCoro::Task<> AppState::deleteMessage(Message message, bool forEveryone) {
  // A staged or failed copy exists only here, so it is removed without a request, even while the
  // server is unreachable.
  if (message.id < 0) {
    removeEntry(*this, message.chatId, message.id);
    notify(Change::History, message.chatId);
    co_return;
  }
  const auto guard = this->guard();
  std::shared_ptr<Api> api = state_send::reachable(this->api);
  if (forEveryone)
    co_await api->deleteMessage(message.id);
  else
    co_await _needsNewServer(api->hideMessage(message.id));
  // Reached only if the request did not throw, so a refused deletion keeps the message.
  if (guard.current()) _removeMessage(message.chatId, message.id);
}

QCoro::Task<> AppState::react(Message message, QString emoji) {
  const auto guard = this->guard();
  QCoro::Task<Message> reacting = state_send::reachable(api)->react(message.id, std::move(emoji));
  const Message answer = co_await std::move(reacting);
  if (guard.current()) _applyMessage(answer);
}

// Stages no local copy: the message appears with the server's answer, and a failure goes to the
// caller as an exception with nothing to retry in the history.
QCoro::Task<> AppState::sendSpecial(qint64 chatId, QString kind, std::optional<qint64> replyTo, QString meta,
                                    QString text) {
  const auto guard = this->guard();
  SendOptions options;
  options.text = std::move(text);
  options.replyTo = replyTo;
  options.kind = std::move(kind);
  options.meta = std::move(meta);
  QCoro::Task<Message> posting = state_send::reachable(api)->send(chatId, std::move(options));
  const Message answer = co_await std::move(posting);
  if (!guard.current()) co_return;
  QList<Message>& list = messages[chatId];
  if (!entryIn(list, answer.id)) _insertMessage(list, answer);
  _touchChat(answer);
  sounds().sent();
  notify(Change::History | Change::ChatRow | Change::Chats, chatId);
}

// Sends the choices in the order given, for example {"choices":[0,2]}. The server answers with the
// whole message, which replaces any local counting of votes.
QCoro::Task<> AppState::votePoll(Message message, QList<int> choices) {
  const auto guard = this->guard();
  OrderedJson list = OrderedJson::array();
  for (const int c : choices)
    list.append(c);
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("choices"), std::move(list));
  QCoro::Task<QJsonValue> posting =
      state_send::reachable(api)->post(QStringLiteral("/messages/%1/vote").arg(message.id), std::move(body));
  const QJsonValue answer = co_await std::move(posting);
  if (guard.current()) _applyMessage(Message::fromJson(objectOf(answer)));
}

QCoro::Task<> AppState::closePoll(Message message) {
  const auto guard = this->guard();
  QCoro::Task<QJsonValue> posting = state_send::reachable(api)->post(
      QStringLiteral("/messages/%1/close").arg(message.id), OrderedJson::object());
  const QJsonValue answer = co_await std::move(posting);
  if (guard.current()) _applyMessage(Message::fromJson(objectOf(answer)));
}

// The answer is the whole message, and its own chatId, not the argument's, picks the chat to
// refresh.
QCoro::Task<> AppState::checkItem(Message message, int index, bool done) {
  const auto guard = this->guard();
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("index"), index);
  body.insert(QStringLiteral("done"), done);
  QCoro::Task<QJsonValue> posting =
      state_send::reachable(api)->post(QStringLiteral("/messages/%1/check").arg(message.id), std::move(body));
  const QJsonValue answer = co_await std::move(posting);
  if (!guard.current()) co_return;
  const Message applied = Message::fromJson(objectOf(answer));
  _applyMessage(applied);
  const Chat* chat = chatById(applied.chatId);
  // The chat row needs repainting only when the ticked message is the one it previews.
  const bool last = chat && chat->lastMessage && chat->lastMessage->id == applied.id;
  notify(last ? Change::History | Change::ChatRow : Changes(Change::History), applied.chatId);
}

}  // namespace lk
