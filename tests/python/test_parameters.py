"""The module against the plug-in's parameter table and the bonkel program: attributes, help and warnings in
the program's words, strict sounds, hit values, output rates, the clip, renders that repeat, arrays."""
import json
import os
import subprocess
import threading
import warnings

import numpy
import pytest

import qobonkel
from conftest import read_wav


def table():
    return {row["symbol"]: row for row in qobonkel.parameter_table()}


def option(symbol):
    return "--" + symbol.replace("_", "-")


def test_every_parameter_of_the_table_is_an_attribute_with_its_default_and_help(media):
    sound = qobonkel.Sound([media["wood-1"]])
    rows = table()
    assert len(rows) == 17
    for symbol, row in rows.items():
        if symbol == "file_count":  # the files given set it
            continue
        assert symbol in qobonkel.parameter_names(), symbol
        value = getattr(sound, symbol)
        expected = {1: "random", 0: "fixed"}[row["default"]] if symbol.endswith("_select") else row["default"]
        assert value == expected, symbol
        doc = getattr(qobonkel.Sound, symbol).__doc__
        assert row["help"] in doc and row["name"] in doc, symbol
        if row["clamped"]:
            assert f"the plug-in uses {row['low']:g} to {row['high']:g}" in doc, doc


# One value beyond each range, and a random range that changes nothing.
BEYOND = [("weight", 3.0), ("force", 1.5), ("strike_point", -0.5), ("coarseness", 2.0), ("loop_interval", 11.0),
          ("output_level", -100.0), ("output_level", 30.0), ("weight_random", 0.5)]


