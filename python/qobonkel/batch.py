"""qobonkel.batch: analysis files for a whole library of recordings.

    python3 -m qobonkel.batch LIBRARY/ ANALYSED/            # every core of this machine
    python3 -m qobonkel.batch LIBRARY/ ANALYSED/ --scheduler tcp://host:8786
    python3 -m qobonkel.batch --files-from list.txt ANALYSED/ -j 4

Walks the library (folders, recordings named one by one, or a list of them),
mirrors its tree under the output folder (``kicks/soft.wav`` becomes
``ANALYSED/kicks/soft.bonk``) and analyses every recording with the options
and defaults of ``bonkel analyze``; the files are byte for byte the ones
``bonkel analyze`` writes. ``ANALYSED/manifest.csv`` gets one row per
recording: its source and output, the hash of the options, the quality
report's figures (the file played through the plug-in against the
recording, beside the shaped-noise baseline), when and how long, and the
error of a recording that failed.

A run resumes: a recording whose output exists, is not older than the
recording and was made with the same options (by the manifest) is skipped,
so a run that was stopped continues where it stopped. An output is written
to a temporary name in its folder and renamed, and only then gets its row,
so no file is ever half written.

Where it runs: with ``jobs=1`` in this process; otherwise on a Dask cluster
of ``jobs`` local worker processes (the default: one per core), or on the
cluster of a running scheduler (``scheduler=ADDRESS``, ``--scheduler``) or of
a ``dask.distributed.Client``. Workers need only this module installed. They
read the recordings from the paths this process sees (a folder every worker
mounts at the same place), or get them as bytes with ``ship=True``
(``--ship``). The outputs and the manifest are written here, by this process
alone, so each output is written once, whatever the cluster does: Dask runs
a task again when its worker dies, and its result arrives here once.

A recording that cannot be analysed (unreadable, corrupt, silent, no hit)
fails alone: it gets its reason in the manifest and the summary, and the rest
go on. The command exits 1 when any recording failed, 130 when interrupted.
"""
import argparse
import csv
import dataclasses
import datetime
import hashlib
import json
import os
import signal
import sys
import tempfile
import threading
import time
import warnings

from . import __version__, _qobonkel

__all__ = ["MANIFEST_COLUMNS", "RECORDING_SUFFIXES", "Summary", "find_recordings", "options_hash", "run", "main"]

# Names of the audio files a library walk takes as recordings (what libsndfile
# reads); other files are left alone.
RECORDING_SUFFIXES = (".wav", ".wave", ".aif", ".aiff", ".aifc", ".flac", ".ogg", ".oga", ".opus", ".caf",
                      ".w64", ".rf64", ".au", ".snd", ".mp3")

# The manifest's columns. "seconds" (the analysis, on its worker) and
# "finished" (UTC, when the row was written) are the only ones that differ
# between two runs of the same library with the same options.
MANIFEST_COLUMNS = (
    "source", "output", "options_hash", "status", "error",
    "sample_rate", "modes", "sections", "excitation_samples",
    "lsd_db", "baseline_lsd_db", "excitation_span_db", "after_excitation_db",
    "t30_ratio", "baseline_t30_ratio", "envelope_correlation", "baseline_envelope_correlation",
    "peak_ratio", "overshoot", "difference_energy_db", "warnings",
    "seconds", "finished",
)
TIME_COLUMNS = ("seconds", "finished")


class UsageError(ValueError):
    """A run that cannot start: no recordings, two recordings for one output, an output folder not writable."""


@dataclasses.dataclass
class Recording:
    """One recording of the library and where its analysis file goes."""
    source: str      # absolute path
    relative: str    # the output's path under the output folder


