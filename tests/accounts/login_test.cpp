// The sign-in and registration screen driven offscreen: the server probe on
// the app clock, sign-in with a second password, account creation in each
// registration mode, passkeys, Tab order and bad answers.

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "accounts/login_support.h"
#include "base/crypto.h"
#include "base/i18n.h"
#include "base/json_writer.h"
#include "kit/marks.h"

namespace lk::test {
namespace {

using Login = LoginFixture;

// Drives the sign-in page through its fields, buttons and keys, then compares what it shows with
// what the test server logged and what the state stored. A test usually calls open(), fills
// fields, and moves on with probe() or submit(), which advance the hand-moved clock and wait for
// the answer. Server settings, routes and faults outlive an open(), so loops that reopen the page
// or replace a route must reset what the next pass depends on. hostName() cuts the fixed prefix
// and the closing bracket off the device name, which lets the registration test build the expected
// device text.
QString hostName() {
  const QString name = AppState::deviceName();
  return name.mid(QStringLiteral("Larkspur for macOS (").size()).chopped(1);
}

TEST_F(Login, TheProbeWaitsForTheLastEditAndDropsAnOlderAnswer) {
  open();
  // Five characters with the blanks but two without them, so the full delay passes and no request
  // goes out.
  setField(screen->_server, "  ab ");
  clock.advance(login::kProbeDelay);
  processEvents(30ms);
  EXPECT_EQ(probes(), 0);
  EXPECT_FALSE(screen->_info);

  // Typed with a trailing "/": the probe asks the normalised address, once, 600 ms after the last key.
  setField(screen->_server, "");
  type(screen->_server, server.url().mid(7) + "/");
  // One millisecond short of the delay: at 599 ms the log must still be empty, and the next single
  // step to 600 ms sends the probe.
  clock.advance(login::kProbeDelay - 1ms);
  processEvents(30ms);
  EXPECT_EQ(probes(), 0);
  clock.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return screen->_info.has_value(); }));
  // One request for the whole typed address, not one for each character.
  EXPECT_EQ(probes(), 1);
  EXPECT_FALSE(screen->_checking);
  EXPECT_EQ(screen->serverLine()->text(), "Test Server · Anyone can register on this server");
  EXPECT_EQ(screen->serverMark()->objectName(), "verified");

  // Two characters again: no request, the line goes.
  setField(screen->_server, "ab");
  clock.advance(login::kProbeDelay);
  processEvents(20ms);
  EXPECT_EQ(probes(), 1);
  EXPECT_FALSE(screen->_info);

  // An answer that comes after the field changed is dropped.
  server.fault("/api/v1/server", Response::json(server.store().info.toJson()).after(300ms), 1);
  setField(screen->_server, server.url());
  clock.advance(login::kProbeDelay);
  // Waits only until the request has reached the server. Its answer is held back, so the edit
  // below falls while the probe is still open.
  ASSERT_TRUE(waitUntil([&] { return probes() == 2; }));
  EXPECT_TRUE(screen->_checking);
  EXPECT_NE(screen->serverMark(), nullptr);
  setField(screen->_server, server.url() + " x");
  ASSERT_TRUE(waitUntil([&] { return !screen->_checking; }));
  EXPECT_FALSE(screen->_info);
  // The delayed answer was set for one request only, so this probe gets the normal one and shows
  // that a dropped answer doesn't block later probes.
  setField(screen->_server, server.url());
  probe();
  EXPECT_TRUE(screen->_info);
}

