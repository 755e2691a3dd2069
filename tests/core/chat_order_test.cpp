#include <gtest/gtest.h>

#include "common/test_support.h"

#include "core/chat_order.h"

#include <functional>
#include <optional>
#include <random>

using namespace lk;
using test::idsOf;

namespace {

Chat chat(qint64 id, std::optional<qint64> lastAt, bool pinned = false, qint64 pinOrder = 0) {
  Chat c;
  c.id = id;
  c.pinned = pinned;
  c.pinOrder = pinOrder;
  if (lastAt) {
    Message m;
    m.id = id * 100;
    m.chatId = id;
    m.createdAt = *lastAt;
    c.lastMessage = m;
  }
  return c;
}

Message msg(qint64 id, qint64 createdAt = 0) {
  Message m;
  m.id = id;
  m.createdAt = createdAt;
  return m;
}

}  // namespace

TEST(ChatOrder, PinnedByOrderThenNewestLastMessage) {
  // Unpinned at 10, 30, 20, one empty; pinned with orders 7 and 5.
  ChatList chats{chat(1, 10),           chat(2, 30),         chat(3, 20),
                 chat(4, std::nullopt), chat(5, 1, true, 7), chat(6, 2, true, 5)};
  chat_order::sort(chats);
  EXPECT_EQ(idsOf(chats), (QList<qint64>{6, 5, 2, 3, 1, 4}));
}

TEST(ChatOrder, EqualPinOrdersFallBackToTimeAndTiesKeepTheirPlace) {
  ChatList chats{chat(1, 10, true, 3), chat(2, 50, true, 3), chat(3, 40), chat(4, 40), chat(5, 40)};
  chat_order::sort(chats);
  EXPECT_EQ(idsOf(chats), (QList<qint64>{2, 1, 3, 4, 5}));
  // A pinned chat without messages still comes before every unpinned one.
  chats.append(chat(7, std::nullopt, true, 9));
  chat_order::sort(chats);
  EXPECT_EQ(idsOf(chats), (QList<qint64>{2, 1, 7, 3, 4, 5}));
  EXPECT_TRUE(chat_order::before(chat(7, std::nullopt, true, 9), chat(3, 40)));
  EXPECT_FALSE(chat_order::before(chat(3, 40), chat(4, 40)));
}

TEST(ChatOrder, ExtremeTimesDoNotOverflow) {
  ChatList chats{chat(1, std::numeric_limits<qint64>::min()), chat(2, std::nullopt),
                 chat(3, std::numeric_limits<qint64>::max())};
  chat_order::sort(chats);
  EXPECT_EQ(idsOf(chats), (QList<qint64>{3, 2, 1}));
}

// One change to what orders c: a new last message (kind 0), the pin flipped
// (1), another pin order (2), no last message (3 and above).
template <typename Draw>
void changeOrder(Chat& c, int kind, const Draw& draw) {
  switch (kind) {
    case 0:
      c.lastMessage = chat(c.id, draw(10)).lastMessage;
      break;
    case 1:
      c.pinned = !c.pinned;
      break;
    case 2:
      c.pinOrder = draw(3);
      break;
    default:
      c.lastMessage.reset();
      break;
  }
}

// The stable full sort of the chats as they stand now, by their ids.
QList<qint64> sortedIds(const ChatList& chats) {
  QList<Chat> copy = chats;
  chat_order::sort(copy);
  return idsOf(copy);
}

// Moving one changed chat gives what sorting the whole list gives: ties with the
// chats it passes, pinned ones, the ends of the list, and a list out of order.
TEST(ChatOrder, PlacingOneChangedChatMatchesTheFullSort) {
  // Small times and few pin orders, so that ties are common.
  std::mt19937 rng(7);
  const auto draw = [&](int below) { return int(rng() % unsigned(below)); };
  for (int round = 0; round < 2000; ++round) {
    ChatList chats;
    const int n = 1 + draw(12);
    for (int i = 0; i < n; ++i) {
      const bool pinned = draw(5) == 0;
      chats.append(
          chat(i + 1, draw(6) == 0 ? std::nullopt : std::optional<qint64>(draw(8)), pinned, draw(3)));
    }
    // Mostly a list in order, now and then one that is not.
    if (draw(10) != 0) chat_order::sort(chats);
    const int changed = draw(n);
    changeOrder(chats[changed], draw(4), draw);
    const QList<qint64> sorted = sortedIds(chats);
    chat_order::place(chats, changed);
    ASSERT_EQ(idsOf(chats), sorted) << "round " << round;
  }
  ChatList none;
  chat_order::place(none, 0);
  EXPECT_TRUE(none.isEmpty());
}