@dataclasses.dataclass
class Summary:
    """What a run did; str() gives the summary the command prints."""
    total: int = 0
    done: list = dataclasses.field(default_factory=list)       # sources analysed now
    skipped: list = dataclasses.field(default_factory=list)    # sources up to date
    failed: list = dataclasses.field(default_factory=list)     # (source, reason)
    remaining: list = dataclasses.field(default_factory=list)  # not reached (interrupted)
    manifest: str = ""
    interrupted: bool = False

    def __str__(self):
        lines = [f"{len(self.done)} done, {len(self.skipped)} skipped, {len(self.failed)} failed"
                 f" of {self.total} recordings; manifest {self.manifest}"]
        if self.interrupted:
            lines.append(f"interrupted: {len(self.remaining)} not analysed (run again to continue)")
        for source, reason in self.failed:
            lines.append(f"failed: {source}: {reason}")
        return "\n".join(lines)


def options_hash(options):
    """The hash of what decides an analysis file: the analyzer's options and version."""
    text = json.dumps({"analyzer": __version__, **options}, sort_keys=True)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def analyzer_options(modes=None, sections=None, excitation_ms=None):
    """The options of an analysis: those given, and `bonkel analyze`'s defaults for the rest."""
    options = _qobonkel._analyzer_defaults()
    for name, value in (("modes", modes), ("sections", sections), ("excitation_ms", excitation_ms)):
        if value is not None:
            options[name] = value
    options["modes"], options["sections"] = int(options["modes"]), int(options["sections"])
    options["excitation_ms"] = float(options["excitation_ms"])
    if not 0 <= options["modes"] <= 127:
        raise UsageError("modes: expected 0 to 127")
    if not 1 <= options["sections"] <= 64:
        raise UsageError("sections: expected 1 to 64")
    if not 1.0 <= options["excitation_ms"] <= 10000.0:
        raise UsageError("excitation_ms: expected 1 to 10000")
    return options


def _is_recording_name(name):
    return os.path.splitext(name)[1].lower() in RECORDING_SUFFIXES


def find_recordings(sources=(), files_from=None):
    """The recordings of a library, in a stable order.

    sources: folders (walked, every file with an audio suffix, the tree kept
    below the folder) and recordings (their name alone). files_from: a text
    file of recordings' paths, one a line (relative ones from the current
    folder); their tree is kept below the folder they all share. A path that
    cannot be read is still a recording (it fails with its reason).
    """
    found = []
    for source in sources:
        source = os.fspath(source)
        if os.path.isdir(source):
            root = os.path.abspath(source)
            for folder, subfolders, names in os.walk(root):
                subfolders.sort()
                for name in sorted(names):
                    if _is_recording_name(name):
                        path = os.path.join(folder, name)
                        found.append(Recording(path, os.path.relpath(path, root)))
        else:
            found.append(Recording(os.path.abspath(source), os.path.basename(source)))
    if files_from is not None:
        with open(files_from, encoding="utf-8") as listing:
            paths = [os.path.abspath(line.rstrip("\n")) for line in listing if line.strip()]
        if paths:
            root = os.path.commonpath([os.path.dirname(p) for p in paths])
            found.extend(Recording(p, os.path.relpath(p, root)) for p in paths)
    unique, seen = [], set()
    for r in found:  # a recording named twice (in a folder and by itself) is analysed once
        if r.source not in seen:
            seen.add(r.source)
            r.relative = os.path.splitext(r.relative)[0] + ".bonk"
            unique.append(r)
    return unique


# ---------------------------------------------------------------- the work

def _reason(error, path):
    """A failure's text without the path it was about (the manifest names it)."""
    if isinstance(error, FileNotFoundError):
        return "cannot read the recording (No such file or directory)"
    text = str(error) or type(error).__name__
    return text[len(path) + 2:] if text.startswith(path + ": ") else text


_memory_kept = False


