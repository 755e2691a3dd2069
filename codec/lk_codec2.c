/*
 * Wraps libcodec2's 1200 bit/s mode in two one-shot calls, one for each direction. Both create
 * their own codec instance, walk the input in whole frames and destroy the instance before
 * returning.
 */
#include "lk_codec2.h"

#include <codec2/codec2.h>
#include <string.h>

enum { kMode1200 = CODEC2_MODE_1200, kMaxFrameSamples = 640 };

// Counts are compared as "room left" so that sizes near INT_MAX cannot overflow.

int lk_c2_encode(const int16_t* pcm, int nSamples, uint8_t* out, int outCapBytes) {
  struct CODEC2* c2 = codec2_create(kMode1200);
  if (!c2) return -1;
  const int spf = codec2_samples_per_frame(c2);
  const int bpf = (codec2_bits_per_frame(c2) + 7) / 8;
  // A frame above kMaxFrameSamples would overrun the stack buffer below.
  if (nSamples <= 0 || spf <= 0 || spf > kMaxFrameSamples || bpf <= 0) {
    codec2_destroy(c2);
    return 0;
  }
  short frame[kMaxFrameSamples];
  int written = 0;
  int start = 0;
  for (;;) {
    if (outCapBytes - written < bpf) break;
    const int left = nSamples - start;
    const int take = left < spf ? left : spf;
    // Zeroing first pads a short last frame with silence: 700 samples at 320 a frame are taken as
    // 320, 320 and 60.
    memset(frame, 0, sizeof frame);
    memcpy(frame, pcm + start, (size_t)take * sizeof(short));
    codec2_encode(c2, out + written, frame);
    written += bpf;
    if (left <= spf) break;
    start += spf;
  }
  codec2_destroy(c2);
  return written;
}

int lk_c2_decode(const uint8_t* bits, int nBytes, int16_t* out, int outCapSamples) {
  struct CODEC2* c2 = codec2_create(kMode1200);
  if (!c2) return -1;
  const int spf = codec2_samples_per_frame(c2);
  const int bpf = codec2_bytes_per_frame(c2);
  int samples = 0;
  if (spf > 0 && bpf > 0) {
    // Trailing bytes short of a frame are ignored: 13 bytes at 6 a frame decode as two.
    for (int off = 0; nBytes - off >= bpf && outCapSamples - samples >= spf; off += bpf) {
      codec2_decode(c2, out + samples, bits + off);
      samples += spf;
    }
  }
  codec2_destroy(c2);
  return samples;
}
