#pragma once
// The chat list: chats in list order, held apart from that order so that moving
// one chat shifts indices, not chats. It knows whether the list stands in the
// order of chat_order::before and keeps the chat ids in list order, so that
// placing one changed chat reads only a few others and finding a chat by id
// reads no chat at all. A chat handed out to be changed (operator[], first(),
// last(), edit()) is followed until the list is next placed: change it before
// then, or take it again.

#include <QList>
#include <QVarLengthArray>

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "core/models.h"

namespace lk {

class ChatList;

// The place of an id among n ids, or -1; searched by blocks, so that the
// compares run side by side.
qsizetype indexOfId(const qint64* ids, qsizetype n, qint64 id);

namespace chat_order {
void sort(ChatList& chats);
void place(ChatList& chats, qsizetype index);
void learn(ChatList& chats);
}  // namespace chat_order

class ChatList {
 public:
  // Iterates the chats in list order, read-only: reading never costs the order its
  // state. Write through operator[], first(), last() or edit().
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Chat;
    using difference_type = qsizetype;
    using pointer = const Chat*;
    using reference = const Chat&;

    const_iterator() = default;
    const Chat& operator*() const { return _items[*_at]; }
    const Chat* operator->() const { return _items + *_at; }
    const Chat& operator[](qsizetype n) const { return _items[_at[n]]; }
    const_iterator& operator++() { return ++_at, *this; }
    const_iterator operator++(int) { return {_items, _at++}; }
    const_iterator& operator--() { return --_at, *this; }
    const_iterator operator--(int) { return {_items, _at--}; }
    const_iterator& operator+=(qsizetype n) { return _at += n, *this; }
    const_iterator& operator-=(qsizetype n) { return _at -= n, *this; }
    friend const_iterator operator+(const_iterator it, qsizetype n) { return it += n; }
    friend const_iterator operator+(qsizetype n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, qsizetype n) { return it -= n; }
    friend qsizetype operator-(const_iterator a, const_iterator b) { return a._at - b._at; }
    friend bool operator==(const_iterator a, const_iterator b) { return a._at == b._at; }
    friend auto operator<=>(const_iterator a, const_iterator b) { return a._at <=> b._at; }

   private:
    friend class ChatList;
    const_iterator(const Chat* items, const qsizetype* at) : _items(items), _at(at) {}
    const Chat* _items = nullptr;
    const qsizetype* _at = nullptr;
  };
  using iterator = const_iterator;
  using value_type = Chat;
  using size_type = qsizetype;

  // Mutable iteration over every chat; the order is unknown afterwards.
  class Edit {
   public:
    struct iterator {
      using iterator_category = std::forward_iterator_tag;
      using value_type = Chat;
      using difference_type = qsizetype;
      using pointer = Chat*;
      using reference = Chat&;
      Chat& operator*() const { return _items[*_at]; }
      Chat* operator->() const { return _items + *_at; }
      iterator& operator++() { return ++_at, *this; }
      iterator operator++(int) { return {_items, _at++}; }
      friend bool operator==(iterator a, iterator b) { return a._at == b._at; }
      Chat* _items = nullptr;
      const qsizetype* _at = nullptr;
    };
    iterator begin() const { return {_items, _at}; }
    iterator end() const { return {_items, _at + _n}; }

   private:
    friend class ChatList;
    Edit(Chat* items, const qsizetype* at, qsizetype n) : _items(items), _at(at), _n(n) {}
    Chat* _items;
    const qsizetype* _at;
    qsizetype _n;
  };

  ChatList() = default;
  // Takes the chats in their order, which is not known to be chat_order's.
  ChatList(QList<Chat> chats);
  ChatList(std::initializer_list<Chat> chats) : ChatList(QList<Chat>(chats)) {}

  qsizetype size() const { return _order.size(); }
  qsizetype count() const { return _order.size(); }
  bool isEmpty() const { return _order.isEmpty(); }
  bool empty() const { return _order.isEmpty(); }

