#pragma once
// The engines libraries: code that pulls large libraries the start does not
// need lives in modules next to App, each loaded on the first call that needs
// it: liblk_engines.so (libheif and its decoders, libqrencode, ZXing and
// rlottie), liblk_gst.so (the GStreamer call engine, voice recorder and voice
// player, with GStreamer's libraries), liblk_devices.so (the Bluetooth
// central on Qt Bluetooth and the position source on Qt Positioning) and
// liblk_media.so (what uses Qt Multimedia or libpulse: the video player, the
// camera, short sounds, the length probe and the sound server's device watch).

#include <QFunctionPointer>
#include <QList>

#include <cstddef>
#include <memory>

class QByteArray;
class QImage;
class QString;

namespace lk::engines {

enum class Module { engines, gst, devices, media };

// An export of a module, loading it on first use; nullptr (with one warning in
// the log) when the module or the export is missing. Thread-safe.
QFunctionPointer resolve(const char* symbol, Module from = Module::engines);

template <typename Fn>
Fn* function(const char* symbol, Module from = Module::engines) {
  return reinterpret_cast<Fn*>(resolve(symbol, from));
}

// Runs a maker export, which takes args and then where to put what it made;
// missing() stands in when the export is missing or made nothing.
template <class T, class Make, class Missing, class... Args>
std::unique_ptr<T> makeOr(Make* make, Missing missing, Args... args) {
  std::unique_ptr<T> made;
  if (make) make(args..., &made);
  if (!made) made = missing();
  return made;
}

// The QR and Lottie exports of liblk_engines.so (base/codes_engine.cpp).
// lk_qr_encode: the symbol's width (0 when the bytes do not fit) and its
// modules, true for dark, row by row; level 0..3 is L, M, Q, H.
using QrEncode = int(const QByteArray& bytes, int level, QList<bool>* dark);
// lk_qr_read: the texts of the codes in an 8-bit grey picture, in the reader's order.
using QrRead = QList<QString>(const QImage& gray);
// lk_lottie_load: an animation of a Lottie document, or nullptr; freed by lk_lottie_free.
using LottieLoad = void*(const QByteArray& json);
struct LottieInfo {
  double frameRate = 0;
  size_t totalFrames = 0;
  double duration = 0;  // seconds
  size_t width = 0;
  size_t height = 0;
};
using LottieInfoOf = void(const void* animation, LottieInfo* info);
// lk_lottie_render: the frame into a premultiplied ARGB32 image of the wanted size.
using LottieRender = void(void* animation, size_t frame, QImage* image);
using LottieFree = void(void* animation);

}  // namespace lk::engines
