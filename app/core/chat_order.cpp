#include "core/chat_order.h"

#include <algorithm>
#include <memory>
#include <type_traits>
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

static_assert(std::is_nothrow_move_constructible_v<Chat>, "chats are moved between emptied slots");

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
  // Applied in place, cycle by cycle: each chat moves once, plus one move per cycle.
  Chat* data = chats.data();
  std::vector<bool> placed(size_t(n), false);
  for (qsizetype start = 0; start < n; ++start) {
    if (placed[size_t(start)] || keys[size_t(start)].index == start) continue;
    // Move construction into a freshly emptied slot is cheaper than move assignment.
    Chat held = std::move(data[start]);
    qsizetype to = start;
    for (;;) {
      placed[size_t(to)] = true;
      const qsizetype from = keys[size_t(to)].index;
      if (from == start) break;
      std::destroy_at(data + to);
      std::construct_at(data + to, std::move(data[from]));
      to = from;
    }
    std::destroy_at(data + to);
    std::construct_at(data + to, std::move(held));
  }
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
