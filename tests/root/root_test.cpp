// The root view and the entry: the screen for each state, the lock after a
// long pause, waking up, the global error handler, incoming links, and the
// whole start-up against a seeded server. Screens are also rendered to PNG
// (into $LK_SHOTS when it is set).

#include "core/state_support.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QPushButton>
#include <QSignalSpy>

#include "accounts/join.h"
#include "base/i18n.h"
#include "base/links.h"
#include "calls/calls.h"
#include "common/shots.h"
#include "communities/lock.h"
#include "conversation/chat.h"
#include "home/home.h"
#include "kit/motion.h"
#include "kit/theme.h"
#include "radio/beacons_page.h"
#include "root/main.h"
#include "server/seed.h"
#include "settings/settings_pages.h"

using namespace lk;
using namespace lk::test;
using Screen = LarkspurApp::Screen;
using Route = LarkspurApp::LinkRoute;

namespace {

constexpr QSize kShotSize{900, 640};

// Saves the view as PNG under $LK_SHOTS, and checks it is not one flat colour.
void shoot(QWidget& view, const QString& name) {
  // The size is set before the grab because grab() renders the widget at its current size. The 50
  // ms of events give layout and painting time to settle first.
  view.resize(kShotSize);
  view.show();
  processEvents(50ms);
  const QImage image = view.grab().toImage();
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_FALSE(image.isNull());
  bool varied = false;
  // Every seventh pixel in both directions is compared with the top left corner, and the first
  // difference ends both loops. At one device pixel per point, 900 by 640 gives at most 129
  // columns by 92 rows of samples.
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height() && !varied; y += 7)
    for (int x = 0; x < image.width() && !varied; x += 7)
      varied = image.pixel(x, y) != first;
  EXPECT_TRUE(varied) << name.toStdString() << " is blank";
  expectReadable(&view, image, name);
  // An unset variable reads as an empty string, so no file is written then, while the checks above
  // have already run.
  const QString dir = qEnvironmentVariable("LK_SHOTS");
  if (!dir.isEmpty()) {
    QDir().mkpath(dir);
    image.save(QDir(dir).filePath(name + ".png"));
  }
}

// The fixture owns the view under test and leaves the state, the fake clock and the server to
// StateFixture. Tests make the state first, then the view on top of it.
class RootTest : public StateFixture {
 protected:
  // The view was built on a state from the base fixture, so it goes before the base tears down.
  // The uncaught handler is global and would otherwise stay installed for the next test.
  void TearDown() override {
    root.reset();
    setUncaughtHandler({});
    StateFixture::TearDown();
  }

  LarkspurApp& makeRoot(AppState& s) {
    root = std::make_unique<LarkspurApp>(s);
    return *root;
  }

  // Loaded, signed in as alice, online, unlocked.
  AppState& signedIn() {
    // The account is stored before the state is made, so that loading finds alice. The flag is
    // cleared last because a state starts out locked; tests whose view already exists call
    // notify() after changing it by hand.
    storeAccounts({accountOf(*alice)}, std::nullopt);
    AppState& s = make();
    loadAndConnect(s);
    s.locked = false;
    return s;
  }

  void setPasscode(AppState& s, const QString& digits) {
    // The preference holds the hash, never the digits, so the lock has to hash what is typed
    // before it compares.
    run(s.setPref(prefs::passcode.name, lock::passcodeHash(digits)));
  }

  std::unique_ptr<LarkspurApp> root;
};

}  // namespace

