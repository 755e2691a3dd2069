// Invitations, the device identifier, the welcome screen and the join screen
// against the real AppState and the test server, offscreen. Renders the
// screens to PNG under the build folder's screenshots/accounts.

#include "common/app_window.h"
#include "common/shots.h"
#include "core/state_support.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "accounts/join.h"
#include "accounts/login.h"
#include "accounts/welcome.h"
#include "base/i18n.h"
#include "kit/date_wheel.h"
#include "kit/dialogs.h"
#include "kit/motion.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/theme.h"
#include "server/join_routes.h"

using namespace lk;
using namespace lk::test;

namespace {

// ---- links

TEST(InviteLinks, ParseFindsTheFirstInvitation) {
  struct Case {
    QString text;
    std::optional<InviteRef> invite;
  };
  const QList<Case> cases = {
      {"Join us: https://host/i/AB12 see you", InviteRef{"AB12", "https://host"}},
      {"https://host/base/i/AB12", InviteRef{"AB12", "https://host/base"}},
      {"https://host/i/AB12?x=1#y", InviteRef{"AB12", "https://host"}},
      {"http://u@host:8470/i/Q", InviteRef{"Q", "http://u@host:8470"}},
      {"https://host//i/AB12", InviteRef{"AB12", "https://host"}},
      {"https://host/i/A%20B", InviteRef{"A B", "https://host"}},
      {"HTTPS://host/i/AB12", InviteRef{"AB12", "https://host"}},
      {"https://host/i/AB12/", std::nullopt},
      {"https://host/I/AB12", std::nullopt},
      {"https://host/AB12", std::nullopt},
      {"https://host/i/", std::nullopt},
      {"ftp://host/i/AB12", std::nullopt},
      {"%zz https://host/i/%zz", std::nullopt},
      {"larkspur://join?s=https%3A%2F%2Fa.org&c=C1", InviteRef{"C1", "https://a.org"}},
      {"LARKSPUR://JOIN?s=http%3A%2F%2Fa.org&c=C%2F1", InviteRef{"C/1", "http://a.org"}},
      {"larkspur://join?s=ftp%3A%2F%2Fa.org&c=C1", std::nullopt},
      {"larkspur://join?s=https%3A%2F%2Fa.org&c=", std::nullopt},
      {"larkspur://other?s=https%3A%2F%2Fa.org&c=C1", std::nullopt},
      {"nothing https://host/about then https://h2/i/Z", InviteRef{"Z", "https://h2"}},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(join::parseInvite(c.text), c.invite) << c.text.toStdString();
}

TEST(InviteLinks, BuildAndReadBack) {
  struct Case {
    QString server, code, link;
  };
  // Trailing slashes and one final "/larkspur" are dropped from the server: with two of them, one
  // stays. Characters such as "/" and "?" in a code are escaped, so the code remains a single path
  // segment.
  const QList<Case> cases = {
      {"https://h/larkspur/larkspur/", "X", "https://h/larkspur/i/X"},
      {"https://host/larkspur/", "AB12", "https://host/i/AB12"},
      {"https://host//", "AB12", "https://host/i/AB12"},
      {"https://host/base", "a-b_c.d~e", "https://host/base/i/a-b_c.d~e"},
      {"https://host", "a/b c?#%", "https://host/i/a%2Fb%20c%3F%23%25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join::inviteLink(c.server, c.code), c.link) << c.code.toStdString();
    const auto back = join::parseInvite(c.link);
    ASSERT_TRUE(back) << c.link.toStdString();
    EXPECT_EQ(back->code, c.code);
  }
}

// The server of a "larkspur://join" link is an http(s) address with a host and
// no query or fragment; the web link made of an accepted one reads back to
// the same code and server.
TEST(InviteLinks, AJoinLinksServerIsAnAddressWhoseWebLinkReadsBack) {
  struct Case {
    QString server;
    bool accepted;
  };
  // The refused entries are near misses: another scheme, a missing slash or host, or a query or
  // fragment, even an empty one as in "base#".
  const QList<Case> cases = {
      {"https://x.example", true},
      {"http://x.example:8470", true},
      {"https://x.example/base", true},
      {"HTTPS://x.example", true},
      {"httpt://x.example", false},
      {"https:/.example", false},
      {"https:///x", false},
      {"http:x.example", false},
      {"https://x.example/?a=b", false},
      {"https://x.example?a", false},
      {"https://x.example/#top", false},
      {"https://x.example/base#", false},
      {"http", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.toStdString());
    // The server is escaped as a whole. Otherwise its own "?", "&" or "#" would be read as part of
    // the outer link and the case would test something else.
    const QString link =
        "larkspur://join?s=" + QString::fromLatin1(QUrl::toPercentEncoding(c.server)) + "&c=C1";
    const std::optional<InviteRef> invite = join::parseInvite(link);
    ASSERT_EQ(invite.has_value(), c.accepted);
    // A refused server has no invitation to build a web link from, so the round ends here.
    if (!invite) continue;
    EXPECT_EQ(invite->code, "C1");
    const std::optional<InviteRef> back = join::parseInvite(join::inviteLink(invite->server, invite->code));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code, "C1");
    EXPECT_EQ(QUrl(back->server), QUrl(invite->server));
  }
}

TEST(InviteLinks, MegabytesOfPasteAreRead) {
  // Five characters times 200,000 make a million, full of broken percent escapes. The second check
  // puts the invitation at the very end, so a parser that gives up early or reads only the start
  // fails.
  const QString junk = QString("x%zz ").repeated(200'000);
  EXPECT_EQ(join::parseInvite(junk), std::nullopt);
  EXPECT_EQ(join::parseInvite(junk + " https://host/i/END"), (InviteRef{"END", "https://host"}));
}

TEST(JoinNames, TrimmedAndCounted) {
  struct Case {
    QString typed, name;
    int graphemes;
  };
  // Blanks at the ends go and inner runs of white space become one space. Lengths are counted in
  // graphemes, the characters a reader sees: a thumb with a skin tone takes four UTF-16 units and
  // the family eight, yet each counts as one.
  const QList<Case> cases = {
      {"  a  ", "a", 1},
      {"Ann    Lee", "Ann Lee", 7},
      {"\tAnn\n Lee ", "Ann Lee", 7},
      {"👍🏽👍", "👍🏽👍", 2},
      {"👨‍👩‍👧", "👨‍👩‍👧", 1},
      {"🇩🇪", "🇩🇪", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join::displayName(c.typed), c.name);
    EXPECT_EQ(join::graphemeCount(join::displayName(c.typed)), c.graphemes) << c.typed.toStdString();
  }
  EXPECT_EQ(join::firstGrapheme("👨‍👩‍👧x"), "👨‍👩‍👧");
  // The year is padded to four digits, so 984 becomes "0984".
  EXPECT_EQ(join::birthdayText(QDate(984, 3, 5)), "0984-03-05");
}

// ---- the device identifier

class DeviceIdTest : public testing::Test {
 protected:
  void SetUp() override { keychain::install(&keys); }
  // The fake is a member of the fixture, so it must be uninstalled before the fixture goes away.
  void TearDown() override { keychain::install(nullptr); }
  FakeKeychain keys;
};

// The identifier is "macos:" and 48 hex digits, 54 characters in all. The single write shows that
// the second call read the stored value and did not make or save another.
TEST_F(DeviceIdTest, MadeOnceAndKept) {
  const QString id = run(join::deviceId());
  EXPECT_TRUE(QRegularExpression("^macos:[0-9a-f]{48}$").match(id).hasMatch()) << id.toStdString();
  EXPECT_EQ(keys.items.value("device.id"), id);
  EXPECT_EQ(run(join::deviceId()), id);
  EXPECT_EQ(keys.writes, 1);
}

TEST_F(DeviceIdTest, ShortValuesAreReplaced) {
  struct Case {
    QString stored;
    bool kept;
  };
  // The limit is 16 characters: 15 are replaced and 16 kept. A kept value need not look like a
  // generated one, since sixteen times "b" passes.
  for (const Case& c : QList<Case>{{QString(15, 'a'), false}, {QString(16, 'b'), true}, {"", false}}) {
    // Overwrites what the round before left, so the rounds do not depend on each other.
    keys.items.insert("device.id", c.stored);
    const QString id = run(join::deviceId());
    if (c.kept) {
      EXPECT_EQ(id, c.stored);
    } else {
      EXPECT_TRUE(id.startsWith("macos:")) << id.toStdString();
      EXPECT_EQ(id.size(), 54);
      EXPECT_EQ(keys.items.value("device.id"), id) << "the new one is stored";
    }
  }
}

// With a keychain that always fails nothing can be kept, so two calls give two different
// identifiers. The caller still gets a usable one and no exception.
TEST_F(DeviceIdTest, FailingKeychainGivesFreshIds) {
  keys.failAlways = true;
  QString a, b;
  EXPECT_NO_THROW(a = run(join::deviceId()));
  EXPECT_NO_THROW(b = run(join::deviceId()));
  EXPECT_EQ(a.size(), 54);
  EXPECT_NE(a, b);
  keys.failAlways = false;
  // A second kind of keychain failure, which must also end in an identifier and not in an error.
  keys.otherErrorNext = true;
  EXPECT_FALSE(run(join::deviceId()).isEmpty());
}

// ---- the date wheel

class DateWheelTest : public testing::Test {
 protected:
  void SetUp() override {
    wheel.resize(300, DateWheel::kHeight);
    // The end is a fixed day in the middle of a month, so the clamping tests don't depend on
    // today's date and can tell a clamped day from a clamped month.
    wheel.setRange(QDate(1900, 1, 1), QDate(2024, 6, 15));
    wheel.setDate(QDate(2000, 1, 1));
    wheel.show();
    // Connected last, so the date set above is not recorded in seen.
    QObject::connect(&wheel, &DateWheel::dateChanged, [this](QDate d) { seen.append(d); });
  }
  void key(Qt::Key k, int times = 1) {
    for (int i = 0; i < times; ++i)
      QTest::keyClick(&wheel, k);
  }
  DateWheel wheel;
  QList<QDate> seen;
};

// No column is chosen first, so this also pins the day as the starting column. Down moves to later
// values and Up to earlier ones: day 1 + 4 = 5, month 1 + 2 = 3, year 2000 - 16 = 1984.
TEST_F(DateWheelTest, ArrowKeysTurnTheChosenColumn) {
  key(Qt::Key_Down, 4);  // day 5
  key(Qt::Key_Right);
  key(Qt::Key_Down, 2);  // March
  key(Qt::Key_Right);
  key(Qt::Key_Up, 16);  // 1984
  EXPECT_EQ(wheel.date(), QDate(1984, 3, 5));
  EXPECT_EQ(seen.last(), QDate(1984, 3, 5));
  key(Qt::Key_Right);  // stays on the year
  EXPECT_EQ(wheel.focusColumn(), DateWheel::year);
}

TEST_F(DateWheelTest, StaysInRangeAndInTheMonth) {
  wheel.setDate(QDate(2000, 1, 31));
  wheel.turn(DateWheel::month, 1);
  EXPECT_EQ(wheel.date(), QDate(2000, 2, 29)) << "the day shrinks to the month";
  wheel.turn(DateWheel::year, 1);
  // A shortened day is not remembered: the 31st became the 29th and is now the 28th, and it stays
  // the 28th in 2024 although that is a leap year.
  EXPECT_EQ(wheel.date(), QDate(2001, 2, 28));
  wheel.turn(DateWheel::year, 500);
  EXPECT_EQ(wheel.date(), QDate(2024, 2, 28));
  // Eleven months on from February 2024 lies past the end of the range, so the whole date becomes
  // the last one allowed, the day falling from 28 to 15 with it.
  wheel.turn(DateWheel::month, 11);
  EXPECT_EQ(wheel.date(), QDate(2024, 6, 15)) << "not past the present";
  // Only the year is limited here, because 15 June 1900 lies inside the range.
  wheel.turn(DateWheel::year, -1000);
  EXPECT_EQ(wheel.date(), QDate(1900, 6, 15));
  // setDate limits its argument just as turning does.
  wheel.setDate(QDate(1800, 1, 1));
  EXPECT_EQ(wheel.date(), QDate(1900, 1, 1));
}

TEST_F(DateWheelTest, WheelAndDrag) {
  // A wheel notch is 120 units. -240 therefore moves two months on, from January to March, and 60
  // is only half a step.
  const QPoint monthAt = wheel.columnRect(DateWheel::month).center();
  QWheelEvent down(monthAt, wheel.mapToGlobal(monthAt), {}, QPoint(0, -240), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  QApplication::sendEvent(&wheel, &down);
  EXPECT_EQ(wheel.date(), QDate(2000, 3, 1)) << "two notches: two months on";
  QWheelEvent half(monthAt, wheel.mapToGlobal(monthAt), {}, QPoint(0, 60), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  QApplication::sendEvent(&wheel, &half);
  EXPECT_EQ(wheel.date(), QDate(2000, 3, 1)) << "half a notch turns nothing yet";
  // The first half must have been kept: 60 + 60 makes one notch, which goes back from March to
  // February.
  QApplication::sendEvent(&wheel, &half);
  EXPECT_EQ(wheel.date(), QDate(2000, 2, 1));

  const QPoint yearAt = wheel.columnRect(DateWheel::year).center();
  QTest::mousePress(&wheel, Qt::LeftButton, {}, yearAt);
  // Three rows down take the year from 2000 to 1997. The drag also moves the key focus to the
  // column under the pointer.
  QTest::mouseMove(&wheel, yearAt + QPoint(0, 3 * DateWheel::kRow));
  QTest::mouseRelease(&wheel, Qt::LeftButton, {}, yearAt + QPoint(0, 3 * DateWheel::kRow));
  EXPECT_EQ(wheel.date(), QDate(1997, 2, 1)) << "dragging down three rows brings earlier years";
  EXPECT_EQ(wheel.focusColumn(), DateWheel::year);
}

// ---- screens

constexpr int kWidth = 420;
constexpr int kHeight = 860;

// The screens run in one of two hosts: a bare window with its own Navigator, or the whole app in
// an AppWindow when appSize is set. nav(), shown(), tap() and shoot() choose by appWindow, so a
// test reads the same in both.
class JoinFlow : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    installJoinRoutes(server, joins);
    joins.invites.insert("AB12", {"Alice Moss", false});
    server.store().info.name = "Garden Server";
  }

  void TearDown() override {
    // The screens are built on the AppState, so both windows go before the base fixture is torn
    // down.
    appWindow.reset();
    window.reset();
    StateFixture::TearDown();
  }

  QString inviteUrl(const QString& code = "AB12") const { return server.url() + "/i/" + code; }

  // A navigator filling a themed window, with the page as its root.
  Navigator& host(QWidget* root, Brightness b = Brightness::dark) {
    // Replaces the window of an earlier call and its pages with it, which lets a test call
    // welcome() again for a fresh start.
    window = std::make_unique<QWidget>();
    window->resize(kWidth, kHeight);
    // Without animations a page change needs no moving of the clock.
    motion::setAnimationsEnabled(window.get(), false);
    themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(window.get());
    // Theme changes run on the app clock, which the fixture moves by hand.
    advanceUntil([this] { return !themes.isAnimating(); }, 50ms, 20);
    // A child of the window, which deletes it.
    auto* nav = new Navigator(window.get());
    nav->setGeometry(window->rect());
    nav->setRoot(root);
    window->show();
    processEvents();
    return *nav;
  }

  // With a bare window the Navigator is found by type, so host() must have run first.
  Navigator& nav() { return appWindow ? *appWindow->navigator() : *window->findChild<Navigator*>(); }
  QWidget* shown() const { return appWindow ? appWindow->widget() : window.get(); }

  WelcomeScreen& welcome(AppState& s, Brightness b = Brightness::dark) {
    if (appSize) {
      // The root's own welcome screen, in the app's window.
      appWindow.reset();
      // The reset above matters: assigning alone would build the new window while the old one was
      // still alive. The callback lets the window move the fixture's clock.
      appWindow = std::make_unique<AppWindow>(s, *appSize, [this](std::chrono::milliseconds d) { clock.advance(d); });
      motion::setAnimationsEnabled(appWindow->widget(), false);
      appWindow->setTheme(b);
      // The app builds its own root, so the welcome screen is looked up here and not created.
      auto* w = appWindow->widget()->findChild<WelcomeScreen*>();
      EXPECT_TRUE(w && w->isVisible());
      return *w;
    }
    auto* w = new WelcomeScreen(s);
    host(w, b);
    return *w;
  }
  // A click on w: through the app's window when it shows one.
  void tap(QWidget* w) {
    if (appWindow)
      appWindow->click(w);
    else
      QTest::mouseClick(w, Qt::LeftButton);
  }

  // Null while another kind of page is on top, which makes it usable as a condition to wait for.
  JoinScreen* joinScreen() { return qobject_cast<JoinScreen*>(nav().top()); }

  // Types into the join screen's name field as a user would.
  static void typeName(JoinScreen& j, const QString& name) {
    // Committed text is inserted at the cursor, so the old name has to go first.
    j.nameField()->clear();
    // Committed as a keyboard's input method would, so that any text arrives as typed.
    QInputMethodEvent typed;
    typed.setCommitString(name);
    QApplication::sendEvent(j.nameField(), &typed);
  }

  QString toastText() {
    auto* area = NoticeArea::of(shown());
    // No notice area and no current notice both give an empty string, so a test can wait for the
    // text to appear.
    return area && area->current() ? area->current()->text() : QString();
  }

  void shoot(const QString& name) {
    processEvents(50ms);
    if (appWindow)
      appWindow->saveShot(QStringLiteral(LK_ACCOUNTS_SHOTS), name);
    else
      saveShot(window.get(), QStringLiteral(LK_ACCOUNTS_SHOTS), name);
  }

  // Opens the join screen for AB12 from a welcome screen.
  JoinScreen& openJoin(AppState& s, Brightness b = Brightness::dark) {
    WelcomeScreen& w = welcome(s, b);
    QTest::keyClicks(w.linkField(), inviteUrl());
    QTest::keyClick(w.linkField(), Qt::Key_Return);
    // The invitation is looked up on the server first, so the page comes only after a while. On
    // failure the requests made so far are printed.
    EXPECT_TRUE(waitUntil([&] { return joinScreen() != nullptr; }))
        << requestLines().join("\n").toStdString();
    return *joinScreen();
  }

  // The body of the newest join request, or nothing while none has arrived.
  std::optional<QJsonObject> lastJoin() const {
    if (joins.joins.isEmpty()) return std::nullopt;
    return QJsonDocument::fromJson(joins.joins.last()).object();
  }

  JoinServer joins;
  ThemeController themes;
  // Stays null while the screens run in appWindow.
  std::unique_ptr<QWidget> window;
  // When set, the welcome screen is the root's own, in the app's window of that size.
  std::optional<QSize> appSize;
  std::unique_ptr<AppWindow> appWindow;
};

TEST_F(JoinFlow, WelcomeShowsItsTextsInTabOrder) {
  AppState& s = make();
  run(s.load());
  WelcomeScreen& w = welcome(s);
  EXPECT_EQ(w.findChild<QLabel*>("title")->text(), "Larkspur");
  EXPECT_EQ(w.findChild<QLabel*>("lead")->text(),
            "You join by invitation: scan the code or paste the link somebody gave you.");
  EXPECT_EQ(w.findChild<QLabel*>("note")->text(),
            "No phone number, no e-mail. Your messages stay on the server of the people who invited you.");
  EXPECT_EQ(w.linkField()->placeholderText(), "Invitation link");
  EXPECT_TRUE(w.pasteButton()->isVisible());
  EXPECT_FALSE(w.goButton()->isVisible());
  QTest::keyClicks(w.linkField(), "  ");
  EXPECT_TRUE(w.pasteButton()->isVisible()) << "blanks only: still Paste";
  // Which button shows depends on the trimmed text: two blanks count as empty, while "  x" does
  // not.
  QTest::keyClicks(w.linkField(), "x");
  EXPECT_TRUE(w.goButton()->isVisible());
  EXPECT_FALSE(w.pasteButton()->isVisible());

  // Tab from the field reaches the arrow, then "I already have an account".
  w.linkField()->setFocus();
  QList<QWidget*> order;
  // Tab passes over hidden widgets, so with text in the field Paste is not among the stops.
  for (int i = 0; i < 2; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order.append(QApplication::focusWidget());
  }
  EXPECT_EQ(order, (QList<QWidget*>{w.goButton(), w.signInButton()}));

  QTest::mouseClick(w.signInButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<LoginScreen*>(nav().top()); }));
  auto* login = qobject_cast<LoginScreen*>(nav().top());
  EXPECT_EQ(login->title(), "Sign in");
  // The field still holds "  x" at this point, and none of it is carried over to the login screen.
  EXPECT_EQ(login->presetServer(), "");
  EXPECT_EQ(login->presetLogin(), "");
}

TEST_F(JoinFlow, NotAnInvitationUntilTheNextEdit) {
  AppState& s = make();
  run(s.load());
  WelcomeScreen& w = welcome(s);
  // The capital "I" makes this an ordinary address and not an invitation.
  QTest::keyClicks(w.linkField(), "https://host/I/AB12");
  QTest::keyClick(w.linkField(), Qt::Key_Return);
  ASSERT_TRUE(w.error());
  EXPECT_EQ(*w.error(), "This is not a Larkspur invitation");
  EXPECT_EQ(w.field()->error(), "This is not a Larkspur invitation");
  QTest::keyClicks(w.linkField(), "x");
  EXPECT_FALSE(w.error());
  EXPECT_EQ(w.field()->error(), "");
  // The text is refused on the spot, so nothing was asked of the server.
  EXPECT_TRUE(server.requests("GET", "/api/v1/invite/{code}").isEmpty());
}

TEST_F(JoinFlow, SignInLinkWinsOverAnInvitation) {
  AppState& s = make();
  run(s.load());
  WelcomeScreen& w = welcome(s);
  // The text holds a sign-in link and a valid invitation. The welcome screen must leave the
  // invitation alone: no request, no error and no new page.
  w._use("larkspur://signin?s=" + QUrl::toPercentEncoding(server.url()) + "&t=TICKET " + inviteUrl());
  // Something that must not happen cannot be waited for, so a wrongly started request gets 100 ms
  // to show itself.
  processEvents(100ms);
  EXPECT_FALSE(w.busy());
  EXPECT_FALSE(w.error());
  EXPECT_TRUE(server.requests("GET", "/api/v1/invite/{code}").isEmpty());
  EXPECT_EQ(nav().depth(), 1);
}

TEST_F(JoinFlow, UnknownInvitationShowsANoticeAndKeepsTheLink) {
  AppState& s = make();
  run(s.load());
  WelcomeScreen& w = welcome(s);
  QTest::keyClicks(w.linkField(), inviteUrl("NOPE"));
  QTest::mouseClick(w.goButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
  EXPECT_EQ(toastText(), i18n::trError("not found"));
  // Waited for separately, because the notice may appear before the screen is free again.
  EXPECT_TRUE(waitUntil([&] { return !w.busy(); }));
  // The link stays in the field, so a typing mistake can be corrected without entering it all
  // again.
  EXPECT_EQ(w.linkField()->text(), inviteUrl("NOPE"));
  EXPECT_TRUE(w.goButton()->isEnabled());
  EXPECT_EQ(nav().depth(), 1);
}

TEST_F(JoinFlow, WronglyShapedInvitationAnswers) {
  AppState& s = make();
  run(s.load());
  struct Case {
    const char* name;
    Response answer;
    QString title, line;
  };
  // Fields of the wrong type are turned into text, so 7 becomes "7" and true gives "true invites
  // you". A null or missing field falls back to the default line, and so does an answer that is an
  // array. Only a body that is not JSON keeps the join screen from opening; its empty title marks
  // that case.
  const QList<Case> cases = {
      {"array", Response::json(QJsonArray{1, 2}), "Larkspur", "You are invited to this server"},
      {"numbers", Response::json(QJsonObject{{"server", 7}, {"inviter", true}}), "7", "true invites you"},
      {"nulls", Response::json(QJsonObject{{"server", QJsonValue()}}), "Larkspur",
       "You are invited to this server"},
      {"not json", Response::raw(200, "<html>", "text/html"), "", ""},
  };
  for (const Case& c : cases) {
    // A new welcome screen for each case, so the join screen opened by the previous one is gone.
    WelcomeScreen& w = welcome(s);
    server.fault("/api/v1/invite/{code}", c.answer, 1);
    w._use(inviteUrl());
    // Ends on either outcome: a page that opened, or a screen that is free again without one.
    ASSERT_TRUE(waitUntil([&] { return joinScreen() || !w.busy(); })) << c.name;
    if (c.title.isEmpty()) {
      EXPECT_FALSE(joinScreen()) << c.name;
      continue;
    }
    ASSERT_TRUE(joinScreen()) << c.name;
    EXPECT_EQ(joinScreen()->findChild<QLabel*>("title")->text(), c.title) << c.name;
    EXPECT_EQ(joinScreen()->findChild<QLabel*>("inviter")->text(), c.line) << c.name;
  }
}

TEST_F(JoinFlow, PastedLinkIsTrimmedAndOpened) {
  AppState& s = make();
  run(s.load());
  WelcomeScreen& w = welcome(s);
  QApplication::clipboard()->setText("   \n");
  QTest::mouseClick(w.pasteButton(), Qt::LeftButton);
  EXPECT_EQ(w.linkField()->text(), "") << "a blank clipboard does nothing";
  QApplication::clipboard()->setText("  " + inviteUrl() + "  \n");
  QTest::mouseClick(w.pasteButton(), Qt::LeftButton);
  // The field shows the trimmed link, without the blanks and the line break from the clipboard.
  EXPECT_EQ(w.linkField()->text(), inviteUrl());
  ASSERT_TRUE(waitUntil([&] { return joinScreen() != nullptr; }));
  EXPECT_TRUE(w.busy()) << "busy while the join screen is open";
  EXPECT_FALSE(w.goButton()->isEnabled());
  // Leaving the page is what ends the busy state, so one welcome screen cannot open two join
  // screens from its field.
  nav().pop();
  EXPECT_TRUE(waitUntil([&] { return !w.busy(); })) << "usable again once the page is left";
}

TEST_F(JoinFlow, ParkedInvitationIsTakenWhenTheScreenComesUp) {
  AppState& s = make();
  run(s.load());
  // Set before any screen exists, so the welcome screen has to look for a waiting invitation when
  // it comes up and not only listen for later ones.
  join::pendingInvite().set(InviteRef{"AB12", server.url()});
  welcome(s);
  ASSERT_TRUE(waitUntil([&] { return joinScreen() != nullptr; }));
  // Taking the invitation empties the slot, otherwise the next welcome screen would open it again.
  EXPECT_FALSE(join::pendingInvite().value());
  EXPECT_EQ(joinScreen()->invite(), (InviteRef{"AB12", server.url()}));
  // One arriving while the first join screen is open opens above it.
  joins.invites.insert("CD34", {"Bob Reed", false});
  join::pendingInvite().set(InviteRef{"CD34", server.url() + "/"});
  ASSERT_TRUE(waitUntil([&] { return joinScreen() && joinScreen()->invite().code == "CD34"; }));
  // The welcome screen, the page for AB12 and the page for CD34 make three.
  EXPECT_EQ(nav().depth(), 3);
  // It was parked with a slash at the end, which is gone here.
  EXPECT_EQ(joinScreen()->invite().server, server.url()) << "the address is normalised";
}

TEST_F(JoinFlow, JoinScreenTextsAndTabOrder) {
  AppState& s = make();
  run(s.load());
  JoinScreen& j = openJoin(s);
  EXPECT_EQ(j.findChild<QLabel*>("title")->text(), "Garden Server");
  EXPECT_EQ(j.findChild<QLabel*>("inviter")->text(), "Alice Moss invites you");
  EXPECT_EQ(j.findChild<QLabel*>("host")->text(), "127.0.0.1");
  EXPECT_EQ(j.nameField()->placeholderText(), "Your name");
  EXPECT_EQ(j.findChild<QLabel*>("dateCaption")->text(), "Date of birth");
  EXPECT_EQ(j.findChild<QLabel*>("deviceNote")->text(),
            "This device will be linked to your account: one device, one account.");
  EXPECT_EQ(j.joinButton()->text(), "Join");
  EXPECT_EQ(j.wheel()->height(), 148);
  EXPECT_EQ(j.joinButton()->height(), 54);
  // The Tab order below is counted from this field, so the focus has to be there before the first
  // key.
  EXPECT_TRUE(waitUntil([&] { return j.nameField()->hasFocus(); })) << "the name field has the focus";
  QList<QWidget*> order;
  for (int i = 0; i < 2; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order.append(QApplication::focusWidget());
  }
  EXPECT_EQ(order, (QList<QWidget*>{j.wheel(), j.joinButton()}));

  // The disc follows the name.
  auto* disc = j.findChild<AvatarPreview*>();
  // The disc skips the leading blanks and shows a capital: "  ann lee" gives "A".
  typeName(j, "  ann lee");
  EXPECT_EQ(disc->letter(), "A");
  typeName(j, "👨‍👩‍👧 family");
  // The first grapheme is taken whole. Its first UTF-16 unit alone would be half a character.
  EXPECT_EQ(disc->letter(), "👨‍👩‍👧");
}

TEST_F(JoinFlow, EmptyNamesAndInvitersHaveTheirOwnLines) {
  AppState& s = make();
  run(s.load());
  // Built directly, since here the two names are constructor arguments and no server answer is
  // needed.
  auto* j = new JoinScreen(s, InviteRef{"AB12", server.url()}, "", "");
  host(j);
  EXPECT_EQ(j->findChild<QLabel*>("title")->text(), "Larkspur");
  EXPECT_EQ(j->findChild<QLabel*>("inviter")->text(), "You are invited to this server");
}

TEST_F(JoinFlow, NamesTooShortAreRefusedWithoutARequest) {
  AppState& s = make();
  run(s.load());
  JoinScreen& j = openJoin(s);
  // One letter between blanks, one emoji made of eight UTF-16 units, and nothing at all. The limit
  // of two counts graphemes after trimming, so all three are too short.
  for (const QString& name : {QString("  a  "), QString("👨‍👩‍👧"), QString()}) {
    typeName(j, name);
    QTest::mouseClick(j.joinButton(), Qt::LeftButton);
    ASSERT_TRUE(j.error()) << name.toStdString();
    EXPECT_EQ(*j.error(), "The name must be at least 2 characters");
    EXPECT_TRUE(joins.joins.isEmpty());
    // The added letter clears the message, so the next round's error has to be a new one.
    QTest::keyClicks(j.nameField(), "b");
    EXPECT_FALSE(j.error()) << "an edit clears it";
  }
}

TEST_F(JoinFlow, JoinSendsTheBodyAndAddsTheAccount) {
  // A stored identifier long enough to be kept makes the request body predictable.
  keys.items.insert("device.id", "macos:" + QString(48, 'c'));
  AppState& s = make();
  run(s.load());
  JoinScreen& j = openJoin(s);
  typeName(j, "Ann    Lee");
  QTest::mouseClick(j.joinButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return s.account.has_value(); })) << requestLines().join("\n").toStdString();
  ASSERT_EQ(joins.joins.size(), 1);
  // Compared as text, so the order of the fields counts too. The name is sent with its blanks
  // collapsed, and the birthday is the date the untouched wheel starts with.
  const QString expected = QString(R"({"invite":"AB12","nick":"Ann Lee","birthday":"2000-01-01",)"
                                   R"("device_id":"macos:%1","device":"%2"})")
                               .arg(QString(48, 'c'), AppState::deviceName());
  EXPECT_EQ(QString::fromUtf8(joins.joins[0]), expected);
  EXPECT_EQ(s.account->server, server.url());
  EXPECT_EQ(s.account->serverName, "Garden Server");
  EXPECT_EQ(s.account->user.displayName, "Ann Lee");
  EXPECT_TRUE(waitUntil([&] { return nav().depth() == 1; })) << "every page above the first is gone";
}

