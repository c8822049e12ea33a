#!/usr/bin/env bash
# Installs the Debian packages the build, the tools and the tests need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libcli11-dev nlohmann-json3-dev libeigen3-dev libkissfft-dev
  libpng-dev libsoxr-dev libcairo2-dev python3-numpy python3-jsonschema
  help2man python3-dev pybind11-dev python3-pybind11 python3-pytest python3-soundfile
  lv2-dev liblilv-dev libserd-dev lilv-utils jalv libsamplerate0-dev
  libstk-dev faust python3-distributed python3-tqdm
  libcpp-httplib-dev emscripten node-acorn chromium chromium-driver python3-selenium
)
if [ "$#" -gt 0 ]; then packages+=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