  const Chat& at(qsizetype i) const { return _items.at(_order.at(i)); }
  const Chat& operator[](qsizetype i) const { return at(i); }
  const Chat& first() const { return at(0); }
  const Chat& last() const { return at(size() - 1); }
  const Chat& constFirst() const { return first(); }
  const Chat& constLast() const { return last(); }
  // A chat to change: only its own place in the order is in doubt afterwards.
  Chat& operator[](qsizetype i);
  Chat& first() { return (*this)[0]; }
  Chat& last() { return (*this)[size() - 1]; }
  // Every chat to change.
  Edit edit();

  const_iterator begin() const { return {_items.constData(), _order.constData()}; }
  const_iterator end() const { return {_items.constData(), _order.constData() + _order.size()}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const_iterator constBegin() const { return begin(); }
  const_iterator constEnd() const { return end(); }

  // The index of the first chat with this id, or -1.
  qsizetype indexOf(qint64 chatId) const;

  void append(Chat chat);
  void clear();
  // Removes the chats the predicate holds for; the others keep their order.
  template <typename Pred>
  qsizetype removeIf(Pred pred);

  // Changes whenever chats can have moved against each other beyond one chat's
  // own move or departure (a new list, a chat added, a sort, every chat handed
  // out by edit()): while it stays, a listener follows the list one changed
  // chat at a time.
  quint64 shape() const { return _shape; }

  // The chats as kept: in the order the list took them in, which placing and sorting
  // leave as it is.
  const QList<Chat>& kept() const { return _items; }

  // Copies of the chats, in list order.
  QList<Chat> toList() const;
  QList<Chat> mid(qsizetype pos, qsizetype length = -1) const;
  operator QList<Chat>() const { return toList(); }

 private:
  friend void chat_order::sort(ChatList& chats);
  friend void chat_order::place(ChatList& chats, qsizetype index);
  friend void chat_order::learn(ChatList& chats);

  void _touch(qsizetype i);
  void _adopt(QList<Chat> items, bool inOrder);
  // Brings _ids up to date.
  void _readIds() const;

  // The chats where they are kept; their list order is _order (index into _items).
  QList<Chat> _items;
  QList<qsizetype> _order;
  // The chats handed out to be changed since the list was last put in order; past
  // kTouchedMax neither the order nor the ids are known.
  static constexpr qsizetype kTouchedMax = 8;
  QVarLengthArray<qsizetype, kTouchedMax> _touched;
  // Whether the list stands in chat_order's order, but for the chats at _touched.
  bool _inOrder = true;
  // The id of each chat in list order, when _idsKnown; those at _touched are read
  // again on each search.
  mutable QList<qint64> _ids;
  mutable bool _idsKnown = true;
  // The last chat found, searched for again at once by most callers: no chat
  // before it has its id.
  mutable qsizetype _found = -1;
  mutable qint64 _foundId = 0;
  // Unique across lists, so that a list put in another's place is told apart.
  static quint64 _nextShape();
  quint64 _shape = _nextShape();
};

template <typename Pred>
qsizetype ChatList::removeIf(Pred pred) {
  const qsizetype removed = std::count_if(begin(), end(), pred);
  if (removed == 0) return 0;
  QList<Chat> kept;
  kept.reserve(size() - removed);
  for (const qsizetype at : std::as_const(_order)) {
    if (!pred(std::as_const(_items).at(at))) kept.append(std::move(_items[at]));
  }
  // Chats taken out of a list in order leave it in order; a chat handed out to be
  // changed has another index now, so the order is known only without one.
  const quint64 shape = _shape;
  _adopt(std::move(kept), _inOrder && _touched.isEmpty());
  // The others keep their order: one chat leaving is followed as such.
  if (removed == 1) _shape = shape;
  return removed;
}

}  // namespace lk
