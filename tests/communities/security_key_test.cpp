// Security-key unlock: the U2F messages and their checks against a soft
// token behind "larkspur/usbkey", the USB transport's retries, cancel and
// close, the NFC transport over a fake tag, and damaged stored keys.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "base/crypto.h"
#include "base/i18n.h"
#include "common/soft_u2f.h"
#include "communities/flock_labels.h"
#include "communities/security_key.h"
#include "core/state_support.h"
#include "kit/dialogs.h"

namespace lk::test {
namespace {

QByteArray hex(const char* text) {
  return QByteArray::fromHex(text);
}

// Authenticates once with the key over USB. The operation is a named local:
// g++ 12 breaks a lambda temporary inside a co_await.
QCoro::Task<> authenticateOverUsb(EnrolledKey key) {
  // The key is captured by value, so the operation does not depend on the caller's copy while it
  // waits for the transport.
  KeyOperation op = [key](KeySend send) -> QCoro::Task<> { co_await U2f::authenticate(send, key); };
  co_await SecurityKey::_withUsb(nullptr, std::move(op));
}

class SecurityKeyTest : public StateFixture {
 protected:
  // The base fixture makes the state, so it has to run before the load.
  void SetUp() override {
    StateFixture::SetUp();
    run(make().load());
  }

  // Runs a task that may throw; answers the KeyError's message, or "" on success.
  QString failureOf(QCoro::Task<> task) {
    // Only KeyError is turned into text. Another exception passes through and fails the test, so a
    // wrong error type cannot look like an expected message.
    try {
      run(std::move(task));
      return {};
    } catch (const KeyError& e) {
      return e.message();
    }
  }

  // A key enrolled with the token and stored with counter n.
  EnrolledKey enrolledWith(SoftU2f& token, qint64 n) {
    // The channel is installed only while this object lives, so it is gone when the helper
    // returns. Tests create their own channel afterwards, and two are not in place at once.
    SoftUsbChannel channel(token);
    run(SecurityKey::enroll(nullptr, *state));
    std::optional<EnrolledKey> key = SecurityKey::enrolled(*state);
    EXPECT_TRUE(key.has_value());
    key->n = n;
    // Writes the key back with the chosen counter, since enrolment stores whatever the token
    // reported.
    run(state->setPref(SecurityKey::kPref, key->encode()));
    return *key;
  }

