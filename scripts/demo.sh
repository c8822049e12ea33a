#!/usr/bin/env bash
# From a fresh clone: installs what is missing, builds the plug-in and the
# bonkel program, and renders the built-in demo to demo.wav in the repository
# root. Usage: scripts/demo.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"

"$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only what the demo needs: the shared object, the program and the demo's
# analysis files (made at build time from examples/media/).
cmake --build "$build" --target QoBonkel bonkel bonkel_demo_media
cd "$here"
"$build/bin/bonkel" demo -o demo.wav
