// Shared contacts: the meta of a card, the people the tab offers, the tab and the card.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

#include "attachments/contact_card.h"
#include "attachments/contact_tab.h"
#include "attachments/map_support.h"

#include <QLabel>

namespace lk::test {
namespace {

// Sets only the fields given here, so whatever else a User holds keeps its default. The order is
// id, login, shown name, address.
lk::User person(qint64 id, const QString& login, const QString& name, const QString& address,
                bool online = false) {
  lk::User u;
  u.id = id;
  u.login = login;
  u.displayName = name;
  u.address = address;
  u.online = online;
  return u;
}

TEST(ContactMeta, Parse) {
  struct Case {
    const char* meta;
    const char* address;
    const char* name;
  };
  // The first bar alone splits address from name, so "a@s|Ann | the 2nd" keeps its later bar
  // inside the name. A name that is missing or only spaces falls back to the address, and a meta
  // without a bar serves as both.
  const Case cases[] = {
      {"bob@s|Bob", "bob@s", "Bob"}, {"x@s|", "x@s", "x@s"},
      {"x@s|   ", "x@s", "x@s"},     {"a@s|Ann | the 2nd", "a@s", "Ann | the 2nd"},
      {"plain", "plain", "plain"},   {"", "", ""},
  };
  for (const Case& c : cases) {
    const contact_card::Shared s = contact_card::parse(c.meta);
    EXPECT_EQ(s.address, c.address) << c.meta;
    EXPECT_EQ(s.name, c.name) << c.meta;
  }
}

TEST(ContactOffer, FilterAndOrder) {
  // Listed out of order on purpose: the offer sorts by shown name without regard to case. In plain
  // character order the lower-case "anna" would come after "Dave".
  const QList<lk::User> directory = {person(4, "dave", "Dave", "dave@s"), person(2, "bob", "Bob", "bob@s"),
                                     person(3, "bobby", "Carl", "carl@s"),
                                     person(1, "anna", "anna", "anna@s")};
  struct Case {
    const char* query;
    QList<qint64> ids;
  };
  // The query is trimmed and its case ignored. "  BO " finds Bob by his name and Carl only through
  // his login "bobby", so the login has to be searched as well.
  const Case cases[] = {
      {"", {1, 2, 3, 4}},
      {"  BO ", {2, 3}},
      {"ANN", {1}},
      {"zz", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(idsOf(contact_card::offered(directory, c.query)), c.ids) << c.query;
}

class ContactTest : public MapFixture {
 protected:
  // The directory is replaced after the base set-up so that exactly these three people are
  // offered. Only Bob is online, and anna stands last so that sorting shows.
  void SetUp() override {
    MapFixture::SetUp();
    app->directory = {person(bob, "bob", "Bob", "bob@s", true), person(carol, "bobby", "Carl", "carl@s"),
                      person(50, "anna", "anna", "anna@s")};
  }
  // Builds the message by hand and shows its card. The callback notes the id of each chat the card
  // opens, which is what the tests wait on after pressing its button.
  ContactCard* card(const QString& meta, bool mine = false) {
    lk::Message m;
    m.kind = "contact";
    m.meta = meta;
    // The colours are read from the root as the card is built, so a test that changes the
    // brightness does so before calling this.
    const ChatColors& colours = ChatTheme::chat(root.get());
    return show(new ContactCard(
                    *app, m, colours.onTheirs, colours.subtle, mine,
                    [this](const lk::Chat& c) { openedChats.append(c.id); }, nullptr),
                {ContactCard::kWidth, 120});
  }
  QList<qint64> openedChats;
};

TEST_F(ContactTest, SearchAndShare) {
  auto* tab = show(new ContactTab(*ctx), {560, 500});
  EXPECT_EQ(tab->rows().size(), 3);
  // anna is last in the directory but first in the offer.
  EXPECT_EQ(tab->offered()[0].displayName, "anna");
  QTest::keyClicks(tab->field(), "  BO ");
  // An assertion that stops the test, as the lines below index the rows.
  ASSERT_EQ(idsOf(tab->offered()), (QList<qint64>{bob, carol}));
  EXPECT_EQ(tab->rows()[0]->findChild<QLabel*>("seen")->text(), "online");
  QTest::mouseClick(tab->rows()[0], Qt::LeftButton, {}, tab->rows()[0]->rect().center());
  processEvents();
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].kind, "contact");
  // The meta is address, bar, name: the same form that parse takes apart on the receiving side.
  EXPECT_EQ(sent[0].meta, "bob@s|Bob");
  // While that send holds the panel, further taps do nothing.
  QTest::mouseClick(tab->rows()[1], Qt::LeftButton, {}, tab->rows()[1]->rect().center());
  EXPECT_EQ(sent.size(), 1);

  // Replaces the whole query, where typing would have added to "  BO ". With no rows left the tab
  // has a note to show instead.
  tab->field()->setText("nobody like this");
  EXPECT_TRUE(tab->rows().isEmpty());
  ASSERT_TRUE(tab->note());
  EXPECT_EQ(tab->note()->text(), "Nobody found");
}

TEST_F(ContactTest, CardNamesAndOwnCard) {
  // The name is empty, so both labels show the address.
  ContactCard* blank = card("x@s|");
  EXPECT_EQ(blank->findChild<QLabel*>("name")->text(), "x@s");
  EXPECT_EQ(blank->findChild<QLabel*>("address")->text(), "x@s");
  EXPECT_TRUE(blank->messageButton());

  // The account's address is set before the card is built. The card is still made with mine as
  // false, so it is the matching address that takes the button away, not who sent the message.
  app->account->user.address = "alice@s";
  EXPECT_FALSE(card("alice@s|Alice")->messageButton());
}

TEST_F(ContactTest, MessageOpensAKnownPersonAtOnce) {
  ContactCard* c = card("bob@s|Bob");
  // Forgets the requests made so far, so the counts below belong to the tap alone.
  server.clearLog();
  QTest::mouseClick(c->messageButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !openedChats.isEmpty(); }));
  // Bob's address is in the directory, which gives his id without a search. Only the request for
  // the private chat goes out.
  EXPECT_TRUE(asked("GET", "/users").isEmpty());
  EXPECT_EQ(asked("POST", "/chats/private").size(), 1);
}

