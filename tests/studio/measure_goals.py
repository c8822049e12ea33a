"""Measures the studio's goals in the browser (a benchmark, not a test):
voices of 64 modes and 16 sections rendered within 25 % of real time, the
time from starting `bonkel studio` to the first sound, and the module's
compressed size. Prints one line per figure with a trivial baseline beside it.

Usage: measure_goals.py BONKEL WEB_DIR
"""
import gzip
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

BONKEL, WEB = sys.argv[1:3]


def description(path):
    """64 modes over 2 s, 16 body resonances, a 1 s noise excitation: a long hit."""
    modes = [{"frequency": 80 * (1 + k) ** 1.15, "phase": 0.3 * k, "gain": 0.5 / (1 + 0.2 * k),
              "attack": 0.001, "decay": 2.0 - 0.02 * k} for k in range(64)]
    body = [{"frequency": 150 * 1.25 ** k, "bandwidth": 40 + 30 * k, "gain": 0.3} for k in range(16)]
    with open(path, "w") as f:
        json.dump({"sampleRate": 48000, "directGain": 0.02, "modes": modes, "body": {"resonances": body},
                   "excitation": {"burst": "noise", "length": 1.0, "decay": 0.3, "gain": 0.3}}, f)


def main():
    work = tempfile.mkdtemp(prefix="bonkel-studio-goals-")
    kit = os.path.join(work, "kit")
    os.makedirs(kit)
    description(os.path.join(work, "big.json"))
    subprocess.run([BONKEL, "make", "--quiet", os.path.join(work, "big.json"), "-o", os.path.join(kit, "big.bonk")],
                   check=True)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required",
                 "--user-data-dir=" + os.path.join(work, "profile")):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(600)
    driver.get("about:blank")
    t0 = time.monotonic()
    server = subprocess.Popen([BONKEL, "studio", "--port", "0", "--web", WEB, kit], stdout=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().split()[2]
        t_server = time.monotonic() - t0
        driver.get(url)
        # The first hit's first non-silent quantum, as the worklet reports it.
        driver.execute_async_script("""
            const done = arguments[0];
            (async () => {
              await studio.ready;
              const cap = studio.capture(128 * 8);
              await studio.press(0);
              const c = await cap;
              done(c.samples.some((v) => v !== 0));
            })();""")
        t_sound = time.monotonic() - t0
        # Baseline: the same browser fetching the page's HTML alone.
        t1 = time.monotonic()
        driver.execute_async_script("const d = arguments[0]; fetch('/index.html').then((r) => r.text()).then(() => d());")
        t_fetch = time.monotonic() - t1
        print("start to first sound (server start, page load, module compile, 8 pads armed, one press): "
              "%.2f s (server listening after %.3f s; baseline, fetching the page's HTML: %.3f s)"
              % (t_sound, t_server, t_fetch))

        rows = driver.execute_async_script("""
            const done = arguments[0];
            const out = [];
            out.push(studio.measureVoices(0, 1, 375));  // warm-up
            out.length = 0;
            for (const n of [0, 8, 16, 32, 48, 64]) {
              if (n === 0) { const t0 = performance.now();
                for (let q = 0; q < 375; q++) studio.state.offline.process();
                out.push({voices: 0, sounding: 0, realTimeShare: (performance.now() - t0) / 1000}); continue; }
              out.push(studio.measureVoices(0, n, 375));
            }
            done(out);""")
        best = 0
        for r in rows:
            print("  %2d voices (%2d sounding): %.1f %% of real time" % (r["voices"], r["sounding"],
                                                                        100 * r["realTimeShare"]))
            if r["voices"] > 0 and r["realTimeShare"] <= 0.25 and r["sounding"] == r["voices"]:
                best = max(best, r["voices"])
        print("voices of 64 modes / 16 sections within 25 %% of real time (page thread, same module): %d "
              "(baseline, an empty quantum loop: %.2f %%)" % (best, 100 * rows[0]["realTimeShare"]))
        # Inside the worklet, on the audio thread: 1.6 s of audio, shorter
        # than the hit, so every voice sounds throughout (its clock counts
        # milliseconds, a few tenths of a percent here).
        rows = driver.execute_async_script("""
            const done = arguments[0];
            (async () => {
              const out = [];
              for (const n of [1, 32, 64]) out.push(await studio.benchWorklet(0, n, 600));
              done(out);
            })();""")
        best = 0
        for r in rows:
            share = r["ms"] / 1000 / (r["quanta"] * 128 / 48000)
            print("  worklet: %2d sounding voices: %.1f %% of real time" % (r["sounding"], 100 * share))
            if share <= 0.25:
                best = max(best, r["sounding"])
        print("voices within 25 %% of real time inside the AudioWorklet: %d (of the %d tried at most)" % (best, 64))
    finally:
        driver.quit()
        server.terminate()
        server.wait()
    for name in ("bonkel-simd.wasm", "bonkel-scalar.wasm"):
        with open(os.path.join(WEB, name), "rb") as f:
            raw = f.read()
        print("%s: %d bytes, %d gzip -9 (baseline: the page's own scripts gzip to %d)" % (
            name, len(raw), len(gzip.compress(raw, 9)),
            sum(len(gzip.compress(open(os.path.join(WEB, s), "rb").read(), 9))
                for s in ("studio.js", "module.js", "worklet.js", "index.html", "studio.css"))))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
