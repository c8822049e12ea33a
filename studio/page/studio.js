// The studio page: kit, pads, controls, last hit, uploads, takes. The live
// sound comes from the worklet (worklet.js); offline renders and exports
// from a second instance of the same module on this thread.
import { StudioModule, moduleFileName } from './module.js';

const PADS = 8;
const KEYS = ['a', 's', 'd', 'f', 'g', 'h', 'j', 'k'];
const VOICES_PER_PAD = 8;
const RATE = 48000;
const $ = (id) => document.getElementById(id);

const state = {
  params: [], folders: [], files: [], pads: [], selected: 0,
  mediaIds: new Map(), mediaBytes: new Map(), nextMediaId: 1,
  context: null, node: null, compiled: null, offline: null,
  requests: new Map(), nextRequest: 1, hits: [], take: [], takeStart: 0, errors: [],
  lastUpload: null, abSource: null,
};

function status(text) { $('status').textContent = text; }
function alertUser(text) {
  const a = $('alert');
  a.textContent = text;
  a.hidden = !text;
}

async function getJson(url) {
  const r = await fetch(url);
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.json();
}

// ---- Worklet messages ---------------------------------------------------
function ask(message, transfer) {
  const request = state.nextRequest++;
  return new Promise((resolve, reject) => {
    state.requests.set(request, { resolve, reject });
    state.node.port.postMessage({ ...message, request }, transfer || []);
  });
}

function onWorkletMessage(m) {
  if (m.type === 'hit') return onHit(m.hit);
  const pending = state.requests.get(m.request);
  if (m.type === 'error') {
    alertUser('The sound could not be set: ' + m.message);
    if (pending) { state.requests.delete(m.request); pending.reject(new Error(m.message)); }
    return;
  }
  if (pending) { state.requests.delete(m.request); pending.resolve(m); }
}

// ---- Media ---------------------------------------------------------------
function mediaKey(file) { return file.folder + '/' + file.path; }

async function mediaIdOf(file) {
  const key = mediaKey(file);
  if (state.mediaIds.has(key)) return state.mediaIds.get(key);
  let bytes = file.bytes;
  if (!bytes) {
    const r = await fetch('/media/' + key.split('/').map(encodeURIComponent).join('/'));
    if (!r.ok) throw new Error('cannot fetch ' + key);
    bytes = await r.arrayBuffer();
  }
  const id = state.nextMediaId++;
  state.mediaIds.set(key, id);
  state.mediaBytes.set(id, bytes);
  await ask({ type: 'media', id, bytes: bytes.slice(0) });
  state.offline.addMedia(id, bytes);
  return id;
}

// The analysis file without its excitation: the modes alone.
function modesAlone(bytes) {
  const v = new DataView(bytes);
  const poles = v.getUint32(20, true), residues = v.getUint32(16, true), samples = v.getUint32(24, true);
  const start = 48 + 8 * (poles + residues), end = start + 4 * samples;
  const out = new Uint8Array(bytes.byteLength - 4 * samples);
  out.set(new Uint8Array(bytes, 0, start));
  out.set(new Uint8Array(bytes, end), start);
  new DataView(out.buffer).setUint32(24, 0, true);
  return out.buffer;
}

// ---- Sounds and pads -----------------------------------------------------
// Each pad's voices share a selection key of their own, as the voices of one
// sound in a game do.
function defaultSound(pad) {
  const sound = { bufferFrames: 128, seed: 1, selectionKey: pad + 1, exciterSelect: 'random', resonatorSelect: 'random',
    exciterIndex: 0, resonatorIndex: 0 };
  for (const p of state.params) {
    sound[p.key] = p.default;
    if (p.randomKey) sound[p.randomKey] = 0;
  }
  return sound;
}

async function armPad(pad) {
  const p = state.pads[pad];
  if (p.files.length === 0) return;
  const ids = [];
  for (const f of p.files) ids.push(await mediaIdOf(f));
  p.mediaIds = ids;
  await ask({ type: 'pad', pad, sound: p.sound, mediaIds: ids, voices: p.voices || VOICES_PER_PAD });
  alertUser('');
  renderPads();
}

