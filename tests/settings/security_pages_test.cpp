// The security pages against the test server, driven offscreen: the cloud
// password page, the account password page and the passkeys page, with their
// local checks, exact request bodies, failures and reloads.

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "base/crypto.h"
#include "common/fake_device_owner.h"
#include "communities/passkeys.h"
#include "core/state_support.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/widgets.h"
#include "server/auth_routes.h"
#include "server/security_routes.h"
#include "settings/security_pages.h"
#include "shared/settings_rows.h"

namespace lk::test {
namespace {

// Pushes the security pages onto a navigator in a window and works them with typed text and clicks
// against the test server. A test signs in, seeds the account or passkeys, or sets a fault, and
// pushes the page; what a page loads must be in place before the push, because it fetches by
// itself. Loads and saves are asynchronous, so tests wait on loaded(), busy() or the request log
// before they check. Results are read from the notice, the exact request bodies and the server's
// own data. The clock is manual and moves when settle() advances it.
class SecurityPagesTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    auth = installAuthRoutes(server);
    security = installSecurityRoutes(server);
    device_owner::install(&owner);
    window = std::make_unique<QWidget>();
    window->resize(520, 860);
    nav = new Navigator(window.get());
    nav->setGeometry(window->rect());
    // The root page makes the depth 1 before any push, so a pushed page shows as depth 2 and a
    // closed one as 1 again.
    nav->setRoot(new QWidget);
    window->show();
    QApplication::setActiveWindow(window.get());
  }
  void TearDown() override {
    // The pages are children of the window and were built on a reference to the AppState, so they
    // go before the base fixture is torn down.
    window.reset();
    // The installed pointer is to a member of this fixture and must not outlive it.
    device_owner::install(nullptr);
    StateFixture::TearDown();
  }

  // Settles before top() is read, which gives the route half a second of manual time to come in.
  // The reference belongs to the navigator's page and is no longer valid once that page has
  // closed.
  template <typename Page>
  Page& push(std::function<QWidget*()> build) {
    detached(nav->push(widgets::macRoute(std::move(build))));
    settle();
    auto* page = qobject_cast<Page*>(nav->top());
    EXPECT_TRUE(page);
    return *page;
  }
  // Five steps of 100 ms rather than one jump of 500, so that work set off by one step can run in
  // the next.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      clock.advance(100ms);
      processEvents(5ms);
    }
  }

  // An empty string means that no notice is showing, which tests use to wait for the first one.
  QString notice() const {
    NoticeArea* area = NoticeArea::of(window.get());
    return area && area->current() ? area->current()->text() : QString();
  }
  QList<Request> posts(const QString& path) const { return server.requests("POST", path); }
  // Clears first, so a second call replaces the text. The new text arrives as key presses, as from
  // a user.
  void type(QLineEdit* field, const QString& text) {
    field->clear();
    QTest::keyClicks(field, text);
  }
  void click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

  // Replaces the whole stored list under the key Passkeys uses, so pass all the entries a test
  // needs in one call. It writes through state, so sign in first.
  void storeLocal(const QList<LocalPasskey>& list) {
    QJsonArray out;
    for (const LocalPasskey& k : list)
      out.append(k.toJson());
    run(state->secretWrite(Passkeys::kSecretKey, QString::fromUtf8(QJsonDocument(out).toJson())));
  }
  // An empty srv stands for the server of the signed-in account, so that form too needs a sign-in
  // first.
  LocalPasskey local(qint64 id, QString srv = {}, QString login = "alice") {
    return LocalPasskey{srv.isEmpty() ? state->account->server : srv, login, id,
                        QString::fromLatin1(crypto::toBase64(QByteArray(32, 's')))};
  }
  // Stored by id and owned by alice; a second key with the same id replaces the first.
  void serverKey(int id, const QString& name, qint64 created = 1'700'000'000'000) {
    auth->passkeys[id] = ServerPasskey{id, alice->id, name, QByteArray(32, 'p'), created};
  }

  FakeDeviceOwner owner;
  std::shared_ptr<AuthData> auth;
  std::shared_ptr<SecurityData> security;
  std::unique_ptr<QWidget> window;
  // Owned by the window, so it dangles once TearDown has reset that.
  Navigator* nav = nullptr;
};

