"""Bad input gives a Python exception with the reason, never a crash."""
import numpy
import pytest

import qobonkel


def sound_with(media, **params):
    return qobonkel.Sound([media["wood-1"]], **params)


def silence_recording():
    return qobonkel.analyze(numpy.zeros(48000, numpy.float32), sample_rate=48000)


def unbuildable_body_filter(media):
    """A file that decodes but whose first section the plug-in cannot build (residue real parts sum to 0)."""
    f = qobonkel.AnalysisFile.load(media["wood-1"])
    _, residues = f.body_filter()
    residues[0], residues[1] = 1.0, -1.0
    return f


CASES = [
    # (case, call, exception, words in the message)
    ("missing analysis file", lambda m: qobonkel.Sound(["/no/such/file.bonk"]), FileNotFoundError, "no/such"),
    ("missing file to load", lambda m: qobonkel.AnalysisFile.load("/no/such.bonk"), FileNotFoundError, "such"),
    ("missing recording", lambda m: qobonkel.analyze("/no/such.wav"), FileNotFoundError, "such.wav"),
    ("missing description", lambda m: qobonkel.make("/no/such.json"), FileNotFoundError, "such.json"),
    ("missing plug-in", lambda m: sound_with(m, plugin="/no/libQoBonkel.so").render(), FileNotFoundError, "plug-in"),
    ("not a plug-in", lambda m: sound_with(m, plugin=m["wood-2"]).render(), qobonkel.Error, "ELF"),
    ("bytes too short", lambda m: qobonkel.Sound([b"QOBK"]), ValueError, "header"),
    ("truncated file", lambda m: qobonkel.Sound([open(m["wood-1"], "rb").read()[:-7]]), ValueError, "malformed"),
    ("a recording as analysis file", lambda m: qobonkel.Sound([b"RIFF\x24\x00\x00\x00WAVEfmt " + bytes(40)]),
     ValueError, "this is a recording (WAV)"),
    ("a NUL in a path", lambda m: qobonkel.AnalysisFile.load(m["wood-1"]).save(m["wood-1"] + "\0x"), Exception,
     "NUL"),
    ("garbage bytes", lambda m: qobonkel.AnalysisFile.from_bytes(bytes(range(256)) * 4), ValueError, "malformed"),
    ("NaN weight", lambda m: sound_with(m, weight=float("nan")), ValueError, "weight"),
    ("NaN force on a sound", lambda m: setattr(sound_with(m), "force", float("nan")), ValueError, "force"),
    ("infinite interval", lambda m: sound_with(m, loop_interval=float("inf")), ValueError, "loop_interval"),
    ("NaN seconds", lambda m: sound_with(m).render(seconds=float("nan")), ValueError, "seconds"),
    ("unknown parameter", lambda m: sound_with(m, weigth=1.0), TypeError, "weigth"),
    ("text as number", lambda m: sound_with(m, force="loud"), TypeError, "force"),
    ("loop count out of range", lambda m: sound_with(m, loop_count=-1), ValueError, "loop_count"),
    ("bad select mode", lambda m: sound_with(m, exciter_select="sometimes"), ValueError, "exciter_select"),
    ("negative mask", lambda m: sound_with(m, resonator_mask=-1), ValueError, "resonator_mask"),
    ("odd buffer", lambda m: sound_with(m).render(buffer=6), ValueError, "buffer"),
    ("huge buffer", lambda m: sound_with(m).render(buffer=8192), ValueError, "buffer"),
    ("no files", lambda m: qobonkel.Sound([]), ValueError, "at least one"),
    ("a path, not a list", lambda m: qobonkel.Sound(m["wood-1"]), TypeError, "list"),
    ("a number as file", lambda m: qobonkel.Sound([3]), TypeError, "files[0]"),
    ("8-bit samples", lambda m: qobonkel.analyze(numpy.zeros(4800, numpy.uint8), sample_rate=48000), TypeError,
     "uint8"),
    ("complex samples", lambda m: qobonkel.analyze(numpy.zeros(4800, numpy.complex64), sample_rate=48000),
     TypeError, "complex"),
    ("samples of three dimensions", lambda m: qobonkel.analyze(numpy.zeros((10, 2, 2)), sample_rate=48000),
     ValueError, "(10, 2, 2)"),
    ("samples channels first", lambda m: qobonkel.analyze(numpy.zeros((2, 4800)), sample_rate=48000),
     ValueError, "samples.T"),
    ("no samples", lambda m: qobonkel.analyze(numpy.zeros(0), sample_rate=48000), ValueError, "empty"),
    ("array without rate", lambda m: qobonkel.analyze(numpy.zeros(4800)), ValueError, "sample_rate"),
    ("NaN in samples", lambda m: qobonkel.analyze(numpy.full(4800, numpy.nan), sample_rate=48000), ValueError,
     "finite"),
    ("plug-in refuses the sound", lambda m: qobonkel.Sound([unbuildable_body_filter(m)]).render(), qobonkel.Error,
     "refused"),
    ("silence to analyse", lambda m: silence_recording(), qobonkel.Error, "hit"),
    ("score entry not a tuple", lambda m: qobonkel.render_score([sound_with(m)]), TypeError, "tuples"),
    ("three channels", lambda m: qobonkel.render_score([(0.0, sound_with(m))], channels=3), ValueError, "channels"),
    ("gain out of range", lambda m: qobonkel.render_score([(0.0, sound_with(m), 40.0)]), ValueError, "gain"),
    ("pan out of range", lambda m: qobonkel.render_score([(0.0, sound_with(m), 1.0, 2.0)]), ValueError, "pan"),
    ("negative score time", lambda m: qobonkel.render_score([(-1.0, sound_with(m))]), ValueError, "time"),
]


@pytest.mark.parametrize("case,call,error,words", CASES, ids=[c[0] for c in CASES])
def test_bad_input_raises(media, case, call, error, words):
    with pytest.raises(error) as raised:
        call(media)
    assert words.lower() in str(raised.value).lower()


def test_error_is_a_runtime_error():
    assert issubclass(qobonkel.Error, RuntimeError)


def test_a_failed_call_leaves_the_module_working(media):
    with pytest.raises(FileNotFoundError):
        qobonkel.Sound([media["wood-1"], "/no/such.bonk"])
    samples = qobonkel.Sound([media["wood-1"]], key=401).render()
    assert numpy.abs(samples).max() > 0.01
