#pragma once
// A soft FIDO U2F token for tests: P-256 keys made with OpenSSL, a signature
// counter, a touch switch and switches for faulty answers. It answers raw
// U2F APDUs; SoftUsbChannel puts it behind "larkspur/usbkey".

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace lk::test {

class SoftU2f {
 public:
  SoftU2f();
  ~SoftU2f();
  SoftU2f(const SoftU2f&) = delete;
  SoftU2f& operator=(const SoftU2f&) = delete;

  // While false, requests that need presence answer 69 85.
  bool touched = true;
  // The counter the next signature carries (then it goes up by step).
  uint32_t counter = 1;
  int step = 1;
  // Faults: the presence bit left out, r's DER length in long form (81 20),
  // the register answer cut to this many bytes.
  bool presenceBit = true;
  bool longFormDer = false;
  std::optional<int> registerCut;
  // Answers taken in place of the real one, in order.
  QList<QByteArray> scripted;

  // One APDU, short or extended form; the answer ends with the status word.
  QByteArray exchange(const QByteArray& apdu);
  // The raw U2F messages (answers without status), for the HID side.
  // status is set to the status word.
  QByteArray handle(uint8_t ins, uint8_t p1, const QByteArray& data, uint16_t& status);

  QList<QByteArray> apdus;  // every APDU received
  int presenceRefusals = 0;
  // The public point of the last registered key.
  QByteArray lastPub() const { return _lastPub; }

 private:
  struct Impl;
  std::unique_ptr<Impl> _d;
  QByteArray _lastPub;
};

// "larkspur/usbkey" answered by a soft token; records the methods called.
class SoftUsbChannel {
 public:
  explicit SoftUsbChannel(SoftU2f& token);
  ~SoftUsbChannel();

  bool attached = true;
  bool opens = true;
  // "exchange" throws a platform error with this message (empty: "").
  std::optional<QString> exchangeError;
  QStringList calls;

 private:
  SoftU2f& _token;
};

}  // namespace lk::test