// A list taken as it came (a reload) and learnt: learning moves no chat, and a
// chat changed after it lands where the full sort puts it, whether the list
// came in order, in order with ties, or out of it.
TEST(ChatOrder, ALearntListPlacesAChangedChatAsTheFullSort) {
  std::mt19937 rng(5);
  const auto draw = [&](int below) { return int(rng() % unsigned(below)); };
  for (int round = 0; round < 2000; ++round) {
    QList<Chat> came;
    const int n = 1 + draw(12);
    for (int i = 0; i < n; ++i)
      came.append(
          chat(i + 1, draw(6) == 0 ? std::nullopt : std::optional<qint64>(draw(8)), draw(5) == 0, draw(3)));
    const int kind = draw(3);  // in order; in order, then two neighbours swapped; as drawn
    if (kind < 2) chat_order::sort(came);
    if (kind == 1 && n > 1) {
      const int at = draw(n - 1);
      came.swapItemsAt(at, at + 1);
    }
    ChatList chats(came);
    chat_order::learn(chats);
    ASSERT_EQ(idsOf(chats), idsOf(came)) << "round " << round;
    const int changed = draw(n);
    changeOrder(chats[changed], draw(4), draw);
    const QList<qint64> sorted = sortedIds(chats);
    chat_order::place(chats, changed);
    ASSERT_EQ(idsOf(chats), sorted) << "round " << round;
    for (const qint64 id : sorted)
      ASSERT_EQ(chats.at(chats.indexOf(id)).id, id) << "round " << round;
  }
}

qsizetype firstWith(const ChatList& chats, qint64 id) {
  for (qsizetype i = 0; i < chats.size(); ++i) {
    if (chats.at(i).id == id) return i;
  }
  return -1;
}

// Whether indexOf finds the first chat with each id, searched once and again.
void expectFound(const ChatList& chats, qint64 gone, const std::string& where) {
  for (qsizetype i = 0; i < chats.size(); ++i) {
    const qint64 id = chats.at(i).id;
    ASSERT_EQ(chats.indexOf(id), firstWith(chats, id)) << where;
    ASSERT_EQ(chats.indexOf(id), firstWith(chats, id)) << where;
  }
  ASSERT_EQ(chats.indexOf(gone), firstWith(chats, gone)) << where;
}

