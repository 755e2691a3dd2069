// AppState: the server's user directory, favourite marks and profile changes.

#include <QDebug>

#include "core/api.h"
#include "core/state.h"

namespace lk {

// Loads the directory with an empty search and replaces the old one whole. A failure is only
// logged, and the directory stays as it was.
QCoro::Task<> AppState::loadDirectory() {
  const auto guard = this->guard();
  try {
    std::shared_ptr<Api> client = state_send::reachable(api);
    QList<User> found = co_await client->searchUsers(QString());
    if (!guard.current()) co_return;
    // The signed-in user is taken out of the directory, if known.
    if (const std::optional<User> self = me())
      found.removeIf([id = self->id](const User& u) { return u.id == id; });
    for (const User& entry : std::as_const(found)) {
      // A user already known takes over only the favourite mark, so the rest of the stored record
      // is not overwritten by the search result. Unknown users are inserted whole.
      auto known = users.find(entry.id);
      if (known == users.end()) known = users.insert(entry.id, entry);
      known->favorite = entry.favorite;
    }
    directory = std::move(found);
    notify(Change::Directory | Change::Users);
  } catch (...) {
    qWarning().noquote() << "directory: " << describeException(std::current_exception());
  }
}

QCoro::Task<> AppState::setFavorite(User user, bool on) {
  const auto guard = this->guard();
  // The server is asked first: if it fails, the exception reaches the caller and no local mark
  // changes.
  co_await _needsNewServer(state_send::reachable(api)->setFavorite(user.id, on));
  if (!guard.current()) co_return;
  auto known = users.find(user.id);
  if (known != users.end()) known->favorite = on;
  // The directory holds its own copies of users, so the mark is set there as well as in the users
  // map.
  for (User& entry : directory)
    if (entry.id == user.id) entry.favorite = on;
  notify(Change::Directory | Change::Users);
}

// Only the fields that are set go into the body. The local user is then replaced by the server's
// answer, not by the values sent.
QCoro::Task<> AppState::updateProfile(ProfileChange change) {
  OrderedJson fields = OrderedJson::object();
  if (change.displayName) fields.insert(QStringLiteral("display_name"), *change.displayName);
  if (change.bio) fields.insert(QStringLiteral("bio"), *change.bio);
  if (change.avatarFile) fields.insert(QStringLiteral("avatar_file"), *change.avatarFile);
  if (change.birthday) fields.insert(QStringLiteral("birthday"), *change.birthday);
  if (change.nameColor) fields.insert(QStringLiteral("name_color"), *change.nameColor);
  const auto guard = this->guard();
  QCoro::Task<User> patching = state_send::reachable(api)->updateMe(std::move(fields));
  const User answer = co_await std::move(patching);
  if (!guard.current()) co_return;
  // Accounts is reported only when the answer is about the signed-in user.
  const bool own = account && account->user.id == answer.id;
  users.insert(answer.id, answer);
  _replaceUser(answer);
  notify(own ? Change::Users | Change::Accounts : Changes(Change::Users));
}

QCoro::Task<> AppState::setContactPhoto(qint64 userId, qint64 fileId) {
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("file_id"), fileId);
  const auto guard = this->guard();
  QCoro::Task<QJsonValue> posting =
      state_send::reachable(api)->post(QStringLiteral("/users/%1/photo").arg(userId), std::move(body));
  const QJsonValue answer = co_await std::move(posting);
  // Checked before parsing and before the guard, so a malformed answer reaches the caller as an
  // error even if the state has moved on.
  if (!answer.isObject()) throw JsonTypeError(QStringLiteral("the answer is not an object"));
  const User user = User::fromJson(answer.toObject());
  if (!guard.current()) co_return;
  const bool own = account && account->user.id == user.id;
  users.insert(user.id, user);
  _replaceUser(user);
  notify(own ? Change::Users | Change::Accounts : Changes(Change::Users));
}

}  // namespace lk
