#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each one for a bounded time, starting from its committed corpus.
# Usage: tests/fuzz/run-fuzzers.sh [seconds per target, default 60]
# New inputs go to build-fuzz/fuzz-corpus/<name>/, crashes to build-fuzz/fuzz-artifacts/<name>/;
# a crash input belongs in tests/fuzz/corpus/<name>/ once the fault is fixed.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-60}"
build="${QOBONKEL_FUZZ_BUILD:-$here/build-fuzz}"
jobs="${QOBONKEL_FUZZ_JOBS:-4}"

# target:corpus-name pairs
targets=("MediaFuzz:media")

# The first clang whose libFuzzer runtime links.
cxx=""
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
for version in 22 14; do
  if command -v "clang++-$version" >/dev/null &&
     "clang++-$version" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
    cxx="clang++-$version"
    cc="clang-$version"
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "no clang with a libFuzzer runtime (install clang-14 or clang-22 and libclang-rt)" >&2
  exit 1
fi
echo "== fuzzing with $cxx for ${seconds}s per target"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DQOBONKEL_LIBFUZZER=ON -DQOBONKEL_SANITIZE=address,undefined -DQOBONKEL_BUILD_BENCH=OFF
for pair in "${targets[@]}"; do
  cmake --build "$build" -j "$jobs" --target "${pair%%:*}"
done

export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
status=0
for pair in "${targets[@]}"; do
  target="${pair%%:*}"
  name="${pair#*:}"
  work="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name"
  mkdir -p "$work" "$artifacts"
  echo "== $target"
  if ! "$build/bin/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$artifacts/" "$work" "$here/tests/fuzz/corpus/$name"; then
    echo "== $target found a problem; inputs in $artifacts" >&2
    status=1
  fi
done
exit $status