TEST_F(SecurityPagesTest, TwoStepTurnsOnWithTheExactBodyAndClearsItsInputs) {
  AppState& s = signedIn();
  auto& page = push<TwoStepPage>([&] { return new TwoStepPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page.loaded(); }));
  // enabled() is dereferenced only after loaded() is true.
  EXPECT_FALSE(*page.enabled());
  EXPECT_FALSE(page.currentInput()->isVisibleTo(&page));
  EXPECT_EQ(page.newInput()->placeholderText(), "Cloud password");
  EXPECT_EQ(page.mainButton()->text(), "Turn on");
  EXPECT_FALSE(page.offButton()->isVisibleTo(&page));
  EXPECT_EQ(page.newInput()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(page.hintInput()->echoMode(), QLineEdit::Normal);

  // Five characters are refused here; nothing is sent.
  type(page.newInput(), "12345");
  type(page.repeatInput(), "12345");
  click(page.mainButton());
  EXPECT_EQ(notice(), "The cloud password must be at least 6 characters");
  // Six characters is the shortest length accepted, so this click gets past the length check and
  // stops at the comparison of the two inputs.
  type(page.newInput(), "123456");
  type(page.repeatInput(), "123457");
  click(page.mainButton());
  EXPECT_EQ(notice(), "The two passwords do not match");
  EXPECT_TRUE(posts("/api/v1/me/two-step").isEmpty());

  type(page.repeatInput(), "123456");
  // A hint of spaces alone is trimmed and sent as "".
  type(page.hintInput(), "   ");
  click(page.mainButton());
  // Checked before any events run: the button must be disabled within the click itself, or a
  // second click could send the request twice.
  EXPECT_FALSE(page.mainButton()->isEnabled()) << "busy while the request runs";
  ASSERT_TRUE(waitUntil([&] { return !page.busy(); }));
  const QList<Request> sent = posts("/api/v1/me/two-step");
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].body, R"({"current":"","password":"123456","hint":""})");
  EXPECT_EQ(notice(), "Cloud password saved");
  for (QLineEdit* f : {page.currentInput(), page.newInput(), page.repeatInput(), page.hintInput()})
    EXPECT_TRUE(f->text().isEmpty());
  // The "on" form.
  EXPECT_TRUE(*page.enabled());
  // The same page changes its form in place after the save; nothing new is pushed.
  EXPECT_TRUE(page.currentInput()->isVisibleTo(&page));
  EXPECT_EQ(page.newInput()->placeholderText(), "New cloud password");
  EXPECT_EQ(page.mainButton()->text(), "Change the cloud password");
  EXPECT_TRUE(page.offButton()->isVisibleTo(&page));
  EXPECT_EQ(page.explanation()->text(), "The cloud password is on.");
  EXPECT_EQ(alice->secondPassword, "123456");
}

TEST_F(SecurityPagesTest, TwoStepTurnsOffOnlyWithTheCurrentPassword) {
  alice->secondPassword = "moonlight";
  alice->hint = "the cat";
  AppState& s = signedIn();
  auto& page = push<TwoStepPage>([&] { return new TwoStepPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page.loaded(); }));
  EXPECT_EQ(page.explanation()->text(), "The cloud password is on. Hint: the cat");
  click(page.offButton());
  EXPECT_EQ(notice(), "Enter the current cloud password first");
  EXPECT_TRUE(posts("/api/v1/me/two-step").isEmpty());

  // A wrong one fails on the server; the inputs keep what was typed.
  type(page.currentInput(), "sunlight");
  click(page.offButton());
  // Waits for both: the request is logged while the page is still busy, and the notice is due only
  // when the answer has been handled.
  ASSERT_TRUE(waitUntil([&] { return posts("/api/v1/me/two-step").size() == 1 && !page.busy(); }));
  EXPECT_EQ(notice(), "Wrong cloud password");
  EXPECT_EQ(page.currentInput()->text(), "sunlight");

  type(page.currentInput(), "moonlight");
  click(page.offButton());
  ASSERT_TRUE(waitUntil([&] { return posts("/api/v1/me/two-step").size() == 2 && !page.busy(); }));
  // Turning off sends an empty password and no "hint" key, whereas turning on sends the hint even
  // when it is empty.
  EXPECT_EQ(posts("/api/v1/me/two-step")[1].body, R"({"current":"moonlight","password":""})");
  EXPECT_EQ(notice(), "Cloud password turned off");
  EXPECT_FALSE(*page.enabled());
  EXPECT_TRUE(alice->secondPassword.isEmpty());
}

