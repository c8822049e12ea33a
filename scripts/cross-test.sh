#!/usr/bin/env bash
# Builds the plug-in and the unit tests for other targets and runs the whole
# unit suite on each: AArch64 and ARMv7 (NEON) under qemu-user, 32-bit x86
# natively, and the scalar four-lane twin natively.
#
# Usage: scripts/cross-test.sh [-j JOBS] [--no-install] TARGET...
#   TARGET: aarch64 | armhf | m32 | scalar | all
#   -j JOBS       total parallel jobs over all targets (default: nproc)
#   --no-install  do not install missing Debian packages
# Build folders: build-cross-<target> next to the sources, or under
# $QOBONKEL_CROSS_BUILD_ROOT when that is set. Each target's full log is
# <build folder>/cross-test.log. Exits non-zero when any target fails.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

usage()
{
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
}

jobs="$(nproc)"
install=1
targets=()
while [ "$#" -gt 0 ]; do
    case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    --no-install) install=0; shift ;;
    -h | --help) usage ;;
    all) targets+=(aarch64 armhf m32 scalar); shift ;;
    aarch64 | armhf | m32 | scalar) targets+=("$1"); shift ;;
    *) echo "unknown target or option: $1" >&2; usage ;;
    esac
done
[ "${#targets[@]}" -gt 0 ] || usage
[ "$jobs" -ge 1 ] 2>/dev/null || { echo "bad job count: $jobs" >&2; exit 2; }

# Drop repeated targets, keeping the first order.
declare -A seen=()
unique=()
for t in "${targets[@]}"; do
    [ -n "${seen[$t]:-}" ] && continue
    seen[$t]=1
    unique+=("$t")
done
targets=("${unique[@]}")

build_root="${QOBONKEL_CROSS_BUILD_ROOT:-$here}"

if [ "$install" -eq 1 ]; then
    packages=()
    for t in "${targets[@]}"; do
        case "$t" in
        aarch64) packages+=(g++-aarch64-linux-gnu qemu-user) ;;
        armhf) packages+=(g++-arm-linux-gnueabihf qemu-user) ;;
        # Not g++-multilib: it conflicts with the cross compilers.
        m32) packages+=(libc6-dev-i386 lib32stdc++-12-dev lib32gcc-12-dev) ;;
        esac
    done
    "$here/scripts/setup.sh" "${packages[@]}"
fi

# Configures, builds and tests one target with `$2` jobs; all output goes to
# the target's log. Returns non-zero on the first failing step.
run_target()
{
    local target="$1" n="$2"
    local build="$build_root/build-cross-$target"
    {
        echo "== $target: configure"
        # The target's preset of CMakePresets.json (optimised like a release,
        # without debug information; the toolchain file of the target).
        cmake -S "$here" --preset "$target" -B "$build" &&
            echo "== $target: build" &&
            cmake --build "$build" -j "$n" &&
            echo "== $target: test" &&
            ctest --test-dir "$build" -j "$n" --output-on-failure --timeout 600
    } >"$build.log" 2>&1
    local rc=$?
    mkdir -p "$build"
    mv "$build.log" "$build/cross-test.log"
    return "$rc"
}

# Prints the ctest summary of one target, or the end of its log when it did
# not get as far as the tests.
summarise()
{
    local target="$1" rc="$2"
    local log="$build_root/build-cross-$target/cross-test.log"
    local summary
    summary="$(sed -n '/tests passed, /,$p' "$log" | grep -v -e '^Total Test time' -e '^$' || true)"
    if [ "$rc" -eq 0 ]; then
        echo "-- $target: passed"
        echo "$summary" | sed 's/^/   /'
        # The host in C checks the slot indices and record offsets of this
        # target; say so by name.
        grep -m1 -E 'Test +#[0-9]+: AbiHostInC ' "$log" | sed 's/^.*: /   /' || echo "   AbiHostInC did not run"
    else
        echo "-- $target: FAILED (full log: $log)"
        if [ -n "$summary" ]; then
            # The test run without the tests that passed: the failing tests'
            # output, then the summary.
            sed -n "/^== $target: test\$/,\$p" "$log" |
                grep -v -E -e '^ *Start +[0-9]+: ' -e 'Test +#[0-9]+: .* (Passed|Not Run|Skipped)' -e '^$' |
                tail -300 | sed 's/^/   /'
        else
            tail -60 "$log" | sed 's/^/   /'
        fi
    fi
}

# With two cores or more, two targets build side by side so that one's
# configure and link steps overlap the other's compiling; the jobs are
# shared between them.
lanes=1
if [ "$jobs" -ge 2 ] && [ "${#targets[@]}" -ge 2 ]; then lanes=2; fi
per_lane=$(((jobs + lanes - 1) / lanes))

declare -A status=()
declare -A seconds=()
start_all=$SECONDS
queue=("${targets[@]}")
declare -A running=()
while [ "${#queue[@]}" -gt 0 ] || [ "${#running[@]}" -gt 0 ]; do
    while [ "${#queue[@]}" -gt 0 ] && [ "${#running[@]}" -lt "$lanes" ]; do
        t="${queue[0]}"
        queue=("${queue[@]:1}")
        echo "== $t: started ($per_lane jobs)"
        (
            began=$SECONDS
            rc=0
            run_target "$t" "$per_lane" || rc=$?
            echo "$rc $((SECONDS - began))" >"$build_root/build-cross-$t/cross-test.status"
        ) &
        running[$!]="$t"
    done
    finished=0
    wait -n -p finished || true
    t="${running[$finished]}"
    unset "running[$finished]"
    read -r rc took <"$build_root/build-cross-$t/cross-test.status"
    status[$t]="$rc"
    seconds[$t]="$took"
    echo "== $t: done in ${took}s"
done

echo
failed=0
for t in "${targets[@]}"; do
    summarise "$t" "${status[$t]}"
    echo "   (${seconds[$t]}s)"
    [ "${status[$t]}" -eq 0 ] || failed=1
done
echo "== cross targets: $((SECONDS - start_all))s in all"
if [ "$failed" -ne 0 ]; then
    echo "== some cross targets FAILED" >&2
    exit 1
fi
