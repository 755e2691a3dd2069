#pragma once
// Run-time binding to the two C exports of the lk_codec2 library (8 kHz
// 16-bit mono PCM <-> Codec 2 at 1200 bit/s). App never links libcodec2: each
// export is looked up by name the first time it is needed and kept.

#include <QByteArray>
#include <QLibrary>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace lk {

// A missing library or export, or a refusal by the codec ("codec2").
class Codec2Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Codec2 {
 public:
  static constexpr int kFrameSamples = 320;
  static constexpr int kFrameBytes = 6;

  // Looks in the libraries named by codec2SearchPaths().
  Codec2();
  // Looks only in the given files or library names, in order.
  explicit Codec2(QStringList candidates);
  Codec2(const Codec2&) = delete;
  Codec2& operator=(const Codec2&) = delete;

  // The binding the app uses for the rest of the run.
  static Codec2& shared();

  // Encodes whole 40 ms frames, the last one padded with silence. Empty input
  // gives empty output without touching the library.
  QByteArray encode(const int16_t* pcm, qsizetype n);
  QByteArray encode(const QVector<int16_t>& pcm) { return encode(pcm.constData(), pcm.size()); }

  // Decodes every whole 6-byte frame; a shorter tail carries nothing.
  QVector<int16_t> decode(const QByteArray& bits);

  // LK_CODEC2_PATH when set (and then only it), else liblk_codec2.so next to
  // the application, else "lk_codec2" through the loader's search path.
  static QStringList codec2SearchPaths();

 private:
  using EncodeFn = int (*)(const int16_t*, int, uint8_t*, int);
  using DecodeFn = int (*)(const uint8_t*, int, int16_t*, int);

  QFunctionPointer resolve(const char* symbol);

  QStringList _candidates;
  QLibrary _library;
  std::mutex _mutex;
  EncodeFn _encode = nullptr;
  DecodeFn _decode = nullptr;
};

}  // namespace lk