function fileLabel(f) { return f.path.replace(/\.bonk$/, ''); }

function renderPads() {
  const box = $('pads');
  box.textContent = '';
  state.pads.forEach((p, i) => {
    const b = document.createElement('button');
    b.className = 'pad' + (i === state.selected ? ' selected' : '');
    b.id = 'pad-' + i;
    b.textContent = (i + 1) + ' [' + KEYS[i].toUpperCase() + '] ' + (p.files.map(fileLabel).join(' + ') || '—');
    b.addEventListener('pointerdown', () => { select(i); press(i); });
    box.appendChild(b);
  });
  $('pad-name').textContent = String(state.selected + 1);
  const p = state.pads[state.selected];
  $('pad-files').textContent = p.files.length ? 'Files: ' + p.files.map((f, i) => i + ': ' + f.path).join(', ') : 'No files yet';
  for (const role of ['exciter', 'resonator']) {
    const sel = $(role);
    sel.textContent = '';
    const random = new Option('random', 'random');
    sel.add(random);
    p.files.forEach((f, i) => sel.add(new Option(i + ': ' + fileLabel(f), String(i))));
    sel.value = p.sound[role + 'Select'] === 'fixed' ? String(p.sound[role + 'Index']) : 'random';
  }
  renderControls();
}

function select(i) {
  if (state.selected === i) return;
  state.selected = i;
  renderPads();
}

function renderControls() {
  const body = $('controls').tBodies[0];
  body.textContent = '';
  const p = state.pads[state.selected];
  for (const fact of state.params) {
    const row = body.insertRow();
    row.title = fact.help;
    row.insertCell().textContent = fact.name;
    const valueCell = row.insertCell();
    const slider = Object.assign(document.createElement('input'),
      { type: 'range', min: fact.min, max: fact.max, step: fact.step, value: p.sound[fact.key], id: 'ctl-' + fact.key });
    const number = Object.assign(document.createElement('input'),
      { type: 'number', min: fact.min, max: fact.max, step: fact.step, value: p.sound[fact.key] });
    const apply = (v) => { slider.value = number.value = v; setValue(state.selected, fact.key, Number(v)); };
    slider.addEventListener('change', () => apply(slider.value));
    number.addEventListener('change', () => apply(number.value));
    valueCell.append(slider, number);
    row.insertCell().textContent = fact.unit;
    row.insertCell().textContent = fact.min + ' … ' + fact.max;
    row.insertCell().textContent = String(fact.default);
    const randomCell = row.insertCell();
    if (fact.randomKey) {
      const span = fact.max - fact.min;
      const r = Object.assign(document.createElement('input'),
        { type: 'number', min: -span, max: span, step: fact.step, value: p.sound[fact.randomKey], id: 'ctl-' + fact.randomKey });
      r.addEventListener('change', () => setValue(state.selected, fact.randomKey, Number(r.value)));
      randomCell.append(r);
    }
  }
}

async function setValue(pad, key, value) {
  state.pads[pad].sound[key] = value;
  await armPad(pad);
}

async function setRole(role, value) {
  const s = state.pads[state.selected].sound;
  if (value === 'random') s[role + 'Select'] = 'random';
  else { s[role + 'Select'] = 'fixed'; s[role + 'Index'] = Number(value); }
  await armPad(state.selected);
}

// ---- Playing -------------------------------------------------------------
function press(pad) {
  if (!state.node) return;
  if (state.context.state !== 'running') state.context.resume();
  state.node.port.postMessage({ type: 'press', pad });
}

function onHit(hit) {
  state.hits.push(hit);
  if (state.takeStart < 0) state.takeStart = hit.frame;
  state.take.push({ pad: hit.pad, frame: hit.frame });
  const row = $('hits').tBodies[0].insertRow(0);
  for (const v of [state.hits.length, hit.pad + 1, hit.voice + 1, hit.hit, hit.weight, hit.force, hit.strikePoint, hit.coarseness])
    row.insertCell().textContent = typeof v === 'number' && !Number.isInteger(v) ? v.toFixed(3) : String(v);
  const b = $('pad-' + hit.pad);
  if (b) { b.classList.add('hit'); setTimeout(() => b.classList.remove('hit'), 120); }
  clearTimeout(state.drawTimer);
  state.drawTimer = setTimeout(drawLastHit, 700);
  for (const waiter of state.hitWaiters || []) waiter(hit);
  state.hitWaiters = [];
}

