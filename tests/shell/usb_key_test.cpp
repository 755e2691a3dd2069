// The shell's "larkspur/usbkey" handler over libfido2, against a soft U2F
// token spoken to as CTAPHID reports through libfido2's I/O hooks: the
// answers it rebuilds, its statuses, and enrol then unlock end to end.

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <array>
#include <deque>
#include <mutex>

#include <fido.h>

#include "common/soft_u2f.h"
#include "communities/flock_labels.h"
#include "communities/security_key.h"
#include "core/state_support.h"
#include "usb_key.h"

namespace lk::test {
namespace {

using shell::UsbKeyHandler;

// CTAPHID commands carry the high bit 0x80 in the first report of a message: INIT is 0x06 and MSG
// is 0x03 beneath it.
constexpr uint8_t kInit = 0x86;
constexpr uint8_t kMsg = 0x83;
// A first report spends 7 bytes on channel, command and length, leaving 57 for data. A
// continuation spends 5 on channel and sequence number, leaving 59.
constexpr size_t kReport = 64;

// A U2F-only key on the HID framing: INIT and MSG, nothing else.
class HidToken {
 public:
  SoftU2f token;
  // Taken by write() and read(). respond() and queue() run inside write()'s hold and must not lock
  // again, as std::mutex is not recursive.
  std::mutex lock;
  int opens = 0;

  int write(const unsigned char* buf, size_t len) {
    std::lock_guard<std::mutex> g(lock);
    // The report id comes in front of the 64 bytes, so a whole report is 65 long; other lengths
    // are refused.
    if (len != kReport + 1) return -1;
    const unsigned char* p = buf + 1;  // after the report id
    const uint32_t cid = (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    // A set high bit starts a new message and replaces whatever was gathered before. Otherwise
    // byte 4 is a sequence number, and the data is added to the current message without looking at
    // it.
    if (p[4] & 0x80) {
      _cmd = p[4];
      _expect = (p[5] << 8) | p[6];
      // Cutting to the announced length keeps the report's padding out of the message. A message
      // of 100 bytes takes 57 here and min(59, 43) = 43 from the next report.
      _msg = QByteArray(reinterpret_cast<const char*>(p + 7), std::min(57, _expect));
    } else {
      _msg +=
          QByteArray(reinterpret_cast<const char*>(p + 5), std::min<qsizetype>(59, _expect - _msg.size()));
    }
    if (_msg.size() >= _expect) respond(cid);
    return int(len);
  }

  // A real key answers after a few milliseconds: a read with no time left gets nothing.
  int read(unsigned char* buf, size_t len, int ms) {
    std::lock_guard<std::mutex> g(lock);
    if (ms == 0) {
      // Dropping the queue as well keeps the reply to an abandoned request from being read as the
      // answer to the next one.
      _out.clear();
      return -1;
    }
    if (_out.empty() || len < kReport) return -1;
    std::copy(_out.front().begin(), _out.front().end(), buf);
    _out.pop_front();
    return int(kReport);
  }

 private:
  void respond(uint32_t cid) {
    QByteArray reply;
    if (_cmd == kInit) {
      // INIT is answered on the broadcast channel; the channel to use from then on travels inside
      // the reply.
      cid = 0xFFFFFFFF;
      // The 17 bytes are the caller's 8-byte nonce echoed, the new channel id, four version bytes
      // and the capability flags. Flags of 0 announce no CBOR, which makes libfido2 talk U2F to
      // this key.
      reply = _msg.left(8) + QByteArray::fromHex("01020304") + QByteArray::fromHex("02010000") + char(0x00);
    } else if (_cmd == kMsg) {
      reply = token.exchange(_msg);
    } else {
      return;  // cancel and the rest get no answer
    }
    queue(cid, _cmd, reply);
  }

  // Splits a reply into reports the way write() joins them: 150 bytes leave as 57, 59 and 34. The
  // arrays start zeroed, so the unused tail of the last report is padding.
  void queue(uint32_t cid, uint8_t cmd, const QByteArray& data) {
    std::array<uint8_t, kReport> frame{};
    auto head = [&](std::array<uint8_t, kReport>& f) {
      f[0] = uint8_t(cid >> 24);
      f[1] = uint8_t(cid >> 16);
      f[2] = uint8_t(cid >> 8);
      f[3] = uint8_t(cid);
    };
    head(frame);
    frame[4] = cmd;
    frame[5] = uint8_t(data.size() >> 8);
    frame[6] = uint8_t(data.size());
    qsizetype at = std::min<qsizetype>(57, data.size());
    std::copy(data.begin(), data.begin() + at, frame.begin() + 7);
    _out.push_back(frame);
    // Sequence numbers start at 0 and must stay below 0x80 to be told from a command, which holds
    // for replies of up to 57 + 128 * 59 = 7609 bytes.
    for (uint8_t seq = 0; at < data.size(); ++seq) {
      std::array<uint8_t, kReport> more{};
      head(more);
      more[4] = seq;
      const qsizetype n = std::min<qsizetype>(59, data.size() - at);
      std::copy(data.begin() + at, data.begin() + at + n, more.begin() + 5);
      at += n;
      _out.push_back(more);
    }
  }

  // Command and announced length come from the first report and are kept for the continuations,
  // which carry neither.
  uint8_t _cmd = 0;
  int _expect = 0;
  QByteArray _msg;
  std::deque<std::array<uint8_t, kReport>> _out;
};

// The open hook receives nothing but a path, so the token reaches it through this pointer. It has
// to be set before a device is opened, since ioOpen() uses it unchecked.
HidToken* current = nullptr;

void* ioOpen(const char*) {
  ++current->opens;
  // libfido2 passes this handle back to the read, write and close hooks. Closing does nothing
  // because the fixture owns the token.
  return current;
}
void ioClose(void*) {}
int ioRead(void* h, unsigned char* buf, size_t len, int ms) {
  return static_cast<HidToken*>(h)->read(buf, len, ms);
}
int ioWrite(void* h, const unsigned char* buf, size_t len) {
  return static_cast<HidToken*>(h)->write(buf, len);
}

// Opens the soft token through libfido2's I/O hooks.
class HookedSource : public shell::UsbKeySource {
 public:
  // Steers attached() alone; open() succeeds even when this is false.
  bool present = true;
  bool attached() override { return present; }
  fido_dev_t* open() override {
    fido_dev_t* dev = fido_dev_new();
    const fido_dev_io_t io{ioOpen, ioClose, ioRead, ioWrite};
    // The hooks must be in place before the open, which already exchanges INIT through them. On
    // failure the device is freed here; otherwise it passes to the caller.
    if (fido_dev_set_io_functions(dev, &io) != FIDO_OK || fido_dev_open(dev, "soft") != FIDO_OK) {
      fido_dev_free(&dev);
      return nullptr;
    }
    return dev;
  }
};

// U2F identifies an application by the SHA-256 of its name, which gives the 32 bytes that the
// requests carry.
QByteArray appId() {
  return QCryptographicHash::hash(QByteArray(flock_labels::kU2fApp), QCryptographicHash::Sha256);
}

// The status is the last two bytes, high byte first. The answer must hold at least two bytes.
quint16 statusOf(const QByteArray& answer) {
  return quint16((quint8(answer[answer.size() - 2]) << 8) | quint8(answer[answer.size() - 1]));
}

class UsbKeyTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    current = &hid;
    handler = std::make_unique<UsbKeyHandler>(source);
  }
  void TearDown() override {
    // The channel lets go of the handler before the handler is destroyed, and the token pointer is
    // cleared last, as closing a device may still go through the hooks.
    shell::unregisterUsbKeyChannel();
    handler.reset();
    current = nullptr;
    StateFixture::TearDown();
  }