TEST_F(JoinFlow, ChosenDateAndEmojiNames) {
  AppState& s = make();
  run(s.load());
  JoinScreen& j = openJoin(s);
  // Two graphemes, exactly the least a name may have.
  typeName(j, "👍🏽👍");
  j.wheel()->setFocus();
  // Starting from 1 January 2000: four days on, two months on and sixteen years back give 5 March
  // 1984.
  for (int i = 0; i < 4; ++i)
    QTest::keyClick(j.wheel(), Qt::Key_Down);
  QTest::keyClick(j.wheel(), Qt::Key_Right);
  QTest::keyClick(j.wheel(), Qt::Key_Down);
  QTest::keyClick(j.wheel(), Qt::Key_Down);
  QTest::keyClick(j.wheel(), Qt::Key_Right);
  for (int i = 0; i < 16; ++i)
    QTest::keyClick(j.wheel(), Qt::Key_Up);
  EXPECT_EQ(j.birthday(), QDate(1984, 3, 5));
  QTest::mouseClick(j.joinButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return lastJoin().has_value(); }));
  EXPECT_EQ(lastJoin()->value("birthday").toString(), "1984-03-05");
  EXPECT_EQ(lastJoin()->value("nick").toString(), "👍🏽👍");
  EXPECT_TRUE(waitUntil([&] { return s.account.has_value(); }));
}

