// The app lock: the passcode verifier (Argon2id, and the older unsalted hash
// it replaces after one right entry), the lock screen driven with typing,
// Enter and clicks, and the device owner's check.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "base/crypto.h"
#include "common/fake_device_owner.h"
#include "common/soft_u2f.h"
#include "communities/lock.h"
#include "communities/security_key.h"
#include "core/state_support.h"

namespace lk::test {
namespace {

// Checks the passcode verifier and the lock screen built on it. The first test calls the verifier
// functions on plain strings; the others put a stored verifier and the biometric preference in
// place, show a real LockScreen and read state->locked as the outcome. A fake device owner stands
// in for the desktop's own check and records every reason it is asked with. Passcode checks end
// some time after the submit, so the tests wait for a condition before they look at the result.
const QString kLegacy1234 =
    QStringLiteral("011a83fece02e467c975c4100a45a87e1584cdd4015fa4a39cc9b4c338409c47");

// A device owner whose check throws.
class ThrowingOwner : public DeviceOwner {
 public:
  QCoro::Task<bool> supported() override { co_return true; }
  QCoro::Task<OwnerCheck> check(QString) override {
    throw std::runtime_error("desktop went away");
    // Not reached, but a co_return is what makes this function a coroutine: the throw is then
    // stored in the task and comes out where it is awaited, not at the call.
    co_return OwnerCheck::refused;
  }
};

TEST(PasscodeVerifier, ReadsBothFormsAndNothingElse) {
  EXPECT_EQ(lock::passcodeHash("1234"), kLegacy1234);
  // One result is kept for the whole table, because the salt makes each call return a different
  // text for the same passcode.
  const QString argon = lock::makeVerifier("1234");
  EXPECT_TRUE(argon.startsWith("$argon2id$")) << argon.toStdString();
  EXPECT_NE(argon, lock::makeVerifier("1234")) << "salted";
  struct Case {
    const char* name;
    QString text;
    QString stored;
    bool opens;
  };
  // The legacy form is 64 hex digits in either case. left(62) is one byte short, while left(63) +
  // "g" has the right length but a character that is not hex. An empty store must refuse even an
  // empty entry.
  const Case cases[] = {
      {"legacy right", "1234", kLegacy1234, true},
      {"legacy upper-case hex", "1234", kLegacy1234.toUpper(), true},
      {"legacy wrong", "1235", kLegacy1234, false},
      {"legacy empty entry", "", kLegacy1234, false},
      {"argon right", "1234", argon, true},
      {"argon wrong", "12345", argon, false},
      {"argon empty entry", "", argon, false},
      {"nothing stored", "", "", false},
      {"short hex", "1234", kLegacy1234.left(62), false},
      {"hex with a stranger", "1234", kLegacy1234.left(63) + "g", false},
      {"damaged argon", "1234", "$argon2id$v=19$m=1,t=1,p=1$AAAA$AAAA", false},
      {"the plain passcode", "1234", "1234", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lock::verify(c.text, c.stored), c.opens) << c.name;
  EXPECT_TRUE(lock::isLegacy(kLegacy1234));
  EXPECT_FALSE(lock::isLegacy(argon));
}

class LockTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    device_owner::install(&owner);
    run(make().load());
  }
  // The screen was built on *state, so it goes before the base fixture is torn down. The installed
  // owner is a plain pointer to a member and is taken out before that member dies.
  void TearDown() override {
    screen.reset();
    device_owner::install(nullptr);
    StateFixture::TearDown();
  }

  // Both preferences are written before the screen is built, so it starts with them in place. A
  // second call destroys the earlier screen, and references to that one must not be used
  // afterwards.
  LockScreen& show(const QString& stored, bool biometric) {
    run(state->setPref(prefs::passcode.name, stored));
    run(state->setPref(lock::kBiometricPref, biometric));
    state->locked = true;
    screen = std::make_unique<LockScreen>(*state);
    screen->resize(420, 760);
    screen->show();
    // Widgets get keyboard focus only in the active window, and several tests check hasFocus().
    QApplication::setActiveWindow(screen.get());
    processEvents(20ms);
    return *screen;
  }

  // Returns as soon as Enter is sent; the check may still be running, so callers wait for its end.
  void enter(const QString& digits) {
    QLineEdit* field = screen->field();
    field->setFocus();
    QTest::keyClicks(field, digits);
    QTest::keyClick(field, Qt::Key_Return);
  }

  bool wrongShown() const {
    auto* label = screen->findChild<QLabel*>("wrongPasscode");
    return label && label->isVisibleTo(screen.get()) && label->text() == "Wrong passcode";
  }

  FakeDeviceOwner owner;
  std::unique_ptr<LockScreen> screen;
};

TEST_F(LockTest, RightLegacyEntryUnlocksAndLeavesAnArgonVerifier) {
  LockScreen& s = show(kLegacy1234, false);
  enter("1234");
  ASSERT_TRUE(waitUntil([&] { return !state->locked; }));
  // Waited for separately, because an open lock alone does not prove that the preference writes
  // are done.
  ASSERT_TRUE(waitUntil([&] { return state->pref<qint64>(lock::kLastUnlockPref, 0) == clock.now(); }));
  const QString stored = state->pref(prefs::passcode);
  EXPECT_TRUE(stored.startsWith("$argon2id$")) << stored.toStdString();
  EXPECT_TRUE(lock::verify("1234", stored));
  EXPECT_FALSE(lock::verify("1235", stored));
  EXPECT_FALSE(s.wrong());
}

TEST_F(LockTest, WrongOrEmptyEntriesSayWrongAndClearTheField) {
  const QString argon = lock::makeVerifier("1234");
  // Both stored forms go through the same steps. For the legacy one this also shows that a wrong
  // entry does not trigger the change to Argon2id.
  for (const QString& stored : {kLegacy1234, argon}) {
    LockScreen& s = show(stored, false);
    EXPECT_FALSE(wrongShown());
    for (const QString& entry : {QStringLiteral("1235"), QString()}) {
      enter(entry);
      ASSERT_TRUE(waitUntil([&] { return !s.checking(); }));
      EXPECT_TRUE(state->locked) << entry.toStdString();
      EXPECT_TRUE(wrongShown()) << entry.toStdString();
      EXPECT_TRUE(s.field()->text().isEmpty());
    }
    EXPECT_EQ(state->pref(prefs::passcode), stored) << "a wrong entry changes nothing stored";
    // Every try is compared at once: the right one still opens.
    QTest::keyClicks(s.field(), "1234");
    QTest::mouseClick(s.findChild<QPushButton*>("unlock"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !state->locked; }));
  }
}

