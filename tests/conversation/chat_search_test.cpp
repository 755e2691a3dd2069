// The in-chat search sheet against a search route of the test's own: what
// it sends, what it shows, and answers it cannot use.

#include <gtest/gtest.h>

#include <QJsonArray>

#include "conversation/chat_search.h"
#include "conversation/menu_support.h"

namespace lk::test {
namespace {

// Drives the search sheet from the typed text to the request in the server's log and back to what
// the sheet shows. The route hands out the answer member, which a test replaces before the search
// it is meant for. Searches start in two ways: submit types into the field and returns at once, so
// the test must then wait, while run on the sheet's own coroutine returns when the search is over.
// Afterwards the tests compare showing, busy and results with what was sent.
class ChatSearchTest : public MenuFixture {
 protected:
  void SetUp() override {
    MenuFixture::SetUp();
    // The member is read when a request comes in, so assigning it changes the next answer without
    // a new route.
    server.routeAuthed("GET", "/api/v1/search", [this](const Request&, User&) { return answer; });
  }
  ChatSearch* openSearch(int chatId) {
    open(chatId);
    detached(view->searchInChat());
    // A timeout is not reported here: the caller gets null and has to check for it.
    waitUntil([this] { return sheet() && sheet()->findChild<ChatSearch*>(); });
    return sheet() ? sheet()->findChild<ChatSearch*>() : nullptr;
  }
  QList<Request> searches() const { return asked("GET", "/search"); }
  void submit(ChatSearch* s, const QString& text) {
    s->field()->setText(text);
    QTest::keyClick(s->field(), Qt::Key_Return);
  }
  QJsonArray messages(int chatId, std::initializer_list<QString> texts) {
    QJsonArray out;
    int id = 900;
    for (const QString& t : texts) {
      Message m;
      // Counted up before use: two texts get 901 and 902, and each call starts over from there.
      m.id = ++id;
      m.chatId = chatId;
      m.senderId = bob;
      m.text = t;
      m.createdAt = clk.now() - 60'000;
      out.append(m.toJson());
    }
    return out;
  }

  Response answer = Response::json(QJsonArray());
};

TEST_F(ChatSearchTest, QueriesReachTheServerAsOneValue) {
  const int chat = chatWith(bob);
  ChatSearch* s = openSearch(chat);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->field()->hasFocus() || waitUntil([s] { return s->field()->hasFocus(); }));
  EXPECT_EQ(s->showing(), "hint");

  // Spaces only: no request, no spinner.
  submit(s, "   ");
  processEvents(20ms);
  EXPECT_TRUE(searches().isEmpty());
  EXPECT_FALSE(s->busy());
  EXPECT_EQ(s->showing(), "hint");

  // The text typed, the value the server should read, and the query as sent. In "a&b c" the
  // ampersand must travel as %26, or it would end q and begin another parameter; " &#% " also
  // loses its outer blanks.
  struct Case {
    QString typed;
    QString value;
    QString raw;
  } cases[] = {
      {"a&b c", "a&b c", "q=a%26b+c&chat_id=" + QString::number(chat)},
      {" &#% ", "&#%", "q=%26%23%25&chat_id=" + QString::number(chat)},
      {"one\ntwo", "one\ntwo", "q=one%0Atwo&chat_id=" + QString::number(chat)},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so the count of one below covers this search alone.
    server.clearLog();
    run(s->run(c.typed));
    const QList<Request> got = searches();
    ASSERT_EQ(got.size(), 1) << c.typed.toStdString();
    const QString raw = got.first().query.query(QUrl::FullyEncoded);
    EXPECT_EQ(raw, c.raw);
    // The server reads back one value, "+" being a blank in a query.
    EXPECT_EQ(got.first().query.queryItemValue("q", QUrl::FullyDecoded).replace('+', ' '), c.value);
    EXPECT_EQ(got.first().queryValue("chat_id"), QString::number(chat));
  }
}

TEST_F(ChatSearchTest, ResultsNothingFoundAndFailures) {
  const int chat = chatWith(bob);
  ChatSearch* s = openSearch(chat);
  ASSERT_NE(s, nullptr);
  submit(s, "x");
  // Results without a value mean no search has finished; an empty list means one found nothing.
  ASSERT_TRUE(waitUntil([s] { return s->results().has_value() && !s->busy(); }));
  EXPECT_EQ(s->showing(), "empty");
  auto* empty = s->findChild<QLabel*>("searchEmpty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->text(), "Nothing found");

  answer = Response::json(messages(chat, {"first hit", "second hit"}));
  run(s->run("hit"));
  EXPECT_EQ(s->showing(), "list");
  // Stops the test before at(0) could reach into an empty list.
  ASSERT_EQ(s->results()->size(), 2);
  EXPECT_EQ(s->results()->at(0).text, "first hit");

  // Answers that are no list, and server errors: a notice, the list stays.
  struct Case {
    const char* name;
    Response r;
  } failures[] = {
      {"an object", Response::json(QJsonObject{{"items", QJsonArray()}})},
      {"a number", Response::raw(200, "5", "application/json")},
      {"a server error", Response::error(500, "boom")},
      {"no answer", Response::drop()},
  };
  // The number comes as valid JSON with status 200, so the sheet has to look at the shape of an
  // answer too. The two messages expected each time are those of the "hit" search above.
  for (const Case& c : failures) {
    answer = c.r;
    run(s->run("again"));
    EXPECT_FALSE(toastText().isEmpty()) << c.name;
    EXPECT_EQ(s->showing(), "list") << c.name;
    EXPECT_EQ(s->results()->size(), 2) << c.name;
  }
}

TEST_F(ChatSearchTest, BusyWhileTheAnswerIsOnItsWay) {
  const int chat = chatWith(bob);
  ChatSearch* s = openSearch(chat);
  ASSERT_NE(s, nullptr);
  // Holds the answer back so that the busy state lasts long enough to be looked at.
  server.fault("/api/v1/search", Response::stall());
  submit(s, "slow");
  // The request must have reached the server before it can be released below.
  ASSERT_TRUE(waitUntil([this] { return server.stalledCount() == 1; }));
  EXPECT_TRUE(s->busy());
  EXPECT_EQ(s->showing(), "busy");
  server.releaseStalled(Response::json(messages(chat, {"late"})));
  ASSERT_TRUE(waitUntil([s] { return !s->busy(); }));
  EXPECT_EQ(s->showing(), "list");
}

TEST_F(ChatSearchTest, SecretChatSendsNothingAndKeepsItsHint) {
  const int chat = chatWith(carol);
  // Marked secret on the server before openSearch opens the chat.
  server.store().chat(chat)->extra.insert("secret", true);
  server.store().chat(chat)->extra.insert("sec_init", alice);
  ChatSearch* s = openSearch(chat);
  ASSERT_NE(s, nullptr);
  auto* hint = s->findChild<QLabel*>("searchHint");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->text(), "Messages of a secret chat cannot be searched: the server cannot read them.");
  submit(s, "word");
  // A request that must not come cannot be waited for, so the event loop gets 30 ms in which one
  // would show.
  processEvents(30ms);
  EXPECT_TRUE(searches().isEmpty());
  EXPECT_EQ(s->showing(), "hint");
}

}  // namespace
}  // namespace lk::test
