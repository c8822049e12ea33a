"""Analyse a recording of one hit, render variations of it, and compare their spectrograms.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/variations.py tests/data/Cowbell-Med.wav out/

The recording may be any format soundfile reads (WAV, FLAC, Ogg, ...). Writes
one 32-bit float WAV file per variation into the output folder, so a
variation louder than full scale is kept as rendered (its peak is printed,
with a note when it passes 0 dBFS), and, when matplotlib is installed,
spectrograms.png with the recording beside the variations.
"""
import os
import sys

import numpy
import soundfile

import qobonkel


def read_mono(path):
    """A recording of any format soundfile reads, as mono float samples and its rate."""
    samples, rate = soundfile.read(path, dtype="float32", always_2d=True)
    return samples.mean(axis=1), rate


def write_wav(path, samples, rate=qobonkel.SAMPLE_RATE):
    """Float WAV: nothing is clipped; a peak above full scale is reported, not hidden."""
    soundfile.write(path, samples, rate, subtype="FLOAT")
    peak = numpy.abs(samples).max() if samples.size else 0.0
    if peak > 1.0:
        print(f"  note: {os.path.basename(path)} peaks at {20 * numpy.log10(peak):+.1f} dBFS, above full scale "
              "(kept as rendered in float; lower output_level to play it on fixed-point gear)")


def spectrogram(samples, rate, size=1024, hop=256):
    window = numpy.hanning(size)
    frames = [samples[i:i + size] * window for i in range(0, max(1, samples.size - size), hop)]
    return 20 * numpy.log10(numpy.abs(numpy.fft.rfft(frames, axis=1)).T + 1e-9)


def main(recording_path, output_dir):
    os.makedirs(output_dir, exist_ok=True)

    # 1. Analyse the recording into an analysis file, and look inside it.
    recording, rate = read_mono(recording_path)
    analysis = qobonkel.analyze(recording, sample_rate=rate)
    info = analysis.info()
    print(f"{recording_path}: {info['mode_count']} modes, {info['section_count']} body-filter sections, "
          f"strongest mode {analysis.modes()[0]['frequency']:.1f} Hz")
    analysis.save(os.path.join(output_dir, "analysis.bonk"))

    # 2. Render variations: the same object struck harder, softer, nearer the edge, rougher.
    variations = {
        "as recorded": {},
        "soft": dict(force=0.3),
        "heavy": dict(weight=1.6),
        "edge": dict(strike_point=0.8),
        "coarse": dict(coarseness=0.7),
    }
    rendered = {}
    for name, params in variations.items():
        samples = qobonkel.Sound([analysis], **params).render()
        rendered[name] = samples
        write_wav(os.path.join(output_dir, name.replace(" ", "-") + ".wav"), samples)
        peak = 20 * numpy.log10(numpy.abs(samples).max() + 1e-12)
        print(f"  {name:12s} {samples.size / qobonkel.SAMPLE_RATE:.3f} s, peak {peak:6.1f} dBFS")

    # 3. A roll of randomised hits, and the hits the plug-in played.
    # Force varies from 0.6 up to 1, where the plug-in stops: the range ends there.
    roll = qobonkel.Sound([analysis], loop_count=6, loop_interval=0.12, force=0.6, force_random=0.4,
                          strike_point_random=0.5, seed=3)
    write_wav(os.path.join(output_dir, "roll.wav"), roll.render())
    for hit in roll.hits:
        print(f"  roll hit at {hit.time:.3f} s: force {hit.force:.3f}, strike point {hit.strike_point:.3f}")

    # 4. Spectrograms, when matplotlib is there.
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no spectrograms")
        return
    panels = [("recording", recording, rate)] + [(n, s, qobonkel.SAMPLE_RATE) for n, s in rendered.items()]
    figure, axes = plt.subplots(1, len(panels), figsize=(3 * len(panels), 3.5), sharey=True)
    for axis, (name, samples, r) in zip(axes, panels):
        image = spectrogram(samples, r)
        axis.imshow(image, origin="lower", aspect="auto", vmin=image.max() - 90, vmax=image.max(),
                    extent=[0, samples.size / r, 0, r / 2])
        axis.set_title(name)
        axis.set_xlabel("s")
        axis.set_ylim(0, 12000)
    axes[0].set_ylabel("Hz")
    figure.tight_layout()
    figure.savefig(os.path.join(output_dir, "spectrograms.png"), dpi=80)
    print("wrote", os.path.join(output_dir, "spectrograms.png"))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