TEST_F(SecurityPagesTest, AFailedFirstLoadKeepsTheProgressIndicator) {
  AppState& s = signedIn();
  server.fault("/api/v1/me/two-step", Response::error(500, "broken"), 1, "GET");
  auto& page = push<TwoStepPage>([&] { return new TwoStepPage(s); });
  ASSERT_TRUE(waitUntil([&] { return !notice().isEmpty(); }));
  // The server said "broken"; the notice shows it with a capital letter.
  EXPECT_EQ(notice(), "Broken");
  EXPECT_FALSE(page.loaded());
  // The form stays hidden until a load succeeds, since the page cannot yet tell whether to show
  // the on or the off version.
  EXPECT_FALSE(page.mainButton()->isVisibleTo(&page));
  // Answers of the wrong shape are refused the same way.
  server.route("GET", "/api/v1/me/two-step", [](const Request&) { return Response::json(QJsonArray{1, 2}); });
  auto& again = push<TwoStepPage>([&] { return new TwoStepPage(s); });
  // The failed first load counts as one, so the second request is this page's. The notice is no
  // use as a signal here, as the earlier one may still be showing.
  ASSERT_TRUE(waitUntil([&] { return server.requests("GET", "/api/v1/me/two-step").size() == 2; }));
  // Gives the answer time to be handled; otherwise loaded() could be false merely because nothing
  // had arrived.
  processEvents(200ms);
  EXPECT_FALSE(again.loaded());
}

TEST_F(SecurityPagesTest, AccountPasswordChecksLocallyThenPostsAndCloses) {
  AppState& s = signedIn();
  // With false the page has no field for the current password and currentInput() is null; with
  // true the field is there.
  auto& page = push<PasswordPage>([&] { return new PasswordPage(s, false); });
  EXPECT_FALSE(page.currentInput());
  QStringList texts;
  for (QLabel* l : page.findChildren<QLabel*>())
    texts << l->text();
  EXPECT_TRUE(
      texts.contains("Your account has no password yet: it lives on this device. Set one to sign in on "
                     "another device.\n\nLogin: @alice"));
  // Seven characters, one short of the minimum of eight. The next pair is long enough and differs
  // only in its last letter, so it reaches the comparison.
  type(page.newInput(), "1234567");
  type(page.repeatInput(), "1234567");
  click(page.saveButton());
  EXPECT_EQ(notice(), "The password must be at least 8 characters");
  type(page.newInput(), "abcdefgh");
  type(page.repeatInput(), "abcdefgX");
  click(page.saveButton());
  EXPECT_EQ(notice(), "The two passwords do not match");
  EXPECT_TRUE(posts("/api/v1/me/password").isEmpty());

  type(page.repeatInput(), "abcdefgh");
  // Clears the password on the server's side, to match the empty "old" that the page sends.
  alice->password.clear();
  QPointer<PasswordPage> alive(&page);
  click(page.saveButton());
  // The page reference is not used after this point, because the page closes itself once the save
  // has succeeded.
  ASSERT_TRUE(waitUntil([&] { return posts("/api/v1/me/password").size() == 1; }));
  EXPECT_EQ(posts("/api/v1/me/password")[0].body, R"({"old":"","new":"abcdefgh"})");
  ASSERT_TRUE(waitUntil([&] { return notice() == "Password saved"; }));
  settle();
  EXPECT_EQ(nav->depth(), 1) << "the page closed itself";
}

TEST_F(SecurityPagesTest, AWrongCurrentPasswordIsReportedAndTheButtonComesBack) {
  AppState& s = signedIn();
  auto& page = push<PasswordPage>([&] { return new PasswordPage(s, true); });
  ASSERT_TRUE(page.currentInput());
  type(page.currentInput(), "not it");
  type(page.newInput(), "abcdefgh");
  type(page.repeatInput(), "abcdefgh");
  click(page.saveButton());
  EXPECT_FALSE(page.saveButton()->isEnabled());
  // The button was disabled by the click, so its return marks the end of the request.
  ASSERT_TRUE(waitUntil([&] { return page.saveButton()->isEnabled(); }));
  EXPECT_EQ(notice(), "Wrong password");
  EXPECT_EQ(posts("/api/v1/me/password")[0].body, R"({"old":"not it","new":"abcdefgh"})");
  // Still the root and this page: a refused save leaves it open for another try.
  EXPECT_EQ(nav->depth(), 2);
}

