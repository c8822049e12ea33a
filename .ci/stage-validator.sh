#!/usr/bin/env bash
# CI stage: the validator's long runs and its sanitizer builds.
#   1. Real-time safety: the validator built with clang 22 and
#      -fsanitize=realtime (the plug-in itself uninstrumented), run on the
#      plug-in with the selection memory's lock as the one suppression; then
#      shown to catch a heap allocation in a render call (a stand-in plug-in)
#      and the lock itself once the suppression is taken away.
#   2. Thread safety: the plug-in, the validator and the selection-memory
#      tests under ThreadSanitizer, many voices on many threads.
#   3. Fuzzing: the media reader's and the voice's fuzz targets under
#      libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, each for
#      a bounded time from its committed corpus.
# Installs what is missing. Environment: QOBONKEL_FUZZ_SECONDS (default 60
# per target), QOBONKEL_STAGE_JOBS (default nproc), QOBONKEL_VALIDATOR_SEEDS
# (seeds of the full validator run, default "1 2").
set -euo pipefail
cd "$(dirname "$0")/.."
here="$(pwd)"
export DEBIAN_FRONTEND=noninteractive
began=$SECONDS
jobs="${QOBONKEL_STAGE_JOBS:-$(nproc)}"
fuzz_seconds="${QOBONKEL_FUZZ_SECONDS:-60}"
seeds="${QOBONKEL_VALIDATOR_SEEDS:-1 2}"

scripts/setup.sh clang-22 libclang-rt-22-dev llvm-22

# Every sanitizer run here symbolizes its reports with llvm-22's symbolizer,
# named explicitly: the runtimes' own search finds none they can use on a
# plain machine, and an unsymbolized stack cannot match the real-time
# suppression (it matches a function name), so that run would fail with a
# report of raw addresses instead of passing.
symbolizer=/usr/lib/llvm-22/bin/llvm-symbolizer
if [ ! -x "$symbolizer" ]; then
  echo "no symbolizer at $symbolizer (Debian's llvm-22 installs it)" >&2
  exit 1
fi
export RTSAN_SYMBOLIZER_PATH="$symbolizer" TSAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"
sym="external_symbolizer_path=$symbolizer"
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}:$sym"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}:$sym"

# Fails, saying so, when a sanitizer report in the log has a stack the
# symbolizer could not name: the runtime's warning, or a frame in one of this
# project's binaries (all built with debug information) without a function.
# System libraries' frames may lack names and are not counted.
require_symbolized()
{
  local log="$1" what="$2" frames
  if grep -q -E 'invalid path to external symbolizer|Failed to use and restart external symbolizer' "$log"; then
    grep -m3 -E 'WARNING: .*symbolizer' "$log" >&2
    echo "$what: the sanitizer could not run the symbolizer ($symbolizer); its report has raw addresses only (log $log)" >&2
    exit 1
  fi
  frames="$(grep -E '^ *#[0-9]+ 0x[0-9a-f]+ +\(' "$log" | grep -v -E '\((/usr)?/lib' || true)"
  if [ -n "$frames" ]; then
    printf '%s\n' "$frames" | head -n 5 >&2
    echo "$what: the report's stack has frames without function names; a suppression by name cannot match it (log $log)" >&2
    exit 1
  fi
}

# Only what the stage runs: the plug-in, the validator and its stand-ins,
# each build configured by its preset of CMakePresets.json (tools and
# benchmarks off, warnings are errors).
validator_targets=(QoBonkel QoBonkelValidator QoBonkelFake0 QoBonkelFake1)

echo "== real-time sanitizer: build (clang 22)"
rt=build-rtsan
# The preset builds with frame pointers and no tail calls, so that every
# report's stack shows the plug-in's functions (the suppression matches the
# selection memory's lock by name).
cmake --preset rtsan -B "$rt" >/dev/null
cmake --build "$rt" -j "$jobs" --target "${validator_targets[@]}"

suppressions="$here/tests/validator/realtime.supp"
rt_options="halt_on_error=1:print_stacktrace=1:$sym"
export RTSAN_OPTIONS="$rt_options:suppressions=$suppressions"
for seed in $seeds; do
  echo "== real-time sanitizer: every case, seed $seed"
  log="$rt/validator-$seed.log"
  if ! "$rt/bin/QoBonkelValidator" --plugin "$rt/bin/libQoBonkel.so" --seed "$seed" >"$log" 2>&1; then
    grep -v '^PASS' "$log" | tail -n 60
    require_symbolized "$log" "validator (seed $seed)"
    echo "validator failed (seed $seed); the whole log is $log" >&2
    exit 1
  fi
  # The summary: cases per group, counters, total.
  sed -n '/ cases passed$/,$p' "$log"
