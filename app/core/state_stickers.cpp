// AppState's stickers, sticker sets and GIFs: the server's collections, the
// sends of stickers and GIFs, and the local recent and favourite lists.

#include "core/state_stickers.h"

#include "base/clock.h"
#include "core/api.h"
#include "core/msg_sound.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>

namespace lk {

namespace state_stickers {

namespace {

// Text of any value; missing and null give the empty text.
QString textOrEmpty(const QJsonValue& value) {
  return value.isNull() || value.isUndefined() ? QString() : models::textOf(value);
}

// Throws on anything but a list. The readers run before the assignment in their callers, so a
// malformed answer leaves the old collection in place.
QJsonArray listOf(const QJsonValue& answer) {
  if (!answer.isArray()) throw JsonTypeError(QStringLiteral("expected a list"));
  return answer.toArray();
}

}  // namespace

// Keeps the server's order and skips items that are not objects, so one bad item does not cost the
// whole list.
QList<SavedSticker> readStickers(const QJsonValue& answer) {
  QList<SavedSticker> out;
  for (const QJsonValue& item : listOf(answer)) {
    if (!item.isObject()) continue;
    const QJsonObject o = item.toObject();
    SavedSticker s;
    s.id = models::_i(o.value(QLatin1String("id")));
    s.file = FileRef::fromJson(o.value(QLatin1String("file")).toObject());
    s.packId = textOrEmpty(o.value(QLatin1String("pack_id")));
    s.pack = textOrEmpty(o.value(QLatin1String("pack")));
    s.emoji = textOrEmpty(o.value(QLatin1String("emoji")));
    s.fav = models::_i(o.value(QLatin1String("fav")));
    out.append(std::move(s));
  }
  return out;
}

// Keyed by pack_id: if an id comes twice the later item wins, and items without an id share the
// empty key.
QHash<QString, StickerSetState> readStickerSets(const QJsonValue& answer) {
  QHash<QString, StickerSetState> out;
  for (const QJsonValue& item : listOf(answer)) {
    if (!item.isObject()) continue;
    const QJsonObject o = item.toObject();
    StickerSetState state;
    state.position = models::_i(o.value(QLatin1String("position")));
    // Only the JSON value true archives; the text "true" does not.
    state.archived = o.value(QLatin1String("archived")) == QJsonValue(true);
    out.insert(textOrEmpty(o.value(QLatin1String("pack_id"))), state);
  }
  return out;
}

QList<SavedGif> readGifs(const QJsonValue& answer) {
  QList<SavedGif> out;
  for (const QJsonValue& item : listOf(answer)) {
    if (!item.isObject()) continue;
    const QJsonObject o = item.toObject();
    SavedGif g;
    g.id = models::_i(o.value(QLatin1String("id")));
    g.file = FileRef::fromJson(o.value(QLatin1String("file")).toObject());
    out.append(std::move(g));
  }
  return out;
}

// Splitting an empty text gives one empty item, so the empties are removed: "" yields an empty
// list and "a\n\nb" yields a and b. Items must not contain a line break themselves, as it is the
// separator.
QStringList splitList(const QString& text) {
  QStringList out = text.split(QLatin1Char('\n'));
  out.removeAll(QString());
  return out;
}

// Using a key again moves it to the front instead of adding it twice, and the oldest entries fall
// off the end.
QStringList withRecent(QStringList list, const QString& key) {
  list = withFront(std::move(list), key, true);
  // Cut only when too long, because resize() on a shorter list would pad it with empty texts.
  if (list.size() > kRecentLimit) list.resize(kRecentLimit);
  return list;
}

// Removes the first match, then puts the item in front if asked. For a, b, c and the item b, front
// true gives b, a, c, and false gives a, c. An absent item with front false leaves the list as it
// was.
QStringList withFront(QStringList list, const QString& item, bool front) {
  const qsizetype at = list.indexOf(item);
  if (at >= 0) list.removeAt(at);
  if (front) list.prepend(item);
  return list;
}

// Server, user and asset all go into the key, since a file id means something only where it was
// uploaded. Server "s", user 7 and "cats/1.webp" give "sticker.s#7.cats/1.webp".
QString uploadedKey(const QString& server, qint64 userId, const QString& assetPath) {
  return QLatin1String("sticker.") + server + QLatin1Char('#') + QString::number(userId) + QLatin1Char('.') +
         assetPath;
}

}  // namespace state_stickers

using namespace state_stickers;

namespace {

constexpr char kNotSignedIn[] = "not signed in";
constexpr char kNoAsset[] = "this sticker is not in the app";

// A slash is encoded too, so a set id stays one segment of the path: "a/b" becomes "a%2Fb". The
// characters in the second argument are left as they are.
QString encodeComponent(const QString& text) {
  return QString::fromLatin1(QUrl::toPercentEncoding(text, "!~*'()"));
}

OrderedJson textList(const QStringList& items) {
  OrderedJson out = OrderedJson::array();
  for (const QString& item : items)
    out.append(item);
  return out;
}

SendOptions stickerOptions(qint64 fileId, std::optional<qint64> replyTo) {
  SendOptions options;
  options.replyTo = replyTo;
  options.fileId = fileId;
  options.kind = QStringLiteral("sticker");
  return options;
}

// A refusal of the message for its file, as opposed to no answer at all.
bool refusedFile(const ApiException& e) {
  // 404 counts as a refusal. Code 0, which the app uses for its own errors such as an unreachable
  // server, and 500 do not.
  return e.code() >= 400 && e.code() < 500;
}

}  // namespace

// ---------------------------------------------------------------------------
// The server's collections

QCoro::Task<> AppState::loadStickers() {
  // This guard serves the last step, while the one below decides about the answer. The sets are
  // requested even when the sticker list failed to load.
  const auto still = guard();
  if (api) {
    const auto client = api;
    const auto g = guard();
    try {
      const QJsonValue answer = co_await client->get(QStringLiteral("/stickers"));
      if (g.current()) {
        stickers = readStickers(answer);
        notify(Change::Stickers);
      }
    } catch (...) {
      // A background reload: the old list stays.
    }
  }
  if (still.alive()) co_await loadStickerSets();
}

// Like loadGifs(), a background load: without a client it does nothing, and a failure is logged
// while the old data stays. The editing methods further down let their errors reach the caller
// instead.
QCoro::Task<> AppState::loadStickerSets() {
  if (!api) co_return;
  const auto client = api;
  const auto g = guard();
  try {
    const QJsonValue answer = co_await client->get(QStringLiteral("/stickers/sets"));
    if (!g.current()) co_return;
    stickerSets = readStickerSets(answer);
    notify(Change::Stickers);
  } catch (...) {
    logFailure(QStringLiteral("sticker sets"));
  }
}

QCoro::Task<> AppState::loadGifs() {
  if (!api) co_return;
  const auto client = api;
  const auto g = guard();
  try {
    const QJsonValue answer = co_await client->get(QStringLiteral("/gifs"));
    if (!g.current()) co_return;
    gifs = readGifs(answer);
    notify(Change::Stickers);
  } catch (...) {
    logFailure(QStringLiteral("gifs"));
  }
}

// The server answers with the whole collection, which replaces the local one, so nothing is added
// here by guesswork. The other editing methods work the same way.
QCoro::Task<> AppState::addSticker(qint64 fileId) {
  const auto client = _needApi();
  const auto g = guard();
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("file_id"), fileId);
  const QJsonValue answer = co_await client->post(QStringLiteral("/stickers"), std::move(body));
  if (!g.current()) co_return;
  stickers = readStickers(answer);
  notify(Change::Stickers);
}

