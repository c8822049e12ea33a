"""qobonkel.batch over a library: a Dask cluster gives what a serial run and `bonkel analyze` give; a worker
killed mid-run loses nothing and writes nothing twice; an interrupted run resumes with only the rest; faulty
recordings are reported and the rest done.

Every wait here waits for an observed state (a worker holding a recording open, rows in the manifest), never
for a time: a recording that is a named pipe keeps a worker inside its task until the test lets it go."""
import csv
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import wave

import numpy
import pytest

distributed = pytest.importorskip("distributed")

import qobonkel.batch as batch  # noqa: E402 - after the skip

RATE = 22050
COUNT = 33


def write_hit(path, index, rate=RATE, seconds=0.3):
    """A short synthetic hit: three decaying partials and a click after 20 ms of faint noise, its pitch set by
    `index`, as 16-bit PCM."""
    t = numpy.arange(int(rate * seconds)) / rate
    rng = numpy.random.default_rng(index)
    x = 1e-4 * rng.standard_normal(t.size)
    onset = int(0.02 * rate)
    after = t[: t.size - onset]
    f0 = 180.0 + 37.0 * index
    for k, (ratio, amp, tau) in enumerate([(1.0, 0.5, 0.12), (2.76, 0.3, 0.07), (5.40, 0.15, 0.04)]):
        if f0 * ratio < 0.45 * rate:
            x[onset:] += amp * numpy.exp(-after / tau) * numpy.sin(2 * numpy.pi * f0 * ratio * after + k)
    click = int(0.003 * rate)
    x[onset:onset + click] += 0.1 * rng.standard_normal(click)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes((numpy.clip(0.6 * x, -1, 1) * 32767).astype("<i2").tobytes())


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    """COUNT recordings in three folders, and a file that is not a recording (left alone)."""
    root = str(tmp_path_factory.mktemp("library"))
    for i in range(COUNT):
        write_hit(os.path.join(root, f"set{i % 3}", f"hit{i:02d}.wav"), i)
    with open(os.path.join(root, "set0", "notes.txt"), "w") as notes:
        notes.write("not a recording\n")
    return root


def copy_library(library, tmp_path, folders=("set0",), count=None):
    """A copy of some of the library's folders (the first `count` recordings of each), tree and times kept."""
    copy = str(tmp_path / "library")
    for folder in folders:
        names = sorted(n for n in os.listdir(os.path.join(library, folder)) if n.endswith(".wav"))[:count]
        os.makedirs(os.path.join(copy, folder))
        for name in names:
            shutil.copy2(os.path.join(library, folder, name), os.path.join(copy, folder, name))
    return copy


@pytest.fixture(scope="module")
def serial(library, tmp_path_factory):
    """The library analysed in this process, one recording after another: the reference."""
    folder = tmp_path_factory.mktemp("serial")
    return folder, batch.run(library, folder, jobs=1, progress=False)


def new_cluster(workers):
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=":0")
    return cluster, distributed.Client(cluster)


@pytest.fixture(scope="module")
def client():
    cluster, client = new_cluster(3)
    yield client
    client.close()
    cluster.close()


def read_manifest(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def without_times(rows):
    return [{k: v for k, v in row.items() if k not in batch.TIME_COLUMNS} for row in rows]


def outputs(folder):
    """Every file under `folder` but the manifest, by relative path, with its bytes."""
    found = {}
    for here, _, names in os.walk(folder):
        for name in names:
            if name != "manifest.csv":
                path = os.path.join(here, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, folder)] = f.read()
    return found


def stamps(folder):
    return {name: (os.stat(os.path.join(folder, name)).st_ino, os.stat(os.path.join(folder, name)).st_mtime_ns)
            for name in outputs(folder)}


def test_a_cluster_a_serial_run_and_bonkel_analyze_agree(library, serial, client, tmp_path, bonkel):
    reference, summary = serial
    assert (len(summary.done), summary.skipped, summary.failed) == (COUNT, [], [])
    spread = batch.run(library, tmp_path / "cluster", client=client, progress=False)
    assert (len(spread.done), spread.failed) == (COUNT, [])

    files = outputs(reference)
    assert sorted(files) == sorted(f"set{i % 3}/hit{i:02d}.bonk" for i in range(COUNT))
    assert outputs(tmp_path / "cluster") == files
    rows = read_manifest(reference / "manifest.csv")
    assert without_times(read_manifest(tmp_path / "cluster" / "manifest.csv")) == without_times(rows)
    assert [r["output"] for r in rows] == sorted(files, key=lambda n: (n.split("/")[0], n))
    assert {r["status"] for r in rows} == {"done"}
    # The resynthesis scores far better than the shaped-noise baseline.
    assert all(float(r["lsd_db"]) < float(r["baseline_lsd_db"]) - 3 for r in rows)

    # bonkel analyze writes the same files and reports the same figures.
    chosen = [os.path.join(library, "set1", f"hit{i:02d}.wav") for i in (1, 4, 7)]
    report = tmp_path / "report.json"
    subprocess.run([bonkel, "analyze", *chosen, "-o", str(tmp_path / "cli"), "--report", str(report), "-q"],
                   check=True)
    by_source = {r["source"]: r for r in rows}
    for entry in json.loads(report.read_text())["recordings"]:
        name = os.path.basename(entry["analysis"])
        with open(entry["analysis"], "rb") as f:
            assert f.read() == files["set1/" + name], name
        row = by_source[os.path.abspath(entry["recording"])]
        assert float(row["lsd_db"]) == entry["resynthesis"]["logSpectralDistanceDb"]
        assert float(row["baseline_lsd_db"]) == entry["shapedNoiseBaseline"]["logSpectralDistanceDb"]


