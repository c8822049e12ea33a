#!/usr/bin/python3
"""Renders the spectrogram pairs of docs/SOUND-DESIGN.md with bonkel itself.

Usage: sound-design-figures.py BONKEL DEMO_DIR OUT_DIR

For each parameter, two renders of the same demo files that differ only in
that parameter, drawn side by side (left: the low value, right: the high
value): time runs to the right over 0.6 s, frequency upwards from 0 to
12 kHz, level from -90 dB (black) to 0 dB (white) through blue, red and
yellow. Each pair is one PNG in OUT_DIR; a stamp file marks completion.
"""
import os
import struct
import subprocess
import sys
import tempfile
import wave
import zlib

import numpy as np

RATE = 48000
SECONDS = 0.6
TOP_HZ = 12000.0
FRAME = 1024
HOP = 128
HEIGHT = 192
GAP = 8

# name, the files, the option, low value, high value, other options
PAIRS = [
    ("weight", ["metal-1"], "--weight", "0.5", "1.8", []),
    ("force", ["metal-1"], "--force", "0.15", "1", []),
    ("strike-point", ["glass-1"], "--strike-point", "0", "0.9", []),
    ("coarseness", ["metal-2"], "--coarseness", "0", "0.9", []),
    ("cross", ["wood-1", "metal-1"], "--resonator-index", "0", "1",
     ["--exciter-select", "fixed", "--exciter-index", "0", "--resonator-select", "fixed"]),
]


def render(bonkel, demo, files, extra, path):
    args = [bonkel, "render", "-q", "--format", "16", "--output-level", "-6", "-o", path]
    args += [os.path.join(demo, f + ".bonk") for f in files] + extra
    subprocess.run(args, check=True)
    with wave.open(path, "rb") as w:
        raw = w.readframes(w.getnframes())
    samples = np.frombuffer(raw, dtype="<i2").astype(np.float64) / 32768.0
    out = np.zeros(int(SECONDS * RATE))
    out[: min(len(out), len(samples))] = samples[: len(out)]
    return out


def spectrogram(samples):
    window = np.hanning(FRAME)
    padded = np.concatenate([np.zeros(FRAME // 2), samples, np.zeros(FRAME)])
    columns = []
    for start in range(0, len(samples), HOP):
        spectrum = np.abs(np.fft.rfft(padded[start:start + FRAME] * window)) / (FRAME / 4)
        columns.append(spectrum)
    s = np.array(columns).T  # bins x frames
    bins = int(TOP_HZ / RATE * FRAME)
    s = s[:bins]
    rows = np.linspace(0, bins - 1, HEIGHT)
    s = np.array([s[int(r)] for r in rows])[::-1]  # low frequencies at the bottom
    db = 20 * np.log10(np.maximum(s, 1e-9))
    return np.clip((db + 90.0) / 90.0, 0.0, 1.0)


def colours(level):
    # black -> blue -> red -> yellow -> white
    stops = np.array([[0, 0, 0], [20, 30, 140], [200, 30, 40], [250, 200, 40], [255, 255, 255]], float)
    x = level * (len(stops) - 1)
    i = np.minimum(x.astype(int), len(stops) - 2)
    f = (x - i)[..., None]
    return (stops[i] * (1 - f) + stops[i + 1] * f).astype(np.uint8)


def write_png(path, rgb):
    height, width, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[y].tobytes() for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    bonkel, demo, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, files, option, low, high, extra in PAIRS:
            images = []
            for value in (low, high):
                samples = render(bonkel, demo, files, extra + [option, value], os.path.join(tmp, "x.wav"))
                images.append(colours(spectrogram(samples)))
            gap = np.full((HEIGHT, GAP, 3), 255, np.uint8)
            write_png(os.path.join(out, name + ".png"), np.concatenate([images[0], gap, images[1]], axis=1))
    open(os.path.join(out, "stamp"), "w").close()


if __name__ == "__main__":
    main()