async function drawLastHit() {
  const m = await ask({ type: 'lastHit' });
  drawWave($('wave'), m.samples);
  drawSpectrogram($('spectrogram'), m.samples);
}

function drawWave(canvas, x) {
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.strokeStyle = '#88c0d0';
  let peak = 1e-9;
  for (const v of x) peak = Math.max(peak, Math.abs(v));
  const mid = canvas.height / 2, per = Math.max(1, Math.floor(x.length / canvas.width));
  g.beginPath();
  for (let px = 0; px < canvas.width; px++) {
    let lo = 0, hi = 0;
    for (let i = px * per; i < Math.min(x.length, (px + 1) * per); i++) { lo = Math.min(lo, x[i]); hi = Math.max(hi, x[i]); }
    g.moveTo(px + 0.5, mid - (hi / peak) * mid);
    g.lineTo(px + 0.5, mid - (lo / peak) * mid + 1);
  }
  g.stroke();
}

// Magnitude spectra of 1024-frame Hann windows, in dB over 60 dB, low
// frequencies at the bottom; a small radix-2 transform of the page's own.
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const a = -2 * Math.PI / len;
    for (let i = 0; i < n; i += len)
      for (let k = 0; k < len / 2; k++) {
        const c = Math.cos(a * k), s = Math.sin(a * k);
        const xr = re[i + k + len / 2] * c - im[i + k + len / 2] * s;
        const xi = re[i + k + len / 2] * s + im[i + k + len / 2] * c;
        re[i + k + len / 2] = re[i + k] - xr; im[i + k + len / 2] = im[i + k] - xi;
        re[i + k] += xr; im[i + k] += xi;
      }
  }
}

function drawSpectrogram(canvas, x) {
  const g = canvas.getContext('2d');
  const N = 1024, cols = canvas.width, rows = canvas.height;
  const img = g.createImageData(cols, rows);
  const hop = Math.max(1, Math.floor((x.length - N) / cols));
  const spectra = [];
  let top = -Infinity;
  for (let c = 0; c < cols; c++) {
    const re = new Float64Array(N), im = new Float64Array(N);
    for (let i = 0; i < N; i++) re[i] = (x[c * hop + i] || 0) * (0.5 - 0.5 * Math.cos(2 * Math.PI * i / N));
    fft(re, im);
    const col = new Float64Array(rows);
    for (let r = 0; r < rows; r++) {
      // rows on a log frequency axis from 40 Hz to 20 kHz
      const f = 40 * Math.pow(500, r / rows), bin = Math.min(N / 2 - 1, Math.round(f * N / RATE));
      col[r] = 10 * Math.log10(re[bin] * re[bin] + im[bin] * im[bin] + 1e-20);
      top = Math.max(top, col[r]);
    }
    spectra.push(col);
  }
  for (let c = 0; c < cols; c++)
    for (let r = 0; r < rows; r++) {
      const level = Math.max(0, Math.min(1, 1 + (spectra[c][r] - top) / 60));
      const at = 4 * ((rows - 1 - r) * cols + c);
      img.data[at] = 255 * Math.min(1, level * 1.6);
      img.data[at + 1] = 255 * Math.max(0, level * 1.4 - 0.4);
      img.data[at + 2] = 80 + 120 * level;
      img.data[at + 3] = 255;
    }
  g.putImageData(img, 0, 0);
}

// ---- Kit ------------------------------------------------------------------
async function loadFiles() {
  const list = await getJson('/api/files');
  state.folders = list.folders;
  state.maxUploadBytes = list.maxUploadBytes;
  state.files = list.files;
  const ul = $('files');
  ul.textContent = '';
  for (const f of list.files) {
    if (f.kind !== 'analysis') continue;
    const li = document.createElement('li');
    li.textContent = (list.folders.length > 1 ? list.folders[f.folder] + '/' : '') + f.path;
    li.className = 'kind-' + f.kind;
    li.addEventListener('click', (e) => {
      const p = state.pads[state.selected];
      p.files = e.shiftKey ? [...p.files, f] : [f];
      armPad(state.selected);
    });
    ul.appendChild(li);
  }
  return list;
}

