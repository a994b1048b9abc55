#!/usr/bin/env python3
"""Where a WAV file is loud and at what pitch, read with Python's own wave
module: prints "loud FIRST LAST HZ PEAK" in seconds and hertz (the pitch from
the rising zero crossings of the loud span's left channel), or "quiet".
Usage: wav_tone.py FILE.wav [THRESHOLD]"""
import struct
import sys
import wave


def main():
    threshold = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    with wave.open(sys.argv[1]) as w:
        channels, rate, frames = w.getnchannels(), w.getframerate(), w.getnframes()
        if w.getsampwidth() != 2:
            print("not 16-bit")
            return 1
        data = struct.unpack("<%dh" % (frames * channels), w.readframes(frames))
    left = data[0::channels]
    loud = [i for i, v in enumerate(left) if abs(v) > threshold]
    if not loud:
        print("quiet")
        return 0
    span = left[loud[0]:loud[-1] + 1]
    rising = sum(1 for a, b in zip(span, span[1:]) if a < 0 <= b)
    print("loud %.3f %.3f %.1f %d" % (loud[0] / rate, loud[-1] / rate, rising * rate / len(span),
                                       max(abs(v) for v in span)))
    return 0


sys.exit(main())
