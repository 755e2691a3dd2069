// The community's local records against a fake owner, without an AppState:
// filed records take their local copies out of the owner's loaded histories.

#include <gtest/gtest.h>

#include "common/test_support.h"

#include <QHash>
#include <QJsonObject>

#include <QTemporaryDir>

#include "base/prefs.h"
#include "communities/flock.h"

using namespace lk;
using test::idsOf;

namespace {

// Exercises how a community's local records and the owner's chat histories stay in step. The fake
// owner keeps histories by chat id and answers the rest with nothing: no API, no user, offline,
// and notifications dropped. Each test sets the local records and the loaded histories by hand,
// makes one call on the community, then checks both sides, since a record and its copy in a
// history must go together.
class FakeOwner : public Flock::Owner {
 public:
  QString accountKey() const override { return QStringLiteral("a@server"); }
  std::shared_ptr<Api> api() const override { return nullptr; }
  std::optional<User> me() const override { return std::nullopt; }
  bool online() const override { return false; }
  Prefs& prefs() override { return store; }
  const Chat* chat(qint64) const override { return nullptr; }
  // Hands out a pointer into the map, so the community edits the test's own lists. A chat that was
  // never inserted gives null, meaning not loaded.
  QList<Message>* history(qint64 chatId) override {
    const auto it = histories.find(chatId);
    return it == histories.end() ? nullptr : &*it;
  }
  void notify(Changes) override {}
  void arrived(Message) override {}
  void changed() override {}

  QHash<qint64, QList<Message>> histories;
  QTemporaryDir dir;
  // Built from dir's path, so dir has to be declared before it.
  Prefs store{dir.filePath("prefs.json")};
};

// Only the id, chat and time vary between records; sender and text are the same in all.
FlockRecord record(const QString& id, qint64 chatId, qint64 ts) {
  return QJsonObject{{"id", id}, {"chat", chatId}, {"from", 7}, {"text", "hi"}, {"ts", ts}};
}

// The tests use negative ids for local copies and positive ones for the server's messages.
Message copy(qint64 id, qint64 chatId, const QString& flockId) {
  Message m;
  m.id = id;
  m.chatId = chatId;
  m.flockId = flockId;
  return m;
}

QStringList recordIds(const Flock& community) {
  QStringList out;
  for (const FlockRecord& r : community.local)
    out.append(r.value("id").toString());
  return out;
}

class FlockTest : public ::testing::Test {
 protected:
  FakeOwner owner;
  Flock community{owner};
};

TEST_F(FlockTest, FiledRecordsTakeOnlyTheirLocalCopiesOut) {
  community.local = {record("f1", 10, 1), record("f2", 10, 2), record("f3", 20, 3), record("f4", 30, 4)};
  // Chat 30 has no loaded history: its record still goes.
  owner.histories.insert(10,
                         {copy(5, 10, "f1"), copy(-3, 10, "f1"), copy(-4, 10, "f2"), copy(-5, 10, "other")});
  owner.histories.insert(20, {copy(-6, 20, "f3"), copy(-7, 20, "f1")});

  // The empty and unknown ids match no record and must change nothing.
  community.filed({"f1", "f3", "f4", "", "unknown"});

  EXPECT_EQ(recordIds(community), QStringList{"f2"});
  // The server's own message with the community id stays; so do copies of other records.
  EXPECT_EQ(idsOf(owner.histories.value(10)), (QList<qint64>{5, -4, -5}));
  // A copy of f1 in another chat than the record's stays.
  EXPECT_EQ(idsOf(owner.histories.value(20)), (QList<qint64>{-7}));
  // Looking up chat 30 must not create an empty history for it.
  EXPECT_FALSE(owner.histories.contains(30));
}

TEST_F(FlockTest, LocalForRetiresHeldRecordsAndKeepsEachRecordsLocalId) {
  community.local = {record("late", 10, 300), record("held", 10, 100), record("early", 10, 50),
                     record("elsewhere", 20, 10)};
  owner.histories.insert(10, {copy(-1, 10, "held"), copy(-2, 10, "late")});

  // "held" is retired; the other two come back by time, 50 before 300, though they were stored the
  // other way round.
  const QList<Message> first = community.localFor(10, {"held"});
  ASSERT_EQ(first.size(), 2);
  EXPECT_EQ(first[0].flockId, "early");
  EXPECT_EQ(first[1].flockId, "late");
  EXPECT_LT(first[0].id, 0);
  EXPECT_NE(first[0].id, first[1].id);
  // The record of chat 20 is untouched by a call for chat 10.
  EXPECT_EQ(recordIds(community), (QStringList{"late", "early", "elsewhere"}));
  EXPECT_EQ(idsOf(owner.histories.value(10)), QList<qint64>{-2});

  // Asking again must give the same ids, or one message would look like two.
  const QList<Message> again = community.localFor(10, {});
  ASSERT_EQ(again.size(), 2);
  EXPECT_EQ(idsOf(again), idsOf(first));
}

}  // namespace