TEST_F(JoinFlow, KnownDeviceOffersItsAccount) {
  keys.items.insert("device.id", "macos:" + QString(48, 'd'));
  // The server already knows this device under the login "bob", which leads to the dialog and not
  // to a new account.
  joins.devices.insert("macos:" + QString(48, 'd'), "bob");
  AppState& s = make();
  run(s.load());
  // Must be set before openJoin, because welcome() reads it to choose the window.
  appSize = kNarrowWindow;
  JoinScreen& j = openJoin(s, Brightness::light);
  typeName(j, "Bob");
  tap(j.joinButton());
  ASSERT_TRUE(waitUntil([&] { return shown()->findChild<Dialog*>("takenDialog"); }));
  auto* dialog = shown()->findChild<Dialog*>("takenDialog");
  EXPECT_FALSE(j.error()) << "no error text";
  // The join screen is free again behind the dialog, so Cancel leaves it usable.
  EXPECT_FALSE(j.busy());
  QStringList texts;
  for (QLabel* l : dialog->findChildren<QLabel*>())
    texts << l->text();
  EXPECT_TRUE(texts.contains("This device already has an account"));
  EXPECT_TRUE(
      texts.join("\n").contains("@bob<br><br>One device makes one account. Sign in to it, or ask the "
                                "server administrator to release this device."))
      << texts.join("\n").toStdString();
  ASSERT_EQ(dialog->buttons().size(), 2);
  EXPECT_EQ(dialog->buttons()[0]->text(), "Cancel");
  EXPECT_EQ(dialog->buttons()[1]->text(), "Sign in");
  shoot("join_taken_light");
  tap(dialog->buttons()[1]);
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<LoginScreen*>(nav().top()); }));
  auto* login = qobject_cast<LoginScreen*>(nav().top());
  EXPECT_EQ(login->title(), "Sign in");
  EXPECT_EQ(login->presetServer(), server.url());
  EXPECT_EQ(login->presetLogin(), "bob");
  // The two pages are the welcome screen and the login screen, so going back does not return to
  // the join screen.
  EXPECT_EQ(nav().depth(), 2) << "the login screen took the join screen's place";
  EXPECT_FALSE(s.account);
}

