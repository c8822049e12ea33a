// The live voices: the plug-in's module inside an AudioWorkletProcessor, one
// 128-frame quantum per process() call at 48 kHz. Sound changes arrive as
// messages and are applied between quanta; a press starts its hit in the
// next quantum. process() itself only calls the module and copies samples
// into buffers made at start.
import { StudioModule } from './module.js';

const CAPTURE_FRAMES = 48000 * 4;

class StudioProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.module = null;
    this.quanta = 0;
    this.pendingHits = [];
    // The output of the last press (for the page's waveform and spectrogram)
    // and the captures the page asks for, in buffers made once.
    this.lastHit = new Float32Array(CAPTURE_FRAMES);
    this.lastHitFill = CAPTURE_FRAMES;
    this.capture = null;
    this.port.onmessage = (event) => this.receive(event.data);
    this.port.onmessageerror = () => this.reply({ type: 'error', message: 'a message did not reach the audio thread' });
  }

  reply(message, transfer) { this.port.postMessage(message, transfer || []); }

  receive(m) {
    try {
      if (m.type === 'init') {
        // The module's bytes: a compiled module does not cross into the
        // audio thread's scope in every browser.
        this.module = new StudioModule(new WebAssembly.Module(m.bytes));
        this.reply({ type: 'ready', request: m.request, counters: this.module.counters() });
      } else if (m.type === 'media') {
        this.module.addMedia(m.id, m.bytes);
        this.reply({ type: 'media', id: m.id, request: m.request });
      } else if (m.type === 'pad') {
        this.module.setPad(m.pad, m.sound, m.mediaIds, m.voices);
        this.reply({ type: 'pad', pad: m.pad, ok: true, request: m.request, counters: this.module.counters() });
      } else if (m.type === 'press') {
        const hit = this.module ? this.module.press(m.pad) : null;
        if (hit) {
          hit.pad = m.pad;
          hit.request = m.request;
          this.pendingHits.push(hit);
          this.lastHitFill = 0;
        }
      } else if (m.type === 'capture') {
        // The next `frames` frames of the output, from the next quantum on.
        this.capture = { data: new Float32Array(m.frames), fill: 0, request: m.request, startFrame: -1 };
      } else if (m.type === 'lastHit') {
        this.reply({ type: 'lastHit', request: m.request, samples: this.lastHit.slice(0, this.lastHitFill) });
      } else if (m.type === 'bench') {
        // Times `quanta` quanta of `voices` voices of a sound on this thread
        // (the output meanwhile stays as it was): a measurement, not playing.
        this.module.setPad(63, m.sound, m.mediaIds, m.voices);
        for (let v = 0; v < m.voices; v++) this.module.press(63);
        const t0 = Date.now();
        for (let q = 0; q < m.quanta; q++) this.module.process();
        const ms = Date.now() - t0;
        const sounding = this.module.counters().sounding;
        this.module.x.studio_clear_pad(63);
        this.reply({ type: 'bench', request: m.request, ms, sounding, quanta: m.quanta });
      } else if (m.type === 'counters') {
        this.reply({ type: 'counters', request: m.request, counters: this.module.counters(), quanta: this.quanta });
      }
    } catch (error) {
      this.reply({ type: 'error', request: m.request, pad: m.pad, message: String(error.message || error) });
    }
  }

  process(inputs, outputs) {
    const out = outputs[0];
    if (!this.module || out.length === 0) return true;
    const frame = currentFrame;
    const mix = this.module.process();
    for (const channel of out) channel.set(mix);
    this.quanta++;
    if (this.lastHitFill < CAPTURE_FRAMES) {
      const n = Math.min(128, CAPTURE_FRAMES - this.lastHitFill);
      this.lastHit.set(mix.subarray(0, n), this.lastHitFill);
      this.lastHitFill += n;
    }
    const c = this.capture;
    if (c) {
      if (c.startFrame < 0) c.startFrame = frame;
      const n = Math.min(128, c.data.length - c.fill);
      c.data.set(mix.subarray(0, n), c.fill);
      c.fill += n;
      if (c.fill === c.data.length) {
        this.capture = null;
        this.reply({ type: 'capture', request: c.request, startFrame: c.startFrame, samples: c.data },
          [c.data.buffer]);
      }
    }
    if (this.pendingHits.length > 0) {
      for (const hit of this.pendingHits) {
        hit.frame = frame;
        this.reply({ type: 'hit', hit });
      }
      this.pendingHits.length = 0;
    }
    return true;
  }
}

registerProcessor('bonkel-studio', StudioProcessor);
