/*
 * Registers one security key and later proves its presence by having it sign a random challenge,
 * over USB or NFC. enroll and unlock wrap their U2f calls in a KeyOperation, and _direct picks the
 * transport and runs the operation with a KeySend that hides APDU framing and status words. U2f
 * builds the request data and checks the replies, so it knows nothing of the transport. The key is
 * kept as JSON in one preference, written only after the whole operation has succeeded. Failures
 * travel as exceptions, which unlock turns into false.
 */
#include "communities/security_key.h"

#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "communities/flock_labels.h"
#include "core/state.h"
#include "kit/dialogs.h"
#include "kit/icons.h"
#include "kit/still_shown.h"
#include "kit/theme.h"

namespace lk {

namespace {

constexpr int kIconSize = 44;
constexpr int kContentWidth = 232;
constexpr int kTextSize = 15;
// Success is tested on the high byte alone, in both transports.
constexpr quint16 kOk = 0x9000;
// USB retries on this status until its deadline, while NFC gives up and asks for the key to be
// held again.
constexpr quint16 kPresenceNeeded = 0x6985;
constexpr quint16 kWrongData = 0x6A80;
constexpr quint8 kMoreData = 0x61;
constexpr quint8 kGetResponse = 0xC0;
constexpr quint8 kSelect = 0xA4;
// The FIDO U2F applet identifier.
const QByteArray kAppletId = QByteArray::fromHex("A0000006472F0001");

// Returns a reference to the static pointer, so install() can assign through it. The pointer is
// null until then.
NfcReader*& installedReader() {
  static NfcReader* reader = nullptr;
  return reader;
}

// Needs at least two bytes, which callers check first. The quint8 casts stop a negative char from
// spreading its sign: 90 00 gives 0x9000.
quint16 statusOf(const QByteArray& answer) {
  return quint16((quint8(answer[answer.size() - 2]) << 8) | quint8(answer[answer.size() - 1]));
}

// Any other type gives an empty array, which the length check in _withUsb then reports as an
// unexpected answer.
QByteArray bytesOf(const QVariant& v) {
  if (v.typeId() == QMetaType::QByteArray) return v.toByteArray();
  return {};
}

// Unsigned big-endian integer bytes as exactly 32, or empty when it does not fit.
QByteArray scalar32(QByteArrayView v) {
  // DER puts a zero byte before an integer whose top bit is set, so a 33-byte value may still fit.
  // 00 plus 32 bytes becomes 32 bytes, and a 31-byte value gets one zero in front.
  while (!v.isEmpty() && v.front() == '\0')
    v = v.sliced(1);
  if (v.size() > 32) return {};
  return QByteArray(32 - v.size(), '\0') + v.toByteArray();
}

// The touch dialog of the USB path: it stays until the transport ends.
Dialog* touchDialog(QWidget* context, bool* cancel) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("securityKeyTouch"));
  // Fits the narrowest dialog, so the text wraps to a known width.
  content->setFixedWidth(kContentWidth);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  auto* icon = new LkIcon(QStringLiteral("usb"), kIconSize, ChatTheme::chat(context).accent, content);
  column->addWidget(icon, 0, Qt::AlignHCenter);
  auto* text = new QLabel(i18n::tr(QString::fromLatin1(key_errors::kTouch)), content);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  QFont f = text->font();
  f.setPixelSize(kTextSize);
  text->setFont(f);
  column->addWidget(text);
  // The label's height depends on its wrapping, so the height is fixed only once the text and font
  // are in place.
  content->setFixedHeight(column->totalHeightForWidth(kContentWidth));

  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("Cancel"))}};
  auto* d = new Dialog(context, QString(), QString(), actions,
                       DialogOptions{.dismissible = false, .actionsClose = false, .content = content});
  d->setObjectName(QStringLiteral("securityKeyDialog"));
  // The click only raises the flag. The send loop of _withUsb reads it before its next exchange,
  // and the dialog stays open until the channel has been closed.
  QObject::connect(d, &Dialog::action, d, [cancel](int) { *cancel = true; });
  d->open();
  return d;
}

}  // namespace

// ---- EnrolledKey

