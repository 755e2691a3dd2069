/*
 * Answers raw U2F requests from a USB key. UsbKeyHandler::handle takes the channel's calls: "open"
 * must succeed before "exchange", which runs one APDU on a worker thread and returns the reply
 * bytes. exchange unpacks the APDU and passes its data to registerKey or authenticate, which drive
 * libfido2 and rebuild the U2F reply with a two-byte status at its end. Failures on the key become
 * status words, while misuse of the channel throws PlatformException.
 */
#include "usb_key.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>

#include <fido.h>
#include <fido/es256.h>

#include <qcoro/qcorofuture.h>

#include "base/platform.h"
#include "communities/flock_labels.h"

namespace lk::shell {

namespace {

constexpr quint8 kRegister = 0x01;
constexpr quint8 kAuthenticate = 0x02;
constexpr int kParam = 32;
// At most this many devices are listed; the list must be freed with the same count it was made
// with.
constexpr size_t kManifestMax = 8;

void initOnce() {
  // The static's initialiser runs once even with several threads calling, so fido_init is not
  // repeated.
  static const bool done = [] {
    fido_init(0);
    return true;
  }();
  Q_UNUSED(done);
}

// High byte first: 0x6985 becomes the bytes 69 85.
QByteArray status(quint16 sw) {
  return QByteArray(1, char(sw >> 8)) + char(sw & 0xFF);
}

// Copies the bytes, so they outlive the libfido2 object they came from. A null pointer gives an
// empty array.
QByteArray bytes(const unsigned char* p, size_t n) {
  return p ? QByteArray(reinterpret_cast<const char*>(p), qsizetype(n)) : QByteArray();
}

const QByteArray& appParameter() {
  static const QByteArray app =
      QCryptographicHash::hash(QByteArray(flock_labels::kU2fApp), QCryptographicHash::Sha256);
  return app;
}

// What a libfido2 failure means for the app: the handle is not this key's;
// the time ran out while libfido2 was waiting for a touch; or anything else.
// libfido2 repeats the request itself while the key answers "touch needed",
// so a failure that took the whole time-out is that wait running out.
quint16 statusOf(int r, std::chrono::steady_clock::time_point started) {
  if (r == FIDO_ERR_NO_CREDENTIALS || r == FIDO_ERR_CREDENTIAL_EXCLUDED || r == FIDO_ERR_INVALID_CREDENTIAL)
    return kStatusForeign;
  if (r == FIDO_ERR_USER_PRESENCE_REQUIRED || r == FIDO_ERR_ACTION_TIMEOUT) return kStatusTouch;
  const auto waited = std::chrono::steady_clock::now() - started;
  // The elapsed time tells the two cases apart: a receive error after 40 ms is a failure, the same
  // error after 260 ms is a touch that did not come.
  if ((r == FIDO_ERR_TIMEOUT || r == FIDO_ERR_RX || r == FIDO_ERR_TX) &&
      waited >= std::chrono::milliseconds(kDeviceTimeoutMs))
    return kStatusTouch;
  return kStatusFailed;
}

// The data of an extended APDU 00 ins p1 p2 00 Lh Ll data [00 00]; empty on any other shape.
std::optional<QByteArray> dataOf(const QByteArray& apdu) {
  // Seven bytes are the header with its length field. A register request with 64 bytes of data has
  // length 00 40 and is 71 bytes long, or 73 with the two trailing ones. A length larger than the
  // data present makes rest negative and is refused.
  if (apdu.size() < 7 || apdu[0] != '\0' || apdu[4] != '\0') return std::nullopt;
  const int length = (quint8(apdu[5]) << 8) | quint8(apdu[6]);
  const qsizetype rest = apdu.size() - 7 - length;
  if (rest != 0 && rest != 2) return std::nullopt;
  return apdu.mid(7, length);
}

QByteArray registerKey(fido_dev_t* dev, const QByteArray& data) {
  // The data is a 32-byte challenge followed by the 32-byte application hash. libfido2 takes the
  // application as a string and hashes it itself, so a request for another application cannot be
  // passed on and is refused here.
  if (data.size() != 2 * kParam || data.mid(kParam) != appParameter()) return status(kStatusFailed);
  fido_cred_t* cred = fido_cred_new();
  QByteArray out;
  const auto started = std::chrono::steady_clock::now();
  int r = fido_cred_set_type(cred, COSE_ES256);
  if (r == FIDO_OK)
    r = fido_cred_set_clientdata_hash(cred, reinterpret_cast<const unsigned char*>(data.constData()), kParam);
  if (r == FIDO_OK) r = fido_cred_set_rp(cred, flock_labels::kU2fApp, nullptr);
  static const unsigned char userId[1] = {0};
  if (r == FIDO_OK) r = fido_cred_set_user(cred, userId, sizeof userId, "larkspur", nullptr, nullptr);
  if (r == FIDO_OK) r = fido_dev_make_cred(dev, cred, nullptr);
  if (r == FIDO_OK) {
    const QByteArray xy = bytes(fido_cred_pubkey_ptr(cred), fido_cred_pubkey_len(cred));
    const QByteArray kh = bytes(fido_cred_id_ptr(cred), fido_cred_id_len(cred));
    // The reply gives the handle's length in one byte, hence the limit of 255, and the public key
    // must be the two 32-byte halves X and Y.
    if (xy.size() != 64 || kh.isEmpty() || kh.size() > 255) {
      out = status(kStatusFailed);
    } else {
      // The U2F register reply: the reserved byte 05, the uncompressed point 04 X Y, handle
      // length, handle, certificate, signature, then the status.
      out = QByteArray(1, char(0x05)) + char(0x04) + xy + char(kh.size()) + kh +
            bytes(fido_cred_x5c_ptr(cred), fido_cred_x5c_len(cred)) +
            bytes(fido_cred_sig_ptr(cred), fido_cred_sig_len(cred)) + status(kStatusOk);
    }
  } else {
    out = status(statusOf(r, started));
  }
  fido_cred_free(&cred);
  return out;
}

QByteArray authenticate(fido_dev_t* dev, const QByteArray& data) {
  if (data.size() < 2 * kParam + 1 || data.mid(kParam, kParam) != appParameter())
    return status(kStatusFailed);
  // Read as unsigned, since a plain char may be signed and would turn a length of 200 into -56.
  const int length = quint8(data[2 * kParam]);
  const QByteArray kh = data.mid(2 * kParam + 1);
  if (length == 0 || kh.size() != length) return status(kStatusFailed);
  fido_assert_t* assert = fido_assert_new();
  QByteArray out;
  const auto started = std::chrono::steady_clock::now();
  int r = fido_assert_set_clientdata_hash(assert, reinterpret_cast<const unsigned char*>(data.constData()),
                                          kParam);
  if (r == FIDO_OK) r = fido_assert_set_rp(assert, flock_labels::kU2fApp);
  if (r == FIDO_OK)
    r = fido_assert_allow_cred(assert, reinterpret_cast<const unsigned char*>(kh.constData()),
                               size_t(kh.size()));
  // Asks for a touch, as the control byte 0x03 that exchange() insists on does.
  if (r == FIDO_OK) r = fido_assert_set_up(assert, FIDO_OPT_TRUE);
  if (r == FIDO_OK) r = fido_dev_get_assert(dev, assert, nullptr);
  if (r == FIDO_OK && fido_assert_count(assert) == 1) {
    const quint32 counter = fido_assert_sigcount(assert, 0);
    out = QByteArray(1, char(fido_assert_flags(assert, 0)));
    // The counter goes out big-endian: 258 becomes 00 00 01 02. The signature covers the flags and
    // the counter, so both must be passed on unchanged.
    out.append(char(counter >> 24))
        .append(char(counter >> 16))
        .append(char(counter >> 8))
        .append(char(counter));
    out += bytes(fido_assert_sig_ptr(assert, 0), fido_assert_sig_len(assert, 0)) + status(kStatusOk);
  } else {
    out = status(r == FIDO_OK ? kStatusFailed : statusOf(r, started));
  }
  fido_assert_free(&assert);
  return out;
}

}  // namespace

// ---- HidKeySource

bool HidKeySource::attached() {
  initOnce();
  fido_dev_info_t* list = fido_dev_info_new(kManifestMax);
  size_t found = 0;
  const int r = fido_dev_info_manifest(list, kManifestMax, &found);
  fido_dev_info_free(&list, kManifestMax);
  return r == FIDO_OK && found > 0;
}

fido_dev_t* HidKeySource::open() {
  initOnce();
  fido_dev_info_t* list = fido_dev_info_new(kManifestMax);
  size_t found = 0;
  fido_dev_t* dev = nullptr;
  if (fido_dev_info_manifest(list, kManifestMax, &found) == FIDO_OK && found > 0) {
    // The path belongs to the list, so the list is freed only after the device has been opened.
    const char* path = fido_dev_info_path(fido_dev_info_ptr(list, 0));
    dev = fido_dev_new();
    // fido_dev_free also sets dev to null, which is what the caller gets when opening fails.
    if (fido_dev_open(dev, path) != FIDO_OK) fido_dev_free(&dev);
  }
  fido_dev_info_free(&list, kManifestMax);
  return dev;
}

// ---- UsbKeyHandler

UsbKeyHandler::UsbKeyHandler(UsbKeySource& source) : _source(source) {
  initOnce();
}

UsbKeyHandler::~UsbKeyHandler() {
  _close();
}

void UsbKeyHandler::_close() {
  if (!_dev) return;
  fido_dev_close(_dev);
  // Sets _dev to null as well, so isOpen() turns false and a second _close() returns at once.
  fido_dev_free(&_dev);
}

QByteArray UsbKeyHandler::exchange(fido_dev_t* dev, const QByteArray& apdu) {
  const std::optional<QByteArray> data = dataOf(apdu);
  if (!dev || !data) return status(kStatusFailed);
  const quint8 ins = quint8(apdu[1]);
  if (ins == kRegister) return registerKey(dev, *data);
  // 0x03 is U2F's "enforce user presence and sign"; other control bytes, check-only among them,
  // get kStatusFailed.
  if (ins == kAuthenticate && quint8(apdu[2]) == 0x03) return authenticate(dev, *data);
  return status(kStatusFailed);
}

// The parameters are taken by value because a coroutine outlives the call that started it.
QCoro::Task<QVariant> UsbKeyHandler::handle(QString method, QVariant args) {
  if (method == QLatin1String("attached")) {
    auto probing = QtConcurrent::run([this] { return _source.attached(); });
    const bool present = co_await probing;
    co_return QVariant(present);
  }
  if (method == QLatin1String("open")) {
    // Opening twice keeps the first handle and still answers true.
    if (_dev) co_return QVariant(true);
    fido_dev_t* dev = _source.open();
    if (!dev) co_return QVariant(false);
    // A key that also speaks CTAP2 would sign a different structure, from which no raw U2F reply
    // could be rebuilt.
    fido_dev_force_u2f(dev);
    fido_dev_set_timeout(dev, kDeviceTimeoutMs);
    _dev = dev;
    co_return QVariant(true);
  }
  if (method == QLatin1String("exchange")) {
    if (!_dev) throw PlatformException(QStringLiteral("closed"), QStringLiteral("the key is not open"));
    if (args.typeId() != QMetaType::QByteArray)
      throw PlatformException(QStringLiteral("bad argument"), QStringLiteral("an APDU is bytes"));
    if (_busy) throw PlatformException(QStringLiteral("busy"), QStringLiteral("an exchange is running"));
    // Set before the coroutine suspends, so a second exchange arriving while the worker runs is
    // turned away. The worker gets copies of the pointer and the bytes and touches no member.
    _busy = true;
    fido_dev_t* dev = _dev;
    const QByteArray apdu = args.toByteArray();
    auto running = QtConcurrent::run([dev, apdu] { return exchange(dev, apdu); });
    const QByteArray answer = co_await running;
    _busy = false;
    co_return QVariant(answer);
  }
  if (method == QLatin1String("close")) {
    // A close during an exchange waits for it: the worker still holds the device.
    if (!_busy) _close();
    co_return QVariant();
  }
  throw PlatformException(QStringLiteral("not implemented"), method);
}

void registerUsbKeyChannel(UsbKeyHandler& handler) {
  MethodChannel::setHandler(QString::fromLatin1(kUsbKeyChannel), [&handler](QString method, QVariant args) {
    return handler.handle(std::move(method), std::move(args));
  });
}

void unregisterUsbKeyChannel() {
  // The channel's lambda holds only a reference to the handler, so call this before the handler is
  // destroyed.
  MethodChannel::setHandler(QString::fromLatin1(kUsbKeyChannel), {});
}

}  // namespace lk::shell