def _analyse(source, data, options, plugin):
    """One recording (its path, or its bytes when shipped) to its analysis file and report.

    Runs on a worker; needs only this module. Never raises for the
    recording's faults: they come back as {"ok": False, "error": reason}.
    """
    global _memory_kept
    if not _memory_kept:
        # As in `bonkel analyze`: the analysis frees and takes blocks of tens
        # of MB in every stage, and a worker process (whose nanny sets a low
        # trim threshold) would otherwise have each one zero-filled afresh.
        _qobonkel._keep_freed_memory()
        _memory_kept = True
    start = time.perf_counter()
    path = source
    try:
        if data is None:
            made, report, warnings = _qobonkel._analyze_with_report(path, plugin=plugin, **options)
        else:
            suffix = os.path.splitext(source)[1]
            with tempfile.NamedTemporaryFile(prefix="qobonkel-", suffix=suffix) as copy:
                copy.write(data)
                copy.flush()
                path = copy.name
                made, report, warnings = _qobonkel._analyze_with_report(path, plugin=plugin, **options)
        return {"ok": True, "file": made, "report": report, "warnings": list(warnings),
                "seconds": time.perf_counter() - start}
    except Exception as error:  # noqa: BLE001 - every fault of one recording is that recording's failure
        return {"ok": False, "error": _reason(error, path), "seconds": time.perf_counter() - start}


def _number(value):
    return repr(float(value))


def _row(recording, output, digest, result):
    row = dict.fromkeys(MANIFEST_COLUMNS, "")
    row.update(source=recording.source, output=output, options_hash=digest,
               seconds=f"{result.get('seconds', 0.0):.3f}",
               finished=datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"))
    if not result["ok"]:
        row.update(status="failed", error=result["error"])
        return row
    report = result["report"]
    ours, noise = report["resynthesis"], report["shaped_noise_baseline"]
    row.update(status="done", sample_rate=_number(report["sample_rate"]), modes=str(report["modes"]),
               sections=str(report["sections"]), excitation_samples=str(report["excitation_samples"]),
               lsd_db=_number(ours["log_spectral_distance_db"]),
               baseline_lsd_db=_number(noise["log_spectral_distance_db"]),
               excitation_span_db=_number(ours["excitation_span_db"]),
               after_excitation_db=_number(ours["after_excitation_db"]),
               t30_ratio=_number(ours["t30_ratio"]), baseline_t30_ratio=_number(noise["t30_ratio"]),
               envelope_correlation=_number(ours["envelope_correlation"]),
               baseline_envelope_correlation=_number(noise["envelope_correlation"]),
               peak_ratio=_number(ours["peak_ratio"]), overshoot=str(bool(report["overshoot"])).lower(),
               difference_energy_db=_number(report["difference_energy_db"]),
               warnings="; ".join(result["warnings"]))
    return row


def _write_whole(path, data):
    """Writes `data` to `path` through a temporary name in its folder: the file is whole or absent."""
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    temporary = os.path.join(folder, "." + os.path.basename(path) + ".part")
    try:
        with open(temporary, "wb") as out:
            out.write(data)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


class _Manifest:
    """The manifest: rows read from an earlier run, rows appended one at a time as
    recordings finish, and the whole rewritten (one row per source, in library
    order) at the end. A row cut short by a crash is dropped when read."""

    def __init__(self, path):
        self.path = path
        self.rows = {}
        if os.path.exists(path):
            with open(path, newline="", encoding="utf-8") as f:
                text = f.read()
            if text and not text.endswith("\n"):
                text = text[:text.rfind("\n") + 1]
            for row in csv.DictReader(text.splitlines(keepends=True)):
                if row.get("source") and all(row.get(c) is not None for c in MANIFEST_COLUMNS):
                    self.rows[row["source"]] = {c: row[c] for c in MANIFEST_COLUMNS}
        self.rewrite([])
        self.out = open(path, "a", newline="", encoding="utf-8")
        self.writer = csv.DictWriter(self.out, MANIFEST_COLUMNS, lineterminator="\n")

    def append(self, row):
        self.rows[row["source"]] = row
        self.writer.writerow(row)
        self.out.flush()

    def rewrite(self, order):
        """The rows of the sources in `order` first, then those of earlier runs' other sources."""
        rank = {source: i for i, source in enumerate(order)}
        rows = sorted(self.rows.values(), key=lambda r: rank.get(r["source"], len(rank)))
        temporary = os.path.join(os.path.dirname(self.path) or ".", "." + os.path.basename(self.path) + ".part")
        with open(temporary, "w", newline="", encoding="utf-8") as f:
            writer = csv.DictWriter(f, MANIFEST_COLUMNS, lineterminator="\n")
            writer.writeheader()
            writer.writerows(rows)
        os.replace(temporary, self.path)

    def close(self, order):
        self.out.close()
        self.rewrite(order)


class _DeferInterrupt:
    """Holds Ctrl-C back while a recording's output and row are written, so an
    interrupted run leaves each recording either recorded or not started."""

    def __enter__(self):
        self.pending = False
        self.previous = None
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGINT) not in (signal.SIG_IGN, None):
            self.previous = signal.signal(signal.SIGINT, self._hold)
        return self

    def _hold(self, signum, frame):
        self.pending = True

    def __exit__(self, *exc):
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)
            if self.pending:
                raise KeyboardInterrupt
        return False


