#!/usr/bin/env bash
# CI stage: the suite again at every lane width of the render kernels (the
# main step runs the CPU's widest), forced through QOBONKEL_LANES. A width
# this CPU cannot run falls back to the widest it can, so the stage says
# which ones the CPU has. The benchmarks build and run once, briefly; speed
# never fails the stage.
set -euo pipefail
cd "$(dirname "$0")/.."
began=$SECONDS
scripts/setup.sh
build=build-ci
if [ ! -f "$build/CMakeCache.txt" ]; then
  build=build-lanes
  cmake --preset werror -B "$build"
fi
cmake --build "$build" -j "$(nproc)"
echo "CPU units: $(grep -o -w -E 'sse2|avx2|fma|avx512f' /proc/cpuinfo 2>/dev/null | sort -u | tr '\n' ' ')"
for lanes in scalar 4 8 16; do
  echo "== lanes $lanes"
  QOBONKEL_LANES=$lanes ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600 -LE slow
done
if [ -x "$build/bin/VoiceBench" ]; then
  echo "== VoiceBench (brief)"
  QOBONKEL_BENCH_HITS=3 "$build/bin/VoiceBench" --benchmark_min_time=0.01 \
    --benchmark_filter="BM_Voice_64_16_512|BM_VoiceCoarse_64_16_512|WorstExecute|MemoryPerVoice/64"
fi
if [ -x "$build/bin/PeerBench" ]; then
  echo "== PeerBench (brief)"
  QOBONKEL_PEER_SECONDS=0.5 "$build/bin/PeerBench"
fi
echo "== lanes stage: $((SECONDS - began))s wall time"
