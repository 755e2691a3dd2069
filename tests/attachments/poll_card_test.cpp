// The poll and checklist cards against the real AppState and the test
// server: voting, taking the vote back, closing, percentages, vote counts in
// English and Russian, ticking tasks, and unreadable payloads.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "attachments/attach_support.h"
#include "attachments/poll_card.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "kit/dialogs.h"
#include "kit/sheet.h"

namespace lk::test {
namespace {

class PollCardTest : public AttachFixture {
 protected:
  // The holder is a child of the window but owned here. It has to go first: if the window were
  // destroyed before it, Qt would delete the child and the pointer would delete it again.
  void TearDown() override {
    holder.reset();
    AttachFixture::TearDown();
  }
  // A poll message on the server with a result of n options, loaded into the app.
  lk::Message pollMessage(int chat, int from, const QString& text, int options,
                          const QJsonArray& votes = {}) {
    // The reference points into the server's own store, so the edits below change what the app is
    // about to load.
    Message& m = server.store().addMessage(chat, from, text);
    m.kind = "poll";
    m.createdAt = clk.now() - 60'000;
    QJsonArray opts;
    int total = 0;
    for (int i = 0; i < options; ++i) {
      // Options past the end of votes get an empty voter list. With votes [[Alice, Bob], [Carol]]
      // and two options, n is 2 and 1, total is 3, and "me" is true for the first option alone,
      // because the viewer is Alice.
      const QJsonArray v = i < votes.size() ? votes[i].toArray() : QJsonArray();
      total += int(v.size());
      opts.append(QJsonObject{{"n", v.size()}, {"me", v.contains("Alice")}, {"v", v}});
    }
    m.extra.insert("poll", QJsonObject{{"total", total}, {"opts", opts}});
    return load(chat, m.id);
  }
  // Reads the message back through the app, so a card sees the server's data as the app parsed it.
  // A missing id is recorded as a failure but does not stop the test, which goes on with an empty
  // message.
  lk::Message load(int chat, int id) {
    run(app->refreshChats());
    run(app->loadHistory(chat));
    for (const lk::Message& m : app->messages.value(chat))
      if (m.id == id) return m;
    ADD_FAILURE() << "no message " << id;
    return {};
  }
  template <typename Card>
  Card* place(Card* card) {
    // Replacing the holder deletes the card placed before it, so a pointer from an earlier place()
    // call must not be used afterwards.
    holder.reset(new QWidget(show()));
    auto* l = new QVBoxLayout(holder.get());
    // The alignment keeps the card at its own size; without it the layout would stretch the card
    // over the whole holder.
    l->addWidget(card, 0, Qt::AlignLeft | Qt::AlignTop);
    holder->setGeometry(20, 20, 320, 500);
    holder->show();
    processEvents();
    return card;
  }
  PollCard* pollCard(const lk::Message& m, bool mine = false) {
    return place(new PollCard(*app, m, Qt::white, Qt::gray, mine, nullptr));
  }
  QList<QJsonObject> bodies(const QString& path) const {
    QList<QJsonObject> out;
    for (const Request& r : asked("POST", path))
      out.append(r.json.toObject());
    return out;
  }