// A probe of earlier text that fails after the field's address was
// verified leaves the verified mark and the server line in place.
TEST_F(Login, AnOlderProbesFailureKeepsTheNewerAnswer) {
  open();
  server.fault("/api/v1/server", Response::stall(), 1);
  setField(screen->_server, server.url() + "/");
  // Without the stop, the timer started by the edit would send a probe of its own as soon as the
  // clock moves, and the request counts below would be off.
  screen->_probeTimer->stop();
  // Called directly so that the test holds the task and can later wait for exactly this probe to
  // finish.
  QCoro::Task<> first = screen->_checkServer();
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));

  // Differs from the first text only by the missing "/", which is enough to make the stalled probe
  // the older one.
  setField(screen->_server, server.url());
  probe();
  ASSERT_TRUE(screen->_info);
  // The stalled request and the answered one.
  ASSERT_EQ(probes(), 2);

  // The failure arrives last, after the newer answer is already on the page. A probe that wrote
  // its result without checking whether it was still current would wipe _info here.
  server.releaseStalled(Response::error(503, QStringLiteral("starting up")));
  // Once the task is ready, the old probe has dealt with its failure, so the checks below can't
  // pass merely by running too early.
  ASSERT_TRUE(waitUntil([&] { return first.isReady(); }));
  EXPECT_TRUE(screen->_info);
  EXPECT_FALSE(screen->_checking);
  EXPECT_EQ(screen->serverLine()->text(), "Test Server · Anyone can register on this server");
  ASSERT_NE(screen->serverMark(), nullptr);
  EXPECT_EQ(screen->serverMark()->objectName(), "verified");
}

// Three characters, blanks around them aside, are the shortest address probed
// ("0:1" is port 1 of this machine, refused at once).
TEST_F(Login, ThreeCharactersAreTheShortestAddressProbed) {
  open();
  const struct {
    const char* text;
    bool probed;
  } cases[] = {{"ab", false}, {"   ab  ", false}, {"0:1", true}, {"  0:1 ", true}};
  for (const auto& c : cases) {
    setField(screen->_server, c.text);
    clock.advance(login::kProbeDelay);
    // Read right after the clock moves and before the test waits for anything, so _checking tells
    // whether a probe started, whatever its outcome.
    EXPECT_EQ(screen->_checking, c.probed) << c.text;
    ASSERT_TRUE(waitUntil([&] { return !screen->_checking; })) << c.text;
    // Holds in all four cases: the short texts are never asked about, and the probed address
    // refuses the connection.
    EXPECT_FALSE(screen->_info) << c.text;
  }
}

TEST_F(Login, PresetsAreNotProbedAndTheTitleDefaultsToAddAccount) {
  open("Sign in", server.url(), "bob");
  // Far beyond the probe delay, so a timer started by filling in the presets would have fired by
  // now.
  clock.advance(5s);
  processEvents(30ms);
  EXPECT_EQ(probes(), 0);
  EXPECT_EQ(screen->_server->text(), server.url());
  EXPECT_EQ(screen->_login->text(), "bob");
  EXPECT_EQ(labelText("Sign in"), "Sign in");
  EXPECT_FALSE(screen->_info);
  // The row around the line is collapsed, so an unprobed server leaves no gap in the form.
  EXPECT_EQ(screen->serverLine()->parentWidget()->height(), 0);
  EXPECT_TRUE(screen->modeSwitch()->isVisibleTo(screen));
  EXPECT_EQ(screen->modeSwitch()->text(), "New here? Create an account");
  // Focus lands in the first empty field.
  EXPECT_EQ(QApplication::focusWidget(), screen->_password);

  // With no title and no presets, the default heading appears and the server field is the first
  // empty one.
  open();
  EXPECT_EQ(labelText("Add account"), "Add account");
  EXPECT_EQ(QApplication::focusWidget(), screen->_server);
}