TEST_F(LockTest, ASubmitWhileTheCheckRunsIsIgnored) {
  LockScreen& s = show(lock::makeVerifier("1234"), false);
  s.field()->setText("9999");
  s._try();
  ASSERT_TRUE(s.checking());
  // If the second submit were run or queued, this right passcode would open the lock; the 50 ms
  // further down give a late check time to show itself.
  s.field()->setText("1234");
  s._try();  // ignored: the first check is still running
  ASSERT_TRUE(waitUntil([&] { return !s.checking(); }));
  processEvents(50ms);
  EXPECT_TRUE(state->locked);
  EXPECT_TRUE(s.wrong());
}

TEST_F(LockTest, BiometricOnAsksOnceOnFirstShowAndLeavesTheFieldUnfocused) {
  owner.answer = OwnerCheck::refused;
  LockScreen& s = show(kLegacy1234, true);
  ASSERT_TRUE(waitUntil([&] { return owner.reasons.size() == 1; }));
  EXPECT_EQ(owner.reasons, QStringList({"Unlock Larkspur"}));
  EXPECT_FALSE(s.field()->hasFocus());
  EXPECT_TRUE(s.faceButton()->isVisibleTo(&s));
  EXPECT_FALSE(s.keyButton()->isVisibleTo(&s)) << "no key transport on this desktop";
  EXPECT_EQ(s.faceButton()->toolTip(), "Unlock with Face ID or fingerprint");
  // Hiding and showing again does not ask again.
  s.hide();
  s.show();
  processEvents(30ms);
  EXPECT_EQ(owner.reasons.size(), 1);
  EXPECT_TRUE(state->locked);
  // The face button asks again; a yes unlocks.
  owner.answer = OwnerCheck::passed;
  QTest::mouseClick(s.faceButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !state->locked; }));
  EXPECT_EQ(owner.reasons.size(), 2);
}

TEST_F(LockTest, BiometricOffFocusesTheFieldAndAsksNothing) {
  LockScreen& s = show(kLegacy1234, false);
  ASSERT_TRUE(waitUntil([&] { return s.field()->hasFocus(); }));
  // Gives a late owner check time to appear or to take the focus before both are ruled out.
  processEvents(50ms);
  EXPECT_TRUE(s.field()->hasFocus());
  EXPECT_TRUE(owner.reasons.isEmpty());
  EXPECT_FALSE(s.faceButton()->isVisibleTo(&s));
  EXPECT_EQ(s.field()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(s.field()->inputMethodHints() & Qt::ImhDigitsOnly);
}

TEST_F(LockTest, BiometricUnlockAnswersNoUnlessTheOwnerPasses) {
  struct Case {
    bool supported;
    OwnerCheck answer;
    bool yes;
  };
  // In the last case the owner would say passed but is not supported, so support alone must
  // already decide the answer.
  for (const Case c : {Case{true, OwnerCheck::passed, true}, Case{true, OwnerCheck::refused, false},
                       Case{true, OwnerCheck::unsupported, false}, Case{false, OwnerCheck::passed, false}}) {
    owner.isSupported = c.supported;
    owner.answer = c.answer;
    EXPECT_EQ(run(lock::biometricUnlock("Unlock Larkspur")), c.yes);
  }
  ThrowingOwner throwing;
  device_owner::install(&throwing);
  EXPECT_FALSE(run(lock::biometricUnlock("Unlock Larkspur")));
  LockScreen& s = show(kLegacy1234, true);
  processEvents(50ms);
  EXPECT_TRUE(state->locked);
  EXPECT_FALSE(s.wrong()) << "a failed check shows nothing";
  // throwing is a local that dies at the end of this test, so the member owner is put back before
  // that.
  device_owner::install(&owner);
}

TEST_F(LockTest, AnEnrolledKeyIsOfferedOnlyWhereATransportExists) {
  SoftU2f token;
  {
    SoftUsbChannel channel(token);
    run(SecurityKey::enroll(nullptr, *state));
  }
  LockScreen& without = show(kLegacy1234, false);
  processEvents(30ms);
  EXPECT_FALSE(without.keyAvailable()) << "no transport on this desktop";
  EXPECT_FALSE(without.findChild<QPushButton*>("securityKey")->isVisibleTo(&without));

  // A new channel to the same token, so the key enrolled above can answer. The screen is built
  // anew after it, with the transport already there.
  SoftUsbChannel channel(token);
  LockScreen& with = show(kLegacy1234, false);
  ASSERT_TRUE(waitUntil([&] { return with.keyAvailable(); }));
  EXPECT_TRUE(with.keyButton()->isVisibleTo(&with));
  EXPECT_EQ(with.keyButton()->toolTip(), "Unlock with a security key");
  QTest::mouseClick(with.keyButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !state->locked; }));
}

}  // namespace
}  // namespace lk::test