async function upload(bytes, name) {
  if (bytes.byteLength > state.maxUploadBytes) {
    const error = 'the upload is larger than ' + Math.round(state.maxUploadBytes / 1048576) + ' MB';
    alertUser('The recording was not taken: ' + error);
    return { ok: false, status: 413, error };
  }
  status('analysing ' + name + '…');
  let r, body;
  try {
    r = await fetch('/api/analyze?folder=0&name=' + encodeURIComponent(name), { method: 'POST', body: bytes });
    try { body = await r.json(); } catch { body = { error: 'the server answered ' + r.status }; }
  } catch (error) {
    r = { ok: false, status: 0 };
    body = { error: 'the server could not be reached (' + error.message + ')' };
  }
  if (!r.ok) {
    alertUser('The recording was not taken: ' + body.error);
    status('ready');
    return { ok: false, status: r.status, error: body.error };
  }
  await loadFiles();
  const file = state.files.find((f) => f.folder === body.folder && f.path === body.path);
  const pad = state.pads.findIndex((p) => p.files.length === 0);
  const target = pad >= 0 ? pad : PADS - 1;
  state.pads[target].files = [file];
  await armPad(target);
  // The B side without the excitation: the same file, modes alone.
  const modes = { folder: file.folder, path: file.path + '#modes', bytes: modesAlone(state.mediaBytes.get(state.mediaIds.get(mediaKey(file)))) };
  state.lastUpload = { pad: target, file, modes, recording: bytes.slice(0) };
  $('ab').hidden = false;
  $('ab-name').textContent = body.path + ' (' + body.modes + ' modes)';
  select(target);
  status('ready');
  alertUser('');
  return { ok: true, pad: target, ...body };
}

async function playRecording() {
  const u = state.lastUpload;
  if (!u) return;
  const buffer = await state.context.decodeAudioData(u.recording.slice(0));
  const src = new AudioBufferSourceNode(state.context, { buffer });
  src.connect(state.context.destination);
  src.start();
}

async function playModesAlone() {
  const u = state.lastUpload;
  if (!u) return;
  const pad = PADS - 1 === u.pad ? PADS - 2 : PADS - 1;
  state.pads[pad].files = [u.modes];
  state.pads[pad].sound = { ...state.pads[u.pad].sound };
  await armPad(pad);
  press(pad);
}

// ---- Takes -----------------------------------------------------------------
// Replays the take's presses, at their frames, through the module on this
// thread: the same voices the worklet played, rendered offline.
async function renderTake() {
  const m = state.offline;
  const used = [...new Set(state.take.map((e) => e.pad))];
  for (const pad of used) {
    const p = state.pads[pad];
    m.setPad(pad, p.sound, p.mediaIds, p.voices || VOICES_PER_PAD);
  }
  const start = state.take.length ? state.take[0].frame : 0;
  const events = state.take.map((e) => ({ pad: e.pad, quantum: Math.round((e.frame - start) / 128) }));
  const chunks = [];
  let q = 0, next = 0, quiet = 0;
  while (next < events.length || m.counters().sounding > 0 || q === 0) {
    while (next < events.length && events[next].quantum <= q) m.press(events[next++].pad);
    chunks.push(m.process().slice());
    q++;
    if (q > RATE * 600 / 128) break;
    quiet++;
  }
  const out = new Float32Array(chunks.length * 128);
  chunks.forEach((c, i) => out.set(c, i * 128));
  for (const pad of used) m.x.studio_clear_pad(pad);
  return out;
}