  // Answers the default key's counter when nothing is stored.
  qint64 storedCounter() { return SecurityKey::enrolled(*state).value_or(EnrolledKey{}).n; }
};

TEST(U2fWire, AppIdIsTheHashOfTheTwentyCharacterLabel) {
  EXPECT_EQ(QByteArrayView(flock_labels::kU2fApp).size(), 20);
  EXPECT_EQ(U2f::appId(), crypto::sha256(QByteArrayView(flock_labels::kU2fApp)));
  // Two calls must differ, because a repeated challenge would let an old signature be used again.
  EXPECT_NE(U2f::challenge(), U2f::challenge());
  EXPECT_EQ(U2f::challenge().size(), 32);
}

TEST(U2fWire, ApdusOfBothTransports) {
  // USB uses the extended form: four header bytes, a zero and a two-byte length, the data, then
  // two zero bytes for the answer's length.
  EXPECT_EQ(SecurityKey::usbApdu(0x02, 0x03, hex("aabbcc")), hex("000203000000"
                                                                 "03"
                                                                 "aabbcc"
                                                                 "0000"));
  // 300 is 0x012c, which no longer fits in one byte and shows that the high byte of the length is
  // filled.
  EXPECT_EQ(SecurityKey::usbApdu(0x01, 0x00, QByteArray(300, 'x')).mid(4, 3), hex("00012c"));
  // NFC uses the short form with one-byte lengths. An expected answer of 256 is written as 00, the
  // final byte here.
  EXPECT_EQ(SecurityKey::nfcApdu(0xA4, 0x04, hex("A0000006472F0001"), 256),
            hex("00A4040008A0000006472F000100"));
  // Without data the length byte for it is left out entirely, so the expected length follows the
  // header at once.
  EXPECT_EQ(SecurityKey::nfcApdu(0xC0, 0x00, {}, 0x10), hex("00C0000010"));
}

TEST(U2fWire, StoredKeyDecodesOnlyWhenWhole) {
  // The public key is 65 bytes: 0x04 for an uncompressed point and two coordinates of 32.
  EnrolledKey key{QByteArray(1, 4) + QByteArray(64, 'p'), "handle", 7, false};
  EXPECT_EQ(EnrolledKey::decode(key.encode()), key);
  const QString pub = QString::fromLatin1(crypto::toBase64(key.pub));
  struct Case {
    const char* name;
    QString text;
    bool decodes;
    bool sys;
  };
  // Point, handle and counter must be right or the whole key is refused. `sys` is treated more
  // loosely: a value that is not a JSON boolean reads as false and the key still decodes.
  const Case cases[] = {
      {"empty", "", false, false},
      {"not JSON", "{pub", false, false},
      {"a list", "[]", false, false},
      {"short point", R"({"pub":"BAQ=","kh":"aGFuZGxl","n":1,"sys":false})", false, false},
      {"bad Base64", R"({"pub":")" + pub + R"(","kh":"a*b","n":1})", false, false},
      {"counter as text", R"({"pub":")" + pub + R"(","kh":"aGFuZGxl","n":"1"})", false, false},
      {"negative counter", R"({"pub":")" + pub + R"(","kh":"aGFuZGxl","n":-1})", false, false},
      {"sys as text", R"({"pub":")" + pub + R"(","kh":"aGFuZGxl","n":1,"sys":"true"})", true, false},
      {"sys true", R"({"pub":")" + pub + R"(","kh":"aGFuZGxl","n":1,"sys":true})", true, true},
  };
  for (const Case& c : cases) {
    const auto decoded = EnrolledKey::decode(c.text);
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.name;
    if (decoded) {
      EXPECT_EQ(decoded->sys, c.sys) << c.name;
    }
  }
}

TEST(U2fWire, RegistrationAnswersTooShortAreRefused) {
  const QByteArray pub = QByteArray(1, 4) + QByteArray(64, 'p');
  // One byte 05, the 65-byte point, a length byte, the handle and then the certificate: the handle
  // ends at 1 + 65 + 1 + 10 = 77.
  const QByteArray whole = QByteArray(1, 5) + pub + char(10) + QByteArray(10, 'k') + "cert";
  EXPECT_EQ(U2f::readRegistration(whole).kh, QByteArray(10, 'k'));
  EXPECT_EQ(U2f::readRegistration(whole).pub, pub);
  // In turn: the handle one byte short, an end just before the length byte, no data at all, and a
  // wrong first byte on an otherwise whole answer.
  for (const QByteArray& bad :
       {whole.left(76), whole.left(66), QByteArray(), QByteArray(1, 6) + whole.mid(1)}) {
    try {
      U2f::readRegistration(bad);
      ADD_FAILURE() << bad.toHex().constData();
    } catch (const KeyError& e) {
      EXPECT_EQ(e.message(), "the key gave an unexpected answer");
    }
  }
}

TEST_F(SecurityKeyTest, CountersThatGoBackAreRefusedAndZeroAlwaysPasses) {
  SoftU2f token;
  enrolledWith(token, 3);
  SoftUsbChannel channel(token);
  struct Case {
    uint32_t counter;
    bool unlocks;
    qint64 stored;
  };
  // Starting from a stored 3, the counter 5 passes and is stored; 2 goes back and the repeated 5
  // does not move on, so both are refused and 5 stays. A zero passes even over 5 and is then
  // stored itself.
  for (const Case c :
       {Case{5, true, 5}, Case{2, false, 5}, Case{5, false, 5}, Case{0, true, 0}, Case{0, true, 0}}) {
    token.counter = c.counter;
    // With no step the token reports the very number set here, so each case tests one known value.
    token.step = 0;
    EXPECT_EQ(run(SecurityKey::unlock(nullptr, *state)), c.unlocks) << c.counter;
    EXPECT_EQ(storedCounter(), c.stored) << c.counter;
  }
  // The refusal's own text, from the message check.
  token.counter = 0;
  // Raises the stored counter to 9, so that the token's 4 is too low.
  run(state->setPref(SecurityKey::kPref, [&] {
    EnrolledKey k = *SecurityKey::enrolled(*state);
    k.n = 9;
    return k.encode();
  }()));
  token.counter = 4;
  const EnrolledKey key = *SecurityKey::enrolled(*state);
  EXPECT_EQ(failureOf(authenticateOverUsb(key)), "this is not the enrolled key");
}

TEST_F(SecurityKeyTest, EnrolmentAuthenticatesOnceAndStoresThatCounter) {
  SoftU2f token;
  // The token counts up after each signature: enrolment stores 41 and the unlock at the end stores
  // 42.
  token.counter = 41;
  SoftUsbChannel channel(token);
  run(SecurityKey::enroll(nullptr, *state));
  const std::optional<EnrolledKey> key = SecurityKey::enrolled(*state);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->pub, token.lastPub());
  EXPECT_EQ(key->n, 41);
  EXPECT_FALSE(key->sys);
  // The first message registers and the second authenticates, which proves the new key can sign
  // before it is stored.
  ASSERT_EQ(token.apdus.size(), 2);
  EXPECT_EQ(token.apdus[0].left(4), hex("00010000"));
  EXPECT_EQ(token.apdus[1].left(4), hex("00020300"));
  // The register data: challenge then the application parameter.
  EXPECT_EQ(token.apdus[0].mid(7 + 32, 32), U2f::appId());
  // Both exchanges share one open channel, so the user's key is not opened again between
  // registering and authenticating.
  EXPECT_EQ(channel.calls, QStringList({"attached", "open", "exchange", "exchange", "close"}));
  EXPECT_TRUE(run(SecurityKey::unlock(nullptr, *state)));
  EXPECT_EQ(storedCounter(), 42);
}

TEST_F(SecurityKeyTest, SignaturesWithoutPresenceOrWithLongDerLengthsAreRefused) {
  SoftU2f token;
  enrolledWith(token, 0);
  SoftUsbChannel channel(token);
  // The token still signs here; the missing presence bit alone must lead to the refusal.
  token.presenceBit = false;
  EXPECT_FALSE(run(SecurityKey::unlock(nullptr, *state)));
  token.presenceBit = true;
  token.longFormDer = true;
  EXPECT_FALSE(run(SecurityKey::unlock(nullptr, *state)));
  token.longFormDer = false;
  // The same stored key unlocks again, so the two refusals changed nothing in it.
  EXPECT_TRUE(run(SecurityKey::unlock(nullptr, *state)));
}

TEST_F(SecurityKeyTest, ShortRegistrationFailsAndStoresNothing) {
  SoftU2f token;
  // 67 is the marker byte, the 65-byte point and the length byte that stand before the handle.
  token.registerCut = 67 + 47;  // one byte of the 48-byte handle missing
  SoftUsbChannel channel(token);
  EXPECT_EQ(failureOf(SecurityKey::enroll(nullptr, *state)), "the key gave an unexpected answer");
  EXPECT_FALSE(SecurityKey::enrolled(*state));
  // The channel must be closed on the way out of a failure as well.
  EXPECT_EQ(channel.calls.last(), "close");
}

TEST_F(SecurityKeyTest, OddAnswersAndStatusesBecomeKeyErrors) {
  SoftU2f token;
  const EnrolledKey key = enrolledWith(token, 0);
  SoftUsbChannel channel(token);
  auto authenticate = [&] { return failureOf(authenticateOverUsb(key)); };
  struct Case {
    QByteArray answer;
    const char* message;
  };
  // The last two bytes are the status, so an answer of one byte has none. After status 9000 come
  // one byte of flags, four of counter and the signature. A body under five bytes is unexpected,
  // while a signature that is malformed, cut, oversized or simply wrong means another key.
  const Case cases[] = {
      {QByteArray(), "the key gave an unexpected answer"},
      {hex("90"), "the key gave an unexpected answer"},
      {hex("6A80"), "this is not the enrolled key"},
      {hex("6D00"), "the key refused the request"},
      {hex("6F00"), "the key refused the request"},
      {hex("0100000001"
           "3006020101020101"
           "9000"),
       "this is not the enrolled key"},
      {hex("01000000"
           "9000"),
       "the key gave an unexpected answer"},
      {hex("0100000001"
           "3045022100") +
           QByteArray(8, 'x') + hex("9000"),
       "this is not the enrolled key"},
      {hex("01000000013006020181") + QByteArray(200, 'x') + hex("9000"), "this is not the enrolled key"},
      {hex("0100000001") + QByteArray(70000, '\x30') + hex("9000"), "this is not the enrolled key"},
      {QByteArray(70000, 'x'), "the key refused the request"},
  };
  for (const Case& c : cases) {
    // Scripted bytes replace the token's own answer, so lengths and codes a real token would not
    // give can be tried.
    token.scripted = {c.answer};
    channel.calls.clear();
    EXPECT_EQ(authenticate(), c.message) << c.answer.toHex().constData();
    EXPECT_EQ(channel.calls.last(), "close");
  }
  token.scripted.clear();
  // The channel's own error text reaches the user when there is one; an empty text becomes the
  // general refusal below.
  channel.exchangeError = "device unplugged";
  EXPECT_EQ(authenticate(), "device unplugged");
  channel.exchangeError = "";
  EXPECT_EQ(authenticate(), "the key refused the request");
  channel.exchangeError.reset();
  channel.opens = false;
  channel.calls.clear();
  EXPECT_EQ(authenticate(), "The security key could not be read. Hold it still and try again.");
  // Close follows even an open that failed, and no exchange is tried.
  EXPECT_EQ(channel.calls, QStringList({"open", "close"}));
}

TEST_F(SecurityKeyTest, UntouchedKeyIsAskedEveryQuarterSecondForThirtySeconds) {
  SoftU2f token;
  const EnrolledKey key = enrolledWith(token, 0);
  SoftUsbChannel channel(token);
  token.touched = false;
  // Removes the messages of the enrolment, so the counts below start at zero.
  token.apdus.clear();
  auto done = std::make_shared<std::optional<QString>>();
  // The lambda captures nothing and gets its values as arguments. Arguments are kept in the
  // coroutine's frame, whereas captures would be gone with the temporary lambda while the task
  // still waits.
  detached([](EnrolledKey k, std::shared_ptr<std::optional<QString>> out) -> QCoro::Task<> {
    try {
      co_await authenticateOverUsb(k);
      *out = QString();
    } catch (const KeyError& e) {
      *out = e.message();
    }
  }(key, done));
  ASSERT_TRUE(waitUntil([&] { return token.apdus.size() == 1; }));
  // 120 steps of 250 ms make 30 s; with the first request at 0 s that gives 121 messages.
  for (int step = 1; step <= 120; ++step) {
    clock.advance(250ms);
    // Waits for each retry before the clock moves again, because a step taken before the next wait
    // has begun would be lost.
    ASSERT_TRUE(waitUntil([&] { return token.apdus.size() == step + 1; })) << step;
    // At step 120 the time is up and the task may already have ended, so only earlier steps are
    // checked.
    if (step < 120) {
      EXPECT_FALSE(done->has_value());
    }
  }
  ASSERT_TRUE(waitUntil([&] { return done->has_value(); }));
  EXPECT_EQ(**done, "No security key was read");
  EXPECT_EQ(token.apdus.size(), 121);  // 0 s, 0.25 s … 30 s
  // Every retry is the same APDU.
  for (const QByteArray& a : token.apdus)
    EXPECT_EQ(a, token.apdus.first());
  EXPECT_EQ(channel.calls.last(), "close");
}

TEST_F(SecurityKeyTest, CancelEndsAfterTheExchangeInFlightAndClosesTheDialog) {
  SoftU2f token;
  enrolledWith(token, 0);
  SoftUsbChannel channel(token);
  token.touched = false;
  token.apdus.clear();
  // A real window is needed here, since the dialog is looked up among its children.
  QWidget window;
  window.resize(420, 600);
  window.show();
  auto result = std::make_shared<std::optional<bool>>();
  detached([](QWidget* w, AppState* s, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<> {
    *out = co_await SecurityKey::unlock(w, *s);
  }(&window, state.get(), result));
  ASSERT_TRUE(waitUntil([&] { return token.apdus.size() == 1; }));
  auto* dialog = window.findChild<Dialog*>("securityKeyDialog");
  ASSERT_TRUE(dialog);
  ASSERT_EQ(dialog->buttons().size(), 1);
  EXPECT_EQ(dialog->buttons()[0]->text(), "Cancel");
  QTest::mouseClick(dialog->buttons()[0], Qt::LeftButton);
  // The exchange cannot be broken off halfway, so the click only asks for the end.
  EXPECT_FALSE(dialog->isClosing()) << "the dialog stays until the transport ends";
  // Lets the quarter-second pause run out; the task then sees the cancel and ends without sending
  // again.
  clock.advance(250ms);
  ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
  EXPECT_FALSE(**result);
  EXPECT_EQ(token.apdus.size(), 1) << "nothing is sent after the cancel";
  EXPECT_EQ(channel.calls.last(), "close");
  // The dialog may be deleted already or still be on its way out, so both states pass.
  EXPECT_TRUE(!window.findChild<Dialog*>("securityKeyDialog") || dialog->isClosing());
}

TEST_F(SecurityKeyTest, WithoutAChannelNothingIsAvailableAndUnlockAnswersNo) {
  EXPECT_FALSE(run(SecurityKey::available()));
  EXPECT_FALSE(run(SecurityKey::_usbAttached()));
  SoftU2f token;
  {
    // The inner scope removes the channel before the rest of the test goes on.
    SoftUsbChannel channel(token);
    EXPECT_TRUE(run(SecurityKey::available()));
    channel.attached = false;
    EXPECT_FALSE(run(SecurityKey::_usbAttached()));
  }
  enrolledWith(token, 0);
  // No transport at all: NFC is not there either.
  EXPECT_FALSE(run(SecurityKey::unlock(nullptr, *state)));
  // Damaged text counts as no enrolled key, and unlock answers false instead of throwing.
  for (const QString& damaged :
       {QStringLiteral("{"), QStringLiteral("{\"pub\":1}"), QStringLiteral("null")}) {
    run(state->setPref(SecurityKey::kPref, damaged));
    EXPECT_FALSE(SecurityKey::enrolled(*state));
    EXPECT_FALSE(run(SecurityKey::unlock(nullptr, *state)));
  }
  run(SecurityKey::forget(*state));
  EXPECT_EQ(state->pref<QString>(SecurityKey::kPref, "x"), "");
}

TEST_F(SecurityKeyTest, SysKeysNeverUnlock) {
  SoftU2f token;
  EnrolledKey key = enrolledWith(token, 0);
  // The token could sign for this key; the flag alone must stop the unlock.
  key.sys = true;
  run(state->setPref(SecurityKey::kPref, key.encode()));
  SoftUsbChannel channel(token);
  token.apdus.clear();
  EXPECT_FALSE(run(SecurityKey::unlock(nullptr, *state)));
  // The refusal comes before any message is sent, not after a failed check.
  EXPECT_TRUE(token.apdus.isEmpty());
}

// An NFC tag holding the soft token, answering in chunks of 32 bytes.
class ChunkedTag : public IsoTag {
 public:
  explicit ChunkedTag(SoftU2f& token) : _token(token) {}
  QCoro::Task<QByteArray> transceive(QByteArray apdu) override {
    sent << apdu;
    // Selecting the applet is answered here and does not reach the token. A test can change the
    // answer to play a tag of another kind.
    if (uint8_t(apdu[1]) == 0xA4) {
      const QByteArray answer = selectAnswer;  // co_return of a member would move from it
      co_return answer;
    }
    // 0xC0 asks for the rest of an earlier answer, so it must not go to the token as a new
    // request.
    if (uint8_t(apdu[1]) == 0xC0) co_return next();
    _pending = _token.exchange(apdu);
    co_return next();
  }
  QList<QByteArray> sent;
  QByteArray selectAnswer = QByteArray::fromHex("9000");

 private:
  // Between calls _pending holds the unsent data followed by the two status bytes. Of 100 data
  // bytes it sends 32 with 61 44, as 68 = 0x44 remain, then 32 with 61 24, 32 with 61 04, and last
  // 4 with the real status.
  QByteArray next() {
    const QByteArray status = _pending.right(2);
    QByteArray data = _pending.chopped(2);
    if (data.size() <= 32) {
      _pending.clear();
      return data + status;
    }
    const QByteArray chunk = data.left(32);
    _pending = data.mid(32) + status;
    // One byte cannot hold 256, so 256 or more bytes left are announced as 00.
    const int more = std::min<qsizetype>(data.size() - 32, 256);
    return chunk + char(0x61) + char(more == 256 ? 0 : more);
  }
  SoftU2f& _token;
  QByteArray _pending;
};

class FakeReader : public NfcReader {
 public:
  // Left null, it stands for nobody holding a key to the phone.
  std::shared_ptr<IsoTag> tag;
  QStringList prompts;
  QStringList ends;
  // The time limit is ignored and a missing tag fails at once, so the test need not wait. The text
  // thrown here is not what the user sees: SecurityKey reports its own.
  QCoro::Task<std::shared_ptr<IsoTag>> poll(QString prompt, std::chrono::milliseconds) override {
    prompts << prompt;
    if (!tag) throw std::runtime_error("session timed out");
    std::shared_ptr<IsoTag> found = tag;  // co_return of a member would move from it
    co_return found;
  }
  void end(QString message) override { ends << message; }
};

TEST_F(SecurityKeyTest, NfcSelectsTheAppletAndGathersChainedAnswers) {
  SoftU2f token;
  FakeReader reader;
  auto tag = std::make_shared<ChunkedTag>(token);
  reader.tag = tag;
  // The reader is a local object installed for the whole process, so it has to be taken out again
  // before the test ends.
  nfc::install(&reader);
  EXPECT_TRUE(run(SecurityKey::available()));
  run(SecurityKey::enroll(nullptr, *state));
  ASSERT_TRUE(SecurityKey::enrolled(*state));
  EXPECT_EQ(reader.prompts.first(), "Hold your security key to the back of the phone");
  EXPECT_EQ(tag->sent.first(), hex("00A4040008A0000006472F000100"));
  // The registration answer is longer than 32 bytes, so it arrives in pieces; enrolling works only
  // if they are joined in order.
  EXPECT_TRUE(std::any_of(tag->sent.begin(), tag->sent.end(),
                          [](const QByteArray& a) { return uint8_t(a[1]) == 0xC0; }));
  EXPECT_TRUE(run(SecurityKey::unlock(nullptr, *state)));
  // An empty message marks a session that ended well; failures pass their text instead.
  EXPECT_EQ(reader.ends.last(), "");

  // A tag that is no U2F key; then no tag within the time.
  tag->selectAnswer = hex("6A82");
  // Shown in the session through the error-text lookup.
  EXPECT_EQ(failureOf(SecurityKey::enroll(nullptr, *state)), i18n::trError("this is not a security key"));
  EXPECT_EQ(reader.ends.last(), i18n::trError("this is not a security key"));
  // Only the reader's pointer is dropped, which makes the next poll throw.
  reader.tag.reset();
  EXPECT_EQ(failureOf(SecurityKey::enroll(nullptr, *state)), "No security key was read");
  nfc::install(nullptr);
}

}  // namespace
}  // namespace lk::test
