#!/usr/bin/env bash
# CI stage: the unit suite on AArch64 and ARMv7 NEON (under qemu-user), on
# 32-bit x86, and natively on the scalar four-lane twin, so every lane variant
# and both pointer widths meet the same expectations. The suite includes the
# host in C (AbiHostInC) that drives the shared object by slot index and record
# offset, which is what differs between targets. Installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
began=$SECONDS
scripts/cross-test.sh -j "$(nproc)" all
echo "== cross stage: $((SECONDS - began))s wall time"