def _up_to_date(previous, digest, r, target):
    """True when the manifest's row says the output was made with these options
    and the output is there, not older than the recording."""
    if previous is None or previous["status"] != "done" or previous["options_hash"] != digest or \
            previous["output"] != r.relative:
        return False
    try:
        return os.stat(target).st_mtime_ns >= os.stat(r.source).st_mtime_ns
    except OSError:
        return False


def _progress_bar(total, wanted):
    if wanted is None:
        wanted = sys.stderr.isatty()
    if not wanted:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="rec", desc="analysing", file=sys.stderr, dynamic_ncols=True)


def run(sources, output, *, files_from=None, modes=None, sections=None, excitation_ms=None, jobs=None,
        client=None, scheduler=None, ship=False, manifest=None, plugin=None, progress=None):
    """Analyses a library; returns a Summary.

    sources: folders and recordings (see find_recordings); output: the folder
    the tree is mirrored under. modes, sections, excitation_ms: as for
    `bonkel analyze` (its defaults where None). jobs: local worker processes
    (default: the cores; 1 analyses in this process); client: a
    dask.distributed.Client to run on; scheduler: a scheduler's address to
    connect to. ship: send the recordings to the workers as bytes instead of
    having them read the paths. manifest: its path (default
    OUTPUT/manifest.csv). plugin: the libQoBonkel.so that plays the quality
    report (default: the installed one). progress: a progress bar on stderr
    (default: when stderr is a terminal).

    Raises UsageError before any work when the run cannot start;
    KeyboardInterrupt after saving the manifest when interrupted (the
    summary is then the exception's `summary` attribute).
    """
    options = analyzer_options(modes, sections, excitation_ms)
    digest = options_hash(options)
    if isinstance(sources, (str, os.PathLike)):
        sources = [sources]
    recordings = find_recordings(sources, files_from)
    if not recordings:
        raise UsageError("no recordings found")
    output = os.path.abspath(os.fspath(output))
    taken = {}
    for r in recordings:
        if r.relative in taken:
            raise UsageError(f"{r.source} and {taken[r.relative]} would both be written to "
                             f"{os.path.join(output, r.relative)}")
        taken[r.relative] = r.source
    if client is not None and scheduler is not None:
        raise UsageError("give a client or a scheduler, not both")
    if jobs is not None and (client is not None or scheduler is not None):
        raise UsageError("jobs are the local worker processes; a cluster has its own")
    if jobs is None:
        jobs = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    if jobs < 1:
        raise UsageError("jobs: expected at least 1")
    try:
        os.makedirs(output, exist_ok=True)
        book = _Manifest(os.path.abspath(manifest) if manifest else os.path.join(output, "manifest.csv"))
    except OSError as error:
        raise UsageError(f"cannot write to the output folder {output}: {error.strerror or error}") from error

    summary = Summary(total=len(recordings), manifest=book.path)
    todo = []
    for r in recordings:
        if _up_to_date(book.rows.get(r.source), digest, r, os.path.join(output, r.relative)):
            summary.skipped.append(r.source)
        else:
            todo.append(r)
    plugin = os.path.abspath(plugin) if plugin else ""
    bar = _progress_bar(len(todo), progress)
    if bar is not None and summary.skipped:
        bar.set_postfix(skipped=len(summary.skipped))

    unfinished = {r.source: r for r in todo}  # by the time Ctrl-C comes: not yet recorded

    def record(r, result):
        target = os.path.join(output, r.relative)
        with _DeferInterrupt():
            if result["ok"]:
                try:
                    _write_whole(target, result["file"])
                except OSError as error:
                    result = {"ok": False, "error": f"cannot write {target}: {error.strerror or error}",
                              "seconds": result["seconds"]}
            # A row's output is the path under the output folder, so that
            # two runs' manifests compare and the folder can move.
            book.append(_row(r, r.relative, digest, result))
            unfinished.pop(r.source, None)
            if result["ok"]:
                summary.done.append(r.source)
            else:
                summary.failed.append((r.source, result["error"]))
            if bar is not None:
                bar.update(1)

    try:
        if todo and client is None and scheduler is None and jobs == 1:
            for r in todo:
                record(r, _analyse_shipped(r, options, plugin) if ship else _analyse(r.source, None, options, plugin))
        elif todo:
            _run_on_cluster(todo, record, options, plugin, ship, client, scheduler, jobs)
    except KeyboardInterrupt as interrupt:
        summary.interrupted = True
        summary.remaining = list(unfinished)
        interrupt.summary = summary
        raise
    finally:
        if bar is not None:
            bar.close()
        order = [r.source for r in recordings]
        book.close(order)
        rank = {source: i for i, source in enumerate(order)}
        summary.done.sort(key=rank.get)
        summary.failed.sort(key=lambda failure: rank[failure[0]])
    return summary