TEST_F(JoinFlow, FailuresShowOnTheField) {
  AppState& s = make();
  run(s.load());
  JoinScreen& j = openJoin(s);
  struct Case {
    const char* name;
    Response answer;
    QString error;
  };
  // A 409 leads to the dialog only when it names a login; a missing or empty one becomes an
  // ordinary error on the field. A successful answer needs both a token and a user, and lacking
  // either it counts as unreadable.
  const QList<Case> cases = {
      {"409 without a login", Response::json(QJsonObject{{"error", "taken"}}, 409), i18n::trError("taken")},
      {"409 with an empty login", Response::json(QJsonObject{{"error", "taken"}, {"login", ""}}, 409),
       i18n::trError("taken")},
      {"no token", Response::json(QJsonObject{{"user", QJsonObject{{"id", 9}}}}),
       "The server's answer could not be read"},
      {"no user", Response::json(QJsonObject{{"token", "t"}}), "The server's answer could not be read"},
      {"not an object", Response::json(QJsonArray{}), "The server's answer could not be read"},
      {"server error", Response::error(500, "down"), i18n::trError("down")},
  };
  typeName(j, "Ann Lee");
  for (const Case& c : cases) {
    // Replaces the answer to one join request. The same page is used throughout, so each failure
    // must also leave it able to send again.
    server.fault("/api/v1/auth/join", c.answer, 1);
    QTest::mouseClick(j.joinButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !j.busy() && j.error(); })) << c.name;
    EXPECT_EQ(*j.error(), c.error) << c.name;
    EXPECT_FALSE(window->findChild<Dialog*>("takenDialog")) << c.name;
  }
  EXPECT_FALSE(s.account) << "nothing stored";
  EXPECT_EQ(j.nameField()->text(), "Ann Lee");
  // Here no answer comes at all, unlike in the cases above, and that has a message of its own.
  server.goAway();
  QTest::mouseClick(j.joinButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !j.busy() && j.error(); }));
  EXPECT_EQ(*j.error(), i18n::trError("Server is unreachable"));
  server.comeBack();
}

