// Stands in for lk_codec2 when no codec instance can be made: both exports refuse.
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int lk_c2_encode(const int16_t* pcm, int nSamples, uint8_t* out, int outCapBytes) {
  (void)pcm, (void)nSamples, (void)out, (void)outCapBytes;
  return -1;
}

EXPORT int lk_c2_decode(const uint8_t* bits, int nBytes, int16_t* out, int outCapSamples) {
  (void)bits, (void)nBytes, (void)out, (void)outCapSamples;
  return -1;
}
