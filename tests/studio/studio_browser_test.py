"""The studio in a real browser: Debian's headless Chromium driven through
chromedriver, against `bonkel studio` serving a fresh folder.

Every comparison is against the native program (`bonkel render` through the
shared object), so the module, its host and the worklet are checked from
outside. Nothing here waits for a time: each wait polls a condition (a
quantum count, a reply) with a generous bound that only guards against a
hang.

Usage: studio_browser_test.py BONKEL WEB_DIR DEMO_DIR [SCREENSHOT.png]
"""
import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

import numpy as np
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

BONKEL, WEB, DEMO = sys.argv[1:4]
SCREENSHOT = sys.argv[4] if len(sys.argv) > 4 else None
RATE = 48000


def read_wav(path):
    """Mono float or PCM WAV samples as float64 (the chunks are walked)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif tag == b"data":
            samples = body
        at += 8 + size + (size & 1)
    assert fmt[1] == 1 and fmt[5] == 32, fmt
    return np.frombuffer(samples, dtype="<f4").astype(np.float64)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def native_render(out_dir, files, **options):
    out = os.path.join(out_dir, "native-%d.wav" % len(os.listdir(out_dir)))
    args = [BONKEL, "render", "-q", "-o", out, "-b", "128"] + files
    for key, value in options.items():
        args += ["--" + key.replace("_", "-"), str(value)]
    env = dict(os.environ)
    subprocess.run(args, check=True, env=env)
    return read_wav(out)


def folder_state(folder):
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                state[os.path.relpath(path, folder)] = ("link", os.readlink(path))
            else:
                with open(path, "rb") as f:
                    state[os.path.relpath(path, folder)] = ("file", hashlib.sha256(f.read()).hexdigest())
    return state


class StudioInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="bonkel-studio-test-")
        cls.folder = os.path.join(cls.work, "kit")
        cls.renders = os.path.join(cls.work, "renders")
        os.makedirs(cls.folder)
        os.makedirs(cls.renders)
        for name in ("wood-1.bonk", "glass-1.bonk", "metal-1.bonk"):
            shutil.copy(os.path.join(DEMO, name), cls.folder)
        # A secret beside the served folder and a link to it inside.
        cls.secret = os.path.join(cls.work, "secret.bonk")
        with open(cls.secret, "wb") as f:
            f.write(b"not for the page")
        os.symlink(cls.secret, os.path.join(cls.folder, "outside.bonk"))
        # A second served folder: a file under the name of one of the
        # first folder's (other content), and one in a subfolder.
        cls.more = os.path.join(cls.work, "more")
        os.makedirs(os.path.join(cls.more, "deep"))
        shutil.copy(os.path.join(DEMO, "glass-2.bonk"), os.path.join(cls.more, "wood-1.bonk"))
        shutil.copy(os.path.join(DEMO, "metal-2.bonk"), os.path.join(cls.more, "deep", "metal-2.bonk"))
        cls.server = subprocess.Popen([BONKEL, "studio", "--port", "0", "--web", WEB, cls.folder, cls.more],
                                      stdout=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline()
        assert "http://" in line, line
        cls.url = line.split()[2]
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--autoplay-policy=no-user-gesture-required", "--window-size=1500,1000",
                     "--user-data-dir=" + os.path.join(cls.work, "profile")):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        except Exception:
            cls.server.terminate()
            raise
        try:
            cls.driver.set_script_timeout(120)
            cls.driver.get(cls.url)
            cls.run_js("await studio.ready; await studio.counters();")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.terminate()
        cls.server.wait()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def run_js(cls, body, *args):
        """Runs an async function body in the page; returns its value."""
        script = ("const done = arguments[arguments.length - 1];"
                  "const args = Array.from(arguments).slice(0, -1);"
                  "const f32 = (a) => { const b = new Uint8Array(a.buffer, a.byteOffset, a.byteLength);"
                  "  let s = ''; for (let i = 0; i < b.length; i += 8192)"
                  "  s += String.fromCharCode.apply(null, b.subarray(i, i + 8192)); return btoa(s); };"
                  "(async () => { " + body + " })().then(done, (e) => done({jsError: String(e && e.stack || e)}));")
        value = cls.driver.execute_async_script(script, *args)
        if isinstance(value, dict) and "jsError" in value:
            raise AssertionError(value["jsError"])
        return value

    @staticmethod
    def floats(text):
        return np.frombuffer(base64.b64decode(text), dtype="<f4").astype(np.float64)

    def pad_of(self, path):
        return self.run_js("return studio.state.pads.findIndex((p) => p.files.length === 1 && p.files[0].path === args[0]);", path)

    def press_and_capture(self, pad, frames):
        """Captures from a quantum before the press; returns (samples from the hit's frame, lead frames)."""
        got = self.run_js("""
            while ((await studio.counters()).counters.sounding > 0) {}
            const cap = studio.capture(args[1]);
            const c0 = await studio.counters();
            while ((await studio.counters()).quanta < c0.quanta + 4) {}
            const hit = await studio.press(args[0]);
            const c = await cap;
            return {start: c.startFrame, frame: hit.frame, samples: f32(c.samples), hit};""", pad, frames)
        samples = self.floats(got["samples"])
        lead = got["frame"] - got["start"]
        self.assertGreater(lead, 0)
        return samples, lead, got["hit"]

    def assert_close(self, page, native, what):
        n = min(len(page), len(native))
        self.assertGreater(n, 1000, what)
        peak = np.max(np.abs(native[:n]))
        self.assertGreater(peak, 1e-3, what + ": the native render is silent")
        err = np.max(np.abs(page[:n] - native[:n]))
        self.assertLessEqual(err, 1e-6 * peak, "%s: max difference %.3g of peak %.3g" % (what, err, peak))
        return err / peak

    # ---- the page ------------------------------------------------------------
    def test_a_page_loads_without_console_errors(self):
        logs = self.driver.get_log("browser")
        severe = [entry for entry in logs if entry["level"] == "SEVERE"]
        self.assertEqual(severe, [])
        self.assertEqual(self.run_js("return studio.state.errors;"), [])
        info = self.run_js("return {file: studio.state.moduleFile, rate: studio.state.context.sampleRate,"
                           " pads: studio.state.pads.filter((p) => p.files.length).length};")
        self.assertEqual(info["rate"], RATE)
        self.assertEqual(info["pads"], 5)  # 3 + 2 of the second folder; the link out of the folder is not listed
        print("module:", info["file"], file=sys.stderr)
        if SCREENSHOT:
            # A few hits with random ranges, each after the one before has
            # ended: the hits of one voice, each with its own variation.
            pad = self.pad_of("glass-1.bonk")
            self.run_js("""
                await studio.setValue(args[0], 'weightRandom', 0.4);
                await studio.setValue(args[0], 'strikePointRandom', 0.6);
                for (let i = 0; i < 5; i++) {
                  await studio.press(args[0]);
                  while ((await studio.counters()).counters.sounding > 0) {}
                }
                await new Promise((r) => setTimeout(r, 1000));""", pad)
            hits = self.run_js("return studio.state.hits.map((h) => [h.voice, h.hit, h.weight]);")
            self.assertEqual([h[:2] for h in hits[-5:]], [[0, k] for k in range(1, 6)])
            self.assertEqual(len(set(h[2] for h in hits[-4:])), 4, hits)  # hits 2 to 5 vary
            self.driver.save_screenshot(SCREENSHOT)
            self.run_js("""
                await studio.setValue(args[0], 'weightRandom', 0);
                await studio.setValue(args[0], 'strikePointRandom', 0);""", pad)

    def test_pad_press_sounds_from_its_frame_and_equals_native(self):
        pad = self.pad_of("wood-1.bonk")
        samples, lead, hit = self.press_and_capture(pad, RATE)
        self.assertTrue(np.all(samples[:lead] == 0.0), "sound before the press's frame")
        self.assertGreater(np.max(np.abs(samples[lead:lead + 128])), 1e-4, "no sound in the press's quantum")
        native = native_render(self.renders, [os.path.join(self.folder, "wood-1.bonk")], seed=1)
        self.assert_close(samples[lead:], native, "pad press")

    def test_module_render_equals_native_render(self):
        # Two files, random choice and variation: the host's seeding, the
        # file choice and the variation all take part.
        files = ["wood-1.bonk", "metal-1.bonk"]
        self.run_js("await studio.assign(7, args[0]);", files)
        cases = [dict(seed=7, loops=3, weight_random=0.4, force=0.7),
                 dict(seed=11, loops=2, coarseness=0.5, strike_point=0.3, output_level=-6)]
        keys = {"weight_random": "weightRandom", "strike_point": "strikePoint", "output_level": "outputLevel",
                "loops": "loopCount"}
        for case in cases:
            sound = {"weight": 1, "force": 1, "strikePoint": 0, "coarseness": 0, "outputLevel": 0,
                     "weightRandom": 0, "loopCount": 1}
            sound.update({keys.get(k, k): v for k, v in case.items()})
            sound["selectionKey"] = 0
            page = self.floats(self.run_js("""
                const p = studio.state.pads[7];
                Object.assign(p.sound, args[0]);
                return f32(await studio.renderOffline(7));""", sound))
            native = native_render(self.renders, [os.path.join(self.folder, f) for f in files], **case)
            self.assertEqual(len(page), len(native), case)
            ratio = self.assert_close(page, native, "offline render %s" % case)
            print("offline render %s: max difference %.3g of peak" % (case, ratio), file=sys.stderr)
            scalar = self.floats(self.run_js("return f32(await studio.renderWith('bonkel-scalar.wasm', 7));"))
            self.assertEqual(len(scalar), len(native), case)
            ratio = self.assert_close(scalar, native, "scalar module %s" % case)
            print("scalar module %s: max difference %.3g of peak" % (case, ratio), file=sys.stderr)
        self.run_js("studio.state.pads[7].sound.loopCount = 1; studio.state.pads[7].files = [];")

    def test_hits_of_one_voice_vary_as_the_native_loops_do(self):
        # Presses one after another on one voice: hit k plays the variation
        # drawn at hit k - 1, as a native voice of several loops does.
        pad = self.pad_of("wood-1.bonk")
        got = self.run_js("""
            const m = studio.state.offline, p = studio.state.pads[args[0]];
            m.setPad(50, {...p.sound, weightRandom: 0.4, strikePointRandom: 0.6, seed: 5}, p.mediaIds, 1);
            const chunks = [], hits = [];
            for (let k = 0; k < 3; k++) {
              hits.push(m.press(50));
              do chunks.push(m.process().slice()); while (m.counters().sounding > 0);
            }
            m.x.studio_clear_pad(50);
            const out = new Float32Array(chunks.length * 128);
            chunks.forEach((c, i) => out.set(c, 128 * i));
            return {samples: f32(out), hits};""", pad)
        native = native_render(self.renders, [os.path.join(self.folder, "wood-1.bonk")], seed=5, loops=3,
                               weight_random=0.4, strike_point_random=0.6)
        self.assert_close(self.floats(got["samples"]), native, "three hits of one voice")
        weights = [h["weight"] for h in got["hits"]]
        self.assertEqual(weights[0], 1.0)
        self.assertEqual(len(set(weights)), 3, weights)

    def test_control_change_reaches_the_next_hit(self):
        pad = self.pad_of("glass-1.bonk")
        self.run_js("await studio.setValue(args[0], 'weight', 1.6);", pad)
        samples, lead, hit = self.press_and_capture(pad, RATE)
        self.assertAlmostEqual(hit["weight"], 1.6, places=6)
        glass = [os.path.join(self.folder, "glass-1.bonk")]
        heavy = native_render(self.renders, glass, weight=1.6)
        light = native_render(self.renders, glass, weight=1.0)
        self.assert_close(samples[lead:], heavy, "Weight 1.6")
        n = min(len(light), len(heavy))
        self.assertGreater(np.max(np.abs(light[:n] - heavy[:n])), 1e-2, "Weight changes nothing natively")
        self.run_js("await studio.setValue(args[0], 'weight', 1.0);", pad)

    def test_uploaded_recording_becomes_an_analysis_file_that_plays_as_natively(self):
        # A FLAC recording of a hit (made by the native program).
        flac = os.path.join(self.renders, "hit.flac")
        subprocess.run([BONKEL, "render", "-q", "--seed", "3", "-o", flac, os.path.join(DEMO, "metal-2.bonk")],
                       check=True)
        before = set(os.listdir(self.folder))
        result = self.run_js("""
            const bytes = Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0)).buffer;
            return await studio.upload(bytes, 'my hit.flac');""",
                             base64.b64encode(read_bytes(flac)).decode())
        self.assertTrue(result["ok"], result)
        added = set(os.listdir(self.folder)) - before
        self.assertEqual(added, {"my-hit.flac", "my-hit.bonk"})
        self.assertEqual(read_bytes(os.path.join(self.folder, "my-hit.flac")), read_bytes(flac))
        samples, lead, hit = self.press_and_capture(result["pad"], 2 * RATE)
        native = native_render(self.renders, [os.path.join(self.folder, "my-hit.bonk")], seed=1)
        self.assert_close(samples[lead:], native, "uploaded recording")
        # B without the excitation: the modes alone, through the page's button.
        got = self.run_js("""
            const hit = new Promise((r) => { studio.state.hitWaiters = [...(studio.state.hitWaiters || []), r]; });
            document.getElementById('ab-modes').click();
            const h = await hit;
            while ((await studio.counters()).counters.sounding > 0) {}
            return {samples: f32((await studio.lastHit()).samples), pad: h.pad};""")
        self.assertNotEqual(got["pad"], result["pad"])
        modes = self.floats(got["samples"])
        n = min(len(modes), len(native))
        self.assertGreater(np.max(np.abs(modes[:n])), 1e-3 * np.max(np.abs(native)))
        self.assertGreater(np.max(np.abs(modes[:n] - native[:n])), 1e-2 * np.max(np.abs(native)))

    def test_exported_take_equals_native_render(self):
        pad = self.pad_of("metal-1.bonk")
        self.run_js("studio.newTake();")
        self.run_js("await studio.press(args[0]);", pad)
        wav = os.path.join(self.renders, "take.wav")
        text = self.run_js("""
            const take = await studio.renderTake();
            const bytes = new Uint8Array(studio.wavFloat(take));
            let s = ''; for (let i = 0; i < bytes.length; i += 8192)
              s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
            return btoa(s);""")
        with open(wav, "wb") as f:
            f.write(base64.b64decode(text))
        take = read_wav(wav)
        native = native_render(self.renders, [os.path.join(self.folder, "metal-1.bonk")], seed=1)
        self.assert_close(take, native, "exported take")
        self.assertTrue(np.all(np.abs(take[len(native):]) < 1e-3 * np.max(np.abs(native))))
        # The take saved as a scene plays the same through `bonkel scene`.
        answer = self.run_js("return await studio.save('take', studio.sceneOfTake());")
        scene = os.path.join(self.renders, "scene.wav")
        subprocess.run([BONKEL, "scene", "-q", os.path.join(self.folder, answer["path"]), "-o", scene], check=True)
        self.assert_close(take, read_wav(scene), "take as a scene")

    def test_saved_sound_renders_natively(self):
        pad = self.pad_of("wood-1.bonk")
        answer = self.run_js("return await studio.save('my sound', studio.soundFile(args[0]));", pad)
        saved = os.path.join(self.folder, answer["path"])
        self.assertTrue(os.path.isfile(saved), answer)
        out = os.path.join(self.renders, "saved.wav")
        subprocess.run([BONKEL, "render", "-q", "-s", saved, "-o", out], check=True)
        self.assertGreater(np.max(np.abs(read_wav(out))), 1e-3)
        again = self.run_js("return await studio.save('my sound', studio.soundFile(args[0]));", pad)
        self.assertNotEqual(again["path"], answer["path"])  # never over an existing file
        # The pad's file as the description `bonkel make` reads: made again, the same bytes.
        described = self.run_js("return await studio.saveDescription(args[0]);", pad)
        made = os.path.join(self.renders, "made.bonk")
        subprocess.run([BONKEL, "make", "--quiet", os.path.join(self.folder, described["path"]), "-o", made],
                       check=True)
        self.assertEqual(read_bytes(made), read_bytes(os.path.join(self.folder, "wood-1.bonk")))

    def test_saved_sound_and_scene_of_two_served_folders_render_as_the_page(self):
        # A file of each folder, one of them under a name the first folder
        # also has: each must reach the CLI as the file the page played.
        files = [[0, "metal-1.bonk"], [1, "wood-1.bonk"], [1, "deep/metal-2.bonk"]]
        self.run_js("await studio.assign(6, args[0]);", files)
        sound = {"seed": 9, "loopCount": 4, "weightRandom": 0.3, "selectionKey": 0}
        page = self.floats(self.run_js("""
            Object.assign(studio.state.pads[6].sound, args[0]);
            return f32(await studio.renderWith(studio.state.moduleFile, 6));""", sound))
        answer = self.run_js("return await studio.save('two folders', studio.soundFile(6));")
        saved = os.path.join(self.folder, answer["path"])
        with open(saved) as f:
            names = json.load(f)["files"]
        # Relative inside the folder the sound lands in, absolute elsewhere.
        more = os.path.realpath(self.more)
        self.assertEqual(names, ["metal-1.bonk", os.path.join(more, "wood-1.bonk"),
                                 os.path.join(more, "deep", "metal-2.bonk")])
        out = os.path.join(self.renders, "two-folders.wav")
        subprocess.run([BONKEL, "render", "-q", "-b", "128", "-s", saved, "-o", out], check=True)
        native = read_wav(out)
        self.assertEqual(len(page), len(native))
        ratio = self.assert_close(page, native, "saved sound of two folders")
        print("saved sound of two folders: max difference %.3g of peak" % ratio, file=sys.stderr)
        # The first folder's wood-1 in place of the second's (what a name
        # relative to the first folder reads) sounds different: the
        # comparison tells the files apart.
        wrong = native_render(self.renders, [os.path.join(self.folder, "metal-1.bonk"),
                                             os.path.join(self.folder, "wood-1.bonk"),
                                             os.path.join(self.more, "deep", "metal-2.bonk")],
                              seed=9, loops=4, weight_random=0.3)
        n = min(len(wrong), len(native))
        self.assertGreater(np.max(np.abs(wrong[:n] - native[:n])), 1e-2 * np.max(np.abs(native)))
        # A scene of that sound names its files the same way and plays it.
        scene = self.run_js("""
            return await studio.save('two folders scene',
              {channels: 1, sounds: {a: studio.soundFile(6)}, events: [{time: 0, sound: 'a'}]});""")
        scene_path = os.path.join(self.folder, scene["path"])
        with open(scene_path) as f:
            self.assertEqual(json.load(f)["sounds"]["a"]["files"], names)
        scene_out = os.path.join(self.renders, "two-folders-scene.wav")
        subprocess.run([BONKEL, "scene", "-q", scene_path, "-o", scene_out], check=True)
        self.assertGreater(np.max(np.abs(read_wav(scene_out))), 1e-3)
        # Files named any other way, or outside the served folders, are refused.
        before = folder_state(self.folder)
        for bad in (["wood-1.bonk"], [{"folder": 1, "path": "../kit/wood-1.bonk"}], [{"folder": 2, "path": "wood-1.bonk"}],
                    [{"folder": 0, "path": "outside.bonk"}], [{"folder": 0, "path": answer["path"]}]):
            status, body = self.fetch("/api/save?folder=0&name=bad", json.dumps({"files": bad}).encode())
            self.assertEqual(status, 400, bad)
        status, body = self.fetch("/api/save?folder=0&name=bad", json.dumps(
            {"sounds": {"a": {"files": []}}, "events": [{"time": 0, "sound": {"files": ["/etc/passwd"]}}]}).encode())
        self.assertEqual(status, 400)
        self.assertEqual(folder_state(self.folder), before)
        self.run_js("studio.state.pads[6].files = []; studio.state.pads[6].sound.loopCount = 1;")

    # ---- the server's safety -------------------------------------------------------
    def fetch(self, path, body=None):
        request = urllib.request.Request(self.url.rstrip("/") + path, data=body,
                                         method="POST" if body is not None else "GET")
        try:
            with urllib.request.urlopen(request) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def test_server_refuses_traversal_links_oversized_and_non_audio(self):
        before = folder_state(self.folder)
        for path in ("/media/0/../secret.bonk", "/media/0/%2e%2e/secret.bonk", "/media/0/outside.bonk",
                     "/media/0/./wood-1.bonk", "/media/2/wood-1.bonk", "/media/0/.studio-x", "/../secret.bonk"):
            status, body = self.fetch(path)
            self.assertNotEqual(status, 200, path)
            self.assertNotIn(b"not for the page", body, path)
        self.assertEqual(self.fetch("/media/0/wood-1.bonk")[0], 200)
        status, body = self.fetch("/api/analyze?folder=0&name=big.wav", b"\0" * (33 << 20))
        self.assertEqual(status, 413)
        self.assertIn(b"larger than", body)
        status, body = self.fetch("/api/analyze?folder=0&name=notes.wav", b"these are words, not a recording\n" * 50)
        self.assertEqual(status, 422)
        self.assertIn(b"not a recording", body)
        status, body = self.fetch("/api/analyze?folder=0&name=../../escape.wav", b"RIFF....WAVEfmt ")
        self.assertEqual(status, 422)
        self.assertEqual(self.fetch("/api/save?folder=0&name=x", b"[1, 2")[0], 400)
        # The page shows a refusal clearly.
        shown = self.run_js("""
            const r = await studio.upload(new TextEncoder().encode('no audio here').buffer, 'words.wav');
            return {r, alert: document.getElementById('alert').textContent};""")
        self.assertFalse(shown["r"]["ok"])
        self.assertIn("not a recording", shown["alert"])
        shown = self.run_js("""
            const r = await studio.upload(new ArrayBuffer(33 << 20), 'huge.wav');
            return {r, alert: document.getElementById('alert').textContent};""")
        self.assertEqual(shown["r"]["status"], 413)
        self.assertIn("larger than 32 MB", shown["alert"])
        self.assertEqual(folder_state(self.folder), before)
        self.assertFalse(os.path.exists(os.path.join(self.work, "escape.wav")))

    def test_z_no_allocation_on_the_audio_thread_after_start(self):
        pads = [self.pad_of("wood-1.bonk"), self.pad_of("glass-1.bonk")]
        before = self.run_js("return await studio.counters();")
        # More presses than voices: stealing, waiting voices and new hits.
        result = self.run_js("""
            for (let i = 0; i < 40; i++) studio.state.node.port.postMessage({type: 'press', pad: args[0][i % 2]});
            const c0 = await studio.counters();
            while ((await studio.counters()).quanta < c0.quanta + 400) {}
            for (let i = 0; i < 10; i++) { studio.state.node.port.postMessage({type: 'press', pad: args[0][0]});
              const c = await studio.counters(); while ((await studio.counters()).quanta < c.quanta + 40) {} }
            return await studio.counters();""", pads)
        self.assertGreater(result["quanta"], before["quanta"] + 400)
        self.assertGreater(result["counters"]["allocations"], 0)  # arming the pads did allocate
        print("allocator requests before the presses (arming): %d, after: %d; heap requests %d, after: %d"
              % (before["counters"]["allocations"], result["counters"]["allocations"],
                 before["counters"]["heapRequests"], result["counters"]["heapRequests"]), file=sys.stderr)
        self.assertEqual(result["counters"]["allocations"], before["counters"]["allocations"])
        self.assertEqual(result["counters"]["heapRequests"], before["counters"]["heapRequests"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
