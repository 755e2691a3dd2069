#pragma once
// Security-key unlock: one enrolled FIDO U2F key signs a fresh challenge to
// open the app lock. `U2f` speaks the raw register and authenticate messages
// as ISO 7816-4 APDUs; `SecurityKey` carries them over USB (the
// "larkspur/usbkey" channel) or NFC (a reader seam this desktop lacks).

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

class QWidget;

namespace lk {

class AppState;

// The one enrolled key, stored as JSON in the preference "lock.seckey".
struct EnrolledKey {
  QByteArray pub;  // 65-byte uncompressed P-256 point
  QByteArray kh;   // key handle
  qint64 n = 0;    // last accepted signature counter
  bool sys = false;

  // {"pub": Base64, "kh": Base64, "n": number, "sys": bool}
  QString encode() const;
  // Nothing on any error; "sys" is true only when it is exactly true.
  static std::optional<EnrolledKey> decode(const QString& text);
  bool operator==(const EnrolledKey&) const = default;
};

class KeyError : public std::runtime_error {
 public:
  explicit KeyError(QString message)
      : std::runtime_error(message.toStdString()), _message(std::move(message)) {}
  const QString& message() const { return _message; }

 private:
  QString _message;
};

// Sends one U2F command and answers the reply's data without its status.
using KeySend = std::function<QCoro::Task<QByteArray>(quint8 ins, quint8 p1, QByteArray data)>;
// Work done while a transport holds the key.
using KeyOperation = std::function<QCoro::Task<>(KeySend send)>;

namespace key_errors {
// Code texts, translated with trError where they are shown.
inline constexpr char kUnexpected[] = "the key gave an unexpected answer";
inline constexpr char kNotEnrolled[] = "this is not the enrolled key";
inline constexpr char kRefused[] = "the key refused the request";
inline constexpr char kNotAKey[] = "this is not a security key";
inline constexpr char kHoldAgain[] = "touch the key and hold it to the phone again";
// Sentences, translated where they are made.
inline constexpr char kNoneRead[] = "No security key was read";
inline constexpr char kCouldNotRead[] = "The security key could not be read. Hold it still and try again.";
inline constexpr char kNfcPrompt[] = "Hold your security key to the back of the phone";
inline constexpr char kTouch[] = "Touch the button on your security key";
}  // namespace key_errors

class U2f {
 public:
  static constexpr quint8 kRegister = 0x01;
  static constexpr quint8 kAuthenticate = 0x02;
  static constexpr quint8 kEnforceAndSign = 0x03;
  static constexpr qsizetype kParamSize = 32;
  static constexpr qsizetype kPointSize = 65;

  // SHA-256 of the fixed 20-character label, once per run.
  static const QByteArray& appId();
  // 32 fresh random bytes.
  static QByteArray challenge();

  // Registers a new key; n is 0. (`register` is a C++ keyword.)
  static QCoro::Task<EnrolledKey> registerKey(KeySend send);
  // Signs a fresh challenge with the key; answers the new counter.
  static QCoro::Task<qint64> authenticate(KeySend send, EnrolledKey key);
  // ECDSA P-256 / SHA-256 over signedBytes; the signature as DER with short lengths only.
  static bool verify(QByteArrayView pub, QByteArrayView signedBytes, QByteArrayView signature);

  // The checks of the two answers, on their own.
  static EnrolledKey readRegistration(const QByteArray& answer);
  static qint64 readAuthentication(const QByteArray& answer, const EnrolledKey& key,
                                   const QByteArray& challenge);
};

// One ISO 7816 tag found by the NFC reader.
class IsoTag {
 public:
  virtual ~IsoTag() = default;
  // Sends an APDU; answers the reply with its two status bytes.
  virtual QCoro::Task<QByteArray> transceive(QByteArray apdu) = 0;
  // False for a tag without an ISO 7816 interface.
  virtual bool iso7816() const { return true; }
};

// An NFC reader session: polls ISO 14443 tags with a prompt. This desktop has none.
class NfcReader {
 public:
  virtual ~NfcReader() = default;
  // The first tag found within the time; throws when none comes or the session fails.
  virtual QCoro::Task<std::shared_ptr<IsoTag>> poll(QString prompt, std::chrono::milliseconds timeout) = 0;
  // Ends the session, with an error message shown to the user when not empty.
  virtual void end(QString message) = 0;
};

namespace nfc {
// The installed reader, or nullptr (always on this desktop).
NfcReader* reader();
// Installs a reader (nullptr removes it). The caller keeps ownership.
void install(NfcReader* reader);
}  // namespace nfc

class SecurityKey {
 public:
  static constexpr auto kChannel = "larkspur/usbkey";
  static constexpr auto kTouchDeadline = std::chrono::seconds(30);
  static constexpr auto kTouchRetry = std::chrono::milliseconds(250);
  static constexpr auto kNfcWait = std::chrono::seconds(60);
  static constexpr int kExpected = 256;
  static const QString kPref;

  SecurityKey() = delete;

  // Whether a key transport exists: the USB channel's handler or an NFC reader.
  static QCoro::Task<bool> available();
  static std::optional<EnrolledKey> enrolled(AppState& app);
  // Registers a key, authenticates once with it and stores it; throws KeyError.
  static QCoro::Task<> enroll(QWidget* context, AppState& app);
  // True when the enrolled key signed correctly; never throws.
  static QCoro::Task<bool> unlock(QWidget* context, AppState& app);
  static QCoro::Task<> forget(AppState& app);

  static QCoro::Task<> _direct(QWidget* context, KeyOperation operation);
  static QCoro::Task<bool> _usbAttached();
  static QCoro::Task<> _withUsb(QWidget* context, KeyOperation operation);
  static QCoro::Task<> _withNfc(QString prompt, KeyOperation operation);
  static QCoro::Task<> _select(std::shared_ptr<IsoTag> tag);
  static KeySend _transport(std::shared_ptr<IsoTag> tag);

  // The extended-length APDU of the USB path: 00 ins p1 00 | 00 len(2) | data | 00 00.
  static QByteArray usbApdu(quint8 ins, quint8 p1, const QByteArray& data);
  // The short APDU of the NFC path: 00 ins p1 00 | Lc data | Le (256 as 00).
  static QByteArray nfcApdu(quint8 ins, quint8 p1, const QByteArray& data, int expected);
};

}  // namespace lk
