#!/usr/bin/python3
"""Static instruction count of the four-lane render kernels on AArch64 (NEON).

Cross-builds the kernel object of the `aarch64` preset (or takes the object
given with --object), disassembles it and, for the NEON instantiation of each
kernel, finds its innermost loops (a branch back to an earlier address with no
other loop inside) and prints every loop's instructions per lane-sample: the
loop's instruction count over the lane-samples one trip produces. The
lane-samples of a trip follow from the vector multiplies in it, which each
kernel has a fixed number of per unit of four lanes and sample: 5 for the plain
modes (one for the sum, four for the rotation), 13 for the modulated modes
(depth, the sine polynomial's seven, the gain, four for the rotation) and 6 for
the sections (five coefficients and the weight).

Usage: scripts/lane-instruction-count.py [--build DIR] [--object FILE]
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OBJECT = "SDK/source/SoundEngine/Plugins/Sources/QoBonkel/CMakeFiles/qobonkel_core.dir/LaneKernels4.cpp.o"
LANES = 4
# Kernel name -> (label, vector multiplies per unit and sample).
KERNELS = {
    "RenderModesWith": ("plain modes", 5),
    "RenderModulatedModesWith": ("modulated modes", 13),
    "RenderSectionsWith": ("sections", 6),
}
BRANCH = re.compile(r"^\s*([0-9a-f]+):\s+(b(?:\.\w+)?|cbn?z|tbn?z)\s+(?:[^,]*,\s*)*([0-9a-f]+) <")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
FUNC = re.compile(r"^([0-9a-f]+) <(.*)>:$")


def build_object(build):
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "--preset", "aarch64", "-B", build], cwd=HERE, check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", OBJECT], cwd=HERE, check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, OBJECT)


def functions(path):
    text = subprocess.run(["aarch64-linux-gnu-objdump", "-d", "-C", "--no-show-raw-insn", path],
                          check=True, capture_output=True, text=True).stdout
    name, body = None, []
    for line in text.splitlines():
        m = FUNC.match(line)
        if m:
            if name:
                yield name, body
            name, body = m.group(2), []
        elif name and INSN.match(line):
            body.append(line)
    if name:
        yield name, body


def innermost_loops(body):
    insns = []
    for line in body:
        m = INSN.match(line)
        insns.append((int(m.group(1), 16), m.group(2), m.group(3), line))
    loops = []
    for address, _, _, line in insns:
        b = BRANCH.match(line)
        if b and int(b.group(3), 16) < address:
            loops.append((int(b.group(3), 16), address))
    inner = [l for l in loops if not any(o != l and l[0] <= o[0] and o[1] <= l[1] for o in loops)]
    for start, end in inner:
        inside = [i for i in insns if start <= i[0] <= end]
        fmul = sum(1 for i in inside if i[1] == "fmul" and ".4s" in i[2])
        yield start, len(inside), fmul


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "build-cross-aarch64"))
    parser.add_argument("--object")
    args = parser.parse_args()
    path = args.object or build_object(args.build)
    found = False
    for name, body in functions(path):
        if "VectorLane<4>" not in name:
            continue
        kernel = next((k for k in KERNELS if "::" + k + "<" in name), None)
        if kernel is None:
            continue
        label, per_unit = KERNELS[kernel]
        print(f"{label} ({kernel}):")
        for start, count, fmul in innermost_loops(body):
            if fmul < per_unit:
                continue  # not a sample loop (the fold into the output, say)
            units = fmul // per_unit
            found = True
            print(f"  loop at 0x{start:x}: {count} instructions, {units} unit(s) of {LANES} lanes per trip"
                  f" -> {count / (units * LANES):.2f} instructions per lane-sample")
    if not found:
        sys.exit("no kernel sample loops found in " + path)


if __name__ == "__main__":
    main()