done

# The checks must bite. Each of these runs has to fail with the report named.
expect_report()
{
  local what="$1" pattern="$2"
  shift 2
  local log="$rt/expect-$what.log"
  if "$@" >"$log" 2>&1; then
    echo "the real-time sanitizer reported nothing for $what" >&2
    exit 1
  fi
  require_symbolized "$log" "$what"
  if ! grep -q -- "$pattern" "$log"; then
    tail -n 40 "$log"
    echo "no \"$pattern\" in the report for $what" >&2
    exit 1
  fi
  echo "   caught $what: $(grep -m1 -- "$pattern" "$log" | sed 's/^ *//')"
}
echo "== real-time sanitizer: it catches what it should"
expect_report heap-in-execute "real-time unsafe function \`malloc\`" \
  "$rt/bin/QoBonkelValidator" --plugin "$rt/bin/libQoBonkelFake1.so" --filter 'matrix/one-file/b256/loop1'
# The suppression lets only the selection memory's mutex calls pass: an
# allocation inside its store, under its lock, is still reported.
expect_report selection-heap "real-time unsafe function \`malloc\`" \
  "$rt/bin/QoBonkelValidator" --plugin "$rt/bin/libQoBonkelFake8.so" --filter 'matrix/one-file/b256/loop1'
# Without the suppression the selection memory's lock at a multi-file hit
# start is reported: the suppression is what keeps the runs above clean.
RTSAN_OPTIONS="$rt_options" expect_report selection-lock "pthread_mutex_lock" \
  "$rt/bin/QoBonkelValidator" --plugin "$rt/bin/libQoBonkel.so" --filter 'matrix/two-files/b256/loop3'
# The sound stand-in passes: the reports above are the faults, not the host.
"$rt/bin/QoBonkelValidator" --plugin "$rt/bin/libQoBonkelFake0.so" --filter 'matrix/one-file/*' >/dev/null
unset RTSAN_OPTIONS

echo "== thread sanitizer: build"
ts=build-tsan
cmake --preset tsan -B "$ts" >/dev/null
cmake --build "$ts" -j "$jobs" --target QoBonkel QoBonkelValidator QoMediaSelectionMgrTest
echo "== thread sanitizer: selection memory and voices on many threads"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:$sym"
"$ts/bin/QoMediaSelectionMgrTest" --gtest_brief=1
for seed in $seeds; do
  "$ts/bin/QoBonkelValidator" --plugin "$ts/bin/libQoBonkel.so" --seed "$seed" \
    --filter 'threads/*,shared-params/*' | tail -n 4
done
unset TSAN_OPTIONS

echo "== fuzzing: ${fuzz_seconds}s per target"
# The media reader's target, with its own script; the voice target is built
# in the same folder, which that script configures with libFuzzer.
export QOBONKEL_FUZZ_JOBS="$jobs"
tests/fuzz/run-fuzzers.sh "$fuzz_seconds"
fz="${QOBONKEL_FUZZ_BUILD:-$here/build-fuzz}"
cmake --build "$fz" -j "$jobs" --target VoiceFuzz
work="$fz/fuzz-corpus/voice"
artifacts="$fz/fuzz-artifacts/voice"
mkdir -p "$work" "$artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
# New inputs go to the work corpus; tests/validator/update-voice-corpus.sh
# merges them into the committed one.
echo "== VoiceFuzz"
if ! "$fz/bin/VoiceFuzz" -max_total_time="$fuzz_seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
     -artifact_prefix="$artifacts/" "$work" tests/validator/corpus/voice >"$fz/voice-fuzz.log" 2>&1; then
  grep -v -E '^#[0-9]+' "$fz/voice-fuzz.log" | tail -n 60
  echo "== VoiceFuzz found a problem; inputs in $artifacts" >&2
  exit 1
fi
grep -E '^(Done|stat::)' "$fz/voice-fuzz.log"

echo "== validator stage: $((SECONDS - began))s wall time"
