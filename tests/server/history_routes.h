#pragma once
// Histories for the conversation view's tests and benchmarks: one of every
// kind a bubble draws, and long plain ones.

#include <QList>

namespace lk::test {

class Store;

namespace history {

// Ids of the seeded messages, oldest first, at one-minute steps from `startMs`:
// texts, a link, an edited text, reactions, a forward, replies to a kept and a
// deleted message, a photo album of three, a voice message, a file, special
// cards, a call, an unknown kind and a 100,000-character text.
QList<int> seedKinds(Store& store, int chatId, int me, int other, qint64 startMs);
// `count` texts alternating between the senders in runs, `stepMs` apart.
QList<int> seedLong(Store& store, int chatId, int me, int other, int count, qint64 startMs,
                    qint64 stepMs = 45'000);

}  // namespace history

}  // namespace lk::test
