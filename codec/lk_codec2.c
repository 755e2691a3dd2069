#include "lk_codec2.h"

#include <codec2/codec2.h>
#include <string.h>

enum { kMode1200 = CODEC2_MODE_1200, kMaxFrameSamples = 640 };

int lk_c2_encode(const int16_t* pcm, int nSamples, uint8_t* out, int outCapBytes) {
  struct CODEC2* c2 = codec2_create(kMode1200);
  if (!c2) return -1;
  const int spf = codec2_samples_per_frame(c2);
  const int bpf = (codec2_bits_per_frame(c2) + 7) / 8;
  if (nSamples <= 0 || spf <= 0 || spf > kMaxFrameSamples) {
    codec2_destroy(c2);
    return 0;
  }
  short frame[kMaxFrameSamples];
  int written = 0;
  for (int start = 0; start < nSamples; start += spf) {
    if (written + bpf > outCapBytes) break;
    memset(frame, 0, sizeof frame);
    const int take = nSamples - start < spf ? nSamples - start : spf;
    memcpy(frame, pcm + start, (size_t)take * sizeof(short));
    codec2_encode(c2, out + written, frame);
    written += bpf;
  }
  codec2_destroy(c2);
  return written;
}

int lk_c2_decode(const uint8_t* bits, int nBytes, int16_t* out, int outCapSamples) {
  struct CODEC2* c2 = codec2_create(kMode1200);
  if (!c2) return -1;
  const int spf = codec2_samples_per_frame(c2);
  const int bpf = (codec2_bits_per_frame(c2) + 7) / 8;
  int samples = 0;
  if (bpf > 0) {
    for (int off = 0; off + bpf <= nBytes && samples + spf <= outCapSamples; off += bpf) {
      codec2_decode(c2, out + samples, bits + off);
      samples += spf;
    }
  }
  codec2_destroy(c2);
  return samples;
}