def _analyse_shipped(r, options, plugin):
    """The shipped form of one recording, analysed here (one process)."""
    try:
        with open(r.source, "rb") as f:
            data = f.read()
    except OSError as error:
        return {"ok": False, "error": f"cannot read the recording ({error.strerror or error})", "seconds": 0.0}
    return _analyse(r.source, data, options, plugin)


def _size(r):
    try:
        return os.stat(r.source).st_size
    except OSError:
        return 0


def _run_on_cluster(todo, record, options, plugin, ship, client, scheduler, jobs):
    """The recordings as tasks of a Dask cluster; a bounded number in flight, so
    that shipped recordings do not all wait in memory at once."""
    from distributed import Client, LocalCluster, as_completed

    cluster = own = None
    try:
        if client is None:
            if scheduler is not None:
                client = own = Client(scheduler)
            else:
                cluster = LocalCluster(n_workers=jobs, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=":0")
                client = own = Client(cluster)
        window = max(8, 4 * sum(client.nthreads().values()))
        # Largest first, so that the last tasks are short ones and the
        # workers finish together (the manifest keeps the library's order).
        waiting = sorted(todo, key=_size)
        flying = {}
        finished = as_completed()

        def submit_next():
            while waiting:
                r = waiting.pop()
                data = None
                if ship:
                    try:
                        with open(r.source, "rb") as f:
                            data = f.read()
                    except OSError as error:
                        record(r, {"ok": False, "seconds": 0.0,
                                   "error": f"cannot read the recording ({error.strerror or error})"})
                        continue
                with warnings.catch_warnings():
                    # A shipped recording goes inside its task, not scattered
                    # to one worker ahead: the scheduler can then give it to
                    # another worker when that one dies. The window bounds
                    # what the scheduler holds.
                    warnings.filterwarnings("ignore", "Large object", UserWarning)
                    future = client.submit(_analyse, r.source, data, options, plugin, pure=False)
                flying[future] = r
                finished.add(future)
                return

        for _ in range(window):
            submit_next()
        for future in finished:
            r = flying.pop(future)
            try:
                result = future.result()
            except Exception as error:  # noqa: BLE001 - e.g. KilledWorker: the recording stopped its workers
                result = {"ok": False, "seconds": 0.0,
                          "error": f"its analysis ended the worker process each time it ran "
                                   f"({type(error).__name__}: {error})"}
            future.release()
            record(r, result)
            submit_next()
    except KeyboardInterrupt:
        if client is not None and flying:
            try:
                client.cancel(list(flying))
            except Exception:  # noqa: BLE001 - the run is ending anyway
                pass
        raise
    finally:
        if own is not None:
            own.close()
        if cluster is not None:
            cluster.close()