TEST_F(Login, RegisterSendsTheTrimmedFieldsInOrderAndSignsIn) {
  open("Sign in");
  setField(screen->_server, server.url());
  probe();
  screen->_switchMode();
  EXPECT_EQ(screen->heading()->text(), "Create account");
  EXPECT_FALSE(screen->rowShown(screen->_invite));
  EXPECT_TRUE(screen->termsNote()->isVisibleTo(screen));
  // The blanks show which values are trimmed: login and display name lose theirs, while the
  // password must arrive as "pw " because a blank can be part of it.
  setField(screen->_login, " bob2 ");
  setField(screen->_password, "pw ");
  setField(screen->_displayName, " Bob ");
  // Drops the earlier probe from the log, so the first line read below is the server request made
  // by the submission itself.
  server.clearLog();
  submit();

  const QStringList lines = requestLines();
  // A lower bound, since signing in may send more requests afterwards. It also guards the two
  // index reads that follow.
  ASSERT_GE(lines.size(), 2);
  EXPECT_EQ(lines[0], "GET /api/v1/server");
  EXPECT_EQ(lines[1], "POST /api/v1/auth/register");
  const QString id = keys.items.value("device.id");
  EXPECT_TRUE(QRegularExpression("^macos:[0-9a-f]{48}$").match(id).hasMatch()) << id.toStdString();
  // The body is compared byte for byte, so the keys have to be inserted in the order the page
  // sends them.
  OrderedJson expected = OrderedJson::object();
  expected.insert("login", "bob2");
  expected.insert("password", "pw ");
  expected.insert("display_name", "Bob");
  // The invite field is hidden in this mode, yet its key is still sent, with an empty text.
  expected.insert("invite", "");
  expected.insert("device", "Larkspur for macOS (" + hostName() + ")");
  expected.insert("device_id", id);
  EXPECT_EQ(server.requests("POST", "/api/v1/auth/register")[0].body, expected.toBytes());

  ASSERT_TRUE(state->account);
  EXPECT_EQ(state->account->user.login, "bob2");
  EXPECT_EQ(state->account->server, server.url());
  EXPECT_EQ(state->account->serverName, "Test Server");
  // The page has left the navigator and only the plain root is there.
  EXPECT_EQ(nav->depth(), 1);
}

TEST_F(Login, APendingRegistrationReturnsToSignInWithTheNotice) {
  server.store().info.registrationMode = "approval";
  open();
  setField(screen->_server, server.url());
  probe();
  EXPECT_EQ(screen->serverLine()->text(), "Test Server · New accounts are approved by the administrator");
  screen->_switchMode();
  setField(screen->_login, "newbie");
  setField(screen->_password, "pw");
  submit();
  // screen turns null when the page is destroyed, so this shows that a pending registration keeps
  // it open, and it protects the reads below.
  ASSERT_TRUE(screen);
  EXPECT_FALSE(screen->_register);
  EXPECT_EQ(screen->heading()->text(), "Sign in");
  EXPECT_TRUE(screen->noticeBanner()->isVisibleTo(screen));
  EXPECT_EQ(screen->noticeBanner()->text(),
            "Account created. The server administrator has to approve it before you can sign in.");
  EXPECT_FALSE(state->account);
  // The root and the sign-in page, which stays because there is no account yet.
  EXPECT_EQ(nav->depth(), 2);
  // The registration did reach the server, where it waits for approval.
  EXPECT_EQ(auth->pending.size(), 1);
  // Mode switches keep the typed values and the notice.
  screen->_switchMode();
  screen->_switchMode();
  EXPECT_TRUE(screen->noticeBanner()->isVisibleTo(screen));
  EXPECT_EQ(screen->_login->text(), "newbie");
}