// One view goes through all the screens. After each change of state the test only asks what is
// shown; it never tells the view to refresh.
TEST_F(RootTest, ScreensFollowTheState) {
  AppState& s = make();
  LarkspurApp& r = makeRoot(s);
  EXPECT_EQ(r.shown(), Screen::progress);
  EXPECT_EQ(r.screen()->objectName(), "progressPage");

  setPasscode(s, "1234");
  run(s.load());
  EXPECT_EQ(r.shown(), Screen::welcome) << "no account: welcome, even with a passcode set";

  run(s.addAccount(server.url(), alice->token, lk::User::fromJson(alice->toJson()), "Test Server"));
  EXPECT_EQ(r.shown(), Screen::lock) << "locked at start while a passcode is set";

  // An empty string stands for no passcode. The test leaves the locked flag alone, so the screen
  // must depend on both the flag and the passcode.
  run(s.setPref(prefs::passcode.name, QString()));
  EXPECT_EQ(r.shown(), Screen::home) << "without a passcode the lock has no effect";
  auto* home = qobject_cast<HomeScreen*>(r.screen());
  ASSERT_TRUE(home);
  EXPECT_EQ(home->accountKey(), s.account->key());

  // The same account keeps its home screen; another one gets a new one.
  QPointer<QWidget> first = r.screen();
  s.notify();
  EXPECT_EQ(r.screen(), first.data());
  // Adding bob also makes him the current account, which is what forces a new home screen.
  run(s.addAccount(server.url(), bob->token, lk::User::fromJson(bob->toJson()), "Test Server"));
  EXPECT_EQ(r.shown(), Screen::home);
  // QPointer turns null when the old screen is deleted, so a new screen that lands on the same
  // address still counts as a different one.
  EXPECT_NE(r.screen(), first.data());
  EXPECT_EQ(qobject_cast<HomeScreen*>(r.screen())->accountKey(), s.account->key());
}

TEST_F(RootTest, LockScreenUnlocksWithTheRightPasscode) {
  AppState& s = signedIn();
  setPasscode(s, "2468");
  s.lock();
  LarkspurApp& r = makeRoot(s);
  ASSERT_EQ(r.shown(), Screen::lock);
  auto* field = r.screen()->findChild<QLineEdit*>("passcode");
  auto* unlock = r.screen()->findChild<QPushButton*>("unlock");
  ASSERT_TRUE(field && unlock);

  auto* lock = qobject_cast<LockScreen*>(r.screen());
  ASSERT_TRUE(lock);
  // An empty entry and a wrong one must end alike: still locked, with the field cleared for the
  // next try.
  for (const QString& wrong : {QString(), QStringLiteral("1357")}) {
    field->setText(wrong);
    unlock->click();
    // The check runs on a worker.
    ASSERT_TRUE(waitUntil([&] { return !lock->checking(); }));
    EXPECT_TRUE(s.locked);
    EXPECT_TRUE(field->text().isEmpty());
  }
  field->setText("2468");
  unlock->click();
  // The state unlocks first and the view follows it, so the two are waited for separately.
  ASSERT_TRUE(waitUntil([&] { return !s.locked; }));
  ASSERT_TRUE(waitUntil([&] { return r.shown() == Screen::home; }));
  // The default of 0 is what a missing value would give, so anything greater proves that unlocking
  // stored a time.
  EXPECT_GT(s.pref<qint64>("lastUnlock", 0), 0);
}