def test_a_second_run_skips_what_is_up_to_date(library, tmp_path):
    """Skipped: nothing rewritten; a recording made newer than its output, or other options: analysed again."""
    source = copy_library(library, tmp_path, ("set1", "set2"), 2)
    out = tmp_path / "out"
    assert len(batch.run(source, out, jobs=1, progress=False).done) == 4
    before = stamps(out)
    again = batch.run(source, out, jobs=1, progress=False)
    assert (again.done, len(again.skipped)) == ([], 4) and stamps(out) == before
    touched = os.path.join(source, "set2", "hit05.wav")
    os.utime(touched, ns=(time.time_ns(), os.stat(out / "set2" / "hit05.bonk").st_mtime_ns + 1))
    assert batch.run(source, out, jobs=1, progress=False).done == [touched]
    hashes = {r["options_hash"] for r in read_manifest(out / "manifest.csv")}
    fewer = batch.run(source, out, jobs=1, modes=2, progress=False)
    assert (len(fewer.done), fewer.skipped) == (4, [])
    assert {r["options_hash"] for r in read_manifest(out / "manifest.csv")}.isdisjoint(hashes)


# Run in a process (a worker, or the command's own) before the batch: the task
# of one recording first leaves a mark named by its process id, then waits
# until it can read a byte from a named pipe (which the test holds open, so
# that opening it never waits). The rest of the task is the batch's own.
HOLD = """
import os
import qobonkel.batch

def _held(source, data, options, plugin, _real=qobonkel.batch._analyse):
    if source == {hold!r}:
        open(os.path.join({marks!r}, str(os.getpid())), "w").close()
        gate = os.open({gate!r}, os.O_RDONLY)
        try:
            os.read(gate, 1)
        finally:
            os.close(gate)
    return _real(source, data, options, plugin)

qobonkel.batch._analyse = _held
"""


class Gate:
    """A recording whose task, once started, waits for the test: `marks()` are the processes that started it."""

    def __init__(self, tmp_path, hold):
        self.marks_dir = tmp_path / "marks"
        self.marks_dir.mkdir()
        self.path = str(tmp_path / "gate")
        os.mkfifo(self.path)
        self.fd = os.open(self.path, os.O_RDWR)
        self.code = HOLD.format(hold=hold, marks=str(self.marks_dir), gate=self.path)

    def marks(self):
        return {int(name) for name in os.listdir(self.marks_dir)}

    def open(self):
        """Lets every held task go on, now and later."""
        os.write(self.fd, b"x" * 64)

    def close(self):
        os.close(self.fd)


def wait_for(condition, what, alive=lambda: True, bound=600.0):
    """Polls until `condition()` is true. The bound only keeps a broken run from hanging the suite."""
    deadline = time.monotonic() + bound
    while True:
        value = condition()
        if value:
            return value
        if not alive() or time.monotonic() > deadline:
            raise AssertionError(f"never saw {what}")
        time.sleep(0.02)


def test_a_worker_killed_mid_run_loses_nothing_and_writes_nothing_twice(library, serial, tmp_path, monkeypatch):
    source = copy_library(library, tmp_path)
    recordings = [os.path.join(source, "set0", f"hit{i:02d}.wav") for i in range(0, COUNT, 3)]
    writes = []
    whole = batch._write_whole
    monkeypatch.setattr(batch, "_write_whole", lambda path, data: (writes.append(path), whole(path, data)))
    gate = Gate(tmp_path, recordings[3])
    cluster, client = new_cluster(3)
    try:
        worker_pids = set(client.run(os.getpid).values())
        client.run(exec, gate.code, {})
        result = {}
        runner = threading.Thread(target=lambda: result.update(
            summary=batch.run(source, tmp_path / "out", client=client, progress=False)))
        runner.start()
        inside = wait_for(gate.marks, "a worker inside the held recording's task", runner.is_alive)
        assert len(inside) == 1 and inside <= worker_pids
        os.kill(inside.pop(), signal.SIGKILL)
        # Dask gives the task to another worker (or to the one the nanny
        # starts anew); there it runs to the end.
        gate.open()
        runner.join()
    finally:
        gate.close()
        client.close()
        cluster.close()

    summary = result["summary"]
    assert (summary.done, summary.failed) == (recordings, [])
    rows = read_manifest(tmp_path / "out" / "manifest.csv")
    assert [r["source"] for r in rows] == recordings and {r["status"] for r in rows} == {"done"}
    assert sorted(writes) == sorted(os.path.join(tmp_path, "out", "set0", os.path.basename(r)[:-4] + ".bonk")
                                    for r in recordings)
    expected = {name: data for name, data in outputs(serial[0]).items() if name.startswith("set0/")}
    assert outputs(tmp_path / "out") == expected


