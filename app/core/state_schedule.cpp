// AppState: messages handed to the server now and sent by it later.

#include <QDebug>

#include "core/api.h"
#include "core/seal.h"
#include "core/state.h"

namespace lk {

namespace {

// Creates, moves, deletes and releases messages that the server holds for later, and keeps a list
// of them per chat. Each change is sent to the server first, and then loadScheduled() fetches the
// chat's whole list again, so the local copy is not edited by hand. A guard taken before the wait
// tells whether AppState may still be touched afterwards. Errors from a change reach the caller,
// while errors from the reload are only logged.
const QString kNoFilesHere = QStringLiteral("files cannot be scheduled in this chat");

}  // namespace

QCoro::Task<> AppState::loadScheduled(qint64 chatId) {
  const auto guard = this->guard();
  try {
    std::shared_ptr<Api> client = state_send::reachable(api);
    const QJsonArray answer = co_await client->scheduledList(chatId);
    QList<Scheduled> list;
    for (const QJsonValue& item : answer) {
      // One item that is not an object rejects the whole answer, and the list already held stays
      // as it was.
      if (!item.isObject()) throw JsonTypeError(QStringLiteral("expected a list of objects"));
      list.append(Scheduled::fromJson(item.toObject()));
    }
    if (!guard.current()) co_return;
    // An empty answer for a chat with no entry changes nothing, so nobody is notified. If there
    // was an entry, the empty list replaces it and the notice goes out, so the last removed item
    // disappears.
    if (list.isEmpty() && !scheduled.contains(chatId)) co_return;
    scheduled.insert(chatId, std::move(list));
    notify(Change::Scheduled, chatId);
  } catch (...) {
    qWarning().noquote() << "scheduled: " << describeException(std::current_exception());
  }
}

QList<Scheduled> AppState::scheduledOf(qint64 chatId) const {
  return scheduled.value(chatId);
}

QCoro::Task<> AppState::scheduleText(qint64 chatId, QString text, QDateTime sendAt,
                                     std::optional<qint64> replyTo) {
  const std::optional<QString> seal = _sealFor(chatId);
  // The second condition sends text through mustClose() even when no seal is at hand, so a chat
  // that requires sealing does not fall through to the plain path.
  if (seal || _mustSeal(chatId)) text = Seal::mustClose(seal, text);
  OrderedJson fields = OrderedJson::object();
  fields.insert(QStringLiteral("text"), text);
  fields.insert(QStringLiteral("reply_to"), replyTo);
  QCoro::Task<QJsonObject> posting =
      state_send::reachable(api)->schedule(chatId, std::move(fields), sendAt.toMSecsSinceEpoch());
  const auto still = guard();
  co_await std::move(posting);
  if (!still.alive()) co_return;
  co_await loadScheduled(chatId);
}

QCoro::Task<> AppState::scheduleFiles(qint64 chatId, QStringList paths, QDateTime sendAt,
                                      std::optional<qint64> replyTo, QString text, QString meta) {
  // Scheduled files would travel in clear.
  if (_sealFor(chatId) || _mustSeal(chatId)) throw ApiException(0, kNoFilesHere);
  // Held for the whole loop, so uploads and the posts that name their file ids go to the same
  // server even if api is replaced in between.
  std::shared_ptr<Api> client = state_send::reachable(api);
  const qint64 at = sendAt.toMSecsSinceEpoch();
  const auto still = guard();
  for (qsizetype i = 0; i < paths.size(); ++i) {
    QCoro::Task<FileRef> uploading = client->upload(paths[i]);
    const FileRef file = co_await std::move(uploading);
    OrderedJson fields = OrderedJson::object();
    // Only the first file carries the text and the reply. With three paths, index 0 gets both, and
    // 1 and 2 get an empty text and no reply.
    fields.insert(QStringLiteral("text"), i == 0 ? text : QString());
    fields.insert(QStringLiteral("reply_to"), i == 0 ? replyTo : std::nullopt);
    fields.insert(QStringLiteral("file_id"), file.id);
    if (!meta.isEmpty()) fields.insert(QStringLiteral("meta"), meta);
    QCoro::Task<QJsonObject> posting = client->schedule(chatId, std::move(fields), at);
    co_await std::move(posting);
  }
  if (!still.alive()) co_return;
  co_await loadScheduled(chatId);
}

QCoro::Task<> AppState::rescheduleMessage(Scheduled item, QDateTime sendAt) {
  const auto still = guard();
  co_await state_send::reachable(api)->reschedule(item.id, sendAt.toMSecsSinceEpoch());
  // The object may have been destroyed during the wait, so this check comes before any member is
  // used. The item was taken by value and is still valid here.
  if (!still.alive()) co_return;
  co_await loadScheduled(item.chatId);
}

QCoro::Task<> AppState::deleteScheduledMessage(Scheduled item) {
  const auto still = guard();
  co_await state_send::reachable(api)->deleteScheduled(item.id);
  if (!still.alive()) co_return;
  co_await loadScheduled(item.chatId);
}

QCoro::Task<> AppState::sendScheduledNow(Scheduled item) {
  const auto still = guard();
  co_await state_send::reachable(api)->sendScheduledNow(item.id);
  if (!still.alive()) co_return;
  co_await loadScheduled(item.chatId);
}

}  // namespace lk
