#include "core/chat_order.h"

#include <algorithm>
#include <memory>
#include <optional>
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

static_assert(std::is_nothrow_move_constructible_v<Chat>, "chats are moved between emptied items");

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

void place(QList<Chat>& chats, qsizetype index) {
  const qsizetype n = chats.size();
  if (index < 0 || index >= n) return;
  const Chat* data = chats.constData();
  // The others in order: one pass over their keys, no chat moved.
  std::optional<Key> previous;
  for (qsizetype i = 0; i < n; ++i) {
    if (i == index) continue;
    const Key key = keyOf(data[i], i);
    if (previous && keyBefore(key, *previous)) {
      sort(chats);
      return;
    }
    previous = key;
  }
  // Its place among the others, as the stable sort puts it: after those before it
  // and after the equal ones that stood before it.
  const Key moved = keyOf(data[index], index);
  const auto goesFirst = [&](qsizetype i) {
    const Key other = keyOf(data[i], i);
    return keyBefore(other, moved) || (!keyBefore(moved, other) && i < index);
  };
  qsizetype low = 0;
  qsizetype high = n - 1;  // positions among the others
  while (low < high) {
    const qsizetype mid = low + (high - low) / 2;
    if (goesFirst(mid < index ? mid : mid + 1)) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == index) return;
  // Shifted through emptied items, each chat moved once, as in sort.
  Chat* items = chats.data();
  Chat held = std::move(items[index]);
  const qsizetype step = low < index ? -1 : 1;
  for (qsizetype to = index; to != low; to += step) {
    std::destroy_at(items + to);
    std::construct_at(items + to, std::move(items[to + step]));
  }
  std::destroy_at(items + low);
  std::construct_at(items + low, std::move(held));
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

qsizetype find(const QList<Message>& list, qint64 id) {
  // Local copies stand at the end.
  qsizetype end = list.size();
  while (end > 0 && list.at(end - 1).id < 0)
    --end;
  if (id >= 0) {
    qsizetype low = 0;
    qsizetype high = end;
    while (low < high) {
      const qsizetype mid = low + (high - low) / 2;
      if (list.at(mid).id < id)
        low = mid + 1;
      else
        high = mid;
    }
    if (low < end && list.at(low).id == id) return low;
  }
  // Out of order (messages sorted by time, a copy among them): every message.
  for (qsizetype i = list.size() - 1; i >= 0; --i) {
    if (list.at(i).id == id) return i;
  }
  return -1;
}

}  // namespace lk::chat_order
