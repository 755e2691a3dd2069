/*
 * Keeps the index list, the cached ids and the last hit in step while chats are added, handed out
 * or replaced. A change either notes one touched place or gives up what was known, and the next
 * indexOf() reads the ids it lacks. That search is const but writes the cache, so it counts as a
 * write when threads share a list.
 */
#include "core/chat_list.h"

#include <atomic>
#include <numeric>

namespace lk {

ChatList::ChatList(QList<Chat> chats) {
  // A list of none or one cannot be out of order.
  const bool inOrder = chats.size() <= 1;
  _adopt(std::move(chats), inOrder);
}

quint64 ChatList::_nextShape() {
  static std::atomic<quint64> next{0};
  return ++next;
}

void ChatList::_adopt(QList<Chat> items, bool inOrder) {
  _shape = _nextShape();
  _items = std::move(items);
  _order.resize(_items.size());
  std::iota(_order.begin(), _order.end(), qsizetype(0));
  _touched.clear();
  _inOrder = inOrder;
  _ids.clear();
  _idsKnown = false;
  _found = -1;
}

void ChatList::_touch(qsizetype i) {
  if (std::find(_touched.cbegin(), _touched.cend(), i) != _touched.cend()) return;
  // A ninth distinct place gives up on following: the eight are dropped and the next search reads
  // all ids again.
  if (_touched.size() == kTouchedMax) {
    _touched.clear();
    _inOrder = false;
    _idsKnown = false;
    _found = -1;
    return;
  }
  _touched.append(i);
}

void ChatList::_readIds() const {
  if (!_idsKnown) {
    _ids.resize(size());
    qint64* ids = _ids.data();
    for (qsizetype i = 0; i < size(); ++i)
      ids[i] = at(i).id;
    _idsKnown = true;
    _found = -1;
    return;
  }
  for (const qsizetype i : _touched) {
    const qint64 id = at(i).id;
    _ids[i] = id;
    // A changed chat before the last hit may now carry the same id and would be the first match,
    // so the hit is dropped.
    if (id == _foundId && i < _found) _found = -1;
  }
}

Chat& ChatList::operator[](qsizetype i) {
  const qsizetype at = _order.at(i);
  _touch(i);
  return _items[at];
}

ChatList::Edit ChatList::edit() {
  // Any chat may change: no listener can follow one at a time.
  _shape = _nextShape();
  _touched.clear();
  _inOrder = false;
  _idsKnown = false;
  _found = -1;
  return Edit(_items.data(), _order.constData(), _order.size());
}

qsizetype indexOfId(const qint64* ids, qsizetype n, qint64 id) {
  constexpr qsizetype kBlock = 16;
  qsizetype i = 0;
  // With 40 ids and a match at 21, the first block passes, the second stops at i = 16 and the loop
  // below finds 21.
  for (; i + kBlock <= n; i += kBlock) {
    bool any = false;
    for (qsizetype j = 0; j < kBlock; ++j)
      any |= ids[i + j] == id;
    if (any) break;
  }
  for (; i < n; ++i) {
    if (ids[i] == id) return i;
  }
  return -1;
}

qsizetype ChatList::indexOf(qint64 chatId) const {
  _readIds();
  const qint64* ids = _ids.constData();
  if (_found >= 0 && _foundId == chatId && ids[_found] == chatId) return _found;
  const qsizetype i = indexOfId(ids, _ids.size(), chatId);
  if (i >= 0) {
    _found = i;
    _foundId = chatId;
  }
  return i;
}

void ChatList::append(Chat chat) {
  _shape = _nextShape();
  if (_idsKnown) _ids.append(chat.id);
  _items.append(std::move(chat));
  _order.append(_items.size() - 1);
  // The new chat may not belong at the end, so its place is in doubt.
  _touch(_order.size() - 1);
}

void ChatList::clear() {
  _shape = _nextShape();
  _items.clear();
  _order.clear();
  _touched.clear();
  _inOrder = true;
  _ids.clear();
  _idsKnown = true;
  _found = -1;
}

QList<Chat> ChatList::toList() const {
  // Kept in list order: the same shared chats.
  qsizetype i = 0;
  while (i < _order.size() && _order.at(i) == i)
    ++i;
  // Order 0, 1, 2 returns the kept list itself; 1, 0 has to be copied out.
  if (i == _order.size() && _items.size() == _order.size()) return _items;
  return mid(0);
}

QList<Chat> ChatList::mid(qsizetype pos, qsizetype length) const {
  const qsizetype from = std::clamp<qsizetype>(pos, 0, size());
  // A negative length means up to the end; mid(3, 10) of five chats gives the last two.
  const qsizetype to = length < 0 ? size() : std::clamp<qsizetype>(from + length, from, size());
  QList<Chat> out;
  out.reserve(to - from);
  for (qsizetype i = from; i < to; ++i)
    out.append(at(i));
  return out;
}

}  // namespace lk