# The command, with the gate set up in its process (analysing there, -j 1),
# or in the workers of a cluster it is given by --scheduler.
COMMAND = """
import sys
import distributed
import qobonkel.batch
code, cluster, arguments = sys.argv[1], sys.argv[2] == "cluster", sys.argv[3:]
if cluster:
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0")
    with distributed.Client(cluster) as client:
        client.run(exec, code, {{}})
    arguments += ["--scheduler", cluster.scheduler_address]
else:
    exec(code, {{}})
    arguments += ["-j", "1"]
sys.exit(qobonkel.batch.main(arguments))
"""


@pytest.mark.parametrize("where", ["serial", "cluster"])
def test_an_interrupted_run_resumes_with_only_the_rest(library, tmp_path, where):
    source = copy_library(library, tmp_path)
    names = sorted(os.listdir(os.path.join(source, "set0")))
    # The last recording waits until the run has been interrupted: the run
    # cannot finish before.
    gate = Gate(tmp_path, os.path.join(source, "set0", names[-1]))
    out = tmp_path / "out"
    manifest = out / "manifest.csv"
    run = subprocess.Popen([sys.executable, "-c", COMMAND.format(), gate.code, where, source, str(out),
                            "--no-progress"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: manifest.exists() and len(read_manifest(manifest)) >= 4, "4 rows in the manifest",
                 lambda: run.poll() is None)
        run.send_signal(signal.SIGINT)
        gate.open()  # a worker held in its task may end
        _, stderr = run.communicate()
    finally:
        gate.close()
        if run.poll() is None:
            run.kill()
            run.wait()
    assert run.returncode == 130, stderr
    assert "interrupted" in stderr
    rows = read_manifest(manifest)
    recorded = {r["source"] for r in rows}
    assert all(r["status"] == "done" for r in rows) and len(recorded) == len(rows) >= 4
    # Every output is whole: exactly the recorded ones, no temporary left.
    assert sorted(outputs(out)) == sorted(r["output"] for r in rows)
    before = stamps(out)

    resumed = batch.run(source, out, jobs=1, progress=False)
    assert sorted(resumed.skipped) == sorted(recorded)
    assert len(resumed.done) == len(names) - len(recorded) and not set(resumed.done) & recorded
    after = stamps(out)
    assert {name: after[name] for name in before} == before
    assert len(read_manifest(manifest)) == len(names)


@pytest.mark.parametrize("where", ["cluster", "shipped to the cluster", "serial"])
def test_faulty_recordings_are_reported_and_the_rest_done(library, tmp_path, client, where):
    source = copy_library(library, tmp_path, ("set0", "set1"), 2)
    good = 4
    faulty = {
        "corrupt.wav": "cannot read the recording (Error in WAV file",
        "unreadable.wav": "cannot read the recording (No such file or directory)",
        "silent.wav": "the recording holds no hit",
    }
    with open(os.path.join(source, "corrupt.wav"), "wb") as f:
        f.write(b"RIFF\x00\x10\x00\x00WAVE" + bytes(range(256)) * 8)
    os.symlink(os.path.join(source, "gone.wav"), os.path.join(source, "unreadable.wav"))
    with wave.open(os.path.join(source, "silent.wav"), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(bytes(2 * RATE))
    if where == "serial":
        summary = batch.run(source, tmp_path / "out", jobs=1, progress=False)
    else:
        summary = batch.run(source, tmp_path / "out", client=client, ship=where.startswith("shipped"),
                            progress=False)
    assert len(summary.done) == good
    reasons = {os.path.basename(s): reason for s, reason in summary.failed}
    assert sorted(reasons) == sorted(faulty)
    for name, reason in faulty.items():
        assert reasons[name].startswith(reason), (name, reasons[name])
    rows = {os.path.basename(r["source"]): r for r in read_manifest(tmp_path / "out" / "manifest.csv")}
    assert len(rows) == good + len(faulty)
    for name in faulty:
        assert (rows[name]["status"], rows[name]["error"]) == ("failed", reasons[name])
        assert rows[name]["lsd_db"] == "" and not os.path.exists(tmp_path / "out" / (name[:-4] + ".bonk"))
    # The command says the same and exits 1.
    if where == "serial":
        command = subprocess.run([sys.executable, "-m", "qobonkel.batch", source, str(tmp_path / "again"), "-j", "1"],
                                 capture_output=True, text=True)
        assert command.returncode == 1
        assert f"{good} done, 0 skipped, 3 failed" in command.stderr
        for name in faulty:
            assert f"failed: {os.path.join(source, name)}: {reasons[name]}" in command.stderr
