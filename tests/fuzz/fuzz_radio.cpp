// Radio frames from the air and from the radio: the first byte picks the
// reader, the rest is the frame. No reader may crash or read out of bounds.

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "communities/radio_seal.h"
#include "radio/radio_meshcore.h"
#include "radio/talv_wire.h"

using namespace lk;

namespace {

const TalvPack& pack() {
  static const TalvPack p = TalvWire::pack(QByteArray(32, '\x5a'));
  return p;
}

crypto::Key32 sessionKey() {
  crypto::Key32 k{};
  k.fill(0x33);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const QByteArrayView frame(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
  switch (data[0] % 9) {
    case 0:
      (void)MeshCoreWire::channel(frame);
      break;
    case 1:
      (void)MeshCoreWire::heard(frame);
      break;
    case 2: {
      // A run of pieces, each led by its length.
      MeshCorePieces pieces;
      qsizetype at = 0;
      while (at < frame.size()) {
        const qsizetype n = qsizetype(uint8_t(frame[at])) % 200;
        ++at;
        (void)pieces.add(frame.sliced(at, std::min(n, frame.size() - at)));
        at += n;
      }
      break;
    }
    case 3:
      (void)TalvWire::unseal(sessionKey(), frame);
      break;
    case 4:
      (void)TalvWire::open(pack(), frame);
      break;
    case 5:
      if (frame.size() >= TalvWire::kHeader)
        (void)TalvWire::text(pack(), frame.first(TalvWire::kHeader), frame.sliced(TalvWire::kHeader));
      break;
    case 6:
      (void)TalvWire::invite(QString::fromUtf8(frame));
      break;
    case 7:
      (void)RadioSeal::parse(frame);
      (void)RadioSeal::parsePhoto(frame);
      (void)RadioSeal::parseVoice(frame);
      break;
    case 8: {
      // A run of parts, each led by its length and its 20-byte header.
      TalvAssembler parts;
      qsizetype at = 0;
      while (at + 1 + TalvWire::kHeader <= frame.size()) {
        const qsizetype n = qsizetype(uint8_t(frame[at])) % 240;
        const QByteArray header = frame.sliced(at + 1, TalvWire::kHeader).toByteArray();
        at += 1 + TalvWire::kHeader;
        const QByteArray part = frame.sliced(at, std::min(n, frame.size() - at)).toByteArray();
        (void)parts.add(header, part);
        at += n;
      }
      break;
    }
  }
  return 0;
}