// More than 60 whole seconds away locks.
TEST_F(RootTest, ResumingAfterALongPauseLocks) {
  struct Case {
    qint64 awayMs;
    Screen expected;
  };
  AppState& s = signedIn();
  setPasscode(s, "1234");
  LarkspurApp& r = makeRoot(s);
  // The time away is cut to whole seconds before it is compared. 61'000 ms gives 61, which is more
  // than 60 and locks; 60'900 ms and 60'000 ms both give 60, which does not.
  for (const Case& c : {Case{61'000, Screen::lock}, Case{60'900, Screen::home}, Case{60'000, Screen::home}}) {
    SCOPED_TRACE(c.awayMs);
    // Undoes the lock left by the round before, so that every round starts from the home screen.
    s.locked = false;
    s.notify();
    ASSERT_EQ(r.shown(), Screen::home);
    r.onLifecycle(AppLifecycle::inactive);
    r.onLifecycle(AppLifecycle::paused);
    EXPECT_FALSE(s.appActive());
    clock.advance(c.awayMs);
    r.onLifecycle(AppLifecycle::resumed);
    EXPECT_TRUE(s.appActive());
    EXPECT_EQ(r.shown(), c.expected);
    // Resuming must use up the stored pause. If it stayed, a later resume without a pause would
    // measure from the old moment.
    EXPECT_FALSE(r.pausedAt);
  }

  // Without a pause there is nothing to measure, however long it was.
  s.locked = false;
  s.notify();
  r.onLifecycle(AppLifecycle::inactive);
  // A full hour, far beyond the limit, but inactive alone starts no pause.
  clock.advance(3'600'000);
  r.onLifecycle(AppLifecycle::resumed);
  EXPECT_EQ(r.shown(), Screen::home);
}

// Back after more than 7 whole seconds: a fresh socket, with the link showing online throughout.
TEST_F(RootTest, WakingUpRenewsTheLinkQuietly) {
  AppState& s = signedIn();
  LarkspurApp& r = makeRoot(s);
  // The spy is attached after signing in, so the first connection is not counted and any count
  // means a new socket.
  QSignalSpy opened(&server, &TestServer::socketConnected);
  // The flag sticks once set. A short drop is therefore caught even if the link is online again by
  // the time the test looks.
  bool wentOffline = false;
  // Serves as the context of the connection below. It is declared after the flag and so destroyed
  // before it, which ends the connection while the captured reference is still valid.
  QObject watching;
  QObject::connect(&s, &AppState::changed, &watching, [&] { wentOffline |= s.link != Link::online; });

  r.onLifecycle(AppLifecycle::paused);
  // 7'900 ms is cut to 7 whole seconds, which is not more than 7; the 8'000 ms further down give 8
  // and renew the socket.
  clock.advance(7'900);
  r.onLifecycle(AppLifecycle::resumed);
  // Nothing can be waited for when nothing should happen, so an unwanted connection gets 100 ms to
  // show up.
  processEvents(100ms);
  EXPECT_EQ(opened.count(), 0) << "7.9 s away changes nothing";

  r.onLifecycle(AppLifecycle::paused);
  clock.advance(8'000);
  r.onLifecycle(AppLifecycle::resumed);
  ASSERT_TRUE(waitUntil([&] { return opened.count() == 1; }));
  // One socket for alice means that the old one has closed as well: the link was replaced, not
  // doubled.
  ASSERT_TRUE(waitUntil([&] { return server.socketCount(alice->id) == 1; }));
  EXPECT_EQ(s.link, Link::online);
  EXPECT_FALSE(wentOffline);
  EXPECT_EQ(StatePeer::backoff(s), 1);
}

// The active flag reaches the server on a change only.
TEST_F(RootTest, LifecycleTellsTheServerWhetherTheAppIsActive) {
  AppState& s = signedIn();
  LarkspurApp& r = makeRoot(s);
  // Waiting for this frame first fixes the order: index 0 is the "on" message, and the next one
  // must come from the steps below.
  ASSERT_TRUE(waitUntil([&] { return server.frames().size() == 1; }));
  EXPECT_EQ(server.frames()[0].object(), (QJsonObject{{"type", "active"}, {"on", true}}));
  r.onLifecycle(AppLifecycle::inactive);  // still active
  // Hidden and paused together may produce one frame only. Whichever of them turns the flag off,
  // the other finds it unchanged.
  r.onLifecycle(AppLifecycle::hidden);
  r.onLifecycle(AppLifecycle::paused);
  ASSERT_TRUE(waitUntil([&] { return server.frames().size() == 2; }));
  // Gives a duplicate frame time to arrive before the count is checked again.
  processEvents(50ms);
  EXPECT_EQ(server.frames().size(), 2);
  // The raw text is compared here, so the key order and the absence of spaces count too.
  EXPECT_EQ(server.frames()[1].text, R"({"type":"active","on":false})");
}

TEST_F(RootTest, UncaughtApiErrorsShowAFloatingNotice) {
  AppState& s = make();
  LarkspurApp& r = makeRoot(s);
  r.resize(kShotSize);
  main::installErrorHandler();
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the exception would leave the call directly, instead of being carried by the task into
  // detached().
  const auto fail = [](std::exception_ptr e) -> QCoro::Task<> {
    std::rethrow_exception(e);
    co_return;
  };

  // Errors with code 0 or 401 must stay silent, so an empty notice is the expected result.
  for (int code : {0, 401}) {
    detached(fail(std::make_exception_ptr(ApiException(code, "no way"))));
    processEvents();
    EXPECT_TRUE(r.notices()->current().isEmpty()) << code;
  }
  // False tells the caller that the exception was not dealt with; an exception of another type is
  // not turned into a notice.
  EXPECT_FALSE(main::handleUncaught(std::make_exception_ptr(std::runtime_error("not ours"))));

  detached(fail(std::make_exception_ptr(ApiException(403, "forbidden"))));
  processEvents();
  EXPECT_EQ(r.notices()->current(), i18n::trError("forbidden"));
  shoot(r, "notice");
  // The notice lasts 3'000 ms on the fixture's clock: still there at 2'999, gone one millisecond
  // later. The real time spent in shoot() does not count.
  clock.advance(2'999);
  EXPECT_FALSE(r.notices()->current().isEmpty());
  clock.advance(1);
  EXPECT_TRUE(r.notices()->current().isEmpty());
}

TEST_F(RootTest, LinksAreRoutedByKindAndState) {
  const QString invite = server.url() + "/i/ABC123";
  const QString beacon = QStringLiteral("larkspur://beacon?u=https%3A%2F%2Fbeacon.example.org%2Fb");

  // Before loading, and without an account, invitations are parked.
  AppState& s = make();
  LarkspurApp& r = makeRoot(s);
  r.show();
  // A parked invitation waits in join::pendingInvite(), outside the view, until a screen picks it
  // up. Here the text splits into the code ABC123 and the server address in front of "/i/".
  EXPECT_EQ(r._onLink(invite), Route::parked);
  ASSERT_TRUE(join::pendingInvite().value());
  EXPECT_EQ(*join::pendingInvite().value(), (InviteRef{"ABC123", server.url()}));
  EXPECT_EQ(r._onLink(beacon), Route::ignored) << "a beacon link needs an account";
  run(s.load());
  ASSERT_EQ(r.shown(), Screen::welcome);
  auto* welcome = qobject_cast<WelcomeScreen*>(r.screen());
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(waitUntil([&] { return !join::pendingInvite().value(); })) << "the welcome screen took it";
  EXPECT_TRUE(waitUntil([&] { return server.requests("GET", "/api/v1/invite/ABC123").size() == 1; }))
      << "and opened it";

  // From here on the same view has an account and is unlocked, so invitations are opened at once
  // and no longer parked.
  run(s.addAccount(server.url(), alice->token, lk::User::fromJson(alice->toJson()), "Test Server"));
  s.locked = false;
  struct Case {
    const char* name;
    QString link;
    Route route;
  };
  // The cases run in order on one view, so each link must leave it able to take the next. In the
  // second case "nohost" has no scheme and fails as a beacon, after which the same text is
  // searched for an invitation. The join link encodes the server address to keep its colon and
  // slashes out of the query syntax.
  const QList<Case> unlocked = {
      {"beacon", beacon, Route::beacon},
      {"rejected beacon tried as an invitation", "larkspur://beacon?u=nohost " + invite, Route::invite},
      {"rejected beacon, nothing else", "larkspur://beacon?u=ftp://x.example.org", Route::ignored},
      {"sign-in", "larkspur://signin?s=https%3A%2F%2Fa.example.org&t=TICKET", Route::signIn},
      {"sign-in without a ticket", "larkspur://signin?s=https%3A%2F%2Fa.example.org", Route::ignored},
      {"invitation", invite, Route::invite},
      {"join link", "larkspur://join?s=" + QUrl::toPercentEncoding(server.url()) + "&c=XYZ", Route::invite},
      {"something else", "https://example.org/about", Route::ignored},
  };
  for (const Case& c : unlocked)
    EXPECT_EQ(r._onLink(c.link), c.route) << c.name;

  // Both steps are needed, since being locked has no effect while no passcode is set.
  setPasscode(s, "1234");
  s.lock();
  EXPECT_EQ(r._onLink(invite), Route::ignored) << "locked with a passcode";
  EXPECT_EQ(r._onLink(beacon), Route::ignored);
  EXPECT_EQ(r._onLink("larkspur://signin?s=https%3A%2F%2Fa.example.org&t=T"), Route::signIn)
      << "the device sign-in refuses by itself while locked";
  // The refused invitation was dropped, not parked, so it cannot open later when the user unlocks.
  EXPECT_FALSE(join::pendingInvite().value());
}

TEST(LinkParsing, Invitations) {
  struct Case {
    QString text;
    std::optional<InviteRef> invite;
  };
  // The server is everything in front of "/i/", with port and path: the C3 case keeps ":8470/sub"
  // and drops "?x=1". An invitation may sit inside other text, where its code ends at the space. A
  // missing code or a server that is not http or https gives nothing.
  const QList<Case> cases = {
      {"larkspur://join?s=https%3A%2F%2Fa.example.org&c=C1", InviteRef{"C1", "https://a.example.org"}},
      {"larkspur://join?s=ftp%3A%2F%2Fa.example.org&c=C1", std::nullopt},
      {"larkspur://join?s=https%3A%2F%2Fa.example.org", std::nullopt},
      {"https://a.example.org/i/C2", InviteRef{"C2", "https://a.example.org"}},
      {"http://a.example.org:8470/sub/i/C3?x=1", InviteRef{"C3", "http://a.example.org:8470/sub"}},
      {"https://a.example.org/i/", std::nullopt},
      {"https://a.example.org/x/C4", std::nullopt},
      {"join me: https://a.example.org/i/C5 today", InviteRef{"C5", "https://a.example.org"}},
      {"larkspur://signin?s=x&t=y", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(join::parseInvite(c.text), c.invite) << c.text.toStdString();
}

TEST(LinkParsing, Beacons) {
  // Exactly 64 hex digits, the length a fragment must have. left(63) is one short, while left(63)
  // + "g" has the right length but one bad digit, so each rule is tested alone.
  const QString hex(64, QLatin1Char('a'));
  struct Case {
    QString text;
    std::optional<QString> beacon;
  };
  const QList<Case> cases = {
      {"beacon.example.org", "https://beacon.example.org"},
      {"  beacon.example.org:8443/b/ ", "https://beacon.example.org:8443"},
      {"10.0.0.1:8443", std::nullopt},
      {"http://10.0.0.1:8443", "http://10.0.0.1:8443"},
      {"https://beacon.example.org/other", std::nullopt},
      {"ftp://beacon.example.org", std::nullopt},
      {"https://beacon.example.org#" + hex.toUpper(), "https://beacon.example.org#" + hex},
      {"https://beacon.example.org#" + hex.left(63), std::nullopt},
      {"https://beacon.example.org#" + hex.left(63) + "g", std::nullopt},
      {"larkspur://beacon?u=https%3A%2F%2Fb.example.org%2Fb", "https://b.example.org"},
      {"larkspur://beacon?u=b.example.org", std::nullopt},
      {"larkspur://other?u=https%3A%2F%2Fb.example.org", std::nullopt},
      {"https://user@b.example.org/b?q=1", "https://b.example.org"},
      // The scheme's own port goes; any other stays.
      {"https://b.example.org:443", "https://b.example.org"},
      {"HTTPS://B.example.org:443/b/", "https://b.example.org"},
      {"http://b.example.org:80", "http://b.example.org"},
      {"http://b.example.org:443", "http://b.example.org:443"},
      {"https://b.example.org:80", "https://b.example.org:80"},
      {"larkspur://beacon?u=https%3A%2F%2Fb.example.org%3A443", "https://b.example.org"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseBeacon(c.text), c.beacon) << c.text.toStdString();
}

// A second start hands its links to the first one over the local socket.
TEST_F(RootTest, ALaterStartHandsItsLinksOver) {
  // The stream is shared by the whole process, so the spies are in place before either start is
  // made.
  QSignalSpy links(&links::stream(), &links::LinkStream::link);
  QSignalSpy raised(&links::stream(), &links::LinkStream::raiseRequested);
  links::stream().flushPending();
  // False means that no earlier instance answered and this one now listens. The next call, in the
  // same process, finds that listener and returns true, after which a real second start would
  // quit.
  EXPECT_FALSE(links::startSingleInstance({"larkspur"}));
  EXPECT_TRUE(
      links::startSingleInstance({"larkspur", "--flag", "larkspur://join?s=https%3A%2F%2Fa.org&c=Z"}));
  ASSERT_TRUE(waitUntil([&] { return raised.count() == 1; }));
  // Neither the program name nor "--flag" may come through as a link. The count is read as soon as
  // the raise request is seen, so the link must not arrive after it.
  ASSERT_EQ(links.count(), 1);
  EXPECT_EQ(links[0][0].toString(), "larkspur://join?s=https%3A%2F%2Fa.org&c=Z");

  // Garbage is refused without harm.
  QLocalSocket peer;
  peer.connectToServer(links::socketName());
  ASSERT_TRUE(peer.waitForConnected(int(kWaitLimit.count())));
  // Ten bytes over the limit. The listener has to drop the connection, and no link may come out of
  // it.
  peer.write(QByteArray(links::kMaxMessageBytes + 10, 'x'));
  peer.waitForBytesWritten(int(kWaitLimit.count()));
  ASSERT_TRUE(waitUntil([&] { return peer.state() == QLocalSocket::UnconnectedState; }));
  EXPECT_EQ(links.count(), 1);
  // The listener belongs to the process, not to the fixture, so it would otherwise outlive this
  // test.
  links::stopListening();
}

TEST_F(RootTest, LifecycleWatcherReadsTheWindow) {
  QWidget window;
  LifecycleWatcher watcher(&window);
  EXPECT_EQ(watcher.state(), AppLifecycle::paused) << "not shown yet";
  // Attached after the first state is read, so only later changes are counted.
  QSignalSpy changes(&watcher, &LifecycleWatcher::changed);
  window.show();
  processEvents();
  // Whether a shown window also gets the focus depends on the platform, so only "not paused" is
  // required.
  EXPECT_NE(watcher.state(), AppLifecycle::paused);
  // Sleep overrides what the window shows: it counts as paused although it is still visible.
  watcher.setSleeping(true);
  EXPECT_EQ(watcher.state(), AppLifecycle::paused);
  watcher.setSleeping(false);
  EXPECT_NE(watcher.state(), AppLifecycle::paused);
  window.showMinimized();
  processEvents();
  EXPECT_EQ(watcher.state(), AppLifecycle::paused);
  window.showNormal();
  processEvents();
  window.hide();
  processEvents();
  EXPECT_EQ(watcher.state(), AppLifecycle::paused);
  // The steps above change the state up to six times: show, sleep, wake, minimise, restore and
  // hide. With a lower bound of four, merged window events do not fail the test.
  EXPECT_GE(changes.count(), 4);
}

// The whole start: the entry against a seeded server with the developer switches,
// a chat opened by them; closing the window then takes the views down before the
// state they hold.
TEST_F(RootTest, StartUpSignsInThroughTheDeveloperSwitches) {
  TestServer dev;
  const auto logins = seed::demo(dev.store());
  // The destructor removes the variables however the test ends, even when an ASSERT returns early,
  // so no other start in this process sees them. They must be set before appMain runs.
  struct Switches {
    Switches(const QString& server, const seed::Login& login, qint64 chat) {
      qputenv("LK_DEV_SERVER", server.toUtf8());
      qputenv("LK_DEV_LOGIN", login.login.toUtf8());
      qputenv("LK_DEV_PASSWORD", login.password.toUtf8());
      qputenv("LK_DEV_CHAT", QByteArray::number(chat));
    }
    ~Switches() {
      for (const char* name : {"LK_DEV_SERVER", "LK_DEV_LOGIN", "LK_DEV_PASSWORD", "LK_DEV_CHAT"})
        qunsetenv(name);
    }
  } switches(dev.url(), logins[0], dev.store().chatsOf(dev.store().userByLogin(logins[0].login)->id).first()->id);
  auto host = std::make_unique<QWidget>();
  host->resize(kShotSize);
  host->show();
  // appMain returns while the start is still going on, so the root view has to be waited for
  // before it is used.
  EXPECT_EQ(appMain(host.get()), 0);
  ASSERT_TRUE(waitUntil([] { return main::root() != nullptr; }));
  LarkspurApp* r = main::root();
  // The home screen can appear before its chats have arrived, so both conditions are needed before
  // the count below means anything.
  ASSERT_TRUE(waitUntil([&] { return r->shown() == Screen::home && r->app().chatsLoaded; }));
  EXPECT_EQ(r->app().account->user.login, logins[0].login);
  EXPECT_EQ(r->app().chats.size(), 4);
  ASSERT_TRUE(waitUntil([&] { return r->app().link == Link::online; }));
  EXPECT_TRUE(MethodChannel::hasHandler("larkspur/watch"));
  shoot(*host, "home");
  // The switches' chat opens after their first wait, on the fixture's clock.
  ASSERT_TRUE(advanceUntil([&] { return host->findChild<ChatView*>() != nullptr; }, 100ms, 40));
  QStringList gone;
  // The connection has no context object and ends with its sender. The list it writes to is
  // declared outside the host and outlives both objects.
  QObject::connect(&r->app(), &QObject::destroyed, [&gone] { gone << "state"; });
  QObject::connect(host->findChild<ChatView*>(), &QObject::destroyed, [&gone] { gone << "chat"; });
  // Deleting the host takes the view and its state along, so r dangles from here on and only the
  // recorded order is read.
  host.reset();
  EXPECT_EQ(gone, QStringList({"chat", "state"}));
  // Handlers are kept per process, so the one the start registered is removed by hand.
  MethodChannel::setHandler("larkspur/watch", {});
}

// A window that notes whether it has painted.
class PaintedWindow : public QWidget {
 public:
  // Never reset once set; each case makes its own window and so starts from false.
  bool painted = false;

 protected:
  void paintEvent(QPaintEvent*) override { painted = true; }
};

// The start's step after the first frame: once, after that frame is painted;
// after the wait when the window never shows; never once its context is gone.
TEST_F(RootTest, AfterFirstFrameRunsOnceAfterThePaintOrTheWait) {
  struct Case {
    const char* name;
    bool show;
    bool dropContext;
    int runsAfterWait;
  };
  for (const Case& c : {Case{"shown", true, false, 1}, Case{"never shown", false, false, 1},
                        Case{"context gone", true, true, 0}}) {
    SCOPED_TRACE(c.name);
    PaintedWindow window;
    window.resize(200, 120);
    auto context = std::make_unique<QObject>();
    int runs = 0;
    bool paintedFirst = false;
    main::afterFirstFrame(&window, context.get(), [&] {
      ++runs;
      // Noted inside the callback, because a look afterwards would find the window painted
      // whatever the order had been.
      paintedFirst = window.painted;
    });
    // The context goes before the window is shown, so neither the paint nor the wait may run the
    // step.
    if (c.dropContext) context.reset();
    if (c.show) {
      window.show();
      ASSERT_TRUE(waitUntil([&] { return window.painted; }));
    }
    processEvents();
    if (c.show && !c.dropContext) {
      ASSERT_TRUE(waitUntil([&] { return runs == 1; }));
      EXPECT_TRUE(paintedFirst);
    } else {
      // Without a paint or without a context nothing has run so far; only the wait can still start
      // the step of the window that is never shown.
      EXPECT_EQ(runs, 0);
    }
    // Now the wait is over. "never shown" goes from 0 runs to 1, while "shown" must stay at 1. The
    // extra update() asks for another paint, which would reveal a step still tied to painting.
    clock.advance(main::kFirstFrameWait);
    window.update();
    processEvents();
    EXPECT_EQ(runs, c.runsAfterWait);
  }
}

// The home screen is rendered by the start-up test, where it has real chats to show.
TEST_F(RootTest, ScreensRender) {
  AppState& s = make();
  LarkspurApp& r = makeRoot(s);
  shoot(r, "progress");
  run(s.load());
  shoot(r, "welcome");

  run(s.addAccount(server.url(), alice->token, lk::User::fromJson(alice->toJson()), "Test Server"));
  setPasscode(s, "1234");
  s.lock();
  ASSERT_EQ(r.shown(), Screen::lock);
  shoot(r, "lock");
}

// Theme mode, accent, power saving and text scale reach the whole view tree.
TEST_F(RootTest, DisplaySettingsFollowTheState) {
  AppState& s = make();
  run(s.load());
  LarkspurApp& r = makeRoot(s);
  // Taken before any scale is set, so the later check is a pure ratio of 1.25.
  const double baseSize = r.font().pointSizeF();
  EXPECT_EQ(r.themes().mode(), ThemeMode::dark);
  EXPECT_TRUE(motion::animationsEnabled(r.screen()));

  InterfaceChange change;
  change.theme = ThemeMode::light;
  change.scale = 1.25;
  run(s.setPrefs(change));
  // The new theme is reached only after this time on the fixture's clock, so the colours are read
  // once it has passed.
  clock.advance(theme::kThemeChange);
  processEvents();
  EXPECT_EQ(r.themes().brightness(), Brightness::light);
  // The expected colours come from buildTheme itself, so changing a palette does not break the
  // test.
  EXPECT_EQ(r.palette().color(QPalette::Window), theme::buildTheme(Brightness::light, 0, 0).scaffold);
  EXPECT_DOUBLE_EQ(r.font().pointSizeF(), baseSize * 1.25);

  run(s.setPref(prefs::accent.name, qint64(3)));
  clock.advance(theme::kThemeChange);
  processEvents();
  EXPECT_EQ(r.themes().current().chat.accent, theme::buildTheme(Brightness::light, 3, 0).chat.accent);

  run(s.setPref(prefs::powerSave.name, true));
  // Power saving works at once, with no clock to advance.
  EXPECT_FALSE(motion::animationsEnabled(r.screen()));
  // Turned off again first, so that only the desktop's setting can explain the missing animations
  // below.
  run(s.setPref(prefs::powerSave.name, false));
  r.setAppearance(AppearanceSettings{Brightness::dark, true, false});
  EXPECT_FALSE(motion::animationsEnabled(r.screen())) << "the desktop asks for reduced motion";
}
