#!/usr/bin/env bash
# Builds a consumer of an installed prefix and runs it: one hit from the
# installed plug-in. Usage: run-consumer.sh MODE PREFIX WORK_DIR VERSION [FLAGS]
# MODE: find-package (the project beside this script), readme (the README's
# "Use it from CMake" example around Consumer.cpp) or pkg-config.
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
  readme)
    readme="$here/../../README.md"
    mkdir -p "$work/source"
    # The first cmake block of the section, as the project's CMakeLists.txt.
    awk '/^## Use it from CMake/ {in_section = 1; next}
         in_section && /^## / {exit}
         in_section && /^```cmake/ {in_block = 1; next}
         in_block && /^```/ {exit}
         in_block {print}' "$readme" >"$work/source/CMakeLists.txt"
    [ "$(wc -l <"$work/source/CMakeLists.txt")" -eq 5 ] || { echo "README example is not five lines"; exit 1; }
    cp "$here/Consumer.cpp" "$work/source/main.cpp"
    printf 'file(WRITE ${CMAKE_BINARY_DIR}/package-paths.txt "${QoBonkel_PLUGIN}\\n${QoBonkel_MEDIA_DIR}\\n${QoBonkel_VERSION}\\n")\n' \
      >>"$work/source/CMakeLists.txt"
    cmake -S "$work/source" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/configure.log" ||
      { cat "$work/configure.log"; exit 1; }
    cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
    cp "$work/build/myhost" "$work/consumer"
    { read -r plugin; read -r media; read -r found; } <"$work/build/package-paths.txt"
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
