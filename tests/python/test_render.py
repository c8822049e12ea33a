"""Rendering through the module: equal to the bonkel program, hits, seeds, scores, the interpreter lock."""
import ctypes
import json
import os
import re
import signal
import subprocess
import threading
import time

import numpy
import pytest

import qobonkel
from conftest import read_wav

# Settings as module parameters and as bonkel options. Each case has its own
# selection key: the plug-in remembers the last file choice per key for the
# life of a process, and bonkel starts a fresh process every time.
CASES = [
    ("one file", ["wood-1"], dict(key=101), []),
    ("two files, random choice and variation",
     ["wood-1", "wood-2", "wood-3"],
     dict(loop_count=5, loop_interval=0.12, weight=0.7, force=0.8, force_random=0.3, weight_random=0.4,
          strike_point_random=0.5, coarseness_random=0.2, seed=9, key=102),
     ["-n", "5", "--loop-interval", "0.12", "--weight", "0.7", "--force", "0.8", "--force-random", "0.3",
      "--weight-random", "0.4", "--strike-point-random", "0.5", "--coarseness-random", "0.2", "--seed", "9"]),
    ("fixed files, shaped, small buffers",
     ["glass-1", "glass-2"],
     dict(exciter_select="fixed", exciter_index=1, resonator_select="fixed", resonator_index=0,
          strike_point=0.7, coarseness=0.4, output_level=-6.0, loop_count=2, loop_interval=0.3, key=103),
     ["--exciter-select", "fixed", "--exciter-index", "1", "--resonator-select", "fixed", "--resonator-index",
      "0", "--strike-point", "0.7", "--coarseness", "0.4", "--output-level", "-6", "-n", "2",
      "--loop-interval", "0.3"]),
    ("masks, several voices with gaps",
     ["metal-1", "metal-2", "wood-1"],
     dict(exciter_mask=0b011, resonator_mask=0b110, voices=3, gap=0.05, loop_count=2, loop_interval=0.1, seed=4,
          key=104),
     ["--exciter-mask", "0b011", "--resonator-mask", "0b110", "--voices", "3", "--gap", "0.05", "-n", "2",
      "--loop-interval", "0.1", "--seed", "4"]),
]

HIT_LINE = re.compile(r"voice (\d+) hit \d+ at [\d.]+ s \(frame (\d+)\): exciter (\S+), resonator (\S+); "
                      r"Weight (\S+), Force (\S+), StrikePoint (\S+), Coarseness (\S+)")


