// The plug-in's WebAssembly module and the calls into its studio host, shared
// by the page (offline renders, measurements) and the audio worklet (live
// voices). Every call runs on the thread that made the instance.

const SELECT = { random: 1, fixed: 0 };

// A mask as the sound file writes it (number, "0x..", "0b.." or digits) as
// its low and high 32-bit words.
function maskWords(mask) {
  if (mask === undefined) return null;
  const big = BigInt(String(mask).replace(/_/g, ''));
  return [Number(big & 0xFFFFFFFFn), Number((big >> 32n) & 0xFFFFFFFFn)];
}

// The numbers of a sound (keys as in a sound file) in the order of
// `fields` ([name, default] pairs, as the module names them).
export function soundFields(sound, fields) {
  const values = {};
  for (const [key, value] of fields) values[key] = value;
  for (const [key] of fields) if (typeof sound[key] === 'number') values[key] = sound[key];
  for (const role of ['exciter', 'resonator']) {
    const words = maskWords(sound[role + 'Mask']);
    if (words) [values[role + 'MaskLow'], values[role + 'MaskHigh']] = words;
    const select = sound[role + 'Select'];
    if (select !== undefined) values[role + 'Select'] = typeof select === 'number' ? select : SELECT[select];
  }
  return Float64Array.from(fields.map(([key]) => values[key]));
}

// The module needs only these few imports of its C library.
function imports(memoryRef) {
  const view = () => new DataView(memoryRef.memory.buffer);
  return {
    env: { emscripten_notify_memory_growth() {} },
    wasi_snapshot_preview1: {
      proc_exit(code) { throw new Error('the module stopped with code ' + code); },
      environ_sizes_get(countPtr, sizePtr) {
        view().setUint32(countPtr, 0, true);
        view().setUint32(sizePtr, 0, true);
        return 0;
      },
      environ_get() { return 0; },
    },
  };
}

export class StudioModule {
  // `module` is a compiled WebAssembly.Module of bonkel-simd.wasm or
  // bonkel-scalar.wasm.
  constructor(module) {
    const ref = {};
    this.instance = new WebAssembly.Instance(module, imports(ref));
    this.x = this.instance.exports;
    ref.memory = this.x.memory;
    if (this.x._initialize) this.x._initialize();
    if (!this.x.studio_start()) throw new Error('the module holds no plug-in');
    // The fields of a sound as the module reads them, with its defaults.
    this.fields = [];
    for (let i = 0; i < this.x.studio_sound_fields(); i++)
      this.fields.push([this.text(this.x.studio_sound_field_name(i)), this.x.studio_sound_field_default(i)]);
    this.fieldsPtr = this.x.studio_scratch(8 * this.fields.length);
    this.idsPtr = this.x.studio_scratch(4 * 1024);
  }

  get memory() { return this.x.memory.buffer; }

  text(ptr) {
    const bytes = new Uint8Array(this.memory, ptr);
    let end = 0;
    while (bytes[end] !== 0) end++;
    // The audio thread's scope has no TextDecoder; the texts are ASCII.
    return String.fromCharCode.apply(null, bytes.subarray(0, end));
  }

  addMedia(id, bytes) {
    const ptr = this.x.studio_media_buffer(bytes.byteLength);
    new Uint8Array(this.memory, ptr, bytes.byteLength).set(new Uint8Array(bytes));
    this.x.studio_media_commit(id);
  }

  writeSound(sound, mediaIds) {
    new Float64Array(this.memory, this.fieldsPtr, this.fields.length).set(soundFields(sound, this.fields));
    new Int32Array(this.memory, this.idsPtr, mediaIds.length).set(mediaIds);
  }

  // Arms `voices` voices of a pad; throws with the plug-in's reason.
  setPad(pad, sound, mediaIds, voices) {
    this.writeSound(sound, mediaIds);
    if (!this.x.studio_set_pad(pad, this.fieldsPtr, this.idsPtr, mediaIds.length, voices))
      throw new Error(this.text(this.x.studio_error()));
  }

  // Starts a hit; what it plays, or null for a pad without a sound.
  press(pad) {
    const voice = this.x.studio_press(pad);
    if (voice < 0) return null;
    return {
      voice, hit: this.x.studio_press_hit(), stolen: this.x.studio_press_stolen() === 1,
      seed: this.x.studio_press_seed(),
      weight: this.x.studio_press_value(0), force: this.x.studio_press_value(1),
      strikePoint: this.x.studio_press_value(2), coarseness: this.x.studio_press_value(3),
    };
  }

  // 128 mixed frames; the view is valid until the next call.
  process() { return new Float32Array(this.memory, this.x.studio_process(), 128); }

  // The whole render of `bonkel render` (mono, 48 kHz) as a copy.
  render(sound, mediaIds, voices = 1, gapFrames = 0) {
    this.writeSound(sound, mediaIds);
    if (!this.x.studio_render(this.fieldsPtr, this.idsPtr, mediaIds.length, voices, gapFrames))
      throw new Error(this.text(this.x.studio_render_error()));
    const n = this.x.studio_render_frames();
    return new Float32Array(this.memory, this.x.studio_render_samples(), n).slice();
  }

  counters() {
    return {
      allocations: this.x.studio_allocations(), heapRequests: this.x.studio_heap_requests(),
      liveBlocks: this.x.studio_live_blocks(), sounding: this.x.studio_sounding(),
    };
  }
}

// The module file this browser runs: SIMD where it validates.
export function moduleFileName() {
  // The smallest module with one SIMD instruction (i32x4.splat of 0).
  const probe = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 8, 1, 6,
    0, 65, 0, 253, 17, 11]);
  return WebAssembly.validate(probe) ? 'bonkel-simd.wasm' : 'bonkel-scalar.wasm';
}
