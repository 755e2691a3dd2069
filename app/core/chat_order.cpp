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
  qint64 id;
};

Key keyOf(const Chat& chat, qsizetype index) {
  return Key{chat.pinned, chat.pinOrder, chat.lastMessage ? chat.lastMessage->createdAt : 0, index, chat.id};
}

bool keyBefore(const Key& a, const Key& b) {
  if (a.pinned != b.pinned) return a.pinned;
  if (a.pinned && a.pinOrder != b.pinOrder) return a.pinOrder < b.pinOrder;
  return a.time > b.time;
}

// The keys of chats 0..n-1 in sorted order; `moved` tells whether any chat moves.
template <typename At>
std::vector<Key> sortedKeys(qsizetype n, At at, bool& moved) {
  std::vector<Key> keys;
  keys.reserve(size_t(n));
  moved = false;
  for (qsizetype i = 0; i < n; ++i) {
    keys.push_back(keyOf(at(i), i));
    if (!moved && i > 0 && keyBefore(keys[size_t(i)], keys[size_t(i - 1)])) moved = true;
  }
  if (moved) std::stable_sort(keys.begin(), keys.end(), keyBefore);
  return keys;
}

}  // namespace

bool before(const Chat& a, const Chat& b) {
  return keyBefore(keyOf(a, 0), keyOf(b, 0));
}

static_assert(std::is_nothrow_move_constructible_v<Chat>, "chats are moved between emptied items");

void sort(QList<Chat>& chats) {
  const qsizetype n = chats.size();
  bool moved = false;
  const std::vector<Key> keys = sortedKeys(
      n, [&](qsizetype i) -> const Chat& { return chats.at(i); }, moved);
  if (!moved) return;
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

void sort(ChatList& chats) {
  const qsizetype n = chats.size();
  bool moved = false;
  const std::vector<Key> keys = sortedKeys(
      n, [&](qsizetype i) -> const Chat& { return chats.at(i); }, moved);
  QList<qint64> ids;
  ids.reserve(n);
  for (const Key& key : keys)
    ids.append(key.id);
  if (moved) {
    QList<qsizetype> order;
    order.reserve(n);
    for (const Key& key : keys)
      order.append(chats._order.at(key.index));
    chats._order = std::move(order);
    chats._shape = ChatList::_nextShape();
  }
  chats._touched.clear();
  chats._inOrder = true;
  chats._ids = std::move(ids);
  chats._idsKnown = true;
  chats._found = -1;
}

void place(ChatList& chats, qsizetype index) {
  const qsizetype n = chats.size();
  if (index < 0 || index >= n) return;
  if (!chats._inOrder) {
    sort(chats);
    return;
  }
  const Chat* items = chats._items.constData();
  const qsizetype* order = chats._order.constData();
  const auto keyAt = [&](qsizetype i) { return keyOf(items[order[i]], i); };
  // The others in order: the list was, so only a chat handed out to be changed
  // can stand out of it, next to one of its neighbours among the others.
  for (const qsizetype touched : std::as_const(chats._touched)) {
    if (touched == index) continue;
    const Key key = keyAt(touched);
    const qsizetype previous = touched - 1 == index ? touched - 2 : touched - 1;
    const qsizetype next = touched + 1 == index ? touched + 2 : touched + 1;
    if ((previous >= 0 && keyBefore(key, keyAt(previous))) || (next < n && keyBefore(keyAt(next), key))) {
      sort(chats);
      return;
    }
  }
  // Its place among the others, as the stable sort puts it: after those before it
  // and after the equal ones that stood before it.
  const Key moved = keyAt(index);
  const auto goesFirst = [&](qsizetype i) {
    const Key other = keyAt(i);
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
  if (chats._idsKnown) chats._readIds();
  chats._touched.clear();
  chats._inOrder = true;
  if (low == index) return;
  // The last chat found stays known when it moves up or is passed over: no chat
  // with its id comes before it then.
  qsizetype& found = chats._found;
  if (found == index) {
    found = low < index ? low : -1;
  } else if (found >= 0 && moved.id == chats._foundId) {
    found = -1;
  } else if (low < index && found >= low && found < index) {
    ++found;
  } else if (low > index && found > index && found <= low) {
    --found;
  }
  // Only the entries between the two places shift.
  const auto shift = [&](auto* entries) {
    const auto held = entries[index];
    if (low < index) {
      std::move_backward(entries + low, entries + index, entries + index + 1);
    } else {
      std::move(entries + index + 1, entries + low + 1, entries + index);
    }
    entries[low] = held;
  };
  shift(chats._order.data());
  if (chats._idsKnown) shift(chats._ids.data());
}

void learn(ChatList& chats) {
  const qsizetype n = chats.size();
  for (qsizetype i = 1; i < n; ++i) {
    if (keyBefore(keyOf(chats.at(i), i), keyOf(chats.at(i - 1), i - 1))) return;
  }
  chats._readIds();
  chats._touched.clear();
  chats._inOrder = true;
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
