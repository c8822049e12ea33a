#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Usage: scripts/test.sh [--preset NAME] [-j N] [BUILD_DIR] [extra cmake arguments...]
#   --preset NAME  a preset of CMakePresets.json (default: "default", whose
#                  build folder is build/); `cmake --list-presets` lists them
#   -j N           parallel build and test jobs (default: $JOBS, else the cores)
#   BUILD_DIR      a build folder other than the preset's
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

preset=default
jobs="${JOBS:-$(nproc)}"
build=""
while [ "$#" -gt 0 ]; do
  case "$1" in
  --preset) preset="$2"; shift 2 ;;
  --preset=*) preset="${1#--preset=}"; shift ;;
  -j) jobs="$2"; shift 2 ;;
  -j[0-9]*) jobs="${1#-j}"; shift ;;
  -h | --help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  -*) break ;;
  *) [ -z "$build" ] || break; build="$1"; shift ;;
  esac
done
[ "$jobs" -ge 1 ] 2>/dev/null || { echo "bad job count: $jobs" >&2; exit 2; }

"$here/scripts/setup.sh"
if [ -z "$build" ]; then
  # Presets are read from the source folder.
  cd "$here"
  cmake --preset "$preset" "$@"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
else
  build="$(realpath -m "$build")"
  (cd "$here" && cmake --preset "$preset" -B "$build" "$@")
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
fi
