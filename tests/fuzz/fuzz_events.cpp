// The event socket's frames: JSON text handed to the signed-in state's event
// handler, as a server or anyone on the path could send it. A malformed event
// fails as a whole; nothing may crash or read out of bounds.

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "base/clock.h"
#include "base/keychain.h"
#include "common/fake_keychain.h"
#include "core/api.h"
#include "core/state.h"
#include "core/state_peer.h"

using namespace lk;

namespace {

lk::test::FakeKeychain* keys = nullptr;
ManualClock* manual = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lk-no-bus");
  static QApplication app(*argc, *argv);
  keys = new lk::test::FakeKeychain;
  manual = new ManualClock;
  keychain::install(keys);
  clock::install(manual);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QJsonDocument doc =
      QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
  if (!doc.isObject()) return 0;
  {
    AppState state;
    // Signed in on a server nobody answers at: the handlers' own requests fail at once.
    const QString server = QStringLiteral("http://127.0.0.1:9");
    User me;
    me.id = 1;
    me.login = QStringLiteral("alice");
    state.account = Account{server, QStringLiteral("t"), me, QStringLiteral("Fuzz")};
    state.api = std::make_shared<Api>(server, QStringLiteral("t"));
    state.locked = false;
    try {
      lk::test::StatePeer::handleEvent(state, doc.object());
    } catch (const std::exception&) {
      // A malformed event is refused whole.
    }
    QCoreApplication::processEvents();
  }
  QCoreApplication::processEvents();
  return 0;
}