function wavFloat(samples) {
  const data = samples.length * 4, b = new ArrayBuffer(44 + data), v = new DataView(b);
  const text = (at, s) => { for (let i = 0; i < s.length; i++) v.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF'); v.setUint32(4, 36 + data, true); text(8, 'WAVE'); text(12, 'fmt ');
  v.setUint32(16, 16, true); v.setUint16(20, 3, true); v.setUint16(22, 1, true);
  v.setUint32(24, RATE, true); v.setUint32(28, RATE * 4, true); v.setUint16(32, 4, true); v.setUint16(34, 32, true);
  text(36, 'data'); v.setUint32(40, data, true);
  new Float32Array(b, 44).set(samples);
  return b;
}

function download(bytes, name, type) {
  const a = $('download');
  a.href = URL.createObjectURL(new Blob([bytes], { type }));
  a.download = name;
  a.click();
}

// A pad's sound as a sound file, each file as its served folder and its path
// there: the server names it as the CLI finds it from the saved file.
function soundFile(pad) {
  const p = state.pads[pad];
  const sound = { files: p.files.map((f) => ({ folder: f.folder, path: f.path })) };
  for (const [k, v] of Object.entries(p.sound)) sound[k] = v;
  return sound;
}

// The selected pad's first file as the description `bonkel make` reads.
async function saveDescription(pad) {
  const f = state.pads[pad].files[0];
  if (!f || f.bytes) return alertUser('This pad has no file of the served folders');
  const r = await fetch('/api/describe?folder=' + f.folder + '&path=' + encodeURIComponent(f.path), { method: 'POST' });
  const answer = await r.json();
  if (!r.ok) alertUser('Not saved: ' + answer.error);
  else status('saved ' + answer.path);
  return answer;
}

async function save(kind, body) {
  const r = await fetch('/api/save?folder=0&name=' + kind, { method: 'POST', body: JSON.stringify(body) });
  const answer = await r.json();
  if (!r.ok) alertUser('Not saved: ' + answer.error);
  else status('saved ' + answer.path);
  return answer;
}

function sceneOfTake() {
  const sounds = {};
  const start = state.take.length ? state.take[0].frame : 0;
  for (const e of state.take) sounds['pad' + (e.pad + 1)] = soundFile(e.pad);
  return {
    channels: 1, sounds,
    events: state.take.map((e) => ({ time: (e.frame - start) / RATE, sound: 'pad' + (e.pad + 1) })),
  };
}

// ---- Measurements ------------------------------------------------------------
// How many voices of one sound the module renders within `share` of real
// time on this thread: quanta of every voice sounding, timed.
function measureVoices(pad, voices, quanta = 375) {
  const m = state.offline;
  const p = state.pads[pad];
  m.setPad(60, { ...p.sound, loopInterval: 0 }, p.mediaIds, voices);
  for (let v = 0; v < voices; v++) m.press(60);
  const t0 = performance.now();
  for (let q = 0; q < quanta; q++) m.process();
  const ms = performance.now() - t0;
  const sounding = m.counters().sounding;
  m.x.studio_clear_pad(60);
  return { voices, sounding, seconds: ms / 1000, audioSeconds: quanta * 128 / RATE, realTimeShare: (ms / 1000) / (quanta * 128 / RATE) };
}

// ---- Start -------------------------------------------------------------------
async function start() {
  window.addEventListener('error', (e) => state.errors.push(String(e.message)));
  state.params = await getJson('/api/parameters');
  const file = moduleFileName();
  const bytes = await (await fetch(file)).arrayBuffer();
  state.compiled = await WebAssembly.compile(bytes);
  state.moduleFile = file;
  state.moduleBytes = bytes.byteLength;
  state.offline = new StudioModule(state.compiled);
  for (let i = 0; i < PADS; i++) state.pads.push({ files: [], sound: defaultSound(i), mediaIds: [] });
  state.context = new AudioContext({ sampleRate: RATE, latencyHint: 'interactive' });
  await state.context.audioWorklet.addModule('worklet.js');
  state.node = new AudioWorkletNode(state.context, 'bonkel-studio', { numberOfInputs: 0, outputChannelCount: [2] });
  state.node.port.onmessage = (e) => onWorkletMessage(e.data);
  state.node.connect(state.context.destination);
  await ask({ type: 'init', bytes: bytes.slice(0) });
  const list = await loadFiles();
  const analysis = list.files.filter((f) => f.kind === 'analysis');
  for (let i = 0; i < PADS && i < analysis.length; i++) state.pads[i].files = [analysis[i]];
  for (let i = 0; i < PADS; i++) await armPad(i);
  renderPads();

  $('start').addEventListener('click', () => state.context.resume());
  $('midi').addEventListener('click', async () => {
    if (!navigator.requestMIDIAccess) return alertUser('This browser offers no Web MIDI');
    try {
      const access = await navigator.requestMIDIAccess();
      for (const input of access.inputs.values())
        input.onmidimessage = (e) => {
          const [st, note, vel] = e.data;
          if ((st & 0xF0) === 0x90 && vel > 0) press(((note - 36) % PADS + PADS) % PADS);
        };
      status('MIDI: ' + access.inputs.size + ' inputs (notes from C1 on play the pads)');
    } catch (error) { alertUser('Web MIDI refused: ' + error.message); }
  });
  window.addEventListener('keydown', (e) => {
    if (e.target.tagName === 'INPUT' || e.repeat) return;
    const i = KEYS.indexOf(e.key.toLowerCase());
    if (i >= 0) { select(i); press(i); }
  });
  $('exciter').addEventListener('change', (e) => setRole('exciter', e.target.value));
  $('resonator').addEventListener('change', (e) => setRole('resonator', e.target.value));
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', async (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    const f = e.dataTransfer.files[0];
    if (f) await upload(await f.arrayBuffer(), f.name);
  });
  $('upload').addEventListener('change', async (e) => {
    const f = e.target.files[0];
    if (f) await upload(await f.arrayBuffer(), f.name);
  });
  $('ab-recording').addEventListener('click', playRecording);
  $('ab-analysis').addEventListener('click', () => state.lastUpload && press(state.lastUpload.pad));
  $('ab-modes').addEventListener('click', playModesAlone);
  $('take-new').addEventListener('click', () => { state.take = []; status('new take'); });
  $('export').addEventListener('click', async () => download(wavFloat(await renderTake()), 'take.wav', 'audio/wav'));
  $('save-sound').addEventListener('click', () => save('sound', soundFile(state.selected)));
  $('save-scene').addEventListener('click', () => save('scene', sceneOfTake()));
  $('save-description').addEventListener('click', () => saveDescription(state.selected));
  status('ready: ' + file + ', ' + Math.round(bytes.byteLength / 1024) + ' kB');
}