TEST_F(Login, EachModeShowsItsLineSwitchAndInviteField) {
  struct Case {
    std::optional<QString> mode;  // none: the answer has no mode
    QString line;
    bool switchShown;
    // Compared only when switchShown is true, since the field belongs to the registration form.
    bool inviteAsked;
  };
  // A missing mode counts as closed. An unknown one such as "lottery" leaves the text after the
  // server name empty and still offers registration, without an invite field.
  const QList<Case> cases = {
      {"open", "Anyone can register on this server", true, false},
      {"invite", "Registration needs an invite code", true, true},
      {"approval", "New accounts are approved by the administrator", true, false},
      {"closed", "Registration is closed on this server", false, false},
      {std::nullopt, "Registration is closed on this server", false, false},
      {"lottery", "", true, false},
  };
  open();
  for (const Case& c : cases) {
    // The handler keeps its own copy of the case, so it doesn't depend on the loop variable when a
    // request comes in.
    server.route("GET", "/api/v1/server", [c](const Request&) {
      QJsonObject info{{"name", "Home"}};
      if (c.mode) info.insert("registration_mode", *c.mode);
      return Response::json(info);
    });
    // Setting a field to the text it already holds signals no change, so it is emptied first to
    // make the same address count as a new edit and be probed again.
    setField(screen->_server, "");
    setField(screen->_server, server.url());
    probe();
    const std::string mode = c.mode.value_or("(none)").toStdString();
    EXPECT_EQ(screen->serverLine()->text(), "Home · " + c.line) << mode;
    EXPECT_EQ(screen->modeSwitch()->isVisibleTo(screen), c.switchShown) << mode;
    // In sign-in mode the invite field stays hidden, even on a server that asks for a code.
    EXPECT_FALSE(screen->rowShown(screen->_invite)) << mode;
    if (c.switchShown) {
      screen->_switchMode();
      EXPECT_EQ(screen->rowShown(screen->_invite), c.inviteAsked) << mode;
      EXPECT_TRUE(screen->rowShown(screen->_displayName)) << mode;
      EXPECT_FALSE(screen->loginNote()->isVisibleTo(screen)) << mode;
      EXPECT_EQ(screen->modeSwitch()->text(), "I have an account");
      // Back to sign-in mode, which the checks at the top of the next pass expect.
      screen->_switchMode();
    }
  }
}

TEST_F(Login, AnInviteServerTakesTheTrimmedCode) {
  server.store().info.registrationMode = "invite";
  // The server knows the code without blanks, so registration succeeds only if the page trims what
  // was typed.
  auth->invites.insert("ABCD-EFGH");
  open();
  setField(screen->_server, server.url());
  probe();
  screen->_switchMode();
  ASSERT_TRUE(screen->rowShown(screen->_invite));
  setField(screen->_login, "carl");
  setField(screen->_password, "pw");
  setField(screen->_invite, "  ABCD-EFGH ");
  submit();
  const QList<Request> posts = server.requests("POST", "/api/v1/auth/register");
  ASSERT_EQ(posts.size(), 1);
  EXPECT_EQ(posts[0].object().value("invite").toString(), "ABCD-EFGH");
  ASSERT_TRUE(state->account);
  EXPECT_EQ(state->account->user.login, "carl");
}

TEST_F(Login, TwoStepAsksForTheCloudPasswordAndSendsItNext) {
  alice->secondPassword = "moon";
  alice->hint = "cat";
  open();
  setField(screen->_server, server.url());
  setField(screen->_login, " alice ");
  setField(screen->_password, "secret");
  // No probe() comes first: signing in must work even when the typed address hasn't been checked
  // yet.
  submit();
  ASSERT_TRUE(screen);
  EXPECT_TRUE(screen->_twoStep);
  EXPECT_TRUE(screen->rowShown(screen->_second));
  EXPECT_EQ(screen->hintNote()->text(), "Hint: cat");
  // Being asked for the second password is a further step and not a failure, so no error shows.
  EXPECT_FALSE(screen->errorBanner()->isVisibleTo(screen));
  EXPECT_EQ(QApplication::focusWidget(), screen->_second);
  // The key is left out entirely, not sent empty, until the server has asked for it.
  EXPECT_FALSE(server.requests("POST", "/api/v1/auth/login")[0].object().contains("second_password"));

  // A wrong second password is an ordinary error; the field stays.
  setField(screen->_second, "sun");
  submit();
  EXPECT_TRUE(screen->errorBanner()->isVisibleTo(screen));
  EXPECT_EQ(screen->errorBanner()->text(), i18n::trError("wrong second password"));
  EXPECT_TRUE(screen->rowShown(screen->_second));

  setField(screen->_second, "moon");
  // Return in this field has to submit the form just as the main button does.
  QTest::keyClick(screen->_second, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return state->account.has_value(); }));
  // The last of three attempts: the first had no second password, the second sent "sun", and this
  // one sends "moon".
  EXPECT_EQ(server.requests("POST", "/api/v1/auth/login").last().object().value("second_password"), "moon");
  EXPECT_EQ(state->account->user.login, "alice");
}

