#include "core/chat_order.h"

#include <algorithm>
#include <vector>

namespace lk::chat_order {

namespace {

// The sort keys of one chat, small enough to sort without touching the chats.
struct Key {
  bool pinned;
  qint64 pinOrder;
  qint64 time;
  qsizetype index;
};

Key keyOf(const Chat& chat, qsizetype index) {
  return Key{chat.pinned, chat.pinOrder, chat.lastMessage ? chat.lastMessage->createdAt : 0, index};
}

bool keyBefore(const Key& a, const Key& b) {
  if (a.pinned != b.pinned) return a.pinned;
  if (a.pinned && a.pinOrder != b.pinOrder) return a.pinOrder < b.pinOrder;
  return a.time > b.time;
}

}  // namespace

bool before(const Chat& a, const Chat& b) {
  return keyBefore(keyOf(a, 0), keyOf(b, 0));
}

void sort(QList<Chat>& chats) {
  const qsizetype n = chats.size();
  std::vector<Key> keys;
  keys.reserve(size_t(n));
  bool sorted = true;
  for (qsizetype i = 0; i < n; ++i) {
    keys.push_back(keyOf(chats.at(i), i));
    if (sorted && i > 0 && keyBefore(keys[size_t(i)], keys[size_t(i - 1)])) sorted = false;
  }
  if (sorted) return;
  std::stable_sort(keys.begin(), keys.end(), keyBefore);
  // Chats are moved once each, into their final places.
  QList<Chat> out;
  out.reserve(n);
  Chat* from = chats.data();
  for (const Key& k : keys)
    out.append(std::move(from[k.index]));
  chats = std::move(out);
}

qsizetype insertSorted(QList<Message>& list, Message message) {
  qsizetype at = list.size();
  while (at > 0) {
    const qint64 id = list.at(at - 1).id;
    if (id >= 0 && id <= message.id) break;
    --at;
  }
  list.insert(at, std::move(message));
  return at;
}

void sortByTime(QList<Message>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Message& a, const Message& b) { return a.createdAt < b.createdAt; });
}

}  // namespace lk::chat_order
