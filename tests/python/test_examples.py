"""The example script as a user runs it: any recording format soundfile reads, nothing clipped silently."""
import os
import subprocess
import sys

import numpy
import pytest


def test_variations_reads_flac_and_keeps_peaks_above_full_scale(tmp_path, source_dir):
    soundfile = pytest.importorskip("soundfile")
    samples, rate = soundfile.read(os.path.join(source_dir, "tests", "data", "Cowbell-Med.wav"))
    recording = tmp_path / "cowbell.flac"
    soundfile.write(str(recording), samples, rate)
    run = subprocess.run([sys.executable, "-W", "error", os.path.join(source_dir, "examples", "python", "variations.py"),
                          str(recording), str(tmp_path / "out")], capture_output=True, text=True,
                         env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    peaks = {}
    for name in ("as-recorded", "soft", "heavy", "edge", "coarse", "roll"):
        info = soundfile.info(str(tmp_path / "out" / (name + ".wav")))
        assert info.subtype == "FLOAT", name
        peaks[name] = numpy.abs(soundfile.read(str(tmp_path / "out" / (name + ".wav")))[0]).max()
    # The coarse render passes full scale: kept as rendered and said.
    loud = [name for name, peak in peaks.items() if peak > 1.0]
    assert loud, peaks
    for name in loud:
        assert f"{name}.wav peaks at" in run.stdout