# ---------------------------------------------------------------- command

def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m qobonkel.batch", usage="%(prog)s [options] SRC [SRC ...] DST",
        description="Analysis files for a whole library of recordings, with a manifest; resumes; "
                    "runs on local processes or a Dask cluster.")
    parser.add_argument("paths", nargs="+", metavar="SRC DST",
                        help="folders or recordings to analyse, then the output folder (the tree is mirrored)")
    parser.add_argument("--files-from", metavar="LIST", help="a text file of recordings' paths, one a line")
    defaults = _qobonkel._analyzer_defaults()
    parser.add_argument("--modes", type=int, help=f"most modes to keep, at most 127 (default {defaults['modes']})")
    parser.add_argument("--sections", type=int,
                        help=f"body-filter sections (order 2 x sections; default {defaults['sections']})")
    parser.add_argument("--excitation-ms", type=float,
                        help=f"longest excitation after the onset, ms (default {defaults['excitation_ms']:g})")
    parser.add_argument("--plugin", help="the libQoBonkel.so that plays the quality report (on every worker)")
    parser.add_argument("-j", "--jobs", type=int, help="local worker processes (default: the cores; 1: this process)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler's address, e.g. tcp://host:8786")
    parser.add_argument("--ship", action="store_true", help="send the recordings to the workers as bytes")
    parser.add_argument("--manifest", metavar="PATH", help="the manifest (default DST/manifest.csv)")
    parser.add_argument("--progress", dest="progress", action="store_true", default=None,
                        help="a progress bar (default: on a terminal)")
    parser.add_argument("--no-progress", dest="progress", action="store_false")
    parser.add_argument("-q", "--quiet", action="store_true", help="no summary unless something failed")
    args = parser.parse_args(argv)
    if len(args.paths) < 2 and args.files_from is None:
        parser.error("give the recordings (or --files-from) and the output folder")
    *sources, destination = args.paths
    try:
        summary = run(sources, destination, files_from=args.files_from, modes=args.modes, sections=args.sections,
                      excitation_ms=args.excitation_ms, jobs=args.jobs, scheduler=args.scheduler, ship=args.ship,
                      manifest=args.manifest, plugin=args.plugin, progress=args.progress)
    except UsageError as error:
        parser.exit(2, f"{parser.prog}: {error}\n")
    except OSError as error:
        parser.exit(2, f"{parser.prog}: {error}\n")
    except KeyboardInterrupt as interrupt:
        summary = getattr(interrupt, "summary", None)
        if summary is not None:
            print(summary, file=sys.stderr)
        return 130
    if summary.failed or not args.quiet:
        print(summary, file=sys.stderr if summary.failed else sys.stdout)
    return 1 if summary.failed else 0


if __name__ == "__main__":
    sys.exit(main())
