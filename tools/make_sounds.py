#!/usr/bin/env python3
"""Writes the message sounds into assets/sounds/: short, clean tones.

Run from the repository root: python3 tools/make_sounds.py
The output is deterministic, so the committed files only change when this does.
"""

import math
import os
import struct
import wave

RATE = 22050
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "sounds")


def note(freq, length, start=0.0, gain=0.5, decay=18.0, partials=((1, 1.0),), attack=0.004):
    """One struck tone: a few partials under a fast attack and exponential decay."""
    return (freq, length, start, gain, decay, partials, attack)


def render(notes, total):
    n = int(total * RATE)
    buf = [0.0] * n
    for freq, length, start, gain, decay, partials, attack in notes:
        first = int(start * RATE)
        count = int(length * RATE)
        for i in range(count):
            j = first + i
            if j >= n:
                break
            t = i / RATE
            env = min(1.0, t / attack) * math.exp(-decay * t)
            # A short fade at the note's end keeps it click-free.
            tail = min(1.0, (length - t) / 0.01)
            s = sum(a * math.sin(2 * math.pi * freq * k * t) for k, a in partials)
            buf[j] += gain * env * tail * s
    peak = max(1e-9, max(abs(x) for x in buf))
    scale = min(1.0, 0.8 / peak)
    return [x * scale for x in buf]


def write(name, samples):
    path = os.path.join(OUT, name + ".wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, x)) * 32767)) for x in samples))


BELL = ((1, 1.0), (2.76, 0.35), (5.4, 0.12))
WARM = ((1, 1.0), (2, 0.25), (3, 0.08))
PURE = ((1, 1.0),)

SOUNDS = {
    # received: a rising pair in each style
    "msg_recv_soft": ([note(660, 0.16, 0.0, 0.5, 16, WARM), note(880, 0.2, 0.07, 0.45, 14, WARM)], 0.3),
    "msg_recv_classic": ([note(988, 0.12, 0.0, 0.5, 20, WARM), note(1319, 0.18, 0.09, 0.5, 16, WARM)], 0.3),
    "msg_recv_crystal": ([note(1568, 0.3, 0.0, 0.45, 11, BELL), note(2093, 0.3, 0.06, 0.35, 11, BELL)], 0.38),
    "msg_recv_minimal": ([note(1047, 0.09, 0.0, 0.5, 30, PURE)], 0.12),
    # sent: a quick falling blip
    "msg_send_soft": ([note(784, 0.1, 0.0, 0.45, 28, WARM), note(587, 0.1, 0.04, 0.3, 30, WARM)], 0.16),
    "msg_send_classic": ([note(1175, 0.08, 0.0, 0.5, 30, WARM), note(880, 0.1, 0.05, 0.4, 28, WARM)], 0.16),
    "msg_send_crystal": ([note(2349, 0.18, 0.0, 0.4, 18, BELL)], 0.2),
    "msg_send_minimal": ([note(1397, 0.06, 0.0, 0.45, 45, PURE)], 0.08),
    "msg_group": ([note(740, 0.12, 0.0, 0.5, 18, WARM), note(740, 0.12, 0.1, 0.45, 18, WARM),
                   note(988, 0.18, 0.2, 0.45, 14, WARM)], 0.4),
    "msg_mention": ([note(1175, 0.14, 0.0, 0.5, 14, BELL), note(1480, 0.14, 0.08, 0.5, 14, BELL),
                     note(1760, 0.22, 0.16, 0.5, 11, BELL)], 0.42),
    "msg_error": ([note(330, 0.14, 0.0, 0.5, 12, WARM), note(247, 0.2, 0.12, 0.5, 10, WARM)], 0.34),
    "msg_error_soft": ([note(392, 0.14, 0.0, 0.4, 16, PURE), note(330, 0.16, 0.1, 0.35, 16, PURE)], 0.28),
    "mesh_on": ([note(523, 0.1, 0.0, 0.45, 18, PURE), note(659, 0.1, 0.07, 0.45, 18, PURE),
                 note(784, 0.16, 0.14, 0.45, 14, PURE)], 0.32),
    "mesh_off": ([note(784, 0.1, 0.0, 0.45, 18, PURE), note(659, 0.1, 0.07, 0.45, 18, PURE),
                  note(523, 0.16, 0.14, 0.45, 14, PURE)], 0.32),
    "mesh_relay": ([note(1760, 0.05, 0.0, 0.35, 50, PURE)], 0.06),
    "mesh_peer": ([note(880, 0.12, 0.0, 0.45, 16, BELL), note(1320, 0.18, 0.08, 0.4, 13, BELL)], 0.28),
}

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, (notes, total) in SOUNDS.items():
        write(name, render(notes, total))
    print("wrote", len(SOUNDS), "sounds to", os.path.normpath(OUT))