TEST_F(ContactTest, MessageSearchesAnUnknownAddress) {
  // The server now knows carol under this address while the app's directory still has "carol@s".
  // The local lookup misses and the card has to ask the server.
  server.store().user(carol)->extra.insert("address", "carol@far");
  ContactCard* c = card("carol@far|Carol");
  server.clearLog();
  QTest::mouseClick(c->messageButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !openedChats.isEmpty(); }));
  const QList<Request> search = asked("GET", "/users");
  ASSERT_EQ(search.size(), 1);
  EXPECT_EQ(search[0].queryValue("q"), "carol@far");
  const QList<Request> opened = asked("POST", "/chats/private");
  ASSERT_EQ(opened.size(), 1);
  // The id comes from the search result, since the card's meta holds only an address and a name.
  EXPECT_EQ(opened[0].object().value("user_id").toInt(), carol);
}

TEST_F(ContactTest, MessageForNobodyOpensNothing) {
  ContactCard* c = card("ghost@nowhere|Ghost");
  QTest::mouseClick(c->messageButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !asked("GET", "/users").isEmpty(); }));
  // The search has been asked for but its answer may still be under way. The pause gives a
  // mistaken request for a chat the time to appear before the checks that there is none.
  processEvents(100ms);
  EXPECT_TRUE(openedChats.isEmpty());
  EXPECT_TRUE(asked("POST", "/chats/private").isEmpty());
}

// With no address on either side the shared contact is nobody known: not me,
// not the first person of the directory without an address.
TEST_F(ContactTest, AnEmptyAddressMatchesNobody) {
  app->account->user.address.clear();
  // Dana and the account both have an empty address now, so a plain comparison with the card's
  // empty address would match either of them.
  app->directory.append(person(51, "dana", "Dana", ""));
  ContactCard* c = card("|Zed");
  EXPECT_EQ(c->findChild<QLabel*>("name")->text(), "Zed");
  ASSERT_TRUE(c->messageButton()) << "an empty address is not mine";
  server.clearLog();
  QTest::mouseClick(c->messageButton(), Qt::LeftButton);
  // Nothing is expected to happen, so there is no condition to wait for and a fixed pause stands
  // in.
  processEvents(100ms);
  EXPECT_TRUE(openedChats.isEmpty()) << "not matched to Dana";
  EXPECT_TRUE(asked("POST", "/chats/private").isEmpty());
}

TEST_F(ContactTest, Screens) {
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    // Set before the widgets are made, because card() takes its colours at that moment.
    setBrightness(b);
    const QString suffix = b == Brightness::dark ? "dark" : "light";
    auto* tab = show(new ContactTab(*ctx), {560, 420});
    shot(tab, "contact_tab_" + suffix);
    // "zz" matches none of the three people, so the second picture shows the tab with its note.
    QTest::keyClicks(tab->field(), "zz");
    shot(tab, "contact_tab_nobody_" + suffix);
    delete tab;
    ContactCard* c = card("bob@s|Bob");
    shot(c, "contact_card_" + suffix);
    delete c;
  }
}

}  // namespace
}  // namespace lk::test