// Takes the id of the saved entry, not the file id that addSticker() takes.
QCoro::Task<> AppState::removeSticker(qint64 stickerId) {
  const auto client = _needApi();
  const auto g = guard();
  const QJsonValue answer = co_await client->del(QLatin1String("/stickers/") + QString::number(stickerId));
  if (!g.current()) co_return;
  stickers = readStickers(answer);
  notify(Change::Stickers);
}

QCoro::Task<> AppState::removeStickerPack(QString packId) {
  const auto client = _needApi();
  // The HTTP stack takes "." and ".." for steps up the path, encoded or not:
  // such an id would remove elsewhere, so it is refused here.
  if (packId == QLatin1String(".") || packId == QLatin1String(".."))
    throw ApiException(400, QStringLiteral("invalid set id"));
  const auto g = guard();
  const QJsonValue answer = co_await client->del(QLatin1String("/stickers/pack/") + encodeComponent(packId));
  if (!g.current()) co_return;
  stickers = readStickers(answer);
  notify(Change::Stickers);
}

// Wrapped in _needsNewServer(), as are the import, archive and order calls, so a server that lacks
// the endpoint is reported as needing an update.
QCoro::Task<> AppState::favSticker(qint64 stickerId, bool on) {
  const auto client = _needApi();
  const auto g = guard();
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("on"), on);
  const QJsonValue answer = co_await _needsNewServer(client->post(
      QLatin1String("/stickers/") + QString::number(stickerId) + QLatin1String("/fav"), std::move(body)));
  if (!g.current()) co_return;
  stickers = readStickers(answer);
  notify(Change::Stickers);
}

