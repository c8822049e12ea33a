"""Renders on two threads against one, by hand (not a test): with the interpreter lock released, two
threads rendering two sounds take about the time of one on two free cores.

    PYTHONPATH=build/python /usr/bin/python3 tests/python/bench_threads.py build/demo/metal-2.bonk
"""
import sys
import threading
import time

import qobonkel


def work(path):
    sound = qobonkel.Sound([path], loop_count=0, loop_interval=0.05)
    for _ in range(10):
        sound.render(seconds=60)


def timed(threads, path):
    workers = [threading.Thread(target=work, args=(path,)) for _ in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return time.perf_counter() - start


if __name__ == "__main__":
    work(sys.argv[1])  # warm up: plug-in loaded, pages touched
    for _ in range(3):
        one, two = timed(1, sys.argv[1]), timed(2, sys.argv[1])
        print(f"one thread {one:.3f} s, two threads (twice the work) {two:.3f} s: ratio {two / one:.2f} "
              f"(1.0 parallel, 2.0 serial)")