@pytest.mark.parametrize("symbol,value", BEYOND, ids=[f"{s}={v}" for s, v in BEYOND])
def test_warnings_are_the_bonkel_programs_and_strict_raises_them(tmp_path, bonkel, media, symbol, value):
    run = subprocess.run([bonkel, "render", "-q", media["wood-1"], option(symbol), f"{value:g}",
                          "-o", str(tmp_path / "out.wav")], capture_output=True, text=True)
    prefix = "bonkel: warning: " + option(symbol) + " "
    lines = [line[len("bonkel: warning: "):] for line in run.stderr.splitlines() if line.startswith(prefix)]
    assert len(lines) == 1, run.stderr
    expected = symbol + lines[0][len(option(symbol)):]

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        sound = qobonkel.Sound([media["wood-1"]], **{symbol: value})
    assert [str(w.message) for w in caught] == [expected]
    assert all(w.category is UserWarning for w in caught)

    # The same change made later warns again; an unrelated one does not.
    default = table()[symbol]["default"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        setattr(sound, symbol, default)
        sound.seed = 5
        setattr(sound, symbol, value)
    assert [str(w.message) for w in caught] == [expected]

    with pytest.raises(ValueError) as raised:
        qobonkel.Sound([media["wood-1"]], strict=True, **{symbol: value})
    assert str(raised.value) == expected + " (strict)"
    strict = qobonkel.Sound([media["wood-1"]], strict=True)
    before = getattr(strict, symbol)
    with pytest.raises(ValueError):
        setattr(strict, symbol, value)
    assert getattr(strict, symbol) == before, "a refused value is not kept"


def test_hits_report_the_values_the_plug_in_plays(media):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sound = qobonkel.Sound([media["wood-2"]], force=1.5, weight=0.005, loop_count=4, loop_interval=0.1,
                               force_random=0.3, key=301)
    sound.render()
    assert len(sound.hits) == 4
    assert all(h.force == 1.0 and h.weight == pytest.approx(0.01) for h in sound.hits)


def test_rate_converts_as_bonkel_render_does(tmp_path, bonkel, media):
    paths = [media["glass-1"], media["glass-2"]]
    output = tmp_path / "44.wav"
    subprocess.run([bonkel, "render", "-q", *paths, "-o", str(output), "--format", "float", "--rate", "44100",
                    "--key", "302", "-n", "2", "--loop-interval", "0.2"], check=True)
    expected, rate = read_wav(output)
    assert rate == 44100 and numpy.abs(expected).max() > 0.01
    sound = qobonkel.Sound(paths, key=302, loop_count=2, loop_interval=0.2)
    numpy.testing.assert_array_equal(sound.render(rate=44100), expected)
    assert sound.render(seconds=0.5, rate=22050).shape == (11025,)
    mix, _ = qobonkel.render_score([(0.0, sound), (0.1, sound, -6.0, 0.5)], seconds=0.4, channels=2, rate=32000)
    assert mix.shape == (12800, 2)
    with pytest.raises(ValueError, match="rate"):
        sound.render(rate=1000)


def loud_file(source_dir, excitation_gain):
    with open(os.path.join(source_dir, "examples", "media", "wood-1.json"), encoding="utf-8") as f:
        description = json.load(f)
    description["excitation"] = {"samples": [excitation_gain] * 200}
    return qobonkel.make(description)


@pytest.mark.parametrize("gain,level", [(0.5, 24.0), (5e5, 0.0)], ids=["loud setting", "file far past full scale"])
def test_a_render_is_clipped_at_16_and_says_so(source_dir, gain, level):
    sound = qobonkel.Sound([loud_file(source_dir, gain)], output_level=level, key=303)
    for rate in (48000, 44100):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            samples = sound.render(rate=rate)
        assert numpy.isfinite(samples).all()
        # Clipped, not silenced: the converted sound keeps its peaks.
        assert numpy.abs(samples).max() == 16.0, rate
        assert len(caught) == 1 and "clipped to +-16" in str(caught[0].message), [str(w.message) for w in caught]
    quiet = qobonkel.Sound([loud_file(source_dir, 0.5)], key=303)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert 0.01 < numpy.abs(quiet.render()).max() < 16.0


def choosing_sound(media, seed):
    return qobonkel.Sound([media["wood-1"], media["wood-2"], media["wood-3"]], key=304, seed=seed, loop_count=3,
                          loop_interval=0.1)


def bonkel_render(bonkel, media, tmp_path, seed):
    output = tmp_path / f"fresh-{seed}.wav"
    subprocess.run([bonkel, "render", "-q", media["wood-1"], media["wood-2"], media["wood-3"], "--key", "304",
                    "--seed", str(seed), "-n", "3", "--loop-interval", "0.1", "--format", "float",
                    "-o", str(output)], check=True)
    return read_wav(output)[0]


def test_fresh_selection_renders_repeat_as_a_new_process_does(tmp_path, bonkel, media):
    seeds = range(1, 9)
    expected = {seed: bonkel_render(bonkel, media, tmp_path, seed) for seed in seeds}
    # By default the memory carries over: some second render picks other files.
    carried = 0
    for seed in seeds:
        numpy.testing.assert_array_equal(choosing_sound(media, seed).render(fresh_selection=True), expected[seed])
        again = choosing_sound(media, seed).render()
        carried += again.shape != expected[seed].shape or not numpy.array_equal(again, expected[seed])
    assert carried > 0, "the baseline: without a fresh memory no render changed, so nothing was shown"

    # Fresh renders beside plain ones under the same key, from many threads.
    results = {}

    def fresh(seed):
        results[seed] = choosing_sound(media, seed).render(fresh_selection=True)

    threads = [threading.Thread(target=fresh, args=(seed,)) for seed in seeds]
    threads += [threading.Thread(target=lambda: choosing_sound(media, 1).render()) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for seed in seeds:
        numpy.testing.assert_array_equal(results[seed], expected[seed])

    # A reset empties the memory once: the next plain render is a first one.
    choosing_sound(media, 3).render()
    qobonkel.reset_selection_memory()
    numpy.testing.assert_array_equal(choosing_sound(media, 3).render(), expected[3])


def test_arrays_are_taken_as_soundfile_gives_them(source_dir):
    recording = os.path.join(source_dir, "tests", "data", "Cowbell-Med.wav")
    soundfile = pytest.importorskip("soundfile")
    floats, rate = soundfile.read(recording, dtype="float64", always_2d=True)
    ints, _ = soundfile.read(recording, dtype="int16", always_2d=True)
    assert floats.shape[0] > floats.shape[1]
    from_floats = qobonkel.analyze(floats, sample_rate=rate).to_bytes()
    assert qobonkel.analyze(ints, sample_rate=rate).to_bytes() == from_floats
    assert qobonkel.analyze(floats.mean(axis=1), sample_rate=rate).to_bytes() == from_floats
    with pytest.raises(ValueError, match="samples.T"):
        qobonkel.analyze(floats.T.copy(), sample_rate=rate)
