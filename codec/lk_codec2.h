// lk_codec2: 8 kHz 16-bit mono PCM <-> Codec 2 at 1200 bit/s (320 samples, 6 bytes a frame).
// The caller owns every buffer; no state survives a call. libcodec2 itself draws
// the phases of unvoiced frames from one process-wide random sequence, so the
// same bytes may decode to slightly different samples from call to call.
#ifndef LK_CODEC2_H
#define LK_CODEC2_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LK_C2_EXPORT __attribute__((visibility("default")))

// Returns the bytes written to out, or -1 when no codec instance can be made.
LK_C2_EXPORT int lk_c2_encode(const int16_t* pcm, int nSamples, uint8_t* out, int outCapBytes);

// Returns the samples written to out, or -1 when no codec instance can be made.
LK_C2_EXPORT int lk_c2_decode(const uint8_t* bits, int nBytes, int16_t* out, int outCapSamples);

#ifdef __cplusplus
}
#endif

#endif