  std::unique_ptr<QWidget> holder;
};

TEST_F(PollCardTest, SeveralAnswers) {
  const int chat = addChat("group", {alice, bob}, "G");
  const lk::Message m =
      pollMessage(chat, bob, R"({"q":"Q","opts":[{"t":"A"},{"t":"B"},{"t":"C"}],"multi":true})", 3);
  PollCard* card = pollCard(m);
  EXPECT_TRUE(card->texts().contains("Poll · several answers"));
  EXPECT_TRUE(card->texts().contains("No votes yet"));
  // With several answers allowed, the vote button appears once a tick differs from the vote on the
  // server, and goes away when there is nothing left to send.
  EXPECT_FALSE(card->voteButton());
  EXPECT_FALSE(card->closeLink());  // not the author
  // Ticked in the order 2, 0 on purpose: the request below must list the choices by index, as [0,
  // 2].
  click(card->optionRows()[2]);
  click(card->optionRows()[0]);
  ASSERT_TRUE(card->voteButton());
  EXPECT_EQ(card->voteButton()->text(), "Vote");
  EXPECT_TRUE(asked("POST", QString("/messages/%1/vote").arg(m.id)).isEmpty());  // nothing sent yet
  click(card->voteButton());
  const QString path = QString("/messages/%1/vote").arg(m.id);
  // The server records the request before the card has handled the reply, so the wait also needs
  // busy() to clear before the card's state is checked.
  ASSERT_TRUE(waitUntil([&] { return bodies(path).size() == 1 && !card->busy(); }));
  EXPECT_EQ(bodies(path)[0], QJsonObject({{"choices", QJsonArray{0, 2}}}));
  EXPECT_FALSE(card->pending());
  // Unticking both turns the button into taking the vote back.
  click(card->optionRows()[0]);
  click(card->optionRows()[2]);
  ASSERT_TRUE(card->voteButton());
  EXPECT_EQ(card->voteButton()->text(), "Take the vote back");
  click(card->voteButton());
  ASSERT_TRUE(waitUntil([&] { return bodies(path).size() == 2 && !card->busy(); }));
  // Taking a vote back has no route of its own: it is a vote with an empty list of choices.
  EXPECT_EQ(bodies(path)[1], QJsonObject({{"choices", QJsonArray{}}}));
}

TEST_F(PollCardTest, SingleAnswerResultsAndVoters) {
  const int chat = addChat("group", {alice, bob, carol}, "G");
  const lk::Message m = pollMessage(chat, alice, R"({"q":"Q","opts":[{"t":"A"},{"t":"B"}]})", 2,
                                    QJsonArray{QJsonArray{"Alice", "Bob"}, QJsonArray{"Carol"}});
  PollCard* card = pollCard(m, true);
  // Voted: results show; 2 of 3 is 67 %, 1 of 3 is 33 %.
  EXPECT_TRUE(card->takeBack());
  EXPECT_TRUE(card->closeLink());  // the author
  EXPECT_TRUE(card->texts().contains("3 votes"));
  // Starts at -1 because 0 is a real option index, the one expected at the end.
  int shown = -1;
  QObject::connect(card, &PollCard::votersShown, [&](int i) { shown = i; });
  // Tapping the option voted for takes the vote back; another sends just it.
  click(card->optionRows()[1]);
  const QString path = QString("/messages/%1/vote").arg(m.id);
  ASSERT_TRUE(waitUntil([&] { return bodies(path).size() == 1 && !card->busy(); }));
  EXPECT_EQ(bodies(path)[0], QJsonObject({{"choices", QJsonArray{1}}}));
  // The same option is tapped twice. The second tap takes the vote back only if the card has
  // learned from the first reply that its vote moved from option 0 to option 1.
  click(card->optionRows()[1]);
  ASSERT_TRUE(waitUntil([&] { return bodies(path).size() == 2 && !card->busy(); }));
  EXPECT_EQ(bodies(path)[1], QJsonObject({{"choices", QJsonArray{}}}));
  // A long press shows who voted while results show.
  click(card->optionRows()[0]);
  // The step before took the vote back, which hides the results. Voting again brings them back,
  // and the long press needs them.
  ASSERT_TRUE(waitUntil([&] { return bodies(path).size() == 3 && !card->busy(); }));
  QTest::mousePress(card->optionRows()[0], Qt::LeftButton);
  // The press is timed by the manual clock, so time must pass between press and release. Released
  // at once, this would count as a tap and post a vote.
  clk.advance(600);
  processEvents();
  QTest::mouseRelease(card->optionRows()[0], Qt::LeftButton);
  EXPECT_EQ(shown, 0);
}

TEST_F(PollCardTest, CloseAndAnonymous) {
  const int chat = addChat("group", {alice, bob}, "G");
  const lk::Message closed =
      pollMessage(chat, alice, R"({"q":"Q","opts":[{"t":"A"},{"t":"B"}],"closed":true})", 2,
                  QJsonArray{QJsonArray{"Bob"}});
  PollCard* card = pollCard(closed);
  EXPECT_TRUE(card->texts().contains("Poll closed"));
  // Alice wrote this poll, so its being closed is what removes the link.
  EXPECT_FALSE(card->closeLink());
  EXPECT_FALSE(card->takeBack());
  int shown = -1;
  QObject::connect(card, &PollCard::votersShown, [&](int i) { shown = i; });
  click(card->optionRows()[0]);  // closed: a tap shows who voted
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(asked("POST", QString("/messages/%1/vote").arg(closed.id)).isEmpty());

  const lk::Message anon =
      pollMessage(chat, bob, R"({"q":"Q","opts":[{"t":"A"},{"t":"B"}],"anon":true,"closed":true})", 2,
                  QJsonArray{QJsonArray{"Bob"}});
  card = pollCard(anon);
  shown = -1;
  // A new card was built, so the signal has to be connected again; the earlier connection went
  // away with the old card.
  QObject::connect(card, &PollCard::votersShown, [&](int i) { shown = i; });
  EXPECT_TRUE(card->texts().contains("Poll closed"));
  click(card->optionRows()[0]);
  // The result still carries Bob's name, so it is the poll's "anon" flag that keeps the tap from
  // reporting voters.
  EXPECT_EQ(shown, -1);

  // Unreadable text: only the word.
  lk::Message bad = anon;
  // Only this local copy is spoiled. The JSON is cut short, so the poll cannot be parsed, and the
  // card must still build without a question or options.
  bad.text = "{not json";
  card = pollCard(bad);
  EXPECT_EQ(card->texts(), QStringList{"Poll"});
}

TEST_F(PollCardTest, ClosingAndErrors) {
  const int chat = addChat("group", {alice, bob}, "G");
  const lk::Message m = pollMessage(chat, alice, R"({"q":"Q","opts":[{"t":"A"},{"t":"B"}]})", 2);
  // The mine argument stays false here, yet the close link is there: it depends on who wrote the
  // message, not on that argument.
  PollCard* card = pollCard(m);
  // Finds a visible button by its text anywhere in the window except inside the card, so that the
  // card's own close link is not taken for the dialog's button. It answers null when there is
  // none, hence the checks before each click.
  auto dialogButton = [&](const QString& text) -> QPushButton* {
    for (QPushButton* b : window->findChildren<QPushButton*>())
      if (b->text() == text && b->isVisible() && !card->isAncestorOf(b)) return b;
    return nullptr;
  };
  const QString closePath = QString("/messages/%1/close").arg(m.id);
  // "Cancel" ends it; "Close poll" posts.
  click(card->closeLink());
  settle();
  ASSERT_TRUE(dialogButton("Cancel"));
  click(dialogButton("Cancel"));
  settle();
  EXPECT_TRUE(asked("POST", closePath).isEmpty());
  click(card->closeLink());
  settle();
  ASSERT_TRUE(dialogButton("Close poll"));
  click(dialogButton("Close poll"));
  ASSERT_TRUE(waitUntil([&] { return asked("POST", closePath).size() == 1; }));
  // The request reaching the server does not mean the app has taken in the result, so this waits
  // for the app's own message. Whether a poll is closed is part of the message text, which is why
  // the text is parsed again on each try.
  EXPECT_TRUE(waitUntil([&] {
    const lk::Message* now = nullptr;
    for (const lk::Message& x : app->messages.value(chat))
      if (x.id == m.id) now = &x;
    return now && PollDef::parse(now->text) && PollDef::parse(now->text)->closed;
  }));

  // A refused vote shows its text in a notice and leaves the card as it was.
  server.fault(QString("/api/v1/messages/%1/vote").arg(m.id), Response::error(403, "poll is closed"), 1,
               "POST");
  click(card->optionRows()[0]);
  ASSERT_TRUE(waitUntil([&] { return !card->busy() && !noticeText().isEmpty(); }));
  // The server's text starts with a small letter; the notice shows it with a capital.
  EXPECT_EQ(noticeText(), "Poll is closed");
}

TEST_F(PollCardTest, VoteCountsAndPercent) {
  // A null ru means that the row is checked in English only.
  struct Case {
    qint64 n;
    const char* en;
    const char* ru;
  };
  // The numbers cover the three Russian plural forms: 1 and 21 take the first, 3 and 22 the
  // second, 5, 12 and 25 the third. The last digit alone does not decide: 11 and 111 end in 1 but
  // take the third form, because their last two digits are 11.
  const Case cases[] = {{0, "No votes yet", nullptr},   {1, "1 vote", "1 голос"},
                        {3, "3 votes", "3 голоса"},     {5, "5 votes", "5 голосов"},
                        {11, "11 votes", "11 голосов"}, {12, "12 votes", "12 голосов"},
                        {21, "21 votes", "21 голос"},   {22, "22 votes", "22 голоса"},
                        {25, "25 votes", "25 голосов"}, {111, "111 votes", "111 голосов"}};
  for (const Case& c : cases)
    EXPECT_EQ(poll_card::votes(c.n), QString::fromUtf8(c.en)) << c.n;
  // Ukrainian and Belarusian are held to the same Russian words.
  for (const char* lang : {"ru", "uk", "be"}) {
    run(i18n::loadLanguage(lang));
    if (!i18n::localeTag().startsWith(lang)) continue;  // no date data for that language here
    for (const Case& c : cases) {
      if (c.ru) {
        EXPECT_EQ(poll_card::votes(c.n), QString::fromUtf8(c.ru)) << lang << " " << c.n;
      }
    }
  }
  // The language is shared by the whole process, so it is put back for the tests that run after
  // this one.
  run(i18n::loadLanguage("en"));
  // Rounds to the nearest whole number: 33.3 becomes 33 and 66.7 becomes 67. A total of 0 gives 0
  // instead of a division by zero, and results are held within 0 to 100, so 9 of 3 is 100 and not
  // 300.
  EXPECT_EQ(poll_card::percent(1, 3), 33);
  EXPECT_EQ(poll_card::percent(2, 3), 67);
  EXPECT_EQ(poll_card::percent(5, 0), 0);
  EXPECT_EQ(poll_card::percent(-4, 3), 0);
  EXPECT_EQ(poll_card::percent(9, 3), 100);
  // Multiplying this count by 100 in 64-bit integers would overflow, so the result must not depend
  // on such a product.
  EXPECT_EQ(poll_card::percent(std::numeric_limits<qint64>::max(), 1), 100);
}

TEST_F(PollCardTest, ResultShorterThanOptions) {
  const int chat = addChat("group", {alice, bob}, "G");
  // The text has three options while the server's result has a single entry, so the card must not
  // index the result by option number without checking its length.
  lk::Message m = pollMessage(chat, bob, R"({"q":"Q","opts":[{"t":"A"},{"t":"B"},{"t":"C"}],"closed":true})",
                              1, QJsonArray{QJsonArray{"Bob"}});
  PollCard* card = pollCard(m);
  EXPECT_EQ(card->optionRows().size(), 3);  // the missing entries count as 0 votes
}

TEST_F(PollCardTest, Checklist) {
  const int chat = addChat("group", {alice, bob}, "G");
  // An item counts as done when "by" holds a name. Bob's does; the empty one and the absent one do
  // not, which gives the 1/3 below.
  Message& s = server.store().addMessage(
      chat, bob, R"({"title":"T","items":[{"t":"A","by":"Bob"},{"t":"B","by":""},{"t":"C"}]})");
  s.kind = "checklist";
  const lk::Message m = load(chat, s.id);
  auto* card = place(new ChecklistCard(*app, m, Qt::white, Qt::gray, false, nullptr));
  EXPECT_EQ(card->texts().mid(0, 2), (QStringList{"T", "Checklist · 1/3"}));
  const QString path = QString("/messages/%1/check").arg(m.id);
  // A tap sends the opposite of the item's present state: A is done and gets false, B is open and
  // gets true.
  click(card->itemRows()[0]);
  click(card->itemRows()[1]);
  ASSERT_TRUE(waitUntil([&] { return bodies(path).size() == 2; }));
  // Two requests at once: the server may take them in either order.
  EXPECT_TRUE(bodies(path).contains(QJsonObject({{"index", 0}, {"done", false}})));
  EXPECT_TRUE(bodies(path).contains(QJsonObject({{"index", 1}, {"done", true}})));

  lk::Message local = m;
  // The negative id is what makes this a local copy; the rest of the message is unchanged.
  local.id = -3;
  card = place(new ChecklistCard(*app, local, Qt::white, Qt::gray, false, nullptr));
  click(card->itemRows()[2]);
  // A request that should not happen cannot be waited for, so this leaves one a little time to
  // arrive before counting.
  processEvents(50ms);
  EXPECT_EQ(bodies(path).size(), 2);  // a local copy has no tap action
  // Valid JSON, but an array where an object is needed, so it is treated like unreadable text and
  // only the word is left.
  local.text = "[]";
  card = place(new ChecklistCard(*app, local, Qt::white, Qt::gray, false, nullptr));
  EXPECT_EQ(card->texts(), QStringList{"Checklist"});
}

TEST_F(PollCardTest, Screens) {
  const int chat = addChat("group", {alice, bob, carol}, "G");
  const lk::Message poll = pollMessage(
      chat, bob,
      R"({"q":"Where do we meet on Saturday?","opts":[{"t":"The park"},{"t":"The old library"},{"t":"Anywhere with coffee"}]})",
      3, QJsonArray{QJsonArray{"Alice", "Bob"}, QJsonArray{"Carol"}});
  const lk::Message open = pollMessage(
      chat, alice, R"({"q":"Pick a day","opts":[{"t":"Friday"},{"t":"Saturday"}],"multi":true})", 2);
  Message& s = server.store().addMessage(
      chat, bob,
      R"({"title":"Picnic","items":[{"t":"Blanket","by":"Bob"},{"t":"Lemonade"},{"t":"Sandwiches for everyone"}]})");
  s.kind = "checklist";
  const lk::Message list = load(chat, s.id);
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    show(b, {880, 420});
    holder.reset(new QWidget(window.get()));
    holder->setGeometry(window->rect());
    // Looked up inside the loop, after show(), because the colours belong to the brightness just
    // set.
    const ChatColors& c = ChatTheme::chat(window.get());
    // The bubble's text colours for its cards.
    const TextColors& text = ChatTheme::of(window.get()).text;
    auto* l = new QHBoxLayout(holder.get());
    // Wraps a card in a coloured frame. The cards are created without a parent, and setParent()
    // hands them to the frame, so they go away with the holder on the next pass.
    auto bubble = [&](QWidget* card, bool mine) {
      auto* frame = new QWidget(holder.get());
      // A plain QWidget does not paint its palette's window colour unless this is on, and the
      // bubble would be invisible.
      frame->setAutoFillBackground(true);
      QPalette pal = frame->palette();
      pal.setColor(QPalette::Window, mine ? c.mine : c.theirs);
      frame->setPalette(pal);
      auto* fl = new QVBoxLayout(frame);
      fl->setContentsMargins(12, 10, 12, 10);
      card->setParent(frame);
      fl->addWidget(card);
      fl->addStretch(1);
      l->addWidget(frame, 0, Qt::AlignTop);
    };
    auto* first = new PollCard(*app, poll, c.onTheirs, text.subtle, false, nullptr);
    bubble(first, false);
    bubble(new PollCard(*app, open, c.onMine, text.mineMeta, true, nullptr), true);
    bubble(new ChecklistCard(*app, list, c.onTheirs, text.subtle, false, nullptr), false);
    holder->show();
    processEvents();
    shoot("cards", b);
    first->showVoters(0);
    shoot("who-voted", b);
    // The voters sheet has to be gone before the dialog opens, or it would be in the next picture
    // too.
    for (QWidget* w : window->findChildren<QWidget*>("whoVoted"))
      sheet::close(w);
    settle();
    // The card is passed as a parameter and not captured. Parameters are kept in the coroutine's
    // frame, while captures live in the lambda object, which is destroyed at the end of this
    // statement, long before the dialog is answered.
    detached([](PollCard* card) -> QCoro::Task<> {
      co_await dialogs::confirm(card, "Close the poll?",
                                "Nobody will be able to vote any more. The result stays.", "Close poll");
    }(first));
    shoot("close-poll", b);
    // Escape answers the dialog so that the waiting task can finish before the next pass replaces
    // the card.
    QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.get(), Qt::Key_Escape);
    settle();
  }
}

}  // namespace
}  // namespace lk::test