TEST_F(Login, AnEditOfServerOrLoginDropsTheSecondPassword) {
  alice->secondPassword = "moon";
  // Pass 0 edits the server, pass 1 the login. Each starts on a new page and brings it to the
  // second step again.
  for (int edit = 0; edit < 2; ++edit) {
    open();
    setField(screen->_server, server.url());
    setField(screen->_login, "alice");
    setField(screen->_password, "secret");
    submit();
    ASSERT_TRUE(screen->_twoStep);
    setField(screen->_second, "moon");
    if (edit == 0) {
      // Moves the cursor to the end without selecting, so the key adds to the address and doesn't
      // replace it.
      screen->_server->end(false);
      QTest::keyClicks(screen->_server, "/");
    } else {
      screen->_login->end(false);
      // Removing the "e" and typing it again leaves "alice" as it was, so the edit itself must
      // drop the second password, whatever the final text.
      QTest::keyClick(screen->_login, Qt::Key_Backspace);
      QTest::keyClicks(screen->_login, "e");
    }
    EXPECT_FALSE(screen->_twoStep) << edit;
    EXPECT_TRUE(screen->_second->text().isEmpty()) << edit;
    EXPECT_TRUE(screen->_hint.isEmpty()) << edit;
    EXPECT_FALSE(screen->rowShown(screen->_second)) << edit;
    server.clearLog();
    // "moon" had been typed before the edit, so a second password in this request would mean the
    // old value survived.
    submit();
    EXPECT_FALSE(server.requests("POST", "/api/v1/auth/login")[0].object().contains("second_password"))
        << edit;
  }
}

TEST_F(Login, AnswersOfTheWrongShapeShowABannerAndAddNoAccount) {
  struct Case {
    QString name;
    std::function<void()> arrange;
    QString banner;  // empty: any text
  };
  const QList<Case> cases = {
      {"two_step as text",
       [&] {
         // The flag is the text "true", not a JSON boolean. The page must not take it for a
         // request for the second password and shows the error text instead.
         server.route("POST", "/api/v1/auth/login", [](const Request&) {
           return Response::json(QJsonObject{{"error", "second password needed"}, {"two_step", "true"}}, 401);
         });
       },
       i18n::trError("second password needed")},
      {"no token",
       [&] {
         server.route("POST", "/api/v1/auth/login", [this](const Request&) {
           return Response::json(QJsonObject{{"user", alice->toJson()}});
         });
       },
       {}},
      {"no user",
       [&] {
         server.route("POST", "/api/v1/auth/login", [](const Request&) {
           return Response::json(QJsonObject{{"token", "t"}});
         });
       },
       {}},
      {"server info a list",
       [&] {
         server.route("GET", "/api/v1/server", [](const Request&) { return Response::json(QJsonArray{1}); });
       },
       {}},
      {"no error text", [&] { server.fault("/api/v1/auth/login", Response::json(QJsonObject{}, 500), 1); },
       "HTTP 500"},
  };
  for (const Case& c : cases) {
    // Runs before the page opens, so the altered answer is in place for whatever the page asks.
    c.arrange();
    open();
    setField(screen->_server, server.url());
    setField(screen->_login, "alice");
    setField(screen->_password, "secret");
    submit();
    ASSERT_TRUE(screen) << c.name.toStdString();
    EXPECT_TRUE(screen->errorBanner()->isVisibleTo(screen)) << c.name.toStdString();
    EXPECT_FALSE(screen->_twoStep) << c.name.toStdString();
    if (!c.banner.isEmpty()) {
      EXPECT_EQ(screen->errorBanner()->text(), c.banner) << c.name.toStdString();
    }
    EXPECT_FALSE(state->account) << c.name.toStdString();
    // A malformed answer must also end the attempt, or the form would stay locked.
    EXPECT_FALSE(screen->_busy);
    server.clearFaults();
    // The list case replaces this route, and the case after it needs a normal server answer to get
    // as far as its login error.
    server.route("GET", "/api/v1/server",
                 [this](const Request&) { return Response::json(server.store().info.toJson()); });
  }
}

