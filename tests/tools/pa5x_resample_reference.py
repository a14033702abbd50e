#!/usr/bin/python3
"""Writes tests/formats/tx16wx/pa5x_resample_reference.inc: the Pa5X resampler
(127-tap Kaiser-windowed sinc low-pass in front of a downward rate change,
edges extended by repeating the first and last frames, then linear
interpolation from the first to the last frame) computed with numpy, for the
C++ test to compare against. Run once; the output is committed."""
import os
import numpy as np

TARGET = 44100
TAPS, CENTRE, BETA = 127, 63, 8.0


def taps(rate):
    c = 0.45 * TARGET / rate
    n = np.arange(TAPS) - CENTRE
    h = 2.0 * c * np.sinc(2.0 * c * n) * np.kaiser(TAPS, BETA)
    return h / h.sum()


def resample(x, rate):
    frames = x.shape[0]
    if rate > TARGET:
        h = taps(rate)
        padded = np.pad(x, ((CENTRE, CENTRE), (0, 0)), mode="edge")
        x = np.stack([np.convolve(padded[:, c], h, mode="valid") for c in range(x.shape[1])], axis=1)
    m = max(1, int(np.round((frames / rate) * TARGET)))  # numpy rounds halves to even
    positions = np.linspace(0.0, frames - 1, m)
    return np.stack([np.interp(positions, np.arange(frames), x[:, c]) for c in range(x.shape[1])], axis=1)


def signal(frames, channels):
    return np.array([[((f * 37 + c * 11) % 101) / 100.0 - 0.5 for c in range(channels)] for f in range(frames)])


CASES = [("Stereo96k", 96000.0, 200, 2), ("Mono48k", 48000.0, 150, 1), ("Mono22k", 22050.0, 40, 1)]

lines = ["// Written by tests/tools/pa5x_resample_reference.py (numpy); do not edit.",
         "// Inputs are signal(frames, channels) of that script: ((f * 37 + c * 11) % 101) / 100 - 0.5."]
for name, rate, frames, channels in CASES:
    y = resample(signal(frames, channels), rate)
    values = ", ".join(repr(float(v)) for v in y.reshape(-1))
    lines.append(f"constexpr double k{name}Rate = {rate!r};")
    lines.append(f"constexpr std::size_t k{name}Frames = {frames}, k{name}Channels = {channels}, "
                 f"k{name}OutFrames = {y.shape[0]};")
    lines.append(f"constexpr double k{name}[] = {{{values}}};")
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "formats", "tx16wx",
                   "pa5x_resample_reference.inc")
with open(out, "w") as f:
    f.write("\n".join(lines) + "\n")
