"""One analysis, two front ends: `bonkel analyze` and qobonkel.analyze give the same bytes."""
import os
import subprocess
import warnings

import pytest

import qobonkel


@pytest.fixture(scope="module")
def cowbell(source_dir):
    return os.path.join(source_dir, "tests", "data", "Cowbell-Med.wav")


# The defaults, a replay and a few options changed: each pair of files must
# match byte for byte, so batch tools may use either front end.
CASES = [
    ([], {}),
    (["--replay"], {"replay": True}),
    (["--replay", "--excitation-ms", "120"], {"replay": True, "excitation_ms": 120.0}),
    (["--modes", "20", "--sections", "8", "--budget", "0.1"], {"modes": 20, "sections": 8, "size_budget": 0.1}),
]


@pytest.mark.parametrize("arguments,keywords", CASES, ids=["defaults", "replay", "replay-120ms", "options"])
def test_cli_and_python_give_identical_files(tmp_path, bonkel, cowbell, arguments, keywords):
    out = tmp_path / "cli.bonk"
    subprocess.run([bonkel, "analyze", cowbell, "-o", str(out), "-q", *arguments], check=True,
                   stdout=subprocess.DEVNULL)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        made = qobonkel.analyze(cowbell, **keywords)
    assert made.to_bytes() == out.read_bytes()


def test_the_default_is_a_compact_model_and_replay_is_not(cowbell):
    """The default file fits the budget of a quarter of the recording's 16-bit mono size; replay keeps the
    excitation as long as the sound and is larger (the trivial baseline the budget is measured against)."""
    from conftest import read_wav
    recording, _ = read_wav(cowbell)
    pcm = 2 * recording.shape[0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = qobonkel.analyze(cowbell)
        replay = qobonkel.analyze(cowbell, replay=True)
    print(f"file / 16-bit mono PCM: default {len(model.to_bytes()) / pcm:.3f}, replay {len(replay.to_bytes()) / pcm:.3f}")
    assert len(model.to_bytes()) <= 0.25 * pcm
    assert len(replay.to_bytes()) > len(model.to_bytes())
    assert model.info()["excitation_samples"] < replay.info()["excitation_samples"]