// The page's own calls, for scripts that drive it (the browser tests).
window.studio = {
  state,
  ready: start(),
  press(pad) {
    return new Promise((resolve) => {
      state.hitWaiters = [...(state.hitWaiters || []), resolve];
      press(pad);
    });
  },
  capture: (frames) => ask({ type: 'capture', frames }),
  lastHit: () => ask({ type: 'lastHit' }),
  // The same measurement as measureVoices, inside the worklet.
  benchWorklet(pad, voices, quanta) {
    const p = state.pads[pad];
    return ask({ type: 'bench', sound: { ...p.sound, loopInterval: 0 }, mediaIds: p.mediaIds, voices, quanta });
  },
  counters: () => ask({ type: 'counters' }),
  setValue, setRole, upload, renderTake, wavFloat, soundFile, sceneOfTake, save, saveDescription, measureVoices,
  newTake() { state.take = []; },
  // The same render through another build of the module (the scalar twin).
  async renderWith(file, pad) {
    const m = new StudioModule(await WebAssembly.compile(await (await fetch(file)).arrayBuffer()));
    const p = state.pads[pad];
    for (const id of p.mediaIds) m.addMedia(id, state.mediaBytes.get(id));
    return m.render(p.sound, p.mediaIds);
  },
  async renderOffline(pad) {
    const p = state.pads[pad];
    return state.offline.render(p.sound, p.mediaIds);
  },
  // `paths`: names in any served folder, or [folder, name] pairs.
  async assign(pad, paths, voices) {
    state.pads[pad].files = paths.map((path) => state.files.find((f) =>
      Array.isArray(path) ? f.folder === path[0] && f.path === path[1] : f.path === path));
    if (voices) state.pads[pad].voices = voices;
    await armPad(pad);
  },
};
