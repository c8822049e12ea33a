#!/usr/bin/env bash
# Builds a consumer of an installed prefix and runs it: one hit from the
# installed plug-in. Usage: run-consumer.sh find-package|pkg-config PREFIX WORK_DIR VERSION [FLAGS]
set -euo pipefail
mode="$1" prefix="$2" work="$3" version="$4" flags="${5:-}"
here="$(cd "$(dirname "$0")" && pwd)"
rm -rf "$work"
mkdir -p "$work"
case "$mode" in
  find-package)
    cmake -S "$here/find-package" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/configure.log" ||
      { cat "$work/configure.log"; exit 1; }
    cmake --build "$work" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
    { read -r plugin; read -r media; read -r found; } <"$work/package-paths.txt"
    [ "$found" = "$version" ] || { echo "package version $found, expected $version"; exit 1; }
    ;;
  pkg-config)
    pcdir="$(dirname "$(find "$prefix" -name qobonkel.pc | head -n 1)")"
    export PKG_CONFIG_PATH="$pcdir"
    found="$(pkg-config --modversion qobonkel)"
    [ "$found" = "$version" ] || { echo "pkg-config version $found, expected $version"; exit 1; }
    plugin="$(pkg-config --variable=plugin qobonkel)"
    media="$(pkg-config --variable=mediadir qobonkel)"
    # shellcheck disable=SC2046,SC2086
    c++ -std=c++17 $flags "$here/Consumer.cpp" -o "$work/consumer" $(pkg-config --cflags --libs qobonkel)
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
# The plug-in the package names must be the installed one.
case "$(realpath "$plugin")" in
  "$(realpath "$prefix")"/*) ;;
  *) echo "the package names a plug-in outside the prefix: $plugin"; exit 1 ;;
esac
"$work/consumer" "$plugin" "$media/wood-1.bonk" "$version"