TEST_F(Login, BadAddressesRefuseWithoutARequest) {
  open();
  // One text has a broken percent escape, the other is two million characters long. Both have to
  // be turned down on the device.
  for (const QString& text : {QStringLiteral("%zz"), QString(2'000'000, QLatin1Char('a'))}) {
    server.clearLog();
    setField(screen->_server, text);
    clock.advance(login::kProbeDelay);
    // Passes at once if no probe started, so the test doesn't depend on where the address is
    // refused.
    ASSERT_TRUE(waitUntil([&] { return !screen->_checking; }));
    EXPECT_FALSE(screen->_info);
    setField(screen->_login, "alice");
    setField(screen->_password, "secret");
    submit();
    EXPECT_TRUE(screen->errorBanner()->isVisibleTo(screen));
    // The refusal shows as a banner while the log, cleared for this pass, holds no login request.
    EXPECT_TRUE(server.requests("POST", "/api/v1/auth/login").isEmpty());
    EXPECT_FALSE(state->account);
  }
}

TEST_F(Login, PasskeysAreListedForTheTypedServerOnly) {
  // The same 32-byte seed serves all three entries, because this test only lists passkeys and
  // never signs with one.
  const QString seed = QString::fromLatin1(crypto::toBase64(QByteArray(32, 's')));
  const QJsonArray list{
      QJsonObject{{"server", "http://host:8470"}, {"login", "ann"}, {"id", 1}, {"seed", seed}},
      QJsonObject{{"server", "https://other"}, {"login", "bo"}, {"id", 2}, {"seed", seed}},
      QJsonObject{{"server", "http://host:8470"}, {"login", "cy"}, {"id", 3}, {"seed", seed}}};
  // Stored before open(), so the list is there for the page to read.
  run(state->secretWrite(Passkeys::kSecretKey, QString::fromUtf8(QJsonDocument(list).toJson())));
  open();
  // The page loads the list asynchronously, and typing an address earlier could find no passkeys
  // to show.
  ASSERT_TRUE(waitUntil([&] { return screen->_passkeys.size() == 3; }));
  struct Case {
    QString typed;
    QStringList labels;
  };
  for (const Case& c :
       {Case{"host/", {"Sign in with a passkey · @ann", "Sign in with a passkey · @cy"}},
        Case{"http://HOST:8470", {"Sign in with a passkey · @ann", "Sign in with a passkey · @cy"}},
        Case{"https://host", {}}, Case{"https://other/", {"Sign in with a passkey · @bo"}}}) {
    setField(screen->_server, c.typed);
    QStringList labels;
    for (QPushButton* b : screen->passkeyButtons())
      labels << b->text();
    EXPECT_EQ(labels, c.labels) << c.typed.toStdString();
  }
  // Hidden while creating an account.
  setField(screen->_server, "host");
  screen->_switchMode();
  // The address still matches two entries, so the buttons exist and are only hidden.
  EXPECT_FALSE(screen->passkeyButtons().first()->isVisibleTo(screen));
}

