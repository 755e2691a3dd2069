// Sticker documents as a peer sends them: gzip or plain Lottie JSON. The
// bounds and the work count decide before rlottie sees a document; what they
// pass is loaded and one frame drawn under the frame's memory budget.

#include <QByteArray>
#include <QSize>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "stickers/tgs_view.h"

using namespace lk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  const auto json = tgs_view::unpack(bytes);
  if (!json) return 0;
  if (json->size() > tgs_view::kMaxInflated) std::abort();
  if (tgs_view::inspect(*json) != tgs_view::Verdict::fine) return 0;
  const double work = tgs_view::drawnShapes(*json);
  const TgsResult composition = tgs_view::decode(bytes);
  // What the count refuses never reaches rlottie.
  if (!(work <= tgs_view::kMaxDrawnShapes) && composition) std::abort();
  if (composition) (void)composition->render(0.5, QSize(64, 64));
  return 0;
}
