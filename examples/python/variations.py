"""Analyse a recording of one hit, render variations of it, and compare their spectrograms.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/variations.py tests/data/Cowbell-Med.wav out/

Writes one WAV file per variation into the output folder and, when matplotlib
is installed, spectrograms.png with the recording beside the variations.
"""
import os
import sys
import wave

import numpy

import qobonkel


def read_mono_wav(path):
    """A 16-bit PCM WAV file as float samples and its rate (the module's analyze reads any format)."""
    with wave.open(path) as w:
        frames = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(numpy.float32) / 32768.0
        return frames.reshape(-1, w.getnchannels()).mean(axis=1), w.getframerate()


def write_wav(path, samples, rate=qobonkel.SAMPLE_RATE):
    pcm = (numpy.clip(samples, -1.0, 1.0) * 32767.0).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def spectrogram(samples, rate, size=1024, hop=256):
    window = numpy.hanning(size)
    frames = [samples[i:i + size] * window for i in range(0, max(1, samples.size - size), hop)]
    return 20 * numpy.log10(numpy.abs(numpy.fft.rfft(frames, axis=1)).T + 1e-9)


def main(recording_path, output_dir):
    os.makedirs(output_dir, exist_ok=True)

    # 1. Analyse the recording into an analysis file, and look inside it.
    analysis = qobonkel.analyze(recording_path)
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
    roll = qobonkel.Sound([analysis], loop_count=6, loop_interval=0.12, force_random=0.4, strike_point_random=0.5,
                          seed=3)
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
    recording, rate = read_mono_wav(recording_path)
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
