#pragma once
// The shell's side of "larkspur/usbkey" over libfido2: a USB security key in
// U2F mode answers the app's raw register and authenticate APDUs. libfido2
// speaks CTAPHID to the key and loops on "touch needed" itself; the answer is
// the raw U2F reply rebuilt from its results, with the ISO 7816 status.

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <memory>

#include <qcoro/qcorotask.h>

typedef struct fido_dev fido_dev_t;

namespace lk::shell {

inline constexpr auto kUsbKeyChannel = "larkspur/usbkey";
// How long one exchange lets libfido2 wait on the key: the app asks again
// every 250 ms while the key wants a touch.
inline constexpr int kDeviceTimeoutMs = 250;
inline constexpr quint16 kStatusOk = 0x9000;
inline constexpr quint16 kStatusTouch = 0x6985;
inline constexpr quint16 kStatusForeign = 0x6A80;
inline constexpr quint16 kStatusFailed = 0x6F00;

// Where the handler finds keys: the HID devices, or (in tests) a device
// spoken to through libfido2's I/O hooks.
class UsbKeySource {
 public:
  virtual ~UsbKeySource() = default;
  // Whether a key is plugged in.
  virtual bool attached() = 0;
  // A new handle to the first key, opened; nullptr when none opens.
  virtual fido_dev_t* open() = 0;
};

// The USB HID keys that fido_dev_info_manifest lists.
class HidKeySource : public UsbKeySource {
 public:
  bool attached() override;
  fido_dev_t* open() override;
};

class UsbKeyHandler {
 public:
  explicit UsbKeyHandler(UsbKeySource& source);
  ~UsbKeyHandler();
  UsbKeyHandler(const UsbKeyHandler&) = delete;
  UsbKeyHandler& operator=(const UsbKeyHandler&) = delete;

  // "attached", "open", "exchange" (APDU bytes → answer bytes) and "close".
  QCoro::Task<QVariant> handle(QString method, QVariant args);
  bool isOpen() const { return _dev != nullptr; }

  // One extended-length APDU carried out on an open key (blocking: run it on
  // a worker). Register and authenticate only; anything else fails.
  static QByteArray exchange(fido_dev_t* dev, const QByteArray& apdu);

 private:
  void _close();

  UsbKeySource& _source;
  fido_dev_t* _dev = nullptr;
  bool _busy = false;
};

// Registers the handler (which must outlive the registration) on the channel.
void registerUsbKeyChannel(UsbKeyHandler& handler);
void unregisterUsbKeyChannel();

}  // namespace lk::shell
