// Drafts per account and chat, kept in the preferences store, and the 4 s gate
// of typing notices.

#include "core/send_support.h"

using namespace lk;
using namespace lk::test;

namespace {

class DraftsTest : public SendFixture {
 protected:
  // Counts notifications from here on.
  int watch(AppState& s) {
    notes = 0;
    QObject::connect(&s, &AppState::changed, &probe, [this] { ++notes; });
    return 0;
  }
  QObject probe;
  int notes = 0;
};

TEST_F(DraftsTest, BlanksRemoveTheDraftAndTrailingBlanksAreKept) {
  const int chat = addChat();
  AppState& s = signIn();
  const QString key = "dr:" + s.account->key() + ":" + QString::number(chat);
  EXPECT_EQ(StatePeer::draftKey(s, chat), key);

  watch(s);
  run(s.saveDraft(chat, "hello"));
  EXPECT_EQ(notes, 1);  // empty to non-empty
  EXPECT_EQ(s.draftOf(chat), "hello");
  EXPECT_EQ(s.preferences().stored<QString>(key, {}), "hello");

  run(s.saveDraft(chat, "hello "));
  EXPECT_EQ(notes, 1);  // one non-empty draft to another
  EXPECT_EQ(s.draftOf(chat), "hello ");
  EXPECT_EQ(s.preferences().stored<QString>(key, {}), "hello ");

  run(s.saveDraft(chat, "hello ", true));
  EXPECT_EQ(notes, 1);  // unchanged: nothing happens, even when told

  run(s.saveDraft(chat, "   "));
  EXPECT_EQ(notes, 2);
  EXPECT_EQ(s.draftOf(chat), "");
  EXPECT_FALSE(s.drafts.contains(key));
  EXPECT_FALSE(s.preferences().contains(key));

  run(s.saveDraft(chat, "again", true));
  run(s.saveDraft(chat, "again and again", true));
  EXPECT_EQ(notes, 4);  // told
}

TEST_F(DraftsTest, DraftsBelongToTheirAccount) {
  const int chat = addChat();
  AppState& s = signIn();
  run(s.saveDraft(chat, "for alice"));
  const QString aliceKey = StatePeer::draftKey(s, chat);
  run(s.preferences().flushed());

  // Bob's account on the same device sees none of it; alice's comes back.
  run(s.switchTo(accountOf(*bob)));
  EXPECT_NE(StatePeer::draftKey(s, chat), aliceKey);
  EXPECT_EQ(s.draftOf(chat), "");
  run(s.saveDraft(chat, "for bob"));
  run(s.switchTo(accountOf(*alice)));
  EXPECT_EQ(s.draftOf(chat), "for alice");
  EXPECT_EQ(s.drafts.size(), 2);
}

TEST_F(DraftsTest, DraftsComeBackAfterARestart) {
  const int chat = addChat();
  AppState& s = signIn();
  run(s.saveDraft(chat, "half a thought"));
  run(s.preferences().flushed());

  AppState& again = make();
  loadAndConnect(again);
  EXPECT_EQ(again.draftOf(chat), "half a thought");
}

TEST_F(DraftsTest, SecretChatsStoreNoDraft) {
  const int chat = addChat({{"secret", true}});
  AppState& s = signIn();
  watch(s);
  run(s.saveDraft(chat, "never kept", true));
  EXPECT_EQ(notes, 0);
  EXPECT_TRUE(s.drafts.isEmpty());
  EXPECT_FALSE(s.preferences().contains(StatePeer::draftKey(s, chat)));
}

TEST_F(DraftsTest, TypingNoticesAtMostEveryFourSeconds) {
  const int chat = addChat();
  const int other = addChat();
  AppState& s = signIn();
  const qint64 start = clock.now();
  struct Step {
    qint64 at;  // ms after the start
    int chatId;
    int posted;  // notices the server has after the step
  };
  const Step steps[] = {{0, chat, 1}, {2000, other, 1}, {3900, chat, 1}, {4000, other, 2}, {7999, chat, 2}};
  for (const Step& step : steps) {
    clock.set(start + step.at);
    s.sendTyping(step.chatId);
    if (int(sent->typing.size()) < step.posted) {
      ASSERT_TRUE(waitUntil([&] { return int(sent->typing.size()) == step.posted; })) << step.at;
    } else {
      processEvents(30ms);
    }
    EXPECT_EQ(int(sent->typing.size()), step.posted) << step.at;
  }
  EXPECT_EQ(sent->typing, QList<int>({chat, other}));
  EXPECT_EQ(StatePeer::typingSentAt(s), start + 4000);
}

TEST_F(DraftsTest, TypingIgnoresFailures) {
  const int chat = addChat();
  AppState& s = signIn();
  int escaped = 0;
  setUncaughtHandler([&](std::exception_ptr) { ++escaped; });
  server.fault("/api/v1/chats/{id}/typing", Response::error(500, "no"), 1);
  s.sendTyping(chat);
  ASSERT_TRUE(waitUntil([&] { return !server.requests("POST", "/api/v1/chats/{id}/typing").isEmpty(); }));
  // The failed answer was written before this request went out: once this one is
  // answered, the typing task has seen its failure.
  run(s.api->get(QStringLiteral("/me")));
  processEvents();
  setUncaughtHandler({});
  EXPECT_EQ(escaped, 0) << "the typing failure escaped its task";
}

}  // namespace