TEST_F(SecurityPagesTest, ADevicePasskeyTheServerForgotIsForgottenHereToo) {
  AppState& s = signedIn();
  serverKey(3, "Laptop");
  serverKey(4, "Phone");
  // Id 9 is for this server, which lists only 3 and 4, so it must go. Id 3 is for another server
  // and matches "Laptop" by number only.
  storeLocal({local(9), local(3, "https://other.example")});
  auto& page = push<PasskeysPage>([&] { return new PasskeysPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page.loaded(); }));
  // Read from the local store after the load, which is what drops the entry for id 9.
  const QList<LocalPasskey> left = run(Passkeys::all(s));
  ASSERT_EQ(left.size(), 1);
  EXPECT_EQ(left[0].server, "https://other.example") << "another server's passkey stays";
  EXPECT_FALSE(page.deviceKey());
  EXPECT_TRUE(page.createButton()->isVisibleTo(&page));
  auto* group = qobject_cast<Group*>(page.group());
  ASSERT_TRUE(group);
  ASSERT_EQ(group->rows().size(), 2);
  auto* first = qobject_cast<Row2*>(group->rows()[0]);
  EXPECT_EQ(first->title(), "Laptop");
  EXPECT_FALSE(first->subtitle()->startsWith("This device")) << "id 3 of another server is not this device's";
  EXPECT_TRUE(first->subtitle()->startsWith("created ")) << first->subtitle()->toStdString();
  EXPECT_FALSE(first->chevron());
}

TEST_F(SecurityPagesTest, DeletingThisDevicesPasskeyForgetsItAndOffersCreate) {
  AppState& s = signedIn();
  serverKey(3, "Laptop");
  serverKey(4, "This Mac");
  storeLocal({local(4)});
  auto& page = push<PasskeysPage>([&] { return new PasskeysPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page.loaded(); }));
  // Server and id both match the stored entry, so key 4 is this device's and the create button is
  // hidden.
  EXPECT_EQ(page.deviceKey(), 4);
  EXPECT_FALSE(page.createButton()->isVisibleTo(&page));
  auto* group = qobject_cast<Group*>(page.group());
  auto* mine = qobject_cast<Row2*>(group->rows()[1]);
  EXPECT_TRUE(mine->subtitle()->startsWith("This device · created ")) << mine->subtitle()->toStdString();
  EXPECT_EQ(group->dividers().size(), 1);

  // The row's trailing widget is its delete button.
  auto* bin = qobject_cast<QPushButton*>(mine->trailing());
  ASSERT_TRUE(bin);
  click(bin);
  // list() is tested before its size is read. The old group and row are not used again after this,
  // as the list has changed.
  ASSERT_TRUE(waitUntil([&] { return !page.deviceKey() && page.list() && page.list()->size() == 1; }));
  // Requests are looked up by the route's pattern, while path holds the real one, ending in the
  // deleted id 4.
  EXPECT_EQ(server.requests("DELETE", "/api/v1/me/passkeys/{id}").size(), 1);
  EXPECT_EQ(server.requests("DELETE", "/api/v1/me/passkeys/{id}")[0].path, "/api/v1/me/passkeys/4");
  EXPECT_TRUE(run(Passkeys::all(s)).isEmpty());
  ASSERT_TRUE(waitUntil([&] { return page.createButton()->isVisibleTo(&page); }));

  // Creating one makes it this device's again.
  click(page.createButton());
  ASSERT_TRUE(waitUntil([&] { return page.deviceKey().has_value(); }));
  EXPECT_EQ(notice(), "Passkey created");
  EXPECT_FALSE(page.createButton()->isVisibleTo(&page));
}

TEST_F(SecurityPagesTest, OddPasskeyListsAreRefusedAndOddNamesShownAsText) {
  AppState& s = signedIn();
  // A numeric name is tolerated and shown as the text "42"; the shapes in the loop below are
  // refused outright.
  server.route("GET", "/api/v1/me/passkeys", [](const Request&) {
    return Response::json(QJsonArray{QJsonObject{{"id", 5}, {"name", 42}, {"created_at", 0}}});
  });
  auto& page = push<PasskeysPage>([&] { return new PasskeysPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page.loaded(); }));
  auto* group = qobject_cast<Group*>(page.group());
  ASSERT_TRUE(group);
  EXPECT_EQ(qobject_cast<Row2*>(group->rows()[0])->title(), "42");

  // In turn: an object where a list is due, a list entry that is not an object, and an entry
  // without an id.
  for (const QJsonValue& bad : {QJsonValue(QJsonObject{{"id", 1}}), QJsonValue(QJsonArray{1}),
                                QJsonValue(QJsonArray{QJsonObject{{"name", "x"}}})}) {
    // Captures bad by value, because the route stays installed after this pass of the loop has
    // ended.
    server.route("GET", "/api/v1/me/passkeys", [bad](const Request&) { return Response::json(bad); });
    auto& fresh = push<PasskeysPage>([&] { return new PasskeysPage(s); });
    ASSERT_TRUE(waitUntil([&] { return !notice().isEmpty() && notice() != "42"; }));
    EXPECT_FALSE(fresh.loaded());
  }
}

}  // namespace
}  // namespace lk::test