TEST_F(Login, APasskeySignsInAfterTheOwnerCheckAndShowsItsRefusals) {
  const crypto::Key32 seed = crypto::randomKey();
  // The server gets the public key derived from the seed stored on the device below, under the
  // same id 1, so a signature made with that seed verifies.
  auth->passkeys[1] = ServerPasskey{1, alice->id, "x",
                                    crypto::toByteArray(crypto::Ed25519KeyPair::fromSeed(seed).publicKey())};
  const QJsonArray list{
      QJsonObject{{"server", server.url()},
                  {"login", "alice"},
                  {"id", 1},
                  {"seed", QString::fromLatin1(crypto::toBase64(crypto::toByteArray(seed)))}}};
  run(state->secretWrite(Passkeys::kSecretKey, QString::fromUtf8(QJsonDocument(list).toJson())));
  open();
  // The added "/" must not keep the stored server from matching.
  setField(screen->_server, server.url() + "/");
  ASSERT_TRUE(waitUntil([&] { return screen->passkeyButtons().size() == 1; }));

  // The first refusal: a device with no screen lock can't check its owner at all.
  owner.isSupported = false;
  QTest::mouseClick(screen->passkeyButtons()[0], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !screen->_busy; }));
  EXPECT_EQ(screen->errorBanner()->text(), i18n::trError("set a screen lock on this device first"));
  owner.isSupported = true;
  // The second refusal: the check is available, but the owner doesn't pass it.
  owner.answer = OwnerCheck::refused;
  QTest::mouseClick(screen->passkeyButtons()[0], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !screen->_busy; }));
  EXPECT_EQ(screen->errorBanner()->text(), i18n::trError("the device was not unlocked"));
  // Covers both refusals: the page asks for a challenge only after the owner check has passed.
  EXPECT_TRUE(server.requests("POST", "/api/v1/auth/passkey/challenge").isEmpty());

  owner.answer = OwnerCheck::passed;
  QTest::mouseClick(screen->passkeyButtons()[0], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return state->account.has_value(); }));
  EXPECT_EQ(state->account->user.login, "alice");
  EXPECT_EQ(state->account->serverName, "Test Server");
  // Lets the page finish leaving before the depth is read.
  settle();
  EXPECT_EQ(nav->depth(), 1);
}

TEST_F(Login, TabReachesTheControlsInFormOrder) {
  server.store().info.registrationMode = "invite";
  open();
  setField(screen->_server, server.url());
  probe();
  // Notes the focused control before each Tab, so n steps give n names beginning with "server",
  // and where the last Tab lands isn't recorded.
  const auto walk = [&](int steps) {
    QStringList names;
    screen->_server->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < steps; ++i) {
      names << QApplication::focusWidget()->objectName();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    return names;
  };
  EXPECT_EQ(walk(5), QStringList({"server", "login", "password", "main", "modeSwitch"}));
  screen->_switchMode();
  // Two stops more than when signing in. The display name comes before the password, and the
  // invite field takes part because this server asks for a code.
  EXPECT_EQ(walk(7),
            QStringList({"server", "login", "displayName", "password", "invite", "main", "modeSwitch"}));
}

TEST_F(Login, TheLayoutFollowsTheWidth) {
  open({}, {}, {}, 1100, 760);
  EXPECT_TRUE(screen->panel()->isVisibleTo(screen));
  // On a wide window the panel and the form column share the full width: the column is fixed and
  // the panel takes the rest.
  EXPECT_EQ(screen->panel()->width() + login::kFormColumn, screen->width());
  // A margin on each side of the column is left free.
  EXPECT_LE(screen->formColumn()->width(), login::kFormColumn - 2 * login::kFormMargin);
  EXPECT_EQ(screen->mainButton()->height(), login::kButtonHeight);
  // The navigator got its size by hand in open(), with no layout to pass a change on, so both
  // widgets are resized.
  root->resize(820, 760);
  nav->resize(820, 760);
  ASSERT_TRUE(waitUntil([&] { return !screen->panel()->isVisibleTo(screen); }));
  EXPECT_FALSE(screen->panel()->isVisibleTo(screen));
  EXPECT_LE(screen->formColumn()->width(), login::kNarrowColumn);
  // With the panel gone, the form column has to show the logo itself.
  EXPECT_TRUE(screen->formColumn()->findChild<LogoMark*>()->isVisibleTo(screen));
}

}  // namespace
}  // namespace lk::test
