"""How qobonkel.batch scales with Dask workers, by hand (not a test): one library analysed by a local cluster
of 1 worker process and of 3, and in this process, each from an empty output folder, wall time from the
cluster's start to its end; `bonkel analyze -j 1` and `-j 3` on the same recordings beside it. The goal: 3
workers take at most 0.4 x the time of one.

    PYTHONPATH=build/python /usr/bin/python3 bench/batch_scaling.py [LIBRARY] [--bonkel build/bin/bonkel]

LIBRARY defaults to the "ForzeeStereo" kit of Debian's hydrogen-drumkits (124 recordings, every velocity
layer: what a studio analyses; `--middle` takes the middle layer alone, 27). Needs three free cores to mean
anything.
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile
import time

from distributed import Client, LocalCluster

import qobonkel.batch as batch

KIT = "/usr/share/hydrogen/data/drumkits/ForzeeStereo"


def timed_batch(files, workers, folder):
    """Wall time of a run on a local cluster of `workers` processes (0: in this process, no cluster)."""
    listing = os.path.join(folder, "list.txt")
    with open(listing, "w", encoding="utf-8") as f:
        f.write("".join(p + "\n" for p in files))
    start = time.perf_counter()
    if workers == 0:
        summary = batch.run([], os.path.join(folder, "out"), files_from=listing, jobs=1, progress=False)
    else:
        with LocalCluster(n_workers=workers, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0") as c, \
                Client(c) as client:
            summary = batch.run([], os.path.join(folder, "out"), files_from=listing, client=client, progress=False)
    seconds = time.perf_counter() - start
    assert len(summary.done) == len(files) and not summary.failed, summary
    return seconds


def timed_cli(bonkel, files, jobs, folder):
    start = time.perf_counter()
    subprocess.run([bonkel, "analyze", *files, "-o", os.path.join(folder, "cli") + "/", "-j", str(jobs), "-q"],
                   check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("library", nargs="?", default=KIT)
    parser.add_argument("--middle", action="store_true", help="the kit's middle velocity layer alone")
    parser.add_argument("--bonkel", help="also time bonkel analyze -j 1 and -j 3")
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    files = sorted(glob.glob(os.path.join(args.library, "**", "*.wav"), recursive=True) +
                   glob.glob(os.path.join(args.library, "**", "*.flac"), recursive=True))
    if args.library == KIT and args.middle:
        layers = sorted({p.rsplit("-", 1)[1] for p in files})
        files = [p for p in files if p.endswith("-" + layers[len(layers) // 2])] or files
    if not files:
        sys.exit(f"no recordings under {args.library}")
    print(f"{len(files)} recordings from {args.library}, {os.cpu_count()} cores")
    for _ in range(args.repeat):
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b, \
                tempfile.TemporaryDirectory() as c:
            here, one, three = timed_batch(files, 0, a), timed_batch(files, 1, b), timed_batch(files, 3, c)
        line = (f"batch: in this process {here:.2f} s, 1 worker {one:.2f} s, 3 workers {three:.2f} s: "
                f"{three / one:.2f} x one worker (goal at most 0.40), {three / here:.2f} x this process")
        if args.bonkel:
            with tempfile.TemporaryDirectory() as d, tempfile.TemporaryDirectory() as e:
                cli_one, cli_three = timed_cli(args.bonkel, files, 1, d), timed_cli(args.bonkel, files, 3, e)
            line += f"; bonkel analyze -j 1 {cli_one:.2f} s, -j 3 {cli_three:.2f} s: {cli_three / cli_one:.2f} x"
        print(line, flush=True)


if __name__ == "__main__":
    main()
