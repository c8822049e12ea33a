"""Analysis files from Python: analyze a recording and play it back, load/save, numpy views, make."""
import json
import os
import subprocess
import warnings

import numpy
import pytest

import qobonkel
from conftest import read_wav


def band_levels(samples, rate, edges):
    """Energy per frequency band in dB, from one FFT of the whole signal."""
    spectrum = numpy.abs(numpy.fft.rfft(samples)) ** 2
    freqs = numpy.fft.rfftfreq(samples.size, 1.0 / rate)
    levels = [spectrum[(freqs >= lo) & (freqs < hi)].sum() for lo, hi in zip(edges, edges[1:])]
    return 10 * numpy.log10(numpy.array(levels) + 1e-20)


def spectral_match(a, rate_a, b, rate_b):
    """Correlation of the band levels (third-octave bands 100 Hz-12 kHz) of two signals, each normalised."""
    edges = 100.0 * 2.0 ** (numpy.arange(0, 22) / 3.0)
    la, lb = band_levels(a, rate_a, edges), band_levels(b, rate_b, edges)
    return float(numpy.corrcoef(la, lb)[0, 1])


def dominant_frequency(samples, rate):
    spectrum = numpy.abs(numpy.fft.rfft(samples * numpy.hanning(samples.size)))
    return float(numpy.fft.rfftfreq(samples.size, 1.0 / rate)[numpy.argmax(spectrum)])


@pytest.fixture(scope="module")
def cowbell(source_dir):
    return os.path.join(source_dir, "tests", "data", "Cowbell-Med.wav")


def test_analyze_then_render_sounds_like_the_recording(cowbell, media):
    recording, rate = read_wav(cowbell)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        made = qobonkel.analyze(cowbell)
    assert made.info()["mode_count"] > 0 and made.sample_rate == rate
    samples = qobonkel.Sound([made], key=301).render()
    assert samples.dtype == numpy.float32 and numpy.all(numpy.isfinite(samples))
    assert numpy.abs(samples).max() > 0.05
    # The cowbell's pitch survives the round trip.
    f_recording, f_render = dominant_frequency(recording, rate), dominant_frequency(samples, 48000)
    assert abs(f_render - f_recording) < 0.02 * f_recording, (f_recording, f_render)
    # Its spectral shape too, far better than another instrument's (the
    # baseline a silent or unrelated render would be judged against).
    match = spectral_match(recording, rate, samples, 48000)
    baseline = spectral_match(recording, rate, qobonkel.Sound([media["wood-1"]], key=302).render(), 48000)
    print(f"band-level correlation: round trip {match:.3f}, wood baseline {baseline:.3f}")
    assert match > 0.8 and match > baseline + 0.2


def test_analyze_an_array_like_the_file(cowbell):
    recording, rate = read_wav(cowbell)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from_file = qobonkel.analyze(cowbell, modes=12, sections=8)
        from_array = qobonkel.analyze(recording.astype(numpy.float32), sample_rate=rate, modes=12, sections=8)
        stereo = qobonkel.analyze(numpy.stack([recording, recording], axis=1), sample_rate=rate, modes=12,
                                  sections=8)
    assert len(from_file.modes()) <= 12 and from_file.body_filter()[0].size <= 16
    assert from_array.to_bytes() == from_file.to_bytes()
    assert stereo.to_bytes() == from_file.to_bytes()


def test_file_round_trip_and_views(tmp_path, media):
    original = qobonkel.AnalysisFile.load(media["glass-1"])
    with open(media["glass-1"], "rb") as f:
        on_disk = f.read()
    assert original.to_bytes() == on_disk
    info = original.info()
    poles, residues = original.body_filter()
    assert poles.dtype == numpy.complex64 and poles.size == info["pole_count"] == residues.size
    assert numpy.all(numpy.abs(poles) < 1.0), "a playable body filter is stable"
    modes = original.modes()
    assert len(modes) == info["mode_count"]
    assert [m["frequency"] for m in modes] == pytest.approx(info["mode_frequencies"])
    for m in modes:
        times = m["breakpoints"]["time"]
        assert numpy.all(numpy.diff(times.astype(numpy.int64)) > 0) and times[-1] < original.end_time
    excitation = original.excitation()
    assert excitation.dtype == numpy.float32 and excitation.size == info["excitation_samples"]

    path = tmp_path / "copy.bonk"
    original.save(path)
    assert path.read_bytes() == on_disk
    # The views are the file's own memory: a change shows in what is saved and played.
    copy = qobonkel.AnalysisFile.load(path)
    copy.excitation()[:] *= 0.5
    copy.modes()[0]["breakpoints"]["gain"][:] = 0.0
    changed = qobonkel.AnalysisFile.from_bytes(copy.to_bytes())
    numpy.testing.assert_array_equal(changed.excitation(), excitation * numpy.float32(0.5))
    assert not changed.modes()[0]["breakpoints"]["gain"].any()
    louder = qobonkel.Sound([original], key=303).render()
    softer = qobonkel.Sound([changed], key=303).render()
    assert numpy.abs(softer).max() < numpy.abs(louder).max()


