#include <gtest/gtest.h>

#include "common/test_support.h"

#include "core/chat_order.h"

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
  QList<Chat> chats{chat(1, 10),           chat(2, 30),         chat(3, 20),
                    chat(4, std::nullopt), chat(5, 1, true, 7), chat(6, 2, true, 5)};
  chat_order::sort(chats);
  EXPECT_EQ(idsOf(chats), (QList<qint64>{6, 5, 2, 3, 1, 4}));
}

TEST(ChatOrder, EqualPinOrdersFallBackToTimeAndTiesKeepTheirPlace) {
  QList<Chat> chats{chat(1, 10, true, 3), chat(2, 50, true, 3), chat(3, 40), chat(4, 40), chat(5, 40)};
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
  QList<Chat> chats{chat(1, std::numeric_limits<qint64>::min()), chat(2, std::nullopt),
                    chat(3, std::numeric_limits<qint64>::max())};
  chat_order::sort(chats);
  EXPECT_EQ(idsOf(chats), (QList<qint64>{3, 2, 1}));
}

// Moving one changed chat gives what sorting the whole list gives: ties with the
// chats it passes, pinned ones, the ends of the list, and a list out of order.
TEST(ChatOrder, PlacingOneChangedChatMatchesTheFullSort) {
  // Small times and few pin orders, so that ties are common.
  std::mt19937 rng(7);
  const auto draw = [&](int below) { return int(rng() % unsigned(below)); };
  for (int round = 0; round < 2000; ++round) {
    QList<Chat> chats;
    const int n = 1 + draw(12);
    for (int i = 0; i < n; ++i) {
      const bool pinned = draw(5) == 0;
      chats.append(
          chat(i + 1, draw(6) == 0 ? std::nullopt : std::optional<qint64>(draw(8)), pinned, draw(3)));
    }
    // Mostly a list in order, now and then one that is not.
    if (draw(10) != 0) chat_order::sort(chats);
    const int changed = draw(n);
    Chat& c = chats[changed];
    switch (draw(4)) {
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
    QList<Chat> sorted = chats;
    chat_order::sort(sorted);
    chat_order::place(chats, changed);
    ASSERT_EQ(idsOf(chats), idsOf(sorted)) << "round " << round;
  }
  QList<Chat> none;
  chat_order::place(none, 0);
  EXPECT_TRUE(none.isEmpty());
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
