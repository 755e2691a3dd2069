// AppState: drafts of unsent texts, kept per account and chat, and typing notices.

#include <QDebug>

#include "base/clock.h"
#include "core/api.h"
#include "core/state.h"

namespace lk {

namespace {

constexpr qint64 kTypingGapSeconds = 4;

}  // namespace

QString AppState::_draftKey(qint64 chatId) const {
  return prefs::draftKey(account ? account->key() : QString(), chatId);
}

QString AppState::draftOf(qint64 chatId) const {
  // Every chat row asks: with no drafts kept, no key is made.
  if (drafts.isEmpty()) return {};
  return drafts.value(_draftKey(chatId));
}

QCoro::Task<> AppState::saveDraft(qint64 chatId, QString text, bool tell) {
  for (const Chat& c : chats) {
    // Secret chats keep no drafts.
    if (c.id == chatId && c.secret) co_return;
  }
  const QString key = _draftKey(chatId);
  const bool had = !drafts.value(key).isEmpty();
  if (text.trimmed().isEmpty()) text.clear();
  if (text == drafts.value(key)) co_return;
  const bool has = !text.isEmpty();
  if (has)
    drafts.insert(key, text);
  else
    drafts.remove(key);
  // The store takes the change at once and writes it later.
  QCoro::Task<> storing = has ? preferences().store(key, text) : preferences().remove(key);
  if (tell || had != has) notify(Change::Drafts, chatId);
  co_await std::move(storing);
}

QCoro::Task<> AppState::saveDraftOf(QString accountKey, qint64 chatId, QString text) {
  const QString now = account ? account->key() : QString();
  if (now == accountKey) {
    co_await saveDraft(chatId, std::move(text), true);
    co_return;
  }
  const QString key = prefs::draftKey(accountKey, chatId);
  if (text.trimmed().isEmpty()) {
    if (!drafts.contains(key)) co_return;
    drafts.remove(key);
    co_await preferences().remove(key);
    co_return;
  }
  if (drafts.value(key) == text) co_return;
  drafts.insert(key, text);
  co_await preferences().store(key, text);
}

void AppState::sendTyping(qint64 chatId) {
  const qint64 now = clock::now();
  if ((now - typingSentAt) / 1000 < kTypingGapSeconds) return;
  typingSentAt = now;
  if (!api) return;
  lk::detached([](std::shared_ptr<Api> client, qint64 id) -> QCoro::Task<> {
    try {
      co_await client->typing(id);
    } catch (...) {
      // A lost typing notice does not matter.
    }
  }(api, chatId));
}

}  // namespace lk