def test_save_writes_into_a_fifo_or_device_and_keeps_it(tmp_path, media):
    """save() replaces a regular file whole but writes straight into a FIFO or character device."""
    import stat
    import threading
    original = qobonkel.AnalysisFile.load(media["wood-1"])
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    heard = {}
    reader = threading.Thread(target=lambda: heard.setdefault("bytes", fifo.read_bytes()))
    reader.start()
    original.save(fifo)
    reader.join()
    assert heard["bytes"] == original.to_bytes()
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    device = tmp_path / "null"
    try:
        os.mknod(device, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        with open(device, "wb"):
            pass
    except OSError as e:
        print(f"no character device here ({e}); the FIFO stands in for it")
        return
    original.save(device)
    assert stat.S_ISCHR(os.stat(device).st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["null", "out.fifo"]


def test_make_from_a_description(tmp_path, source_dir, media):
    description = os.path.join(source_dir, "examples", "media", "wood-1.json")
    made = qobonkel.make(description)
    with open(media["wood-1"], "rb") as f:
        assert made.to_bytes() == f.read(), "the same description makes the demo's file"
    with open(description) as f:
        as_dict = json.load(f)
    assert qobonkel.make(as_dict).to_bytes() == made.to_bytes(), "a dict makes what its file makes"
    broken = dict(as_dict, modes=[{"frequency": 100, "breakpoints": [[0.2, 1], [0.1, 0.5]]}])
    with pytest.raises(ValueError, match="modes"):
        qobonkel.make(broken)


@pytest.mark.parametrize("name", ["wood-1", "glass-2", "metal-1"])
def test_info_and_views_agree_with_bonkel_info(bonkel, media, name):
    printed = json.loads(subprocess.run([bonkel, "info", "--json", media[name]], capture_output=True, text=True,
                                        check=True).stdout)
    facts = printed["info"]
    f = qobonkel.AnalysisFile.load(media[name])
    info = f.info()
    assert info["sample_rate"] == printed["sampleRate"] and info["end_time"] == facts["endSamples"]
    assert info["bytes"] == facts["bytes"] and info["mode_count"] == facts["modeCount"]
    assert info["excitation_samples"] == facts["excitation"]["samples"] == len(printed["excitation"]["samples"])
    assert facts["version"] == qobonkel.__version__
    numpy.testing.assert_allclose(f.excitation(), printed["excitation"]["samples"], rtol=1e-6, atol=1e-9)
    poles, residues = f.body_filter()
    for view, shown in [(poles, printed["body"]["poles"]), (residues, printed["body"]["residues"])]:
        numpy.testing.assert_allclose(numpy.stack([view.real, view.imag], axis=1).reshape(-1, 2),
                                      numpy.array(shown, dtype=float).reshape(-1, 2), rtol=1e-6)
    for mode, shown in zip(f.modes(), printed["modes"]):
        assert (mode["frequency"], mode["phase"]) == pytest.approx((shown["frequency"], shown["phase"]))
        shown_breakpoints = numpy.array(shown["breakpoints"], dtype=float).reshape(-1, 2)
        # bonkel prints envelope times in seconds; the view holds samples.
        numpy.testing.assert_allclose(mode["breakpoints"]["time"] / f.sample_rate, shown_breakpoints[:, 0],
                                      rtol=1e-6, atol=1e-9)
        numpy.testing.assert_allclose(mode["breakpoints"]["gain"], shown_breakpoints[:, 1], rtol=1e-6)