TEST_F(JoinFlow, LongPastedNamesAreCutBetweenCharacters) {
  AppState& s = make();
  run(s.load());
  JoinScreen& j = openJoin(s);
  // 63 letters then emoji: the 64-unit limit falls inside the first emoji.
  j.nameField()->setFocus();
  QApplication::clipboard()->setText(QString(63, 'a') + QString("😀").repeated(1000));
  QTest::keyClick(j.nameField(), Qt::Key_V, Qt::ControlModifier);
  // Keeping 64 units would end the name on half a surrogate pair, so the cut moves back to 63.
  EXPECT_EQ(j.nameField()->text(), QString(63, 'a'));
  QApplication::clipboard()->setText(QString("x").repeated(1'000'000));
  j.nameField()->clear();
  QTest::keyClick(j.nameField(), Qt::Key_V, Qt::ControlModifier);
  // Plain letters take one unit each, so here the limit is used in full.
  EXPECT_EQ(j.nameField()->text().size(), 64);
}

TEST_F(JoinFlow, LeavingDoesNotStopTheRequest) {
  AppState& s = make();
  run(s.load());
  JoinScreen& j = openJoin(s);
  typeName(j, "Ann Lee");
  server.fault("/api/v1/auth/join", Response::stall(), 1);
  QTest::mouseClick(j.joinButton(), Qt::LeftButton);
  // Makes sure the request has reached the server before the page is left; popping earlier would
  // test a request that was perhaps never sent.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  EXPECT_TRUE(j.busy());
  EXPECT_FALSE(j.joinButton()->isEnabled());
  nav().pop();
  processEvents(50ms);
  Store& store = server.store();
  // The account is made only now, so the token and user in the late answer are ones the server
  // knows.
  test::User& made = store.addUser("late", "", "Ann Lee");
  server.releaseStalled(Response::json(QJsonObject{{"token", made.token}, {"user", made.toJson()}}));
  // The page that sent the request has been popped, yet its answer still signs the user in.
  ASSERT_TRUE(waitUntil([&] { return s.account.has_value(); }));
  EXPECT_EQ(s.account->user.login, "late");
}