@pytest.mark.parametrize("name,files,params,options", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("buffer", [512, 64])
def test_render_equals_bonkel_render(tmp_path, bonkel, media, name, files, params, options, buffer):
    paths = [media[f] for f in files]
    output = tmp_path / "out.wav"
    run = subprocess.run([bonkel, "render", "-q", "-v", *paths, "-o", str(output), "--format", "float",
                          "-b", str(buffer), "--key", str(params["key"]), *options],
                         capture_output=True, text=True, check=True)
    expected, rate = read_wav(output)
    assert rate == qobonkel.SAMPLE_RATE

    sound = qobonkel.Sound(paths, **params)
    samples = sound.render(buffer=buffer)
    assert samples.dtype == numpy.float32
    assert numpy.abs(expected).max() > 0.01, "the CLI render is silent: nothing to compare"
    numpy.testing.assert_array_equal(samples, expected)

    printed = [HIT_LINE.search(line).groups() for line in run.stdout.splitlines() if line.startswith("voice ")]
    assert len(printed) == len(sound.hits) > 0
    names = [p.rsplit("/", 1)[-1] for p in paths]
    for hit, (voice, frame, exciter, resonator, weight, force, strike, coarse) in zip(sound.hits, printed):
        assert (hit.voice + 1, hit.frame) == (int(voice), int(frame))
        assert (names[hit.exciter], names[hit.resonator]) == (exciter, resonator)
        assert [hit.weight, hit.force, hit.strike_point, hit.coarseness] == pytest.approx(
            [float(weight), float(force), float(strike), float(coarse)], rel=1e-6)


def test_files_as_paths_bytes_and_analysis_files_play_alike(media, tmp_path):
    import pathlib
    with open(media["glass-2"], "rb") as f:
        data = f.read()
    forms = [media["glass-2"], pathlib.Path(media["glass-2"]), data, bytearray(data), memoryview(data),
             qobonkel.AnalysisFile.load(media["glass-2"])]
    renders = [qobonkel.Sound([form], key=208).render() for form in forms]
    assert numpy.abs(renders[0]).max() > 0.01
    for other in renders[1:]:
        numpy.testing.assert_array_equal(other, renders[0])


def test_hits_start_where_the_sound_does(media):
    # Four hits of a short wood file 0.3 s apart: each hit starts a burst
    # after near-silence (the file ends after 0.231 s).
    sound = qobonkel.Sound([media["wood-1"]], loop_count=4, loop_interval=0.3, key=201)
    samples = sound.render()
    assert len(sound.hits) == 4
    frames = [h.frame for h in sound.hits]
    assert frames[0] == 0
    assert all(b - a >= 0.3 * qobonkel.SAMPLE_RATE for a, b in zip(frames, frames[1:]))
    for hit in sound.hits:
        assert hit.time == hit.frame / qobonkel.SAMPLE_RATE
        burst = numpy.abs(samples[hit.frame:hit.frame + 2400]).max()
        before = numpy.abs(samples[max(0, hit.frame - 480):hit.frame]).max() if hit.frame else 0.0
        assert burst > 0.05 and before < 0.05 * burst, (hit, burst, before)
    # Nothing sounds before a hit starts: the silence between them is real.
    gap = samples[frames[1] - 2400:frames[1]]
    assert numpy.abs(gap).max() < 1e-3


def test_first_hit_plays_the_values_as_set_later_hits_vary(media):
    sound = qobonkel.Sound([media["wood-2"]], loop_count=6, loop_interval=0.05, weight=0.6, force=0.5,
                           force_random=0.4, weight_random=0.3, seed=3, key=202)
    sound.render()
    first = sound.hits[0]
    assert (first.weight, first.force) == pytest.approx((0.6, 0.5))
    forces = {round(h.force, 6) for h in sound.hits[1:]}
    weights = {round(h.weight, 6) for h in sound.hits[1:]}
    assert len(forces) == 5 and len(weights) == 5, "every later hit draws its own variation"
    unvaried = qobonkel.Sound([media["wood-2"]], loop_count=6, loop_interval=0.05, weight=0.6, force=0.5, key=202)
    unvaried.render()
    assert all((h.weight, h.force) == pytest.approx((0.6, 0.5)) for h in unvaried.hits)


def test_seeds_repeat_and_differ(media):
    def render(seed):
        sound = qobonkel.Sound([media["metal-1"]], loop_count=4, loop_interval=0.1, force_random=0.5,
                               strike_point_random=0.5, seed=seed, key=203)
        return sound.render(), [(h.frame, h.force, h.strike_point) for h in sound.hits]

    a, hits_a = render(11)
    b, hits_b = render(11)
    c, hits_c = render(12)
    numpy.testing.assert_array_equal(a, b)
    assert hits_a == hits_b
    assert hits_a != hits_c
    assert a.shape != c.shape or not numpy.array_equal(a, c)


def test_seconds_gives_exactly_that_length(media):
    endless = qobonkel.Sound([media["wood-3"]], loop_count=0, loop_interval=0.2, key=204)
    samples = endless.render(seconds=1.25)
    assert samples.shape == (60000,)
    assert numpy.abs(samples[-4800:]).max() > 0.01, "an endless voice still sounds at the end"
    # Longer than the voice's own bound: the length asked for wins.
    assert endless.max_seconds == 60.0
    long = endless.render(seconds=75.0)
    assert long.shape == (75 * 48000,) and numpy.abs(long[-9600:]).max() > 0.01
    score, _ = qobonkel.render_score([(5.0, endless)], seconds=70.0)
    assert score.shape == (70 * 48000,) and numpy.abs(score[-9600:]).max() > 0.01
    short = qobonkel.Sound([media["wood-3"]], key=204).render(seconds=2.0)
    whole = qobonkel.Sound([media["wood-3"]], key=204).render()
    assert short.shape == (96000,) and whole.size < 96000
    numpy.testing.assert_array_equal(short[:whole.size], whole)
    assert not short[whole.size:].any()


def test_render_score_mixes_voices_at_their_frames(media):
    wood = qobonkel.Sound([media["wood-1"]], key=205)
    glass = qobonkel.Sound([media["glass-1"]], force=0.6, key=206)
    alone_wood, alone_glass = wood.render(), glass.render()
    mix, hits = qobonkel.render_score([(0.5, glass), (0.1, wood), (0.25, wood)])
    starts = {0.1: 4800, 0.25: 12000, 0.5: 24000}
    expected = numpy.zeros(max(starts[0.5] + alone_glass.size, starts[0.25] + alone_wood.size), numpy.float32)
    for t, part in [(0.1, alone_wood), (0.25, alone_wood), (0.5, alone_glass)]:
        expected[starts[t]:starts[t] + part.size] += part
    assert mix.dtype == numpy.float32
    numpy.testing.assert_allclose(mix, expected, rtol=0, atol=1e-6)
    assert not mix[:4800].any(), "nothing sounds before the first voice starts"
    assert [(entry, h.frame) for entry, h in hits] == [(1, 4800), (2, 12000), (0, 24000)]
    # Gain and pan: a stereo mix with constant power.
    stereo, _ = qobonkel.render_score([(0.0, wood, -6.0, -1.0), (0.0, glass, 0.0, 0.0)], channels=2)
    assert stereo.shape[1] == 2
    left = numpy.zeros(stereo.shape[0], numpy.float32)
    left[:alone_wood.size] += numpy.float32(10 ** (-6 / 20)) * alone_wood
    left[:alone_glass.size] += numpy.float32(numpy.sqrt(0.5)) * alone_glass
    right = numpy.zeros(stereo.shape[0], numpy.float32)
    right[:alone_glass.size] += numpy.float32(numpy.sqrt(0.5)) * alone_glass
    numpy.testing.assert_allclose(stereo[:, 0], left, rtol=0, atol=1e-6)
    numpy.testing.assert_allclose(stereo[:, 1], right, rtol=0, atol=1e-6)
    bounded, bounded_hits = qobonkel.render_score([(0.1, wood), (0.5, glass)], seconds=0.3)
    assert bounded.shape == (14400,) and len(bounded_hits) == 1
    placed = numpy.zeros(14400, numpy.float32)
    part = alone_wood[:14400 - 4800]
    placed[4800:4800 + part.size] = part
    numpy.testing.assert_array_equal(bounded, placed)


@pytest.mark.parametrize("channels", [1, 2])
def test_render_score_equals_bonkel_scene(tmp_path, bonkel, media, channels):
    # The same timeline as a scene file for the program and as a score here;
    # every event names its seed and its sound's selection key (fresh in both).
    events = [
        (0.0, dict(files=["wood-1", "wood-2", "wood-3"], weight=1.6, force=0.9, loop_count=3, loop_interval=0.2,
                   force_random=0.3, seed=3, key=601), 0.0, 0.0),
        (0.25, dict(files=["glass-1"], weight=0.5, force=0.35, output_level=-9.0, seed=5, key=602), -4.5, -0.4),
        (0.5, dict(files=["metal-1", "metal-2"], strike_point=0.4, coarseness=0.6, seed=7, key=603), -3.0, 0.3),
        (0.5004, dict(files=["wood-1"], seed=9, key=604), 0.0, 1.0),
    ]
    names = {"weight": "weight", "force": "force", "loop_count": "loopCount", "loop_interval": "loopInterval",
             "force_random": "forceRandom", "output_level": "outputLevel", "strike_point": "strikePoint",
             "coarseness": "coarseness", "seed": "seed", "key": "selectionKey"}
    scene = {"channels": channels, "events": []}
    score = []
    for time_s, sound, gain, pan in events:
        sound = dict(sound, key=sound["key"] + 100 * channels)  # each case's keys fresh in this process too
        described = {names[k]: v for k, v in sound.items() if k != "files"}
        described["files"] = [media[f] for f in sound["files"]]
        scene["events"].append({"time": time_s, "sound": described, "gain": gain, "pan": pan})
        params = {k: v for k, v in sound.items() if k != "files"}
        score.append((time_s, qobonkel.Sound([media[f] for f in sound["files"]], **params), gain, pan))
    (tmp_path / "scene.json").write_text(json.dumps(scene))
    subprocess.run([bonkel, "scene", "-q", str(tmp_path / "scene.json"), "-o", str(tmp_path / "scene.wav"),
                    "--format", "float"], check=True)
    expected, rate = read_wav(tmp_path / "scene.wav")
    assert rate == qobonkel.SAMPLE_RATE and numpy.abs(expected).max() > 0.01

    mix, hits = qobonkel.render_score(score, channels=channels)
    numpy.testing.assert_array_equal(mix, expected)
    assert [entry for entry, _ in hits][:1] == [0] and len(hits) >= len(events)
    assert sorted(h.frame for _, h in hits) == [h.frame for _, h in hits]


@pytest.fixture
def gate(media):
    """The real plug-in behind a gate (GatePlugin.cpp): armed, the next Execute
    call stops inside the plug-in until the test opens the gate, and reports
    whether its thread held the interpreter lock. ctypes gives up the lock for
    each call into the gate, so waiting on it never blocks the render."""
    path = os.environ.get("QOBONKEL_TEST_GATE_PLUGIN")
    if not path:
        pytest.skip("QOBONKEL_TEST_GATE_PLUGIN is not set (run the tests through CTest)")
    library = ctypes.CDLL(path)
    library.QoGateWaitHeld.restype = ctypes.c_int
    library.QoGateHolding.restype = ctypes.c_int
    library.QoGatePassed.restype = ctypes.c_ulong
    yield path, library
    library.QoGateOpen()


def test_the_interpreter_runs_while_a_sound_renders(media, gate):
    # A render in a thread is held inside the plug-in's Execute until the main
    # thread opens the gate; the main thread runs Python code meanwhile. With
    # the interpreter lock held through the render, the held call would see
    # the lock as its own (and the main thread could not run at all).
    path, library = gate
    sound = qobonkel.Sound([media["metal-2"]], loop_count=3, loop_interval=0.05, key=207, plugin=path)
    result = {}
    library.QoGateArm()
    worker = threading.Thread(target=lambda: result.update(samples=sound.render(seconds=2.0)))
    worker.start()
    assert library.QoGateWaitHeld() == 0, "the render held the interpreter lock inside the plug-in"
    # Python code runs while the render waits inside the plug-in.
    steps = sum(1 for _ in range(10000))
    assert steps == 10000 and library.QoGateHolding() == 1 and worker.is_alive() and "samples" not in result
    library.QoGateOpen()
    worker.join()
    assert library.QoGatePassed() == 1
    assert result["samples"].size == 2 * qobonkel.SAMPLE_RATE and numpy.abs(result["samples"]).max() > 0.01
    # The gate changes nothing in the sound.
    plain = qobonkel.Sound([media["metal-2"]], loop_count=3, loop_interval=0.05, key=207).render(seconds=2.0)
    numpy.testing.assert_array_equal(result["samples"], plain)


@pytest.mark.parametrize("how", ["sound", "score"])
def test_ctrl_c_stops_a_long_render(media, gate, how):
    # A render of twenty minutes of sound is held inside the plug-in while
    # SIGINT arrives, then let go: KeyboardInterrupt comes out of the render,
    # not after it. A finished render would have set the sound's hits before
    # the signal could be handled; an interrupted one leaves them as they were.
    path, library = gate
    endless = qobonkel.Sound([media["wood-1"]], loop_count=0, loop_interval=0.05, key=209, plugin=path)

    def interrupt():
        library.QoGateWaitHeld()
        os.kill(os.getpid(), signal.SIGINT)
        library.QoGateOpen()

    library.QoGateArm()
    sender = threading.Thread(target=interrupt)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            if how == "sound":
                endless.render(seconds=1200.0)
            else:
                qobonkel.render_score([(0.0, endless)], seconds=1200.0)
    finally:
        library.QoGateOpen()
        sender.join()
    assert endless.hits == [], "the render ran to its end before the interrupt was seen"
    # The module goes on working.
    assert qobonkel.Sound([media["wood-1"]], key=209).render().size > 0