  QVariant call(const QString& method, QVariant args = {}) {
    return run(handler->handle(method, std::move(args)));
  }
  QByteArray exchange(const QByteArray& apdu) { return call("exchange", apdu).toByteArray(); }
  QByteArray registerApdu(const QByteArray& app) {
    return SecurityKey::usbApdu(0x01, 0x00, QByteArray(32, 'c') + app);
  }
  QByteArray authApdu(const QByteArray& kh, const QByteArray& app) {
    // 0x03 asks for a signature that requires a touch. The key handle is preceded by one length
    // byte, so it can be at most 255 bytes long.
    return SecurityKey::usbApdu(0x02, 0x03, QByteArray(32, 'd') + app + char(kh.size()) + kh);
  }

  HidToken hid;
  HookedSource source;
  std::unique_ptr<UsbKeyHandler> handler;
};

TEST_F(UsbKeyTest, RegisterAndAuthenticateAnswersAreTheRawU2fReplies) {
  EXPECT_TRUE(call("attached").toBool());
  ASSERT_TRUE(call("open").toBool());
  const QByteArray reg = exchange(registerApdu(appId()));
  ASSERT_GE(reg.size(), 2);
  ASSERT_EQ(statusOf(reg), 0x9000) << reg.toHex().constData();
  const EnrolledKey key = U2f::readRegistration(reg.chopped(2));
  EXPECT_EQ(key.pub, hid.token.lastPub());
  // libfido2 passed our challenge and the label's hash to the key.
  const QByteArray sent = hid.token.apdus.last();
  // The extended request header takes 7 bytes, four for the command and three for the length, so
  // the challenge starts at 7 and the application hash at 39.
  EXPECT_EQ(sent.mid(7, 32), QByteArray(32, 'c'));
  EXPECT_EQ(sent.mid(7 + 32, 32), appId());

  hid.token.counter = 12;
  const QByteArray auth = exchange(authApdu(key.kh, appId()));
  ASSERT_EQ(statusOf(auth), 0x9000) << auth.toHex().constData();
  EXPECT_EQ(U2f::readAuthentication(auth.chopped(2), key, QByteArray(32, 'd')), 12);
  call("close");
  EXPECT_FALSE(handler->isOpen());
}

TEST_F(UsbKeyTest, StatusesForTouchForeignHandlesAndOddRequests) {
  ASSERT_TRUE(call("open").toBool());
  const QByteArray reg = exchange(registerApdu(appId()));
  ASSERT_EQ(statusOf(reg), 0x9000);
  const EnrolledKey key = U2f::readRegistration(reg.chopped(2));

  hid.token.touched = false;
  EXPECT_EQ(statusOf(exchange(authApdu(key.kh, appId()))), 0x6985) << "before a touch";

  EXPECT_EQ(statusOf(exchange(registerApdu(appId()))), 0x6985);
  // Shows that the refusals came from the token itself and were not made up by the handler.
  EXPECT_GT(hid.token.presenceRefusals, 0);
  // Touched again, so that the next status can be blamed on the handle and not on a missing touch.
  hid.token.touched = true;
  EXPECT_EQ(statusOf(exchange(authApdu(QByteArray(48, 'z'), appId()))), 0x6A80) << "a foreign handle";

  // Requests the handler does not carry out share the answer 6F00. Among them, one announces 0x40
  // = 64 bytes but brings 10, and another announces a 5-byte handle but brings 2.
  const struct {
    const char* name;
    QByteArray apdu;
  } odd[] = {
      {"another application", registerApdu(QByteArray(32, 'x'))},
      {"authenticate of another application", authApdu(key.kh, QByteArray(32, 'x'))},
      {"short", QByteArray::fromHex("000100")},
      {"length past the end", QByteArray::fromHex("00010000000040") + QByteArray(10, 'a')},
      {"check-only", SecurityKey::usbApdu(0x02, 0x07, QByteArray(64, 'e') + char(1) + 'k')},
      {"version", SecurityKey::usbApdu(0x03, 0x00, {})},
      {"handle length mismatch",
       SecurityKey::usbApdu(0x02, 0x03, QByteArray(32, 'd') + appId() + char(5) + "ab")},
  };
  for (const auto& c : odd)
    EXPECT_EQ(exchange(c.apdu), QByteArray::fromHex("6F00")) << c.name;
}

TEST_F(UsbKeyTest, ChannelRefusesWhatItCannotDo) {
  EXPECT_THROW(call("exchange", QByteArray("x")), PlatformException) << "not open";
  source.present = false;
  EXPECT_FALSE(call("attached").toBool());
  ASSERT_TRUE(call("open").toBool());
  // The request must arrive as bytes; a text is refused even with the device open.
  EXPECT_THROW(call("exchange", QString("text")), PlatformException);
  EXPECT_THROW(call("wink"), PlatformException);
  call("close");
  call("close");  // a second close is harmless
  EXPECT_FALSE(handler->isOpen());
}

TEST_F(UsbKeyTest, EnrolThenUnlockEndToEnd) {
  run(make().load());
  // No channel is registered yet, so no key can be available; registering the handler is what
  // changes the answer below.
  EXPECT_FALSE(run(SecurityKey::available()));
  shell::registerUsbKeyChannel(*handler);
  EXPECT_TRUE(run(SecurityKey::available()));
  // A U2F registration reply has no counter, so the 3 stored below comes from a signature made
  // during enrolment. The unlock then signs with 4, which becomes the stored value.
  hid.token.counter = 3;
  run(SecurityKey::enroll(nullptr, *state));
  const std::optional<EnrolledKey> key = SecurityKey::enrolled(*state);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->n, 3);
  EXPECT_FALSE(handler->isOpen()) << "closed after the transport";
  EXPECT_TRUE(run(SecurityKey::unlock(nullptr, *state)));
  EXPECT_EQ(SecurityKey::enrolled(*state)->n, 4);
  // The key going back in time is refused through the whole stack.
  hid.token.counter = 2;
  EXPECT_FALSE(run(SecurityKey::unlock(nullptr, *state)));
  // A refused unlock leaves the stored counter alone, so it still demands more than 4.
  EXPECT_EQ(SecurityKey::enrolled(*state)->n, 4);
}

}  // namespace
}  // namespace lk::test
