#!/usr/bin/env bash
# Merges what the voice fuzzer found (build-fuzz/fuzz-corpus/voice, filled by
# .ci/stage-validator.sh or a run of its own) into the committed corpus
# tests/validator/corpus/voice, keeping only inputs that add coverage. Found
# inputs up to 4 KB are taken, so that the corpus stays small enough to
# replay under the sanitizers and emulators in every CI run. A crash input
# from build-fuzz/fuzz-artifacts/voice belongs there too, once its fault is
# mended: pass it as an argument (it is taken whatever its size).
# Usage: tests/validator/update-voice-corpus.sh [extra input files...]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${QOBONKEL_FUZZ_BUILD:-$here/build-fuzz}"
fuzzer="$build/bin/VoiceFuzz"
corpus="$here/tests/validator/corpus/voice"
found="$build/fuzz-corpus/voice"
if [ ! -x "$fuzzer" ]; then
  echo "no $fuzzer: run tests/fuzz/run-fuzzers.sh, then cmake --build $build --target VoiceFuzz" >&2
  exit 1
fi
extra="$(mktemp -d)"
trap 'rm -rf "$extra"' EXIT
for f in "$@"; do cp "$f" "$extra/"; done
mkdir -p "$found"
find "$found" -type f -size -4k -exec cp {} "$extra/" \;
before="$(ls "$corpus" | wc -l)"
"$fuzzer" -set_cover_merge=1 -timeout=10 -rss_limit_mb=2048 "$corpus" "$extra"
echo "corpus: $before inputs before, $(ls "$corpus" | wc -l) after"