// One chat changes and is placed, after the list was put in order and then
// changed or read elsewhere through mutable access, taken whole, or cut.
TEST(ChatOrder, PlacingAfterChangesElsewhereMatchesTheFullSort) {
  // Pinned 1 and 2; then 3..8 at 80, 70, 60, 60, 60 and none.
  const ChatList start{chat(1, 5, true, 0), chat(2, 1, true, 1), chat(3, 80), chat(4, 70),
                       chat(5, 60),         chat(6, 60),         chat(7, 60), chat(8, std::nullopt)};
  const auto at = [](qint64 lastAt) { return chat(0, lastAt).lastMessage; };
  struct Case {
    const char* name;
    std::function<void(ChatList&)> before;  // changes elsewhere first
    qsizetype index;
    std::function<void(Chat&)> change;
    QList<qint64> want;
  };
  const auto none = [](ChatList&) {};
  const Case cases[] = {
      {"newest moves to the top of the unpinned",
       none,
       7,
       [&](Chat& c) { c.lastMessage = at(90); },
       {1, 2, 8, 3, 4, 5, 6, 7}},
      {"emptied moves to the bottom",
       none,
       2,
       [](Chat& c) { c.lastMessage.reset(); },
       {1, 2, 4, 5, 6, 7, 3, 8}},
      {"pinned goes among the pinned",
       none,
       6,
       [](Chat& c) { c.pinned = true, c.pinOrder = 1; },
       {1, 7, 2, 3, 4, 5, 6, 8}},
      {"unpinned goes by its time", none, 0, [](Chat& c) { c.pinned = false; }, {2, 3, 4, 5, 6, 7, 1, 8}},
      {"down into a tie: before the equal ones",
       none,
       2,
       [&](Chat& c) { c.lastMessage = at(60); },
       {1, 2, 4, 3, 5, 6, 7, 8}},
      {"up into a tie: after the equal ones",
       none,
       7,
       [&](Chat& c) { c.lastMessage = at(60); },
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"read elsewhere, still in order",
       [](ChatList& l) { l[4].unread = 3, l.first().muted = true; },
       7,
       [&](Chat& c) { c.lastMessage = at(75); },
       {1, 2, 3, 8, 4, 5, 6, 7}},
      {"changed elsewhere, out of order",
       [&](ChatList& l) { l[3].lastMessage = at(10); },
       2,
       [&](Chat& c) { c.lastMessage = at(65); },
       {1, 2, 3, 5, 6, 7, 4, 8}},
      {"changed elsewhere next to it",
       [&](ChatList& l) { l[6].lastMessage = at(100); },
       5,
       [&](Chat& c) { c.lastMessage = at(55); },
       {1, 2, 7, 3, 4, 5, 6, 8}},
      {"changed elsewhere at both ends",
       [&](ChatList& l) { l.last().lastMessage = at(75), l[0].pinOrder = 9; },
       4,
       [&](Chat& c) { c.lastMessage = at(100); },
       {2, 1, 5, 3, 8, 4, 6, 7}},
      {"more read elsewhere than are followed",
       [&](ChatList& l) {
         l.append(chat(9, 50));
         l.append(chat(10, 40));
         for (qsizetype i = 0; i < l.size(); ++i)
           l[i].unread = i;
         l[2].lastMessage = at(1);
       },
       7,
       [&](Chat& c) { c.lastMessage = at(2); },
       {1, 2, 4, 5, 6, 7, 9, 10, 8, 3}},
      {"every chat changed",
       [&](ChatList& l) {
         for (Chat& c : l.edit())
           c.lastMessage = at(100 - c.id);
       },
       1,
       [](Chat& c) { c.pinOrder = -1; },
       {2, 1, 3, 4, 5, 6, 7, 8}},
      {"appended", [&](ChatList& l) { l.append(chat(9, 65)); }, 2, [](Chat&) {}, {1, 2, 3, 4, 9, 5, 6, 7, 8}},
      {"appended in order",
       [&](ChatList& l) { l.append(chat(9, std::nullopt)); },
       2,
       [](Chat&) {},
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"taken whole, out of order",
       [&](ChatList& l) {
         l = QList<Chat>{chat(1, 1), chat(2, 2), chat(3, 3)};
       },
       0,
       [](Chat&) {},
       {3, 2, 1}},
      {"cut",
       [](ChatList& l) { l.removeIf([](const Chat& c) { return c.id % 2 == 0; }); },
       3,
       [&](Chat& c) { c.lastMessage = at(90); },
       {1, 7, 3, 5}},
      {"cut after a change",
       [&](ChatList& l) {
         l[7].lastMessage = at(100);
         l.removeIf([](const Chat& c) { return c.id == 2; });
       },
       1,
       [](Chat&) {},
       {1, 8, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    ChatList chats = start;
    chat_order::sort(chats);
    c.before(chats);
    c.change(chats[c.index]);
    const QList<qint64> want = sortedIds(chats);
    chat_order::place(chats, c.index);
    EXPECT_EQ(idsOf(chats), want) << c.name;
    EXPECT_EQ(idsOf(chats), c.want) << c.name;
    expectFound(chats, 99, c.name);
  }
}

// Long runs of changes, reads, appends and cuts between placings: the list
// stays what the full sort gives, and its chats are found by id.
TEST(ChatOrder, RunsOfChangesStayInTheSortedOrder) {
  std::mt19937 rng(11);
  const auto draw = [&](int below) { return int(rng() % unsigned(below)); };
  qint64 nextId = 1;
  qint64 gone = 0;
  const auto change = [&](Chat& c) {
    const int kind = draw(6);
    if (kind < 4) {
      changeOrder(c, kind, draw);
    } else if (kind == 4) {
      gone = c.id;
      c.id = nextId++;
    } else {
      c.unread += 1;  // no part of the order
    }
  };
  for (int run = 0; run < 200; ++run) {
    ChatList chats;
    for (int i = 0, n = draw(30); i < n; ++i)
      chats.append(chat(nextId++, draw(10)));
    chat_order::sort(chats);
    for (int step = 0; step < 60; ++step) {
      if (draw(8) == 0) chats.append(chat(nextId++, draw(10), draw(4) == 0, draw(3)));
      if (draw(12) == 0 && !chats.isEmpty()) {
        gone = chats.at(draw(int(chats.size()))).id;
        chats.removeIf([gone](const Chat& c) { return c.id == gone; });
      }
      if (chats.isEmpty()) continue;
      // A search just before the changes, as callers make one to find the chat.
      const qint64 probe = chats.at(draw(int(chats.size()))).id;
      chats.indexOf(probe);
      for (int k = draw(4) == 0 ? draw(12) : draw(3); k > 0; --k)
        change(chats[draw(int(chats.size()))]);
      // Now and then two chats share an id: the first is the one found.
      if (draw(10) == 0) chats[draw(int(chats.size()))].id = probe;
      const qsizetype index = draw(int(chats.size()));
      change(chats[index]);
      const std::string where = "run " + std::to_string(run) + " step " + std::to_string(step);
      if (draw(2) == 0) {
        ASSERT_EQ(chats.indexOf(probe), firstWith(chats, probe)) << where << ", changed";
        if (draw(2) == 0) expectFound(chats, gone, where + ", changed");
      }
      const QList<qint64> want = sortedIds(chats);
      chat_order::place(chats, index);
      ASSERT_EQ(idsOf(chats), want) << where;
      ASSERT_EQ(chats.indexOf(probe), firstWith(chats, probe)) << where << ", placed";
      expectFound(chats, gone, where + ", placed");
    }
  }
}

// Copies are values: a change in one is not seen in the other.
TEST(ChatList, CopiesKeepTheirOwnChats) {
  ChatList chats{chat(1, 10), chat(2, 30), chat(3, 20)};
  chat_order::sort(chats);
  const ChatList copy = chats;
  const QList<Chat> list = chats;
  chats[0].title = QStringLiteral("changed");
  chats.append(chat(4, 40));
  chat_order::place(chats, 3);
  EXPECT_EQ(idsOf(chats), (QList<qint64>{4, 2, 3, 1}));
  EXPECT_EQ(idsOf(copy), (QList<qint64>{2, 3, 1}));
  EXPECT_EQ(idsOf(list), (QList<qint64>{2, 3, 1}));
  EXPECT_TRUE(copy.first().title.isEmpty() && list.first().title.isEmpty());
  EXPECT_EQ(idsOf(chats.mid(1, 2)), (QList<qint64>{2, 3}));
  EXPECT_EQ(chats.indexOf(3), 2);
  EXPECT_EQ(chats.indexOf(99), -1);
}

TEST(InsertSorted, AcceptedIdsInOrderLocalCopiesLast) {
  struct Case {
    qint64 id;
    QList<qint64> want;
    qsizetype at;
  };
  const Case cases[] = {
      {7, {5, 7, 9, -1, -2}, 1},
      {12, {5, 9, 12, -1, -2}, 2},
      {3, {3, 5, 9, -1, -2}, 0},
      {9, {5, 9, 9, -1, -2}, 2},  // equal ids land after the entry
  };
  for (const Case& c : cases) {
    QList<Message> list{msg(5), msg(9), msg(-1), msg(-2)};
    EXPECT_EQ(chat_order::insertSorted(list, msg(c.id)), c.at) << c.id;
    EXPECT_EQ(idsOf(list), c.want) << c.id;
  }
}

TEST(InsertSorted, PassesCommunityMessagesAndHandlesEmptyLists) {
  QList<Message> list;
  chat_order::insertSorted(list, msg(4));
  EXPECT_EQ(idsOf(list), (QList<qint64>{4}));
  // A community message among accepted ones is passed over like a local copy.
  QList<Message> mixed{msg(5), msg(-1'000'000'000), msg(9), msg(-1)};
  chat_order::insertSorted(mixed, msg(6));
  EXPECT_EQ(idsOf(mixed), (QList<qint64>{5, 6, -1'000'000'000, 9, -1}));
  QList<Message> onlyLocal{msg(-1), msg(-2)};
  chat_order::insertSorted(onlyLocal, msg(1));
  EXPECT_EQ(idsOf(onlyLocal), (QList<qint64>{1, -1, -2}));
}

TEST(SortByTime, IsStable) {
  QList<Message> list{msg(3, 20), msg(1, 10), msg(-1'000'000'000, 20), msg(2, 15), msg(4, 10)};
  chat_order::sortByTime(list);
  EXPECT_EQ(idsOf(list), (QList<qint64>{1, 4, 2, 3, -1'000'000'000}));
}
