#!/usr/bin/env bash
# Compiles the plug-in's own sources, the host kit's voice and render code and
# the studio host into one WebAssembly module with Debian's emscripten.
# Usage: build-module.sh SOURCE_ROOT OUTPUT.wasm simd|scalar
# simd: the four-lane kernels on wasm SIMD; scalar: the plain-array twin.
set -euo pipefail
root="$1"
out="$2"
lanes="$3"
# Debian's emscripten runs its JavaScript helpers with the `node` on PATH;
# one from elsewhere does not look in Debian's module folder for acorn.
export NODE_PATH="${NODE_PATH:-/usr/share/nodejs}"
plugin="$root/SDK/source/SoundEngine/Plugins/Sources/QoBonkel"
# Compiles and links the module with the given lanes; false when a step fails.
build()
{
  local lanes="$1" objects
  objects="$(dirname "$out")/../objects-$(basename "$out" .wasm)-$1"
  mkdir -p "$objects"
  local common=(-std=c++17 -O2 -ffp-contract=off -I"$root/SDK/include")
  if [ "$lanes" = simd ]; then common+=(-msimd128); else common+=(-DQOBONKEL_SCALAR_LANES=1); fi
  local f status=0 running=0
  # At most $STUDIO_JOBS compilers at once (default: the cores, at most 4).
  local limit="${STUDIO_JOBS:-$(nproc)}"
  [ "$limit" -le 4 ] || limit=4
  compile()
  {
    if [ "$running" -ge "$limit" ]; then
      wait -n || status=1
      running=$((running - 1))
    fi
    em++ "$@" &
    running=$((running + 1))
  }
  for f in "$plugin"/*.cpp "$plugin"/Export/*.cpp; do
    compile "${common[@]}" -fno-exceptions -fno-rtti -I"$plugin" -c "$f" -o "$objects/plugin-$(basename "$f").o"
  done
  for f in QoHostAllocator QoHostGlobalContext QoSoundDescription QoSoundParameters QoSoundRenderer QoSoundVoice \
    QoHostSourceContext QoVariationGenerator; do
    compile "${common[@]}" -I"$root/host" -c "$root/host/$f.cpp" -o "$objects/host-$f.o"
  done
  for f in "$root"/studio/wasm/*.cpp; do
    compile "${common[@]}" -I"$root/host" -I"$root/studio/wasm" -c "$f" -o "$objects/studio-$(basename "$f").o"
  done
  while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
  done
  [ "$status" -eq 0 ] || return 1
  em++ -O2 "$objects"/*.o --no-entry -sSTANDALONE_WASM -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=33554432 \
    -sMAXIMUM_MEMORY=1073741824 -o "${out%.wasm}.part.wasm" || return 1
  mv "${out%.wasm}.part.wasm" "$out"
}

if ! build "$lanes"; then
  [ "$lanes" = simd ] || exit 1
  # The four-lane kernels do not build on wasm SIMD here: the scalar twin
  # takes the SIMD module's place.
  echo "build-module.sh: wasm SIMD does not build; $out holds the scalar twin" >&2
  build scalar
fi