TEST_F(JoinFlow, ScreensRender) {
  // Two sizes times two tones make four rounds of five pictures each.
  for (const QSize size : {kNarrowWindow, kWideWindow})
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(size.width());
    appSize = size;
    // Becomes the end of the file name, as in "join_named_wide_dark", so the rounds don't
    // overwrite each other's pictures.
    const QString tone = QString(size == kWideWindow ? "wide_" : "") + (b == Brightness::dark ? "dark" : "light");
    AppState& s = make();
    run(s.load());
    WelcomeScreen& w = welcome(s, b);
    shoot("welcome_" + tone);
    QTest::keyClicks(w.linkField(), "not a link");
    QTest::keyClick(w.linkField(), Qt::Key_Return);
    shoot("welcome_error_" + tone);
    // Typing adds to the text, so the refused text has to be removed before the real link goes in.
    w.linkField()->clear();
    QTest::keyClicks(w.linkField(), inviteUrl());
    QTest::keyClick(w.linkField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return joinScreen() != nullptr; }));
    shoot("join_" + tone);
    typeName(*joinScreen(), "Ann Lee");
    shoot("join_named_" + tone);
    // One letter is too short, which brings up the error without a request to the server.
    typeName(*joinScreen(), "a");
    tap(joinScreen()->joinButton());
    shoot("join_error_" + tone);
    // Windows first and the state after them, because the screens are built on it. The next round
    // makes its own.
    appWindow.reset();
    window.reset();
    state.reset();
    joins.invites["AB12"].used = false;
  }
}

}  // namespace
