/*
 * Holds the table of shell plug-ins and starts them one after another. registerPlugins walks the
 * table from shellPlugins, calls an entry's start and then notes its key, so table order is both
 * the start order and the order of the returned list. The entries share one start function that
 * does nothing, so a run's only result is that list of keys.
 */
#include "plugins.h"

#include <QDebug>

namespace lk::shell {

namespace {

// A real function and not an empty std::function: registerPlugins calls start without testing it,
// and calling an empty one throws std::bad_function_call.
void nothingToSetUp() {}

}  // namespace

const std::vector<ShellPlugin>& shellPlugins() {
  // Built on the first call and kept until the program ends, so references to it stay valid.
  static const std::vector<ShellPlugin> plugins{
      {"deep_links", "incoming larkspur: links", nothingToSetUp},
      {"audio_session", "audio session configuration (Qt Multimedia, GStreamer)", nothingToSetUp},
      {"camera_capture", "camera capture (Qt Multimedia)", nothingToSetUp},
      {"native_crypto", "native cryptography (OpenSSL, libsodium)", nothingToSetUp},
      {"file_picker", "open and save dialogs (Qt file dialogs)", nothingToSetUp},
      {"local_notifications", "local notifications (freedesktop notifications)", nothingToSetUp},
      {"secure_storage", "keychain-backed secure storage (Secret Service)", nothingToSetUp},
      {"webrtc", "WebRTC (GStreamer webrtcbin)", nothingToSetUp},
      {"geolocation", "geolocation (Qt Positioning)", nothingToSetUp},
      {"audio_player", "audio player (Qt Multimedia)", nothingToSetUp},
      {"local_auth", "device-owner authentication (none on this desktop)", nothingToSetUp},
      {"barcode_scanner", "barcode and QR scanner (zxing-cpp)", nothingToSetUp},
      {"photo_library", "photo library (pictures folder)", nothingToSetUp},
      {"audio_recorder", "audio recorder (Qt Multimedia)", nothingToSetUp},
      {"share_sheet", "share sheet (the desktop's URL handler)", nothingToSetUp},
      {"key_value_prefs", "key-value preferences (JSON file)", nothingToSetUp},
      {"bluetooth_le", "Bluetooth LE (Qt Bluetooth)", nothingToSetUp},
      {"url_launcher", "URL launcher (QDesktopServices)", nothingToSetUp},
      {"video_player", "video player (Qt Multimedia)", nothingToSetUp},
  };
  return plugins;
}

QStringList registerPlugins() {
  QStringList started;
  for (const auto& plugin : shellPlugins()) {
    plugin.start();
    started << plugin.key;
  }
  return started;
}

}  // namespace lk::shell