QCoro::Task<AppState::StickerImport> AppState::importStickers(QString link) {
  const auto client = _needApi();
  const auto g = guard();
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("link"), link.trimmed());
  const QJsonValue answer =
      co_await _needsNewServer(client->post(QStringLiteral("/stickers/import"), std::move(body)));
  // An answer that is not an object becomes an empty one, and readStickers() below then throws
  // because its list is missing.
  const QJsonObject o = answer.toObject();
  StickerImport result;
  result.added = models::_i(o.value(QLatin1String("added")));
  result.skipped = models::_i(o.value(QLatin1String("skipped")));
  const QJsonValue title = o.value(QLatin1String("title"));
  result.title = title.isString() ? title.toString() : QString();
  // After an account change the list is left alone, but the counts and title are still returned to
  // the caller.
  if (g.current()) {
    stickers = readStickers(o.value(QLatin1String("stickers")));
    notify(Change::Stickers);
  }
  co_return result;
}

QCoro::Task<> AppState::archiveStickerSets(QStringList packIds, bool on) {
  const auto client = _needApi();
  const auto g = guard();
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("pack_ids"), textList(packIds));
  body.insert(QStringLiteral("on"), on);
  const QJsonValue answer =
      co_await _needsNewServer(client->post(QStringLiteral("/stickers/sets/archive"), std::move(body)));
  if (!g.current()) co_return;
  stickerSets = readStickerSets(answer);
  notify(Change::Stickers);
}

// The position of each id in the list carries the order, so textList() must keep it. The positions
// shown afterwards come from the answer.
QCoro::Task<> AppState::orderStickerSets(QStringList packIds) {
  const auto client = _needApi();
  const auto g = guard();
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("order"), textList(packIds));
  const QJsonValue answer =
      co_await _needsNewServer(client->put(QStringLiteral("/stickers/sets"), std::move(body)));
  if (!g.current()) co_return;
  stickerSets = readStickerSets(answer);
  notify(Change::Stickers);
}

QCoro::Task<> AppState::saveGif(qint64 fileId) {
  const auto client = _needApi();
  const auto g = guard();
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("file_id"), fileId);
  const QJsonValue answer = co_await client->post(QStringLiteral("/gifs"), std::move(body));
  if (!g.current()) co_return;
  gifs = readGifs(answer);
  notify(Change::Stickers);
}

QCoro::Task<> AppState::removeGif(qint64 gifId) {
  const auto client = _needApi();
  const auto g = guard();
  const QJsonValue answer = co_await client->del(QLatin1String("/gifs/") + QString::number(gifId));
  if (!g.current()) co_return;
  gifs = readGifs(answer);
  notify(Change::Stickers);
}

// ---------------------------------------------------------------------------
// Sending

// Posts a sticker or GIF message through `client` and places the answer
// while `still`, taken when the caller started, is current.
QCoro::Task<> AppState::_postMedia(std::shared_ptr<Api> client, StaleGuard still, qint64 chatId,
                                   SendOptions options) {
  // Matters for sendPackSticker(), which waits for an upload first: if the account changed by
  // then, nothing is posted.
  if (still.stale()) co_return;
  const Message sent = co_await client->send(chatId, std::move(options));
  if (still.stale()) co_return;
  // operator[] creates the list for a chat whose messages are not held yet.
  QList<Message>& list = messages[chatId];
  const bool known =
      std::any_of(list.cbegin(), list.cend(), [&](const Message& m) { return m.id == sent.id; });
  // The same id may have been added while the request ran; inserting it again would show the
  // message twice.
  if (!known) _insertMessage(list, sent);
  _touchChat(sent);
  sounds().sent();
  notify(Change::History | Change::ChatRow | Change::Chats, chatId);
}

