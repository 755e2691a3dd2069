#include "base/audio_length.h"

#include <QFileInfo>

#include "base/engines.h"

namespace lk::audio_length {

// The probe lives in liblk_gst.so (base/audio_length_gst.cpp), loaded on the first one.
QCoro::Task<qint64> of(QString path) {
  if (!QFileInfo(path).isFile()) co_return 0;
  static auto* probe =
      engines::function<QCoro::Task<qint64>(QString)>("lk_gst_audio_length", engines::Module::gst);
  if (!probe) co_return 0;
  co_return co_await probe(std::move(path));
}

}  // namespace lk::audio_length
