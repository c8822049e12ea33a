#!/usr/bin/env bash
# CI stage: the analyzer's quality run over every instrument (one velocity
# layer each) of three kits of the Debian drum kits (installed here when
# missing, ~140 MB), in a release build, on all cores: the default analysis
# (a compact model within its size budget), then the replay. Prints the
# figures per recording and per instrument class beside the shaped-noise
# baseline, the model's size, excitation length and Force and Weight figures;
# fails when a recording cannot be analysed or played, when nothing was
# measured, or when a goal of either is missed (--strict).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
began=$SECONDS
scripts/setup.sh
if ! dpkg-query -W -f='${Status}' hydrogen-drumkits 2>/dev/null | grep -q "install ok installed"; then
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends hydrogen-drumkits
fi
# Reuse the optimised build of the main CI step when there is one.
build=build-ci
if [ ! -f "$build/CMakeCache.txt" ]; then
  build=build-analyze
  cmake --preset werror -B "$build" -DCMAKE_BUILD_TYPE=Release -DQOBONKEL_BUILD_BENCH=OFF
fi
cmake --build "$build" -j "$(nproc)" --target AnalyzeQualityRun QoBonkel
"$build/bin/AnalyzeQualityRun" --strict -j "$(nproc)"
"$build/bin/AnalyzeQualityRun" --strict --replay -j "$(nproc)"
echo "== analyze stage: $((SECONDS - began))s wall time"