QCoro::Task<> AppState::sendSticker(qint64 chatId, qint64 fileId, std::optional<qint64> replyTo) {
  // The client and guard are taken together before the first wait, so both belong to the same
  // account.
  const auto client = _needApi();
  const auto still = guard();
  co_await _postMedia(client, still, chatId, stickerOptions(fileId, replyTo));
}

// Unlike stickerOptions(), this leaves the kind unset.
QCoro::Task<> AppState::sendGif(qint64 chatId, FileRef file, std::optional<qint64> replyTo) {
  SendOptions options;
  options.replyTo = replyTo;
  options.fileId = file.id;
  const auto client = _needApi();
  const auto still = guard();
  co_await _postMedia(client, still, chatId, std::move(options));
}

QCoro::Task<> AppState::sendPackSticker(qint64 chatId, QString assetPath, std::optional<qint64> replyTo) {
  const auto client = _needApi();
  const auto self = me();
  if (!self) throw ApiException(0, QLatin1String(kNotSignedIn));
  const auto still = guard();
  const QString key = uploadedKey(client->address(), self->id, assetPath);

  // 0 stands for no remembered upload. With an id present the sticker is posted without uploading
  // again, and the method ends there if that works.
  if (const qint64 remembered = pref<qint64>(key, 0); remembered != 0) {
    try {
      co_await _postMedia(client, still, chatId, stickerOptions(remembered, replyTo));
      co_return;
    } catch (const ApiException& e) {
      // Only a refusal of the file uploads anew: after no answer the server
      // may have posted it already.
      if (!refusedFile(e)) throw;
    }
    // Reached only after the remembered file was refused; the upload below then replaces the
    // remembered id.
    if (!still.alive()) co_return;
  }

  QFile asset(kAssetRoot + assetPath);
  if (!asset.open(QIODevice::ReadOnly)) throw ApiException(0, QLatin1String(kNoAsset));
  UploadOptions upload;
  upload.bytes = asset.readAll();
  // Keeps the part after the last slash: "cats/1.webp" is uploaded as "1.webp".
  upload.name = assetPath.section(QLatin1Char('/'), -1);
  const FileRef file = co_await client->upload(QString(), std::move(upload));
  if (!still.alive()) co_return;
  // The file stays remembered for the server and user it was uploaded for.
  co_await setPref(key, QVariant::fromValue(file.id));
  if (!still.alive()) co_return;
  // Posted after the id is stored, so if this fails the next try can reuse the upload.
  co_await _postMedia(client, still, chatId, stickerOptions(file.id, replyTo));
}

// ---------------------------------------------------------------------------
// Local lists

QCoro::Task<> AppState::stickerUsed(QString key, QString packId) {
  const auto still = guard();
  // The whole list is rewritten as one text. The time of use is a separate entry per set and is
  // skipped for a sticker without a set id.
  co_await setPref(kRecentKey, withRecent(recentStickers(), key).join(QLatin1Char('\n')));
  if (!still.alive() || packId.isEmpty()) co_return;
  co_await setPref(kUsedPrefix + packId, QVariant::fromValue(clock::now()));
}

QStringList AppState::recentStickers() const {
  return splitList(pref<QString>(kRecentKey, QString()));
}

// A key that is not in the list leaves its contents unchanged.
QCoro::Task<> AppState::forgetRecentSticker(QString key) {
  co_await setPref(kRecentKey, withFront(recentStickers(), key, false).join(QLatin1Char('\n')));
}

QStringList AppState::favAssets() const {
  return splitList(pref<QString>(kFavAssetsKey, QString()));
}

// Marking an asset that is already a favourite moves it to the front without a duplicate: a, b
// with b on gives b, a, and with b off gives a.
QCoro::Task<> AppState::favAsset(QString assetPath, bool on) {
  co_await setPref(kFavAssetsKey, withFront(favAssets(), assetPath, on).join(QLatin1Char('\n')));
}

}  // namespace lk
