// The server operations of Api: one typed method per endpoint the app uses in
// more than one place.

#include "core/api.h"

#include <cmath>
#include <limits>

namespace lk {

namespace {

// Decimal text of a number for use in a path. Digits and a minus sign need no encoding, so the
// page limit and the update cursor go through it too.
QString id(qint64 value) {
  return QString::number(value);
}

// Without the check toObject() would quietly turn a list, a null or a missing key into an empty
// object, and the failure would show up later as missing fields.
QJsonObject objectOf(const QJsonValue& value) {
  if (!value.isObject()) throw JsonTypeError(QStringLiteral("expected an object"));
  return value.toObject();
}

// One item that is not an object fails the whole list; an empty array gives an empty list.
QList<QJsonObject> objectsOf(const QJsonValue& value) {
  if (!value.isArray()) throw JsonTypeError(QStringLiteral("expected a list"));
  QList<QJsonObject> out;
  for (const QJsonValue& item : value.toArray())
    out.append(objectOf(item));
  return out;
}

// A missing key reads as undefined and a null is no string either, so both throw with the key
// named. An empty text passes.
QString textOf(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  if (!value.isString()) throw JsonTypeError(QLatin1String("\"") + key + QLatin1String("\" is not a text"));
  return value.toString();
}

// A JSON number truncated toward zero, saturating at the integer range.
qint64 truncated(const QJsonValue& value, const QString& key) {
  if (!value.isDouble()) throw JsonTypeError(QLatin1String("\"") + key + QLatin1String("\" is not a number"));
  const double d = value.toDouble();
  if (std::isnan(d)) throw JsonTypeError(QLatin1String("\"") + key + QLatin1String("\" is not a number"));
  // The minimum doubles as the mark for "no exact integer". Going through toInteger keeps digits a
  // double would lose: 9007199254740993 stays as it is, while d holds 9007199254740992. A real
  // minimum falls through and is returned by the lower bound check.
  const qint64 exact = value.toInteger(std::numeric_limits<qint64>::min());
  if (exact != std::numeric_limits<qint64>::min()) return exact;
  // Converting a double outside the integer range is undefined in C++, so both ends are cut off
  // first: 1e19 gives the maximum, while 2.9 goes on to become 2 and -2.9 becomes -2.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<qint64>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<qint64>::min();
  return qint64(std::trunc(d));
}

// Order and duplicates are kept as the caller gave them.
OrderedJson idList(const QList<qint64>& ids) {
  OrderedJson list = OrderedJson::array();
  for (const qint64 v : ids)
    list.append(v);
  return list;
}

// Ends the recursion of the template below when no pair is left; body() without arguments lands
// here at once.
void addFields(OrderedJson&) {}

// Takes one key and value off the front and recurses on the rest. Arguments must come in pairs: a
// lone key at the end matches no overload and does not compile.
template <typename V, typename... Rest>
void addFields(OrderedJson& object, const char* key, V&& value, Rest&&... rest) {
  object.insert(QString::fromLatin1(key), OrderedJson(std::forward<V>(value)));
  addFields(object, std::forward<Rest>(rest)...);
}

// An object of key, value, key, value… in that order.
template <typename... Args>
OrderedJson body(Args&&... args) {
  OrderedJson object = OrderedJson::object();
  addFields(object, std::forward<Args>(args)...);
  return object;
}

}  // namespace

// The answer has to be the user object itself, not one wrapped under a "user" key as login() reads
// it.
QCoro::Task<User> Api::me() {
  co_return User::fromJson(objectOf(co_await get(QStringLiteral("/me"))));
}

// The fields go out as the caller built them; the user returned is read from the server's answer,
// not merged from them here.
QCoro::Task<User> Api::updateMe(OrderedJson fields) {
  co_return User::fromJson(objectOf(co_await patch(QStringLiteral("/me"), std::move(fields))));
}

QCoro::Task<User> Api::user(qint64 userId) {
  co_return User::fromJson(objectOf(co_await get(QLatin1String("/users/") + id(userId))));
}

// The text is typed freely, so it has to be encoded: a bare "&" or "#" in it would cut the query
// short.
QCoro::Task<QList<User>> Api::searchUsers(QString query) {
  co_return models::listOf<User>(co_await get(QLatin1String("/users?q=") + api::encodeQuery(query)));
}

// One request serves both directions, with the new state in "on".
QCoro::Task<User> Api::setFavorite(qint64 userId, bool on) {
  const auto answer =
      co_await post(QLatin1String("/users/") + id(userId) + QLatin1String("/favorite"), body("on", on));
  co_return User::fromJson(objectOf(answer));
}

QCoro::Task<QList<User>> Api::blocks() {
  co_return models::listOf<User>(co_await get(QStringLiteral("/blocks")));
}

// No coroutine of its own: it hands on the task of post(), so the answer reaches the caller
// unchecked. Blocking names the user in the body, unblock() in the path.
QCoro::Task<QJsonValue> Api::block(qint64 userId) {
  return post(QStringLiteral("/blocks"), body("user_id", userId));
}

QCoro::Task<QJsonValue> Api::unblock(qint64 userId) {
  return del(QLatin1String("/blocks/") + id(userId));
}

QCoro::Task<QList<Chat>> Api::chats() {
  co_return models::listOf<Chat>(co_await get(QStringLiteral("/chats")));
}

// Expects {"chat": {…}, "members": […]}. The chat is read first, as braces evaluate left to right,
// so a missing "chat" throws before the members are looked at.
QCoro::Task<ChatDetails> Api::chatDetails(qint64 chatId) {
  const QJsonObject answer = objectOf(co_await get(QLatin1String("/chats/") + id(chatId)));
  co_return ChatDetails{Chat::fromJson(objectOf(answer.value(QLatin1String("chat")))),
                        models::listOf<Member>(answer.value(QLatin1String("members")))};
}

QCoro::Task<Chat> Api::updateChat(qint64 chatId, OrderedJson fields) {
  co_return Chat::fromJson(
      objectOf(co_await patch(QLatin1String("/chats/") + id(chatId), std::move(fields))));
}

QCoro::Task<Chat> Api::openPrivate(qint64 userId) {
  co_return Chat::fromJson(
      objectOf(co_await post(QStringLiteral("/chats/private"), body("user_id", userId))));
}

QCoro::Task<Chat> Api::openSaved() {
  co_return Chat::fromJson(objectOf(co_await post(QStringLiteral("/chats/saved"))));
}

QCoro::Task<Chat> Api::createGroup(QString title, QList<qint64> memberIds, bool broadcast) {
  OrderedJson request = body("title", title, "members", idList(memberIds));
  // Sent only when true: a plain group of users 4 and 9 goes out with just "title" and "members":
  // [4, 9].
  if (broadcast) request.insert(QStringLiteral("broadcast"), true);
  co_return Chat::fromJson(objectOf(co_await post(QStringLiteral("/chats/group"), std::move(request))));
}

// The ids go under "users" here, but under "members" in createGroup(); the two keys are not
// interchangeable.
QCoro::Task<QJsonValue> Api::addMembers(qint64 chatId, QList<qint64> userIds) {
  return post(QLatin1String("/chats/") + id(chatId) + QLatin1String("/members"),
              body("users", idList(userIds)));
}

// Removes exactly the member passed in; nothing here fills in the signed-in account, so the caller
// must give its id to leave.
QCoro::Task<QJsonValue> Api::leave(qint64 chatId, qint64 userId) {
  return del(QLatin1String("/chats/") + id(chatId) + QLatin1String("/members/") + id(userId));
}

QCoro::Task<QJsonValue> Api::deleteChat(qint64 chatId) {
  return del(QLatin1String("/chats/") + id(chatId));
}

// Posts to an address below the chat, whereas deleteChat() sends a DELETE to the chat itself.
QCoro::Task<QJsonValue> Api::clearHistory(qint64 chatId) {
  return post(QLatin1String("/chats/") + id(chatId) + QLatin1String("/clear"));
}

QCoro::Task<QJsonValue> Api::typing(qint64 chatId) {
  return post(QLatin1String("/chats/") + id(chatId) + QLatin1String("/typing"));
}

QCoro::Task<QJsonValue> Api::markRead(qint64 chatId, qint64 messageId) {
  return post(QLatin1String("/chats/") + id(chatId) + QLatin1String("/read"), body("message_id", messageId));
}

// Chat 7 with limit 50 and before 1200 asks for /chats/7/messages?limit=50&before=1200. Without a
// value "before" is left out altogether; a 0 would still be sent.
QCoro::Task<QList<Message>> Api::messages(qint64 chatId, int limit, std::optional<qint64> before) {
  QString path = QLatin1String("/chats/") + id(chatId) + QLatin1String("/messages?limit=") + id(limit);
  if (before) path += QLatin1String("&before=") + id(*before);
  // A large page is read into messages on the decoding thread when it may.
  auto built = std::make_shared<std::optional<QList<Message>>>();
  // Holds the result slot by shared pointer, so the slot lives as long as this step does, even if
  // the coroutine's frame is gone by then.
  Aside build = [built](const QJsonValue& value) {
    try {
      *built = models::listOf<Message>(value);
    } catch (...) {
      return false;  // read again here, where the failure is thrown
    }
    return true;
  };
  const QJsonValue value = co_await _get(std::move(path), std::move(build));
  // Look at the slot only after the await, since the step may write it from another thread. It is
  // still empty when the step did not run or threw; then the list is built here from the same
  // value.
  if (*built) co_return std::move(**built);
  co_return models::listOf<Message>(value);
}

QCoro::Task<Message> Api::send(qint64 chatId, SendOptions options) {
  // These four keys are in every request, whatever they hold.
  OrderedJson request = body("text", options.text, "reply_to", options.replyTo, "file_id", options.fileId,
                             "fwd_from", options.fwdFrom);
  // From here on a key is added only when it carries something, so a plain text goes out with the
  // four keys above. A duration of 0 counts as none, and "silent" is never sent as false.
  if (options.kind) request.insert(QStringLiteral("kind"), *options.kind);
  if (options.duration > 0) request.insert(QStringLiteral("duration"), options.duration);
  if (!options.waveform.isEmpty()) request.insert(QStringLiteral("waveform"), options.waveform);
  if (!options.meta.isEmpty()) request.insert(QStringLiteral("meta"), options.meta);
  if (!options.flockId.isEmpty()) request.insert(QStringLiteral("flock_id"), options.flockId);
  if (options.silent) request.insert(QStringLiteral("silent"), true);
  const auto answer =
      co_await post(QLatin1String("/chats/") + id(chatId) + QLatin1String("/messages"), std::move(request));
  co_return Message::fromJson(objectOf(answer));
}

// The message id alone is the address, without the chat. Only the text is sent.
QCoro::Task<Message> Api::edit(qint64 messageId, QString text) {
  co_return Message::fromJson(
      objectOf(co_await patch(QLatin1String("/messages/") + id(messageId), body("text", text))));
}

// The answer is read as a full Message, not as a single reaction.
QCoro::Task<Message> Api::react(qint64 messageId, QString emoji) {
  const auto answer = co_await post(QLatin1String("/messages/") + id(messageId) + QLatin1String("/reactions"),
                                    body("emoji", emoji));
  co_return Message::fromJson(objectOf(answer));
}

QCoro::Task<QJsonValue> Api::deleteMessage(qint64 messageId) {
  return del(QLatin1String("/messages/") + id(messageId));
}

QCoro::Task<QJsonValue> Api::hideMessage(qint64 messageId) {
  return post(QLatin1String("/messages/") + id(messageId) + QLatin1String("/hide"));
}

// Without a chat the "chat_id" parameter is left out and the search is not tied to one.
QCoro::Task<QList<Message>> Api::search(QString query, std::optional<qint64> chatId) {
  QString path = QLatin1String("/search?q=") + api::encodeQuery(query);
  if (chatId) path += QLatin1String("&chat_id=") + id(*chatId);
  co_return models::listOf<Message>(co_await get(path));
}

QCoro::Task<QJsonArray> Api::scheduledList(qint64 chatId) {
  const auto answer = co_await get(QLatin1String("/chats/") + id(chatId) + QLatin1String("/scheduled"));
  // Only the outer list is checked; unlike with objectsOf(), the items reach the caller as they
  // came.
  if (!answer.isArray()) throw JsonTypeError(QStringLiteral("expected a list"));
  co_return answer.toArray();
}

// Adds the time to the caller's fields. It is passed on as given: no unit is converted and a time
// in the past is not refused here.
QCoro::Task<QJsonObject> Api::schedule(qint64 chatId, OrderedJson fields, qint64 sendAt) {
  fields.insert(QStringLiteral("send_at"), sendAt);
  co_return objectOf(
      co_await post(QLatin1String("/chats/") + id(chatId) + QLatin1String("/scheduled"), std::move(fields)));
}

// Takes the id of the scheduled entry, not of a chat, and changes nothing but its time.
QCoro::Task<QJsonValue> Api::reschedule(qint64 scheduledId, qint64 sendAt) {
  return patch(QLatin1String("/scheduled/") + id(scheduledId), body("send_at", sendAt));
}

QCoro::Task<QJsonValue> Api::sendScheduledNow(qint64 scheduledId) {
  return post(QLatin1String("/scheduled/") + id(scheduledId) + QLatin1String("/send"));
}

QCoro::Task<QJsonValue> Api::deleteScheduled(qint64 scheduledId) {
  return del(QLatin1String("/scheduled/") + id(scheduledId));
}

QCoro::Task<QList<QJsonObject>> Api::folders() {
  co_return objectsOf(co_await get(QStringLiteral("/folders")));
}

QCoro::Task<QJsonValue> Api::saveFolder(OrderedJson folderJson) {
  // Read before folderJson is moved into a request, as is the path below; after the move the id
  // could no longer be relied on.
  const OrderedJson folderId = folderJson.value(QStringLiteral("id"));
  // A null id means a folder the server does not know yet: it is created with POST. With an id the
  // folder is changed with PATCH, and the id stays in the body as well.
  if (folderId.isNull()) return post(QStringLiteral("/folders"), std::move(folderJson));
  // The id may be held as text or as a number: "12" and 12 both lead to /folders/12.
  const QString path =
      QLatin1String("/folders/") +
      (folderId.type() == OrderedJson::Type::String ? folderId.toString() : id(folderId.toInteger()));
  return patch(path, std::move(folderJson));
}

QCoro::Task<QJsonValue> Api::deleteFolder(qint64 folderId) {
  return del(QLatin1String("/folders/") + id(folderId));
}

QCoro::Task<QList<QJsonObject>> Api::sessions() {
  co_return objectsOf(co_await get(QStringLiteral("/sessions")));
}

QCoro::Task<QJsonValue> Api::endSession(qint64 sessionId) {
  return del(QLatin1String("/sessions/") + id(sessionId));
}

// The same address as endSession() but with no id, so a lost id there would change the meaning of
// the request.
QCoro::Task<QJsonValue> Api::endOtherSessions() {
  return del(QStringLiteral("/sessions"));
}

QCoro::Task<QJsonObject> Api::privacy() {
  co_return objectOf(co_await get(QStringLiteral("/me/privacy")));
}

// Only what is given is sent, so an absent value is not mentioned to the server. With neither
// given an empty object still goes out, and its answer is returned.
QCoro::Task<QJsonObject> Api::setPrivacy(std::optional<qint64> awayTtlDays,
                                         std::optional<OrderedJson> rules) {
  OrderedJson request = OrderedJson::object();
  if (rules) request.insert(QStringLiteral("rules"), *rules);
  if (awayTtlDays) request.insert(QStringLiteral("away_ttl_days"), *awayTtlDays);
  co_return objectOf(co_await patch(QStringLiteral("/me/privacy"), std::move(request)));
}

QCoro::Task<QJsonValue> Api::deleteAccount(QString password) {
  return post(QStringLiteral("/me/delete"), body("password", password));
}

QCoro::Task<DeviceTicket> Api::deviceTicket() {
  const QJsonObject answer = objectOf(co_await post(QStringLiteral("/me/device-ticket")));
  DeviceTicket ticket;
  // The lower bound is 1 rather than 0 because the value is truncated: 0.5 would become a lifetime
  // of 0. So 45.9 gives 45, while 0.5, a text or a missing key keeps the default.
  const QJsonValue expires = answer.value(QLatin1String("expires_in"));
  // Anything but a positive number keeps the default lifetime.
  if (expires.isDouble() && expires.toDouble() >= 1)
    ticket.expiresIn = truncated(expires, QStringLiteral("expires_in"));
  const QJsonValue server = answer.value(QLatin1String("server"));
  // Absent or null keeps the default server; any other value that is not a text throws.
  if (!server.isUndefined() && !server.isNull()) ticket.server = textOf(answer, QStringLiteral("server"));
  // The one required field: without it the call fails.
  ticket.ticket = textOf(answer, QStringLiteral("ticket"));
  co_return ticket;
}

QCoro::Task<LoginResult> Api::login(QString login, QString password, QString device,
                                    std::optional<QString> second) {
  OrderedJson request = body("login", login, "password", password, "device", device);
  // An empty second password is still sent; only an absent one leaves the key out.
  if (second) request.insert(QStringLiteral("second_password"), *second);
  const QJsonObject answer = objectOf(co_await post(QStringLiteral("/auth/login"), std::move(request)));
  // Both parts are required, so an answer without a token or a user throws instead of giving half
  // a login.
  co_return LoginResult{textOf(answer, QStringLiteral("token")),
                        User::fromJson(objectOf(answer.value(QLatin1String("user"))))};
}

// Six texts in a row, in another order than the body uses: swapped arguments would compile without
// a word. The device name is sent as "device".
QCoro::Task<RegisterResult> Api::registerAccount(QString deviceName, QString deviceId, QString displayName,
                                                 QString invite, QString login, QString password) {
  OrderedJson request = body("login", login, "password", password, "display_name", displayName, "invite",
                             invite, "device", deviceName, "device_id", deviceId);
  const QJsonObject answer = objectOf(co_await post(QStringLiteral("/auth/register"), std::move(request)));
  // Only a real true counts, not 1 or "true". This has to come before the user is read, as a
  // pending answer is accepted without one.
  if (answer.value(QLatin1String("pending")) == QJsonValue(true)) co_return RegisterResult{true, {}, {}};
  RegisterResult result;
  const QJsonValue token = answer.value(QLatin1String("token"));
  // The token may be missing or null even when the account is not pending, and then stays at its
  // default; the user is still required.
  if (!token.isUndefined() && !token.isNull()) result.token = textOf(answer, QStringLiteral("token"));
  result.user = User::fromJson(objectOf(answer.value(QLatin1String("user"))));
  co_return result;
}

// Only sends the request; this method itself clears no token or other local state.
QCoro::Task<QJsonValue> Api::logout() {
  return post(QStringLiteral("/auth/logout"));
}

QCoro::Task<ServerInfo> Api::serverInfo() {
  co_return ServerInfo::fromJson(objectOf(co_await get(QStringLiteral("/server"))));
}

// {"events": [], "latest": 42} gives no events, 42 and more = false. The first two keys are
// required, while "more" must be a real true to count. The cursor goes through truncated() so that
// large numbers keep every digit.
QCoro::Task<UpdatesPage> Api::updates(qint64 since) {
  const QJsonObject answer = objectOf(co_await get(QLatin1String("/updates?since=") + id(since)));
  UpdatesPage page;
  page.events = objectsOf(answer.value(QLatin1String("events")));
  page.latest = truncated(answer.value(QLatin1String("latest")), QStringLiteral("latest"));
  page.more = answer.value(QLatin1String("more")) == QJsonValue(true);
  co_return page;
}

QCoro::Task<QList<CallRecord>> Api::calls() {
  co_return models::listOf<CallRecord>(co_await get(QStringLiteral("/calls")));
}

// "video" is sent for voice calls too, as false.
QCoro::Task<QJsonObject> Api::startCall(qint64 userId, bool video) {
  co_return objectOf(co_await post(QStringLiteral("/calls"), body("user_id", userId, "video", video)));
}

QCoro::Task<QJsonValue> Api::acceptCall(qint64 callId) {
  return post(QLatin1String("/calls/") + id(callId) + QLatin1String("/accept"));
}

// The caller's data is nested whole under "data" and is not looked into here.
QCoro::Task<QJsonValue> Api::signalCall(qint64 callId, OrderedJson data) {
  return post(QLatin1String("/calls/") + id(callId) + QLatin1String("/signal"),
              body("data", std::move(data)));
}

QCoro::Task<QJsonValue> Api::endCall(qint64 callId, QString reason) {
  return post(QLatin1String("/calls/") + id(callId) + QLatin1String("/end"), body("reason", reason));
}

// Unwraps the list from the configuration object. A missing "ice_servers" throws; it does not pass
// for an empty list.
QCoro::Task<QList<QJsonObject>> Api::iceServers() {
  const QJsonObject answer = objectOf(co_await get(QStringLiteral("/calls/config")));
  co_return objectsOf(answer.value(QLatin1String("ice_servers")));
}

// The address has to be encoded whole, or its own "&" would start a new parameter of this request.
QCoro::Task<QJsonObject> Api::linkPreview(QString url) {
  co_return objectOf(co_await get(QLatin1String("/link-preview?url=") + api::encodeQuery(url)));
}

}  // namespace lk