QString EnrolledKey::encode() const {
  QJsonObject o;
  o.insert(QStringLiteral("pub"), QString::fromLatin1(crypto::toBase64(pub)));
  o.insert(QStringLiteral("kh"), QString::fromLatin1(crypto::toBase64(kh)));
  o.insert(QStringLiteral("n"), n);
  o.insert(QStringLiteral("sys"), sys);
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

std::optional<EnrolledKey> EnrolledKey::decode(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  const QJsonValue pub = o.value(QLatin1String("pub"));
  const QJsonValue kh = o.value(QLatin1String("kh"));
  const QJsonValue n = o.value(QLatin1String("n"));
  if (!pub.isString() || !kh.isString() || !n.isDouble()) return std::nullopt;
  const auto pubBytes = crypto::fromBase64(pub.toString());
  const auto khBytes = crypto::fromBase64(kh.toString());
  const double count = n.toDouble();
  // The handle is limited to 255 bytes because U2f::authenticate sends its length in a single
  // byte.
  if (!pubBytes || !khBytes || pubBytes->size() != U2f::kPointSize || khBytes->isEmpty() ||
      khBytes->size() > 255)
    return std::nullopt;
  // Written as a negated range so that NaN fails too. 1.5 and 4294967296 are refused here, before
  // the conversion to an integer, which would be undefined for a value out of range.
  if (!(count >= 0 && count <= 4294967295.0) || count != std::floor(count)) return std::nullopt;
  EnrolledKey key;
  key.pub = *pubBytes;
  key.kh = *khBytes;
  key.n = qint64(count);
  key.sys = o.value(QLatin1String("sys")) == QJsonValue(true);
  return key;
}

// ---- U2f

const QByteArray& U2f::appId() {
  static const QByteArray id = crypto::sha256(QByteArrayView(flock_labels::kU2fApp));
  return id;
}

QByteArray U2f::challenge() {
  return crypto::randomBytes(kParamSize);
}

// Layout: 05, the 65-byte point at 1, the handle length at 66, the handle from 67. A 64-byte
// handle therefore needs at least 131 bytes. n stays 0 until enroll stores the first counter.
EnrolledKey U2f::readRegistration(const QByteArray& answer) {
  const QString unexpected = QString::fromLatin1(key_errors::kUnexpected);
  if (answer.size() < 67 || quint8(answer[0]) != 0x05 || quint8(answer[1]) != 0x04)
    throw KeyError(unexpected);
  const int length = quint8(answer[66]);
  if (length == 0 || answer.size() < 67 + length) throw KeyError(unexpected);
  EnrolledKey key;
  key.pub = answer.mid(1, kPointSize);
  key.kh = answer.mid(67, length);
  return key;
}

qint64 U2f::readAuthentication(const QByteArray& answer, const EnrolledKey& key,
                               const QByteArray& challenge) {
  // Five bytes of flags and counter plus the eight bytes of the shortest signature verify()
  // accepts.
  if (answer.size() < 13) throw KeyError(QString::fromLatin1(key_errors::kUnexpected));
  const quint8 flags = quint8(answer[0]);
  // The counter is big-endian: 00 00 01 02 gives 258. The first byte is widened to 64 bits before
  // its shift, as 24 places could otherwise reach the sign bit of an int.
  const qint64 counter = (qint64(quint8(answer[1])) << 24) | (quint8(answer[2]) << 16) |
                         (quint8(answer[3]) << 8) | quint8(answer[4]);
  // Must match byte for byte what the key signed: 32 bytes of application id, the flags and
  // counter as received, then the 32-byte challenge, 69 in all.
  const QByteArray signedBytes = appId() + answer.mid(0, 5) + challenge;
  const bool present = flags & 0x01;
  // A nonzero counter must exceed the stored one: with n at 7, an answer of 7 is refused and 8
  // passes. A missing touch, a bad signature and a stale counter all end in the same error.
  if (present && verify(key.pub, signedBytes, QByteArrayView(answer).sliced(5)) &&
      (counter == 0 || counter > key.n)) {
    return counter;
  }
  throw KeyError(QString::fromLatin1(key_errors::kNotEnrolled));
}

QCoro::Task<EnrolledKey> U2f::registerKey(KeySend send) {
  // The challenge is not kept, since readRegistration checks only the layout. The authentication
  // that follows in enroll shows that the key can sign.
  const QByteArray data = challenge() + appId();
  const QByteArray answer = co_await send(kRegister, 0x00, data);
  co_return readRegistration(answer);
}

QCoro::Task<qint64> U2f::authenticate(KeySend send, EnrolledKey key) {
  // Kept in a local because readAuthentication needs the same bytes again to rebuild the signed
  // message.
  const QByteArray fresh = challenge();
  // A 64-byte handle makes 32 + 32 + 1 + 64 = 129 bytes.
  const QByteArray data = fresh + appId() + char(quint8(key.kh.size())) + key.kh;
  const QByteArray answer = co_await send(kAuthenticate, kEnforceAndSign, data);
  co_return readAuthentication(answer, key, fresh);
}

bool U2f::verify(QByteArrayView pub, QByteArrayView signedBytes, QByteArrayView sig) {
  // The point: uncompressed only, which also rules out the point at infinity.
  if (pub.size() != kPointSize || quint8(pub[0]) != 0x04) return false;
  // DER, short lengths only: 30 len 02 lenR r 02 lenS s; the sequence length is not read.
  if (sig.size() < 8 || quint8(sig[0]) != 0x30 || quint8(sig[2]) != 0x02) return false;
  const qsizetype rLength = quint8(sig[3]);
  // A set high bit marks DER's long length form. A P-256 integer takes at most 33 bytes, so the
  // short form is enough.
  if (rLength & 0x80) return false;
  const qsizetype rAt = 4;
  const qsizetype sTag = rAt + rLength;
  // The bounds test comes first, so that the tag and the length byte after it can both be read.
  // With a 33-byte r, sTag is 37 and s starts at 39.
  if (sTag + 2 > sig.size() || quint8(sig[sTag]) != 0x02) return false;
  const qsizetype sLength = quint8(sig[sTag + 1]);
  if (sLength & 0x80) return false;
  const qsizetype sAt = sTag + 2;
  if (sAt + sLength > sig.size() || rLength == 0 || sLength == 0) return false;
  const QByteArray r = scalar32(sig.sliced(rAt, rLength));
  const QByteArray s = scalar32(sig.sliced(sAt, sLength));
  if (r.isEmpty() || s.isEmpty()) return false;
  // The verifier gets r and s as two fixed 32-byte halves, which is why scalar32 pads them.
  return crypto::ecdsaP256Verify(pub, signedBytes, r + s);
}

// ---- NFC seam

namespace nfc {

NfcReader* reader() {
  return installedReader();
}

// Neither ends nor deletes the previous reader. A running _withNfc holds its own copy of the old
// pointer, so that reader must outlive the operation.
void install(NfcReader* reader) {
  installedReader() = reader;
}

}  // namespace nfc

// ---- SecurityKey

const QString SecurityKey::kPref = QStringLiteral("lock.seckey");

// Nine bytes surround the data: four of header, three of length, two of expected length. The
// length field holds 16 bits. The longest U2f request, 32 + 32 + 1 + 255 = 320 bytes, is written
// as 00 01 40.
QByteArray SecurityKey::usbApdu(quint8 ins, quint8 p1, const QByteArray& data) {
  QByteArray apdu;
  apdu.reserve(data.size() + 9);
  apdu.append('\0').append(char(ins)).append(char(p1)).append('\0');
  apdu.append('\0').append(char((data.size() >> 8) & 0xFF)).append(char(data.size() & 0xFF));
  apdu.append(data);
  apdu.append('\0').append('\0');
  return apdu;
}

QByteArray SecurityKey::nfcApdu(quint8 ins, quint8 p1, const QByteArray& data, int expected) {
  QByteArray apdu;
  apdu.append('\0').append(char(ins)).append(char(p1)).append('\0');
  // One length byte cannot describe more than 255 bytes, so a long key handle switches to the
  // extended form, where an expected 256 is written as 01 00.
  if (data.size() > 255) {
    apdu.append('\0').append(char((data.size() >> 8) & 0xFF)).append(char(data.size() & 0xFF)).append(data);
    apdu.append(char((expected >> 8) & 0xFF)).append(char(expected & 0xFF));
    return apdu;
  }
  // Without data the length byte is left out altogether, as in the follow-up requests of
  // _transport.
  if (!data.isEmpty()) apdu.append(char(data.size())).append(data);
  apdu.append(char(expected >= 256 ? 0 : expected));
  return apdu;
}

QCoro::Task<bool> SecurityKey::available() {
  // Says only that a transport exists. Whether a USB key is plugged in is asked later, by
  // _usbAttached.
  co_return MethodChannel::hasHandler(QString::fromLatin1(kChannel)) || nfc::reader() != nullptr;
}

std::optional<EnrolledKey> SecurityKey::enrolled(AppState& app) {
  return EnrolledKey::decode(app.pref<QString>(kPref, QString()));
}

QCoro::Task<> SecurityKey::enroll(QWidget* context, AppState& app) {
  auto result = std::make_shared<EnrolledKey>();
  // A lambda coroutine reads its captures from the closure, so the function object must live until
  // the task ends. The transports ensure this by taking the operation by value. Both commands run
  // in one session, with the same key.
  KeyOperation op = [result](KeySend send) -> QCoro::Task<> {
    EnrolledKey key = co_await U2f::registerKey(send);
    const qint64 counter = co_await U2f::authenticate(send, key);
    key.n = counter;
    key.sys = false;
    *result = key;
  };
  co_await _direct(context, std::move(op));
  // Reached only if _direct did not throw, so a failed enrolment leaves the earlier preference as
  // it was.
  const QString text = result->encode();
  co_await app.setPref(kPref, text);
}

QCoro::Task<bool> SecurityKey::unlock(QWidget* context, AppState& app) {
  try {
    const std::optional<EnrolledKey> key = enrolled(app);
    if (!key || key->sys) co_return false;
    auto counter = std::make_shared<qint64>(0);
    const EnrolledKey held = *key;
    KeyOperation op = [counter, held](KeySend send) -> QCoro::Task<> {
      *counter = co_await U2f::authenticate(send, held);
    };
    co_await _direct(context, std::move(op));
    EnrolledKey updated = held;
    // The new counter is stored before success is reported. If storing throws, the unlock fails as
    // well.
    updated.n = *counter;
    const QString text = updated.encode();
    co_await app.setPref(kPref, text);
    co_return true;
  } catch (...) {
    logFailure(QStringLiteral("security key unlock"));
    co_return false;
  }
}

QCoro::Task<> SecurityKey::forget(AppState& app) {
  // decode() reads the empty string as no key.
  co_await app.setPref(kPref, QString());
}

QCoro::Task<> SecurityKey::_direct(QWidget* context, KeyOperation operation) {
  // The choice is made once: a USB failure is not followed by an attempt over NFC.
  const bool usb = co_await _usbAttached();
  if (usb) {
    co_await _withUsb(context, std::move(operation));
    co_return;
  }
  const QString prompt = i18n::tr(QString::fromLatin1(key_errors::kNfcPrompt));
  co_await _withNfc(prompt, std::move(operation));
}

QCoro::Task<bool> SecurityKey::_usbAttached() {
  try {
    const MethodChannel channel{QString::fromLatin1(kChannel)};
    const QVariant answer = co_await channel.invoke(QStringLiteral("attached"));
    // A reply that is not a bool, like a failing call, counts as no key attached, which leads to
    // NFC.
    co_return answer.typeId() == QMetaType::Bool&& answer.toBool();
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<> SecurityKey::_withUsb(QWidget* context, KeyOperation operation) {
  const MethodChannel channel{QString::fromLatin1(kChannel)};
  const StillShown shown(context);
  auto cancel = std::make_shared<bool>(false);
  QPointer<Dialog> dialog;
  if (shown) dialog = touchDialog(context, cancel.get());

  KeySend send = [channel, cancel](quint8 ins, quint8 p1, QByteArray data) -> QCoro::Task<QByteArray> {
    const QByteArray apdu = usbApdu(ins, p1, data);
    // Set anew for each command, so the two commands of enroll get 30 seconds each.
    const qint64 deadline = clock::now() + qint64(std::chrono::milliseconds(kTouchDeadline).count());
    while (!*cancel) {
      const QVariant argument(apdu);
      const QVariant reply = co_await channel.invoke(QStringLiteral("exchange"), argument);
      const QByteArray answer = bytesOf(reply);
      if (answer.size() < 2) throw KeyError(QString::fromLatin1(key_errors::kUnexpected));
      const quint16 status = statusOf(answer);
      if ((status >> 8) == (kOk >> 8)) co_return answer.chopped(2);
      // The same APDU is sent again every 250 ms until the key is touched. The deadline is tested
      // after an exchange, so at least one attempt is made unless cancelled.
      if (status == kPresenceNeeded) {
        if (clock::now() >= deadline) throw KeyError(i18n::tr(QString::fromLatin1(key_errors::kNoneRead)));
        co_await clock::sleep(kTouchRetry);
        continue;
      }
      if (status == kWrongData) throw KeyError(QString::fromLatin1(key_errors::kNotEnrolled));
      throw KeyError(QString::fromLatin1(key_errors::kRefused));
    }
    // Reached only by cancelling.
    throw KeyError(i18n::tr(QString::fromLatin1(key_errors::kNoneRead)));
  };

  // C++ forbids co_await inside a catch handler, so the error is parked here, the channel is
  // closed on every path, and the error is thrown again at the end.
  std::exception_ptr failure;
  try {
    const QVariant opened = co_await channel.invoke(QStringLiteral("open"));
    if (!(opened.typeId() == QMetaType::Bool && opened.toBool()))
      throw KeyError(i18n::tr(QString::fromLatin1(key_errors::kCouldNotRead)));
    co_await operation(send);
  } catch (const PlatformException& e) {
    failure = std::make_exception_ptr(
        KeyError(e.message().isEmpty() ? QString::fromLatin1(key_errors::kRefused) : e.message()));
  } catch (...) {
    failure = std::current_exception();
  }
  // A failing close is swallowed so that it cannot replace the result of the operation.
  try {
    co_await channel.invoke(QStringLiteral("close"));
  } catch (...) {
  }
  // The dialog or its context may have gone during the waits, hence the QPointer and the second
  // check.
  if (dialog && StillShown(context)) dialog->close();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> SecurityKey::_select(std::shared_ptr<IsoTag> tag) {
  const QByteArray apdu = nfcApdu(kSelect, 0x04, kAppletId, kExpected);
  const QByteArray answer = co_await tag->transceive(apdu);
  // Must succeed before any U2F command is sent. Another status means the tag lacks the applet.
  if (answer.size() < 2 || quint8(answer[answer.size() - 2]) != 0x90)
    throw KeyError(QString::fromLatin1(key_errors::kNotAKey));
}

KeySend SecurityKey::_transport(std::shared_ptr<IsoTag> tag) {
  return [tag](quint8 ins, quint8 p1, QByteArray data) -> QCoro::Task<QByteArray> {
    const QByteArray first = nfcApdu(ins, p1, data, kExpected);
    QByteArray answer = co_await tag->transceive(first);
    if (answer.size() < 2) throw KeyError(QString::fromLatin1(key_errors::kUnexpected));
    QByteArray collected = answer.chopped(2);
    // 61 xx says that more data waits: 61 20 asks for 32 further bytes, and 61 00 for 256. Only
    // the status of the last part decides the outcome.
    while (quint8(answer[answer.size() - 2]) == kMoreData) {
      const int more = quint8(answer[answer.size() - 1]);
      const QByteArray next = nfcApdu(kGetResponse, 0x00, QByteArray(), more == 0 ? kExpected : more);
      answer = co_await tag->transceive(next);
      if (answer.size() < 2) throw KeyError(QString::fromLatin1(key_errors::kUnexpected));
      collected += answer.chopped(2);
    }
    const quint16 status = statusOf(answer);
    if (status == kPresenceNeeded) throw KeyError(QString::fromLatin1(key_errors::kHoldAgain));
    if (status == kWrongData) throw KeyError(QString::fromLatin1(key_errors::kNotEnrolled));
    if ((status >> 8) == (kOk >> 8)) co_return collected;
    throw KeyError(QString::fromLatin1(key_errors::kRefused));
  };
}

QCoro::Task<> SecurityKey::_withNfc(QString prompt, KeyOperation operation) {
  NfcReader* reader = nfc::reader();
  const QString noneRead = i18n::tr(QString::fromLatin1(key_errors::kNoneRead));
  if (!reader) throw KeyError(noneRead);
  std::shared_ptr<IsoTag> tag;
  try {
    tag = co_await reader->poll(prompt, kNfcWait);
  } catch (...) {
    logFailure(QStringLiteral("nfc poll"));
    // A failed poll is handled like one that found nothing, so the session is ended in one place.
    tag.reset();
  }
  if (!tag) {
    reader->end(QString());
    throw KeyError(noneRead);
  }
  // Doubles as the outcome: empty means success, both for the reader and for the final throw.
  QString message;
  try {
    if (!tag->iso7816()) throw KeyError(QString::fromLatin1(key_errors::kNotAKey));
    co_await _select(tag);
    co_await operation(_transport(tag));
  } catch (const KeyError& e) {
    // Code texts become display text here, so the KeyError thrown below carries a translated
    // message.
    message = i18n::trError(e.message());
  } catch (...) {
    message = i18n::tr(QString::fromLatin1(key_errors::kCouldNotRead));
  }
  reader->end(message);
  if (!message.isEmpty()) throw KeyError(message);
}

}  // namespace lk
